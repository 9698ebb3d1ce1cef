// The TIFF writer: pages streamed row by row through one open file (KEXTiffWriter), and
// WriteTiff, which feeds one pipe into it.
#include "imagefiles/kextiffwriter.h"

#include <lcms2.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "colour/kexcolor.h"
#include "config/kexprop.h"
#include "foundation/kexatomicfile.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "foundation/kexthreads.h"
#include "imagefiles/internal/kexexifdirs.h"
#include "imagefiles/internal/kexprofiles.h"
#include "imagefiles/internal/kextiffio.h"
#include "pipes/kexcache.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexfmap.h"
#include "pipes/kexguard.h"
#include "pipes/kexmemp.h"
#include "pipes/kexpipe.h"
#include "pipes/kexreadahead.h"

using kextiff::CompressionName;
using kextiff::TiffHandle;

uint32_t TiffCompressionFor(int level, uint32_t colorspace)
{
    static const uint32_t kTable[10][3] = {
        { 1, 0x20002, 0x20004 }, // 1 bilevel
        { 1, 5, 0x10008 }, // 2 palette
        { 1, 5, 0x10008 }, // 3 grey
        { 1, 5, 7 }, // 4 RGB
        { 1, 5, 0x10008 }, // 5 CMY
        { 1, 5, 0x10008 }, // 6 CMYK
        { 1, 5, 0x10008 }, // 7 YCbCr
        { 1, 5, 0x10008 }, // 8 L u' v'
        { 1, 1, 0x10008 }, // 9 XYZ
        { 1, 1, 0x10008 }, // 10 Lab
    };
    if (level < 0 || level > 2 || colorspace < 1 || colorspace > 10)
        return 1;
    return kTable[colorspace - 1][level];
}

KEXTiffWriteOptions TiffWriteOptionsFrom(KEXPropBank* owner)
{
    KEXTiffWriteOptions o;
    if (owner && owner->Exists("/sys/desktop/compressionLevel"))
        o.compression_level = owner->GetInt("/sys/desktop/compressionLevel");
    return o;
}

namespace {

constexpr const char* kSoftware = "KEXLIB 6.0";
constexpr int32_t kPreviewWidth = 130, kPreviewHeight = 170;

// Every libtiff result of a save goes through here: the first failure stops the save.
class TiffWriter {
public:
    explicit TiffWriter(TiffHandle& h)
        : h_(h)
    {
    }
    void Set(bool ok, const char* what)
    {
        if (!ok)
            Fail(KexFormat("Unable to set \"%s\" tag", what));
    }
    [[noreturn]] void Fail(const std::string& what)
    {
        std::string why = h_.LastError();
        h_.ReportError("WriteTiff", what);
        if (!why.empty() && why != what)
            KEX_RAISE(-1, "TIFF: cannot write '%s': %s (%s)", h_.Name().c_str(), what.c_str(), why.c_str());
        KEX_RAISE(-1, "TIFF: cannot write '%s': %s", h_.Name().c_str(), what.c_str());
    }
    TIFF* tif() const { return h_.get(); }

private:
    TiffHandle& h_;
};

struct PageLayout {
    uint32_t type = 0; // the pixel type the rows are written in
    uint16_t photometric = 0;
    uint32_t compression = 1; // table code (with the predictor and min-is-white bits)
    bool bilevel = false;
    bool lab8 = false; // 8-bit Lab: written as CIELab with signed a*, b*
    bool associated_alpha = false; // the first extra channel is premultiplied alpha
    int jpeg_quality = 0;
    bool jpeg_ycbcr = false;
};

uint16_t PhotometricFor(uint32_t type)
{
    switch (PixelColorSpace(type)) {
    case 1:
    case 3:
        return PixelFlavor(type) ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
    case 2:
        return PHOTOMETRIC_PALETTE;
    case 4:
        return PHOTOMETRIC_RGB;
    case 5:
    case 6:
        return PHOTOMETRIC_SEPARATED;
    case 7:
        return PHOTOMETRIC_YCBCR;
    case 8:
        return PHOTOMETRIC_LOGLUV;
    case 10:
        return PixelBytes(type) == 2 ? PHOTOMETRIC_ICCLAB : PHOTOMETRIC_CIELAB;
    default:
        KEX_RAISE(-1, "TIFF: Unsupported color space (colorspace %u)", PixelColorSpace(type));
    }
}

// Whether a codec can take the page as laid out: JPEG in TIFF is 8-bit, three or one
// interleaved channels; CCITT only bilevel; LogLuv only through its own codec.
bool CodecTakes(uint32_t compression, uint32_t type, bool bilevel)
{
    const uint32_t c = compression & 0xFFFF;
    if (c == COMPRESSION_JPEG)
        return !bilevel && PixelBytes(type) == 1 && PixelExtra(type) == 0 && !PixelPlanar(type)
            && (PixelChannels(type) == 3 || PixelChannels(type) == 1 || PixelChannels(type) == 4)
            && PixelColorSpace(type) != KEX_CS_PALETTE && PixelColorSpace(type) != KEX_CS_LAB;
    if (c == COMPRESSION_CCITTRLE || c == COMPRESSION_CCITTFAX3 || c == COMPRESSION_CCITTFAX4)
        return bilevel;
    return TIFFIsCODECConfigured(uint16_t(c)) != 0;
}

PageLayout ChooseLayout(KEXPixelType type, const KEXTiffWriteOptions& o)
{
    PageLayout L;
    L.bilevel = type == KEX_PT_BILEVEL || type == KEX_PT_BILEVEL_MINWHITE;
    L.associated_alpha = o.associated_alpha;
    L.jpeg_quality = o.jpeg_quality;
    L.jpeg_ycbcr = o.jpeg_ycbcr;
    L.type = L.bilevel ? KEX_PT_BILEVEL_MINWHITE : type;
    if (!L.bilevel && PixelColorSpace(L.type) == KEX_CS_MONO)
        KEX_RAISE(-1, "TIFF: Unsupported color space (colorspace %u)", PixelColorSpace(L.type));
    // 16-bit samples are written in the machine's order (the file says which).
    L.type &= ~(1u << 11);
    const uint32_t cs = PixelColorSpace(L.type);
    if (o.compression) {
        L.compression = o.compression;
        if (o.compression == COMPRESSION_ADOBE_DEFLATE && !L.bilevel)
            L.compression |= 0x10000; // as the table's Deflate
        if (!CodecTakes(L.compression, L.type, L.bilevel))
            KEX_RAISE(-1, "TIFF: %s compression cannot hold %s", CompressionName(o.compression),
                DescribePixelType(L.type).c_str());
    } else {
        L.compression = TiffCompressionFor(o.compression_level, cs);
        if (!CodecTakes(L.compression, L.type, L.bilevel)) {
            // The table's JPEG for RGB is refused for 16-bit samples, extra channels and planar
            // rows: those pages are kept lossless.
            L.compression = 0x10008;
        }
    }
    if (cs == KEX_CS_YUV)
        L.compression = COMPRESSION_SGILOG;
    if ((L.compression & 0x20000) && !PixelFlavor(L.type))
        L.type |= 1u << 13;
    L.photometric = PhotometricFor(L.type);
    if ((L.compression & 0xFFFF) == COMPRESSION_JPEG && L.jpeg_ycbcr && L.photometric == PHOTOMETRIC_RGB)
        L.photometric = PHOTOMETRIC_YCBCR; // libtiff's codec turns the RGB rows into YCbCr
    L.lab8 = cs == KEX_CS_LAB && PixelBytes(L.type) == 1;
    return L;
}

// The tags that decide how a strip or tile is coded: set on the file and on every handle that
// encodes one of its strips or tiles.
void SetCodecTags(TiffWriter& w, const PageLayout& L, bool preview)
{
    TIFF* tif = w.tif();
    if (L.bilevel) {
        w.Set(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1), "BitsPerSample");
        w.Set(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1), "SamplesPerPixel");
        w.Set(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), "PlanarConfiguration");
    } else {
        w.Set(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(PixelBytes(L.type) * 8)), "BitsPerSample");
        w.Set(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(PixelSamples(L.type))), "SamplesPerPixel");
        w.Set(TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                  PixelPlanar(L.type) ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG),
            "PlanarConfiguration");
        if (uint32_t e = PixelExtra(L.type)) {
            // A page's first extra channel is its alpha; a preview's is padding.
            std::vector<uint16_t> kinds(e, EXTRASAMPLE_UNSPECIFIED);
            if (!preview)
                kinds[0] = L.associated_alpha ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
            w.Set(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(e), kinds.data()), "ExtraSamples");
        }
    }
    w.Set(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, L.photometric), "Photometric");
    const bool jpeg = (L.compression & 0xFFFF) == COMPRESSION_JPEG;
    if (jpeg && L.photometric == PHOTOMETRIC_YCBCR) {
        w.Set(TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(2), uint16_t(2)), "YCbCrSubsampling");
    } else if (L.photometric == PHOTOMETRIC_YCBCR) {
        // The pipe's rows hold every sample; without the tag readers assume 2 x 2 subsampling.
        w.Set(TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(1), uint16_t(1)), "YCbCrSubsampling");
    }
    w.Set(TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(L.compression & 0xFFFF)), "Compression");
    if (jpeg && L.jpeg_quality > 0)
        w.Set(TIFFSetField(tif, TIFFTAG_JPEGQUALITY, std::clamp(L.jpeg_quality, 1, 100)), "JPEGQuality");
    if (jpeg && L.photometric == PHOTOMETRIC_YCBCR)
        w.Set(TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB), "JPEGColorMode");
    if (L.compression & 0x10000)
        w.Set(TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL), "Predictor");
    if ((L.compression & 0xFFFF) == COMPRESSION_SGILOG)
        w.Set(TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_16BIT), "SGILogDataFmt");
}

