#include "imagefiles/kextiff.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "config/kexprop.h"
#include "foundation/kexatomicfile.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "imagefiles/internal/kexdecode.h"
#include "imagefiles/internal/kexprofiles.h"
#include "imagefiles/internal/kextiffdir.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexfmap.h"
#include "pipes/kexguard.h"
#include "pipes/kextilep.h"

using kextiff::KEXPyramid;
using kextiff::TiffBlockReader;
using kextiff::TiffDirectory;
using kextiff::TiffHandle;

namespace {

// ---- the tile cache over strips and tiles --------------------------------------------------

class KEXTiffTileCache final : public KEXTileCache {
public:
    KEXTiffTileCache(TiffHandle& tiff, const TiffDirectory& dir)
        : KEXTileCache(int32_t(dir.width), int32_t(dir.height), int32_t(dir.tile_width),
            int32_t(dir.tile_height), size_t(dir.block_bytes), 0)
        , reader_(tiff, dir)
    {
    }

    int TileEvent(int event, KEXTile& tile) override
    {
        switch (event) {
        case KEX_TILE_LOAD:
        case KEX_TILE_CREATE:
            // TIFF strip and tile numbers are the cache's tile indexes.
            tile.position = tile.index + 1;
            reader_.Read(uint32_t(tile.index), tile.data);
            return 1;
        case KEX_TILE_WRITE:
            KEX_RAISE(-1, "KEXTiffPipe: the pipe of a TIFF file is read-only");
        default:
            return 0;
        }
    }

private:
    TiffBlockReader reader_;
};

// ---- pyramid level choice shared by both pipes ---------------------------------------------

// The level to read for a request at `scale` of the full width, or null when the full image
// itself is needed (scale >= 1, or no smaller level is large enough).
const KEXPyramid* ChooseLevel(const std::vector<KEXPyramid>& levels, int32_t full_width, double scale)
{
    for (const KEXPyramid& p : levels) {
        if (p.width >= full_width)
            return nullptr;
        if (double(p.width) / double(full_width) > scale)
            return &p;
    }
    return nullptr;
}

void RaiseReadOnly()
{
    KEX_RAISE(-1, "KEXTiffPipe: the pipe of a TIFF file is read-only");
}

class KEXTiffPipe final : public _KEXTiledPipe {
public:
    KEXTiffPipe(KEXTiffFile& file, const TiffDirectory& dir)
        : _KEXTiledPipe(dir.pixel.type, int32_t(dir.width), int32_t(dir.height))
        , file_(file)
        , dir_(dir)
    {
    }
    ~KEXTiffPipe() override { KEXTiffPipe::Free(); }

    int Allocate() override
    {
        switch (dir_.orientation) {
        case ORIENTATION_TOPLEFT:
            SetOrientation(0);
            break;
        case ORIENTATION_BOTLEFT:
            SetOrientation(2);
            break;
        default:
            KEX_RAISE(-1, "Unhandled orientation: %d", int(dir_.orientation));
        }
        if (PixelColorSpace(GetPixelType()) == KEX_CS_PALETTE) {
            std::vector<uint16_t> r = dir_.colormap_r, g = dir_.colormap_g, b = dir_.colormap_b;
            if (!dir_.has_colormap) {
                file_.Handle().ReportError(
                    file_.Handle().Name().c_str(), "Missing required \"Colormap\" tag");
                r.resize(256);
                for (int i = 0; i < 256; ++i)
                    r[size_t(i)] = uint16_t(i);
                g = b = r;
            }
            bool eight = true;
            for (int i = 0; i < 256; ++i)
                eight = eight && r[size_t(i)] < 256 && g[size_t(i)] < 256 && b[size_t(i)] < 256;
            auto pal = std::make_unique<KEXPalette>(eight ? KEX_PT_BGR_8 : KEX_PT_BGR_16);
            uint8_t* d = pal->entries.Data();
            for (int i = 0; i < 256; ++i) {
                if (eight) {
                    d[i * 3] = uint8_t(b[size_t(i)]);
                    d[i * 3 + 1] = uint8_t(g[size_t(i)]);
                    d[i * 3 + 2] = uint8_t(r[size_t(i)]);
                } else {
                    uint16_t e[3] = { b[size_t(i)], g[size_t(i)], r[size_t(i)] };
                    std::memcpy(d + i * 6, e, 6);
                }
            }
            SetPalette(std::move(pal));
        }
        SetCache(std::make_unique<KEXTiffTileCache>(file_.Handle(), dir_));
        return 1;
    }

