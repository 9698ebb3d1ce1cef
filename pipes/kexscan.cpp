/*
 * Holds the integer arithmetic on single rows of pixels from which the resampler builds its two
 * passes. With x first, Filter turns byte rows into 16-bit rows, Accum sums those into a 32-bit
 * row under the vertical weights, and Shift reduces the sums to bytes. With y first, Accum sums
 * the byte rows directly and Filter goes from the 32-bit row to bytes. The accumulating calls add
 * to what the row already holds, so it must be zero before the first of them. AccumRows gives the
 * sums of repeated Accum calls on byte rows, using vector instructions where it can.
 */
#include "pipes/kexscan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// The target attribute on AccumBytesAvx2 lets that one function use AVX2 in a build for plain
// x86-64, so its caller has to ask the processor first.
#define KEX_ACCUM_AVX2 1
#endif

#include "foundation/kexerror.h"
#include "pipes/kexpipe.h"

size_t ScanLineBytes(KEXPixelType t, int64_t width, const char* what)
{
    const uint64_t per_pixel = uint64_t(PixelSamples(t)) * PixelBytes(t);
    // Tested before the casts below, which would turn a negative width into a huge unsigned one.
    if (width < 0)
        KEX_RAISE(-1, "%s: bad width %lld", what, static_cast<long long>(width));
    // Dividing the limit avoids a product that could itself overflow, and a pixel size of zero
    // must not reach the division. The limit is half of size_t's range, which leaves headroom for
    // arithmetic on the result.
    if (per_pixel && uint64_t(width) > (std::numeric_limits<size_t>::max() / 2) / per_pixel)
        KEX_RAISE_OOM("%s", what);
    return size_t(uint64_t(width) * per_pixel);
}

// The row owns its buffer, which calloc delivers zeroed, so a new 32-bit row can take sums without
// a call to Zero.
KEXScanLine::KEXScanLine(KEXPixelType type, int32_t width)
    : type_(type)
    , bytes_per_step_(int32_t(PixelBytesPerStep(type)))
    , planes_(int32_t(PixelPlanes(type)))
    , size_(0)
    , width_(width)
    , capacity_(width)
{
    if (width < 0)
        KEX_RAISE(-1, "KEXScanLine: bad width %d", width);
    size_ = ScanLineBytes(type, width, "KEXScanLine: Out of mem");
    // One byte at least, so that an empty row still has a buffer to point at.
    data_ = static_cast<uint8_t*>(std::calloc(size_ ? size_ : 1, 1));
    if (!data_)
        KEX_RAISE_OOM("KEXScanLine: Out of mem");
}

KEXScanLine::~KEXScanLine()
{
    std::free(data_);
}

// Clears the samples only. A row_tag keeps its value, so zeroing a ring row does not mark it as
// unread.
void KEXScanLine::Zero()
{
    std::memset(data_, 0, size_);
}

int KEXScanLine::ReadFrom(KEXPipe& pipe, int32_t x, int32_t y)
{
    return pipe.Read(*this, x, y);
}
int KEXScanLine::WriteTo(KEXPipe& pipe, int32_t x, int32_t y)
{
    return pipe.Write(*this, x, y);
}

