#pragma once
// The private messages of the viewport window (class KEXPORT): their numbers and the packing of
// their parameters. The scripted viewport object sends them; the window's handler unpacks them
// with the same functions.
//
//   vpm::Open(true, "scan.tif").Send(viewport);              // the sender
//   case VPM_OPEN: { auto a = vpm::UnpackOpen(w, l); ... }    // the window
#include <cstdint>

#include "platform/win/kexwindow.h"

class KEXPipe;
class KEXPropBank;

enum VPM : uint32_t {
    VPM_SETSPLIT = 4799,
    VPM_COLORIMETRY = 4804,
    VPM_SELECTAPPLIER = 4897,
    VPM_LOADVIEWER = 4903,
    VPM_SETSOURCE = 4904,
    VPM_SETPROGRESS = 4905,
    VPM_CONFIGURE = 4906,
    VPM_RELOAD = 4907,
    VPM_PRINT = 4916,
    VPM_SETEVENTSINK = 4926,
    VPM_COMMANDAPPLIER = 4936,
    VPM_APPLIERPROPERTIES = 4941,
    VPM_GETPROP = 4946,
    VPM_SETPROP = 4956,
    VPM_PROPERTYDIALOG = 4966,
    VPM_SAVE = 4996,
    VPM_OPEN = 5006,
};