    int Write(KEXScanLine&, int32_t, int32_t) override
    {
        RaiseReadOnly();
        return 0;
    }
    int RequestTile(uint8_t** data, int32_t column, int32_t row, int mode) override
    {
        if (mode == 1)
            RaiseReadOnly();
        return _KEXTiledPipe::RequestTile(data, column, row, mode);
    }

    int ResizeTo(KEXPipe& dest, const KEXFilter* fx, const KEXFilter* fy, double aspect, double tx, double ty,
        double scale, int32_t flags) override
    {
        if (flags & KEX_RESIZE_LEVELCHOSEN)
            return KEXPipe::ResizeTo(dest, fx, fy, aspect, tx, ty, scale, flags);
        if (scale < 0)
            ComputeFit(*this, dest, aspect, (flags & KEX_RESIZE_FITWIDTH) != 0, &tx, &ty, &scale);
        if (file_.CurrentPage() > 0 && IsPageLevel()) {
            if (const KEXPyramid* p = ChooseLevel(file_.CurrentLevels(), Width(), scale)) {
                KEXPipe& level = Level(*p);
                double f = double(p->width) / double(Width());
                return level.ConvertTo(
                    dest, nullptr, fx, fy, aspect, tx, ty, scale / f, flags | KEX_RESIZE_LEVELCHOSEN);
            }
        }
        return KEXPipe::ResizeTo(dest, fx, fy, aspect, tx, ty, scale, flags);
    }

    int Free() override
    {
        level_.reset();
        return _KEXTiledPipe::Free();
    }

private:
    // Only the page's full-size pipe chooses among the page's levels.
    bool IsPageLevel() const
    {
        const auto& levels = file_.CurrentLevels();
        return !levels.empty() && levels.back().offset == dir_.offset;
    }
    KEXPipe& Level(const KEXPyramid& p)
    {
        if (!level_ || level_offset_ != p.offset) {
            level_.reset();
            level_ = file_.OpenDirectory(p.offset);
            level_offset_ = p.offset;
            // The level stands for the page: the same physical size, whatever its own tags say.
            double xr = 96, yr = 96;
            GetResolution(&xr, &yr);
            level_->SetResolution(xr, yr);
        }
        return *level_;
    }

    KEXTiffFile& file_;
    const TiffDirectory& dir_;
    uint64_t level_offset_ = 0;
    std::unique_ptr<KEXPipe> level_;
};

class KEXTiffBitmappedPipe final : public BitmappedPipe {
public:
    KEXTiffBitmappedPipe(KEXTiffFile& file, const TiffDirectory& dir)
        : BitmappedPipe(PixelFlavor(dir.pixel.type), int32_t(dir.width), int32_t(dir.height))
        , file_(file)
        , dir_(dir)
    {
    }
    ~KEXTiffBitmappedPipe() override { KEXTiffBitmappedPipe::Free(); }

    // Reads every row now: bilevel data are small, and CCITT codecs decode only in sequence.
    int Allocate() override
    {
        int r = BitmappedPipe::Allocate();
        TiffHandle& h = file_.Handle();
        if (!h.SelectDirectory(dir_.offset))
            KEX_RAISE(-1, "Invalid or Corrupted TIFF: '%s'", h.Name().c_str());
        const uint64_t line_bytes = dir_.plane_bytes; // TIFFScanlineSize64, checked at read
        const size_t packed = (size_t(Width()) + 7) / 8;
        std::vector<uint8_t> line(size_t(line_bytes), 0);
        for (int32_t i = 0; i < Height(); ++i) {
            if (TIFFReadScanline(h.get(), line.data(), uint32_t(i), 0) < 0)
                break; // the rest stays white or black as allocated; libtiff traced why
            std::memcpy(StorageRow(i), line.data(), packed);
        }
        return r;
    }

