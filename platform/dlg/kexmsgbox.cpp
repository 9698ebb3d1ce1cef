// Message boxes: kexplat::MessageBox routed to the user of the dialog layer.
#include "platform/dlg/kexdlg_pvt.h"
#include "platform/dlg/kexuser.h"

namespace kexplat::dlg {

void RouteMessageBoxes()
{
    static bool routed = false;
    if (routed)
        return;
    routed = true;
    SetMessageBoxHandler([](const MessageBoxRequest& box) { return ShowMessageBox(box); });
}

int ShowMessageBox(const MessageBoxRequest& box)
{
    return CurrentUser().MessageBoxAnswer(box);
}

}  // namespace kexplat::dlg
