// The TWAIN-to-TIFF image sink.
#include "devices/twtiff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "colour/kexcatalog.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "imagefiles/kextiffoutput.h"
#include "platform/kexmodule.h"
#include "platform/mem/kexmem.h"

using namespace twain;

// ---- the realigner ---------------------------------------------------------------------------------
uint32_t Realigner::PackedBytes(uint32_t code, uint32_t columns)
{
    // One-bit codes pack eight pixels to a byte, with the last byte partly filled: 9 columns take
    // 2 bytes.
    if (code == 0x10000 || code == 0x12000)
        return (columns + 7) / 8;
    // The low three bits hold the bytes per sample, the next four the colour samples and the three
    // from bit 7 the extra samples. 0x40019 gives 3 samples of 1 byte, so 3 bytes per pixel;
    // 0x70099 gives (3 + 1) * 1 = 4. With bit 0x1000 set a row holds one plane, so one sample
    // counts.
    uint32_t bytes = code & 7;
    uint32_t per_pixel = (code & 0x1000) ? bytes : (((code >> 3) & 0xF) + ((code >> 7) & 7)) * bytes;
    // The product is formed in 64 bits and held at 0xFFFFFFFF, so a huge width cannot wrap round
    // to a small row size.
    return uint32_t(std::min<uint64_t>(uint64_t(columns) * per_pixel, 0xFFFFFFFFu));
}

Realigner::Realigner(uint32_t code, uint32_t columns, uint32_t rows, int source_align, int dest_align)
    : rows_(rows)
    , packed_(PackedBytes(code, columns))
{
    // An alignment below 1 counts as 1, which keeps the division below from dividing by zero. The
    // stride is the packed size rounded up: 10 bytes at alignment 4 give (10 + 3) / 4 * 4 = 12.
    uint32_t a = uint32_t(std::max(1, source_align));
    source_stride_ = (packed_ + a - 1) / a * a;
    (void)dest_align;
}

void Realigner::Realign(const uint8_t* source, uint8_t* dest, uint32_t rows, uint32_t source_row_bytes) const
{
    // Rows without padding are copied in one go. Otherwise each row's first packed_ bytes are
    // taken and the padding dropped, so source_row_bytes must not be below packed_, and dest needs
    // rows * packed_ bytes.
    if (source_row_bytes == packed_) {
        std::memcpy(dest, source, size_t(rows) * packed_);
        return;
    }
    for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(dest + size_t(r) * packed_, source + size_t(r) * source_row_bytes, packed_);
}