    int ResizeTo(KEXPipe& dest, const KEXFilter* fx, const KEXFilter* fy, double aspect, double tx, double ty,
        double scale, int32_t flags) override
    {
        if (flags == 0 && file_.CurrentPage() > 0 && !file_.CurrentLevels().empty()
            && file_.CurrentLevels().back().offset == dir_.offset) {
            if (scale < 0)
                ComputeFit(*this, dest, aspect, false, &tx, &ty, &scale);
            if (const KEXPyramid* p = ChooseLevel(file_.CurrentLevels(), Width(), scale)) {
                if (!level_ || level_offset_ != p->offset) {
                    level_.reset();
                    level_ = file_.OpenDirectory(p->offset);
                    level_offset_ = p->offset;
                    double xr = 96, yr = 96;
                    GetResolution(&xr, &yr);
                    level_->SetResolution(xr, yr);
                }
                double f = double(p->width) / double(Width());
                return level_->ConvertTo(
                    dest, nullptr, fx, fy, aspect, tx, ty, scale / f, KEX_RESIZE_LEVELCHOSEN);
            }
        }
        return KEXPipe::ResizeTo(dest, fx, fy, aspect, tx, ty, scale, flags);
    }

    int Free() override
    {
        level_.reset();
        return BitmappedPipe::Free();
    }

private:
    KEXTiffFile& file_;
    const TiffDirectory& dir_;
    uint64_t level_offset_ = 0;
    std::unique_ptr<KEXPipe> level_;
};

const char* CompressionName(uint32_t c)
{
    switch (c) {
    case COMPRESSION_NONE:
        return "None";
    case COMPRESSION_CCITTRLE:
        return "CCITT modified Huffman";
    case COMPRESSION_CCITTFAX3:
        return "CCITT Group 3";
    case COMPRESSION_CCITTFAX4:
        return "CCITT Group 4";
    case COMPRESSION_LZW:
        return "LZW";
    case COMPRESSION_OJPEG:
        return "Old-style JPEG";
    case COMPRESSION_JPEG:
        return "JPEG";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return "Deflate";
    case COMPRESSION_PACKBITS:
        return "PackBits";
    case COMPRESSION_SGILOG:
        return "SGI LogLuv";
    case COMPRESSION_SGILOG24:
        return "SGI LogLuv 24";
    case COMPRESSION_LZMA:
        return "LZMA";
    case COMPRESSION_ZSTD:
        return "Zstandard";
    case COMPRESSION_WEBP:
        return "WebP";
    default:
        return "Other";
    }
}

} // namespace

// ---- KEXTiffFile --------------------------------------------------------------------------

struct KEXTiffFile::Directories {
    // Directories read so far, by offset; pipes keep references to them, so entries are never
    // removed while the file lives.
    std::map<uint64_t, std::unique_ptr<TiffDirectory>> by_offset;
};

KEXTiffFile::KEXTiffFile(KEXPropBank* owner, std::unique_ptr<KEXByteSource> source)
    : KEXImageFile(owner, "TIFF 6.0", "TIF")
    , dirs_(std::make_unique<Directories>())
{
    std::string name = source->Name();
    tiff_ = TiffHandle::OpenRead(std::move(source));
    if (!tiff_)
        KEX_RAISE(-1, "Invalid or Corrupted TIFF: '%s'", name.c_str());
    tree_ = kextiff::BuildPyramidalTree(*tiff_);
    if (tree_.empty())
        KEX_RAISE(-1, "Invalid or Corrupted TIFF: '%s'", name.c_str());
}

