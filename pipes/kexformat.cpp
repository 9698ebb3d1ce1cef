/*
 * Converts rows between pixel types that differ in channel order, sample size, planarity, polarity
 * or channel count. ConvertRowFormat is the core: equal types are copied, simple 8-bit cases run
 * as a byte shuffle, and everything else goes sample by sample through 16-bit values. Layout
 * describes where the samples of one type lie and serves both of the latter paths.
 * KEXFormatTransform remembers a pair of types for single rows, or takes them from two pipes and
 * converts the whole image. This is a change of layout, with no colour management beyond a
 * weighted grey for RGB.
 */
#include "pipes/kexformat.h"

#include <array>
#include <cstring>

#include "foundation/kexerror.h"
#include "pipes/kexguard.h"

namespace {

// Where each logical sample (colour channels, then extra channels) of a pixel lies in storage.
struct Layout {
    KEXPixelType type = 0;
    uint32_t bytes = 1, channels = 0, extra = 0, samples = 0;
    bool planar = false, big_endian = false, flavor = false;
    std::array<uint8_t, 24> storage_of {}; // logical index → storage position

    explicit Layout(KEXPixelType t)
        : type(t)
    {
        bytes = PixelBytes(t);
        channels = PixelChannels(t);
        extra = PixelExtra(t);
        samples = channels + extra;
        planar = PixelPlanar(t);
        big_endian = PixelEndian16(t);
        flavor = PixelFlavor(t);
        // Storage order: colours then extras, or extras first with swapfirst; doswap reverses
        // the whole sequence (so doswap + swapfirst of RGB+X stores B, G, R, X).
        std::array<uint8_t, 24> order {};
        uint32_t k = 0;
        if (PixelSwapFirst(t)) {
            for (uint32_t e = 0; e < extra; ++e)
                order[k++] = uint8_t(channels + e);
            for (uint32_t c = 0; c < channels; ++c)
                order[k++] = uint8_t(c);
        } else {
            for (uint32_t c = 0; c < samples; ++c)
                order[k++] = uint8_t(c);
        }
        if (PixelDoSwap(t))
            for (uint32_t i = 0; i < samples / 2; ++i)
                std::swap(order[i], order[samples - 1 - i]);
        // Inverts the order. With swapfirst alone on RGB+X, order is 3, 0, 1, 2 and storage_of
        // becomes 1, 2, 3, 0.
        for (uint32_t pos = 0; pos < samples; ++pos)
            storage_of[order[pos]] = uint8_t(pos);
    }

    size_t Offset(uint32_t pixel, uint32_t logical, uint32_t pixels) const
    {
        const uint32_t pos = storage_of[logical];
        // Planes lie `pixels` samples apart, so a planar row must be converted whole: a smaller
        // count would read the wrong plane. For 100 pixels of 8 bits, pixel 2 at position 2 is
        // byte 202 when planar, and byte 8 when three samples are interleaved.
        return planar ? (size_t(pos) * pixels + pixel) * bytes : (size_t(pixel) * samples + pos) * bytes;
    }

    uint16_t Get(const uint8_t* row, uint32_t pixel, uint32_t logical, uint32_t pixels) const
    {
        const uint8_t* p = row + Offset(pixel, logical, pixels);
        uint16_t v;
        if (bytes == 1) {
            // Multiplying by 257 repeats the byte, so 0xAB becomes 0xABAB and 255 becomes exactly
            // 65535.
            v = uint16_t(p[0] * 257u);
        } else {
            v = big_endian ? uint16_t((p[0] << 8) | p[1]) : uint16_t(p[0] | (p[1] << 8));
        }
        // Inverted polarity applies to colour channels only; extra channels pass unchanged. Put
        // mirrors this, so the values in between always have normal polarity.
        return (flavor && logical < channels) ? uint16_t(65535u - v) : v;
    }