void SetLayoutTags(
    TiffWriter& w, const KEXTiffPage& page, const PageLayout& L, int32_t width, int32_t height, bool preview)
{
    TIFF* tif = w.tif();
    w.Set(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width)), "ImageWidth");
    w.Set(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height)), "ImageLength");
    double xr = page.x_resolution, yr = page.y_resolution;
    if (!page.resolution_known || !(xr > 0) || !(yr > 0)) {
        // Only an aspect ratio is known (a JFIF file with density unit 0): 96 pixels per inch
        // across, the aspect kept, rather than a resolution of 1.
        yr = xr > 0 && yr > 0 ? 96.0 * yr / xr : 96.0;
        xr = 96.0;
    }
    w.Set(TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH), "ResolutionUnit");
    w.Set(TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(xr)), "XResolution");
    w.Set(TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(yr)), "YResolution");
    SetCodecTags(w, L, preview);
    // Rows are always written top first; the page says how they are to be shown (1 unless it
    // keeps the orientation of the file it came from).
    const uint16_t orientation = page.orientation >= 1 && page.orientation <= 8 ? page.orientation : 1;
    w.Set(TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation), "Orientation");
}

// The preview keeps the page's aspect inside 130 × 170, so that it is a true reduction.
bool PreviewSize(int32_t width, int32_t height, int32_t* pw, int32_t* ph)
{
    const double w = width, h = height;
    int32_t x = kPreviewWidth, y = int32_t(std::lround(kPreviewWidth * h / w));
    if (y > kPreviewHeight) {
        y = kPreviewHeight;
        x = int32_t(std::lround(kPreviewHeight * w / h));
    }
    *pw = std::max<int32_t>(x, 1);
    *ph = std::max<int32_t>(y, 1);
    return *pw < width && *ph < height; // else there is no smaller level to offer
}

// Builds the preview while the page's rows are written, so that a save reads the page once:
// each preview pixel is the mean of the page pixels that fall on it (an area average, which at
// the large reductions of a preview is what a wide Mitchell kernel approaches). Rows arrive
// top first in the page's row type; the averaged small image is then converted to the
// preview's type as ConvertTo would.
class PreviewReducer {
public:
    PreviewReducer(KEXPixelType type, int32_t width, int32_t height, int32_t pw, int32_t ph)
        : type_(type)
        , width_(width)
        , height_(height)
        , pw_(pw)
        , ph_(ph)
        , n_(PixelSamples(type_))
        , sums_(size_t(pw) * size_t(ph) * n_, 0)
        , start_(size_t(pw) + 1)
    {
        // Page column x lands on preview column x * pw / width: the first x of column i is
        // ceil(i * width / pw).
        for (int32_t i = 0; i <= pw; ++i)
            start_[size_t(i)] = int32_t((int64_t(i) * width_ + pw - 1) / pw);
    }

    // Row k from the top; `data` in the page's row type (planar rows plane after plane).
    void Add(int32_t k, const uint8_t* data)
    {
        const int32_t oy = int32_t(int64_t(k) * ph_ / height_);
        uint64_t* out = sums_.data() + size_t(oy) * size_t(pw_) * n_;
        const bool planar = PixelPlanar(type_);
        if (PixelBytes(type_) == 2)
            AddAs(reinterpret_cast<const uint16_t*>(data), out, planar);
        else
            AddAs(data, out, planar);
    }

    // The sums of `rows` consecutive rows from row k0 (top first, `stride` bytes apart) kept
    // apart from the totals, so that blocks of rows can be summed on several threads; Merge adds
    // them in. Integer sums: the totals are the same in any order.
    struct Partial {
        int32_t first = 0; // preview row of sums[0]
        std::vector<uint64_t> sums;
    };
    Partial Sum(int32_t k0, int32_t rows, const uint8_t* data, size_t stride) const
    {
        Partial part;
        part.first = int32_t(int64_t(k0) * ph_ / height_);
        const int32_t last = int32_t(int64_t(k0 + rows - 1) * ph_ / height_);
        const size_t per_row = size_t(pw_) * n_;
        part.sums.assign(size_t(last - part.first + 1) * per_row, 0);
        const bool planar = PixelPlanar(type_);
        if (!planar) {
            if (PixelBytes(type_) == 2)
                SumRows<uint16_t>(k0, rows, data, stride, part);
            else
                SumRows<uint8_t>(k0, rows, data, stride, part);
            return part;
        }
        for (int32_t i = 0; i < rows; ++i) {
            const int32_t oy = int32_t(int64_t(k0 + i) * ph_ / height_);
            uint64_t* out = part.sums.data() + size_t(oy - part.first) * per_row;
            const uint8_t* row = data + size_t(i) * stride;
            if (PixelBytes(type_) == 2)
                AddAs(reinterpret_cast<const uint16_t*>(row), out, planar);
            else
                AddAs(row, out, planar);
        }
        return part;
    }
    void Merge(const Partial& part)
    {
        uint64_t* out = sums_.data() + size_t(part.first) * size_t(pw_) * n_;
        for (size_t i = 0; i < part.sums.size(); ++i)
            out[i] += part.sums[i];
    }

    // The averaged page in the preview's RGB, colour managed from `icc` (the page's profile):
    // the preview is sRGB, as untagged RGB is taken to be.
    std::unique_ptr<KEXPipe> Finish(double xr, double yr, const std::vector<uint8_t>& icc)
    {
        auto small = std::make_unique<KEXMemoryPipe>(type_, pw_, ph_);
        small->Allocate();
        KEXScanLine line(type_, pw_);
        const bool planar = PixelPlanar(type_);
        const bool wide = PixelBytes(type_) == 2;
        for (int32_t oy = 0; oy < ph_; ++oy) {
            const int64_t rows = Span(oy, ph_, height_);
            for (int32_t ox = 0; ox < pw_; ++ox) {
                const uint64_t count = uint64_t(rows * Span(ox, pw_, width_));
                for (uint32_t s = 0; s < n_; ++s) {
                    uint64_t v = count ? (sums_[(size_t(oy) * pw_ + ox) * n_ + s] + count / 2) / count : 0;
                    size_t at = planar ? size_t(s) * size_t(pw_) + size_t(ox) : size_t(ox) * n_ + s;
                    if (wide) {
                        uint16_t v16 = uint16_t(v);
                        std::memcpy(line.Data() + at * 2, &v16, 2);
                    } else {
                        line.Data()[at] = uint8_t(v);
                    }
                }
            }
            small->Write(line, 0, ph_ - 1 - oy);
        }
        small->SetResolution(xr, yr);
        auto preview = CreatePipe(KEX_PT_RGBA_8, pw_, ph_);
        preview->SetResolution(xr, yr);
        std::unique_ptr<KEXColorTransform> to_srgb = PreviewTransform(icc);
        if (to_srgb) {
            try {
                small->ConvertTo(
                    *preview, to_srgb.get(), nullptr, nullptr, 1.0, 0.0, 0.0, -1.0, KEX_RESIZE_LEVELCHOSEN);
                return preview;
            } catch (const KEXError& e) {
                TraceWarning("WriteTiff", "Preview without colour management: %s", e.Message().c_str());
            }
        }
        small->ConvertTo(*preview, nullptr, nullptr, nullptr, 1.0, 0.0, 0.0, -1.0, KEX_RESIZE_LEVELCHOSEN);
        return preview;
    }

private:
    // The transform from the page's profile to sRGB: its embedded one, else (for pages other than
    // RGB and grey, which are shown as they are) the built-in profile of its colourspace, as a
    // reader gives it to the page. Null when there is none, or it is not of the page's colours.
    std::unique_ptr<KEXColorTransform> PreviewTransform(const std::vector<uint8_t>& icc) const
    {
        const uint32_t cs = PixelColorSpace(type_);
        kexlcms::ProfilePtr in;
        {
            kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
            if (cs == KEX_CS_LAB)
                in = PixelBytes(type_) == 2
                    ? kexlcms::ProfilePtr(cmsCreateLab2ProfileTHR(kexlcms::Context(), nullptr))
                    : kexprofiles::ByName("Tifflab8spac.icm");
            else if (!icc.empty())
                in.reset(
                    cmsOpenProfileFromMemTHR(kexlcms::Context(), icc.data(), cmsUInt32Number(icc.size())));
            else if (cs != KEX_CS_RGB && cs != KEX_CS_GRAY)
                in = kexprofiles::DefaultInput(nullptr, cs);
        }
        if (!in)
            return nullptr;
        const cmsColorSpaceSignature sig = cmsGetColorSpace(in.get());
        const bool fits = (cs == KEX_CS_RGB && sig == cmsSigRgbData)
            || (cs == KEX_CS_GRAY && sig == cmsSigGrayData) || (cs == KEX_CS_CMYK && sig == cmsSigCmykData)
            || (cs == KEX_CS_CMY && sig == cmsSigCmyData) || (cs == KEX_CS_LAB && sig == cmsSigLabData)
            || (cs == KEX_CS_YCBCR && sig == cmsSigYCbCrData) || (cs == KEX_CS_XYZ && sig == cmsSigXYZData);
        kexlcms::ProfilePtr out = kexprofiles::ByName("sRGB");
        if (!fits || !out)
            return nullptr;
        auto t = std::make_unique<KEXColorTransform>();
        t->SetIntent(0);
        t->SetInputProfile(kexlcms::Share(std::move(in)));
        t->SetOutputProfile(kexlcms::Share(std::move(out)));
        return t;
    }

    // Page pixels that land on preview pixel i (of `out` across `in`).
    static int64_t Span(int32_t i, int32_t out, int32_t in)
    {
        // Pixel x lands on x * out / in; the first x landing on i is ceil(i * in / out).
        auto first = [&](int64_t j) { return (j * in + out - 1) / out; };
        return first(i + 1) - first(i);
    }