KEXTiffFile::~KEXTiffFile()
{
    // The pipe reads through the handle: release it first.
    pipe_.reset();
}

int KEXTiffFile::GetPageCount()
{
    return int(tree_.size());
}

const std::vector<KEXPyramid>& KEXTiffFile::CurrentLevels() const
{
    static const std::vector<KEXPyramid> none;
    if (current_ < 1 || current_ > int(tree_.size()))
        return none;
    return tree_[size_t(current_ - 1)];
}

const TiffDirectory& KEXTiffFile::Directory(uint64_t offset)
{
    auto it = dirs_->by_offset.find(offset);
    if (it != dirs_->by_offset.end())
        return *it->second;
    auto d = std::make_unique<TiffDirectory>(kextiff::ReadDirectory(*tiff_, offset));
    const TiffDirectory& ref = *d;
    dirs_->by_offset.emplace(offset, std::move(d));
    return ref;
}

int KEXTiffFile::SelectPage(int page)
{
    pipe_.reset();
    if (page < 1 || page > int(tree_.size()))
        KEX_RAISE(-1, "KEXTiffFile: page %d out of range (1..%d)", page, int(tree_.size()));
    current_ = page;
    pipe_ = OpenDirectory(tree_[size_t(page - 1)].back().offset);
    return pipe_ ? 1 : 0;
}

std::unique_ptr<KEXPipe> KEXTiffFile::OpenDirectory(uint64_t offset)
{
    const TiffDirectory& d = Directory(offset);
    std::unique_ptr<KEXPipe> pipe;
    if (PixelColorSpace(d.pixel.type) == KEX_CS_MONO) {
        switch (d.orientation) {
        case ORIENTATION_TOPLEFT:
        case ORIENTATION_BOTRIGHT:
        case ORIENTATION_BOTLEFT:
            break;
        default:
            KEX_RAISE(-1, "Unhandled orientation: %d", int(d.orientation));
        }
        // Bilevel pages are decoded whole at once: their packed size must be one the library
        // holds (a few bytes of CCITT data can claim millions of rows).
        if (kexdecode::CheckedImageBytes((uint64_t(d.width) + 7) / 8, d.height, 1) == 0)
            KEX_RAISE(-1, "Unsupported image size: %u x %u", d.width, d.height);
        auto bp = std::make_unique<KEXTiffBitmappedPipe>(*this, d);
        bp->Allocate();
        bp->SetOrientation(d.orientation == ORIENTATION_TOPLEFT ? 0 : 2);
        pipe = std::move(bp);
    } else {
        auto tp = std::make_unique<KEXTiffPipe>(*this, d);
        if (!tp->Allocate())
            return nullptr;
        pipe = std::move(tp);
    }
    pipe->SetResolution(d.x_resolution, d.y_resolution);
    if (d.has_document_name)
        pipe->SetDocumentName(d.document_name);
    pipe->SetPageName(d.page_name);
    if (d.has_description)
        pipe->SetImageDescription(d.description);
    if (d.has_date_time)
        pipe->SetDateTime(d.date_time);
    if (d.has_model)
        pipe->SetModel(d.model);
    return pipe;
}

std::string KEXTiffFile::GetInfo(int code)
{
    if (code == KEX_INFO_PATH)
        return tiff_->Name();
    if (code == KEX_INFO_COMPRESSION)
        return "<Comp>";
    if (current_ < 1)
        return code >= 1 && code <= 10 ? std::string() : std::string("Error");
    const TiffDirectory& d = Directory(CurrentLevels().back().offset);
    std::string s;
    switch (code) {
    case KEX_INFO_DOCUMENTNAME:
        s = d.document_name;
        break;
    case KEX_INFO_DESCRIPTION:
        s = d.description;
        break;
    case KEX_INFO_MAKE:
        s = d.make;
        break;
    case KEX_INFO_MODEL:
        s = d.model;
        break;
    case KEX_INFO_PAGENAME:
        s = d.page_name.empty() ? KexFormat("Pag %d/%d", current_, GetPageCount()) : d.page_name;
        break;
    case KEX_INFO_SOFTWARE:
        s = d.software;
        break;
    case KEX_INFO_DATETIME:
        s = d.date_time;
        break;
    case KEX_INFO_ARTIST:
        s = d.artist;
        break;
    case KEX_INFO_HOSTCOMPUTER:
        s = d.host_computer;
        break;
    case KEX_INFO_COPYRIGHT:
        s = d.copyright;
        break;
    default:
        return "Error";
    }
    if (s.size() > 4095)
        s.resize(4095);
    return s;
}

