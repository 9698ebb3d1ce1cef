#pragma once
// KEXRenderParams: how an image pipe is drawn into a device bitmap: where (offsets), how large
// (zoom), with which colour transform and intent, and with which resampling filters. The
// system instance owns one as the template; every viewport copies it at creation and keeps its
// own; tools render with the viewport's record or private copies; printing builds a fresh one.
//
// The intent of the embedded colour transform, not the intent field, is the one a render uses;
// loading a page resolves the intent field (-1: the image file's own) into the transform.
#include <cstdint>

#include "colour/kexcolor.h"
#include "pipes/kexfilter.h"
#include "pipes/kexpipe.h"

class KEXRenderParams {
public:
    // Every field at its default; both filters are the pool's "point".
    KEXRenderParams();
    virtual ~KEXRenderParams();
    KEXRenderParams(const KEXRenderParams&) = delete;
    KEXRenderParams& operator=(const KEXRenderParams&) = delete;

    // Copies offsets, zoom, intent, base zoom, transform active and both filters, and the
    // colour transform (profiles and settings, shared with the other record). Manage untagged
    // is not copied: it is a setting that each viewport reads at configuration time.
    void CopyFrom(const KEXRenderParams& other);

    // Draws `source` into `dest`: ConvertTo with the transform when active, the filters,
    // the offsets and the zoom of this record.
    int RenderTo(KEXPipe& source, KEXPipe& dest, double aspect = 1.0, int32_t flags = 0);

    double offset_x = 0.0; // image origin in the target, in target pixels
    double offset_y = 0.0; // counted from the bottom row (bitmaps are bottom-up)
    double zoom = 1.0; // image pixels to target pixels
    int32_t intent = -1; // -1: the image file's own intent, resolved at load
    double base_zoom = 1.0; // fit-to-screen zoom of the current page
    int32_t transform_active = 0;
    KEXColorTransform transform;
    const KEXFilter* filter_x = nullptr; // from the filter pool, not owned
    const KEXFilter* filter_y = nullptr;
    int32_t manage_untagged = 0; // colour manage images whose file does not ask for it
};