    // The interleaved rows of a block that land on one preview row are added sample by sample
    // first (a plain loop over whole rows), and only their total is then cut into the runs of
    // the preview's columns: the same integer sums as row by row, for far fewer operations.
    template <typename T>
    void SumRows(int32_t k0, int32_t rows, const uint8_t* data, size_t stride, Partial& part) const
    {
        const size_t samples = size_t(width_) * n_;
        const size_t per_row = size_t(pw_) * n_;
        std::vector<uint32_t> acc(samples, 0);
        int32_t acc_oy = -1, acc_rows = 0;
        auto flush = [&] {
            uint64_t* out = part.sums.data() + size_t(acc_oy - part.first) * per_row;
            for (int32_t ox = 0; ox < pw_; ++ox) {
                uint64_t sum[16] = {};
                for (int32_t x = start_[size_t(ox)]; x < start_[size_t(ox) + 1]; ++x)
                    for (uint32_t s = 0; s < n_; ++s)
                        sum[s] += acc[size_t(x) * n_ + s];
                for (uint32_t s = 0; s < n_; ++s)
                    out[size_t(ox) * n_ + s] += sum[s];
            }
            std::fill(acc.begin(), acc.end(), 0u);
            acc_rows = 0;
        };
        for (int32_t i = 0; i < rows; ++i) {
            const int32_t oy = int32_t(int64_t(k0 + i) * ph_ / height_);
            // 65535 rows of 16-bit samples still fit 32 bits.
            if (acc_rows > 0 && (oy != acc_oy || acc_rows == 65535))
                flush();
            acc_oy = oy;
            const T* __restrict row = reinterpret_cast<const T*>(data + size_t(i) * stride);
            uint32_t* __restrict a = acc.data();
            for (size_t j = 0; j < samples; ++j)
                a[j] += row[j];
            ++acc_rows;
        }
        if (acc_rows > 0)
            flush();
    }

    // Sums each run of page pixels that lands on one preview pixel in 32 bits (a run is at most
    // a few thousand samples of 16 bits), then adds it to the 64-bit totals.
    template <typename T> void AddAs(const T* row, uint64_t* out, bool planar) const
    {
        const int32_t* start = start_.data();
        if (planar) {
            for (uint32_t s = 0; s < n_; ++s) {
                const T* plane = row + size_t(s) * size_t(width_);
                for (int32_t ox = 0; ox < pw_; ++ox) {
                    uint32_t sum = 0;
                    for (int32_t x = start[ox]; x < start[ox + 1]; ++x)
                        sum += plane[x];
                    out[size_t(ox) * n_ + s] += sum;
                }
            }
            return;
        }
        for (int32_t ox = 0; ox < pw_; ++ox) {
            uint32_t sum[16] = {};
            const T* p = row + size_t(start[ox]) * n_;
            const int32_t count = start[ox + 1] - start[ox];
            if (n_ == 3) {
                for (int32_t i = 0; i < count; ++i, p += 3) {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            } else {
                for (int32_t i = 0; i < count; ++i, p += n_)
                    for (uint32_t s = 0; s < n_; ++s)
                        sum[s] += p[s];
            }
            uint64_t* o = out + size_t(ox) * n_;
            for (uint32_t s = 0; s < n_; ++s)
                o[s] += sum[s];
        }
    }

    KEXPixelType type_;
    int32_t width_, height_, pw_, ph_;
    uint32_t n_;
    std::vector<uint64_t> sums_;
    std::vector<int32_t> start_;
};

void WriteTexts(TiffWriter& w, const KEXTiffPage& page)
{
    TIFF* tif = w.tif();
    auto text = [&](uint32_t tag, const std::string& s, const char* name) {
        if (!s.empty())
            w.Set(TIFFSetField(tif, tag, s.c_str()), name);
    };
    text(TIFFTAG_DOCUMENTNAME, page.document_name, "DocumentName");
    text(TIFFTAG_PAGENAME, page.page_name, "PageName");
    text(TIFFTAG_IMAGEDESCRIPTION, page.description, "ImageDescription");
    text(TIFFTAG_DATETIME, page.date_time, "DateTime");
    text(TIFFTAG_MODEL, page.model, "Model");
    text(TIFFTAG_MAKE, page.make, "Make");
    text(TIFFTAG_ARTIST, page.artist, "Artist");
    text(TIFFTAG_HOSTCOMPUTER, page.host_computer, "HostComputer");
    text(TIFFTAG_COPYRIGHT, page.copyright, "Copyright");
    text(TIFFTAG_TARGETPRINTER, page.target_printer, "TargetPrinter");
    uint16_t photometric = 0, spp = 1, extra = 0;
    uint16_t* kinds = nullptr;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    if (!page.ink_names.empty()) {
        if (photometric == PHOTOMETRIC_SEPARATED && page.ink_names.size() + extra == spp) {
            std::string names;
            for (const std::string& n : page.ink_names)
                names.append(n.c_str(), std::strlen(n.c_str()) + 1);
            w.Set(TIFFSetField(tif, TIFFTAG_INKNAMES, uint16_t(names.size()), names.c_str()), "InkNames");
        } else {
            TraceInfo("WriteTiff", "InkNames of %zu inks left out: the page has %u colour channels",
                page.ink_names.size(), unsigned(spp - extra));
        }
    }
    text(TIFFTAG_SOFTWARE, kSoftware, "Software");
    if (!page.xmp.empty())
        w.Set(TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(page.xmp.size()), page.xmp.data()), "XMLPacket");
    if (!page.iptc.empty()) {
        // The records padded to four bytes, as other writers store them (as LONGs); libtiff counts
        // them in its field's type, which is UNDEFINED (bytes) in newer versions.
        std::vector<uint8_t> padded = page.iptc;
        padded.resize((padded.size() + 3) / 4 * 4, 0);
        const TIFFField* field = TIFFFieldWithTag(tif, TIFFTAG_RICHTIFFIPTC);
        const uint32_t count
            = uint32_t(field && TIFFFieldDataType(field) == TIFF_LONG ? padded.size() / 4 : padded.size());
        w.Set(TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, count, padded.data()), "IPTC");
    }
}

void SetColormap(TiffWriter& w, const KEXPalette* pal)
{
    if (!pal)
        w.Fail("Unable to set \"Colormap\" tag");
    std::vector<uint16_t> r(256), g(256), b(256);
    const uint8_t* e = pal->entries.Data();
    const bool wide = PixelBytes(pal->entries.PixelType()) == 2;
    for (int i = 0; i < 256; ++i) {
        uint16_t bgr[3];
        if (wide) {
            std::memcpy(bgr, e + i * 6, 6);
        } else {
            // 8-bit entries widened to the full 16-bit range (v × 257).
            for (int c = 0; c < 3; ++c)
                bgr[c] = uint16_t(e[i * 3 + c] * 257);
        }
        b[size_t(i)] = bgr[0];
        g[size_t(i)] = bgr[1];
        r[size_t(i)] = bgr[2];
    }
    w.Set(TIFFSetField(w.tif(), TIFFTAG_COLORMAP, r.data(), g.data(), b.data()), "Colormap");
}

// The preview of pages whose samples cannot be averaged (palette indexes, bilevel bits): the
// page resampled into it.
std::unique_ptr<KEXPipe> MakePreview(KEXPipe& pipe, int32_t pw, int32_t ph)
{
    auto preview = CreatePipe(KEX_PT_RGBA_8, pw, ph);
    double xr = 96, yr = 96;
    pipe.GetResolution(&xr, &yr);
    preview->SetResolution(xr, yr);
    pipe.ConvertTo(*preview, nullptr, CreateFilter("mitchell"), CreateFilter("mitchell"), 1.0, 0.0, 0.0, -1.0,
        KEX_RESIZE_LEVELCHOSEN);
    return preview;
}

// What the strips on their way to the file (being compressed or waiting for their turn to be
// written) may hold at once, their rows, libtiff's coding buffer and the coded bytes: a
// sixteenth of the process's tile budget, between 64 and 192 MiB, and at least one strip,
// however wide.
uint64_t InFlightBytes()
{
    return std::clamp<uint64_t>(
        KEXTileStore::Instance().Budget() / 16, uint64_t(64) << 20, uint64_t(192) << 20);
}

// Bytes that are not zeroed when a buffer grows: every byte of the rows and of libtiff's coding
// buffer is written before it is read, and memory never touched stays out of the process's
// pages (a coding buffer is as large as a block that does not compress, but most of it is
// never written).
template <typename T> struct UninitializedAllocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U> UninitializedAllocator(const UninitializedAllocator<U>&) noexcept { }
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... A> void construct(U* p, A&&... a)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using Buffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// One strip or tile of one plane: its rows as the file stores them, then its coded bytes.
struct Block {
    uint32_t level = 0; // 0: the page; n: its n-th reduced level
    uint32_t index = 0; // strip or tile number in the file (in the level's directory)
    uint16_t plane = 0;
    uint32_t rows = 0; // rows of a strip (tiles are always whole)
    int32_t first_row = 0; // of a strip, from the top
    Buffer raw;
    Buffer work; // libtiff's coding buffer
    PreviewReducer::Partial preview;
    std::vector<uint8_t> coded;
    uint64_t offset = 0, size = 0; // of the block's data in `coded`
    std::vector<uint8_t> jpeg_tables;
    bool done = false; // compressed (or failed: error)
    std::exception_ptr error;
};

