/*
 * Collects what a TIFF, PNG or JPEG file says about itself into one FileFacts, and has two helpers
 * that set the orientation in an EXIF block or in the bytes of a TIFF file as they are read.
 * ReadFacts tells the kind from the first four bytes, runs the reader for that format, then the
 * Exiv2 reader. That order matters: the Exiv2 reader fills in the XMP, the IPTC and the text
 * fields where the format's own reader left them empty. Files that cannot be opened or parsed
 * raise no error from the readers here; the fields concerned keep their defaults.
 */
#include "kexmeta.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "imagefiles/kexbytes.h"
#include "imagefiles/keximage.h"

namespace kexcli {

namespace {

// The result is as long as what was read: a file shorter than n gives fewer bytes, and one that
// cannot be opened gives an empty vector, because gcount is then 0.
std::vector<uint8_t> Head(const std::string& path, size_t n)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b(n);
    f.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
    b.resize(size_t(std::max<std::streamsize>(f.gcount(), 0)));
    return b;
}

// Set on a single handle through its open options, so the process-wide libtiff handlers stay as
// they are. A nonzero return keeps libtiff from passing the message on to them.
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list)
{
    return 1; // handled: nothing is printed
}

// Lets the unique_ptr in ReadTiffFacts close the file on each of its return paths.
struct TiffCloser {
    void operator()(TIFF* t) const
    {
        if (t)
            TIFFClose(t);
    }
};

// The string belongs to libtiff and lasts no longer than the current directory, hence the copy. A
// missing tag and an empty one both give ""; `present` tells them apart.
std::string TiffText(TIFF* t, uint32_t tag, bool* present = nullptr)
{
    char* s = nullptr;
    const bool has = TIFFGetField(t, tag, &s) && s;
    if (present)
        *present = has;
    return has ? std::string(s) : std::string();
}