namespace {

// The accumulators are 32-bit and wrap as two's complement integers do; the sums are formed in
// unsigned arithmetic so that an extreme weight can only wrap, never be undefined.

// Bytes → 16 bits, one template per sample count so that the inner loop is unrolled.
template <int N>
void FilterByteToShort(
    const uint8_t* src, const KEXWeightEntry* t, int32_t count, int shift, uint16_t* dst, int n_runtime)
{
    // An N of 0 stands for the sample counts without an instance of their own, and the count then
    // comes from n_runtime.
    const int n = N > 0 ? N : n_runtime;
    // Half of the divisor, added before the shift so that the result rounds to nearest. The test
    // keeps a shift of 0 from becoming a shift by -1.
    const int32_t round = shift > 0 ? int32_t(1) << (shift - 1) : 0;
    for (int32_t k = 0; k < count; ++k, dst += n) {
        int32_t acc[16];
        for (int j = 0; j < n; ++j)
            acc[j] = round;
        const int16_t* w = t[k].weights;
        // Entries count whole pixels, so first is multiplied by the samples per pixel.
        const uint8_t* s = src + size_t(t[k].first) * n;
        for (int32_t i = t[k].first; i < t[k].last; ++i, ++w, s += n) {
            const int32_t wi = *w;
            for (int j = 0; j < n; ++j)
                acc[j] = int32_t(uint32_t(acc[j]) + uint32_t(wi) * uint32_t(s[j]));
        }
        // With a shift of 8, weights that sum to 16384 leave six fraction bits: a flat 255 gives
        // 255 * 16384 >> 8 = 16320, which is 255 * 64. Overshoot up to about four times white
        // survives into the second pass, but a negative sum is cut to 0 here.
        for (int j = 0; j < n; ++j)
            dst[j] = uint16_t(std::clamp(acc[j] >> shift, 0, 65535));
    }
}

// 32-bit accumulators → bytes; each source value is first reduced to a 16-bit number.
template <int N>
void FilterLongToByte(
    const int32_t* src, const KEXWeightEntry* t, int32_t count, int shift, uint8_t* dst, int n_runtime)
{
    const int n = N > 0 ? N : n_runtime;
    const int32_t round = shift > 0 ? int32_t(1) << (shift - 1) : 0;
    for (int32_t k = 0; k < count; ++k, dst += n) {
        int32_t acc[16];
        for (int j = 0; j < n; ++j)
            acc[j] = round;
        const int16_t* w = t[k].weights;
        const int32_t* s = src + size_t(t[k].first) * n;
        for (int32_t i = t[k].first; i < t[k].last; ++i, ++w, s += n) {
            const int32_t wi = *w;
            // Dropping eight bits keeps the next product within 32 bits. A flat 255 arrives as
            // 4177920 and is reduced to 16320; times 16384 that is 267386880, which a shift of 20
            // brings back to 255. Without the reduction the product would be near 6.8e10. The sign
            // survives, so undershoot from the vertical pass still counts, but a reduced value
            // outside the 16-bit signed range wraps.
            for (int j = 0; j < n; ++j)
                acc[j] = int32_t(uint32_t(acc[j]) + uint32_t(wi) * uint32_t(int32_t(int16_t(s[j] >> 8))));
        }
        for (int j = 0; j < n; ++j)
            dst[j] = uint8_t(std::clamp(acc[j] >> shift, 0, 255));
    }
}

} // namespace

// Makes dest.width_ pixels, one from each table entry, so the table needs at least that many
// entries and each range must lie inside this row. Samples are taken as interleaved, and dest must
// have as many per pixel as this row, because both strides come from n.
void KEXScanLine::Filter(int shift, const KEXWeightEntry* tables, KEXScanLine& dest) const
{
    const int n = int(PixelSamples(type_));
    const uint32_t sb = PixelBytes(type_), db = PixelBytes(dest.type_);
    // The kernels sum one pixel in an array of 16, hence the limit on n.
    if (n > 16 || !((sb == 1 && db == 2) || (sb == 4 && db == 1)))
        KEX_RAISE(-1, "KEXScanline: Filter(): Unrecognized pixel type");
    const int32_t count = dest.width_;
    if (sb == 1) {
        auto* d = reinterpret_cast<uint16_t*>(dest.data_);
        switch (n) {
        case 1:
            FilterByteToShort<1>(data_, tables, count, shift, d, n);
            break;
        case 3:
            FilterByteToShort<3>(data_, tables, count, shift, d, n);
            break;
        case 4:
            FilterByteToShort<4>(data_, tables, count, shift, d, n);
            break;
        default:
            FilterByteToShort<0>(data_, tables, count, shift, d, n);
            break;
        }
    } else {
        auto* s = reinterpret_cast<const int32_t*>(data_);
        switch (n) {
        case 1:
            FilterLongToByte<1>(s, tables, count, shift, dest.data_, n);
            break;
        case 3:
            FilterLongToByte<3>(s, tables, count, shift, dest.data_, n);
            break;
        case 4:
            FilterLongToByte<4>(s, tables, count, shift, dest.data_, n);
            break;
        default:
            FilterLongToByte<0>(s, tables, count, shift, dest.data_, n);
            break;
        }
    }
}