namespace vpm {

using kexplat::KEXMessage;
using kexplat::LPARAM;
using kexplat::WPARAM;

// The host's event callback: (object, control identifier, first, second, third) -> result.
using EventCallback
    = int32_t (*)(int32_t object, int32_t control_id, int32_t first, int32_t second, int32_t third);
// The progress function pipes call on long loads: (phase, total, current).
using ProgressCallback = void (*)(int32_t phase, int32_t total, int32_t current);

// VPM_SETSPLIT: split mode 0 (browser hidden), 1 (below) or 2 (beside).
inline KEXMessage SetSplit(int mode)
{
    return { VPM_SETSPLIT, WPARAM(mode), 0 };
}
inline int UnpackSetSplit(WPARAM w, LPARAM)
{
    return int(w);
}

// VPM_COLORIMETRY: 0 manage untagged off; 1 on with the page's intent; 2 on with intent.
struct ColorimetryArgs {
    int mode;
    int intent;
};
inline KEXMessage Colorimetry(int mode, int intent)
{
    return { VPM_COLORIMETRY, WPARAM(mode), LPARAM(intent) };
}
inline ColorimetryArgs UnpackColorimetry(WPARAM w, LPARAM l)
{
    return { int(w), int(l) };
}

// VPM_SELECTAPPLIER: applier 0-4, and render flags (0: select without rendering).
struct SelectApplierArgs {
    int applier;
    uint32_t render_flags;
};
inline KEXMessage SelectApplier(int applier, uint32_t render_flags)
{
    return { VPM_SELECTAPPLIER, WPARAM(applier), LPARAM(render_flags) };
}
inline SelectApplierArgs UnpackSelectApplier(WPARAM w, LPARAM l)
{
    return { int(w), uint32_t(l) };
}

// VPM_LOADVIEWER: page (1-based) of a file.
struct LoadViewerArgs {
    int page;
    const char* file;
};
inline KEXMessage LoadViewer(int page, const char* file)
{
    return { VPM_LOADVIEWER, WPARAM(page), kexplat::PointerLParam(file) };
}
inline LoadViewerArgs UnpackLoadViewer(WPARAM w, LPARAM l)
{
    return { int(w), kexplat::LParamPointer<const char>(l) };
}

// VPM_SETSOURCE: the pipe the appliers render from.
inline KEXMessage SetSource(KEXPipe* pipe)
{
    return { VPM_SETSOURCE, 0, kexplat::PointerLParam(pipe) };
}
inline KEXPipe* UnpackSetSource(WPARAM, LPARAM l)
{
    return kexplat::LParamPointer<KEXPipe>(l);
}

// VPM_SETPROGRESS: the progress function for large loads (null: none).
inline KEXMessage SetProgress(ProgressCallback progress)
{
    return { VPM_SETPROGRESS, 0, reinterpret_cast<LPARAM>(progress) };
}
inline ProgressCallback UnpackSetProgress(WPARAM, LPARAM l)
{
    return reinterpret_cast<ProgressCallback>(l);
}

// VPM_CONFIGURE: lParam carries the property tree, which the handler does not need.
inline KEXMessage Configure(KEXPropBank* tree = nullptr)
{
    return { VPM_CONFIGURE, 0, kexplat::PointerLParam(tree) };
}

// VPM_RELOAD: bit 0 forces direct mode.
inline KEXMessage Reload(bool force_direct)
{
    return { VPM_RELOAD, WPARAM(force_direct ? 1 : 0), 0 };
}
inline bool UnpackReload(WPARAM w, LPARAM)
{
    return (w & 1) != 0;
}

// VPM_PRINT: the document name.
inline KEXMessage Print(const char* document)
{
    return { VPM_PRINT, 0, kexplat::PointerLParam(document) };
}
inline const char* UnpackPrint(WPARAM, LPARAM l)
{
    return kexplat::LParamPointer<const char>(l);
}

// VPM_SETEVENTSINK: the host object and the event callback that reaches it.
struct EventSinkArgs {
    int32_t object;
    EventCallback callback;
};
inline KEXMessage SetEventSink(int32_t object, EventCallback callback)
{
    return { VPM_SETEVENTSINK, WPARAM(uint32_t(object)), reinterpret_cast<LPARAM>(callback) };
}
inline EventSinkArgs UnpackSetEventSink(WPARAM w, LPARAM l)
{
    return { int32_t(uint32_t(w)), reinterpret_cast<EventCallback>(l) };
}

// VPM_COMMANDAPPLIER: a command index of the current tool.
inline KEXMessage CommandApplier(int command)
{
    return { VPM_COMMANDAPPLIER, WPARAM(command), 0 };
}
inline int UnpackCommandApplier(WPARAM w, LPARAM)
{
    return int(w);
}

inline KEXMessage ApplierProperties()
{
    return { VPM_APPLIERPROPERTIES, 0, 0 };
}

// VPM_GETPROP: a property path and the text buffer, with its size, that receives its value. A
// value that does not fit the buffer whole is refused (reported, the buffer left empty).
struct PropBuffer {
    char* text = nullptr;
    size_t size = 0; // characters, the terminating NUL included
};
struct GetPropArgs {
    const char* path;
    char* buffer;
    size_t size;
};
inline KEXMessage GetProp(const char* path, PropBuffer* buffer)
{
    return { VPM_GETPROP, kexplat::PointerWParam(path), kexplat::PointerLParam(buffer) };
}
inline GetPropArgs UnpackGetProp(WPARAM w, LPARAM l)
{
    const PropBuffer* b = kexplat::LParamPointer<PropBuffer>(l);
    return { kexplat::WParamPointer<const char>(w), b ? b->text : nullptr, b ? b->size : 0 };
}
inline constexpr size_t kGetPropBufferSize = 4096;

// VPM_SETPROP: a property path and its new text value.
struct SetPropArgs {
    const char* path;
    const char* value;
};
inline KEXMessage SetProp(const char* path, const char* value)
{
    return { VPM_SETPROP, kexplat::PointerWParam(path), kexplat::PointerLParam(value) };
}
inline SetPropArgs UnpackSetProp(WPARAM w, LPARAM l)
{
    return { kexplat::WParamPointer<const char>(w), kexplat::LParamPointer<const char>(l) };
}

inline KEXMessage PropertyDialog()
{
    return { VPM_PROPERTYDIALOG, 0, 0 };
}

// VPM_SAVE: all listed pages or the selected ones, into a target file.
struct SaveArgs {
    bool selected_only;
    const char* file;
};
inline KEXMessage Save(bool selected_only, const char* file)
{
    return { VPM_SAVE, WPARAM(selected_only ? 1 : 0), kexplat::PointerLParam(file) };
}
inline SaveArgs UnpackSave(WPARAM w, LPARAM l)
{
    return { w == 1, kexplat::LParamPointer<const char>(l) };
}

// VPM_OPEN: replace (1) or add to (0) the listed pages with a file name or pattern.
struct OpenArgs {
    bool replace;
    const char* file;
};
inline KEXMessage Open(bool replace, const char* file)
{
    return { VPM_OPEN, WPARAM(replace ? 1 : 0), kexplat::PointerLParam(file) };
}
inline OpenArgs UnpackOpen(WPARAM w, LPARAM l)
{
    return { w == 1, kexplat::LParamPointer<const char>(l) };
}

} // namespace vpm
