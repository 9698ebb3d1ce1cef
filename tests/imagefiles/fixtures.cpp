/*
 * Produces small TIFF, PNG and JPEG files from descriptions of their layout, together with the
 * sample values a correct reader should deliver for them. Both sides rest on one computed pattern,
 * so a change to a formula in a writer has to be repeated in the function that predicts its
 * result. TIFF pages go through a temporary file that is read back, while PNG and JPEG are encoded
 * straight into memory. The byte helpers at the end find and change values in a finished TIFF,
 * which lets a test alter a single field.
 */
#include "imagefiles/fixtures.h"

#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace kexfix {

uint16_t Sample(int x, int y, int s, int bits)
{
    // The value depends on position and channel alone, and the product term keeps the pattern from
    // being a plain ramp. For x 2, y 3, s 1 the sum is 74 + 303 + 59 + 6 = 442, which gives 186 at
    // 8 bits. At 16 bits it is 442 * 257 + 1000 = 114594, cut to 49058.
    uint32_t v = uint32_t(x * 37 + y * 101 + s * 59 + (x * y) % 7);
    if (bits == 16)
        return uint16_t((v * 257u + uint32_t(s) * 1000u) & 0xFFFF);
    return uint16_t(v & 0xFF);
}

namespace {

bool OneBit(int x, int y)
{
    return (x + y) % 3 == 0;
}

// File-order samples of one row of a page (no subsampling), `samples` per pixel.
void PutSample(Bytes& out, size_t index, uint16_t v, int bps)
{
    // The index counts samples, not bytes. A 16-bit sample is stored in native order, which is how
    // libtiff expects to be handed its data.
    if (bps == 16) {
        std::memcpy(out.data() + index * 2, &v, 2);
    } else {
        out[index] = uint8_t(v);
    }
}

// The samples are interleaved pixel by pixel whatever the page's planar setting. WriteOne picks
// the single planes out of this layout when it needs them.
Bytes FullSamples(const TiffPage& p)
{
    const int bpsb = p.bps / 8;
    Bytes out(size_t(p.width) * p.height * p.spp * size_t(bpsb));
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            for (int s = 0; s < p.spp; ++s)
                PutSample(out, (size_t(y) * p.width + x) * p.spp + size_t(s),
                    Sample(int(x), int(y), s, p.bps), p.bps);
    return out;
}

Bytes PackedBits(const TiffPage& p)
{
    // Every row starts on a new byte, so 10 pixels take 2 bytes. The leftmost pixel is the highest
    // bit: x 9 lands in byte 1 as 0x40.
    const size_t row = (p.width + 7) / 8;
    Bytes out(row * p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            if (OneBit(int(x), int(y)))
                out[y * row + x / 8] |= uint8_t(0x80u >> (x % 8));
    return out;
}

// The data units of rows [y0, y0 + rows) of a subsampled YCbCr page (8-bit).
Bytes Units(const TiffPage& p, uint32_t y0, uint32_t rows)
{
    const uint32_t h = p.ycbcr_h, v = p.ycbcr_v;
    // Units are counted rounded up, so a width of 5 with h 2 needs 3 of them. Each holds h * v
    // luma samples followed by one Cb and one Cr, which makes 6 bytes for 2 by 2 subsampling.
    const uint32_t upr = (p.width + h - 1) / h, ur = (rows + v - 1) / v;
    Bytes out;
    for (uint32_t uy = 0; uy < ur; ++uy)
        for (uint32_t ux = 0; ux < upr; ++ux) {
            for (uint32_t r = 0; r < v; ++r)
                for (uint32_t c = 0; c < h; ++c) {
                    // A unit that reaches past the right or bottom edge of the image repeats the
                    // last column or row, since it must always be complete.
                    uint32_t x = std::min(ux * h + c, p.width - 1);
                    uint32_t y = std::min(y0 + uy * v + r, p.height - 1);
                    out.push_back(uint8_t(Sample(int(x), int(y), 0, 8)));
                }
            // Chroma is taken from the unit's top left pixel and not averaged, so ExpectedSamples
            // can predict it exactly. That pixel is always inside the image and needs no clamping.
            uint32_t x = ux * h, y = y0 + uy * v;
            out.push_back(uint8_t(Sample(int(x), int(y), 1, 8)));
            out.push_back(uint8_t(Sample(int(x), int(y), 2, 8)));
        }
    return out;
}

// Writes one directory with its tags and pixel data, and returns false as soon as libtiff refuses
// a strip, tile, row or the directory itself. The tags come first because libtiff fixes the layout
// of the data from them.
bool WriteOne(TIFF* tif, const TiffPage& p, bool is_sub)
{
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bps);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
    // The separate flag makes it possible to write the tag with the value 0, which a reader may
    // treat differently from a missing tag.
    if (p.write_subfile_type || p.subfile_type)
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, p.subfile_type);
    if (p.extra) {
        std::vector<uint16_t> ex(p.extra, EXTRASAMPLE_UNASSALPHA);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, p.extra, ex.data());
    }
    // The predictor belongs to the compression codec, so libtiff knows this tag only after the
    // compression has been set above.
    if (p.predictor != 1)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, p.predictor);
    if (p.xres > 0) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(p.xres));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(p.yres));
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, p.res_unit);
    }
    if (!p.colormap.empty()) {
        // The colour map holds all red values, then all green, then all blue. A 4-bit page thus
        // needs 48 entries, and the three pointers start at 0, 16 and 32.
        size_t n = p.colormap.size() / 3;
        TIFFSetField(
            tif, TIFFTAG_COLORMAP, p.colormap.data(), p.colormap.data() + n, p.colormap.data() + 2 * n);
    }
    if (!p.icc.empty())
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(p.icc.size()), p.icc.data());
    // An empty string leaves the tag out of the file instead of writing an empty one.
    auto text = [&](uint32_t tag, const std::string& s) {
        if (!s.empty())
            TIFFSetField(tif, tag, s.c_str());
    };
    text(TIFFTAG_DOCUMENTNAME, p.document_name);
    text(TIFFTAG_PAGENAME, p.page_name);
    text(TIFFTAG_IMAGEDESCRIPTION, p.description);
    text(TIFFTAG_DATETIME, p.datetime);
    text(TIFFTAG_MODEL, p.model);
    text(TIFFTAG_SOFTWARE, p.software);
    // JPEG pages are left out because there the codec does the subsampling itself and takes
    // full-resolution pixels.
    const bool subsampled = p.photometric == PHOTOMETRIC_YCBCR && p.compression != COMPRESSION_JPEG
        && (p.ycbcr_h != 1 || p.ycbcr_v != 1);
    if (p.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, p.ycbcr_h, p.ycbcr_v);
    if (p.compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, p.jpeg_quality);
        // In this mode libtiff accepts interleaved RGB rows and converts them to YCbCr on its own.
        if (p.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (!is_sub && !p.subifds.empty()) {
        // The zero offsets only reserve room. libtiff takes the next directories written, as many
        // as there are offsets, as the children of this page and fills in their positions, so they
        // must follow it immediately. A child never reserves children of its own.
        std::vector<toff_t> offs(p.subifds.size(), 0);
        TIFFSetField(tif, TIFFTAG_SUBIFD, uint16_t(offs.size()), offs.data());
    }
    if (p.tile_w)
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile_w), TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile_h);
    else
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip);

    if (subsampled) {
        // Each strip begins a new row of units. With height 10 and 4 rows per strip there are 3
        // strips, and the last covers only 2 rows.
        uint32_t strips = (p.height + p.rows_per_strip - 1) / p.rows_per_strip;
        for (uint32_t s = 0; s < strips; ++s) {
            uint32_t y0 = s * p.rows_per_strip;
            Bytes u = Units(p, y0, std::min(p.rows_per_strip, p.height - y0));
            if (TIFFWriteEncodedStrip(tif, s, u.data(), tmsize_t(u.size())) < 0)
                return false;
        }
        return TIFFWriteDirectory(tif) != 0;
    }
    // Data supplied by the caller takes the place of the pattern and must have the same layout:
    // packed rows below 8 bits, interleaved samples otherwise.
    Bytes data = !p.data.empty() ? p.data : p.bps == 1 ? PackedBits(p) : FullSamples(p);
    if (p.bps < 8) {
        // Packed one-sample rows (bilevel, small palettes), each starting on a byte.
        const size_t row = (size_t(p.width) * p.bps + 7) / 8;
        // Extracts one sample, with the leftmost in the high bits. For 4 bits and x 3 the byte is
        // 12 / 8 = 1 and the shift is 8 - 4 - 4 = 0, so the low half of byte 1 is returned.
        auto get = [&](uint32_t x, uint32_t y) {
            return (data[y * row + x * p.bps / 8] >> (8 - p.bps - (x * p.bps) % 8)) & ((1u << p.bps) - 1);
        };
        if (p.tile_w) {
            const size_t trow = (size_t(p.tile_w) * p.bps + 7) / 8;
            Bytes tile(trow * p.tile_h);
            for (uint32_t ty = 0; ty < p.height; ty += p.tile_h)
                for (uint32_t tx = 0; tx < p.width; tx += p.tile_w) {
                    // The buffer is reused and the samples are combined with OR, so leftovers of
                    // the previous tile would otherwise mix in. Parts of a tile beyond the image
                    // edge stay zero.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (uint32_t r = 0; r < p.tile_h && ty + r < p.height; ++r)
                        for (uint32_t c = 0; c < p.tile_w && tx + c < p.width; ++c)
                            tile[r * trow + c * p.bps / 8]
                                |= uint8_t(get(tx + c, ty + r) << (8 - p.bps - (c * p.bps) % 8));
                    if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) < 0)
                        return false;
                }
        } else {
            for (uint32_t y = 0; y < p.height; ++y)
                if (TIFFWriteScanline(tif, data.data() + y * row, y, 0) < 0)
                    return false;
        }
        return TIFFWriteDirectory(tif) != 0;
    }
    const size_t sb = p.bps / 8;
    const size_t row_bytes = size_t(p.width) * p.spp * sb;
    // With separate planes the page is written once per sample, each pass carrying one sample per
    // pixel. Otherwise a single pass carries whole pixels. For 8-bit RGB that is 3 planes of 1
    // byte against 1 plane of 3 bytes.
    const int planes = p.planar == PLANARCONFIG_SEPARATE ? p.spp : 1;
    const size_t pix_bytes = p.planar == PLANARCONFIG_SEPARATE ? sb : sb * p.spp;
    // The source is interleaved in both cases. For a separate plane the copy picks sample number
    // plane out of the pixel, else it takes the pixel whole.
    auto sample_at = [&](uint32_t x, uint32_t y, int plane, uint8_t* dst) {
        if (p.planar == PLANARCONFIG_SEPARATE)
            std::memcpy(dst, data.data() + y * row_bytes + (size_t(x) * p.spp + size_t(plane)) * sb, sb);
        else
            std::memcpy(dst, data.data() + y * row_bytes + size_t(x) * pix_bytes, pix_bytes);
    };
    if (p.tile_w) {
        Bytes tile(size_t(p.tile_w) * p.tile_h * pix_bytes);
        for (int plane = 0; plane < planes; ++plane)
            for (uint32_t ty = 0; ty < p.height; ty += p.tile_h)
                for (uint32_t tx = 0; tx < p.width; tx += p.tile_w) {
                    // Edge tiles are filled only partly by the loops below, and clearing keeps
                    // pixels of the previous tile out of the padding.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (uint32_t r = 0; r < p.tile_h && ty + r < p.height; ++r)
                        for (uint32_t c = 0; c < p.tile_w && tx + c < p.width; ++c)
                            sample_at(
                                tx + c, ty + r, plane, tile.data() + (size_t(r) * p.tile_w + c) * pix_bytes);
                    if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, uint16_t(plane)) < 0)
                        return false;
                }
    } else {
        Bytes line(size_t(p.width) * pix_bytes);
        for (int plane = 0; plane < planes; ++plane)
            for (uint32_t y = 0; y < p.height; ++y) {
                for (uint32_t x = 0; x < p.width; ++x)
                    sample_at(x, y, plane, line.data() + size_t(x) * pix_bytes);
                if (TIFFWriteScanline(tif, line.data(), y, uint16_t(plane)) < 0)
                    return false;
            }
    }
    return TIFFWriteDirectory(tif) != 0;
}

} // namespace