// `page` counts from 1. A file libtiff cannot open leaves f untouched.
void ReadTiffFacts(const std::string& path, int page, FileFacts& f)
{
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffQuiet, nullptr);
    // "r" reads, "m" turns memory mapping off. The options can be freed straight after the open,
    // since libtiff has taken over what it needs from them.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpenExt(path.c_str(), "rm", opts));
    TIFFOpenOptionsFree(opts);
    if (!tif)
        return;
    TIFF* t = tif.get();
    // Pages as the library counts them: the directories that are not reduced images, unless
    // the file is one pyramid (one full directory and reduced ones), which is one page.
    int full = 0, reduced = 0;
    const tdir_t dirs = TIFFNumberOfDirectories(t);
    for (tdir_t d = 0; d < dirs && TIFFSetDirectory(t, d); ++d) {
        // Set to 0 in each round because TIFFGetField leaves it alone when the tag is missing;
        // such a directory then counts as a full image.
        uint32_t type = 0;
        TIFFGetField(t, TIFFTAG_SUBFILETYPE, &type);
        (type & FILETYPE_REDUCEDIMAGE ? reduced : full)++;
    }
    tdir_t want = 0;
    // With 1 full and 3 reduced directories the file is a pyramid and `page` is not looked at.
    // With 2 full and 2 reduced ones, page 2 is the second full directory, wherever the reduced
    // ones stand between them.
    if (!(full == 1 && reduced > 0)) {
        int n = 0;
        for (tdir_t d = 0; d < dirs && TIFFSetDirectory(t, d); ++d) {
            uint32_t type = 0;
            TIFFGetField(t, TIFFTAG_SUBFILETYPE, &type);
            if (type & FILETYPE_REDUCEDIMAGE)
                continue;
            // A page below 1 or beyond the last one matches nothing, so `want` stays at 0, the
            // first directory.
            if (++n == page) {
                want = d;
                break;
            }
        }
    } else {
        // The full image of a pyramid need not come first, so it is searched for.
        for (tdir_t d = 0; d < dirs && TIFFSetDirectory(t, d); ++d) {
            uint32_t type = 0;
            TIFFGetField(t, TIFFTAG_SUBFILETYPE, &type);
            if (!(type & FILETYPE_REDUCEDIMAGE)) {
                want = d;
                break;
            }
        }
    }
    // A search that finds nothing leaves a later directory current. All the tag reads below work
    // on the current directory, so it has to be chosen again here.
    if (!TIFFSetDirectory(t, want))
        return;
    f.document_name = TiffText(t, TIFFTAG_DOCUMENTNAME);
    f.page_name = TiffText(t, TIFFTAG_PAGENAME, &f.has_page_name);
    f.description = TiffText(t, TIFFTAG_IMAGEDESCRIPTION);
    f.make = TiffText(t, TIFFTAG_MAKE);
    f.model = TiffText(t, TIFFTAG_MODEL);
    f.software = TiffText(t, TIFFTAG_SOFTWARE);
    f.date_time = TiffText(t, TIFFTAG_DATETIME);
    f.artist = TiffText(t, TIFFTAG_ARTIST);
    f.host_computer = TiffText(t, TIFFTAG_HOSTCOMPUTER);
    f.copyright = TiffText(t, TIFFTAG_COPYRIGHT);
    f.target_printer = TiffText(t, TIFFTAG_TARGETPRINTER);
    char* inks = nullptr;
    uint16_t photometric = 0, spp = 1, extra = 0;
    uint16_t* kinds = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    // The photometric lookup comes first in the condition so that it runs whatever follows; the
    // chromaticity test below relies on the value it leaves. Extra samples such as alpha have no
    // ink name: 5 samples with 1 extra give 4 names.
    if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_SEPARATED
        && TIFFGetField(t, TIFFTAG_INKNAMES, &inks) && inks && spp > extra) {
        // libtiff has checked that the names are there, one after another, each ended by a nul.
        const char* s = inks;
        for (int i = 0; i < spp - extra; ++i) {
            f.ink_names.emplace_back(s);
            // Steps over the name and its nul: after "Cyan" the pointer moves on by 5.
            s += f.ink_names.back().size() + 1;
        }
    }
    float* white = nullptr;
    float* primaries = nullptr;
    // Both tags have to be there, and the image has to be RGB or YCbCr; one tag alone does not
    // count.
    f.chromaticities = (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR)
        && TIFFGetField(t, TIFFTAG_WHITEPOINT, &white) && white
        && TIFFGetField(t, TIFFTAG_PRIMARYCHROMATICITIES, &primaries) && primaries;
    uint16_t o = 1;
    // A value outside 1 to 8 is ignored and the default in f stays.
    if (TIFFGetField(t, TIFFTAG_ORIENTATION, &o) && o >= 1 && o <= 8)
        f.orientation = o;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &f.tiff_compression);
    if (TIFFIsTiled(t)) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &f.tile_width);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &f.tile_height);
    }
    float xr = 0, yr = 0;
    // TIFF takes inches when the unit tag is missing, and TIFFGetField then leaves this start
    // value in place.
    uint16_t unit = RESUNIT_INCH;
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr) && TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr) && xr > 0
        && yr > 0) {
        f.has_resolution = true;
        f.resolution_known = unit != RESUNIT_NONE;
        // Resolutions are kept per inch: 100 pixels per centimetre become 254. Without a unit the
        // numbers are kept as they stand, with resolution_known false, and give no more than the
        // ratio of the sides.
        const double k = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        f.x_resolution = double(xr) * k;
        f.y_resolution = double(yr) * k;
    }
    uint32_t n = 0;
    void* data = nullptr;
    if (TIFFGetField(t, TIFFTAG_XMLPACKET, &n, &data) && data && n)
        f.xmp.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
    n = 0;
    data = nullptr;
    if (TIFFGetField(t, TIFFTAG_RICHTIFFIPTC, &n, &data) && data && n) {
        // Counted in LONGs by most writers (bytes by some): the records end where they end.
        const size_t bytes = size_t(n)
            * (TIFFFieldWithTag(t, TIFFTAG_RICHTIFFIPTC)
                        && TIFFFieldDataType(TIFFFieldWithTag(t, TIFFTAG_RICHTIFFIPTC)) == TIFF_LONG
                    ? 4
                    : 1);
        f.iptc.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + bytes);
        // Data counted in LONGs is padded with zeros to a multiple of 4 bytes: 98 bytes of records
        // take 25 LONGs, read as 100 bytes. If nothing but zeros was there, the vector ends up
        // empty and ReadExiv2Facts may fill it.
        while (!f.iptc.empty() && f.iptc.back() == 0)
            f.iptc.pop_back();
    }
}

