#pragma once
// What an image file says beside its pixels, as `kex` reads it for describing and for carrying
// from input to output: TIFF text tags and tiles, the resolution the file states (PNG pHYs,
// JFIF, TIFF), the orientation (TIFF tag or EXIF), and the EXIF, XMP and IPTC blocks (read by
// Exiv2). Reading never fails: a fact the file lacks, or cannot give, stays empty.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KEXByteSource;

namespace kexcli {

struct FileFacts {
    std::string kind; // "TIFF", "PNG", "JPEG", "BMP" or ""
    // 1 to 8, as TIFF and EXIF number them (1: rows top first, left to right).
    uint16_t orientation = 1;
    // The resolution stated in the file: known (pixels per inch), or only an aspect.
    bool has_resolution = false, resolution_known = false;
    double x_resolution = 0, y_resolution = 0;
    // TIFF: text tags the page has, and its tiles.
    std::string document_name, page_name, description, make, model, software, date_time, artist,
        host_computer, copyright, target_printer;
    // The names of a separated page's inks (InkNames), one per colour channel.
    std::vector<std::string> ink_names;
    bool has_page_name = false;
    // An RGB page with WhitePoint and PrimaryChromaticities: the library builds its profile from
    // them (and TransferFunction) when it has no readable profile of its own.
    bool chromaticities = false;
    uint32_t tile_width = 0, tile_height = 0;
    uint16_t tiff_compression = 0;
    // JPEG: the quality its luminance table corresponds to (libjpeg's scale), 0 when unknown.
    int jpeg_quality = 0;
    // Metadata blocks: EXIF as a TIFF structure (without the "Exif\0\0" of JPEG), the XMP
    // packet, the IPTC records.
    std::vector<uint8_t> exif, xmp, iptc;
    // Tag names Exiv2 found, for describing.
    int exif_tags = 0, iptc_tags = 0, xmp_properties = 0;
};

// Facts of page `page` (from 1) of the file.
FileFacts ReadFacts(const std::string& path, int page);

// The EXIF block with its Orientation set to `orientation` (an EXIF block of that tag alone when
// `exif` is empty and the orientation is not 1; empty when both are plain).
std::vector<uint8_t> ExifWithOrientation(const std::vector<uint8_t>& exif, uint16_t orientation);

// A byte source of the file in which the Orientation tag of every TIFF directory reads 1, so
// that the library's reader takes any orientation (the tool applies it); null when the file is
// not a TIFF file or has no such tag.
std::unique_ptr<KEXByteSource> UprightTiffSource(const std::string& path);

} // namespace kexcli
