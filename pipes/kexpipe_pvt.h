#pragma once
// Internals shared by the pipe classes: the resampler's entry point.
#include <vector>

#include "pipes/kexfilter.h"
#include "pipes/kexpipe.h"

namespace kexpipes {

// A window of a picture: inclusive corners.
struct Window {
    int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    int32_t nx() const { return x1 - x0 + 1; }
    int32_t ny() const { return y1 - y0 + 1; }
};

// The two-pass filtered resampler: x' = sx × x + tx, y' = sy × y + ty. Returns 1, or -1 when
// refused (different pixel types, non-positive scales, empty windows). With a clip only the
// destination pixels inside it are made (see KEXPipe::SetClip); the pass order then follows the
// whole destination window, so that it does not change with the clip or the offsets.
int Resample(KEXPipe& src, Window sw, KEXPipe& dst, Window dw, double sx, double sy, double tx, double ty,
    const KEXFilter* fx, const KEXFilter* fy, bool coerce, bool trim, KEXPipeClip* clip = nullptr);

// The sum of each output position's weights for one axis (for tests); empty when an entry
// reaches outside the source.
std::vector<int32_t> WeightSums(const KEXFilter* f, double s, double u, int32_t count, int32_t n, bool trim);

} // namespace kexpipes
