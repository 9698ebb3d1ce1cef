/*
 * Expands subsampled YCbCr blocks to one Y, Cb, Cr triple per pixel. The constructor fixes the
 * unit layout and allocates one output buffer; Expand fills that buffer from the caller's block
 * and copies it back, so one object must not run two expansions at once.
 */
#include "imagefiles/kexups.h"

#include <lcms2.h>

#include <cstring>

#include "foundation/kexerror.h"

KEXUpsampler::KEXUpsampler(uint32_t pixel_type, int32_t width, int32_t height, int32_t h, int32_t v)
    : width_(width)
    , height_(height)
    , h_(h)
    , v_(v)
{
    if (T_CHANNELS(pixel_type) != 3)
        KEX_RAISE(-1, "Bad number of channels in subsampled space: expected 3, got %d",
            int(T_CHANNELS(pixel_type)));
    if (width <= 0 || height <= 0 || h <= 0 || v <= 0 || h > 4 || v > 4)
        KEX_RAISE(-1, "KEXUpsampler: bad block %d x %d or subsampling %d, %d", width, height, h, v);
    bytes_ = T_BYTES(pixel_type) == 2 ? 2 : 1;
    // Rounds up so a partly covered edge unit counts whole: width 5 with h 2 gives 3 units.
    units_per_row_ = (width + h - 1) / h;
    unit_rows_ = (height + v - 1) / v;
    unit_samples_ = h * v + 2;
    // Widened before multiplying, so the product is not formed in 32 bits.
    input_bytes_ = size_t(units_per_row_) * size_t(unit_rows_) * size_t(unit_samples_) * size_t(bytes_);
    size_t out_bytes = size_t(width) * size_t(height) * 3u * size_t(bytes_);
    try {
        out_.resize(out_bytes);
    } catch (const std::bad_alloc&) {
        KEX_RAISE_OOM("KEXUpsampler: Out of mem");
    }
}

template <typename T> void KEXUpsampler::ExpandAs(const T* in, T* out) const
{
    const int32_t luma = h_ * v_;
    for (int32_t i = 0; i < height_; ++i) {
        const int32_t unit_row = i / v_, row_in_unit = i % v_;
        const T* unit_row_start = in + size_t(unit_row) * size_t(units_per_row_) * size_t(unit_samples_);
        T* o = out + size_t(i) * size_t(width_) * 3u;
        for (int32_t j = 0; j < width_; ++j) {
            const int32_t unit_col = j / h_, col_in_unit = j % h_;
            const T* unit = unit_row_start + size_t(unit_col) * size_t(unit_samples_);
            // With h = v = 2, row 3, column 5 reads unit row 1, unit 2, luma sample 1 + 1 * 2 = 3;
            // chroma sits at 4 and 5.
            o[0] = unit[col_in_unit + row_in_unit * h_];
            o[1] = unit[luma];
            o[2] = unit[luma + 1];
            o += 3;
        }
    }
}

void KEXUpsampler::Expand(uint8_t* block)
{
    if (bytes_ == 2) {
        // Blocks come from the heap, so 16-bit samples are aligned.
        ExpandAs(reinterpret_cast<const uint16_t*>(block), reinterpret_cast<uint16_t*>(out_.data()));
    } else {
        ExpandAs(block, out_.data());
    }
    // Writing straight into the block would overwrite units not yet read.
    std::memcpy(block, out_.data(), out_.size());
}
