#pragma once
// Reading a whole pipe back for comparison with a fixture: rows top first, interleaved.
#include <cstdint>
#include <cstring>
#include <vector>

#include "pipes/kexpipe.h"
#include "pipes/kexscan.h"

namespace kexfix {

// The pipe's rows from the visual top, each width × samples × bytes (planar rows are
// interleaved here so that they compare with fixtures).
inline std::vector<uint8_t> TopDownSamples(KEXPipe& pipe)
{
    const KEXPixelType t = pipe.RowType();
    KEXScanLine line(t, pipe.Width());
    const size_t n = PixelSamples(t), b = PixelBytes(t);
    const size_t row = size_t(pipe.Width()) * n * b;
    std::vector<uint8_t> out(row * size_t(pipe.Height()));
    pipe.BeginRead();
    for (int32_t k = 0; k < pipe.Height(); ++k) {
        pipe.Read(line, 0, pipe.Height() - 1 - k);
        uint8_t* dst = out.data() + row * size_t(k);
        if (PixelPlanar(t)) {
            for (size_t x = 0; x < size_t(pipe.Width()); ++x)
                for (size_t s = 0; s < n; ++s)
                    std::memcpy(dst + (x * n + s) * b, line.Data() + (s * size_t(pipe.Width()) + x) * b, b);
        } else {
            std::memcpy(dst, line.Data(), row);
        }
    }
    pipe.EndRead();
    return out;
}

} // namespace kexfix
