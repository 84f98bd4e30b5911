// icon_sizes: writes an XPM picture as PNG icons at the freedesktop sizes.
//   icon_sizes IN.xpm OUTDIR NAME SIZE...   ->  OUTDIR/SIZExSIZE/NAME.png
// The console's card is pixel art: it is enlarged by whole multiples without
// smoothing, and only the last step to a size that is not such a multiple
// is resampled, so edges stay sharp at every size.
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: icon_sizes IN.xpm OUTDIR NAME SIZE...\n");
    return 2;
  }
  wxInitializer init;
  if (!init.IsOk()) return 1;
  wxLog::EnableLogging(false);
  wxImage::AddHandler(new wxXPMHandler);
  wxImage::AddHandler(new wxPNGHandler);
  wxImage source;
  if (!source.LoadFile(argv[1], wxBITMAP_TYPE_XPM) || source.GetWidth() <= 0) {
    std::fprintf(stderr, "icon_sizes: cannot read %s\n", argv[1]);
    return 1;
  }
  for (int i = 4; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0 || size > 1024) {
      std::fprintf(stderr, "icon_sizes: bad size %s\n", argv[i]);
      return 2;
    }
    const int w = source.GetWidth();
    const int factor = std::max(1, (size + w - 1) / w);  // whole multiple at least as large
    wxImage icon = source.Scale(w * factor, source.GetHeight() * factor, wxIMAGE_QUALITY_NEAREST);
    if (w * factor != size) icon.Rescale(size, size, wxIMAGE_QUALITY_HIGH);
    const std::string dir = std::string(argv[2]) + "/" + std::to_string(size) + "x" + std::to_string(size);
    wxFileName::Mkdir(dir, 0755, wxPATH_MKDIR_FULL);
    const std::string out = dir + "/" + argv[3] + ".png";
    if (!icon.SaveFile(out, wxBITMAP_TYPE_PNG)) {
      std::fprintf(stderr, "icon_sizes: cannot write %s\n", out.c_str());
      return 1;
    }
  }
  return 0;
}