// Adds weight times this row to acc without rounding. Since the additions wrap, the order in which
// rows are added does not change the result. The length comes from acc, so this row must be at
// least as wide.
void KEXScanLine::Accum(int32_t weight, KEXScanLine& acc) const
{
    if (PixelBytes(acc.type_) != 4)
        KEX_RAISE(-1, "KEXScanline: Accum(): Need long buffer as result");
    if (PixelChannels(acc.type_) != PixelChannels(type_))
        KEX_RAISE(-1, "KEXScanline: Accum(): Num of channels doesn't match");
    const size_t count = size_t(acc.width_) * PixelSamples(type_);
    int32_t* a = reinterpret_cast<int32_t*>(acc.data_);
    switch (PixelBytes(type_)) {
    case 1: {
        const uint8_t* s = data_;
        for (size_t i = 0; i < count; ++i)
            a[i] = int32_t(uint32_t(a[i]) + uint32_t(weight) * uint32_t(s[i]));
        break;
    }
    // These rows carry six fraction bits from Filter and the weight adds fourteen, which is why
    // the closing Shift is by 20: 16320 * 16384 = 267386880, or 255 << 20.
    case 2: {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(data_);
        for (size_t i = 0; i < count; ++i)
            a[i] = int32_t(uint32_t(a[i]) + uint32_t(weight) * uint32_t(s[i]));
        break;
    }
    default:
        KEX_RAISE(-1, "KEXScanline: Accum(): Unrecognized pixel type");
    }
}

namespace {

#if defined(KEX_ACCUM_AVX2)
// AccumRows's byte kernel with 256-bit registers, 32 samples a step: samples 0-3 and 8-11 of
// each 16 share a register (the 128-bit halves of the 16-bit interleave), 4-7 and 12-15 the
// other. Returns the samples done.
__attribute__((target("avx2"))) size_t AccumBytesAvx2(
    const uint8_t* const* rows, const int16_t* weights, int32_t count, int32_t* a, size_t n)
{
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i lo[2], hi[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 16 * h));
            const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 16 * h + 8));
            // The unpack instructions below work within each 128-bit half, so the sums are put
            // into that order once here rather than reordering the products of each pair of rows.
            lo[h] = _mm256_permute2x128_si256(a0, a1, 0x20);
            hi[h] = _mm256_permute2x128_si256(a0, a1, 0x31);
        }
        for (int32_t r = 0; r < count; r += 2) {
            const bool pair = r + 1 < count;
            const uint32_t w0 = uint16_t(weights[r]), w1 = pair ? uint16_t(weights[r + 1]) : 0;
            // Both weights share one 32-bit lane, w0 in the low half, to match the interleaved
            // samples. Going through uint16_t keeps the sign bits of a negative w0 out of w1's
            // half. An odd last row is paired with zeros.
            const __m256i w = _mm256_set1_epi32(int32_t(w0 | (w1 << 16)));
            for (int h = 0; h < 2; ++h) {
                const __m256i x0 = _mm256_cvtepu8_epi16(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + i + 16 * h)));
                const __m256i x1 = pair ? _mm256_cvtepu8_epi16(_mm_loadu_si128(
                                       reinterpret_cast<const __m128i*>(rows[r + 1] + i + 16 * h)))
                                        : _mm256_setzero_si256();
                lo[h] = _mm256_add_epi32(lo[h], _mm256_madd_epi16(_mm256_unpacklo_epi16(x0, x1), w));
                hi[h] = _mm256_add_epi32(hi[h], _mm256_madd_epi16(_mm256_unpackhi_epi16(x0, x1), w));
            }
        }
        // The same two permutes undo the arrangement, since they exchange the middle halves back.
        for (int h = 0; h < 2; ++h) {
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(a + i + 16 * h), _mm256_permute2x128_si256(lo[h], hi[h], 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + i + 16 * h + 8),
                _mm256_permute2x128_si256(lo[h], hi[h], 0x31));
        }
    }
    return i;
}
#endif

} // namespace

