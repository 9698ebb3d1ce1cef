// kex convert IN OUT: read any supported file, optionally colour-convert, resample and turn it,
// and write it as TIFF (the library's writer), PNG or JPEG, with what the input file says (texts,
// resolution, EXIF, XMP, IPTC, profile).
#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <vector>

#include "colour/kexcatalog.h"
#include "colour/kexcolor.h"
#include "colour/kexlcms1.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "foundation/kexthreads.h"
#include "imagefiles/keximage.h"
#include "imagefiles/kextiff.h"
#include "imagefiles/kextiffwriter.h"
#include "kexcli.h"
#include "kexmeta.h"
#include "kexorient.h"
#include "kexoutput.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexfmap.h"
#include "pipes/kexguard.h"
#include "pipes/kexpipe.h"
#include "pipes/kexreadahead.h"

namespace {

using kexcli::Orient;
using kexcli::StoreTopDown;
using kexcli::TopDownRows;

enum class Format { Tiff, Png, Jpeg };

// Pages that go through a pipe of their own before they are written.
bool palette_or_reorder(KEXPixelType t, bool transform)
{
    return PixelColorSpace(t) == KEX_CS_PALETTE || (!transform && (PixelDoSwap(t) || PixelSwapFirst(t)));
}

struct ConvertOptions {
    std::string input, output;
    std::string write_to; // the file written: the output, or the file its symbolic link names
    int page = 0; // 0: not given (page 1)
    bool all = false;
    std::string compression;
    std::string format;
    int quality = 0; // 0: not given (90)
    std::string resize;
    double scale = 0;
    std::string filter = "mitchell";
    std::string input_profile, output_profile, proof;
    int intent = -1;
    int proof_intent = 0;
    bool bpc = false, gamut_check = false;
    // The observer's adaptation state of the absolute intents, as tificc -d (whose default it
    // keeps); the library's own transforms keep 0.
    double adaptation = 1.0;
    bool auto_orient = false;
    std::string tile; // "WxH" or "W"; empty: strips
    uint32_t tile_w = 0, tile_h = 0;
    bool pyramid = false;
    Format out_format = Format::Tiff;
};

const char* FormatName(Format f)
{
    return f == Format::Png ? "PNG" : f == Format::Jpeg ? "JPEG" : "TIFF";
}

// The output's format: --format, else the output's extension. An extension that names none of
// them is refused rather than guessed: "out.bmp" written as TIFF would pass for what it is not.
Format OutputFormat(const ConvertOptions& o)
{
    std::string name = o.format;
    if (name.empty()) {
        std::string ext = std::filesystem::path(o.output).extension().string();
        std::transform(
            ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        name = ext.empty() ? "" : ext.substr(1);
        if (name != "tif" && name != "tiff" && name != "png" && name != "jpg" && name != "jpeg"
            && name != "jpe")
            throw kexcli::UsageError(KexFormat("%s: %s names no format kex writes; the formats are TIFF "
                                               "(.tif, .tiff), PNG (.png) and JPEG (.jpg, .jpeg, .jpe), "
                                               "or give --format tiff|png|jpeg",
                o.output.c_str(), ext.empty() ? "a name without an extension" : ("'" + ext + "'").c_str()));
    }
    if (name == "png")
        return Format::Png;
    if (name == "jpg" || name == "jpeg" || name == "jpe")
        return Format::Jpeg;
    return Format::Tiff;
}

uint32_t CompressionCode(const std::string& name)
{
    if (name == "none")
        return COMPRESSION_NONE;
    if (name == "lzw")
        return COMPRESSION_LZW;
    if (name == "deflate")
        return COMPRESSION_ADOBE_DEFLATE;
    if (name == "jpeg")
        return COMPRESSION_JPEG;
    if (name == "g3")
        return COMPRESSION_CCITTFAX3;
    if (name == "g4")
        return COMPRESSION_CCITTFAX4;
    return 0;
}

const char* CompressionLabel(uint32_t c)
{
    switch (c & 0xFFFF) {
    case COMPRESSION_NONE:
        return "uncompressed";
    case COMPRESSION_LZW:
        return "LZW";
    case COMPRESSION_ADOBE_DEFLATE:
        return "Deflate";
    case COMPRESSION_JPEG:
        return "JPEG";
    case COMPRESSION_CCITTRLE:
        return "CCITT RLE";
    case COMPRESSION_CCITTFAX3:
        return "CCITT G3";
    case COMPRESSION_CCITTFAX4:
        return "CCITT G4";
    case COMPRESSION_SGILOG:
        return "SGI LogLuv";
    default:
        return "?";
    }
}

// The profile's description, for messages and the summary line.
std::string ProfileLabel(cmsHPROFILE p)
{
    char text[256] = {};
    if (!p || cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", text, sizeof text) == 0 || !text[0])
        return "(no description)";
    return text;
}

// The colour-space signature profiles of a page of this colourspace must have.
cmsColorSpaceSignature SignatureFor(uint32_t cs, uint32_t channels)
{
    switch (cs) {
    case KEX_CS_MONO:
    case KEX_CS_GRAY:
        return cmsSigGrayData;
    case KEX_CS_PALETTE:
    case KEX_CS_RGB:
        return cmsSigRgbData;
    case KEX_CS_CMY:
        return cmsSigCmyData;
    case KEX_CS_CMYK:
        return cmsSigCmykData;
    case KEX_CS_YCBCR:
        return cmsSigYCbCrData;
    case KEX_CS_YUV:
        return cmsSigLuvData;
    case KEX_CS_LAB:
        return cmsSigLabData;
    case KEX_CS_XYZ:
        return cmsSigXYZData;
    case KEX_CS_HSV:
        return cmsSigHsvData;
    case KEX_CS_HLS:
        return cmsSigHlsData;
    case KEX_CS_YXY:
        return cmsSigYxyData;
    default:
        return cmsColorSpaceSignature(0); // many-channel pages: any profile the transform takes
    }
}

std::string SpaceName(cmsColorSpaceSignature s)
{
    switch (s) {
    case cmsSigGrayData:
        return "grey";
    case cmsSigRgbData:
        return "RGB";
    case cmsSigCmyData:
        return "CMY";
    case cmsSigCmykData:
        return "CMYK";
    case cmsSigYCbCrData:
        return "YCbCr";
    case cmsSigLuvData:
        return "L*u*v*";
    case cmsSigLabData:
        return "L*a*b*";
    case cmsSigXYZData:
        return "XYZ";
    default: {
        char t[5] = { char(s >> 24), char(s >> 16), char(s >> 8), char(s), 0 };
        for (char& c : t)
            if (c && (c < 0x20 || c > 0x7E))
                c = '?';
        std::string r = t;
        while (!r.empty() && r.back() == ' ')
            r.pop_back();
        return r;
    }
    }
}

kexlcms::ProfilePtr ProfileByName(const std::string& name)
{
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    kexlcms::ProfilePtr p = OpenProfileByName(name);
    // The colour library reads tags when they are used: a profile cut short opens, and then no
    // transform can be made of it.
    const std::string why = p ? ProfileFailureReason(name) : std::string();
    if (!p || why.rfind("truncated", 0) == 0)
        KEX_RAISE(
            -1, "cannot open profile '%s': %s", name.c_str(), (p ? why : ProfileFailureReason(name)).c_str());
    return p;
}

std::vector<uint8_t> ProfileBytes(cmsHPROFILE p)
{
    cmsUInt32Number n = 0;
    if (!cmsSaveProfileToMem(p, nullptr, &n) || n == 0)
        return {};
    std::vector<uint8_t> b(n);
    if (!cmsSaveProfileToMem(p, b.data(), &n))
        return {};
    return b;
}

// The pixel type of rows in the output profile's colour space, at the source's depth.
KEXPixelType TypeForProfile(cmsHPROFILE p, KEXPixelType source, const std::string& name)
{
    const uint32_t bytes = PixelBytes(source) == 2 ? 2 : 1;
    switch (cmsGetColorSpace(p)) {
    case cmsSigRgbData:
        return MakePixelType(KEX_CS_RGB, 3, bytes);
    case cmsSigGrayData:
        return MakePixelType(KEX_CS_GRAY, 1, bytes);
    case cmsSigCmykData:
        return MakePixelType(KEX_CS_CMYK, 4, bytes);
    case cmsSigLabData:
        return MakePixelType(KEX_CS_LAB, 3, bytes);
    case cmsSigCmyData:
        return MakePixelType(KEX_CS_CMY, 3, bytes);
    default:
        KEX_RAISE(-1,
            "output profile '%s' is for %s data, which kex cannot write (RGB, grey, CMYK, CMY or L*a*b*)",
            name.c_str(), SpaceName(cmsGetColorSpace(p)).c_str());
    }
}

void ParseSize(const std::string& text, int32_t* w, int32_t* h)
{
    unsigned long a = 0, b = 0;
    char x = 0, extra = 0;
    if (std::sscanf(text.c_str(), "%lu%c%lu%c", &a, &x, &b, &extra) != 3 || (x != 'x' && x != 'X') || a == 0
        || b == 0 || a > 1000000 || b > 1000000)
        throw kexcli::UsageError("--resize wants WIDTHxHEIGHT, such as 1024x768");
    *w = int32_t(a);
    *h = int32_t(b);
}

// Where the rows of a page go: the TIFF writer, or a PNG or JPEG writer.
class PageSink {
public:
    virtual ~PageSink() = default;
    virtual void Begin(const KEXTiffPage& page) = 0;
    virtual void Rows(const uint8_t* rows, int32_t count, size_t stride) = 0;
    virtual void End() = 0;
};

class TiffSink : public PageSink {
public:
    explicit TiffSink(KEXTiffWriter& w)
        : w_(w)
    {
    }
    void Begin(const KEXTiffPage& page) override { w_.BeginPage(page); }
    void Rows(const uint8_t* rows, int32_t count, size_t stride) override
    {
        w_.WriteRows(rows, count, stride);
    }
    void End() override { w_.EndPage(); }

private:
    KEXTiffWriter& w_;
};

class RasterSink : public PageSink {
public:
    RasterSink(kexcli::RasterWriter& w, kexcli::RasterPage extra)
        : w_(w)
        , extra_(std::move(extra))
    {
    }
    void Begin(const KEXTiffPage& page) override
    {
        kexcli::RasterPage p = extra_;
        p.width = page.width;
        p.height = page.height;
        p.type = page.type;
        p.x_resolution = page.x_resolution;
        p.y_resolution = page.y_resolution;
        p.resolution_known = page.resolution_known;
        if (!p.resolution_known && p.x_resolution == p.y_resolution)
            p.x_resolution = p.y_resolution = 0; // nothing is known: the file says nothing
        p.icc = page.options.icc_profile;
        w_.Begin(p);
    }
    void Rows(const uint8_t* rows, int32_t count, size_t stride) override { w_.Rows(rows, count, stride); }
    void End() override { w_.End(); }

private:
    kexcli::RasterWriter& w_;
    kexcli::RasterPage extra_;
};

// Every row of the pipe, top row first, into the sink; the page is laid out as `page` says.
void WritePipe(PageSink& sink, KEXPipe& pipe, const KEXTiffPage& page)
{
    sink.Begin(page);
    const int32_t width = pipe.Width(), height = pipe.Height();
    if (pipe.StorageKind() == KEX_STORAGE_BITMAPPED && PixelColorSpace(page.type) == KEX_CS_MONO) {
        auto& bp = static_cast<BitmappedPipe&>(pipe);
        const size_t packed = (size_t(width) + 7) / 8;
        pipe.ProgressBegin();
        for (int32_t k = 0; k < height; ++k) {
            sink.Rows(bp.StorageRow(bp.MapRow(height - 1 - k)), 1, packed);
            pipe.ProgressStep(height, k);
        }
        pipe.ProgressEnd();
        sink.End();
        return;
    }
    // Blocks of about 4 MiB of rows, the next one read while the last one goes to the writer.
    const size_t row = KEXScanLine(pipe.RowType(), width).Size();
    const int32_t block = int32_t(std::clamp<size_t>((size_t(4) << 20) / std::max<size_t>(row, 1), 16, 256));
    KEXReadGuard reading(pipe);
    pipe.ProgressBegin();
    try {
        KEXRowReadAhead lines(pipe, block);
        while (const int32_t n = lines.Next()) {
            for (int32_t i = 0; i < n; ++i) {
                const KEXScanLine& line = lines.Line(i);
                sink.Rows(line.Data(), 1, line.Size());
                pipe.ProgressStep(height, lines.First() + i);
            }
        }
    } catch (...) {
        pipe.ProgressEnd();
        throw;
    }
    pipe.ProgressEnd();
    reading.Done();
    sink.End();
}

// The colour conversion of a page that keeps its size, streamed: blocks of rows go from the
// source's strips or tiles through the transform (split by rows over the thread pool) into the
// writer, so no copy of the page is ever held.
void StreamConverted(KEXPipe& src, KEXColorTransform& transform, const KEXTiffPage& page, PageSink& sink)
{
    const int32_t w = src.Width(), h = src.Height();
    const KEXPixelType in = src.RowType(), dtype = page.type;
    const int64_t in_bytes = src.GetBytesPerRow();
    // The whole page's size decides the transform's precalculation, as for a page at once.
    transform.BindFormats(in, dtype, in_bytes > 0 && h > INT64_MAX / in_bytes ? -1 : in_bytes * h);
    sink.Begin(page);

    const size_t in_row = KEXScanLine(in, w).Size(), out_row = KEXScanLine(dtype, w).Size();
    // Blocks of about 4 MiB of source rows: enough to split, small beside the tile cache. Each
    // row of a block is read into its own line, which the transform reads from where it lies;
    // the next block is read meanwhile.
    const int32_t block
        = int32_t(std::clamp<size_t>((size_t(4) << 20) / std::max<size_t>(in_row, 1), 16, 256));
    std::vector<uint8_t> rows_out(out_row * size_t(block));
    KEXReadGuard reading(src);
    src.ProgressBegin();
    try {
        KEXRowReadAhead lines(src, block);
        while (const int32_t n = lines.Next()) {
            for (int32_t i = 0; i < n; ++i)
                src.ProgressStep(h, lines.First() + i);
            ParallelFor(n, 4, [&](int64_t a, int64_t b) {
                for (int64_t i = a; i < b; ++i)
                    transform.TransformPixels(
                        lines.Line(int32_t(i)).Data(), rows_out.data() + size_t(i) * out_row, uint32_t(w));
            });
            sink.Rows(rows_out.data(), n, out_row);
        }
    } catch (...) {
        src.ProgressEnd();
        transform.UnbindFormats();
        throw;
    }
    src.ProgressEnd();
    reading.Done();
    transform.UnbindFormats();
    sink.End();
}

// Resamples 16-bit interleaved samples with the filter, separably in double precision (the
// pipes' resampler takes 8-bit samples).
std::unique_ptr<KEXPipe> Resample16(KEXPipe& src, int32_t dw, int32_t dh, const KEXFilter* f)
{
    const KEXPixelType t = src.RowType();
    const int32_t sw = src.Width(), sh = src.Height();
    const size_t n = PixelSamples(t);
    size_t row_bytes = 0;
    const std::vector<uint8_t> in = TopDownRows(src, &row_bytes);
    struct Tap {
        int32_t first = 0;
        std::vector<double> w;
    };
    auto taps = [&](int32_t from, int32_t to) {
        std::vector<Tap> out(static_cast<size_t>(to));
        const double scale = double(to) / from;
        const double blur = scale < 1 ? 1 / scale : 1;
        const double support = std::max(0.5, f->Support() * blur);
        for (int32_t j = 0; j < to; ++j) {
            const double centre = (j + 0.5) / scale;
            const int32_t a = std::max<int32_t>(0, int32_t(std::floor(centre - support + 0.5)));
            const int32_t b = std::min<int32_t>(from, int32_t(std::floor(centre + support + 0.5)));
            Tap& tap = out[size_t(j)];
            tap.first = a;
            double sum = 0;
            for (int32_t i = a; i < std::max(b, a + 1); ++i) {
                const double v = f->Eval((i + 0.5 - centre) / blur);
                tap.w.push_back(v);
                sum += v;
            }
            if (sum == 0) {
                tap.w.assign(1, 1.0);
                tap.first = std::clamp<int32_t>(int32_t(centre), 0, from - 1);
                sum = 1;
            }
            for (double& v : tap.w)
                v /= sum;
        }
        return out;
    };
    const std::vector<Tap> xt = taps(sw, dw), yt = taps(sh, dh);
    auto sample = [&](int32_t x, int32_t y, size_t c) {
        uint16_t v;
        std::memcpy(&v, in.data() + size_t(y) * row_bytes + (size_t(x) * n + c) * 2, 2);
        return double(v);
    };
    // Across first, into a double image of dw x sh, then down.
    std::vector<double> mid(size_t(dw) * size_t(sh) * n);
    ParallelFor(sh, 8, [&](int64_t a, int64_t b) {
        for (int64_t y = a; y < b; ++y)
            for (int32_t x = 0; x < dw; ++x) {
                const Tap& tap = xt[size_t(x)];
                for (size_t c = 0; c < n; ++c) {
                    double acc = 0;
                    for (size_t i = 0; i < tap.w.size(); ++i)
                        acc += tap.w[i] * sample(tap.first + int32_t(i), int32_t(y), c);
                    mid[(size_t(y) * size_t(dw) + size_t(x)) * n + c] = acc;
                }
            }
    });
    const size_t out_row = size_t(dw) * n * 2;
    std::vector<uint8_t> out(out_row * size_t(dh));
    ParallelFor(dh, 8, [&](int64_t a, int64_t b) {
        for (int64_t y = a; y < b; ++y) {
            const Tap& tap = yt[size_t(y)];
            for (int32_t x = 0; x < dw; ++x)
                for (size_t c = 0; c < n; ++c) {
                    double acc = 0;
                    for (size_t i = 0; i < tap.w.size(); ++i)
                        acc += tap.w[i]
                            * mid[(size_t(tap.first + int32_t(i)) * size_t(dw) + size_t(x)) * n + c];
                    const uint16_t v = uint16_t(std::clamp(std::lround(acc), 0L, 65535L));
                    std::memcpy(out.data() + size_t(y) * out_row + (size_t(x) * n + c) * 2, &v, 2);
                }
        }
    });
    auto dest = CreatePipe(t, dw, dh);
    StoreTopDown(*dest, out, out_row);
    src.CopyTextsTo(*dest);
    return dest;
}

// The uncompressed size of a page of this type, which decides whether the file must be BigTIFF.
uint64_t RawBytes(KEXPixelType type, int32_t w, int32_t h)
{
    return uint64_t(w) * uint64_t(h) * std::max<uint64_t>(1, PixelSamples(type) * PixelBytes(type));
}

// The plain interleaved type a PNG or JPEG writer takes for rows of type t.
KEXPixelType RasterType(KEXPixelType t, bool bitmapped, Format f)
{
    if (bitmapped)
        return KEX_PT_GRAY_8;
    uint32_t cs = PixelColorSpace(t), ch = PixelChannels(t), bytes = PixelBytes(t), extra = PixelExtra(t);
    if (cs == KEX_CS_PALETTE) {
        cs = KEX_CS_RGB;
        ch = 3;
        bytes = 1;
    }
    if (f == Format::Jpeg)
        bytes = 1;
    if (f == Format::Png && extra > 1)
        extra = 1;
    return MakePixelType(cs, ch, bytes >= 2 ? 2 : 1, extra);
}

struct Output {
    Format format = Format::Tiff;
    std::unique_ptr<KEXTiffWriter> tiff;
    std::unique_ptr<kexcli::RasterWriter> raster;
    int pages = 0;
};

int ConvertPage(KEXImageFile& file, int page, const ConvertOptions& o, Output& out, int pages_to_write,
    kexcli::Context& ctx)
{
    const int errors_before = ctx.traced_errors;
    file.SelectPage(page);
    KEXPipe* src = file.GetPipe();
    if (!src)
        KEX_RAISE(-1, "%s page %d has no image", o.input.c_str(), page);
    const kexcli::FileFacts facts = kexcli::ReadFacts(o.input, page);
    const bool bitmapped = src->StorageKind() == KEX_STORAGE_BITMAPPED;
    const KEXPixelType stype = src->GetPixelType();
    const uint32_t scs = PixelColorSpace(stype);
    const std::string where = KexFormat("%s page %d", o.input.c_str(), page);
    const uint16_t orientation = facts.orientation;
    const bool turn = o.auto_orient && orientation != 1;
    // The size before turning.
    const int32_t sw = src->Width(), sh = src->Height();
    int32_t dw = sw, dh = sh;
    double factor_x = 1, factor_y = 1;
    if (!o.resize.empty()) {
        int32_t bw = 0, bh = 0;
        ParseSize(o.resize, &bw, &bh);
        // The picture as shown fits inside the box, keeping its aspect.
        if (turn && orientation >= 5)
            std::swap(bw, bh);
        const double f = std::min(double(bw) / sw, double(bh) / sh);
        dw = std::max<int32_t>(1, int32_t(std::lround(sw * f)));
        dh = std::max<int32_t>(1, int32_t(std::lround(sh * f)));
        factor_x = factor_y = f;
    } else if (o.scale > 0) {
        dw = std::max<int32_t>(1, int32_t(std::lround(sw * o.scale)));
        dh = std::max<int32_t>(1, int32_t(std::lround(sh * o.scale)));
        factor_x = factor_y = o.scale;
    }
    const bool resample = dw != sw || dh != sh;

    // The resolution the file states (a PNG's pHYs included); a file that states none has 96
    // pixels per inch for the TIFF writer and nothing for PNG and JPEG.
    double xr = 96, yr = 96;
    bool res_known = false;
    if (facts.kind == "BMP") {
        res_known = src->GetResolution(&xr, &yr) != 0 && xr > 0 && yr > 0;
        if (!(xr > 0 && yr > 0))
            xr = yr = 96;
    } else if (facts.has_resolution) {
        xr = facts.x_resolution;
        yr = facts.y_resolution;
        res_known = facts.resolution_known;
    }
    if (resample) {
        // The same physical size: the resolution scales by the factor asked for, exactly.
        xr *= factor_x;
        yr *= factor_y;
    }

    KEXTiffWriteOptions wo;
    wo.replace = true;
    // Premultiplied alpha stays premultiplied: the written page means what the read one meant.
    wo.associated_alpha = file.HasAssociatedAlpha();
    if (!o.compression.empty())
        wo.compression = CompressionCode(o.compression);
    if (wo.compression == COMPRESSION_JPEG) {
        wo.jpeg_quality = o.quality ? o.quality : 90;
        wo.jpeg_ycbcr = true;
    }

    // The input profile: given, else the page's own (embedded, derived, or the user's default
    // for untagged pages); it must describe the page's colour space.
    const cmsColorSpaceSignature want = SignatureFor(bitmapped ? KEX_CS_GRAY : scs, PixelChannels(stype));
    kexlcms::ProfilePtr in;
    std::string in_name;
    if (!o.input_profile.empty()) {
        in = ProfileByName(o.input_profile);
        in_name = o.input_profile;
    } else {
        kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
        in = file.GetProfile();
        if (!in && scs == KEX_CS_LAB)
            in.reset(cmsCreateLab4Profile(nullptr)); // CIELab needs no profile of its own
        if (in)
            in_name = ProfileLabel(in.get());
    }
    if (in && want && cmsGetColorSpace(in.get()) != want) {
        if (!o.input_profile.empty())
            KEX_RAISE(-1, "input profile '%s' is for %s data, but %s is %s", in_name.c_str(),
                SpaceName(cmsGetColorSpace(in.get())).c_str(), where.c_str(), SpaceName(want).c_str());
        if (!o.output_profile.empty())
            KEX_RAISE(-1,
                "the profile of %s ('%s') is for %s data, but the page is %s; give one with --input-profile",
                where.c_str(), in_name.c_str(), SpaceName(cmsGetColorSpace(in.get())).c_str(),
                SpaceName(want).c_str());
    }

    std::unique_ptr<KEXColorTransform> transform;
    KEXPixelType dtype = stype;
    std::string profile_shown = "none";
    if (!o.output_profile.empty()) {
        if (!in)
            KEX_RAISE(-1, "%s has no input profile; give one with --input-profile", where.c_str());
        kexlcms::ProfilePtr outp = ProfileByName(o.output_profile);
        const uint32_t oclass = cmsGetDeviceClass(outp.get());
        if (oclass == cmsSigLinkClass || oclass == cmsSigAbstractClass)
            KEX_RAISE(-1, "output profile '%s' is %s profile, not one of a colour space",
                o.output_profile.c_str(), oclass == cmsSigLinkClass ? "a device link" : "an abstract");
        wo.icc_profile = ProfileBytes(outp.get());
        profile_shown = ProfileLabel(outp.get());
        dtype = TypeForProfile(outp.get(), bitmapped ? KEX_PT_GRAY_8 : src->RowType(), o.output_profile);
        transform = std::make_unique<KEXColorTransform>();
        transform->SetIntent(o.intent >= 0 ? o.intent : file.GetRenderingIntent());
        // The colours tificc computes: its adaptation state, and precalculated at every size.
        transform->SetAdaptationState(o.adaptation);
        transform->SetAlwaysPrecalculate(true);
        uint32_t flags = 0;
        if (o.bpc)
            flags |= 0x2000;
        if (!o.proof.empty()) {
            ProfileByName(o.proof); // a profile that cannot be opened is named now
            transform->SetProofingProfileName(o.proof);
            transform->SetProofingIntent(o.proof_intent);
            flags |= kexlcms::kFlagUseProofing;
            if (o.gamut_check)
                flags |= kexlcms::kFlagGamutCheck;
        }
        transform->SetFlags(flags);
        transform->SetInputProfile(kexlcms::Share(std::move(in)));
        transform->SetOutputProfile(kexlcms::Share(std::move(outp)));
    } else if (!o.input_profile.empty()) {
        // Assigning a profile: the pixels stay, the file says what they mean.
        wo.icc_profile = ProfileBytes(ProfileByName(o.input_profile).get());
        profile_shown = in_name + " (assigned)";
    } else {
        // The page keeps the profile it came with.
        std::vector<uint8_t> own;
        kexlcms::ProfilePtr readable;
        if (file.GetEmbeddedProfile(&own) && !own.empty()) {
            kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
            readable.reset(cmsOpenProfileFromMem(own.data(), cmsUInt32Number(own.size())));
        }
        if (scs == KEX_CS_LAB && readable && cmsGetColorSpace(readable.get()) != cmsSigLabData) {
            // A CIELab page is read as CIELab whatever it embeds; a profile of another colour
            // space would make the written file one that colour-managed readers refuse.
            profile_shown = KexFormat("none (the embedded %s profile '%s' does not fit a CIELab page and is "
                                      "left out)",
                SpaceName(cmsGetColorSpace(readable.get())).c_str(), ProfileLabel(readable.get()).c_str());
        } else if (!own.empty()) {
            wo.icc_profile = std::move(own);
            profile_shown = in ? in_name : "embedded";
        } else if (in && scs == KEX_CS_RGB && facts.chromaticities) {
            // The colours the page's WhitePoint and PrimaryChromaticities tags describe, which the
            // output would otherwise lose: as the profile built from them.
            wo.icc_profile = ProfileBytes(in.get());
            profile_shown = in_name + " (from the file's chromaticity tags)";
        }
    }

    const bool one_pass = !resample && !turn && !palette_or_reorder(stype, transform != nullptr);
    auto progress = ctx.Progress().Callback(KexFormat("page %d", page), one_pass ? 1 : 3);
    src->SetProgress(progress);
    const bool palette = scs == KEX_CS_PALETTE;
    // Pyramid levels are means of pixels: palette and bilevel pages become RGB and grey first.
    const bool expand = o.pyramid && (palette || bitmapped);
    // Rows stored in another order than the file's (B, G, R of a BMP) are put in order first.
    const bool reordered = !transform && (PixelDoSwap(stype) || PixelSwapFirst(stype));
    if (reordered)
        dtype = MakePixelType(
            PixelColorSpace(stype), PixelChannels(stype), PixelBytes(stype), PixelExtra(stype));
    if (resample || transform || reordered || expand) {
        if (bitmapped && !transform)
            dtype = KEX_PT_GRAY_8; // resampled bilevel pages become grey
        if (PixelColorSpace(dtype) == KEX_CS_PALETTE)
            dtype = KEX_PT_RGB_8; // palette pages are expanded to resample
    }
    // PNG and JPEG take plain grey or RGB (JPEG also CMYK) rows.
    const bool raster = out.format != Format::Tiff;
    if (raster) {
        const KEXPixelType now = transform || resample || reordered ? dtype : src->RowType();
        const KEXPixelType want_type = RasterType(now, bitmapped && !transform && !resample, out.format);
        if (!out.raster) {
            const std::string path = o.write_to.empty() ? o.output : o.write_to;
            out.raster = out.format == Format::Png ? kexcli::MakePngWriter(path, o.output)
                                                   : kexcli::MakeJpegWriter(path, o.output);
        }
        const std::string why = out.raster->Refusal(want_type);
        if (!why.empty())
            KEX_RAISE(-1, "cannot write %s to '%s': %s", where.c_str(), o.output.c_str(), why.c_str());
        dtype = want_type;
    }
    const bool direct = !transform && !resample && !reordered && !turn && !expand
        && (!raster || (dtype == src->RowType() && !bitmapped));

    KEXTiffPage tpage;
    tpage.options = wo;
    tpage.x_resolution = xr;
    tpage.y_resolution = yr;
    tpage.resolution_known = res_known;
    tpage.make = facts.make;
    tpage.artist = facts.artist;
    tpage.host_computer = facts.host_computer;
    tpage.copyright = facts.copyright;
    tpage.target_printer = facts.target_printer;
    // The inks are the page's own only while its colours are.
    if (!transform)
        tpage.ink_names = facts.ink_names;
    tpage.xmp = facts.xmp;
    tpage.iptc = facts.iptc;
    tpage.exif = facts.exif;
    tpage.orientation = turn ? 1 : orientation;
    kexcli::RasterPage rextra;
    rextra.quality = o.quality ? o.quality : 90;
    rextra.exif = kexcli::ExifWithOrientation(facts.exif, turn ? 1 : orientation);
    rextra.xmp = facts.xmp;

    // Never lossy unless asked: where the library's table would take JPEG (RGB pages), the
    // page is written with Deflate.
    if (!raster && o.compression.empty()) {
        const KEXPixelType final_type = transform || resample || reordered || expand ? dtype : stype;
        if ((TiffCompressionFor(2, PixelColorSpace(final_type)) & 0xFFFF) == COMPRESSION_JPEG)
            wo.compression = COMPRESSION_ADOBE_DEFLATE;
    }
    std::unique_ptr<PageSink> sink;
    if (!raster) {
        if (!out.tiff) {
            // All pages go into one file beside the output, which replaces it only when every
            // page is whole: a failure leaves an existing output as it was and no part of a new one.
            uint64_t raw = RawBytes(resample || transform || expand ? dtype : stype, dw, dh);
            if (o.pyramid)
                raw += raw / 3; // the levels hold a third more
            try {
                out.tiff = std::make_unique<KEXTiffWriter>(
                    o.write_to.empty() ? o.output : o.write_to, false, raw * uint64_t(pages_to_write));
            } catch (const KEXError& e) {
                KEX_RAISE(-1, "cannot write '%s': %s", o.output.c_str(), e.Message().c_str());
            }
        }
        sink = std::make_unique<TiffSink>(*out.tiff);
    } else {
        sink = std::make_unique<RasterSink>(*out.raster, rextra);
    }
    // The page as the pipe lays it out, with what the file says.
    auto laid_out = [&](KEXPipe& p) {
        KEXTiffPage t = TiffPageOf(p, wo);
        if (raster)
            t.type = p.RowType();
        t.x_resolution = tpage.x_resolution;
        t.y_resolution = tpage.y_resolution;
        t.resolution_known = tpage.resolution_known;
        t.make = tpage.make;
        t.artist = tpage.artist;
        t.host_computer = tpage.host_computer;
        t.copyright = tpage.copyright;
        t.target_printer = tpage.target_printer;
        t.ink_names = tpage.ink_names;
        t.xmp = tpage.xmp;
        t.iptc = tpage.iptc;
        t.exif = tpage.exif;
        // Texts the pipe lacks but the file says elsewhere (a JPEG's or PNG's EXIF).
        if (t.model.empty())
            t.model = facts.model;
        if (t.date_time.empty())
            t.date_time = facts.date_time;
        if (t.description.empty())
            t.description = facts.description;
        t.orientation = tpage.orientation;
        t.tile_width = o.tile_w;
        t.tile_height = o.tile_h;
        t.pyramid = o.pyramid;
        if (turn && orientation >= 5)
            std::swap(t.x_resolution, t.y_resolution);
        return t;
    };

    int32_t shown_w = dw, shown_h = dh;
    if (direct) {
        // Straight from the file's strips or tiles to the writer, row by row.
        WritePipe(*sink, *src, laid_out(*src));
        dtype = bitmapped && !raster ? stype : src->RowType();
    } else if (transform && !resample && !palette && !turn) {
        KEXTiffPage t = laid_out(*src);
        t.type = dtype;
        t.palette = nullptr;
        t.preview_source = nullptr;
        StreamConverted(*src, *transform, t, *sink);
    } else {
        const KEXFilter* f = nullptr;
        SetFilterByName(f, o.filter.c_str());
        const bool deep = PixelBytes(dtype) == 2 && PixelBytes(src->RowType()) == 2;
        std::unique_ptr<KEXPipe> dest;
        if (resample && deep) {
            // 16-bit pages stay 16-bit: resampled here, then converted.
            auto small = Resample16(*src, dw, dh, f);
            if (transform || small->RowType() != dtype) {
                dest = CreatePipe(dtype, dw, dh);
                small->ApplyCMS(*dest, transform.get());
                small->CopyTextsTo(*dest);
            } else {
                dest = std::move(small);
            }
        } else if (!resample && !transform && !reordered && !expand && src->RowType() == dtype) {
            dest = nullptr; // only turned
        } else {
            dest = CreatePipe(dtype, dw, dh);
            dest->SetResolution(xr, yr);
            const bool shrink = int64_t(dw) * dh < int64_t(sw) * sh;
            if (transform && shrink && !palette && !bitmapped && PixelBytes(src->RowType()) == 1) {
                // Reduce first, in the source's own samples (a pyramid page reads its best level),
                // then convert only the reduced pixels.
                auto small = CreatePipe(src->RowType(), dw, dh);
                small->SetResolution(xr, yr);
                src->ResizeTo(*small, f, f, 1.0, 0.0, 0.0, -1.0, 0);
                small->SetProgress(progress);
                small->ApplyCMS(*dest, transform.get());
                src->CopyTextsTo(*dest);
            } else {
                src->ConvertTo(*dest, transform.get(), f, f, 1.0, 0.0, 0.0, -1.0, 0);
            }
        }
        KEXPipe* result = dest ? dest.get() : src;
        std::unique_ptr<KEXPipe> turned;
        if (turn) {
            turned = Orient(*result, orientation);
            result = turned.get();
            shown_w = result->Width();
            shown_h = result->Height();
        }
        result->SetProgress(progress);
        KEXTiffPage t = laid_out(*result);
        WritePipe(*sink, *result, t);
        dtype = raster ? result->RowType() : t.type;
    }
    ctx.Progress().Finish();
    if (ctx.traced_errors != errors_before)
        KEX_RAISE(-1, "%s is damaged: %s", where.c_str(), ctx.last_traced_error.c_str());
    ++out.pages;
    if (!ctx.quiet) {
        std::string codec;
        if (out.format == Format::Png) {
            codec = "PNG";
        } else if (out.format == Format::Jpeg) {
            codec = KexFormat("JPEG quality %d", rextra.quality);
        } else {
            uint32_t c = wo.compression;
            const bool bilevel_out = PixelColorSpace(dtype) == KEX_CS_MONO;
            if (!c)
                c = bilevel_out ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE;
            codec = KexFormat("TIFF %s", CompressionLabel(c));
            if (c == COMPRESSION_JPEG)
                codec += KexFormat(" quality %d", wo.jpeg_quality);
            if (o.pyramid)
                codec += KexFormat(", pyramid of %ux%u tiles", o.tile_w, o.tile_h);
        }
        ctx.out << where << " -> " << o.output << ": " << shown_w << " x " << shown_h << ", "
                << DescribePixelType(dtype) << ", " << codec << ", profile " << profile_shown << "\n";
    }
    return 0;
}

kexcli::Runner SetupConvert(CLI::App& sub, kexcli::Context& ctx)
{
    auto o = std::make_shared<ConvertOptions>();
    sub.add_option("input", o->input, "Image file to read (TIFF, PNG, JPEG or BMP)")->required();
    sub.add_option("output", o->output,
           "File to write (replaced when it exists): TIFF, PNG or JPEG by its extension or --format")
        ->required();
    auto* page = sub.add_option("--page", o->page, "Page to convert (from 1; default 1)")
                     ->check(CLI::PositiveNumber);
    sub.add_flag("--all", o->all, "Convert every page (one output page each; TIFF only)")->excludes(page);
    sub.add_option(
           "--format", o->format, "Output format: tiff, png or jpeg (default: by the output's extension)")
        ->check(CLI::IsMember({ "tiff", "tif", "png", "jpeg", "jpg" }));
    sub.add_option("--compression", o->compression,
           "TIFF codec: none, lzw, deflate, jpeg, g3 or g4 (default: deflate, G4 for bilevel; never lossy "
           "unless asked)")
        ->check(CLI::IsMember({ "none", "lzw", "deflate", "jpeg", "g3", "g4" }));
    sub.add_option("--quality", o->quality, "JPEG quality, 1 to 100 (default 90)")->check(CLI::Range(1, 100));
    auto* resize
        = sub.add_option("--resize", o->resize, "Fit the image inside WIDTHxHEIGHT, keeping its aspect");
    sub.add_option("--scale", o->scale, "Scale both sides by a factor")
        ->check(CLI::Range(1e-6, 1e6))
        ->excludes(resize);
    std::string filters;
    for (int i = 0; i < FilterCount(); ++i)
        filters += std::string(i ? ", " : "") + FilterNameAt(i);
    sub.add_option("--filter", o->filter, "Resize filter (default mitchell): " + filters);
    sub.add_option("--input-profile", o->input_profile,
        "ICC profile of the input (file or built-in name); without --output-profile it is assigned");
    sub.add_option(
        "--output-profile", o->output_profile, "Convert the colours to this ICC profile and embed it");
    sub.add_option(
           "--intent", o->intent, "Rendering intent: 0 perceptual, 1 relative, 2 saturation, 3 absolute")
        ->check(CLI::Range(0, 3));
    sub.add_flag("--bpc", o->bpc, "Black-point compensation");
    auto* adaptation
        = sub.add_option("--adaptation", o->adaptation,
                 "Observer adaptation state of the absolute intent (3, also as the proofing intent), 0 to 1: "
                 "1 adapts the eye to each medium's light, so only the media whites' difference (the paper's "
                 "tint) shows; 0 keeps the colours as measured (default 1, as tificc -d)")
              ->check(CLI::Range(0.0, 1.0));
    auto* proof
        = sub.add_option("--proof", o->proof, "Soft proof: simulate this device's profile in the output");
    sub.add_option("--proof-intent", o->proof_intent, "Rendering intent of the proofing step (default 0)")
        ->check(CLI::Range(0, 3))
        ->needs(proof);
    sub.add_flag("--gamut-check", o->gamut_check, "Mark colours outside the proofing profile's gamut")
        ->needs(proof);
    sub.add_flag("--auto-orient", o->auto_orient, "Turn the picture the right way up by its orientation tag");
    auto* tile
        = sub.add_option("--tile", o->tile, "Write a tiled TIFF, tiles W or WxH pixels (multiples of 16)")
              ->expected(0, 1)
              ->default_str("256x256");
    sub.add_flag("--pyramid", o->pyramid,
        "Write a tiled pyramid: each page with its reduced levels, each half the one above, down to "
        "one tile (tiles of --tile, 256x256 without it)");
    return [o, &ctx, tile, adaptation]() {
        if (!o->resize.empty()) {
            int32_t w, h;
            ParseSize(o->resize, &w, &h);
        }
        try {
            const KEXFilter* f = nullptr;
            SetFilterByName(f, o->filter.c_str());
        } catch (const KEXError& e) {
            std::string names;
            for (int i = 0; i < FilterCount(); ++i)
                names += std::string(i ? ", " : "") + FilterNameAt(i);
            throw kexcli::UsageError(e.Message() + "; the filters are " + names);
        }
        o->out_format = OutputFormat(*o);
        if (o->pyramid && o->out_format != Format::Tiff)
            throw kexcli::UsageError(KexFormat("--pyramid is for TIFF output; %s is written as %s",
                o->output.c_str(), FormatName(o->out_format)));
        if (o->pyramid && tile->count() == 0)
            o->tile_w = o->tile_h = 256;
        if (tile->count() > 0) {
            const std::string t = o->tile.empty() ? "256x256" : o->tile;
            unsigned long a = 0, b = 0;
            char x = 0, extra = 0;
            const int n = std::sscanf(t.c_str(), "%lu%c%lu%c", &a, &x, &b, &extra);
            if (n == 1)
                b = a;
            if (!(n == 1 || (n == 3 && (x == 'x' || x == 'X'))) || a == 0 || b == 0 || a % 16 || b % 16
                || a > 65536 || b > 65536)
                throw kexcli::UsageError("--tile wants W or WxH in multiples of 16, such as 256 or 512x256");
            if (o->out_format != Format::Tiff)
                throw kexcli::UsageError("--tile is for TIFF output");
            o->tile_w = uint32_t(a);
            o->tile_h = uint32_t(b);
        }
        if (o->out_format != Format::Tiff && !o->compression.empty())
            throw kexcli::UsageError(KexFormat("--compression is for TIFF output; %s is written as %s",
                o->output.c_str(), FormatName(o->out_format)));
        if (o->quality && o->out_format != Format::Jpeg && o->compression != "jpeg")
            throw kexcli::UsageError(
                "--quality is for JPEG output (--format jpeg, or --compression jpeg in TIFF)");
        if ((o->bpc || !o->proof.empty() || adaptation->count() > 0) && o->output_profile.empty())
            throw kexcli::UsageError("--bpc, --proof and --adaptation need --output-profile");
        auto file = kexcli::OpenInput(ctx, o->input);
        const int pages = file->GetPageCount();
        if (o->page > pages)
            throw kexcli::UsageError(KexFormat(
                "--page %d: %s has %d page%s", o->page, o->input.c_str(), pages, pages == 1 ? "" : "s"));
        if (o->all && pages > 1 && o->out_format != Format::Tiff)
            throw kexcli::UsageError(KexFormat("--all: %s holds one page; %s has %d (write TIFF)",
                FormatName(o->out_format), o->input.c_str(), pages));
        // A symbolic link as the output is written through: the file it names is replaced (as
        // a whole, once written), and the link stays.
        std::error_code ec;
        o->write_to = o->output;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(o->output, ec))) {
            const std::filesystem::path target = std::filesystem::canonical(o->output, ec);
            if (ec)
                KEX_RAISE(-1, "cannot write '%s': it is a symbolic link to a file that does not exist",
                    o->output.c_str());
            o->write_to = target.string();
        }
        Output out;
        out.format = o->out_format;
        auto convert = [&](int p, int count) {
            try {
                ConvertPage(*file, p, *o, out, count, ctx);
            } catch (const KEXError& e) {
                // Every message names its file: the writer's and the profiles' do already, the
                // readers' are given the input's.
                const std::string& m = e.Message();
                // The writer's own refusals (a codec that cannot hold the page) name the output.
                if (m.rfind("TIFF: ", 0) == 0 && m.find(o->output) == std::string::npos
                    && m.find(" compression cannot hold ") != std::string::npos)
                    KEX_RAISE(-1, "%s: %s", o->output.c_str(), m.c_str());
                const bool named = m.find(o->input) != std::string::npos || m.rfind("cannot ", 0) == 0
                    || m.rfind("output profile", 0) == 0
                    || (m.rfind("TIFF: ", 0) == 0 && m.rfind("TIFF: Unsupported colorspace", 0) != 0);
                if (named)
                    throw;
                KEX_RAISE(-1, "%s page %d: %s", o->input.c_str(), p, kexcli::Tidy(e.Message()).c_str());
            }
        };
        if (o->all) {
            for (int p = 1; p <= pages; ++p)
                convert(p, pages);
        } else {
            convert(o->page ? o->page : 1, 1);
        }
        if (out.tiff)
            out.tiff->Commit();
        if (out.raster)
            out.raster->Commit();
        return 0;
    };
}

kexcli::Registration reg { { "convert",
    "Convert an image into a TIFF, PNG or JPEG file, colour managed and resampled", 20, SetupConvert } };

} // namespace