// ---- the sink ----------------------------------------------------------------------------------------
namespace {

// The TIFF compression of a TWAIN codec in the source's data; 0 for one it cannot be.
uint32_t MapCodec(int twcp)
{
    // ConfigureImage reads the result three ways: 0 refuses the image, 1 means plain rows that the
    // sink compresses itself, and any other value means the source's bytes go into the file as
    // they are. Both Group 3 forms share 3, so the two-dimensional one is told apart later by an
    // extra tag.
    switch (twcp) {
    case TWCP_NONE:
        return 1;
    case TWCP_PACKBITS:
        return 32773;
    case TWCP_GROUP31D:
        return 2;
    case TWCP_GROUP31DEOL:
    case TWCP_GROUP32D:
        return 3;
    case TWCP_GROUP4:
        return 4;
    case TWCP_JPEG:
        return 7;
    case TWCP_LZW:
        return 5;
    case TWCP_JBIG:
        return 34661;
    default:
        return 0;
    }
}

std::string Cut(const std::string& s, size_t n)
{
    return s.size() > n ? s.substr(0, n) : s;
}

// CAP_TIMEDATE's "YYYY/MM/DD HH:mm:SS.sss" in TIFF's "YYYY:MM:DD HH:MM:SS", or "" for a text
// that is not a date.
std::string TiffDateTime(const std::string& t)
{
    int y, mo, d, h, mi, s;
    char a, b;
    // All eight fields must convert; whatever follows the seconds, such as a fraction, is ignored.
    // "2024/05/06 07:08:09.123" becomes "2024:05:06 07:08:09".
    if (std::sscanf(t.c_str(), "%4d%c%2d%c%2d %2d:%2d:%2d", &y, &a, &mo, &b, &d, &h, &mi, &s) != 8)
        return {};
    // Both date separators must be the same character. The ranges are checked field by field, so
    // day 31 passes in every month, and second 60 passes too.
    if ((a != '/' && a != ':' && a != '-') || a != b || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0
        || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60 || y < 0)
        return {};
    char out[64];
    std::snprintf(out, sizeof out, "%04d:%02d:%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return out;
}

// Whether the regular file at `path` starts with a TIFF or BigTIFF header. Opened without
// blocking and without following a link, so nothing but the checked file is ever read.
bool HasTiffHeader(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    unsigned char h[8];
    // The type is checked on the open descriptor, so it belongs to the very file that is read.
    // Fewer than 8 bytes count as no header.
    ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, h, sizeof h, 0) : -1;
    close(fd);
    if (n != ssize_t(sizeof h))
        return false;
    // The first two bytes give the byte order in which the version is read: "II" 42 0 and "MM" 0
    // 42 both give 42. Version 43 is BigTIFF.
    bool intel = h[0] == 'I' && h[1] == 'I', motorola = h[0] == 'M' && h[1] == 'M';
    int version = intel ? h[2] | h[3] << 8 : motorola ? h[2] << 8 | h[3] : 0;
    return version == 42 || version == 43;
}

// The file a scan into `target` replaces: a symbolic link is followed once, so the link stays
// and the file it names takes the pages. What is there must be a regular TIFF file; anything
// else (a text file, an empty one, a FIFO, a directory, a dangling link) is refused untouched.
std::string ResolveTarget(const std::string& target, bool* exists)
{
    std::string path = target;
    struct stat st;
    *exists = false;
    // A path that lstat cannot find is returned as it is with *exists false, and Open then starts
    // a new file there.
    if (lstat(path.c_str(), &st) != 0)
        return path;
    if (S_ISLNK(st.st_mode)) {
        // The resolved path is what Open later hands to SaveAtomically; with the link's own path,
        // the commit would act on the link instead of the file. The second lstat refills st, so
        // the checks below test that file.
        char* real = realpath(path.c_str(), nullptr);
        if (!real)
            throw TWException("Couldn't create output file");
        path = real;
        std::free(real);
        if (lstat(path.c_str(), &st) != 0)
            throw TWException("Couldn't create output file");
    }
    if (!S_ISREG(st.st_mode) || !HasTiffHeader(path))
        throw TWException("Couldn't create output file");
    *exists = true;
    return path;
}

bool GetExtraInfoCap(TW_UINT16 cap, size_t max, std::string* out)
{
    // These texts are optional extras. No open source, a refused query or a failed conversion all
    // end as false with *out unchanged, so a page is not lost for want of one.
    try {
        auto c = TWCapability::Create(cap, "GetExtraInfoCap");
        if (!c)
            return false;
        c->GetCurrent();
        *out = Cut(c->Container().Item(0).AsString(), std::min<size_t>(max, 255));
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

uint32_t TWTiffSink::CompressionFor(int pixel_type, int level)
{
    // The low 16 bits of the result are the TIFF compression and bit 0x10000 asks for the
    // predictor. At level 2 an RGB page gets 0x10008, Deflate with predictor, while a
    // black-and-white page gets 4, Group 4. A level or pixel type out of range falls back to 1, no
    // compression.
    if (level < 0 || level > 2 || pixel_type < 0 || pixel_type > 8)
        return 1;
    if (pixel_type == TWPT_BW)
        return level == 0 ? 1 : level == 1 ? 2 : 4;
    if (pixel_type == TWPT_CIEXYZ)
        return level == 2 ? 8 | 0x10000 : 1;
    return level == 0 ? 1 : level == 1 ? 5 : 8 | 0x10000;
}

TWTiffSink::TWTiffSink(const std::string& file_name, bool multi, int mode, int compression_level,
    const std::string& profile, const std::string& make, const std::string& model)
    : target_(file_name)
    , level_(compression_level)
    , model_(Cut(model, 255))
    , make_(Cut(make, 255))
    , profile_(profile)
{
    if (file_name.size() > 259)
        throw TWException("Couldn't create output file");
    // Checked before the source is opened: a target that cannot take pages costs no scan.
    bool exists = false;
    // The resolved path is not kept: Open resolves the target again, since the file may have
    // changed between the two calls.
    ResolveTarget(target_, &exists);
    file_format = multi ? TWFF_TIFFMULTI : TWFF_TIFF;
    this->file_name = file_name;
    transfer_mode = mode;
    transfer_count = -1;
    compression = TWCP_NONE;
    if (mode == TWSX_FILE) {
        // The source writes a private file of its own, never the one the sink writes.
        std::string templ = kexplat::TempDirectoryPath() + "/KEXscanXXXXXX";
        // mkstemp writes the chosen name over the X characters, so it needs a writable,
        // zero-terminated buffer.
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back(0);
        int fd = mkstemp(name.data());
        if (fd < 0)
            throw TWException("Couldn't create output file");
        close(fd);
        // The empty file stays on disk to hold the name, and the destructor unlinks it. file_name
        // now names this file for the source, while target_ keeps the caller's path.
        source_file_ = name.data();
        this->file_name = source_file_;
    }
}

TWTiffSink::~TWTiffSink()
{
    // The TIFF is discarded and released here, before the members are destroyed, so it no longer
    // uses the temporary when file_ goes.
    if (tiff_)
        tiff_->Discard();
    tiff_.reset();
    if (!source_file_.empty())
        unlink(source_file_.c_str());
    // An uncommitted temporary goes with the AtomicFile.
}

void TWTiffSink::RequireOpen() const
{
    if (!tiff_)
        throw TWException("Bank not open");
}

void TWTiffSink::Open()
{
    // A second Open is harmless and keeps the pages written so far.
    if (tiff_)
        return;
    bool exists = false;
    std::string path = ResolveTarget(target_, &exists);
    // Pages go into a temporary, and the target is replaced by the commit in Close. Until then a
    // failed scan leaves the old file as it was.
    file_ = SaveAtomically(path);
    if (!file_)
        throw TWException("Couldn't create output file");
    // An existing TIFF is copied into the temporary first and opened for appending, so the new
    // pages follow the old ones.
    if (exists) {
        std::error_code ec;
        std::filesystem::copy_file(
            path, file_.TempPath(), std::filesystem::copy_options::overwrite_existing, ec);
        if (ec)
            throw TWException("Couldn't create output file");
    }
    tiff_ = KEXTiffOutput::Open(file_.TempPath(), exists ? "am" : "wm");
    if (!tiff_)
        throw TWException("Couldn't create output file");
}

void TWTiffSink::Close(bool complete)
{
    if (!tiff_)
        return;
    // in_image_ is still set when a page was begun but not finished, so such an acquisition is
    // dropped even if the caller reports it complete.
    if (!complete || in_image_) {
        tiff_->Discard();
        tiff_.reset();
        file_.Discard();
        return;
    }
    bool ok = tiff_->Close();
    // The error text is copied before the object that holds it is released.
    std::string error = tiff_->LastError();
    tiff_.reset();
    if (!ok) {
        file_.Discard();
        KEX_RAISE(-1, "TIFF: cannot write '%s': %s", target_.c_str(), error.c_str());
    }
    // The commit comes after the TIFF has been closed without error, so a file cut short does not
    // replace the target.
    if (!file_.Commit())
        KEX_RAISE(-1, "TIFF: cannot write '%s': %s", target_.c_str(), file_.ErrorText().c_str());
    committed_ = true;
}

void TWTiffSink::BeginImage()
{
    RequireOpen();
    realigner_.reset();
    first_block_ = true;
    invert_ = false;
    raw_ = false;
    // This stays set until the page's directory has been written; an exception in between leaves
    // it set, and Close then drops the file.
    in_image_ = true;
    next_row_ = 0;
    strip_rows_ = 0;
    ++images_begun_;
    TIFFSetField(tiff_->get(), TIFFTAG_SUBFILETYPE, file_format == TWFF_TIFFMULTI ? FILETYPE_PAGE : 0);
}

void TWTiffSink::ImageInfo(const TW_IMAGEINFO& info, TWSource& source)
{
    RequireOpen();
    ConfigureImage(info, source.GetPixelFlavor());
}

void TWTiffSink::ConfigureImage(const TW_IMAGEINFO& info, int flavor)
{
    TIFF* tif = tiff_->get();
    // A TWAIN fixed-point number is a signed whole part plus a fraction in 65536ths: Whole 300 and
    // Frac 32768 make 300.5. If either resolution is 0, none of the resolution tags is written.
    double xres = info.XResolution.Whole + info.XResolution.Frac / 65536.0;
    double yres = info.YResolution.Whole + info.YResolution.Frac / 65536.0;
    if (xres != 0 && yres != 0) {
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(std::fabs(xres)));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(std::fabs(yres)));
    }
    // The height must be known before any data arrive, because strip sizes, the row checks and the
    // end of the last strip depend on it. A source that reports -1 for an unknown length is
    // refused here.
    if (info.ImageWidth <= 0 || info.ImageLength <= 0)
        throw TWException("Undefined image dimensions not supported");
    width_ = info.ImageWidth;
    height_ = info.ImageLength;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width_));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height_));

    uint32_t mapped = MapCodec(info.Compression);
    if (!mapped)
        throw TWException("TIFF: Unsupported codec");
    raw_ = mapped != 1;
    // Data already compressed by the source keep their codec; level_ applies to plain rows alone.
    uint32_t chosen = raw_ ? mapped : CompressionFor(info.PixelType, level_);
    bool predictor = (chosen & 0x10000) != 0;
    uint32_t tiff_compression = chosen & 0xFFFF;

    int planar = info.Planar ? 1 : 0;
    int bps = info.BitsPerSample[0];
    int spp = info.SamplesPerPixel;
    uint16_t photometric = 1, planar_config = planar ? 2 : 1;
    bool invert = false;
    pixel_type_ = TW_UINT16(info.PixelType);
    switch (info.PixelType) {
    case TWPT_BW:
        spp = 1;
        bps = 1;
        // With one sample per pixel, both planar configurations lay the data out alike.
        planar_config = 2;
        pixel_code_ = 0x10000;
        if (raw_ && (mapped == 2 || mapped == 3 || mapped == 4)) {
            photometric = 0;
            invert = flavor == 1;
        } else if (tiff_compression == 2 || tiff_compression == 3 || tiff_compression == 4) {
            // Fax codecs are written with photometric 0, where 0 is white. Flavor 1 already means
            // that; with flavor 0 a 0 is black, so the bytes are flipped before they are encoded.
            photometric = 0;
            invert = flavor != 1;
        } else {
            // With photometric 1 a 0 is black, so here it is flavor 1 that needs the flip.
            photometric = 1;
            invert = flavor == 1;
        }
        break;
    case TWPT_GRAY:
        spp = 1;
        pixel_code_ = bps == 16 ? 0x3000A : 0x30009;
        invert = flavor == 1;
        break;
    case TWPT_RGB:
        photometric = 2;
        spp = 3;
        // The byte count per sample is added to a base that holds the sample count: 8 bits give
        // 0x40019, or 3 bytes per pixel, and 16 bits give 0x4001A, or 6.
        pixel_code_ = 0x40018 + uint32_t(bps / 8) + uint32_t(planar) * 0x1000;
        break;
    case TWPT_PALETTE:
        photometric = 3;
        spp = 1;
        planar_config = 2;
        pixel_code_ = 0x20009;
        break;
    case TWPT_CMY:
        photometric = 5;
        pixel_code_ = 0x50018 + uint32_t(bps / 8) + uint32_t(planar) * 0x1000;
        invert = flavor == 1;
        break;
    case TWPT_CMYK:
        photometric = 5;
        pixel_code_ = 0x60020 + uint32_t(bps / 8) + uint32_t(planar) * 0x1000;
        invert = flavor == 1;
        break;
    case TWPT_YUV:
        photometric = 6;
        pixel_code_ = 0x70018 + uint32_t(bps / 8) + uint32_t(planar) * 0x1000;
        invert = flavor == 1;
        break;
    case TWPT_YUVK:
        photometric = 6;
        // The base differs from TWPT_YUV by 0x80, which PackedBytes counts as one extra sample;
        // EXTRASAMPLES below declares it in the file.
        pixel_code_ = 0x70098 + uint32_t(bps / 8) + uint32_t(planar) * 0x1000;
        invert = flavor == 1;
        break;
    case TWPT_CIEXYZ:
        photometric = 8;
        pixel_code_ = 0xA0018 + uint32_t(bps / 8) + uint32_t(planar) * 0x1000;
        break;
    default:
        throw TWException("TIFF: Unsupported color space");
    }
    // The depth and sample checks follow the switch because several cases overwrite the values the
    // source reported.
    if (bps != 1 && bps != 8 && bps != 16)
        throw TWException("TIFF: Unsupported color space");
    if (spp < 1 || spp > 8)
        throw TWException("TIFF: Unsupported color space");
    // PutRows fills strips with whole rows holding all samples, so separate planes have no place
    // to go. A planar flag on a one-sample image does no harm.
    if (planar && spp > 1)
        throw TWException("TIFF: planar images are not supported");
    // FlushStrip applies this flag. NativeImage and AppendFile replace it after this call with
    // what their own data say about 0.
    invert_ = invert;

    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar_config);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(bps));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(spp));
    if (info.PixelType == TWPT_YUVK) {
        uint16_t extra = EXTRASAMPLE_UNSPECIFIED;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // The compression has to be set before the JPEG, Group 3 and predictor tags, since libtiff
    // knows those only once their codec is chosen.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(tiff_compression));
    if (tiff_compression == 7)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // Two-dimensional Group 3 data say so, or a reader decodes them as one-dimensional.
    if (raw_ && info.Compression == TWCP_GROUP32D)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, uint32_t(GROUP3OPT_2DENCODING));
    if (predictor)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(2));
    if (pixel_code_ == 0x60021 || pixel_code_ == 0x60022)
        TIFFSetField(tif, TIFFTAG_INKSET, uint16_t(INKSET_CMYK));
    // Without the tag a reader takes YCbCr data as subsampled 2 x 2; these are not.
    if (photometric == 6)
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(1), uint16_t(1));
    // PutMemStrip sends all source-compressed blocks to strip 0, so that one strip must span the
    // whole image.
    if (raw_)
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(height_));
    SetTextTags();

    if (!profile_.empty()) {
        std::string path = CompleteProfilePath(profile_);
        std::ifstream in(path, std::ios::binary);
        // The profile is optional: a file that cannot be opened or is empty leaves the tag out and
        // the page goes on.
        if (in) {
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!bytes.empty())
                TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(bytes.size()), bytes.data());
        }
    }
    first_block_ = true;
}

