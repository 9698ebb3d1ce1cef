/*
 * Turns the layout tags of a TIFF page into one lcms2-style pixel type word, plus flags for what
 * the reader must still do to the samples (unpacking, chroma upsampling, Lab or log handling).
 * TryComposeTiffPixelType first checks the general limits, then lets the photometric tag pick the
 * colourspace and its own stricter conditions, and packs the word last. A refusal travels back as
 * a code and a text, and code 0 means the layout was accepted. ComposeTiffPixelType wraps the same
 * path and raises the refusal as an error instead.
 */
#include "imagefiles/internal/kextifftags.h"

#include <lcms2.h>
#include <tiffio.h>

#include "foundation/kexerror.h"

namespace kextiff {

namespace {

// The library's own colourspace codes below the colour engine's.
constexpr uint32_t kMono = 1;
// lcms2 numbers its own colourspaces from PT_GRAY (3), so 1 and 2 do not collide with them.
constexpr uint32_t kPalette = 2;

TiffRefusal Refuse(int code, std::string text)
{
    return TiffRefusal { code, std::move(text) };
}

} // namespace

// Serves the refusal texts: 32 bits with SAMPLEFORMAT_IEEEFP gives "32-bit floating point", and a
// code outside the list reads "unknown" rather than failing.
std::string SampleFormatName(uint32_t bits, uint32_t format)
{
    const char* kind = format == SAMPLEFORMAT_UINT ? "unsigned integer"
        : format == SAMPLEFORMAT_INT               ? "signed integer"
        : format == SAMPLEFORMAT_IEEEFP            ? "floating point"
        : format == SAMPLEFORMAT_VOID              ? "untyped"
        : format == SAMPLEFORMAT_COMPLEXINT        ? "complex integer"
        : format == SAMPLEFORMAT_COMPLEXIEEEFP     ? "complex floating point"
                                                   : "unknown";
    return KexFormat("%u-bit %s", bits, kind);
}

// `out` must not be null: it is reset before the first check. Each case finishes its checks before
// it writes a flag, so after a refusal `*out` still holds its defaults.
TiffRefusal TryComposeTiffPixelType(const TiffLayout& t, TiffPixelType* out)
{
    *out = TiffPixelType {};
    if (t.planar_config != PLANARCONFIG_CONTIG && t.planar_config != PLANARCONFIG_SEPARATE)
        return Refuse(1, KexFormat("Unsupported planar configuration (=%u) ", t.planar_config));
    if (t.samples_per_pixel < 1 || t.samples_per_pixel > 16)
        return Refuse(-1, KexFormat("Unsupported samples per pixel: %u", t.samples_per_pixel));
    // The type word has three bits for extra channels, hence 7. The second test keeps at least one
    // colour channel and stops the unsigned subtraction below from wrapping.
    if (t.extra_samples > 7 || t.extra_samples >= t.samples_per_pixel)
        return Refuse(-1, KexFormat("Unsupported extra samples: %u", t.extra_samples));
    const uint32_t channels = t.samples_per_pixel - t.extra_samples;
    // The channel field has four bits, so 16 samples pass only when at least one of them is extra.
    if (channels > 15)
        return Refuse(-1, KexFormat("Unsupported samples per pixel: %u", t.samples_per_pixel));
    // LogL and LogLuv samples are whatever the SGI codec delivers: 16-bit by the pseudo-tag.
    const bool sgilog = t.photometric == PHOTOMETRIC_LOGL || t.photometric == PHOTOMETRIC_LOGLUV;
    // Palette indexes of 1, 2 and 4 bits are unpacked to bytes on reading.
    const bool packed_palette = t.photometric == PHOTOMETRIC_PALETTE
        && (t.bits_per_sample == 1 || t.bits_per_sample == 2 || t.bits_per_sample == 4);
    // Grey samples of 2 and 4 bits are unpacked to bytes and scaled.
    const bool packed_grey
        = (t.photometric == PHOTOMETRIC_MINISWHITE || t.photometric == PHOTOMETRIC_MINISBLACK)
        && (t.bits_per_sample == 2 || t.bits_per_sample == 4) && t.samples_per_pixel == 1
        && t.sample_format == SAMPLEFORMAT_UINT;
    const std::string samples = SampleFormatName(t.bits_per_sample, t.sample_format);
    // Depths of 2 and 4 bits get through only as palette or single-sample grey; 4-bit RGB, or
    // 4-bit grey with alpha, stops here.
    if (!sgilog && !packed_palette && !packed_grey && t.bits_per_sample != 1 && t.bits_per_sample != 8
        && t.bits_per_sample != 16)
        return Refuse(-1,
            KexFormat("Unsupported bits per sample: %u (%s samples)", t.bits_per_sample, samples.c_str()));
    if (!sgilog && t.sample_format != SAMPLEFORMAT_UINT)
        return Refuse(
            -1, KexFormat("Unsupported sample format: %u (%s samples)", t.sample_format, samples.c_str()));
    // Asks the linked libtiff whether it was built with the codec. Old-style JPEG is refused even
    // where it is.
    if (!TIFFIsCODECConfigured(uint16_t(t.compression)) || t.compression == COMPRESSION_OJPEG)
        return Refuse(-1, KexFormat("Unsupported compression: %u", t.compression));

    // With a single sample, separate and contiguous storage are the same bytes, so the planar bit
    // is left off.
    const bool planar = t.planar_config == PLANARCONFIG_SEPARATE && t.samples_per_pixel > 1;
    uint32_t bytes = t.bits_per_sample >= 8 ? t.bits_per_sample / 8 : 1;
    uint32_t cs = 0;
    bool flavor = false;
    const bool one_bit = t.bits_per_sample == 1;

    // 1-bit samples exist only in bilevel images, whose rows are packed.
    auto need_bytes = [&]() -> TiffRefusal {
        // Together with the depth check above, this leaves 8 or 16 bits for the cases that call
        // it.
        if (one_bit)
            return Refuse(-1, KexFormat("Unsupported bits per sample: %u", t.bits_per_sample));
        return {};
    };
    auto need_channels = [&](uint32_t n) -> TiffRefusal {
        // Counts colour channels without the extras: RGBA has 4 samples, 1 of them extra, and
        // passes as 3.
        if (channels != n)
            return Refuse(-1, KexFormat("Unsupported samples per pixel: %u", t.samples_per_pixel));
        return {};
    };
#define KEX_CHECK(expr)                                                                                      \
    do {                                                                                                     \
        TiffRefusal r_ = (expr);                                                                             \
        if (r_.code != 0)                                                                                    \
            return r_;                                                                                       \
    } while (0)

    switch (t.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
        KEX_CHECK(need_channels(1));
        if (one_bit) {
            // One bit of grey plus one extra sample passes need_channels(1), so extras need a test
            // of their own.
            if (t.extra_samples)
                return Refuse(-1, KexFormat("Unsupported extra samples: %u", t.extra_samples));
            cs = kMono;
            // The Photometric tag says what a bit means, for CCITT pages as for any other.
            flavor = t.photometric == PHOTOMETRIC_MINISWHITE;
        } else {
            cs = PT_GRAY;
            flavor = t.photometric == PHOTOMETRIC_MINISWHITE;
            if (packed_grey) {
                out->unpack_bits = t.bits_per_sample;
                out->unpack_scales = true;
                bytes = 1;
            }
        }
        break;
    case PHOTOMETRIC_RGB:
        KEX_CHECK(need_bytes());
        KEX_CHECK(need_channels(3));
        cs = PT_RGB;
        break;
    case PHOTOMETRIC_PALETTE:
        // Indexes are bytes in the pipe: the palette has 256 entries at most.
        if (t.bits_per_sample == 16)
            return Refuse(-1, KexFormat("Unsupported bits per sample: %u", t.bits_per_sample));
        KEX_CHECK(need_channels(1));
        if (t.extra_samples)
            return Refuse(-1, KexFormat("Unsupported extra samples: %u", t.extra_samples));
        cs = kPalette;
        bytes = 1;
        // Unlike grey, unpack_scales stays unset: an index must keep its value to find its palette
        // entry.
        if (t.bits_per_sample < 8)
            out->unpack_bits = t.bits_per_sample;
        break;
    case PHOTOMETRIC_MASK:
        if (!one_bit || t.samples_per_pixel != 1)
            return Refuse(-1, KexFormat("Unsupported bits per sample: %u", t.bits_per_sample));
        cs = kMono;
        break;
    case PHOTOMETRIC_SEPARATED:
        KEX_CHECK(need_bytes());
        // Ink counts other than 3 and 4 share code 15; the channel field tells them apart.
        cs = channels == 4 ? PT_CMYK : channels == 3 ? PT_CMY : 15;
        break;
    case PHOTOMETRIC_YCBCR:
        KEX_CHECK(need_channels(3));
        if (t.compression == COMPRESSION_JPEG) {
            if (t.bits_per_sample != 8 || planar || t.extra_samples)
                return Refuse(-1, KexFormat("Unsupported bits per sample: %u", t.bits_per_sample));
            // The type describes RGB rows although the file says YCbCr; jpeg_rgb tells the caller
            // about the difference. Subsampling is not examined on this path.
            cs = PT_RGB;
            out->jpeg_rgb = true;
        } else {
            KEX_CHECK(need_bytes());
            cs = PT_YCbCr;
            const uint32_t h = t.ycbcr_h, v = t.ycbcr_v;
            auto ok = [](uint32_t f) { return f == 1 || f == 2 || f == 4; };
            // Accepts 2,2 and 4,1, but refuses 1,2 (more vertical than horizontal) and factors
            // such as 0 or 3.
            if (!ok(h) || !ok(v) || v > h)
                return Refuse(-1, KexFormat("Unsupported YCbCr subsampling: %u, %u", h, v));
            if (h != 1 || v != 1) {
                // Data units interleave luma and chroma; they exist only for contiguous
                // samples without extra channels.
                if (planar || t.extra_samples)
                    return Refuse(-1, KexFormat("Unsupported YCbCr subsampling: %u, %u", h, v));
                out->sub_h = h;
                out->sub_v = v;
            }
        }
        break;
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
        KEX_CHECK(need_bytes());
        KEX_CHECK(need_channels(3));
        cs = PT_Lab;
        // Both Lab kinds compose the same type word, so this flag alone separates CIELAB's signed
        // a* and b* from ICCLAB's offset ones.
        out->cielab = t.photometric == PHOTOMETRIC_CIELAB;
        break;
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
        if (t.compression != COMPRESSION_SGILOG && t.compression != COMPRESSION_SGILOG24)
            return Refuse(-1, KexFormat("Unsupported compression: %u", t.compression));
        if (planar || t.extra_samples)
            return Refuse(1, KexFormat("Unsupported planar configuration (=%u) ", t.planar_config));
        KEX_CHECK(need_channels(t.photometric == PHOTOMETRIC_LOGL ? 1 : 3));
        cs = t.photometric == PHOTOMETRIC_LOGL ? PT_GRAY : PT_YUV;
        // Overrides the size derived from the bits tag, which the depth and format checks above
        // skipped for these pages.
        bytes = 2;
        out->sgilog_16 = true;
        break;
    default:
        return Refuse(-1, KexFormat("TIFF: Unsupported colorspace (Photometric %u)", t.photometric));
    }
#undef KEX_CHECK

    // For contiguous 8-bit RGB with one extra sample: 4 << 16, 1 << 7, 3 << 3 and 1 byte give
    // 0x40099.
    out->type = COLORSPACE_SH(cs) | FLAVOR_SH(flavor ? 1 : 0) | PLANAR_SH(planar ? 1 : 0)
        | EXTRA_SH(t.extra_samples) | CHANNELS_SH(channels) | BYTES_SH(bytes);
    // Bilevel types carry no channel or byte count, so the word is rebuilt: 0x12000 for
    // min-is-white, 0x10000 otherwise.
    if (cs == kMono)
        out->type = COLORSPACE_SH(kMono) | FLAVOR_SH(flavor ? 1 : 0);
    return {};
}

TiffPixelType ComposeTiffPixelType(const TiffLayout& layout)
{
    TiffPixelType out;
    TiffRefusal r = TryComposeTiffPixelType(layout, &out);
    // The finished text goes through "%s" so that it is not read as a format string itself.
    if (r.code != 0)
        KEX_RAISE(r.code, "%s", r.message.c_str());
    return out;
}

} // namespace kextiff