// Coded tiles of the reduced levels, kept until the page's directory is written: an unnamed
// file beside the target (gone with its descriptor, whatever happens).
class SpillFile {
public:
    SpillFile() = default;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    void Open(const std::string& beside, const std::string& target)
    {
        if (fd_ >= 0)
            return;
        std::filesystem::path dir = std::filesystem::path(beside).parent_path();
        if (dir.empty())
            dir = ".";
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            // File systems without unnamed files: a named one, removed at once.
            std::string name = (dir / ".kexlevels.XXXXXX").string();
            fd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd_ >= 0)
                ::unlink(name.c_str());
        }
        if (fd_ < 0)
            KEX_RAISE(-1, "TIFF: cannot write '%s': no temporary file for its levels (%s)", target.c_str(),
                std::strerror(errno));
    }
    uint64_t Append(const uint8_t* data, size_t n, const std::string& target)
    {
        const uint64_t at = size_;
        for (size_t done = 0; done < n;) {
            const ssize_t r = ::pwrite(fd_, data + done, n - done, off_t(at + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                KEX_RAISE(-1, "TIFF: cannot write '%s': its levels: %s", target.c_str(),
                    std::strerror(r < 0 ? errno : ENOSPC));
            done += size_t(r);
        }
        size_ += n;
        return at;
    }
    void Read(uint64_t at, uint8_t* data, size_t n, const std::string& target) const
    {
        for (size_t done = 0; done < n;) {
            const ssize_t r = ::pread(fd_, data + done, n - done, off_t(at + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                KEX_RAISE(-1, "TIFF: cannot write '%s': its levels cannot be read back: %s", target.c_str(),
                    r < 0 ? std::strerror(errno) : "short file");
            done += size_t(r);
        }
    }

    // Emptied for the next page.
    void Reset()
    {
        if (fd_ >= 0 && ::ftruncate(fd_, 0) == 0)
            size_ = 0;
    }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// One reduced level of a pyramid page while its rows are made: the sums of the level row being
// gathered, the row made last, its row of tiles, and where its coded tiles went.
struct Level {
    int32_t width = 0, height = 0;
    uint32_t across = 0, bands = 0; // tiles across, rows of tiles
    size_t row_bytes = 0; // one row of one plane
    size_t plane_samples = 0; // samples of one row of one plane
    std::vector<uint32_t> sums; // of every sample of the row being gathered
    int32_t gathering = -1; // its row
    int32_t gathered = 0; // rows of the level above summed into it
    std::vector<uint8_t> row; // the row made last (all planes)
    std::vector<std::vector<uint8_t>> band; // per plane
    int64_t band_index = -1;
    uint32_t band_filled = 0;
    struct Coded {
        uint64_t at = 0, size = 0;
    };
    std::vector<Coded> tiles;
    std::vector<uint8_t> jpeg_tables;
};

// The sides of the levels below a page: each half the one above, rounded up, down to the first
// that fits in one tile.
std::vector<std::pair<int32_t, int32_t>> LevelSizes(int32_t w, int32_t h, uint32_t tw, uint32_t th)
{
    std::vector<std::pair<int32_t, int32_t>> sizes;
    while (uint32_t(w) > tw || uint32_t(h) > th) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        sizes.emplace_back(w, h);
    }
    return sizes;
}

} // namespace

struct KEXTiffWriter::Impl {
    std::string path;
    AtomicFile file;
    bool existing = false; // pages go after those of an existing file
    std::unique_ptr<TiffHandle> h;
    bool failed = false, committed = false;
    int pages = 0;

    // The page being written.
    bool in_page = false;
    KEXTiffPage page;
    PageLayout L;
    int32_t rows_done = 0;
    bool tiled = false;
    uint32_t bw = 0, bh = 0; // block width and height (a strip is as wide as the page)
    uint32_t planes = 1;
    size_t row_bytes = 0; // one row of one plane as the file stores it
    size_t block_row_bytes = 0; // one row of one block of one plane
    uint32_t bands = 0; // strips, or rows of tiles, per plane
    uint32_t across = 1; // tiles across
    bool swap16 = false;
    bool big_endian = false;
    std::vector<Buffer> band; // per plane
    int64_t band_index = -1;
    uint32_t band_filled = 0;
    std::vector<uint8_t> fixed; // a row being swapped or re-signed before it is stored
    // Blocks on their way to the file, in the order they are written: each is compressed by a
    // task of its own, and whichever task finds the first blocks done writes them (one at a
    // time: `writing`). Guarded by flight_lock, as are the spare buffers.
    std::mutex flight_lock;
    std::condition_variable flight_room;
    std::deque<std::unique_ptr<Block>> flight;
    size_t max_flight = 1;
    bool writing = false;
    std::exception_ptr flight_error; // the first failure to compress or write a block
    uint64_t unsynced = 0; // bytes written since the system was last asked to write them out
    size_t work_bytes = 0; // of a coding buffer
    bool have_tables = false;
    std::unique_ptr<PreviewReducer> reducer;
    // The preview sums of strips are taken in the batch, on the workers (rows laid out as the
    // reducer reads them: one plane, no re-signing).
    bool reduce_in_batch = false;
    std::unique_ptr<KEXPipe> preview;
    // Buffers of written strips, for the next ones (no new pages to fault in and clear).
    std::vector<Buffer> spare;
    // Coding buffers and coded bytes, allocated here once rather than on the workers (whose freed
    // blocks the allocator keeps per thread).
    std::vector<Buffer> spare_work;
    std::vector<std::vector<uint8_t>> spare_coded;

    Buffer TakeBuffer(size_t size)
    {
        Buffer b;
        std::lock_guard<std::mutex> g(flight_lock);
        if (!spare.empty()) {
            b = std::move(spare.back());
            spare.pop_back();
        }
        b.resize(size);
        return b;
    }
    int32_t pw = 0, ph = 0;
    // The reduced levels of a pyramid page, largest first.
    std::vector<Level> levels;
    std::unique_ptr<SpillFile> spill;

    TiffWriter W() { return TiffWriter(*h); }

    void Check(bool ok, const char* what)
    {
        if (!ok)
            KEX_RAISE(-1, "KEXTiffWriter: %s ('%s')", what, path.c_str());
    }

    uint32_t BandRows(int64_t b) const
    {
        const int64_t start = b * int64_t(bh);
        return uint32_t(std::min<int64_t>(bh, int64_t(page.height) - start));
    }

    // Runs one step of the writer; a failure leaves it failed, and only destruction remains.
    template <typename F> void Step(F&& f)
    {
        if (failed)
            KEX_RAISE(-1, "TIFF: the writing of '%s' failed before", path.c_str());
        if (committed || !h)
            KEX_RAISE(-1, "KEXTiffWriter: '%s' is already committed", path.c_str());
        try {
            f();
        } catch (...) {
            failed = true;
            throw;
        }
    }

    void Begin(const KEXTiffPage& p);
    void Rows(const uint8_t* rows, int32_t count, size_t stride);
    void LevelRow(size_t l, int32_t k, const uint8_t* row);
    template <typename T> void SumInto(Level& v, const T* row, int32_t in_width) const;
    template <typename T> void MakeRow(Level& v, int32_t in_width, uint32_t rows) const;
    void StoreLevelRow(size_t l, int32_t j);
    void CompleteLevelBand(size_t l);
    void WriteLevels();
    void WriteExif(TiffWriter& w);
    void CompleteBand();
    void Submit(Block blk);
    void Process(Block& b);
    void WriteOut(Block& b);
    void Recycle(Block& b);
    // Waits until every block submitted is in the file; raises the first failure.
    void Drain();
    void RaiseFlightError();
    void Encode(Block& b) const;
    void End();
    void WritePreview();

    // Last, so that it is destroyed first: no task outlives what it works on.
    KEXTaskGroup tasks;
};

void KEXTiffWriter::Impl::Begin(const KEXTiffPage& p)
{
    Check(!in_page, "a page is already begun");
    if (p.width <= 0 || p.height <= 0)
        KEX_RAISE(-1, "TIFF: bad page size (%d x %d) for '%s'", p.width, p.height, path.c_str());
    const bool want_tiles = p.tile_width || p.tile_height;
    if (want_tiles
        && (p.tile_width == 0 || p.tile_height == 0 || p.tile_width % 16 || p.tile_height % 16
            || p.tile_width > 65536 || p.tile_height > 65536))
        KEX_RAISE(-1, "TIFF: tiles must be multiples of 16 pixels (%u x %u)", p.tile_width, p.tile_height);
    if (!want_tiles && p.rows_per_strip == 0)
        KEX_RAISE(-1, "TIFF: bad rows per strip (0)");
    PageLayout layout = ChooseLayout(p.type, p.options);
    const uint32_t c = layout.compression & 0xFFFF;
    if (c == COMPRESSION_JPEG && !want_tiles && p.rows_per_strip % 8 && p.rows_per_strip < uint32_t(p.height))
        KEX_RAISE(-1, "TIFF: JPEG strips need a multiple of 8 rows (%u)", p.rows_per_strip);

    page = p;
    page.palette = nullptr;
    page.preview_source = nullptr;
    L = layout;
    tiled = want_tiles;
    bw = tiled ? p.tile_width : uint32_t(p.width);
    bh = tiled ? p.tile_height : std::min<uint32_t>(p.rows_per_strip, uint32_t(p.height));
    planes = (!L.bilevel && PixelPlanar(L.type)) ? PixelSamples(L.type) : 1;
    const uint64_t pixel
        = L.bilevel ? 0 : uint64_t(PixelBytes(L.type)) * (planes > 1 ? 1 : PixelSamples(L.type));
    row_bytes = size_t(L.bilevel ? (uint64_t(p.width) + 7) / 8 : uint64_t(p.width) * pixel);
    block_row_bytes = tiled ? size_t(L.bilevel ? bw / 8 : uint64_t(bw) * pixel) : row_bytes;
    const uint64_t block_bytes = uint64_t(block_row_bytes) * bh;
    if (block_bytes > kextiff::MemoryLimit() || uint64_t(row_bytes) * bh > kextiff::MemoryLimit())
        KEX_RAISE(-1, "TIFF: a strip of %llu bytes is too large for '%s'", (unsigned long long)block_bytes,
            path.c_str());
    bands = uint32_t((uint64_t(p.height) + bh - 1) / bh);
    across = tiled ? uint32_t((uint64_t(p.width) + bw - 1) / bw) : 1;
    swap16 = !L.bilevel && PixelEndian16(p.type) && PixelBytes(p.type) == 2;
    big_endian = TIFFIsBigEndian(h->get()) != 0;
    rows_done = 0;
    band_index = -1;
    band_filled = 0;
    flight.clear();
    flight_error = nullptr;
    writing = false;
    unsynced = 0;
    have_tables = false;
    reducer.reset();
    reduce_in_batch = false;
    preview.reset();
    spare.clear();
    spare_work.clear();
    spare_coded.clear();
    {
        // Deflate codes a block in one go (libdeflate) only into a buffer that can hold it, as
        // big as libtiff makes its own; the other codecs flush a smaller one as it fills.
        const uint64_t block = uint64_t(block_row_bytes) * bh;
        const bool deflate = c == COMPRESSION_ADOBE_DEFLATE || c == COMPRESSION_DEFLATE;
        work_bytes = size_t(deflate ? std::max<uint64_t>(block + block / 10, 8192)
                                    : std::min<uint64_t>(block + 8192, uint64_t(1) << 20));
        // Its rows and its coded bytes, taken as half the rows (more when the data do not
        // compress, when the budget is passed for a while); the coding buffer is resident only
        // as far as the codec writes into it, which is the coded bytes' first home and counted
        // with them. Uncoded, its rows.
        const uint64_t per_block = c == COMPRESSION_NONE ? uint64_t(row_bytes) * bh : block + block / 2;
        // Enough to keep every thread compressing while the first in line is written; more only
        // holds memory.
        max_flight = size_t(std::clamp<uint64_t>(InFlightBytes() / std::max<uint64_t>(per_block, 1), 1,
            2 + 2 * uint64_t(std::max(1u, ThreadCount()))));
    }
    const bool averaged = !L.bilevel && PixelColorSpace(p.type) != KEX_CS_PALETTE && PixelBytes(p.type) <= 2
        && PixelBytes(p.type) >= 1;
    levels.clear();
    if (p.pyramid) {
        if (!tiled)
            KEX_RAISE(-1, "TIFF: the levels of a pyramid need a tiled page ('%s')", path.c_str());
        if (!averaged)
            KEX_RAISE(-1, "TIFF: no reduced levels can be made of %s pages ('%s')",
                L.bilevel ? "bilevel" : DescribePixelType(p.type).c_str(), path.c_str());
        const size_t spp = planes > 1 ? 1 : PixelSamples(L.type);
        for (const auto& [lw, lh] : LevelSizes(p.width, p.height, bw, bh)) {
            Level v;
            v.width = lw;
            v.height = lh;
            v.across = uint32_t((uint64_t(lw) + bw - 1) / bw);
            v.bands = uint32_t((uint64_t(lh) + bh - 1) / bh);
            v.plane_samples = size_t(lw) * spp;
            v.row_bytes = v.plane_samples * PixelBytes(L.type);
            v.sums.assign(v.plane_samples * planes, 0);
            v.row.resize(v.row_bytes * planes);
            v.tiles.resize(size_t(planes) * v.across * v.bands);
            levels.push_back(std::move(v));
        }
        if (!levels.empty()) {
            if (!spill)
                spill = std::make_unique<SpillFile>();
            spill->Open(file.TempPath(), path);
        }
    }
    in_page = true;

    TiffWriter w = W();
    TIFF* tif = h->get();
    if (p.options.preview && levels.empty() && PreviewSize(p.width, p.height, &pw, &ph)) {
        if (averaged) {
            reducer = std::make_unique<PreviewReducer>(p.type & ~(1u << 11), p.width, p.height, pw, ph);
            reduce_in_batch = !tiled && planes == 1 && !L.lab8;
        } else if (p.preview_source) {
            try {
                preview = MakePreview(*p.preview_source, pw, ph);
            } catch (const KEXError& e) {
                // A page whose pixels have no RGB preview is still saved, without one.
                TraceWarning("WriteTiff", "No preview: %s", e.Message().c_str());
                preview.reset();
            }
        }
    }
    const bool subpage = existing || pages > 0;
    w.Set(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, subpage ? FILETYPE_PAGE : 0), "SubfileType");
    SetLayoutTags(w, page, L, p.width, p.height, false);
    if (tiled) {
        w.Set(TIFFSetField(tif, TIFFTAG_TILEWIDTH, bw), "TileWidth");
        w.Set(TIFFSetField(tif, TIFFTAG_TILELENGTH, bh), "TileLength");
    } else {
        w.Set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip), "RowsPerStrip");
    }
    if (L.photometric == PHOTOMETRIC_PALETTE)
        SetColormap(w, p.palette);
    WriteTexts(w, page);
    if (!p.options.icc_profile.empty())
        w.Set(TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(p.options.icc_profile.size()),
                  p.options.icc_profile.data()),
            "ICCProfile");
    if (!p.exif.empty())
        WriteExif(w);
    if (!levels.empty()) {
        std::vector<uint64_t> zeros(levels.size(), 0);
        w.Set(TIFFSetField(tif, TIFFTAG_SUBIFD, uint16_t(levels.size()), zeros.data()), "SubIFD");
    } else if (preview || reducer) {
        uint64_t zero = 0;
        w.Set(TIFFSetField(tif, TIFFTAG_SUBIFD, uint16_t(1), &zero), "SubIFD");
    }
}