void TWTiffSink::SetTextTags()
{
    TIFF* tif = tiff_->get();
    std::string text;
    if (GetExtraInfoCap(CAP_AUTHOR, 255, &text) && !text.empty())
        TIFFSetField(tif, TIFFTAG_ARTIST, text.c_str());
    if (GetExtraInfoCap(CAP_TIMEDATE, 255, &text)) {
        std::string date = TiffDateTime(text);
        if (!date.empty())
            TIFFSetField(tif, TIFFTAG_DATETIME, date.c_str());
    }
    if (!make_.empty())
        TIFFSetField(tif, TIFFTAG_MAKE, make_.c_str());
    // The source's answer takes precedence, and model_ is the fallback when the query fails.
    if (GetExtraInfoCap(CAP_SERIALNUMBER, 255, &text))
        TIFFSetField(tif, TIFFTAG_MODEL, text.c_str());
    else if (!model_.empty())
        TIFFSetField(tif, TIFFTAG_MODEL, model_.c_str());
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "KEXLIB 6.0");
    std::string host = Cut(kexplat::ComputerName(), 255);
    if (!host.empty())
        TIFFSetField(tif, TIFFTAG_HOSTCOMPUTER, host.c_str());
}

void TWTiffSink::ImageLayout(const TW_IMAGELAYOUT& layout)
{
    RequireOpen();
    // A page total of 0 means in TIFF that the total is not known.
    TIFFSetField(tiff_->get(), TIFFTAG_PAGENUMBER, uint16_t(layout.PageNumber), uint16_t(0));
}