    void Put(uint8_t* row, uint32_t pixel, uint32_t logical, uint32_t pixels, uint16_t v) const
    {
        if (flavor && logical < channels)
            v = uint16_t(65535u - v);
        uint8_t* p = row + Offset(pixel, logical, pixels);
        if (bytes == 1) {
            // Rounds to nearest, and returns exactly the original byte for any value that Get
            // widened. The largest product still fits 32 bits.
            p[0] = uint8_t((uint32_t(v) * 255u + 32767u) / 65535u);
        } else if (big_endian) {
            p[0] = uint8_t(v >> 8);
            p[1] = uint8_t(v);
        } else {
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
        }
    }
};

void CheckConvertible(KEXPixelType t)
{
    // The limit of 22 samples keeps the 24-entry arrays of Layout and Shuffle in bounds, so this
    // check has to come before either is built.
    const uint32_t b = PixelBytes(t);
    const uint32_t cs = PixelColorSpace(t);
    if ((b != 1 && b != 2) || cs == KEX_CS_MONO || cs == KEX_CS_PALETTE || PixelSamples(t) == 0
        || PixelSamples(t) > 22)
        KEX_RAISE(-1, "KEXFormatTransform: cannot convert pixel type %s (0x%X)", DescribePixelType(t).c_str(),
            unsigned(t));
}

void ConvertRows(const Layout& in, const Layout& out, const uint8_t* src, uint8_t* dst, uint32_t pixels)
{
    // Only RGB input is weighted into grey. Other colourspaces reduced to one channel fall through
    // to the plain copy and keep just their first channel.
    const bool luma = in.channels >= 3 && out.channels == 1 && PixelColorSpace(in.type) == KEX_CS_RGB;
    const bool replicate = in.channels == 1 && out.channels > 1;
    for (uint32_t i = 0; i < pixels; ++i) {
        for (uint32_t c = 0; c < out.channels; ++c) {
            uint16_t v;
            if (luma) {
                const uint32_t r = in.Get(src, i, 0, pixels), g = in.Get(src, i, 1, pixels),
                               b = in.Get(src, i, 2, pixels);
                // The weights add up to 1000 and 500 rounds, so white stays 65535 and pure red
                // gives 19595.
                v = uint16_t((299u * r + 587u * g + 114u * b + 500u) / 1000u);
            } else if (replicate) {
                v = in.Get(src, i, 0, pixels);
            } else {
                // An output channel with no counterpart in the input is filled with 0.
                v = c < in.channels ? in.Get(src, i, c, pixels) : 0;
            }
            out.Put(dst, i, c, pixels, v);
        }
        for (uint32_t e = 0; e < out.extra; ++e) {
            // A missing extra channel is filled with the maximum, matching the 0xFF of the shuffle
            // path.
            const uint16_t v = e < in.extra ? in.Get(src, i, in.channels + e, pixels) : 65535;
            out.Put(dst, i, out.channels + e, pixels, v);
        }
    }
}

// The common 8-bit cases (channel orders, an added or dropped extra channel, grey into
// colour) are byte shuffles: each output byte is an input byte or a constant.
struct Shuffle {
    int8_t from[24]; // input storage position, or -1 for 0xFF, -2 for 0
    uint32_t in_step = 0, out_step = 0;
};

bool MakeShuffle(const Layout& in, const Layout& out, Shuffle& sh)
{
    // Equal polarity is enough, whichever it is, since inverting on read and again on write
    // cancels out.
    if (in.bytes != 1 || out.bytes != 1 || in.planar || out.planar || in.flavor != out.flavor)
        return false;
    // Colour to grey needs arithmetic, so it is left to ConvertRows, as are other changes of
    // channel count.
    if (!(in.channels == out.channels || (in.channels == 1 && out.channels > 1)))
        return false;
    sh.in_step = in.samples;
    sh.out_step = out.samples;
    // The table is indexed by output position. For RGB into stored B, G, R, X it becomes 2, 1, 0,
    // -1.
    for (uint32_t c = 0; c < out.channels; ++c)
        sh.from[out.storage_of[c]] = int8_t(in.storage_of[in.channels == 1 ? 0 : c]);
    for (uint32_t e = 0; e < out.extra; ++e)
        sh.from[out.storage_of[out.channels + e]]
            = e < in.extra ? int8_t(in.storage_of[in.channels + e]) : int8_t(-1);
    return true;
}

// A non-zero OutStep gives the inner loop a length known at compile time; 0 takes the length from
// the table instead.
template <uint32_t OutStep>
void RunShuffle(const Shuffle& sh, const uint8_t* src, uint8_t* dst, uint32_t pixels)
{
    const uint32_t n = OutStep ? OutStep : sh.out_step;
    for (uint32_t i = 0; i < pixels; ++i, src += sh.in_step, dst += n)
        for (uint32_t k = 0; k < n; ++k) {
            const int8_t f = sh.from[k];
            dst[k] = f >= 0 ? src[f] : (f == -1 ? 0xFF : 0);
        }
}

bool TryShuffle(const Layout& in, const Layout& out, const uint8_t* src, uint8_t* dst, uint32_t pixels)
{
    Shuffle sh;
    if (!MakeShuffle(in, out, sh))
        return false;
    switch (sh.out_step) {
    case 1:
        RunShuffle<1>(sh, src, dst, pixels);
        break;
    case 3:
        RunShuffle<3>(sh, src, dst, pixels);
        break;
    case 4:
        RunShuffle<4>(sh, src, dst, pixels);
        break;
    default:
        RunShuffle<0>(sh, src, dst, pixels);
        break;
    }
    return true;
}

} // namespace

