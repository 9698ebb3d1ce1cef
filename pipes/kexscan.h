#pragma once
// KEXScanLine: one row of pixels of a given pixel type and width in an owned, zero-filled
// buffer; the unit in which pixel data moves between pipes, transforms and the resampler.
//
// Rows are interleaved unless the pixel type is planar; a planar row holds its planes one
// after another, each plane `width` samples long. A packed 1-bit type (bytes 0) has a row size
// of 0: bilevel rows are handled by the storage classes that need them.
//
// The three row operations `Filter`, `Accum` and `Shift` are the inner loops of the resampler.
// They work in 32-bit integers, allocate nothing and trust that the widths of the rows agree
// with each other and with the weight tables.
#include <cstddef>
#include <cstdint>

#include "pipes/kexpixel.h"

class KEXPipe;

// One output pixel of a horizontal filter: the source range [first, last) and its weights
// (14-bit fixed point, summing to 16384). The indexes are 32-bit so that rows wider than
// 32767 pixels keep their positions.
struct KEXWeightEntry {
    int32_t first = 0;
    int32_t last = 0;
    const int16_t* weights = nullptr;
};

class KEXScanLine {
public:
    // A zero-filled row; raises KEXOutOfMemory "KEXScanLine: Out of mem" when the buffer
    // cannot be had (also for a width whose byte size overflows) and KEXError for a negative
    // width.
    KEXScanLine(KEXPixelType type, int32_t width);
    ~KEXScanLine();
    KEXScanLine(const KEXScanLine&) = delete;
    KEXScanLine& operator=(const KEXScanLine&) = delete;

    KEXPixelType PixelType() const { return type_; }
    int32_t BytesPerStep() const { return bytes_per_step_; }
    int32_t Planes() const { return planes_; }
    // Byte size of the buffer: width × bytes per step × planes.
    size_t Size() const { return size_; }
    int32_t Width() const { return width_; }
    int32_t Capacity() const { return capacity_; }
    uint8_t* Data() { return data_; }
    const uint8_t* Data() const { return data_; }
    // Start of plane p (planar rows); plane 0 for interleaved rows.
    uint8_t* Plane(int32_t p) { return data_ + size_t(p) * size_t(width_) * PixelBytes(type_); }
    const uint8_t* Plane(int32_t p) const { return data_ + size_t(p) * size_t(width_) * PixelBytes(type_); }

    // Free for the user of the row; -1 after construction. The resampler keeps here the
    // source row the buffer holds.
    int32_t row_tag = -1;

    void Zero();

    // Shorthands for pipe.Read(*this, x, y) and pipe.Write(*this, x, y).
    int ReadFrom(KEXPipe& pipe, int32_t x, int32_t y);
    int WriteTo(KEXPipe& pipe, int32_t x, int32_t y);

    // Horizontal resampling of this row into `dest` through one weight entry per destination
    // pixel. Allowed pairs: bytes 1 → bytes 2 (results clamped to 0..65535) and bytes 4 →
    // bytes 1 (each source value first reduced by >> 8 to a signed 16-bit number; results
    // clamped to 0..255). Accumulators start at 2^(shift-1); results are shifted right by
    // `shift`. Other pairs: KEXError -1 "KEXScanline: Filter(): Unrecognized pixel type".
    // Pixels of more than 16 samples are refused with the same error.
    void Filter(int shift, const KEXWeightEntry* tables, KEXScanLine& dest) const;
    // acc[i] += weight × this[i] over acc.Width() pixels (acc has bytes 4; this bytes 1 or 2).
    void Accum(int32_t weight, KEXScanLine& acc) const;
    // rows[r]->Accum(weights[r], acc) for r < count, the same sums (integer, wrapping as Accum
    // wraps) with the accumulators read and written once for all the rows, two rows a step.
    static void AccumRows(
        const KEXScanLine* const* rows, const int16_t* weights, int32_t count, KEXScanLine& acc);
    // dest[i] = clamp((this[i] + 2^(shift-1)) >> shift, 0, 255) over dest.Width() pixels.
    void Shift(int shift, KEXScanLine& dest) const;

private:
    KEXPixelType type_;
    int32_t bytes_per_step_;
    int32_t planes_;
    size_t size_;
    uint8_t* data_ = nullptr;
    int32_t width_;
    int32_t capacity_;
};

// Byte size of a row of `width` pixels of type t (width × samples × bytes), or raises
// KEXOutOfMemory with `what` when it does not fit in memory addresses.
size_t ScanLineBytes(KEXPixelType t, int64_t width, const char* what);