void KEXTiffWriter::Impl::Rows(const uint8_t* rows, int32_t count, size_t stride)
{
    Check(in_page, "no page is begun");
    RaiseFlightError();
    if (count < 0 || int64_t(rows_done) + count > page.height)
        KEX_RAISE(-1, "TIFF: %d more rows for a page of %d rows, %d given ('%s')", count, page.height,
            rows_done, path.c_str());
    const size_t in_bytes = L.bilevel ? row_bytes : size_t(row_bytes) * planes;
    const bool invert = L.bilevel && page.type != KEX_PT_BILEVEL_MINWHITE;
    const uint32_t n = L.bilevel ? 1 : PixelSamples(L.type);
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* src = rows + size_t(i) * stride;
        const int32_t k = page.bottom_up ? page.height - 1 - rows_done : rows_done;
        const int64_t b = k / int64_t(bh);
        if (b != band_index) {
            band_index = b;
            band_filled = 0;
            // Tiles are whole at the page's edge: the rows below the page are zero.
            const uint32_t rows = BandRows(b);
            band.resize(planes);
            for (auto& plane : band) {
                plane = TakeBuffer((tiled ? bh : rows) * row_bytes);
                if (tiled && rows < bh)
                    std::memset(plane.data() + size_t(rows) * row_bytes, 0, size_t(bh - rows) * row_bytes);
            }
        }
        const size_t r = size_t(k - b * int64_t(bh));
        if (swap16 || L.lab8 || invert) {
            fixed.assign(src, src + in_bytes);
            uint8_t* d = fixed.data();
            if (swap16)
                for (size_t j = 0; j + 1 < in_bytes; j += 2)
                    std::swap(d[j], d[j + 1]);
            if (invert)
                for (size_t j = 0; j < in_bytes; ++j)
                    d[j] = uint8_t(~d[j]);
            if (reducer && !reduce_in_batch)
                reducer->Add(k, d);
            if (!levels.empty())
                LevelRow(0, k, d);
            if (L.lab8) {
                // The library's Lab offsets a* and b*; CIELab stores them signed.
                const bool planar = planes > 1;
                for (int32_t x = 0; x < page.width; ++x)
                    for (int c = 1; c <= 2; ++c)
                        d[planar ? size_t(c) * size_t(page.width) + size_t(x) : size_t(x) * n + size_t(c)]
                            ^= 0x80;
            }
            src = d;
        } else {
            if (reducer && !reduce_in_batch)
                reducer->Add(k, src);
            if (!levels.empty())
                LevelRow(0, k, src);
        }
        for (uint32_t pl = 0; pl < planes; ++pl)
            std::memcpy(band[pl].data() + r * row_bytes, src + size_t(pl) * row_bytes, row_bytes);
        ++rows_done;
        if (++band_filled == BandRows(b))
            CompleteBand();
    }
}

// Row k of the level above level l (the page for level 0), in the file's samples before Lab is
// re-signed, is summed into the level's row k / 2; once every row it covers is in, the row is
// made and goes on to the next level and into the level's row of tiles.
void KEXTiffWriter::Impl::LevelRow(size_t l, int32_t k, const uint8_t* row)
{
    Level& v = levels[l];
    const int32_t in_width = l ? levels[l - 1].width : page.width;
    const int32_t in_height = l ? levels[l - 1].height : page.height;
    const int32_t j = k / 2;
    if (v.gathering != j) {
        std::fill(v.sums.begin(), v.sums.end(), 0u);
        v.gathering = j;
        v.gathered = 0;
    }
    const bool wide = PixelBytes(L.type) == 2;
    if (wide)
        SumInto(v, reinterpret_cast<const uint16_t*>(row), in_width);
    else
        SumInto(v, row, in_width);
    const uint32_t covered = uint32_t(std::min<int32_t>(2, in_height - 2 * j));
    if (uint32_t(++v.gathered) < covered)
        return;
    if (wide)
        MakeRow<uint16_t>(v, in_width, covered);
    else
        MakeRow<uint8_t>(v, in_width, covered);
    v.gathering = -1;
    if (l + 1 < levels.size())
        LevelRow(l + 1, j, v.row.data());
    StoreLevelRow(l, j);
}

