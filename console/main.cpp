// dornavel: the administration console of the user register. It takes no
// options of its own: without arguments it opens the register, with a file
// name it opens that (empty) document.

#include <wx/app.h>

#include <cstdio>
#include <cstring>

#include "console/app.h"

wxIMPLEMENT_APP_NO_MAIN(console::CTvkUmgrApp);

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: dornavel [FILE]\n"
               "The administration console of the terminal-server user register: lists the\n"
               "registered users, finds them by name and deletes them. Only administrators\n"
               "(root) may run it; it needs a display.\n"
               "\n"
               "  --help  show this text\n");
}

}  // namespace

int main(int argc, char** argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "dornavel: unknown option %s\n", argv[i]);
      Usage(stderr);
      return 2;
    }
    ++files;
  }
  if (files > 1) {
    std::fprintf(stderr, "dornavel: at most one file\n");
    Usage(stderr);
    return 2;
  }
  // wx answers -1 when the start-up gave up (its message has been shown).
  const int rc = wxEntry(argc, argv);
  return rc < 0 ? 1 : rc;
}
