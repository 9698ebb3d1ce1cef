#pragma once
// The pipe of a page whose codec decodes only from the top down, one row after another (PNG,
// JPEG). Rows are decoded as they are asked for, in bands of whole rows that live in the
// process-wide tile store like the strips of a TIFF page, so the memory a page needs is bounded
// by the store's budget and not by the image. Rows asked for in the order they are stored cost
// one pass; a band that lies before the decoder's position (another order, or a band the store
// let go of) restarts the decoder from the top.
//
// The first BeginRead decodes every band once, so that a damaged file fails there as it did
// when the whole image was decoded at once; the bands the store keeps serve the reads after it.
#include <cstdint>
#include <exception>
#include <memory>

#include "pipes/kextilep.h"

// The codec side: decodes rows from the top of the image.
class KEXRowDecoder {
public:
    virtual ~KEXRowDecoder() = default;
    // (Re)starts decoding at the first stored row.
    virtual void Start() = 0;
    // Decodes the next n rows into rows[0 .. n-1], each width × bytes per step long.
    virtual void ReadRows(uint8_t* const* rows, uint32_t n) = 0;
    // After the last row: reads what follows the image data.
    virtual void Finish() = 0;
    // False when the codec was started for another reader since this one's Start (two pipes
    // over one decompressor): the next rows then need a Start.
    virtual bool Current() const { return true; }
};

class KEXRowStreamPipe : public _KEXTiledPipe {
public:
    // finish_at_end_read: the decoder's Finish runs (and its error is raised) at the first
    // EndRead after the whole image was decoded, else right after the last row.
    KEXRowStreamPipe(KEXPixelType type, int32_t width, int32_t height, std::unique_ptr<KEXRowDecoder> decoder,
        bool finish_at_end_read);
    ~KEXRowStreamPipe() override;

    int Allocate() override;
    int Free() override;
    int BeginRead() override;
    int EndRead() override;
    int Write(KEXScanLine& line, int32_t x, int32_t y) override;
    int RequestTile(uint8_t** data, int32_t column, int32_t row, int mode) override;

    // Times the decoder was started (the first pass included): for tests of the read orders.
    int32_t Starts() const;
    // Rows per band.
    int32_t BandRows() const;

private:
    class BandCache;
    std::unique_ptr<KEXRowDecoder> decoder_;
    BandCache* bands_ = nullptr; // owned by the tiled pipe
    bool finish_at_end_read_;
    bool passed_ = false; // the first BeginRead's pass ran
    bool finished_ = false;
    std::exception_ptr end_error_;
};