bool KEXTiffFile::GetEmbeddedProfile(std::vector<uint8_t>* profile)
{
    if (current_ < 1)
        return false;
    const TiffDirectory& d = Directory(CurrentLevels().back().offset);
    if (d.icc.empty())
        return false;
    if (profile)
        *profile = d.icc;
    return true;
}

kexlcms::ProfilePtr KEXTiffFile::GetProfile()
{
    if (!pipe_)
        return nullptr;
    const TiffDirectory& d = Directory(CurrentLevels().back().offset);
    const uint32_t type = d.pixel.type;
    const uint32_t cs = PixelColorSpace(type);
    if (cs == KEX_CS_LAB) {
        if (PixelBytes(type) == 2)
            return kexlcms::ProfilePtr(cmsCreateLab2ProfileTHR(kexlcms::Context(), nullptr));
        return kexprofiles::ByName("Tifflab8spac.icm");
    }
    if (cs == KEX_CS_YUV)
        return kexprofiles::ByName("lcmsluv.icm");
    if (!d.icc.empty()) {
        kexlcms::ProfilePtr p(
            cmsOpenProfileFromMemTHR(kexlcms::Context(), d.icc.data(), cmsUInt32Number(d.icc.size())));
        if (p)
            return p;
    }
    if (d.has_colorimetry && !d.transfer[0].empty()) {
        cmsCIExyY white { d.white[0], d.white[1], 1.0 };
        cmsCIExyYTRIPLE prim { { d.primaries[0], d.primaries[1], 1.0 },
            { d.primaries[2], d.primaries[3], 1.0 }, { d.primaries[4], d.primaries[5], 1.0 } };
        kexlcms::ToneCurvePtr curves[3];
        for (int c = 0; c < 3; ++c)
            curves[c].reset(cmsBuildTabulatedToneCurve16(kexlcms::Context(), 256, d.transfer[c].data()));
        if (curves[0] && curves[1] && curves[2]) {
            cmsToneCurve* t[3] = { curves[0].get(), curves[1].get(), curves[2].get() };
            kexlcms::ProfilePtr p(cmsCreateRGBProfileTHR(kexlcms::Context(), &white, &prim, t));
            if (p)
                return p;
        }
    }
    return DefaultProfile(cs);
}

int KEXTiffFile::RequiresColorManagement()
{
    if (!pipe_)
        return 0;
    switch (PixelColorSpace(pipe_->GetPixelType())) {
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
    case 15:
        return 1;
    default:
        return 0;
    }
}

std::vector<KEXImageFile::Level> KEXTiffFile::GetLevels()
{
    std::vector<Level> out;
    for (const KEXPyramid& p : CurrentLevels())
        out.push_back(Level { p.width, p.height });
    return out;
}

std::string KEXTiffFile::GetCompressionName()
{
    if (current_ < 1)
        return "";
    return CompressionName(Directory(CurrentLevels().back().offset).compression);
}

// ---- the writer ---------------------------------------------------------------------------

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

PageLayout ChooseLayout(KEXPipe& pipe, const KEXTiffWriteOptions& o)
{
    PageLayout L;
    L.bilevel = pipe.StorageKind() == KEX_STORAGE_BITMAPPED;
    L.type = L.bilevel ? KEX_PT_BILEVEL_MINWHITE : pipe.GetPixelType();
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
    L.lab8 = cs == KEX_CS_LAB && PixelBytes(L.type) == 1;
    return L;
}

