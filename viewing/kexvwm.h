#pragma once
// The private messages of the image viewer window (class KEXVIW): their numbers and the packing
// of their parameters. The viewport and the tools send them.
#include <cstdint>

#include "platform/win/kexwindow.h"

class KEXApplier;
class KEXPipe;
class KEXRenderParams;
class MarkList;

enum VWM : uint32_t {
    VWM_SETTOOL = 1025,
    VWM_GETDIB = 1026,
    VWM_GETDRAGRECT = 1027,
    VWM_NOTIFY = 1028,
    VWM_RENDER = 1029,
    VWM_GETTOOL = 1030,
    VWM_SETGREY = 1031,
    VWM_SHOWMARKS = 1032,
    VWM_SETMARKS = 1034,
    VWM_REFRESH = 1044,
};

namespace vwm {

using kexplat::KEXMessage;
using kexplat::LPARAM;
using kexplat::WPARAM;

// Render flags of VWM_RENDER and VWM_REFRESH (bits 1 to 3; bit 0 belongs to the resize flags).
inline constexpr uint32_t kRefreshInvalidate = 0x2, kRefreshNow = 0x4, kRefreshNotify = 0x8;

// VWM_SETTOOL: the tool (null: none); bit 0 disables the scroll bars when the tool goes.
struct SetToolArgs {
    uint32_t flags;
    KEXApplier* tool;
};
inline KEXMessage SetTool(KEXApplier* tool, uint32_t flags = 0)
{
    return { VWM_SETTOOL, WPARAM(flags), kexplat::PointerLParam(tool) };
}
inline SetToolArgs UnpackSetTool(WPARAM w, LPARAM l)
{
    return { uint32_t(w), kexplat::LParamPointer<KEXApplier>(l) };
}

// VWM_GETDIB: where to store the viewer's DIB section pipe.
inline KEXMessage GetDib(KEXPipe** out)
{
    return { VWM_GETDIB, 0, kexplat::PointerLParam(out) };
}
inline KEXPipe** UnpackGetDib(WPARAM, LPARAM l)
{
    return kexplat::LParamPointer<KEXPipe*>(l);
}

// VWM_GETDRAGRECT: 0 the current, 1 the previous rectangle, into 4 integers (current x, current
// y, start x, start y).
struct DragRectArgs {
    int which;
    int32_t* rect;
};
inline KEXMessage GetDragRect(int which, int32_t* rect)
{
    return { VWM_GETDRAGRECT, WPARAM(which), kexplat::PointerLParam(rect) };
}
inline DragRectArgs UnpackGetDragRect(WPARAM w, LPARAM l)
{
    return { int(w), kexplat::LParamPointer<int32_t>(l) };
}

// VWM_NOTIFY: a notification code for the parent.
inline KEXMessage Notify(int code)
{
    return { VWM_NOTIFY, WPARAM(intptr_t(code)), 0 };
}
inline int UnpackNotify(WPARAM w, LPARAM)
{
    return int(intptr_t(w));
}

// VWM_RENDER and VWM_REFRESH: render flags and the render parameters.
struct RenderArgs {
    uint32_t flags;
    KEXRenderParams* params;
};
inline KEXMessage Render(uint32_t flags, KEXRenderParams* params)
{
    return { VWM_RENDER, WPARAM(flags), kexplat::PointerLParam(params) };
}
inline KEXMessage Refresh(uint32_t flags, KEXRenderParams* params)
{
    return { VWM_REFRESH, WPARAM(flags), kexplat::PointerLParam(params) };
}
inline RenderArgs UnpackRender(WPARAM w, LPARAM l)
{
    return { uint32_t(w), kexplat::LParamPointer<KEXRenderParams>(l) };
}
inline RenderArgs UnpackRefresh(WPARAM w, LPARAM l)
{
    return UnpackRender(w, l);
}

// VWM_GETTOOL: where to store the current tool.
inline KEXMessage GetTool(KEXApplier** out)
{
    return { VWM_GETTOOL, 0, kexplat::PointerLParam(out) };
}
inline KEXApplier** UnpackGetTool(WPARAM, LPARAM l)
{
    return kexplat::LParamPointer<KEXApplier*>(l);
}

// VWM_SETGREY: 1 an 8-bit grey DIB, 0 one of the process default type.
inline KEXMessage SetGrey(bool grey)
{
    return { VWM_SETGREY, WPARAM(grey ? 1 : 0), 0 };
}
inline bool UnpackSetGrey(WPARAM w, LPARAM)
{
    return w == 1;
}

inline KEXMessage ShowMarks(bool show)
{
    return { VWM_SHOWMARKS, WPARAM(show ? 1 : 0), 0 };
}
inline bool UnpackShowMarks(WPARAM w, LPARAM)
{
    return w != 0;
}

inline KEXMessage SetMarks(MarkList* marks)
{
    return { VWM_SETMARKS, 0, kexplat::PointerLParam(marks) };
}
inline MarkList* UnpackSetMarks(WPARAM, LPARAM l)
{
    return kexplat::LParamPointer<MarkList>(l);
}

} // namespace vwm
