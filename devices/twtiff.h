#pragma once
// TWTiffSink: the image sink that writes acquired images into a TIFF file, one directory per
// image, after the pages the file already has.
//
// The pages go into a safe temporary file beside the target (a copy of the target when there is
// one), which replaces the target only when the acquisition closes complete: a failed or
// cancelled scan, or an error on the way, leaves the target as it was. Memory blocks are checked
// against the image and the buffer, repacked into whole rows and written strip by strip (the
// sink holds one strip, never the page); compressed blocks are written as they come; native
// bitmaps are written and freed; a file transfer goes into a private temporary TIFF whose pages
// are then appended like a memory scan.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/kextwlayer.h"
#include "foundation/kexatomicfile.h"

class KEXTiffOutput;

// Repacks rows of a memory block: 4-byte aligned source rows to packed ones.
class Realigner {
public:
    Realigner(uint32_t pixel_code, uint32_t columns, uint32_t rows, int source_align = 4, int dest_align = 1);
    // Copies `rows` rows of `source` (each `source_row_bytes` apart) into packed rows.
    void Realign(const uint8_t* source, uint8_t* dest, uint32_t rows, uint32_t source_row_bytes) const;
    uint32_t PackedRowBytes() const { return packed_; }
    uint32_t Rows() const { return rows_; }
    // The packed row bytes of a pixel code and width.
    static uint32_t PackedBytes(uint32_t pixel_code, uint32_t columns);

private:
    uint32_t rows_, packed_, source_stride_;
};

class TWTiffSink : public TWImageSink {
public:
    TWTiffSink(const std::string& file_name, bool multi, int mode, int compression_level,
        const std::string& profile, const std::string& make, const std::string& model);
    ~TWTiffSink() override;

    void Open() override;
    void Close(bool complete) override;
    void BeginImage() override;
    void ImageInfo(const TW_IMAGEINFO& info, TWSource& source) override;
    void ImageLayout(const TW_IMAGELAYOUT& layout) override;
    void PutMemStrip(const TW_IMAGEMEMXFER& block) override;
    void EndImage() override;
    void NativeImage(TW_HANDLE handle) override;
    void FileDone() override;

    // The target file, and whether the last Close put the new file in its place.
    const std::string& Target() const { return target_; }
    bool Committed() const { return committed_; }
    uint32_t PixelCode() const { return pixel_code_; }
    int PagesWritten() const { return pages_; }

    // The TIFF compression for uncompressed data of a pixel type at a level, with 0x10000 for
    // Predictor 2.
    static uint32_t CompressionFor(int pixel_type, int level);

private:
    struct Layout;
    void RequireOpen() const;
    void StartStripWriting(uint32_t rows_per_strip);
    void PutRows(const uint8_t* rows, uint32_t count, uint32_t stride, uint32_t y);
    void FlushStrip();
    void AppendFile(const std::string& path);
    void ConfigureImage(const TW_IMAGEINFO& info, int flavor);
    void SetTextTags();

    std::string target_;
    std::string source_file_; // the private TIFF of a file transfer
    AtomicFile file_;
    std::unique_ptr<KEXTiffOutput> tiff_;
    uint32_t pixel_code_ = 0;
    int32_t width_ = 0, height_ = 0;
    std::unique_ptr<Realigner> realigner_;
    std::vector<uint8_t> row_buffer_; // one block, packed
    std::vector<uint8_t> strip_; // the strip being filled
    uint32_t rows_per_strip_ = 0, strip_rows_ = 0, next_row_ = 0;
    bool first_block_ = false;
    bool invert_ = false;
    bool raw_ = false;
    bool in_image_ = false;
    int level_ = 2;
    std::string model_, make_, profile_;
    bool committed_ = false;
    int pages_ = 0;
    int images_begun_ = 0;
    TW_UINT16 pixel_type_ = 0;
};