void TWTiffSink::StartStripWriting(uint32_t rows_per_strip)
{
    uint32_t packed = Realigner::PackedBytes(pixel_code_, uint32_t(width_));
    // ConfigureImage must have run first: it guarantees a height of at least 1, without which the
    // bounds of this clamp would be reversed.
    rows_per_strip_ = std::clamp<uint32_t>(rows_per_strip, 1, uint32_t(height_));
    // A strip is kept below 8 MiB (and at least one row), whatever the source's blocks.
    uint32_t cap = std::max<uint32_t>(1, uint32_t((8u << 20) / std::max<uint32_t>(packed, 1)));
    rows_per_strip_ = std::min(rows_per_strip_, cap);
    // The strip height must be in place before the first strip is written, as libtiff lays out the
    // page's strips from it.
    TIFFSetField(tiff_->get(), TIFFTAG_ROWSPERSTRIP, rows_per_strip_);
    strip_.assign(size_t(rows_per_strip_) * packed, 0);
    strip_rows_ = 0;
    next_row_ = 0;
}

void TWTiffSink::FlushStrip()
{
    if (!strip_rows_)
        return;
    uint32_t packed = Realigner::PackedBytes(pixel_code_, uint32_t(width_));
    // next_row_ is already past the buffered rows, so the subtraction gives the strip's first row.
    // In an image of 150 rows with 64 per strip, the last flush has 22 rows: (150 - 22) / 64 =
    // strip 2.
    uint32_t strip = (next_row_ - strip_rows_) / rows_per_strip_;
    // The flip is done in strip_, the sink's own copy, so the source's buffer is left alone.
    if (invert_)
        for (size_t i = 0; i < size_t(strip_rows_) * packed; ++i)
            strip_[i] = uint8_t(~strip_[i]);
    if (TIFFWriteEncodedStrip(tiff_->get(), strip, strip_.data(), tmsize_t(size_t(strip_rows_) * packed)) < 0)
        KEX_RAISE(-1, "PutMemStrip: cannot write strip %u of '%s': %s", strip, target_.c_str(),
            tiff_->LastError().c_str());
    strip_rows_ = 0;
}