bool WriteTiffFile(const std::string& path, const std::vector<TiffPage>& pages)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    bool ok = true;
    for (const TiffPage& p : pages) {
        // After the first failure nothing more is written, but the file is still closed. Child
        // pages come directly after their parent, as the reserved offsets in WriteOne require.
        ok = ok && WriteOne(tif, p, false);
        for (const TiffPage& s : p.subifds)
            ok = ok && WriteOne(tif, s, true);
    }
    TIFFClose(tif);
    return ok;
}

Bytes TiffBytes(const std::vector<TiffPage>& pages)
{
    char name[] = "/tmp/kexfixXXXXXX";
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp ? tmp : "/tmp") + "/kexfixXXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // zero.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    int fd = mkstemp(buf.data());
    (void)name;
    if (fd < 0)
        throw std::runtime_error("mkstemp");
    // Only the unique name is wanted from mkstemp. libtiff opens the path again itself and
    // overwrites the empty file.
    close(fd);
    std::string path(buf.data());
    if (!WriteTiffFile(path, pages))
        throw std::runtime_error("fixture TIFF not written");
    Bytes b = ReadBytes(path);
    std::remove(path.c_str());
    return b;
}

Bytes ExpectedSamples(const TiffPage& p)
{
    // The condition must stay the same as the one for subsampled in WriteOne, or the expected
    // values would describe another layout than the file has.
    if (p.photometric == PHOTOMETRIC_YCBCR && p.compression != COMPRESSION_JPEG
        && (p.ycbcr_h != 1 || p.ycbcr_v != 1)) {
        Bytes out(size_t(p.width) * p.height * 3);
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = 0; x < p.width; ++x) {
                // The grid of units starts afresh at each strip. With 3 rows per strip and v 2,
                // row 4 lies in the strip that begins at 3 and takes its chroma from row 3, not
                // from row 4.
                uint32_t strip0 = (y / p.rows_per_strip) * p.rows_per_strip;
                uint32_t ux = x / p.ycbcr_h * p.ycbcr_h;
                uint32_t uy = strip0 + (y - strip0) / p.ycbcr_v * p.ycbcr_v;
                uint8_t* o = out.data() + (size_t(y) * p.width + x) * 3;
                // Luma is kept at full resolution, and only the two chroma samples are shared by
                // all pixels of a unit.
                o[0] = uint8_t(Sample(int(x), int(y), 0, 8));
                o[1] = uint8_t(Sample(int(ux), int(uy), 1, 8));
                o[2] = uint8_t(Sample(int(ux), int(uy), 2, 8));
            }
        return out;
    }
    // Pages with separate planes are described interleaved here too, because the order of the
    // planes is a matter of the file alone.
    if (!p.data.empty())
        return p.data;
    return p.bps == 1 ? PackedBits(p) : FullSamples(p);
}