// Keeps a block of sums in registers while it runs through all the rows, instead of loading and
// storing them once per row. It adds to acc as Accum does, and each row must be at least as wide
// as acc.
void KEXScanLine::AccumRows(
    const KEXScanLine* const* rows, const int16_t* weights, int32_t count, KEXScanLine& acc)
{
    // A count of 0 takes the fallback, which then does nothing, so rows[0] is not touched. Rows of
    // other or mixed types also go there, and Accum makes the type checks.
    bool bytes = count > 0;
    for (int32_t r = 0; r < count && bytes; ++r)
        bytes = PixelBytes(rows[r]->type_) == 1 && PixelChannels(rows[r]->type_) == PixelChannels(acc.type_)
            && PixelBytes(acc.type_) == 4 && PixelSamples(rows[r]->type_) == PixelSamples(rows[0]->type_);
    if (!bytes) {
        for (int32_t r = 0; r < count; ++r)
            rows[r]->Accum(weights[r], acc);
        return;
    }
    const size_t n = size_t(acc.width_) * PixelSamples(rows[0]->type_);
    int32_t* a = reinterpret_cast<int32_t*>(acc.data_);
    size_t i = 0;
#if defined(KEX_ACCUM_AVX2)
    // The processor is asked once, on the first call that gets here.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && n >= 32) {
        std::vector<const uint8_t*> data(static_cast<size_t>(count));
        for (int32_t r = 0; r < count; ++r)
            data[size_t(r)] = rows[r]->data_;
        i = AccumBytesAvx2(data.data(), weights, count, a, n);
    }
#endif
#if defined(__SSE2__)
    // Sixteen samples a step: each pair of rows gives w0 * s0 + w1 * s1 per sample through one
    // 16-bit multiply-add (the products and their sum fit in 32 bits; the accumulators wrap as
    // Accum's unsigned sums do).
    const __m128i zero = _mm_setzero_si128();
    // Continues where the wider kernel stopped. For 120 samples that kernel does 96, this loop
    // does 16 and the scalar loop the last 8.
    for (; i + 16 <= n; i += 16) {
        __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 4));
        __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8));
        __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 12));
        for (int32_t r = 0; r < count; r += 2) {
            const bool pair = r + 1 < count;
            const uint32_t w0 = uint16_t(weights[r]), w1 = pair ? uint16_t(weights[r + 1]) : 0;
            const __m128i w = _mm_set1_epi32(int32_t(w0 | (w1 << 16)));
            const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r]->data_ + i));
            const __m128i x1
                = pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r + 1]->data_ + i)) : zero;
            const __m128i lo0 = _mm_unpacklo_epi8(x0, zero), hi0 = _mm_unpackhi_epi8(x0, zero);
            const __m128i lo1 = _mm_unpacklo_epi8(x1, zero), hi1 = _mm_unpackhi_epi8(x1, zero);
            a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(lo0, lo1), w));
            a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(lo0, lo1), w));
            a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(hi0, hi1), w));
            a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(hi0, hi1), w));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i), a0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i + 4), a1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i + 8), a2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i + 12), a3);
    }
#endif
    // Finishes the remainder, or the whole row when no vector code ran. The weight is
    // sign-extended before it becomes unsigned, so a negative one subtracts modulo 2^32.
    for (; i < n; ++i) {
        uint32_t v = uint32_t(a[i]);
        for (int32_t r = 0; r < count; ++r)
            v += uint32_t(int32_t(weights[r])) * uint32_t(rows[r]->data_[i]);
        a[i] = int32_t(v);
    }
}

// Ends the x-first path by rounding each sum to nearest and clamping it to a byte, so overshoot
// becomes 255 and undershoot 0. The length comes from dest, so this row must be at least as wide.
void KEXScanLine::Shift(int shift, KEXScanLine& dest) const
{
    if (PixelBytes(type_) != 4)
        KEX_RAISE(-1, "KEXScanline: Shift(): Need long buffer as source");
    if (PixelBytes(dest.type_) != 1)
        KEX_RAISE(-1, "KEXScanline: Shift(): Need byte buffer as dest");
    if (PixelChannels(dest.type_) != PixelChannels(type_))
        KEX_RAISE(-1, "KEXScanline: Shift(): Num of channels doesn't match");
    const size_t count = size_t(dest.width_) * PixelSamples(type_);
    const int32_t* s = reinterpret_cast<const int32_t*>(data_);
    const int32_t round = shift > 0 ? int32_t(1) << (shift - 1) : 0;
    for (size_t i = 0; i < count; ++i) {
        // 64-bit sum: an accumulator near the top of its range must not wrap when rounded.
        const int64_t v = (int64_t(s[i]) + round) >> shift;
        dest.data_[i] = uint8_t(std::clamp<int64_t>(v, 0, 255));
    }
}
