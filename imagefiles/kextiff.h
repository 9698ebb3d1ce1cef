#pragma once
// TIFF, the library's native format: the reader of pages and pyramid levels (KEXTiffFile) and
// the writer of one page (WriteTiff).
//
// Reading: a page's pipe reads strips and tiles on demand through a bounded tile cache, so
// images of any size open without being decoded; a reduced-size request (ResizeTo, ConvertTo)
// is served from the smallest level that is still large enough. The pipe is read-only.
//
// Writing: WriteTiff saves one pipe as one page, appended when the file exists, compressed by
// the setting "/sys/desktop/compressionLevel" (or an explicit choice), with the pipe's texts, an
// optional ICC profile and a reduced preview as a SubIFD. It feeds the pipe's rows into a
// KEXTiffWriter (kextiffwriter.h), which takes the rows of any number of pages as they arrive.
// The file is written under a safe temporary name beside the target and replaces it only when
// every libtiff call succeeded, so a failed save (full disk, refused codec) never leaves a broken
// file in place of a good one.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/keximage.h"

class KEXPipe;
class KEXPropBank;

namespace kextiff {
class TiffHandle;
struct TiffDirectory;
struct KEXPyramid;
} // namespace kextiff

class KEXTiffFile : public KEXImageFile {
public:
    // Raises "Invalid or Corrupted TIFF: '%s'" when libtiff refuses the data.
    KEXTiffFile(KEXPropBank* owner, std::unique_ptr<KEXByteSource> source);
    ~KEXTiffFile() override;

    int GetPageCount() override;
    int SelectPage(int page) override;
    std::string GetInfo(int code) override;
    kexlcms::ProfilePtr GetProfile() override;
    bool GetEmbeddedProfile(std::vector<uint8_t>* profile) override;
    int RequiresColorManagement() override;
    std::vector<Level> GetLevels() override;
    std::string GetCompressionName() override;
    bool HasAssociatedAlpha() override;

    // A pipe of the directory at `offset` (a level of some page), owned by the caller; it reads
    // through this file's handle and must not outlive the file.
    std::unique_ptr<KEXPipe> OpenDirectory(uint64_t offset);

    // Internal to the reader's pipes.
    kextiff::TiffHandle& Handle() { return *tiff_; }
    const std::vector<kextiff::KEXPyramid>& CurrentLevels() const;
    const kextiff::TiffDirectory& Directory(uint64_t offset);
    int CurrentPage() const { return current_; }
    // The tile store's source id of this file's tiles.
    uint64_t TileSource() const { return tile_source_; }

private:
    std::unique_ptr<kextiff::TiffHandle> tiff_;
    uint64_t tile_source_ = 0;
    std::vector<std::vector<kextiff::KEXPyramid>> tree_;
    int current_ = 0; // from 1; 0 before the first SelectPage
    struct Directories;
    std::unique_ptr<Directories> dirs_;
};

// Compression codes of the writer's table: the TIFF Compression value in the low 16 bits,
// 0x10000 asks for Predictor 2, 0x20000 for min-is-white bilevel data.
uint32_t TiffCompressionFor(int level, uint32_t colorspace);

struct KEXTiffWriteOptions {
    // 0 none, 1 lossless, 2 the default table entry (JPEG for 8-bit RGB).
    int compression_level = 2;
    // An explicit TIFF Compression value (1, 5, 7, 8, 2, 3, 4) instead of the table; 0 uses
    // the table. An explicit choice the page cannot take (JPEG for 16-bit, CCITT for colour)
    // raises instead of writing something else.
    uint32_t compression = 0;
    // The ICC profile to embed (the source page's, or the profile the pixels were converted
    // to); empty for none.
    std::vector<uint8_t> icc_profile;
    bool preview = true;
    // An existing file at the path is replaced by this one page instead of being appended to
    // (still only once the new file is complete).
    bool replace = false;
    // The first extra channel is alpha premultiplied into the colours (ExtraSamples 1), as the
    // page it came from said; otherwise it is unassociated alpha (ExtraSamples 2).
    bool associated_alpha = false;
    // JPEG compression only: the quality (1 to 100; 0 leaves libtiff's default) and whether RGB
    // pages are coded as YCbCr (chroma halved across and down) instead of as RGB.
    int jpeg_quality = 0;
    bool jpeg_ycbcr = false;
};

// The options with the compression level of the configuration (when the bank has it).
KEXTiffWriteOptions TiffWriteOptionsFrom(KEXPropBank* owner);

// Saves the pipe as one TIFF page (appended when `path` is an existing file). Returns 1; raises
// KEXError when the page cannot be written, leaving any existing file as it was.
int WriteTiff(const std::string& path, KEXPipe& pipe, KEXPropBank* owner);
int WriteTiff(const std::string& path, KEXPipe& pipe, const KEXTiffWriteOptions& options);