// ---- PNG --------------------------------------------------------------------------------

int PngSample(const PngImage& im, int x, int y, int s)
{
    int samples = 0;
    switch (im.color_type) {
    case PNG_COLOR_TYPE_GRAY:
        samples = 1;
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        samples = 2;
        break;
    case PNG_COLOR_TYPE_RGB:
        samples = 3;
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        samples = 4;
        break;
    case PNG_COLOR_TYPE_PALETTE:
        samples = 1;
        break;
    }
    (void)samples;
    if (im.color_type == PNG_COLOR_TYPE_PALETTE) {
        int levels = 1 << im.bit_depth;
        // Index and colour follow the same formulas as the pixels and palette in PngBytes. At
        // depth 4, x 5 and y 2 give index 11, whose green value is (440 + 70) & 0xFF = 254.
        int index = (x + y * 3) % levels;
        if (s == 3)
            return index == 0 ? 0 : 255; // tRNS: entry 0 transparent
        return (index * 40 + s * 70) & 0xFF;
    }
    if (im.bit_depth < 8) {
        // Here levels is the highest value, not the number of values. At depth 2 it is 3, so a
        // stored 2 is expected back as 2 * 255 / 3 = 170.
        int levels = (1 << im.bit_depth) - 1;
        int v = (x + y * 2 + s) % (levels + 1);
        return v * 255 / levels; // what expansion to 8 bits gives
    }
    return Sample(x, y, s, im.bit_depth);
}