template <typename T> void KEXTiffWriter::Impl::SumInto(Level& v, const T* row, int32_t in_width) const
{
    const size_t spp = planes > 1 ? 1 : PixelSamples(L.type);
    const size_t in_plane = size_t(in_width) * spp;
    const int32_t pairs = in_width / 2; // output pixels with two input pixels across
    for (uint32_t pl = 0; pl < planes; ++pl) {
        const T* in = row + size_t(pl) * in_plane;
        uint32_t* out = v.sums.data() + size_t(pl) * v.plane_samples;
        if (spp == 3) {
            for (int32_t x = 0; x < pairs; ++x, in += 6, out += 3) {
                out[0] += uint32_t(in[0]) + in[3];
                out[1] += uint32_t(in[1]) + in[4];
                out[2] += uint32_t(in[2]) + in[5];
            }
        } else {
            for (int32_t x = 0; x < pairs; ++x, in += 2 * spp, out += spp)
                for (size_t s = 0; s < spp; ++s)
                    out[s] += uint32_t(in[s]) + in[s + spp];
        }
        if (in_width % 2)
            for (size_t s = 0; s < spp; ++s)
                out[s] += in[s];
    }
}

template <typename T> void KEXTiffWriter::Impl::MakeRow(Level& v, int32_t in_width, uint32_t rows) const
{
    const size_t spp = planes > 1 ? 1 : PixelSamples(L.type);
    const size_t full = size_t(in_width / 2) * spp; // samples of pixels with two across
    for (uint32_t pl = 0; pl < planes; ++pl) {
        const uint32_t* sum = v.sums.data() + size_t(pl) * v.plane_samples;
        T* out = reinterpret_cast<T*>(v.row.data()) + size_t(pl) * v.plane_samples;
        const uint32_t n = 2 * rows;
        for (size_t i = 0; i < full; ++i)
            out[i] = T((sum[i] + n / 2) / n);
        for (size_t i = full; i < v.plane_samples; ++i) // the last column of an odd width
            out[i] = T((sum[i] + rows / 2) / rows);
    }
}

void KEXTiffWriter::Impl::StoreLevelRow(size_t l, int32_t j)
{
    Level& v = levels[l];
    const int64_t b = j / int64_t(bh);
    if (b != v.band_index) {
        v.band_index = b;
        v.band_filled = 0;
        v.band.resize(planes);
        for (auto& plane : v.band)
            plane.assign(size_t(bh) * v.row_bytes, 0); // rows below the level stay zero
    }
    const size_t r = size_t(j - b * int64_t(bh));
    for (uint32_t pl = 0; pl < planes; ++pl) {
        uint8_t* d = v.band[pl].data() + r * v.row_bytes;
        std::memcpy(d, v.row.data() + size_t(pl) * v.row_bytes, v.row_bytes);
        if (L.lab8) {
            // The library's Lab offsets a* and b*; CIELab stores them signed.
            const size_t n = PixelSamples(L.type);
            for (int32_t x = 0; x < v.width; ++x)
                for (size_t c = 1; c <= 2; ++c)
                    if (planes == 1)
                        d[size_t(x) * n + c] ^= 0x80;
                    else if (pl == c)
                        d[size_t(x)] ^= 0x80;
        }
    }
    const uint32_t rows = uint32_t(std::min<int64_t>(bh, int64_t(v.height) - b * int64_t(bh)));
    if (++v.band_filled == rows)
        CompleteLevelBand(l);
}

void KEXTiffWriter::Impl::CompleteLevelBand(size_t l)
{
    Level& v = levels[l];
    const uint32_t b = uint32_t(v.band_index);
    const size_t tile_row = block_row_bytes;
    for (uint32_t pl = 0; pl < planes; ++pl)
        for (uint32_t t = 0; t < v.across; ++t) {
            Block blk;
            blk.level = uint32_t(l + 1);
            blk.index = pl * v.bands * v.across + b * v.across + t;
            blk.plane = uint16_t(pl);
            blk.rows = bh;
            blk.raw = TakeBuffer(size_t(bh) * tile_row);
            const size_t at = size_t(t) * tile_row;
            const size_t len = std::min(tile_row, v.row_bytes - at);
            for (uint32_t r = 0; r < bh; ++r) {
                uint8_t* d = blk.raw.data() + size_t(r) * tile_row;
                std::memcpy(d, v.band[pl].data() + size_t(r) * v.row_bytes + at, len);
                if (len < tile_row)
                    std::memset(d + len, 0, tile_row - len);
            }
            Submit(std::move(blk));
        }
    v.band.clear();
    v.band_index = -1;
}

void KEXTiffWriter::Impl::CompleteBand()
{
    const uint32_t b = uint32_t(band_index);
    for (uint32_t pl = 0; pl < planes; ++pl) {
        if (!tiled) {
            Block blk;
            blk.index = pl * bands + b;
            blk.plane = uint16_t(pl);
            blk.rows = BandRows(b);
            blk.first_row = int32_t(b * bh);
            blk.raw = std::move(band[pl]);
            Submit(std::move(blk));
            continue;
        }
        for (uint32_t t = 0; t < across; ++t) {
            Block blk;
            blk.index = pl * bands * across + b * across + t;
            blk.plane = uint16_t(pl);
            blk.rows = bh;
            blk.raw = TakeBuffer(size_t(bh) * block_row_bytes);
            const size_t at = size_t(t) * block_row_bytes;
            const size_t len = std::min(block_row_bytes, row_bytes - at);
            for (uint32_t r = 0; r < bh; ++r) {
                uint8_t* d = blk.raw.data() + size_t(r) * block_row_bytes;
                std::memcpy(d, band[pl].data() + size_t(r) * row_bytes + at, len);
                if (len < block_row_bytes) // beyond the page's right edge
                    std::memset(d + len, 0, block_row_bytes - len);
            }
            Submit(std::move(blk));
        }
    }
    if (tiled) {
        std::lock_guard<std::mutex> g(flight_lock);
        for (auto& plane : band)
            spare.push_back(std::move(plane));
    }
    band.clear();
    band_index = -1;
}

namespace {

// Horizontal differencing (Predictor 2) of every row of a block, in place, as libtiff's
// predictor does it for data in the machine's byte order: each sample less the one a pixel to
// its left (`stride` samples), modulo the sample range.
template <typename T> void Difference(uint8_t* data, size_t rows, size_t row_samples, size_t stride)
{
    constexpr size_t kLanes = 32 / sizeof(T);
    for (size_t r = 0; r < rows; ++r) {
        T* v = reinterpret_cast<T*>(data) + r * row_samples;
        size_t i = row_samples;
        // From the end, a block of samples at a time (in vector registers): a block's samples
        // and those a pixel to their left are all loaded before any difference is stored, and
        // every sample left of the block is still unchanged.
        while (i >= stride + kLanes) {
            i -= kLanes;
            T a[kLanes], b[kLanes];
            std::memcpy(a, v + i, sizeof a);
            std::memcpy(b, v + i - stride, sizeof b);
            for (size_t k = 0; k < kLanes; ++k)
                a[k] = T(a[k] - b[k]);
            std::memcpy(v + i, a, sizeof a);
        }
        while (i-- > stride)
            v[i] = T(v[i] - v[i - stride]);
    }
}

constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

} // namespace

void KEXTiffWriter::Impl::Encode(Block& b) const
{
    const uint32_t c = L.compression & 0xFFFF;
    auto eh = TiffHandle::OpenMemoryWrite(big_endian, std::move(b.coded));
    if (!eh)
        KEX_RAISE(-1, "TIFF: cannot write '%s': cannot compress block %u (%s)", h->Name().c_str(), b.index,
            TiffHandle::LastOpenError().c_str());
    TiffWriter w(*eh);
    TIFF* t = eh->get();
    const uint32_t width = tiled ? bw : uint32_t(page.width);
    w.Set(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width), "ImageWidth");
    w.Set(TIFFSetField(t, TIFFTAG_IMAGELENGTH, b.rows), "ImageLength");
    PageLayout coding = L;
    const uint32_t sample_bytes = L.bilevel ? 0 : PixelBytes(L.type);
    if ((L.compression & 0x10000) && big_endian == kHostBigEndian
        && (sample_bytes == 1 || sample_bytes == 2)) {
        // The differencing is done here, on the block that is ours to change, rather than by
        // libtiff on a copy of it; the codec then sees the same bytes.
        const size_t stride = planes > 1 ? 1 : PixelSamples(L.type);
        const size_t row_samples = size_t(width) * stride;
        if (sample_bytes == 1)
            Difference<uint8_t>(b.raw.data(), b.rows, row_samples, stride);
        else
            Difference<uint16_t>(b.raw.data(), b.rows, row_samples, stride);
        coding.compression &= ~0x10000u;
    }
    SetCodecTags(w, coding, false);
    if (tiled) {
        w.Set(TIFFSetField(t, TIFFTAG_TILEWIDTH, bw), "TileWidth");
        w.Set(TIFFSetField(t, TIFFTAG_TILELENGTH, bh), "TileLength");
    } else {
        w.Set(TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, b.rows), "RowsPerStrip");
    }
    if (!TIFFWriteBufferSetup(t, b.work.data(), tmsize_t(b.work.size())))
        w.Fail("buffer");
    // The block is the only strip (or tile) of its plane in this file.
    const tmsize_t r = tiled ? TIFFWriteEncodedTile(t, b.plane, b.raw.data(), tmsize_t(b.raw.size()))
                             : TIFFWriteEncodedStrip(t, b.plane, b.raw.data(), tmsize_t(b.raw.size()));
    if (r < 0 || eh->ErrorCount())
        KEX_RAISE(-1, "TIFF: cannot write '%s': cannot compress block %u (%s)", h->Name().c_str(), b.index,
            eh->LastError().c_str());
    b.offset = TIFFGetStrileOffset(t, b.plane);
    b.size = TIFFGetStrileByteCount(t, b.plane);
    if (c == COMPRESSION_JPEG) {
        uint32_t n = 0;
        void* tables = nullptr;
        if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &n, &tables) && tables && n)
            b.jpeg_tables.assign(static_cast<uint8_t*>(tables), static_cast<uint8_t*>(tables) + n);
    }
    std::vector<uint8_t>& bytes = eh->MemoryBytes();
    if (b.offset + b.size > bytes.size())
        KEX_RAISE(-1, "TIFF: cannot write '%s': block %u was not coded", h->Name().c_str(), b.index);
    b.coded = std::move(bytes);
    eh->Discard();
}