void SetLayoutTags(
    TiffWriter& w, KEXPipe& pipe, const PageLayout& L, int32_t width, int32_t height, bool preview)
{
    TIFF* tif = w.tif();
    w.Set(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width)), "ImageWidth");
    w.Set(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height)), "ImageLength");
    double xr = 96, yr = 96;
    if (!pipe.GetResolution(&xr, &yr) || !(xr > 0) || !(yr > 0)) {
        // Only an aspect ratio is known (a JFIF file with density unit 0): 96 pixels per inch
        // across, the aspect kept, rather than a resolution of 1.
        yr = xr > 0 && yr > 0 ? 96.0 * yr / xr : 96.0;
        xr = 96.0;
    }
    w.Set(TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH), "ResolutionUnit");
    w.Set(TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(xr)), "XResolution");
    w.Set(TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(yr)), "YResolution");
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
                kinds[0] = EXTRASAMPLE_UNASSALPHA;
            w.Set(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(e), kinds.data()), "ExtraSamples");
        }
    }
    w.Set(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, L.photometric), "Photometric");
    if (L.photometric == PHOTOMETRIC_YCBCR) {
        // The pipe's rows hold every sample; without the tag readers assume 2 x 2 subsampling.
        w.Set(TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(1), uint16_t(1)), "YCbCrSubsampling");
    }
    w.Set(TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(L.compression & 0xFFFF)), "Compression");
    if (L.compression & 0x10000)
        w.Set(TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL), "Predictor");
    if ((L.compression & 0xFFFF) == COMPRESSION_SGILOG)
        w.Set(TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_16BIT), "SGILogDataFmt");
    // Rows are always written top first, so every reader shows them the right way up.
    w.Set(TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT), "Orientation");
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
    PreviewReducer(KEXPipe& pipe, int32_t pw, int32_t ph)
        : type_(pipe.RowType())
        , width_(pipe.Width())
        , height_(pipe.Height())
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

    std::unique_ptr<KEXPipe> Finish(KEXPipe& page)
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
        double xr = 96, yr = 96;
        page.GetResolution(&xr, &yr);
        small->SetResolution(xr, yr);
        auto preview = CreatePipe(KEX_PT_RGBA_8, pw_, ph_);
        preview->SetResolution(xr, yr);
        small->ConvertTo(*preview, nullptr, nullptr, nullptr, 1.0, 0.0, 0.0, -1.0, KEX_RESIZE_LEVELCHOSEN);
        return preview;
    }

private:
    // Page pixels that land on preview pixel i (of `out` across `in`).
    static int64_t Span(int32_t i, int32_t out, int32_t in)
    {
        // Pixel x lands on x * out / in; the first x landing on i is ceil(i * in / out).
        auto first = [&](int64_t j) { return (j * in + out - 1) / out; };
        return first(i + 1) - first(i);
    }

    // Sums each run of page pixels that lands on one preview pixel in 32 bits (a run is at most
    // a few thousand samples of 16 bits), then adds it to the 64-bit totals.
    template <typename T> void AddAs(const T* row, uint64_t* out, bool planar)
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

