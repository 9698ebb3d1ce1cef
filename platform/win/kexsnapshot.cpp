// Pictures of windows as they show now, for tests, scripts and demos.
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

namespace kexplat {

void UpdateWindowTree(HWND hwnd)
{
    if (!IsWindow(hwnd))
        return;
    if (IsWindowVisible(hwnd)) {
        UpdateWindow(hwnd);
    } else {
        // UpdateWindow leaves hidden windows alone; the picture needs their own drawing.
        InvalidateRect(hwnd, nullptr, true);
        MSG paint { hwnd, WM_PAINT, 0, 0, GetTickCount(), {} };
        DispatchMessage(&paint);
    }
    for (HWND child : GetChildren(hwnd))
        UpdateWindowTree(child);
}

bool SnapshotWindow(HWND hwnd, const std::string& path, bool clientOnly)
{
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    UpdateWindowTree(hwnd);
    return SaveWindowPicture(hwnd, path, clientOnly);
}

} // namespace kexplat