void TWTiffSink::PutRows(const uint8_t* rows, uint32_t count, uint32_t stride, uint32_t y)
{
    uint32_t packed = Realigner::PackedBytes(pixel_code_, uint32_t(width_));
    // Strips are filled strictly from top to bottom, so a gap, a repeat or a step back is an
    // error.
    if (y != next_row_)
        KEX_RAISE(-1, "PutMemStrip: a block at row %u where row %u was expected", y, next_row_);
    for (uint32_t r = 0; r < count; ++r) {
        // Only the packed bytes are taken from each row; stride may be larger, and the padding is
        // skipped. The caller must ensure that y + count stays within height_.
        std::memcpy(strip_.data() + size_t(strip_rows_) * packed, rows + size_t(r) * stride, packed);
        ++strip_rows_;
        ++next_row_;
        // The last strip is flushed at the image's last row even if it is not full, so no separate
        // flush is needed at the end of a page.
        if (strip_rows_ == rows_per_strip_ || next_row_ == uint32_t(height_))
            FlushStrip();
    }
}

void TWTiffSink::PutMemStrip(const TW_IMAGEMEMXFER& block)
{
    RequireOpen();
    // A block without data, or with the "don't care" value as its length, is skipped.
    if (block.BytesWritten == 0 || block.BytesWritten == 0xFFFFFFFF)
        return;
    if (block.BytesWritten > block.Memory.Length || !block.Memory.TheMem)
        KEX_RAISE(-1, "PutMemStrip: a block of %u bytes in a buffer of %u", block.BytesWritten,
            block.Memory.Length);
    const uint8_t* data = static_cast<const uint8_t*>(block.Memory.TheMem);
    if (raw_) {
        // TIFFWriteRawStrip appends to the strip, so successive blocks join into one compressed
        // stream. Rows are not counted on this path.
        if (TIFFWriteRawStrip(tiff_->get(), 0, const_cast<uint8_t*>(data), tmsize_t(block.BytesWritten)) < 0)
            KEX_RAISE(-1, "PutMemStrip: cannot write '%s': %s", target_.c_str(), tiff_->LastError().c_str());
        return;
    }
    uint32_t columns = block.Columns;
    if (first_block_) {
        if (block.XOffset == 0 && columns != uint32_t(width_) && block.Rows != 0xFFFFFFFF
            && uint64_t(block.BytesPerRow) * block.Rows == block.BytesWritten && block.BytesWritten)
            columns = uint32_t(width_);
        if (realigner_)
            KEX_RAISE(-1, "Realigner already exists");
        // The first block's row count sets the strip height for the whole page. Later blocks may
        // have other heights, because PutRows refills strips row by row.
        StartStripWriting(block.Rows == 0xFFFFFFFF ? 64 : block.Rows);
        first_block_ = false;
    }
    if (columns != uint32_t(width_))
        columns = uint32_t(width_); // every block carries whole rows of the image
    uint32_t packed = Realigner::PackedBytes(pixel_code_, columns);
    // A source that leaves the row offset open is taken to continue where the last block ended.
    uint32_t y = block.YOffset == 0xFFFFFFFF ? next_row_ : block.YOffset;
    uint32_t rows = block.Rows;
    if (rows == 0xFFFFFFFF || rows == 0)
        KEX_RAISE(-1, "PutMemStrip: a block without rows");
    if (block.XOffset != 0 && block.XOffset != 0xFFFFFFFF)
        KEX_RAISE(-1, "PutMemStrip: a block at column %u (tiles are not supported)", block.XOffset);
    // Rows may be longer than needed but not shorter: 2550 RGB columns need 7650 bytes, and a
    // source that aligns to 4 sends 7652.
    if (block.BytesPerRow < packed)
        KEX_RAISE(-1, "PutMemStrip: rows of %u bytes where %u are needed", block.BytesPerRow, packed);
    // Both this product and the sum below are formed in 64 bits; in 32 bits, row 0xFFFFFFF0 plus
    // 0x20 rows would wrap to 0x10 and pass.
    if (uint64_t(rows) * block.BytesPerRow > block.BytesWritten)
        KEX_RAISE(-1, "PutMemStrip: %u rows of %u bytes in a block of %u bytes", rows, block.BytesPerRow,
            block.BytesWritten);
    if (uint64_t(y) + rows > uint64_t(height_))
        KEX_RAISE(-1, "PutMemStrip: rows %u to %u of an image of %d rows", y, y + rows - 1, height_);
    PutRows(data, rows, block.BytesPerRow, y);
}