void WriteRows(TiffWriter& w, KEXPipe& pipe, const PageLayout& L, PreviewReducer* reducer = nullptr)
{
    TIFF* tif = w.tif();
    const int32_t width = pipe.Width(), height = pipe.Height();
    if (L.bilevel) {
        auto& bp = static_cast<BitmappedPipe&>(pipe);
        const size_t packed = (size_t(width) + 7) / 8;
        std::vector<uint8_t> row(packed);
        // The file is min-is-white: a zero bit is white.
        const bool invert = !bp.MinIsWhite();
        pipe.ProgressBegin();
        for (int32_t k = 0; k < height; ++k) {
            const uint8_t* src = bp.StorageRow(bp.MapRow(height - 1 - k));
            for (size_t i = 0; i < packed; ++i)
                row[i] = invert ? uint8_t(~src[i]) : src[i];
            if (TIFFWriteScanline(tif, row.data(), uint32_t(k), 0) < 0)
                w.Fail(KexFormat("row %d", k));
            pipe.ProgressStep(height, k);
        }
        pipe.ProgressEnd();
        return;
    }
    const uint32_t type = pipe.RowType();
    KEXScanLine line(type, width);
    const bool planar = PixelPlanar(type);
    const int planes = planar ? int(PixelSamples(type)) : 1;
    const size_t plane_bytes = planar ? size_t(width) * PixelBytes(type) : line.Size();
    const bool swap16 = PixelEndian16(type) && PixelBytes(type) == 2;
    const uint32_t n = PixelSamples(type);
    KEXReadGuard reading(pipe);
    pipe.ProgressBegin();
    try {
        for (int plane = 0; plane < planes; ++plane)
            for (int32_t k = 0; k < height; ++k) {
                pipe.Read(line, 0, height - 1 - k);
                uint8_t* d = line.Data();
                if (swap16) {
                    for (size_t i = 0; i + 1 < line.Size(); i += 2)
                        std::swap(d[i], d[i + 1]);
                }
                if (reducer && plane == 0)
                    reducer->Add(k, d);
                if (L.lab8) {
                    // The library's Lab offsets a* and b*; CIELab stores them signed.
                    for (int32_t x = 0; x < width; ++x)
                        for (int c = 1; c <= 2; ++c)
                            d[planar ? size_t(c) * size_t(width) + size_t(x) : size_t(x) * n + size_t(c)]
                                ^= 0x80;
                }
                if (TIFFWriteScanline(tif, d + size_t(plane) * plane_bytes, uint32_t(k), uint16_t(plane)) < 0)
                    w.Fail(KexFormat("row %d", k));
                pipe.ProgressStep(height * planes, plane * height + k);
            }
    } catch (...) {
        pipe.ProgressEnd();
        throw;
    }
    pipe.ProgressEnd();
    reading.Done();
}

void WriteTexts(TiffWriter& w, KEXPipe& pipe)
{
    TIFF* tif = w.tif();
    auto text = [&](uint32_t tag, const std::string& s, const char* name) {
        if (!s.empty())
            w.Set(TIFFSetField(tif, tag, s.c_str()), name);
    };
    text(TIFFTAG_DOCUMENTNAME, pipe.DocumentName(), "DocumentName");
    text(TIFFTAG_PAGENAME, pipe.PageName(), "PageName");
    text(TIFFTAG_IMAGEDESCRIPTION, pipe.ImageDescription(), "ImageDescription");
    text(TIFFTAG_DATETIME, pipe.DateTime(), "DateTime");
    text(TIFFTAG_MODEL, pipe.Model(), "Model");
    text(TIFFTAG_SOFTWARE, kSoftware, "Software");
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

void WritePage(TiffHandle& h, KEXPipe& pipe, const KEXTiffWriteOptions& o, bool append)
{
    TiffWriter w(h);
    TIFF* tif = h.get();
    PageLayout L = ChooseLayout(pipe, o);
    std::unique_ptr<KEXPipe> preview;
    std::unique_ptr<PreviewReducer> reducer;
    int32_t pw = 0, ph = 0;
    const bool averaged = !L.bilevel && PixelColorSpace(pipe.RowType()) != KEX_CS_PALETTE
        && PixelBytes(pipe.RowType()) <= 2 && PixelBytes(pipe.RowType()) >= 1;
    if (o.preview && PreviewSize(pipe.Width(), pipe.Height(), &pw, &ph)) {
        if (averaged) {
            reducer = std::make_unique<PreviewReducer>(pipe, pw, ph);
        } else {
            try {
                preview = MakePreview(pipe, pw, ph);
            } catch (const KEXError& e) {
                // A page whose pixels have no RGB preview is still saved, without one.
                TraceWarning("WriteTiff", "No preview: %s", e.Message().c_str());
                preview.reset();
            }
        }
    }
    w.Set(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, append ? FILETYPE_PAGE : 0), "SubfileType");
    SetLayoutTags(w, pipe, L, pipe.Width(), pipe.Height(), false);
    w.Set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 256u), "RowsPerStrip");
    if (L.photometric == PHOTOMETRIC_PALETTE) {
        KEXPalette* pal = pipe.GetPalette();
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
        w.Set(TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data()), "Colormap");
    }
    WriteTexts(w, pipe);
    if (!o.icc_profile.empty())
        w.Set(TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(o.icc_profile.size()), o.icc_profile.data()),
            "ICCProfile");
    if (preview || reducer) {
        uint64_t zero = 0;
        w.Set(TIFFSetField(tif, TIFFTAG_SUBIFD, uint16_t(1), &zero), "SubIFD");
    }
    WriteRows(w, pipe, L, reducer.get());
    if (!TIFFWriteDirectory(tif))
        w.Fail("directory");
    if (reducer) {
        try {
            preview = reducer->Finish(pipe);
        } catch (const KEXError& e) {
            // The SubIFD is announced: it gets a plain grey preview rather than none.
            TraceWarning("WriteTiff", "No preview colours: %s", e.Message().c_str());
            preview = CreatePipe(KEX_PT_RGBA_8, pw, ph);
        }
    }
    if (preview) {
        PageLayout P;
        P.type = KEX_PT_RGBA_8;
        P.photometric = PHOTOMETRIC_RGB;
        P.compression = 0x10008;
        w.Set(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE), "SubfileType");
        SetLayoutTags(w, pipe, P, preview->Width(), preview->Height(), true);
        w.Set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(preview->Height())), "RowsPerStrip");
        WriteRows(w, *preview, P);
        if (!TIFFWriteDirectory(tif))
            w.Fail("preview directory");
    }
}

} // namespace

