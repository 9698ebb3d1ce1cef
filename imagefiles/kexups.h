#pragma once
// KEXUpsampler: turns a block of YCbCr samples stored in subsampled data units (as TIFF stores
// YCbCr with YCbCrSubsampling other than 1, 1) into full-resolution interleaved Y, Cb, Cr
// pixels, in place. A data unit covers h × v pixels: their h × v luma samples row by row, then
// one Cb and one Cr sample; units run left to right, then unit row by unit row. Chroma is
// replicated to every pixel of its unit (no interpolation).
//
// Blocks whose width or height is not a multiple of the factors hold whole units that run
// past the block (ceil(W / h) units per row, ceil(H / v) unit rows), as TIFF writes the right
// and bottom edges of odd-sized images; the pixels outside the block are dropped.
#include <cstddef>
#include <cstdint>
#include <vector>

class KEXUpsampler {
public:
    // The pixel type must have 3 channels, else KEXError (-1) "Bad number of channels in
    // subsampled space: expected 3, got %d". Bytes per sample (1 or 2) come from it.
    KEXUpsampler(uint32_t pixel_type, int32_t width, int32_t height, int32_t h, int32_t v);

    // Bytes that the subsampled data of one block occupy (whole units).
    size_t InputBytes() const { return input_bytes_; }
    // Bytes of the expanded block: W × H × 3 × bytes.
    size_t OutputBytes() const { return out_.size(); }
    // The larger of the two: what a block must hold to be expanded in place.
    size_t BlockBytes() const { return input_bytes_ > out_.size() ? input_bytes_ : out_.size(); }

    // Expands `block` in place; it must hold BlockBytes() bytes (the first InputBytes() of them
    // are the data units).
    void Expand(uint8_t* block);

private:
    template <typename T> void ExpandAs(const T* in, T* out) const;

    int32_t width_, height_, h_, v_;
    int32_t units_per_row_, unit_rows_, unit_samples_;
    int32_t bytes_;
    size_t input_bytes_;
    std::vector<uint8_t> out_;
};
