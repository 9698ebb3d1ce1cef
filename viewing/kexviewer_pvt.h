#pragma once
// Between the viewer window and its tools: the DIB a render goes into, what the DIB holds (so
// that a pan can shift it and render only the strips it uncovers) and the area a render changed
// (so that the refresh invalidates only that).
#include <cstdint>
#include <memory>

#include "pipes/kexdib.h"
#include "pipes/kexpipe.h"
#include "platform/win/kexwin.h"

class KEXApplier;
class KEXFilter;
class KEXPipe;

// What the viewer's DIB shows: the last render that filled it whole or in part. Valid only
// while nobody else has written into the DIB (VWM_GETDIB, a resize, a new DIB and a cleared
// DIB end it).
struct KEXViewState {
    bool valid = false;
    const KEXPipe* source = nullptr;
    uint64_t source_serial = 0; // the tools' source serial, changed by every SetSource
    double offset_x = 0, offset_y = 0, zoom = 0, aspect = 0;
    const KEXFilter* filter_x = nullptr;
    const KEXFilter* filter_y = nullptr;
    int32_t resize_flags = 0;
    // The colour transform, when active: what makes it (profiles, intent, flags).
    bool transform = false;
    const void* input = nullptr;
    const void* output = nullptr;
    const void* proofing = nullptr;
    int32_t intent = 0;
    uint32_t flags = 0;
    // The DIB the render went into.
    int32_t width = 0, height = 0;
    uint32_t type = 0;
    const void* bits = nullptr;
    // The tools' picture in a source's own type, kept between renders of the same size.
    std::shared_ptr<KEXPipe> scratch;
};

// The viewer's DIB for a tool's render and the record of what it shows; null (and no state)
// for a window that is no viewer or has no DIB.
KEXDIBSectionPipe* ViewerRenderTarget(kexplat::HWND viewer, KEXViewState** state);
// A tool that goes away stops being the viewer's tool (without the refresh of VWM_SETTOOL).
void ViewerForgetTool(kexplat::HWND viewer, const KEXApplier* tool);
// A render changed this client rectangle (top-down client pixels); the next refresh that
// invalidates does so for the union of such rectangles only.
void ViewerAddDamage(kexplat::HWND viewer, const kexplat::RECT& client);
