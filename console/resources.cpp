// Loading the console's resources (see resources.h).

#include "console/resources.h"

#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/button.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/toolbar.h>

#include <cstdlib>
#include <memory>

#include "platform/base/utf.h"
#include "platform/resources/resources.h"

namespace console {

namespace {

// Numbers in resource texts: decimal, possibly negative.
bool ParseInt(const std::string& word, int* value) {
  // Without this check an empty word would pass as 0, because strtol would stop at once on the
  // terminating zero.
  if (word.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(word.c_str(), &end, 10);
  // The whole word must be consumed, so "12x" fails at the x. A number too big for long comes back
  // from strtol as the type's limit, which the range check then refuses.
  if (*end != '\0' || v < -65536 || v > 65535) return false;
  *value = static_cast<int>(v);
  return true;
}

// The number is the line's place in the resource text, blank and comment lines included, so a
// message leads straight to the spot.
std::string Where(const ResLine& line, const std::string& what) {
  return "line " + std::to_string(line.number) + ": " + what;
}

// Loaders take an optional error pointer and report through here; SplitResLines writes to its own
// without a check and needs a real string.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

bool LoadTextResource(const char* type, int id, std::vector<ResLine>* lines, std::string* error) {
  std::string_view bytes;
  if (!LoadResBytes(type, id, &bytes)) {
    SetError(error, std::string(type) + " " + std::to_string(id) + " is missing");
    return false;
  }
  // A local string, since the caller's error may be null and SplitResLines needs somewhere to
  // write.
  std::string why;
  if (!SplitResLines(bytes, lines, &why)) {
    SetError(error, std::string(type) + " " + std::to_string(id) + ": " + why);
    return false;
  }
  return true;
}

// The length is passed along, so the text needs no terminator. Bytes that are not valid UTF-8 give
// an empty string.
wxString FromUtf8(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }

// Images are XPM text; the handler is added once, on first need.
wxImage LoadResImage(const char* type, int id) {
  std::string_view bytes;
  if (!LoadResBytes(type, id, &bytes)) return wxImage();
  // wxImage takes ownership of the handler and deletes it at cleanup, so nothing here frees it.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_XPM)) wxImage::AddHandler(new wxXPMHandler);
  wxMemoryInputStream stream(bytes.data(), bytes.size());
  wxImage image;
  // A missing resource and an unreadable image look the same to callers: an image whose IsOk is
  // false.
  if (!image.LoadFile(stream, wxBITMAP_TYPE_XPM)) return wxImage();
  return image;
}

struct CommandPair {
  int number;
  int id;
};
// Searched in both directions, first match winning, so each number and each wx id may appear once.
// An id of 0 cannot be listed, because 0 means not found.
constexpr CommandPair kCommands[] = {
    {ID_FILE_NEW, wxID_NEW},
    {ID_FILE_OPEN, wxID_OPEN},
    {ID_FILE_CLOSE, wxID_CLOSE},
    {ID_FILE_SAVE, wxID_SAVE},
    {ID_FILE_SAVE_AS, wxID_SAVEAS},
    {ID_FILE_PRINT_SETUP, wxID_PRINT_SETUP},
    {ID_FILE_PRINT, wxID_PRINT},
    {ID_FILE_PRINT_DIRECT, ID_CONSOLE_PRINT_DIRECT},
    {ID_FILE_PRINT_PREVIEW, wxID_PREVIEW},
    {ID_EDIT_COPY, wxID_COPY},
    {ID_EDIT_CUT, wxID_CUT},
    {ID_EDIT_FIND, wxID_FIND},
    {ID_EDIT_PASTE, wxID_PASTE},
    {ID_EDIT_UNDO, wxID_UNDO},
    {ID_APP_ABOUT, wxID_ABOUT},
    {ID_APP_EXIT, wxID_EXIT},
    {ID_NEXT_PANE, ID_CONSOLE_NEXT_PANE},
    {ID_PREV_PANE, ID_CONSOLE_PREV_PANE},
    {ID_DELETE_USER, wxID_DELETE},
};

// A command number of a resource line, as its wx id.
bool ParseCommand(const std::string& word, int* id) {
  int number = 0;
  if (!ParseInt(word, &number)) return false;
  *id = CommandIdFromNumber(number);
  // On an unknown number *id has already been set to 0. For example 57600 gives wxID_NEW and
  // succeeds, while 57605 is not in the table and fails.
  return *id != 0;
}

}  // namespace

int CommandIdFromNumber(int number) {
  for (const CommandPair& c : kCommands) {
    if (c.number == number) return c.id;
  }
  return 0;
}

// Menus and toolbars use this to get back from a wx id to the string table, where texts are filed
// under command numbers: wxID_SAVE leads to string 57603.
int CommandNumberFromId(int id) {
  for (const CommandPair& c : kCommands) {
    if (c.id == id) return c.number;
  }
  return 0;
}

// ---- strings

wxString LoadResString(int id) {
  // With a size of 0 LoadStringW treats its buffer argument as the address of a pointer, hence the
  // cast of &text in the call.
  LPCWSTR text = nullptr;
  // The W form with a size of 0 hands out a pointer into the table.
  const int n = LoadStringW(nullptr, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
  if (n <= 0 || !text) return wxString();
  // Strings in the table are counted, not zero-terminated, so n is what marks the end of the text.
  const std::string utf8 = Utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(n)));
  return FromUtf8(utf8);
}

// Skips `index` line feeds, then takes the text up to the next one. In "a\nbc" part 1 starts at
// position 2 and runs to the end, giving "bc"; part 2 finds no further line feed and is empty.
wxString StringPart(const wxString& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t lf = text.find('\n', start);
    if (lf == wxString::npos) return wxString();
    start = lf + 1;
  }
  const size_t end = text.find('\n', start);
  return text.substr(start, end == wxString::npos ? wxString::npos : end - start);
}