// PNG stores its numbers with the high byte first, whatever the machine's own order.
uint32_t Be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Walks the chunks, each made of a length, a type, the data and a 4-byte checksum, in search of
// the resolution. The signature is read to get past it, not compared.
void ReadPngFacts(const std::string& path, FileFacts& f)
{
    std::ifstream in(path, std::ios::binary);
    uint8_t sig[8];
    if (!in.read(reinterpret_cast<char*>(sig), 8))
        return;
    for (int guard = 0; guard < 10000; ++guard) {
        uint8_t h[8];
        if (!in.read(reinterpret_cast<char*>(h), 8))
            return;
        const uint32_t len = Be32(h);
        // pHYs has to stand before the image data, so the search can end at the first IDAT.
        if (!std::memcmp(h + 4, "IDAT", 4) || !std::memcmp(h + 4, "IEND", 4))
            return;
        if (!std::memcmp(h + 4, "pHYs", 4) && len == 9) {
            uint8_t d[9];
            if (!in.read(reinterpret_cast<char*>(d), 9))
                return;
            const uint32_t x = Be32(d), y = Be32(d + 4);
            if (x && y) {
                f.has_resolution = true;
                // Unit 1 is the metre; with any other value the two numbers give just a ratio and
                // are stored unconverted.
                f.resolution_known = d[8] == 1;
                // Pixels per metre are whole numbers: the whole number of pixels per inch that
                // rounds to them is what the writer meant (11811 is 300 ppi).
                auto per_inch = [](uint32_t m) {
                    // 11811 gives 299.9994, rounded 300, and 300 / 0.0254 rounds back to 11811, so
                    // 300 is returned. 11800 gives 299.72; 300 does not lead back to 11800, so
                    // 299.72 stays.
                    const double ppi = m * 0.0254, whole = std::round(ppi);
                    return whole > 0 && std::lround(whole / 0.0254) == long(m) ? whole : ppi;
                };
                f.x_resolution = d[8] == 1 ? per_inch(x) : x;
                f.y_resolution = d[8] == 1 ? per_inch(y) : y;
            }
            // The nine data bytes have been read already, so just the checksum is left to skip.
            in.seekg(4, std::ios::cur);
            continue;
        }
        in.seekg(std::streamoff(len) + 4, std::ios::cur);
    }
}

// libjpeg's standard luminance table, in natural order.
const int kStdLuminance[64] = { 16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16,
    24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81,
    104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99 };
// Gives the natural-order index of each entry as a JPEG file stores it. The third stored entry
// (index 2) maps to 8, the first of the second row, where the standard table has 12.
const int kZigzag[64] = { 0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41,
    34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59,
    52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63 };

