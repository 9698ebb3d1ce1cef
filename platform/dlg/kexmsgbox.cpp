// Message boxes: kexplat::MessageBox routed to the user of the dialog layer.
#include "platform/dlg/kexdlg_pvt.h"
#include "platform/dlg/kexuser.h"
#include "platform/win/kexres.h"

namespace kexplat::dlg {

void RouteMessageBoxes()
{
    SetMessageBoxHandler([](const MessageBoxRequest& box) { return ShowMessageBox(box); });
    // Popup menus: the user picks among the enabled commands.
    SetMenuChoiceHandler([](const MenuRequest& m) -> uint32_t {
        PopupRequest r;
        r.owner = m.owner;
        for (const MenuEntry& e : m.entries) {
            if (e.id == 0 || e.submenu || (e.flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR)))
                continue;
            r.items.push_back({int(e.id), e.text});
        }
        return uint32_t(CurrentUser().PopupChoice(r));
    });
}

int ShowMessageBox(const MessageBoxRequest& box)
{
    return CurrentUser().MessageBoxAnswer(box);
}

}  // namespace kexplat::dlg