// ---- raw resources

bool LoadResBytes(const char* type, int name, std::string_view* bytes) {
  // A null module means the running program. The number travels inside the name pointer as a
  // 16-bit value, while the type is looked up by its text.
  HRSRC info = FindResourceA(nullptr, MAKEINTRESOURCEA(static_cast<WORD>(name)), type);
  if (!info) return false;
  HGLOBAL data = LoadResource(nullptr, info);
  // The memory belongs to the loaded module and is not freed, so the view handed out stays valid
  // as long as the module is loaded.
  const void* p = data ? LockResource(data) : nullptr;
  if (!p) return false;
  *bytes = std::string_view(static_cast<const char*>(p), SizeofResource(nullptr, info));
  return true;
}

// ---- the text forms

bool SplitResLines(std::string_view text, std::vector<ResLine>* lines, std::string* error) {
  // After a failure the vector still holds the lines split before the bad one, so callers must go
  // by the return value.
  lines->clear();
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line feed ends at the end of the text; pos then moves past the size
    // and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    ResLine line;
    line.number = number;
    size_t i = 0;
    while (i < raw.size()) {
      const char c = raw[i];
      // Carriage returns count as blanks, so CRLF text splits the same way as LF text.
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
        continue;
      }
      // After the first word a '#' is an ordinary character and stays part of its word.
      if (c == '#' && line.words.empty()) break;  // a comment line
      std::string word;
      // Quotation marks count only at the start of a word; inside an unquoted one they are kept as
      // they are. An empty pair still yields a word, which matters to the loaders' word counts.
      if (c == '"') {
        ++i;
        bool closed = false;
        while (i < raw.size()) {
          char d = raw[i++];
          if (d == '"') {
            closed = true;
            break;
          }
          if (d == '\\') {
            // A backslash at the very end of the line leaves `closed` false, so it is reported as
            // an unterminated quotation.
            if (i >= raw.size()) break;
            const char e = raw[i++];
            switch (e) {
              case 'n': d = '\n'; break;
              case 't': d = '\t'; break;
              case '"': d = '"'; break;
              case '\\': d = '\\'; break;
              default:
                *error = Where(line, std::string("unknown escape \\") + e);
                return false;
            }
          }
          word += d;
        }
        // A quotation cannot run on to the next line, since `raw` stops at the line feed; a line
        // break in a text is written \n.
        if (!closed) {
          *error = Where(line, "unterminated quotation");
          return false;
        }
      } else {
        while (i < raw.size() && raw[i] != ' ' && raw[i] != '\t' && raw[i] != '\r') word += raw[i++];
      }
      line.words.push_back(std::move(word));
    }
    // Stored lines have at least one word, and the loaders rely on this when they read words[0]
    // unchecked.
    if (!line.words.empty()) lines->push_back(std::move(line));
  }
  return true;
}