// Loads the whole file and walks its marker segments, starting after the two bytes of the start
// marker.
void ReadJpegFacts(const std::string& path, FileFacts& f)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 2;
    while (at + 4 <= b.size() && b[at] == 0xFF) {
        const uint8_t m = b[at + 1];
        // These markers stand alone, without a length field, so only their own two bytes are
        // stepped over.
        if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
            at += 2;
            continue;
        }
        const size_t len = size_t(b[at + 2]) << 8 | b[at + 3];
        // The length includes its own two bytes, so less than 2 is invalid. The walk ends at 0xDA,
        // the start of scan, because compressed data follows it and not another segment.
        if (len < 2 || at + 2 + len > b.size() || m == 0xDA)
            break;
        const uint8_t* d = b.data() + at + 4;
        const size_t n = len - 2;
        // The 12 bytes reach as far as the vertical density in d[10] and d[11]. Unit 1 is per inch
        // and 2 per centimetre; with 0 the densities give just the ratio of the sides.
        if (m == 0xE0 && n >= 12 && !std::memcmp(d, "JFIF\0", 5)) {
            const int unit = d[7];
            const double x = double(d[8] << 8 | d[9]), y = double(d[10] << 8 | d[11]);
            if (x > 0 && y > 0) {
                f.has_resolution = true;
                f.resolution_known = unit == 1 || unit == 2;
                f.x_resolution = unit == 2 ? x * 2.54 : x;
                f.y_resolution = unit == 2 ? y * 2.54 : y;
            }
        } else if (m == 0xDB && !f.jpeg_quality) {
            // The first table (luminance): its scale against the standard table, as libjpeg's
            // quality names it.
            const int precision = d[0] >> 4, id = d[0] & 15;
            if (id == 0 && n >= size_t(1 + 64 * (precision ? 2 : 1))) {
                double ratio = 0;
                for (int i = 0; i < 64; ++i) {
                    // Entries take one byte, or two with the high byte first when the precision is
                    // not 0.
                    const int q = precision ? d[1 + 2 * i] << 8 | d[2 + 2 * i] : d[1 + i];
                    ratio += 100.0 * q / kStdLuminance[kZigzag[i]];
                }
                ratio /= 64;
                // Inverts libjpeg's scaling, which uses 200 - 2q percent from quality 50 up and
                // 5000 / q percent below it. An average ratio of 50 gives quality 75, and 200
                // gives 25. The clamp starts at 1 because 0 in jpeg_quality means that no table
                // has been seen yet.
                const double quality = ratio <= 100 ? (200 - ratio) / 2 : 5000 / ratio;
                f.jpeg_quality = std::clamp(int(quality + 0.5), 1, 100);
            }
        }
        at += 2 + len;
    }
}

// EXIF tags that describe a TIFF file's own structure: they are not carried to another file.
bool StructureTag(const Exiv2::Exifdatum& d)
{
    // Orientation (0x0112) is not in the set, so it stays in the carried block, where
    // ExifWithOrientation can change it. Tags with these numbers in groups other than "Image" do
    // not match.
    static const std::set<uint16_t> kStructure
        = { 0x00FE, 0x00FF, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x0108, 0x0109, 0x010A, 0x0111,
              0x0115, 0x0116, 0x0117, 0x0118, 0x0119, 0x011A, 0x011B, 0x011C, 0x0122, 0x0123, 0x0124, 0x0125,
              0x0128, 0x012D, 0x013D, 0x013E, 0x013F, 0x0140, 0x0141, 0x0142, 0x0143, 0x0144, 0x0145, 0x014A,
              0x0152, 0x0153, 0x0154, 0x0155, 0x0156, 0x015B, 0x0200, 0x0201, 0x0202, 0x0203, 0x0205, 0x0206,
              0x0207, 0x0208, 0x0209, 0x0211, 0x0212, 0x0213, 0x0214, 0x02BC, 0x83BB, 0x8773, 0x8649 };
    return d.groupName() == "Image" && kStructure.count(d.tag());
}

