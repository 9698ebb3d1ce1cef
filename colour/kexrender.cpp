/*
 * Copies drawing settings between records and passes a record's placement, filters and colour
 * transform to the source pipe, whose ConvertTo does the drawing.
 */
#include "colour/kexrender.h"

KEXRenderParams::KEXRenderParams()
    : filter_x(PointFilter())
    , filter_y(PointFilter())
{
}

KEXRenderParams::~KEXRenderParams() = default;

void KEXRenderParams::CopyFrom(const KEXRenderParams& other)
{
    // Without this return, CopyTo would get the same transform as source and target.
    if (&other == this)
        return;
    offset_x = other.offset_x;
    offset_y = other.offset_y;
    zoom = other.zoom;
    intent = other.intent;
    base_zoom = other.base_zoom;
    transform_active = other.transform_active;
    filter_x = other.filter_x;
    filter_y = other.filter_y;
    other.transform.CopyTo(transform);
}

int KEXRenderParams::RenderTo(KEXPipe& source, KEXPipe& dest, double aspect, int32_t flags)
{
    // With transform_active 0 the pipe gets null, though the record keeps its transform.
    return source.ConvertTo(dest, transform_active ? &transform : nullptr, filter_x, filter_y, aspect,
        offset_x, offset_y, zoom, flags);
}