// The caller owns the returned bar. On an error the unique pointers delete the bar and any menu
// still open.
wxMenuBar* LoadMenuBar(int id, std::string* error) {
  std::vector<ResLine> lines;
  if (!LoadTextResource("MENU", id, &lines, error)) return nullptr;
  auto bar = std::make_unique<wxMenuBar>();
  // Also the parser's state: set between POPUP and END, null outside. ITEM, SEPARATOR and END need
  // it set, and POPUP needs it null, so popups cannot nest.
  std::unique_ptr<wxMenu> menu;
  wxString title;
  for (const ResLine& line : lines) {
    const std::string& key = line.words[0];
    if (key == "POPUP" && line.words.size() == 2 && !menu) {
      menu = std::make_unique<wxMenu>();
      title = FromUtf8(line.words[1]);
    } else if (key == "ITEM" && line.words.size() == 3 && menu) {
      int command = 0;
      if (!ParseCommand(line.words[2], &command)) {
        SetError(error, Where(line, "unknown command " + line.words[2]));
        return nullptr;
      }
      // The help text is the first part of the command's string, as the
      // status bar shows it while the item is highlighted.
      menu->Append(command, FromUtf8(line.words[1]), StringPart(LoadResString(CommandNumberFromId(command)), 0));
    } else if (key == "SEPARATOR" && line.words.size() == 1 && menu) {
      menu->AppendSeparator();
    } else if (key == "END" && line.words.size() == 1 && menu) {
      // The bar takes ownership of the menu, and release leaves the pointer null, ready for the
      // next POPUP.
      bar->Append(menu.release(), title);
    } else {
      SetError(error, Where(line, "unexpected " + key));
      return nullptr;
    }
  }
  if (menu) {
    SetError(error, "a POPUP without its END");
    return nullptr;
  }
  return bar.release();
}

// Each line becomes one entry: "N CTRL 57600" gives Ctrl+N for wxID_NEW. After a failure the
// entries of the lines before the bad one remain in the vector.
bool LoadAccelerators(int id, std::vector<wxAcceleratorEntry>* entries, std::string* error) {
  entries->clear();
  std::vector<ResLine> lines;
  if (!LoadTextResource("ACCELERATORS", id, &lines, error)) return false;
  for (const ResLine& line : lines) {
    if (line.words.size() != 3) {
      SetError(error, Where(line, "expected KEY MODIFIERS COMMAND"));
      return false;
    }
    const std::string& key = line.words[0];
    int code = 0;
    // Letters must be upper case. A lone F is taken here as the letter, which is why function keys
    // below need at least two characters.
    if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9'))) {
      code = key[0];
    } else if (key == "DELETE") {
      code = WXK_DELETE;
    } else if (key == "INSERT") {
      code = WXK_INSERT;
    } else if (key == "BACK") {
      code = WXK_BACK;
    } else if (key.size() >= 2 && key[0] == 'F') {
      int n = 0;
      if (!ParseInt(key.substr(1), &n) || n < 1 || n > 24) {
        SetError(error, Where(line, "unknown key " + key));
        return false;
      }
      // The function key codes are consecutive, so F12 is WXK_F1 + 11; the range check above keeps
      // the sum within F1 to F24.
      code = WXK_F1 + n - 1;
    } else {
      SetError(error, Where(line, "unknown key " + key));
      return false;
    }
    int flags = wxACCEL_NORMAL;
    // A single "-" stands for no modifiers, so that the line still has its three words.
    if (line.words[1] != "-") {
      // The added plus gives every modifier an end mark: "CTRL+SHIFT+" yields CTRL, then SHIFT,
      // and then no plus is left. An empty piece, as in "CTRL++ALT", is refused as unknown.
      std::string mods = line.words[1] + "+";
      size_t start = 0;
      for (size_t plus = mods.find('+'); plus != std::string::npos; plus = mods.find('+', start)) {
        const std::string m = mods.substr(start, plus - start);
        start = plus + 1;
        if (m == "CTRL") {
          flags |= wxACCEL_CTRL;
        } else if (m == "SHIFT") {
          flags |= wxACCEL_SHIFT;
        } else if (m == "ALT") {
          flags |= wxACCEL_ALT;
        } else {
          SetError(error, Where(line, "unknown modifier " + m));
          return false;
        }
      }
    }
    int command = 0;
    if (!ParseCommand(line.words[2], &command)) {
      SetError(error, Where(line, "unknown command " + line.words[2]));
      return false;
    }
    entries->emplace_back(flags, code, command);
  }
  return true;
}