void TWTiffSink::EndImage()
{
    RequireOpen();
    // For plain rows a full count also means that PutRows has flushed the last strip. Raw pages
    // have no row count to compare.
    if (!raw_ && next_row_ != uint32_t(height_))
        KEX_RAISE(-1, "EndImage: the image ended after %u of %d rows", next_row_, height_);
    // This ends the page and starts an empty directory, so the next page has to set its tags anew.
    if (!TIFFWriteDirectory(tiff_->get()))
        KEX_RAISE(-1, "TIFF: cannot write '%s': %s", target_.c_str(), tiff_->LastError().c_str());
    in_image_ = false;
    ++pages_;
}

void TWTiffSink::NativeImage(TW_HANDLE handle)
{
    // The bitmap belongs to us: it is freed whatever happens.
    struct Free {
        TW_HANDLE h;
        ~Free()
        {
            // The lock count is in the low eight bits of the flags; it is brought down to 0 before
            // the block is freed. Because this guard stands ahead of the first check, the errors
            // below free the bitmap too.
            if (h && !(kexplat::GlobalFlags(h) & kexplat::GMEM_INVALID_HANDLE)) {
                while (kexplat::GlobalFlags(h) & 0xff)
                    kexplat::GlobalUnlock(h);
                kexplat::GlobalFree(h);
            }
        }
    } release { handle };
    RequireOpen();
    if (!width_ || !height_)
        KEX_RAISE(-1, "NativeImage: no image information");
    const uint8_t* p = static_cast<const uint8_t*>(kexplat::GlobalLock(handle));
    uint64_t size = kexplat::GlobalSize(handle);
    if (!p)
        KEX_RAISE(-1, "NativeImage: the bitmap cannot be read");
    // Declared after the other guard and so destroyed before it: the lock is given back first,
    // then the block is freed.
    struct Unlock {
        TW_HANDLE h;
        ~Unlock() { kexplat::GlobalUnlock(h); }
    } unlock { handle };
    // Fields are copied out with memcpy, which does not depend on how the data are aligned.
    auto u32 = [&](size_t o) {
        uint32_t v;
        std::memcpy(&v, p + o, 4);
        return v;
    };
    auto u16 = [&](size_t o) {
        uint16_t v;
        std::memcpy(&v, p + o, 2);
        return v;
    };
    // 40 bytes is the size of the basic bitmap header, which holds all the fields read below. The
    // header's own size may be larger, but not beyond the block.
    if (size < 40 || u32(0) < 40 || u32(0) > size)
        KEX_RAISE(-1, "NativeImage: not a bitmap");
    int32_t w = int32_t(u32(4)), h = int32_t(u32(8));
    int bits = u16(14);
    uint32_t header = u32(0), compression = u32(16), used = u32(32);
    // A positive height means the bottom row is stored first, a negative one the top row.
    bool bottom_up = h > 0;
    int32_t rows = h > 0 ? h : -h;
    // The page's tags were already set from ImageInfo, so the bitmap must match them and be
    // uncompressed.
    if (w != width_ || rows != height_ || compression != 0)
        KEX_RAISE(
            -1, "NativeImage: a bitmap of %d x %d where the image is %d x %d", w, rows, width_, height_);
    int samples = pixel_type_ == TWPT_RGB ? 3 : 1;
    int bps;
    if (bits == 24 && samples == 3)
        bps = 8;
    else if ((bits == 8 || bits == 1) && samples == 1)
        bps = bits;
    else
        KEX_RAISE(-1, "NativeImage: a bitmap of %d bits for pixel type %d", bits, pixel_type_);
    // A used count of 0 stands for the full table: 2 colours at 1 bit, 256 at 8 bits. It is
    // limited before it enters the offset below.
    uint32_t colours = bits <= 8 ? (used ? used : (1u << bits)) : 0;
    if (colours > 256)
        KEX_RAISE(-1, "NativeImage: not a bitmap");
    // Bitmap rows are padded to 4 bytes: 2550 pixels of 24 bits are 61200 bits, so (61200 + 31) /
    // 32 * 4 = 7652 bytes.
    uint64_t stride = (uint64_t(w) * uint64_t(bits) + 31) / 32 * 4;
    uint64_t offset = header + uint64_t(colours) * 4;
    if (offset + stride * uint64_t(rows) > size)
        KEX_RAISE(-1, "NativeImage: the bitmap is shorter than its pixels");
    // The pixel values are what the bitmap's colours say: a first colour that is light means 0 is
    // white, which the page's photometric may want the other way round.
    bool invert = false;
    if (colours) {
        const uint8_t* c0 = p + header;
        bool zero_is_white = (c0[0] + c0[1] + c0[2]) > 3 * 128;
        uint16_t photometric = 1;
        // The photometric is read back from the page, as ConfigureImage chose it with the
        // compression. A white first colour sums to 765, above 384; with photometric 0 nothing is
        // flipped, with 1 the bytes are.
        TIFFGetField(tiff_->get(), TIFFTAG_PHOTOMETRIC, &photometric);
        invert = zero_is_white != (photometric == 0);
    }
    invert_ = invert;
    (void)bps;
    StartStripWriting(64);
    uint32_t packed = Realigner::PackedBytes(pixel_code_, uint32_t(width_));
    std::vector<uint8_t> row(packed);
    for (int32_t y = 0; y < rows; ++y) {
        // y counts from the top, as PutRows demands. In a bottom-up bitmap of 100 rows, y = 0
        // reads stored row 99.
        const uint8_t* src = p + offset + stride * uint64_t(bottom_up ? rows - 1 - y : y);
        std::memcpy(row.data(), src, packed);
        // Bitmaps store blue, green, red, while the page wants red first, so the outer two bytes
        // change places.
        if (samples == 3)
            for (int32_t x = 0; x < w; ++x)
                std::swap(row[size_t(x) * 3], row[size_t(x) * 3 + 2]);
        PutRows(row.data(), 1, packed, uint32_t(y));
    }
    if (!TIFFWriteDirectory(tiff_->get()))
        KEX_RAISE(-1, "TIFF: cannot write '%s': %s", target_.c_str(), tiff_->LastError().c_str());
    in_image_ = false;
    ++pages_;
}

