// Damaged and unusual TIFF files, made here with libtiff and a few bytes or tags changed: each
// with the outcome it must have. Pages that are read are compared with vips's decoding of the
// same file, when vips is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <tiffio.h>

#include "foundation/kexerror.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/keximage.h"
#include "imagefiles/readhelp.h"
#include "pipes/kexpipe.h"
#include "support/testenv.h"

using kexfix::Bytes;
using kexfix::TiffPage;

namespace {

using kexfix::EntryOf;
using kexfix::Get32;
using kexfix::Put32;

// The count of a tag's entry (its values stay where they are).
void SetCount(Bytes& b, uint16_t tag, uint32_t count)
{
    Put32(b, EntryOf(b, tag) + 4, count);
}

TiffPage Grey(uint32_t w, uint32_t h)
{
    TiffPage p;
    p.width = w, p.height = h, p.spp = 1, p.bps = 8, p.photometric = PHOTOMETRIC_MINISBLACK;
    return p;
}

TiffPage Bilevel(uint16_t photometric, uint16_t compression)
{
    TiffPage p;
    p.width = 21, p.height = 13, p.spp = 1, p.bps = 1, p.photometric = photometric;
    p.compression = compression;
    p.rows_per_strip = 5;
    // An asymmetric pattern: mirrored rows or columns show.
    const size_t row = (p.width + 7) / 8;
    p.data.assign(row * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            if ((x * x + 3 * y) % 7 < 3 || x == y)
                p.data[y * row + x / 8] |= uint8_t(0x80 >> (x % 8));
    return p;
}

TiffPage PackedGrey(uint16_t bits, uint16_t photometric)
{
    TiffPage p = Grey(11, 6);
    p.bps = bits, p.photometric = photometric;
    const size_t row = (p.width * bits + 7) / 8;
    p.data.assign(row * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint32_t v = (x * 5 + y * 3) & ((1u << bits) - 1);
            p.data[y * row + x * bits / 8] |= uint8_t(v << (8 - bits - (x * bits) % 8));
        }
    return p;
}

struct DamagedCase {
    const char* name;
    std::function<Bytes()> make;
    // Empty: the page is read and equals vips's decoding; otherwise reading raises an error
    // whose message holds this text.
    const char* error;
};
void PrintTo(const DamagedCase& c, std::ostream* os)
{
    *os << c.name;
}

Bytes ShortArray(uint16_t tag)
{
    TiffPage p = Grey(8, 12); // 3 strips
    Bytes b = kexfix::TiffBytes({ p });
    SetCount(b, tag, 2); // two of the three values
    return b;
}

Bytes PaletteWithBadColormap(uint16_t bits)
{
    TiffPage p = Grey(8, 4);
    p.photometric = PHOTOMETRIC_PALETTE;
    p.bps = bits;
    p.data.assign(8 * 4 * bits / 8, 0x12);
    const size_t entries = size_t(1) << bits;
    p.colormap.assign(3 * entries, 0);
    for (size_t i = 0; i < p.colormap.size(); ++i)
        p.colormap[i] = uint16_t(i * 77);
    Bytes b = kexfix::TiffBytes({ p });
    // Not 3 × 2^bits: libtiff drops the tag (and reads an 8-bit page as grey).
    SetCount(b, TIFFTAG_COLORMAP, uint32_t(3 * entries - 3));
    return b;
}

Bytes CorruptStrip()
{
    TiffPage p = Grey(64, 64);
    p.compression = COMPRESSION_ADOBE_DEFLATE;
    p.rows_per_strip = 8;
    Bytes b = kexfix::TiffBytes({ p });
    // Garbage over the coded bytes of the second strip.
    const size_t e = EntryOf(b, TIFFTAG_STRIPOFFSETS);
    const uint32_t second = Get32(b, Get32(b, e + 8) + 4);
    for (size_t i = 0; i < 12; ++i)
        b[second + i] = uint8_t(0xFF - i);
    return b;
}

const DamagedCase kCases[] = {
    { "short_strip_offsets", [] { return ShortArray(TIFFTAG_STRIPOFFSETS); },
        "fixture.tif page 1 is damaged: strip 2 has no data" },
    // Two short counts fit in the entry, where libtiff then reads them (the offset of the
    // three): strip 1 is the first without data.
    { "short_strip_byte_counts", [] { return ShortArray(TIFFTAG_STRIPBYTECOUNTS); },
        "fixture.tif page 1 is damaged: strip 1 has no data (StripOffsets / StripByteCounts hold fewer" },
    { "palette_colormap_unreadable", [] { return PaletteWithBadColormap(8); },
        "fixture.tif page 1 is damaged: its ColorMap cannot be read" },
    { "palette_4_bits_colormap_unreadable", [] { return PaletteWithBadColormap(4); },
        "Invalid or Corrupted TIFF: 'fixture.tif'" },
    { "corrupt_deflate_strip", CorruptStrip, "fixture.tif page 1 is damaged: strip 1 cannot be read" },
    { "grey_12_bits",
        [] {
            Bytes b = kexfix::TiffBytes({ Grey(4, 4) });
            b[EntryOf(b, TIFFTAG_BITSPERSAMPLE) + 8] = 12; // the value, held in the entry
            return b;
        },
        "Unsupported bits per sample: 12 (12-bit unsigned integer samples)" },
    { "bilevel_orientation_3",
        [] {
            TiffPage p = Bilevel(PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE);
            p.orientation = ORIENTATION_BOTRIGHT;
            return kexfix::TiffBytes({ p });
        },
        "" },
    { "bilevel_orientation_4",
        [] {
            TiffPage p = Bilevel(PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
            p.orientation = ORIENTATION_BOTLEFT;
            return kexfix::TiffBytes({ p });
        },
        "" },
    { "g4_min_is_black",
        [] { return kexfix::TiffBytes({ Bilevel(PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4) }); }, "" },
    { "g3_min_is_black",
        [] { return kexfix::TiffBytes({ Bilevel(PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX3) }); }, "" },
    { "g4_min_is_white",
        [] { return kexfix::TiffBytes({ Bilevel(PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4) }); }, "" },
    { "bilevel_tiled",
        [] {
            TiffPage p = Bilevel(PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS);
            p.width = 40, p.height = 21;
            p.data.clear(); // the fixture's own pattern
            p.tile_w = 16, p.tile_h = 16;
            return kexfix::TiffBytes({ p });
        },
        "" },
    { "grey_2_bits", [] { return kexfix::TiffBytes({ PackedGrey(2, PHOTOMETRIC_MINISBLACK) }); }, "" },
    { "grey_4_bits_min_is_white", [] { return kexfix::TiffBytes({ PackedGrey(4, PHOTOMETRIC_MINISWHITE) }); },
        "" },
};

class DamagedTiff : public ::testing::TestWithParam<DamagedCase> { };

// vips's decoding of a file as 8-bit samples, top row first, oriented; empty without vips.
Bytes VipsPixels(const Bytes& file, const std::string& name)
{
    if (std::system("vips --version >/dev/null 2>&1") != 0)
        return {};
    const auto dir = kextest::FreshDir("vips_" + name);
    const auto in = dir / "in.tif", out = dir / "out.raw";
    kextest::WriteFile(in, std::string(file.begin(), file.end()));
    const std::string cmd = "vips autorot '" + in.string() + "' '" + out.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return {};
    const std::string raw = kextest::ReadFile(out);
    return Bytes(raw.begin(), raw.end());
}

TEST_P(DamagedTiff, HasItsOutcome)
{
    const DamagedCase& c = GetParam();
    const Bytes bytes = c.make();
    std::unique_ptr<KEXImageFile> file;
    if (*c.error) {
        try {
            file = OpenImageFile(nullptr, MemorySource(bytes, "fixture.tif"));
            if (!file)
                throw std::runtime_error("not opened");
            file->SelectPage(1);
            kexfix::TopDownSamples(*file->GetPipe());
            FAIL() << "read without an error";
        } catch (const KEXError& e) {
            EXPECT_NE(e.Message().find(c.error), std::string::npos) << e.Message();
        }
        return;
    }
    file = OpenImageFile(nullptr, MemorySource(bytes, "fixture.tif"));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->SelectPage(1), 1);
    Bytes ours = kexfix::TopDownSamples(*file->GetPipe());
    const KEXPixelType type = file->GetPipe()->GetPixelType();
    if (PixelColorSpace(type) == KEX_CS_GRAY && PixelFlavor(type))
        for (uint8_t& v : ours)
            v = uint8_t(255 - v); // min-is-white samples as vips shows them
    const Bytes theirs = VipsPixels(bytes, c.name);
    if (theirs.empty())
        GTEST_SKIP() << "vips is not installed";
    ASSERT_EQ(ours.size(), theirs.size());
    size_t differ = 0;
    for (size_t i = 0; i < ours.size(); ++i)
        differ += ours[i] != theirs[i];
    EXPECT_EQ(differ, 0u) << "of " << ours.size();
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedTiff, ::testing::ValuesIn(kCases),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