// Has to run after the reader for the format, since it tests which fields are still empty. If
// Exiv2 throws halfway, what was stored up to then remains.
void ReadExiv2Facts(const std::string& path, FileFacts& f)
{
    // This level is global to Exiv2 and is not put back afterwards.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
        if (!image.get())
            return;
        image->readMetadata();
        Exiv2::ExifData exif = image->exifData();
        // For a TIFF file these values were already read from the directory of the chosen page;
        // Exiv2 is not told the page.
        if (f.kind != "TIFF") {
            auto o = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
            if (o != exif.end() && o->count() > 0) {
                const long v = o->toLong();
                if (v >= 1 && v <= 8)
                    f.orientation = uint16_t(v);
            }
            // The texts a TIFF file has as tags, from the EXIF block of other files.
            auto text = [&](const char* key, std::string& to) {
                auto i = exif.findKey(Exiv2::ExifKey(key));
                // Fills a field just when it is still empty and the tag really holds ASCII text.
                if (to.empty() && i != exif.end() && i->typeId() == Exiv2::asciiString) {
                    to = i->toString();
                    while (!to.empty() && to.back() == '\0')
                        to.pop_back();
                }
            };
            text("Exif.Image.Make", f.make);
            text("Exif.Image.Model", f.model);
            text("Exif.Image.DateTime", f.date_time);
            text("Exif.Image.Artist", f.artist);
            text("Exif.Image.Copyright", f.copyright);
            text("Exif.Image.ImageDescription", f.description);
            text("Exif.Image.HostComputer", f.host_computer);
        }
        for (auto i = exif.begin(); i != exif.end();) {
            // Drops the entries tied to other images within the file: the groups "Thumbnail",
            // "SubImage1" or "Image2" go, "Image" and groups such as "Photo" stay. erase returns
            // the next entry, so the iterator advances only when nothing is erased.
            const std::string g = i->groupName();
            if (StructureTag(*i) || g == "Thumbnail" || g.rfind("SubImage", 0) == 0
                || (g.rfind("Image", 0) == 0 && g != "Image"))
                i = exif.erase(i);
            else
                ++i;
        }
        // A directory holds each tag once. A block read twice (a PNG with two eXIf chunks, as
        // some writers leave) lists its entries twice: the first of each is kept.
        std::set<std::pair<int, uint16_t>> seen;
        for (auto i = exif.begin(); i != exif.end();) {
            // The directory is part of the key, so the same tag in two different directories is
            // kept in both.
            if (!seen.insert({ int(i->ifdId()), i->tag() }).second)
                i = exif.erase(i);
            else
                ++i;
        }
        // A TIFF file's own text tags go as tags; only what it has beyond them is EXIF.
        bool beyond = f.kind != "TIFF";
        for (const auto& d : exif)
            if (d.groupName() != "Image")
                beyond = true;
        // Counted after the removals, and whether or not a block is made: a TIFF file with just
        // Make and Model gets 2 here and an empty f.exif.
        f.exif_tags = int(exif.count());
        if (!exif.empty() && beyond) {
            Exiv2::Blob blob;
            Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
            f.exif.assign(blob.begin(), blob.end());
        }
        const Exiv2::IptcData& iptc = image->iptcData();
        f.iptc_tags = int(iptc.count());
        // The bytes taken straight from the TIFF tag win; encoding from Exiv2's parsed records is
        // the fallback. The XMP packet below follows the same rule.
        if (f.iptc.empty() && !iptc.empty()) {
            Exiv2::DataBuf buf = Exiv2::IptcParser::encode(iptc);
            f.iptc.assign(buf.pData_, buf.pData_ + buf.size_);
        }
        f.xmp_properties = int(image->xmpData().count());
        if (f.xmp.empty() && !image->xmpPacket().empty())
            f.xmp.assign(image->xmpPacket().begin(), image->xmpPacket().end());
    } catch (const std::exception&) {
        // A file Exiv2 cannot read has no metadata to carry.
    }
}

