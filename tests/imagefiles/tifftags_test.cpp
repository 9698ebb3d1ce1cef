// The mapping from TIFF layout tags to the pixel type, as a table: every accepted combination
// with the word it gives, and every refusal with its code and text.
#include <gtest/gtest.h>

#include <ostream>
#include <tiffio.h>

#include "foundation/kexerror.h"
#include "imagefiles/internal/kextifftags.h"

using kextiff::TiffLayout;
using kextiff::TiffPixelType;

namespace {

// One row: the tags go in through layout, and the other fields are compared with what
// ComposeTiffPixelType returns. unpack_bits and unpack_scales have no column because the test
// works them out from the layout.
struct Accepted {
    const char* name;
    TiffLayout layout;
    // The whole word is compared, so a difference in a single bit fails the row.
    uint32_t type;
    bool jpeg_rgb, sgilog, cielab;
    // Expected subsampling after composing, which need not equal the tags in layout: the JPEG row
    // passes 2, 2 and expects 1, 1.
    uint32_t sub_h, sub_v;
};
// ctest lists a case by its name.
void PrintTo(const Accepted& c, std::ostream* os)
{
    *os << c.name;
}

// Builds a layout from the tags most rows vary; the defaults are compression 1, planar
// configuration 1 and no extra samples. The samples per pixel include the extra ones, so grey with
// alpha is L(1, 8, 2, 1, 1, 1). All parameters are uint32_t, so swapping two of them compiles
// without a word.
TiffLayout L(uint32_t photometric, uint32_t bits, uint32_t spp, uint32_t compression = 1, uint32_t planar = 1,
    uint32_t extra = 0)
{
    // The sample format and the two subsampling tags are not set here. They stay as TiffLayout
    // initialises them unless SF or Sub changes them.
    TiffLayout t;
    t.photometric = photometric;
    t.bits_per_sample = bits;
    t.samples_per_pixel = spp;
    t.compression = compression;
    t.planar_config = planar;
    t.extra_samples = extra;
    return t;
}

// Works on a copy and returns it, so a table row can wrap L(...) in place and L needs no more
// parameters.
TiffLayout Sub(TiffLayout t, uint32_t h, uint32_t v)
{
    t.ycbcr_h = h;
    t.ycbcr_v = v;
    return t;
}

// Neighbouring rows often differ in one tag, to show what that tag alone changes: planar
// configuration 2 turns 0x40019 into 0x41019 for RGB but leaves a palette image at 0x20009. YCbCr
// in JPEG gives the same word as RGB 8, with jpeg_rgb set. Photometric 8 at 8 bits sets cielab,
// while photometric 9 at 16 bits does not. Each name must stay different from the others once its
// punctuation is replaced, because it becomes the test's name.
const Accepted kAccepted[] = {
    { "bilevel min-is-black", L(1, 1, 1), 0x10000, false, false, false, 1, 1 },
    { "bilevel min-is-white", L(0, 1, 1), 0x12000, false, false, false, 1, 1 },
    // The Photometric tag gives the flavour of CCITT pages too.
    { "bilevel G4 min-is-black", L(1, 1, 1, COMPRESSION_CCITTFAX4), 0x10000, false, false, false, 1, 1 },
    { "bilevel G3 min-is-black", L(1, 1, 1, COMPRESSION_CCITTFAX3), 0x10000, false, false, false, 1, 1 },
    { "bilevel G4 min-is-white", L(0, 1, 1, COMPRESSION_CCITTFAX4), 0x12000, false, false, false, 1, 1 },
    { "grey 2 bits", L(1, 2, 1), 0x30009, false, false, false, 1, 1 },
    { "grey 4 bits min-is-white", L(0, 4, 1), 0x32009, false, false, false, 1, 1 },
    { "transparency mask", L(4, 1, 1), 0x10000, false, false, false, 1, 1 },
    { "grey 8", L(1, 8, 1), 0x30009, false, false, false, 1, 1 },
    { "grey 16 min-is-white", L(0, 16, 1), 0x3200A, false, false, false, 1, 1 },
    { "grey with alpha", L(1, 8, 2, 1, 1, 1), 0x30089, false, false, false, 1, 1 },
    { "RGB 8", L(2, 8, 3), 0x40019, false, false, false, 1, 1 },
    { "RGB 16", L(2, 16, 3), 0x4001A, false, false, false, 1, 1 },
    { "RGBA 8", L(2, 8, 4, 5, 1, 1), 0x40099, false, false, false, 1, 1 },
    { "RGB planar", L(2, 8, 3, 8, 2), 0x41019, false, false, false, 1, 1 },
    { "palette", L(3, 8, 1), 0x20009, false, false, false, 1, 1 },
    { "palette 4 bits unpacked", L(3, 4, 1), 0x20009, false, false, false, 1, 1 },
    { "palette planar is interleaved", L(3, 8, 1, 1, 2), 0x20009, false, false, false, 1, 1 },
    { "CMYK", L(5, 8, 4), 0x60021, false, false, false, 1, 1 },
    { "CMY", L(5, 8, 3), 0x50019, false, false, false, 1, 1 },
    { "six inks", L(5, 8, 6), 0xF0031, false, false, false, 1, 1 },
    { "CMYK 16 with alpha", L(5, 16, 5, 1, 1, 1), 0x600A2, false, false, false, 1, 1 },
    { "YCbCr in JPEG reads as RGB", Sub(L(6, 8, 3, COMPRESSION_JPEG), 2, 2), 0x40019, true, false, false, 1,
        1 },
    { "YCbCr 2x2", Sub(L(6, 8, 3), 2, 2), 0x70019, false, false, false, 2, 2 },
    { "YCbCr 2x1", Sub(L(6, 8, 3), 2, 1), 0x70019, false, false, false, 2, 1 },
    { "YCbCr 1x1", Sub(L(6, 8, 3), 1, 1), 0x70019, false, false, false, 1, 1 },
    { "CIELab 8", L(8, 8, 3), 0xA0019, false, false, true, 1, 1 },
    { "ICCLab 16", L(9, 16, 3), 0xA001A, false, false, false, 1, 1 },
    { "LogL", L(32844, 16, 1, COMPRESSION_SGILOG), 0x3000A, false, true, false, 1, 1 },
    { "LogLuv", L(32845, 16, 3, COMPRESSION_SGILOG), 0x8001A, false, true, false, 1, 1 },
};

// Has no state of its own; it only ties the rows to the test body, so each row runs and fails as a
// separate test.
class AcceptedTags : public ::testing::TestWithParam<Accepted> { };

TEST_P(AcceptedTags, GiveThePixelType)
{
    const Accepted& a = GetParam();
    // A KEXError is not caught here, so a row that is wrongly refused fails with an uncaught
    // exception.
    TiffPixelType t = kextiff::ComposeTiffPixelType(a.layout);
    // The streamed value repeats the result in hex, the form the table uses, since the built-in
    // failure text prints both words in decimal.
    EXPECT_EQ(t.type, a.type) << std::hex << t.type;
    EXPECT_EQ(t.jpeg_rgb, a.jpeg_rgb);
    EXPECT_EQ(t.sgilog_16, a.sgilog);
    EXPECT_EQ(t.cielab, a.cielab);
    EXPECT_EQ(t.sub_h, a.sub_h);
    EXPECT_EQ(t.sub_v, a.sub_v);
    // Only 2 to 7 bits count as packed. One-bit rows are excluded and expect unpack_bits 0, as do
    // the 8 and 16-bit rows.
    const bool packed = a.layout.bits_per_sample > 1 && a.layout.bits_per_sample < 8;
    EXPECT_EQ(t.unpack_bits, packed ? a.layout.bits_per_sample : 0u);
    // Grey samples are scaled when unpacked but palette samples (photometric 3) are not: they are
    // indices, and scaling them would select other colours. So grey at 4 bits expects 4 and true,
    // palette at 4 bits expects 4 and false.
    EXPECT_EQ(t.unpack_scales, packed && a.layout.photometric != 3);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and needs the names
// to be unique, so "grey 8" becomes "grey_8".
INSTANTIATE_TEST_SUITE_P(Table, AcceptedTags, ::testing::ValuesIn(kAccepted), [](const auto& info) {
    std::string n = info.param.name;
    // The cast to unsigned char is needed because isalnum is undefined for negative values, which
    // a plain char can hold.
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
});

// A row here needs the exact code and the complete message, so a change of wording in the error
// has to be made in this table too.
struct Refused {
    const char* name;
    TiffLayout layout;
    int code;
    const char* message;
};
// ctest lists a case by its name.
void PrintTo(const Refused& c, std::ostream* os)
{
    *os << c.name;
}

// Sets the sample format on a copy, for the rows with signed (2) or floating point (3) samples.
TiffLayout SF(TiffLayout t, uint32_t f)
{
    t.sample_format = f;
    return t;
}

// The rows also fix which tag gets the blame. A 32-bit float layout is refused for its bits per
// sample, but 8-bit signed samples for their sample format. Sixteen samples with none extra fail
// on the sample count, whereas 12 samples with 8 extra fail on the extra ones. The planar row is
// the only one with code 1, and the space at the end of its message is part of the expected text.
const Refused kRefused[] = {
    { "planar 3", L(2, 8, 3, 1, 3), 1, "Unsupported planar configuration (=3) " },
    { "no samples", L(2, 8, 0), -1, "Unsupported samples per pixel: 0" },
    { "too many samples", L(5, 8, 17), -1, "Unsupported samples per pixel: 17" },
    { "16 colour channels", L(5, 8, 16), -1, "Unsupported samples per pixel: 16" },
    { "eight extra", L(5, 8, 12, 1, 1, 8), -1, "Unsupported extra samples: 8" },
    { "all extra", L(2, 8, 3, 1, 1, 3), -1, "Unsupported extra samples: 3" },
    // Refusals of sample layouts name the samples.
    { "grey 12 bits", L(1, 12, 1), -1, "Unsupported bits per sample: 12 (12-bit unsigned integer samples)" },
    { "RGB 12 bits", L(2, 12, 3), -1, "Unsupported bits per sample: 12 (12-bit unsigned integer samples)" },
    { "32-bit float", SF(L(2, 32, 3), 3), -1,
        "Unsupported bits per sample: 32 (32-bit floating point samples)" },
    { "grey float", SF(L(1, 32, 1), 3), -1,
        "Unsupported bits per sample: 32 (32-bit floating point samples)" },
    { "signed samples", SF(L(1, 8, 1), 2), -1,
        "Unsupported sample format: 2 (8-bit signed integer samples)" },
    { "signed 16-bit Lab", SF(L(8, 16, 3), 2), -1,
        "Unsupported sample format: 2 (16-bit signed integer samples)" },
    { "grey 4 bits with alpha", L(1, 4, 2, 1, 1, 1), -1,
        "Unsupported bits per sample: 4 (4-bit unsigned integer samples)" },
    { "RGB 1 bit", L(2, 1, 3), -1, "Unsupported bits per sample: 1" },
    { "RGB with two channels", L(2, 8, 2), -1, "Unsupported samples per pixel: 2" },
    { "grey with two channels", L(1, 8, 2), -1, "Unsupported samples per pixel: 2" },
    { "palette 16 bits", L(3, 16, 1), -1, "Unsupported bits per sample: 16" },
    { "palette with alpha", L(3, 8, 2, 1, 1, 1), -1, "Unsupported extra samples: 1" },
    { "bilevel with alpha", L(1, 1, 2, 1, 1, 1), -1, "Unsupported extra samples: 1" },
    { "YCbCr 3x1", Sub(L(6, 8, 3), 3, 1), -1, "Unsupported YCbCr subsampling: 3, 1" },
    { "YCbCr 1x2", Sub(L(6, 8, 3), 1, 2), -1, "Unsupported YCbCr subsampling: 1, 2" },
    { "YCbCr planar subsampled", Sub(L(6, 8, 3, 1, 2), 2, 2), -1, "Unsupported YCbCr subsampling: 2, 2" },
    { "YCbCr JPEG 16 bits", L(6, 16, 3, COMPRESSION_JPEG), -1, "Unsupported bits per sample: 16" },
    { "Lab with one channel", L(8, 8, 1), -1, "Unsupported samples per pixel: 1" },
    { "LogLuv without its codec", L(32845, 16, 3), -1, "Unsupported compression: 1" },
    { "old-style JPEG", L(6, 8, 3, COMPRESSION_OJPEG), -1, "Unsupported compression: 6" },
    { "unknown codec", L(2, 8, 3, 60000), -1, "Unsupported compression: 60000" },
    { "CFA photometric", L(32803, 8, 1), -1, "TIFF: Unsupported colorspace (Photometric 32803)" },
};

class RefusedTags : public ::testing::TestWithParam<Refused> { };

TEST_P(RefusedTags, RaiseTheirError)
{
    const Refused& r = GetParam();
    // Only KEXError is caught; an exception of another type leaves the body and fails the test.
    try {
        kextiff::ComposeTiffPixelType(r.layout);
        // Reached only if nothing was thrown. FAIL records the failure and returns, so the checks
        // in the handler do not run.
        FAIL() << "accepted";
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Code(), r.code);
        EXPECT_EQ(e.Message(), r.message);
    }
}

// The prefix Table can be used twice because the suite name is part of the full test name.
INSTANTIATE_TEST_SUITE_P(Table, RefusedTags, ::testing::ValuesIn(kRefused), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
});

} // namespace