void TWTiffSink::FileDone()
{
    RequireOpen();
    // The constructor creates source_file_ in file mode only, so this call belongs to that mode.
    AppendFile(source_file_);
}

void TWTiffSink::AppendFile(const std::string& path)
{
    // The source's file is read page by page and its rows written like those of a memory scan,
    // with this sink's compression.
    TIFF* in = TIFFOpen(path.c_str(), "rm");
    if (!in)
        KEX_RAISE(-1, "FileDone: the source's file '%s' cannot be read", path.c_str());
    struct Closer {
        TIFF* t;
        ~Closer() { TIFFClose(t); }
    } closer { in };
    bool first = true;
    do {
        uint32_t w = 0, h = 0;
        uint16_t bps = 1, spp = 1, photometric = 1, planar = 1;
        float xres = 0, yres = 0;
        TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(in, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
        TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetFieldDefaulted(in, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetField(in, TIFFTAG_XRESOLUTION, &xres);
        TIFFGetField(in, TIFFTAG_YRESOLUTION, &yres);
        if (planar != PLANARCONFIG_CONTIG || (spp != 1 && spp != 3) || (bps != 1 && bps != 8 && bps != 16))
            KEX_RAISE(-1, "FileDone: the source's file has a layout this sink does not take");
        // The caller has already begun the first page; each further page in the source's file
        // needs a BeginImage of its own.
        if (!first)
            BeginImage();
        first = false;
        TW_IMAGEINFO info {};
        // This is the reverse of the conversion in ConfigureImage: 300.5 becomes Whole 300 and
        // Frac 0.5 * 65536 = 32768.
        info.XResolution = { int16_t(xres), uint16_t((xres - int16_t(xres)) * 65536) };
        info.YResolution = { int16_t(yres), uint16_t((yres - int16_t(yres)) * 65536) };
        info.ImageWidth = int32_t(w);
        info.ImageLength = int32_t(h);
        info.SamplesPerPixel = int16_t(spp);
        info.BitsPerSample[0] = int16_t(bps);
        info.BitsPerPixel = int16_t(bps * spp);
        info.PixelType = int16_t(spp == 3 ? TWPT_RGB : bps == 1 ? TWPT_BW : TWPT_GRAY);
        info.Compression = TWCP_NONE;
        // The file's photometric, not the source's flavor, says what a 0 is.
        ConfigureImage(info, 0);
        if (info.PixelType == TWPT_BW) {
            uint16_t out_photometric = 1;
            TIFFGetField(tiff_->get(), TIFFTAG_PHOTOMETRIC, &out_photometric);
            // The bytes are flipped when file and page disagree on what a 0 is. A file where 0 is
            // white needs no flip for a Group 4 page, which has photometric 0, but does for an
            // uncompressed one, which has 1.
            invert_ = (photometric == PHOTOMETRIC_MINISWHITE) != (out_photometric == 0);
        } else
            invert_ = photometric == PHOTOMETRIC_MINISWHITE;
        StartStripWriting(64);
        std::vector<uint8_t> row(size_t(TIFFScanlineSize(in)));
        uint32_t packed = Realigner::PackedBytes(pixel_code_, w);
        // PutRows copies packed bytes from the buffer, so a shorter decoded line is refused before
        // any row is read.
        if (row.size() < packed)
            KEX_RAISE(-1, "FileDone: the source's file has a layout this sink does not take");
        for (uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(in, row.data(), y, 0) < 0)
                KEX_RAISE(-1, "FileDone: row %u of the source's file cannot be read", y);
            PutRows(row.data(), 1, packed, y);
        }
        // This must come before the next BeginImage, since it checks the row count and writes out
        // the page's directory. The loop ends when the source's file has no further directory.
        EndImage();
    } while (TIFFReadDirectory(in));
}
