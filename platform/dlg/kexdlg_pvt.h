#pragma once
// Internals shared by the dialog layer's sources.
#include "platform/kexplat.h"

namespace kexplat::dlg {

// Makes kexplat::MessageBox show its boxes through the dialog layer (and so ask the user).
void RouteMessageBoxes();
// Shows one message box and returns the button pressed.
int ShowMessageBox(const MessageBoxRequest& box);

} // namespace kexplat::dlg