// The two rows must not overlap: the copy is a memcpy, and the other paths write output bytes
// before they have read all the input.
void ConvertRowFormat(const void* in, KEXPixelType in_type, void* out, KEXPixelType out_type, uint32_t pixels)
{
    if (in_type == out_type) {
        // Same layout: the row is its own conversion (any pixel type).
        std::memcpy(out, in, size_t(pixels) * PixelSamples(in_type) * PixelBytes(in_type));
        return;
    }
    CheckConvertible(in_type);
    CheckConvertible(out_type);
    const Layout li(in_type), lo(out_type);
    const auto* src = static_cast<const uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    if (!TryShuffle(li, lo, src, dst, pixels))
        ConvertRows(li, lo, src, dst, pixels);
}

void KEXFormatTransform::Bind(KEXPixelType in, KEXPixelType out)
{
    // Equal types skip the check because they are only copied, so even palette or bilevel types
    // can be bound. The members change only after both checks pass, so a failed call keeps the
    // earlier binding.
    if (in != out) {
        CheckConvertible(in);
        CheckConvertible(out);
    }
    in_ = in;
    out_ = out;
    bound_ = true;
}

void KEXFormatTransform::ConvertRow(const void* in, void* out, uint32_t pixels)
{
    if (!bound_)
        KEX_RAISE(-1, "KEXFormatTransform: no pixel types bound");
    ConvertRowFormat(in, in_, out, out_, pixels);
}

int KEXFormatTransform::Convert(KEXPipe& in, KEXPipe& out)
{
    if (in.Width() != out.Width() || in.Height() != out.Height())
        KEX_RAISE(-1, "ApplyCMS: Pipe size mismatch");
    // Checks the types before any guard is opened, so an unsupported pair raises without either
    // pipe being touched. It also replaces whatever pair was bound before.
    Bind(in.RowType(), out.RowType());
    const KEXPixelType in_type = in_, out_type = out_;
    const uint32_t w = uint32_t(in.Width());
    KEXReadGuard reading(in);
    KEXWriteGuard writing(out);
    in.ProgressBegin();
    // Rows convert independently and the conversion keeps no state: they may fan out.
    ConvertRowBlocks(in, out, [&](const uint8_t* const* src, uint8_t* const* dst, int32_t count) {
        for (int32_t i = 0; i < count; ++i)
            ConvertRowFormat(src[i], in_type, dst[i], out_type, w);
    });
    in.ProgressEnd();
    // Reached only when every row has converted; an exception skips both Done calls and leaves the
    // guards to their destructors.
    writing.Done();
    reading.Done();
    return 1;
}
