// The console's resources, read from the running program's own resource
// section (console/resources/dornavel.rc, embedded with tavrik_add_resources
// into every program that shows the console): the string table, menu 128,
// accelerators 128, toolbar 128 with its bitmap, dialog 100 and the icons.
//
// Compatibility: the resource numbers and the string table are the console's
// contract with its documentation and tests; menus, accelerators, the
// toolbar and the dialog are kept in text forms of our own (described in the
// files under console/resources/), not in the Win32 binary layouts. A
// resource that is missing or malformed makes its loader fail (an empty
// result and false), never the program crash.
#pragma once

#include <wx/accel.h>
#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/defs.h>
#include <wx/string.h>

#include <string>
#include <string_view>
#include <vector>

class wxDialog;
class wxToolBar;
class wxWindow;

namespace console {

// ---- resource numbers
constexpr int IDR_MAINFRAME = 128;  // template strings, menu, accelerators, toolbar, bitmap, icon
constexpr int IDI_USER = 132;       // the list rows' icon
constexpr int IDD_ABOUTBOX = 100;

// ---- command numbers (the resources' and the string table's: the
// framework's standard numbers, and 32772 for Delete)
constexpr int ID_FILE_NEW = 57600;
constexpr int ID_FILE_OPEN = 57601;
constexpr int ID_FILE_CLOSE = 57602;
constexpr int ID_FILE_SAVE = 57603;
constexpr int ID_FILE_SAVE_AS = 57604;
constexpr int ID_FILE_PRINT_SETUP = 57606;
constexpr int ID_FILE_PRINT = 57607;
constexpr int ID_FILE_PRINT_DIRECT = 57608;
constexpr int ID_FILE_PRINT_PREVIEW = 57609;
constexpr int ID_EDIT_COPY = 57634;
constexpr int ID_EDIT_CUT = 57635;
constexpr int ID_EDIT_FIND = 57636;
constexpr int ID_EDIT_PASTE = 57637;
constexpr int ID_EDIT_UNDO = 57643;
constexpr int ID_APP_ABOUT = 57664;
constexpr int ID_APP_EXIT = 57665;
constexpr int ID_NEXT_PANE = 57680;
constexpr int ID_PREV_PANE = 57681;
constexpr int ID_DELETE_USER = 32772;

// ---- command ids
// wx takes no menu or toolbar id above 0x7FFF, so each command number is
// given a wx command id when menus, toolbars and accelerators are loaded:
// wx's standard id for the same command where it has one (wxID_NEW for New,
// wxID_FIND for Find, wxID_DELETE for Delete, ...), one of ours for the
// rest (direct printing, the pane commands). Event tables use the wx ids.
constexpr int ID_CONSOLE_PRINT_DIRECT = wxID_HIGHEST + 1;
constexpr int ID_CONSOLE_NEXT_PANE = wxID_HIGHEST + 2;
constexpr int ID_CONSOLE_PREV_PANE = wxID_HIGHEST + 3;
// The wx id of a command number, 0 for a number the console does not know.
int CommandIdFromNumber(int number);
// The command number of a wx id, 0 when it is none of the console's.
int CommandNumberFromId(int id);

// ---- string ids
constexpr int AFX_IDS_APP_TITLE = 57344;
constexpr int AFX_IDS_IDLEMESSAGE = 57345;

// ---- control ids
// The bars and the view are windows of their own kind in their frame and
// nothing looks them up by id; wx takes no window id above 0x7FFF, so they
// get wx's automatic ids (the framework's numbers were 0xE800, 0xE801 and
// 0xE900).
constexpr int AFX_IDW_TOOLBAR = wxID_ANY;
constexpr int AFX_IDW_STATUS_BAR = wxID_ANY;
constexpr int AFX_IDW_PANE_FIRST = wxID_ANY;

// ---- strings
// String `id` of the table; empty when it is absent.
wxString LoadResString(int id);
// Part `index` of a string whose parts are separated by line feeds (the
// document template's string 128, a command's status text and tooltip);
// empty when there is no such part.
wxString StringPart(const wxString& text, size_t index);

// ---- raw resources
// The bytes of resource `name` of the named type ("MENU", "ICON", ...);
// false when the program has no such resource.
bool LoadResBytes(const char* type, int name, std::string_view* bytes);

// ---- the text forms
// One line of a text resource, split into words; a word in quotation marks
// may hold blanks and the escapes \" \\ \n \t.
struct ResLine {
  int number = 0;  // 1-based, for messages
  std::vector<std::string> words;
};
// The lines of `text` that are neither blank nor comments ('#' first); false
// with *error for an unterminated quotation or an unknown escape.
bool SplitResLines(std::string_view text, std::vector<ResLine>* lines, std::string* error);

// A menu bar from menu resource `id`, with each item's help (the status-bar
// text) taken from the command's string. nullptr when it cannot be read.
wxMenuBar* LoadMenuBar(int id, std::string* error = nullptr);
// The entries of accelerator resource `id`; false when it cannot be read.
bool LoadAccelerators(int id, std::vector<wxAcceleratorEntry>* entries, std::string* error = nullptr);
// Adds the buttons of toolbar resource `id` to `bar` with their images
// (bitmap `id`), tooltips and status-bar texts, and realises it.
bool LoadToolBar(wxToolBar* bar, int id, std::string* error = nullptr);
// Icon resource `id` at its own size (invalid when it cannot be read).
wxBitmap LoadResBitmap(const char* type, int id);
wxIcon LoadResIcon(int id);

// The controls of dialog resource `id` created in `dialog` (which the
// caller has created as a plain dialog), its caption set and its client
// area sized, all in dialog units of the dialog's font.
bool CreateDialogFromResource(wxDialog* dialog, int id, std::string* error = nullptr);

}  // namespace console