namespace {
void PngWriteFn(png_structp png, png_bytep data, size_t n)
{
    // The pointer is the output vector that PngBytes registers with png_set_write_fn, and each
    // block libpng emits is appended to it.
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// There is nothing to flush in a vector. The empty function is still needed, because with a null
// pointer libpng falls back on its own flush, which takes the pointer for a FILE.
void PngFlushFn(png_structp)
{
}
} // namespace

Bytes PngBytes(const PngImage& im)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Without handlers of our own, libpng reports an error by jumping back to this point with a
    // nonzero value. The structures are then released and the failure goes on as an exception.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("fixture PNG not written");
    }
    png_set_write_fn(png, &out, PngWriteFn, PngFlushFn);
    png_set_IHDR(png, info, im.width, im.height, im.bit_depth, im.color_type,
        im.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    // Counts the samples stored per pixel in the file, so a palette pixel counts as one index and
    // not as three colours.
    int samples = im.color_type == PNG_COLOR_TYPE_GRAY ? 1
        : im.color_type == PNG_COLOR_TYPE_GRAY_ALPHA   ? 2
        : im.color_type == PNG_COLOR_TYPE_RGB          ? 3
        : im.color_type == PNG_COLOR_TYPE_RGB_ALPHA    ? 4
                                                       : 1;
    std::vector<png_color> palette;
    if (im.color_type == PNG_COLOR_TYPE_PALETTE) {
        int levels = 1 << im.bit_depth;
        for (int i = 0; i < levels; ++i)
            palette.push_back(png_color {
                png_byte((i * 40) & 0xFF), png_byte((i * 40 + 70) & 0xFF), png_byte((i * 40 + 140) & 0xFF) });
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
        if (im.trns) {
            // One alpha value covers palette entry 0 only, and PNG treats the entries without a
            // value as opaque.
            png_byte alpha[1] = { 0 };
            png_set_tRNS(png, info, alpha, 1, nullptr);
        }
    } else if (im.trns && im.color_type == PNG_COLOR_TYPE_RGB) {
        png_color_16 c {};
        // The pattern never yields this colour, so the decoded alpha should be fully opaque
        // throughout. The chunk is there to make a reader add the alpha channel.
        c.red = 1;
        c.green = 2;
        c.blue = 3;
        png_set_tRNS(png, info, nullptr, 0, &c);
    }
    if (!im.icc.empty())
        png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, im.icc.data(), png_uint_32(im.icc.size()));
    if (im.srgb)
        png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    // Rows are rounded up to whole bytes: 9 pixels of 4 bits are 36 bits and take 5 bytes.
    const int row_bytes = int((uint64_t(im.width) * samples * im.bit_depth + 7) / 8);
    // All rows are kept until the end because interlaced writing goes over the image several
    // times. They start at zero since small samples are added with OR.
    std::vector<Bytes> rows(im.height, Bytes(size_t(row_bytes)));
    for (uint32_t y = 0; y < im.height; ++y) {
        Bytes& r = rows[y];
        for (uint32_t x = 0; x < im.width; ++x)
            for (int s = 0; s < samples; ++s) {
                if (im.color_type == PNG_COLOR_TYPE_PALETTE) {
                    int levels = 1 << im.bit_depth;
                    int index = (int(x) + int(y) * 3) % levels;
                    size_t bit = size_t(x) * im.bit_depth;
                    // The leftmost pixel goes into the high bits. At depth 4, x 1 starts at bit 4
                    // and is shifted by 0 into the low half of the byte.
                    r[bit / 8] |= uint8_t(index << (8 - im.bit_depth - int(bit % 8)));
                } else if (im.bit_depth < 8) {
                    int levels = 1 << im.bit_depth;
                    int v = (int(x) + int(y) * 2 + s) % levels;
                    size_t bit = size_t(x) * im.bit_depth;
                    r[bit / 8] |= uint8_t(v << (8 - im.bit_depth - int(bit % 8)));
                } else if (im.bit_depth == 8) {
                    r[size_t(x) * samples + s] = uint8_t(Sample(int(x), int(y), s, 8));
                } else {
                    uint16_t v = Sample(int(x), int(y), s, 16);
                    r[(size_t(x) * samples + s) * 2] = uint8_t(v >> 8); // big-endian in the file
                    r[(size_t(x) * samples + s) * 2 + 1] = uint8_t(v);
                }
            }
    }
    std::vector<png_bytep> ptrs;
    for (Bytes& r : rows)
        ptrs.push_back(r.data());
    png_write_image(png, ptrs.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- JPEG -------------------------------------------------------------------------------

Bytes JpegBytes(const JpegImage& im)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The standard error manager prints the message and ends the process on a fatal error, so no
    // failure has to be handled below.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // libjpeg allocates and enlarges this buffer itself. Pointer and size are final only after
    // jpeg_finish_compress, and the memory then has to be freed here.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = im.width;
    c.image_height = im.height;
    c.input_components = im.components;
    // The input colour space must be known before jpeg_set_defaults, which derives the colour
    // space of the file from it.
    c.in_color_space = im.components == 1 ? JCS_GRAYSCALE : im.components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&c);
    if (im.fax)
        jpeg_set_colorspace(&c, JCS_YCbCr); // the samples are Lab; no conversion on the way
    // With the same colour space on both sides libjpeg passes the samples through unchanged.
    if (im.fax)
        c.in_color_space = JCS_YCbCr;
    // The header and density settings come after the defaults and the colour space, since those
    // calls set them too and would undo the values.
    c.write_JFIF_header = im.jfif ? TRUE : FALSE;
    c.density_unit = UINT8(im.density_unit);
    c.X_density = UINT16(im.x_density);
    c.Y_density = UINT16(im.y_density);
    jpeg_set_quality(&c, im.quality, TRUE);
    // Full-resolution chroma, so that a decoded fixture stays close to its pattern.
    if (!im.subsampled)
        for (int i = 0; i < c.num_components; ++i)
            c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (im.progressive)
        jpeg_simple_progression(&c);
    // Extra markers can only be written between this call and the first row of pixels.
    jpeg_start_compress(&c, TRUE);
    if (im.fax) {
        const char fax[] = "G3FAX\0\x07\xCA\0\xC8";
        // The array size counts the embedded zero bytes, which strlen would stop at. Subtracting 1
        // drops just the terminator of the literal.
        jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(fax), sizeof fax - 1);
    }
    if (!im.icc.empty()) {
        int n = im.icc_chunks;
        // The part size is rounded up, so only the last parts can be shorter: 10 bytes in 3 parts
        // become 4, 4 and 2.
        size_t per = (im.icc.size() + size_t(n) - 1) / size_t(n);
        std::vector<int> order = im.icc_order;
        if (order.empty())
            for (int i = 1; i <= n; ++i)
                order.push_back(i);
        for (int seq : order) {
            // A skipped part leaves a gap in the sequence while the others keep announcing the
            // full number, which is how a reader can notice the loss.
            if (std::find(im.icc_skip.begin(), im.icc_skip.end(), seq) != im.icc_skip.end())
                continue;
            // The piece is chosen by its sequence number, counted from 1, so a changed order moves
            // the markers but not their contents.
            size_t from = size_t(seq - 1) * per, to = std::min(im.icc.size(), from + per);
            // Each marker starts with the identifier and its zero byte, then the part's number and
            // the total, 14 bytes before the profile data.
            Bytes m = { 'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(seq), uint8_t(n) };
            m.insert(m.end(), im.icc.begin() + long(from), im.icc.begin() + long(to));
            jpeg_write_marker(&c, JPEG_APP0 + 2, m.data(), unsigned(m.size()));
        }
    }
    Bytes row(size_t(im.width) * im.components);
    // The loop advances through next_scanline, which jpeg_write_scanlines increases with every row
    // it accepts.
    while (c.next_scanline < c.image_height) {
        for (uint32_t x = 0; x < im.width; ++x)
            for (int s = 0; s < im.components; ++s)
                row[size_t(x) * im.components + s] = uint8_t(Sample(int(x), int(c.next_scanline), s, 8));
        // libjpeg marks CMYK with an Adobe APP14 marker, whose samples are stored inverted
        // (0 is full ink), as Photoshop and ImageMagick write them.
        if (im.components == 4)
            for (uint8_t& v : row)
                v = uint8_t(255 - v);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(mem, mem + size);
    jpeg_destroy_compress(&c);
    std::free(mem);
    return out;
}

Bytes SampleIccProfile(const std::string& description)
{
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    // The description is replaced so that a test can recognise the profile by its text.
    cmsMLUsetASCII(mlu, "en", "US", description.c_str());
    cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
    // The text can be released at once because cmsWriteTag stores a copy of its own.
    cmsMLUfree(mlu);
    cmsUInt32Number n = 0;
    // The first call has no buffer and only reports the size needed, and the second fills a buffer
    // of that size.
    cmsSaveProfileToMem(p, nullptr, &n);
    Bytes b(n);
    cmsSaveProfileToMem(p, b.data(), &n);
    cmsCloseProfile(p);
    return b;
}

void WriteBytes(const std::string& path, const Bytes& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Stream buffer iterators deliver every byte, whereas ordinary stream iterators would skip
    // those that look like white space.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

static uint16_t Get16(const Bytes& b, size_t at)
{
    return uint16_t(b[at] | (b[at + 1] << 8));
}
uint32_t Get32(const Bytes& b, size_t at)
{
    // Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more would
    // otherwise be shifted into the sign bit of an int.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void Put32(Bytes& b, size_t at, uint32_t v)
{
    // Overwrites four existing bytes, low byte first, and never lengthens the buffer, so the
    // offsets elsewhere in the file stay valid.
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The entry of `tag` in the first directory of a little-endian classic TIFF (as libtiff writes
// it here): its offset in the file.
size_t EntryOf(const Bytes& b, uint16_t tag)
{
    // The size test covers the 8-byte header, which holds the byte order mark, the number 42 of
    // classic TIFF and the offset of the first directory.
    if (b.size() < 8 || b[0] != 'I' || Get16(b, 2) != 42)
        throw std::runtime_error("not a little-endian TIFF");
    const size_t ifd = Get32(b, 4);
    const uint16_t n = Get16(b, ifd);
    for (size_t i = 0; i < n; ++i) {
        // A directory is a 2-byte count followed by entries of 12 bytes. With the directory at 8,
        // entry 2 begins at 8 + 2 + 24 = 34. Its tag comes first and its value or offset stands 8
        // bytes further on.
        const size_t e = ifd + 2 + i * 12;
        if (Get16(b, e) == tag)
            return e;
    }
    throw std::runtime_error("tag not found");
}

} // namespace kexfix
