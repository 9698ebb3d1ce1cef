#pragma once
// The EXIF and GPS directories of an EXIF block, laid out anew for a TIFF file being written:
// an EXIF block is a small TIFF structure of its own (a header and IFD0 pointing to the EXIF
// and GPS directories, as PNG's eXIf chunk and JPEG's APP1 hold it), whose offsets count from
// its own header. The writer appends the directories to its file and points the page's
// ExifIFD (34665) and GPSIFD (34853) tags at them.
#include <cstdint>
#include <string>
#include <vector>

namespace kextiff {

struct ExifDirectories {
    std::vector<uint8_t> bytes; // to be written at the `base` given
    uint64_t exif = 0, gps = 0; // file offsets of the directories; 0 for one the block lacks
};

// Lays out the EXIF directory (with its interoperability directory) and the GPS directory of
// `block` for a file in the given byte order, classic TIFF or BigTIFF, to be written at file
// offset `base` (even). Entries whose type is unknown or whose values lie outside the block are
// left out. Returns false, saying why, when the block is not a TIFF structure or has neither
// directory.
bool LayOutExifDirectories(const std::vector<uint8_t>& block, uint64_t base, bool big_endian, bool bigtiff,
    ExifDirectories* out, std::string* why);

} // namespace kextiff