// Tools are added as their lines are read, so after a failure the bar may hold some of them and
// has not been realised.
bool LoadToolBar(wxToolBar* bar, int id, std::string* error) {
  std::vector<ResLine> lines;
  if (!LoadTextResource("TOOLBAR", id, &lines, error)) return false;
  const wxImage strip = LoadResImage("BITMAP", id);
  if (!strip.IsOk()) {
    SetError(error, "BITMAP " + std::to_string(id) + " is missing or not an image");
    return false;
  }
  int width = 0;
  int height = 0;
  // Index of the next button's image in the strip. Separators do not advance it, as they have no
  // image.
  int cell = 0;
  for (const ResLine& line : lines) {
    const std::string& key = line.words[0];
    if (key == "SIZE" && line.words.size() == 3) {
      if (!ParseInt(line.words[1], &width) || !ParseInt(line.words[2], &height) || width <= 0 || height <= 0) {
        SetError(error, Where(line, "bad size"));
        return false;
      }
      // wx wants the bitmap size before Realize, which lays the tools out by it.
      bar->SetToolBitmapSize(wxSize(width, height));
    } else if (key == "BUTTON" && line.words.size() == 2 && width > 0) {
      int command = 0;
      if (!ParseCommand(line.words[1], &command)) {
        SetError(error, Where(line, "unknown command " + line.words[1]));
        return false;
      }
      // Images lie side by side in one row. With a width of 16 the third button (cell 2) covers
      // columns 32 to 47, so the strip must be at least 48 wide.
      const wxRect rect(cell * width, 0, width, height);
      // GetSubImage needs a rectangle that lies wholly inside the image.
      if (rect.GetRight() >= strip.GetWidth() || rect.GetBottom() >= strip.GetHeight()) {
        SetError(error, Where(line, "no image for this button in the bitmap"));
        return false;
      }
      ++cell;
      // The command's string: the status-bar text, a line feed, the tooltip.
      const wxString text = LoadResString(CommandNumberFromId(command));
      bar->AddTool(command, wxEmptyString, wxBitmap(strip.GetSubImage(rect)), wxNullBitmap, wxITEM_NORMAL,
                   StringPart(text, 1), StringPart(text, 0));
    } else if (key == "SEPARATOR" && line.words.size() == 1) {
      bar->AddSeparator();
    } else {
      SetError(error, Where(line, "unexpected " + key));
      return false;
    }
  }
  // Tools added to a wxToolBar take effect once it is realised, so this comes after the last line.
  return bar->Realize();
}