// A byte source whose bytes at a few offsets read otherwise.
class PatchedSource : public KEXByteSource {
public:
    // The base class is initialised first, so inner->Name() is called while the parameter still
    // owns the source. Patches are pairs of an absolute file offset and the byte to show there.
    PatchedSource(std::unique_ptr<KEXByteSource> inner, std::vector<std::pair<uint64_t, uint8_t>> patches)
        : KEXByteSource(inner->Name())
        , inner_(std::move(inner))
        , patches_(std::move(patches))
    {
    }
    size_t Read(void* buffer, size_t n) override
    {
        // Taken before the read, which moves the position.
        const uint64_t at = inner_->Tell();
        const size_t got = inner_->Read(buffer, n);
        // Only bytes that were really read are replaced: after reading 50 bytes at 100, a patch at
        // 120 changes buffer[20] and one at 150 waits for a later read.
        for (const auto& [pos, value] : patches_)
            if (pos >= at && pos < at + got)
                static_cast<uint8_t*>(buffer)[pos - at] = value;
        return got;
    }
    // Patches change values but not lengths, so positions, size and the rest can come from the
    // inner source as they are.
    bool Seek(uint64_t position) override { return inner_->Seek(position); }
    uint64_t Tell() const override { return inner_->Tell(); }
    uint64_t Size() const override { return inner_->Size(); }
    bool Identity(KEXFileIdentity* id) const override { return inner_->Identity(id); }
    bool Suspend() override { return inner_->Suspend(); }
    void Resume() override { inner_->Resume(); }

private:
    std::unique_ptr<KEXByteSource> inner_;
    std::vector<std::pair<uint64_t, uint8_t>> patches_;
};

} // namespace

// `page` matters for TIFF files alone. A BMP file gets its kind and no further facts.
FileFacts ReadFacts(const std::string& path, int page)
{
    FileFacts f;
    const std::vector<uint8_t> head = Head(path, 4);
    f.kind = SniffImageKind(head.data(), head.size());
    if (f.kind.empty() && head.size() >= 2 && head[0] == 'B' && head[1] == 'M')
        f.kind = "BMP";
    if (f.kind == "TIFF")
        ReadTiffFacts(path, page, f);
    else if (f.kind == "PNG")
        ReadPngFacts(path, f);
    else if (f.kind == "JPEG")
        ReadJpegFacts(path, f);
    if (f.kind == "TIFF" || f.kind == "PNG" || f.kind == "JPEG")
        ReadExiv2Facts(path, f);
    return f;
}

// Returns the block with its orientation set, encoded anew as little-endian. A block Exiv2 cannot
// decode or encode comes back as it was.
std::vector<uint8_t> ExifWithOrientation(const std::vector<uint8_t>& exif, uint16_t orientation)
{
    if (exif.empty() && orientation == 1)
        return {};
    try {
        Exiv2::ExifData data;
        if (!exif.empty())
            Exiv2::ExifParser::decode(data, exif.data(), uint32_t(exif.size()));
        auto i = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        // An orientation of 1 is the default, so it overwrites an existing tag but is not added to
        // a block without one. An empty block with orientation 6 becomes a block holding just that
        // tag.
        if (i != data.end() || orientation != 1)
            data["Exif.Image.Orientation"] = uint16_t(orientation);
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
        return std::vector<uint8_t>(blob.begin(), blob.end());
    } catch (const std::exception&) {
        return exif;
    }
}