int WriteTiff(const std::string& path, KEXPipe& pipe, KEXPropBank* owner)
{
    return WriteTiff(path, pipe, TiffWriteOptionsFrom(owner));
}

int WriteTiff(const std::string& path, KEXPipe& pipe, const KEXTiffWriteOptions& options)
{
    if (pipe.Width() <= 0 || pipe.Height() <= 0)
        KEX_RAISE(-1, "TIFF: cannot write an empty image to '%s'", path.c_str());
    // Checked before any file is touched.
    ChooseLayout(pipe, options);
    const bool append = !options.replace && IsRegularFile(path);
    // The page goes to a temporary file beside the target (a copy of it when appending), which
    // replaces the target only when the whole save succeeded.
    AtomicFile file = SaveAtomically(path);
    if (!file)
        KEX_RAISE(-1, "TIFF: cannot create a temporary file beside '%s'", path.c_str());
    const std::string& temp = file.TempPath();
    if (append) {
        std::error_code ec;
        std::filesystem::copy_file(path, temp, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec)
            KEX_RAISE(-1, "TIFF: cannot copy '%s' to append to it: %s", path.c_str(), ec.message().c_str());
    }
    const uint64_t raw = uint64_t(pipe.Width()) * uint64_t(pipe.Height())
        * std::max<uint64_t>(1, PixelSamples(pipe.GetPixelType()) * PixelBytes(pipe.GetPixelType()));
    // Classic TIFF addresses 4 GiB; larger pages need BigTIFF.
    const char* mode = append ? "a" : raw > (uint64_t(3) << 30) ? "w8" : "w";
    auto h = TiffHandle::OpenWrite(temp, mode);
    if (!h)
        KEX_RAISE(-1, "TIFF: cannot write '%s': %s", path.c_str(), TiffHandle::LastOpenError().c_str());
    WritePage(*h, pipe, options, append);
    if (!h->Close())
        KEX_RAISE(-1, "TIFF: cannot write '%s': %s", path.c_str(), h->LastError().c_str());
    if (!file.Commit())
        KEX_RAISE(-1, "TIFF: cannot replace '%s'", path.c_str());
    return 1;
}