wxBitmap LoadResBitmap(const char* type, int id) {
  const wxImage image = LoadResImage(type, id);
  // The check keeps an invalid image away from the converting constructor, which expects a valid
  // one.
  return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

wxIcon LoadResIcon(int id) {
  wxIcon icon;
  const wxBitmap bitmap = LoadResBitmap("ICON", id);
  if (bitmap.IsOk()) icon.CopyFromBitmap(bitmap);
  return icon;
}

// Lines are applied as they are read, so a failure leaves the controls made so far in the dialog.
// As its children they are deleted along with it.
bool CreateDialogFromResource(wxDialog* dialog, int id, std::string* error) {
  std::vector<ResLine> lines;
  if (!LoadTextResource("DIALOG", id, &lines, error)) return false;
  // Every number is in dialog units: a quarter of the font's average
  // character width across, an eighth of its height down.
  auto pixels = [dialog](int x, int y) { return dialog->ConvertDialogToPixels(wxPoint(x, y)); };
  bool sized = false;
  for (const ResLine& line : lines) {
    const std::string& key = line.words[0];
    std::vector<int> n;
    // The numbers of a line: after its text, if it has one; a caption and a
    // font line have none to check.
    size_t firstNumber = (key == "LTEXT" || key == "DEFPUSHBUTTON") ? 2 : 1;
    // Starting past the last word makes the loop below skip the line, so a caption is not refused
    // as a bad number.
    if (key == "CAPTION" || key == "FONT") firstNumber = line.words.size();
    for (size_t i = firstNumber; i < line.words.size(); ++i) {
      int v = 0;
      if (!ParseInt(line.words[i], &v)) {
        SetError(error, Where(line, "bad number " + line.words[i]));
        return false;
      }
      n.push_back(v);
    }
    if (key == "DIALOG" && n.size() == 2) {
      const wxPoint size = pixels(n[0], n[1]);
      dialog->SetClientSize(size.x, size.y);
      sized = true;
    } else if (key == "CAPTION" && line.words.size() == 2) {
      dialog->SetTitle(FromUtf8(line.words[1]));
    } else if (key == "FONT" && line.words.size() == 3) {
      // The face is kept for the record; dialogs here use the desktop's
      // dialog font, which the dialog units follow.
    } else if (key == "ICON" && n.size() == 6) {
      // The numbers are, in order, the icon resource, the control id, the position and the size.
      auto* icon = new wxStaticBitmap(dialog, n[1], LoadResBitmap("ICON", n[0]), pixels(n[2], n[3]),
                                      wxSize(pixels(n[4], n[5]).x, pixels(n[4], n[5]).y));
      // Keeps the icon at its own size instead of stretching it to the control's rectangle.
      icon->SetScaleMode(wxStaticBitmap::Scale_None);
    } else if (key == "LTEXT" && line.words.size() == 7 && n.size() == 5) {
      // After the text come the control id, x, y, width and height; DEFPUSHBUTTON uses the same
      // order.
      const wxPoint size = pixels(n[3], n[4]);
      // No markup and no mnemonics: the text shows as it stands, its blanks
      // included.
      new wxStaticText(dialog, n[0], FromUtf8(line.words[1]), pixels(n[1], n[2]), wxSize(size.x, size.y),
                       wxALIGN_LEFT | wxST_NO_AUTORESIZE);
    } else if (key == "DEFPUSHBUTTON" && line.words.size() == 7 && n.size() == 5) {
      const wxPoint size = pixels(n[3], n[4]);
      // Control id 1 is the dialog's OK.
      auto* button = new wxButton(dialog, n[0] == 1 ? wxID_OK : n[0], FromUtf8(line.words[1]), pixels(n[1], n[2]),
                                  wxSize(size.x, size.y));
      // Makes Enter press this button.
      button->SetDefault();
    } else {
      SetError(error, Where(line, "unexpected " + key));
      return false;
    }
  }
  // The DIALOG line may stand anywhere among the others, so its absence shows only after the last
  // one.
  if (!sized) {
    SetError(error, "no DIALOG line");
    return false;
  }
  return true;
}

}  // namespace console