void KEXTiffWriter::Impl::RaiseFlightError()
{
    std::exception_ptr e;
    {
        std::lock_guard<std::mutex> g(flight_lock);
        e = flight_error;
    }
    if (e)
        std::rethrow_exception(e);
}

void KEXTiffWriter::Impl::Submit(Block blk)
{
    const bool coded = (L.compression & 0xFFFF) != COMPRESSION_NONE;
    auto b = std::make_unique<Block>(std::move(blk));
    Block* at = b.get();
    {
        std::unique_lock<std::mutex> g(flight_lock);
        if (coded) {
            auto take = [](auto& pool, size_t size, bool fill) {
                typename std::remove_reference_t<decltype(pool)>::value_type v;
                if (!pool.empty()) {
                    v = std::move(pool.back());
                    pool.pop_back();
                }
                if (fill)
                    v.resize(size);
                else
                    v.reserve(size);
                return v;
            };
            // Allocated here rather than on the workers (whose freed blocks the allocator keeps
            // per thread).
            at->work = take(spare_work, work_bytes, true);
            at->coded = take(spare_coded, at->raw.size() + at->raw.size() / 10 + 65536, false);
        }
        // The first in line is always being written or about to be: waiting for room is waiting
        // for the file.
        flight_room.wait(g, [&] { return flight.size() < max_flight || flight_error; });
        if (flight_error)
            std::rethrow_exception(flight_error);
        flight.push_back(std::move(b));
    }
    tasks.Run([this, at] { Process(*at); });
}

void KEXTiffWriter::Impl::Process(Block& b)
{
    const bool coded = (L.compression & 0xFFFF) != COMPRESSION_NONE;
    try {
        if (reducer && reduce_in_batch)
            b.preview = reducer->Sum(b.first_row, int32_t(b.rows), b.raw.data(), row_bytes);
        if (coded)
            Encode(b);
    } catch (...) {
        b.error = std::current_exception();
    }
    std::unique_lock<std::mutex> g(flight_lock);
    b.done = true;
    if (writing)
        return; // the task writing now finds this block done when it comes to it
    writing = true;
    while (!flight.empty() && flight.front()->done && !flight_error) {
        Block& next = *flight.front();
        g.unlock();
        std::exception_ptr failed = next.error;
        if (!failed) {
            try {
                WriteOut(next);
            } catch (...) {
                failed = std::current_exception();
            }
        }
        g.lock();
        if (failed)
            flight_error = failed;
        std::unique_ptr<Block> gone = std::move(flight.front());
        flight.pop_front();
        Recycle(*gone);
        flight_room.notify_all();
    }
    writing = false;
}

void KEXTiffWriter::Impl::WriteOut(Block& b)
{
    const bool coded = (L.compression & 0xFFFF) != COMPRESSION_NONE;
    if (reducer && reduce_in_batch)
        reducer->Merge(b.preview);
    TiffWriter w = W();
    TIFF* tif = h->get();
    if (coded && (L.compression & 0xFFFF) == COMPRESSION_JPEG && !have_tables) {
        // Every strip is coded with the same tables (libtiff's defaults); the file keeps them once.
        // A level's first tile may be done before the page's: only the page's own give them.
        if (b.level == 0) {
            if (!b.jpeg_tables.empty())
                w.Set(TIFFSetField(
                          tif, TIFFTAG_JPEGTABLES, uint32_t(b.jpeg_tables.size()), b.jpeg_tables.data()),
                    "JPEGTables");
            have_tables = true;
        }
    }
    uint8_t* data = coded ? b.coded.data() + b.offset : b.raw.data();
    const tmsize_t size = tmsize_t(coded ? b.size : b.raw.size());
    if (b.level) {
        // A level's tile waits beside the file until the page's directory is written.
        Level& v = levels[b.level - 1];
        v.tiles[b.index] = { spill->Append(data, size_t(size), path), uint64_t(size) };
        if (v.jpeg_tables.empty() && !b.jpeg_tables.empty())
            v.jpeg_tables = b.jpeg_tables;
        return;
    }
    const tmsize_t r
        = tiled ? TIFFWriteRawTile(tif, b.index, data, size) : TIFFWriteRawStrip(tif, b.index, data, size);
    if (r != size)
        w.Fail(KexFormat(tiled ? "tile %u" : "strip %u", b.index));
    // Starts the system's writing of what the file holds so far while the next rows are made,
    // so that the sync of the commit finds little left to wait for. Only a hint: a failure to
    // write shows at that sync.
    unsynced += uint64_t(size);
    if (unsynced >= (uint64_t(4) << 20)) {
        unsynced = 0;
        if (const int fd = TIFFFileno(tif); fd >= 0)
            sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

void KEXTiffWriter::Impl::Recycle(Block& b)
{
    if (spare.size() < max_flight + planes && !b.raw.empty())
        spare.push_back(std::move(b.raw));
    if (!b.work.empty())
        spare_work.push_back(std::move(b.work));
    if (b.coded.capacity())
        spare_coded.push_back(std::move(b.coded));
}

void KEXTiffWriter::Impl::Drain()
{
    tasks.Wait();
    RaiseFlightError();
    if (const int fd = TIFFFileno(h->get()); fd >= 0 && unsynced > 0)
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    unsynced = 0;
}

void KEXTiffWriter::Impl::WritePreview()
{
    TiffWriter w = W();
    TIFF* tif = h->get();
    PageLayout P;
    P.type = KEX_PT_RGBA_8;
    P.photometric = PHOTOMETRIC_RGB;
    P.compression = 0x10008;
    w.Set(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE), "SubfileType");
    SetLayoutTags(w, page, P, preview->Width(), preview->Height(), true);
    w.Set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(preview->Height())), "RowsPerStrip");
    KEXScanLine line(KEX_PT_RGBA_8, preview->Width());
    KEXReadGuard reading(*preview);
    const int32_t height = preview->Height();
    for (int32_t k = 0; k < height; ++k) {
        preview->Read(line, 0, height - 1 - k);
        if (TIFFWriteScanline(tif, line.Data(), uint32_t(k), 0) < 0)
            w.Fail(KexFormat("row %d", k));
    }
    reading.Done();
    if (!TIFFWriteDirectory(tif))
        w.Fail("preview directory");
}

// The EXIF and GPS directories of the page's EXIF block, appended to the file before any of the
// page's data; the page's tags point at them. A block that has neither is left out.
void KEXTiffWriter::Impl::WriteExif(TiffWriter& w)
{
    TIFF* tif = h->get();
    const thandle_t fd = TIFFClientdata(tif);
    const TIFFSeekProc seek = TIFFGetSeekProc(tif);
    const TIFFReadWriteProc write = TIFFGetWriteProc(tif);
    uint64_t end = seek(fd, 0, SEEK_END);
    if (end == uint64_t(-1))
        w.Fail("EXIF directory");
    kextiff::ExifDirectories dirs;
    std::string why;
    if (!kextiff::LayOutExifDirectories(
            page.exif, end + end % 2, big_endian, TIFFIsBigTIFF(tif) != 0, &dirs, &why)) {
        TraceWarning("WriteTiff", "EXIF block of '%s' left out: %s", path.c_str(), why.c_str());
        return;
    }
    if (end % 2)
        dirs.bytes.insert(dirs.bytes.begin(), uint8_t(0));
    if (write(fd, dirs.bytes.data(), tmsize_t(dirs.bytes.size())) != tmsize_t(dirs.bytes.size()))
        w.Fail("EXIF directory");
    if (dirs.exif)
        w.Set(TIFFSetField(tif, TIFFTAG_EXIFIFD, dirs.exif), "ExifIFD");
    if (dirs.gps)
        w.Set(TIFFSetField(tif, TIFFTAG_GPSIFD, dirs.gps), "GPSIFD");
}