// Walks the directories of a TIFF file and returns a source in which each orientation tag found
// with another value reads as 1; the file on disk is not written to. Null means that the file
// could not be opened, has no TIFF byte-order mark, or had nothing to change.
std::unique_ptr<KEXByteSource> UprightTiffSource(const std::string& path)
{
    auto src = OpenFileSource(path);
    if (!src)
        return nullptr;
    const uint64_t size = src->Size();
    // True only when all n bytes arrived, so a truncated structure counts as unreadable.
    auto read = [&](uint64_t at, size_t n, uint8_t* out) { return src->Seek(at) && src->Read(out, n) == n; };
    uint8_t h[16];
    if (!read(0, 8, h) || !(h[0] == h[1] && (h[0] == 'I' || h[0] == 'M')))
        return nullptr;
    const bool le = h[0] == 'I';
    // Reads an n-byte number in the file's own byte order: 01 00 in an "II" file and 00 01 in an
    // "MM" file both give 1.
    auto u = [&](const uint8_t* p, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= uint64_t(p[le ? i : n - 1 - i]) << (8 * i);
        return v;
    };
    // 43 marks a BigTIFF file, whose header is 16 bytes long with the first directory offset at
    // byte 8; a classic file has it at byte 4. Counts, entries and offsets differ in size as well.
    const bool big = u(h + 2, 2) == 43;
    if (big && !read(0, 16, h))
        return nullptr;
    const int count_size = big ? 8 : 2, entry = big ? 20 : 12, off_size = big ? 8 : 4;
    std::vector<uint64_t> todo { big ? u(h + 8, 8) : u(h + 4, 4) };
    std::set<uint64_t> seen;
    std::vector<std::pair<uint64_t, uint8_t>> patches;
    // The order of the visits does not matter, since patches carry absolute offsets. `seen` keeps
    // directories that point back at each other from looping for ever, and its size limits the
    // work.
    while (!todo.empty() && seen.size() < 100000) {
        const uint64_t ifd = todo.back();
        todo.pop_back();
        if (ifd == 0 || ifd >= size || !seen.insert(ifd).second)
            continue;
        uint8_t c[8];
        if (!read(ifd, size_t(count_size), c))
            continue;
        const uint64_t n = u(c, count_size);
        // Bounds the buffer below to 4096 * 20 + 8 bytes. A directory skipped here is not followed
        // to its next one either.
        if (n > 4096)
            continue;
        // One read fetches the entries together with the offset of the next directory, which
        // stands right after them.
        std::vector<uint8_t> e(size_t(n) * size_t(entry) + size_t(off_size));
        if (!read(ifd + uint64_t(count_size), e.size(), e.data()))
            continue;
        for (uint64_t k = 0; k < n; ++k) {
            const uint8_t* p = e.data() + k * uint64_t(entry);
            const uint64_t tag = u(p, 2), type = u(p + 2, 2);
            const uint64_t cnt = u(p + 4, big ? 8 : 4);
            const uint8_t* value = p + (big ? 12 : 8);
            // In a classic file with a directory at 8, the value of the first entry lies at 8 + 2
            // + 0 + 8 = 18.
            const uint64_t value_at = ifd + uint64_t(count_size) + k * uint64_t(entry) + (big ? 12 : 8);
            // A single SHORT is stored in the entry itself, at the start of the value field, so it
            // can be patched in place.
            if (tag == TIFFTAG_ORIENTATION && type == TIFF_SHORT && cnt == 1 && u(value, 2) != 1) {
                // The low byte becomes 1 and the high byte 0. The low byte comes first in an "II"
                // file and second in an "MM" file.
                patches.emplace_back(value_at + (le ? 0 : 1), uint8_t(1));
                patches.emplace_back(value_at + (le ? 1 : 0), uint8_t(0));
            } else if (tag == TIFFTAG_SUBIFD
                && (type == TIFF_LONG || type == TIFF_IFD || type == TIFF_LONG8 || type == TIFF_IFD8)) {
                const int w = type == TIFF_LONG || type == TIFF_IFD ? 4 : 8;
                if (cnt * uint64_t(w) <= uint64_t(off_size)) {
                    for (uint64_t i = 0; i < cnt; ++i)
                        todo.push_back(u(value + i * uint64_t(w), w));
                } else if (cnt < 1024) {
                    // A list too long for the entry lies elsewhere, and the value field holds its
                    // offset: in a classic file one LONG fits in the entry, while three take 12
                    // bytes read from there.
                    std::vector<uint8_t> offs(size_t(cnt) * size_t(w));
                    if (read(u(value, off_size), offs.size(), offs.data()))
                        for (uint64_t i = 0; i < cnt; ++i)
                            todo.push_back(u(offs.data() + i * uint64_t(w), w));
                }
            }
        }
        // An offset of 0 ends the chain; the test at the top of the loop drops it.
        todo.push_back(u(e.data() + n * uint64_t(entry), off_size));
    }
    if (patches.empty())
        return nullptr;
    // The walk left the position somewhere inside the file, so it is put back to the start. `read`
    // refers to src and cannot be used once src has been moved.
    src->Seek(0);
    return std::make_unique<PatchedSource>(std::move(src), std::move(patches));
}

} // namespace kexcli
