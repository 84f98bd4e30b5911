// The about box (see about_dialog.h).

#include "console/about_dialog.h"

#include "console/resources.h"

namespace console {

AboutDialog::AboutDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
  CreateDialogFromResource(this, IDD_ABOUTBOX);
  // Centring works from the dialog's size at this moment, so it comes after the resource has been
  // applied.
  CentreOnParent();
}

}  // namespace console