// The levels' directories, the SubIFDs the page's directory announced, each with its tiles as
// they were coded.
void KEXTiffWriter::Impl::WriteLevels()
{
    TiffWriter w = W();
    TIFF* tif = h->get();
    std::vector<uint8_t> data;
    for (Level& v : levels) {
        w.Set(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE), "SubfileType");
        // The same physical size: the resolution goes down with the level's size.
        KEXTiffPage lp;
        lp.resolution_known = page.resolution_known;
        lp.orientation = page.orientation;
        lp.x_resolution = page.x_resolution * double(v.width) / double(page.width);
        lp.y_resolution = page.y_resolution * double(v.height) / double(page.height);
        if (!page.resolution_known || !(page.x_resolution > 0) || !(page.y_resolution > 0)) {
            lp.resolution_known = true;
            lp.x_resolution = 96.0 * double(v.width) / double(page.width);
            lp.y_resolution = (page.x_resolution > 0 && page.y_resolution > 0
                                      ? 96.0 * page.y_resolution / page.x_resolution
                                      : 96.0)
                * double(v.height) / double(page.height);
        }
        SetLayoutTags(w, lp, L, v.width, v.height, false);
        w.Set(TIFFSetField(tif, TIFFTAG_TILEWIDTH, bw), "TileWidth");
        w.Set(TIFFSetField(tif, TIFFTAG_TILELENGTH, bh), "TileLength");
        w.Set(TIFFSetField(tif, TIFFTAG_SOFTWARE, kSoftware), "Software");
        if (!page.options.icc_profile.empty())
            w.Set(TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(page.options.icc_profile.size()),
                      page.options.icc_profile.data()),
                "ICCProfile");
        if (!v.jpeg_tables.empty())
            w.Set(TIFFSetField(tif, TIFFTAG_JPEGTABLES, uint32_t(v.jpeg_tables.size()), v.jpeg_tables.data()),
                "JPEGTables");
        for (size_t i = 0; i < v.tiles.size(); ++i) {
            data.resize(size_t(v.tiles[i].size));
            spill->Read(v.tiles[i].at, data.data(), data.size(), path);
            if (TIFFWriteRawTile(tif, uint32_t(i), data.data(), tmsize_t(data.size()))
                != tmsize_t(data.size()))
                w.Fail(KexFormat("tile %zu of the level of %d x %d", i, v.width, v.height));
        }
        if (!TIFFWriteDirectory(tif))
            w.Fail("level directory");
    }
    spill->Reset();
}

void KEXTiffWriter::Impl::End()
{
    Check(in_page, "no page is begun");
    if (rows_done != page.height)
        KEX_RAISE(-1, "TIFF: the page of '%s' has %d of its %d rows", path.c_str(), rows_done, page.height);
    Drain();
    TiffWriter w = W();
    if (!TIFFWriteDirectory(h->get()))
        w.Fail("directory");
    if (reducer) {
        try {
            preview = reducer->Finish(page.x_resolution, page.y_resolution, page.options.icc_profile);
        } catch (const KEXError& e) {
            // The SubIFD is announced: it gets a plain grey preview rather than none.
            TraceWarning("WriteTiff", "No preview colours: %s", e.Message().c_str());
            preview = CreatePipe(KEX_PT_RGBA_8, pw, ph);
        }
        reducer.reset();
    }
    if (preview)
        WritePreview();
    preview.reset();
    if (!levels.empty())
        WriteLevels();
    levels.clear();
    in_page = false;
    ++pages;
}

// ---- KEXTiffWriter -----------------------------------------------------------------------------

KEXTiffWriter::KEXTiffWriter(const std::string& path, bool append, uint64_t expected_bytes)
    : impl_(std::make_unique<Impl>())
{
    Impl& m = *impl_;
    m.path = path;
    m.existing = append && IsRegularFile(path);
    // The pages go to a temporary file beside the target (a copy of it when appending), which
    // replaces the target only when the whole save succeeded.
    m.file = SaveAtomically(path);
    if (!m.file)
        KEX_RAISE(-1, "TIFF: cannot create a temporary file beside '%s': %s", path.c_str(),
            m.file.ErrorText().c_str());
    const std::string& temp = m.file.TempPath();
    if (m.existing) {
        std::error_code ec;
        std::filesystem::copy_file(path, temp, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec)
            KEX_RAISE(-1, "TIFF: cannot copy '%s' to append to it: %s", path.c_str(), ec.message().c_str());
    }
    // Classic TIFF addresses 4 GiB; larger files need BigTIFF.
    const char* mode = m.existing ? "a" : expected_bytes > (uint64_t(3) << 30) ? "w8" : "w";
    m.h = TiffHandle::OpenWrite(temp, mode);
    if (!m.h)
        KEX_RAISE(-1, "TIFF: cannot write '%s': %s", path.c_str(), TiffHandle::LastOpenError().c_str());
}

KEXTiffWriter::~KEXTiffWriter()
{
    // Nothing is written any more; an uncommitted file is dropped with its temporary (the
    // AtomicFile removes it).
    impl_->tasks.WaitQuietly();
    if (impl_->h)
        impl_->h->Discard();
}

void KEXTiffWriter::BeginPage(const KEXTiffPage& page)
{
    impl_->Step([&] { impl_->Begin(page); });
}

void KEXTiffWriter::WriteRows(const uint8_t* rows, int32_t count, size_t stride)
{
    impl_->Step([&] { impl_->Rows(rows, count, stride); });
}

void KEXTiffWriter::WriteRow(const KEXScanLine& line)
{
    impl_->Step([&] {
        const size_t need = impl_->L.bilevel ? impl_->row_bytes : impl_->row_bytes * impl_->planes;
        if (impl_->in_page && line.Size() < need)
            KEX_RAISE(-1, "KEXTiffWriter: a row of %zu bytes for rows of %zu", line.Size(), need);
        impl_->Rows(line.Data(), 1, line.Size());
    });
}

void KEXTiffWriter::EndPage()
{
    impl_->Step([&] { impl_->End(); });
}

void KEXTiffWriter::Commit()
{
    Impl& m = *impl_;
    m.Step([&] {
        m.Check(!m.in_page, "the page is not ended");
        m.Check(m.pages > 0, "no page was written");
        const bool closed = m.h->Close();
        const std::string why = m.h->LastError();
        m.h.reset();
        if (!closed)
            KEX_RAISE(-1, "TIFF: cannot write '%s': %s", m.path.c_str(), why.c_str());
        if (!m.file.Commit())
            KEX_RAISE(-1, "TIFF: cannot replace '%s'", m.path.c_str());
        m.committed = true;
    });
}

int KEXTiffWriter::PagesWritten() const
{
    return impl_->pages;
}

int32_t KEXTiffWriter::RowsWritten() const
{
    return impl_->in_page ? impl_->rows_done : 0;
}

// ---- feeding pipes ---------------------------------------------------------------------------

KEXTiffPage TiffPageOf(KEXPipe& pipe, const KEXTiffWriteOptions& options)
{
    KEXTiffPage p;
    p.width = pipe.Width();
    p.height = pipe.Height();
    p.options = options;
    if (pipe.StorageKind() == KEX_STORAGE_BITMAPPED) {
        p.type = static_cast<BitmappedPipe&>(pipe).MinIsWhite() ? KEX_PT_BILEVEL_MINWHITE : KEX_PT_BILEVEL;
    } else {
        if (PixelColorSpace(pipe.RowType()) == KEX_CS_MONO)
            KEX_RAISE(-1, "TIFF: Unsupported color space (colorspace %u)", PixelColorSpace(pipe.RowType()));
        p.type = pipe.RowType();
    }
    p.resolution_known = pipe.GetResolution(&p.x_resolution, &p.y_resolution) != 0;
    p.document_name = pipe.DocumentName();
    p.page_name = pipe.PageName();
    p.description = pipe.ImageDescription();
    p.date_time = pipe.DateTime();
    p.model = pipe.Model();
    p.palette = pipe.GetPalette();
    const uint32_t bytes = PixelBytes(p.type);
    if (pipe.StorageKind() == KEX_STORAGE_BITMAPPED || PixelColorSpace(p.type) == KEX_CS_PALETTE || bytes < 1
        || bytes > 2)
        p.preview_source = &pipe;
    return p;
}

void WriteTiffPage(KEXTiffWriter& writer, KEXPipe& pipe, const KEXTiffWriteOptions& options)
{
    writer.BeginPage(TiffPageOf(pipe, options));
    const int32_t width = pipe.Width(), height = pipe.Height();
    if (pipe.StorageKind() == KEX_STORAGE_BITMAPPED) {
        auto& bp = static_cast<BitmappedPipe&>(pipe);
        const size_t packed = (size_t(width) + 7) / 8;
        pipe.ProgressBegin();
        for (int32_t k = 0; k < height; ++k) {
            writer.WriteRows(bp.StorageRow(bp.MapRow(height - 1 - k)), 1, packed);
            pipe.ProgressStep(height, k);
        }
        pipe.ProgressEnd();
        writer.EndPage();
        return;
    }
    KEXReadGuard reading(pipe);
    pipe.ProgressBegin();
    try {
        // Blocks of about 4 MiB of rows, the next read while one is written.
        const size_t row = KEXScanLine(pipe.RowType(), width).Size();
        KEXRowReadAhead lines(
            pipe, int32_t(std::clamp<size_t>((size_t(4) << 20) / std::max<size_t>(row, 1), 1, 256)));
        while (const int32_t n = lines.Next()) {
            for (int32_t i = 0; i < n; ++i) {
                writer.WriteRow(lines.Line(i));
                pipe.ProgressStep(height, lines.First() + i);
            }
        }
    } catch (...) {
        pipe.ProgressEnd();
        throw;
    }
    pipe.ProgressEnd();
    reading.Done();
    writer.EndPage();
}

int WriteTiff(const std::string& path, KEXPipe& pipe, KEXPropBank* owner)
{
    return WriteTiff(path, pipe, TiffWriteOptionsFrom(owner));
}

int WriteTiff(const std::string& path, KEXPipe& pipe, const KEXTiffWriteOptions& options)
{
    if (pipe.Width() <= 0 || pipe.Height() <= 0)
        KEX_RAISE(-1, "TIFF: cannot write an empty image to '%s'", path.c_str());
    // Checked before any file is touched.
    ChooseLayout(TiffPageOf(pipe, options).type, options);
    const uint64_t raw = uint64_t(pipe.Width()) * uint64_t(pipe.Height())
        * std::max<uint64_t>(1, PixelSamples(pipe.GetPixelType()) * PixelBytes(pipe.GetPixelType()));
    KEXTiffWriter writer(path, !options.replace, raw);
    WriteTiffPage(writer, pipe, options);
    writer.Commit();
    return 1;
}
