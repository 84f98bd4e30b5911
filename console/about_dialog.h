// The about box: dialog resource 100 (caption "About DORNAVEL", the card
// icon, the product's name and version with their blanks, an OK button).
// OK or Esc closes it.
#pragma once

#include <wx/dialog.h>

namespace console {

class AboutDialog : public wxDialog {
 public:
  explicit AboutDialog(wxWindow* parent);
};

}  // namespace console
