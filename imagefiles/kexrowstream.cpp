/*
 * Turns a decoder that only runs forward from the top into a read-only tiled pipe. Allocate cuts
 * the image into full-width bands, one tile each; when a band has to be loaded, BandCache decodes
 * it, restarting the decoder if the band lies behind the stream and skipping ahead if it lies
 * beyond. The first BeginRead requests every band in order and then finishes the stream, and
 * EndRead raises an end error held back for it. Without Allocate, BeginRead has nothing to pass
 * over.
 */
#include "imagefiles/internal/kexrowstream.h"

#include <algorithm>
#include <vector>

#include "foundation/kexerror.h"
#include "pipes/kexcache.h"

namespace {

// Bands of at least 16 rows and about 1 MiB: few tile records even for tall pages, and a
// row-by-row reader touches each band's record once per 16 rows or more.
int32_t ChooseBandRows(int32_t height, size_t row_bytes)
{
    const size_t target = size_t(1) << 20;
    // Rows of 3000 bytes give 349 to a band; rows of 100000 bytes give 10, raised to 16. An image
    // shorter than that is a single band.
    size_t rows = row_bytes ? target / row_bytes : size_t(height);
    rows = std::clamp<size_t>(rows, 16, 4096);
    return int32_t(std::min<size_t>(rows, size_t(std::max(height, 1))));
}

void RaiseReadOnly()
{
    KEX_RAISE(-1, "KEXRowStreamPipe: the pipe of a PNG or JPEG file is read-only");
}

} // namespace

class KEXRowStreamPipe::BandCache final : public KEXTileCache {
public:
    BandCache(KEXRowDecoder& decoder, int32_t width, int32_t height, int32_t band_rows, size_t row_bytes)
        : KEXTileCache(width, height, width, band_rows, size_t(band_rows) * row_bytes, 0)
        , decoder_(decoder)
        , width_(width)
        , height_(height)
        , band_rows_(band_rows)
        , row_bytes_(row_bytes)
    {
    }
    // Done here because virtual calls from the base destructor would no longer reach this class's
    // TileEvent.
    ~BandCache() override { DropAllTiles(); }

    int TileEvent(int event, KEXTile& tile) override
    {
        // Loading and creating are the same: a band has no stored copy to come back from, so its
        // pixels are decoded from the file either way.
        switch (event) {
        case KEX_TILE_LOAD:
        case KEX_TILE_CREATE:
            Decode(int32_t(tile.index), tile.data);
            return 1;
        case KEX_TILE_WRITE:
            RaiseReadOnly();
            return 0;
        default:
            return 0;
        }
    }

    // Counts the starts that succeeded; more than one means that bands were decoded over again.
    int32_t starts = 0;
    // The decoder read every row of its current stream.
    bool AtEnd() const
    {
        // The last band may be short, so the product can pass the height: 100 rows in bands of 16
        // end at band 7, and 112 >= 100.
        return started_ && decoder_.Current() && next_band_ * int64_t(band_rows_) >= height_;
    }

private:
    void Decode(int32_t band, uint8_t* into)
    {
        // With next_band_ at 5, a request for band 2 starts over, decodes bands 0 and 1 into
        // scratch_ and then 2 into the tile; a request for band 5 simply reads on. started_ is
        // cleared first so that a Start that raises is tried again.
        if (!started_ || band < next_band_ || !decoder_.Current()) {
            started_ = false;
            decoder_.Start();
            started_ = true;
            ++starts;
            next_band_ = 0;
        }
        while (next_band_ < band) {
            // Bands before the one asked for are decoded and dropped.
            if (scratch_.empty())
                scratch_.resize(size_t(band_rows_) * row_bytes_);
            Rows(next_band_, scratch_.data());
            ++next_band_;
        }
        Rows(band, into);
        ++next_band_;
    }
    void Rows(int32_t band, uint8_t* data)
    {
        const int32_t first = band * band_rows_;
        // For 100 rows in bands of 16, band 6 begins at row 96 and has 4 rows.
        const int32_t n = std::min(band_rows_, height_ - first);
        rows_.resize(size_t(n));
        for (int32_t i = 0; i < n; ++i)
            rows_[size_t(i)] = data + size_t(i) * row_bytes_;
        try {
            decoder_.ReadRows(rows_.data(), uint32_t(n));
        } catch (...) {
            started_ = false; // a failed stream is started again at the next request
            throw;
        }
    }

    KEXRowDecoder& decoder_;
    int32_t width_, height_, band_rows_;
    size_t row_bytes_;
    bool started_ = false;
    int32_t next_band_ = 0;
    std::vector<uint8_t> scratch_;
    std::vector<uint8_t*> rows_;
};

KEXRowStreamPipe::KEXRowStreamPipe(KEXPixelType type, int32_t width, int32_t height,
    std::unique_ptr<KEXRowDecoder> decoder, bool finish_at_end_read)
    : _KEXTiledPipe(type, width, height)
    , decoder_(std::move(decoder))
    , finish_at_end_read_(finish_at_end_read)
{
}

KEXRowStreamPipe::~KEXRowStreamPipe()
{
    // Run while decoder_ still exists: members are destroyed before the base class, whose cache
    // holds a reference to the decoder.
    KEXRowStreamPipe::Free();
}

int KEXRowStreamPipe::Allocate()
{
    const size_t row_bytes = size_t(Width()) * size_t(BytesPerStep());
    auto cache = std::make_unique<BandCache>(
        *decoder_, Width(), Height(), ChooseBandRows(Height(), row_bytes), row_bytes);
    // A borrowed pointer, taken before ownership moves to the base; Free clears it.
    bands_ = cache.get();
    SetCache(std::move(cache));
    return 1;
}

int KEXRowStreamPipe::Free()
{
    bands_ = nullptr;
    return _KEXTiledPipe::Free();
}

int KEXRowStreamPipe::BeginRead()
{
    if (passed_ || !bands_ || Width() == 0 || Height() == 0)
        return 1;
    // Set before the loop, so the pass is made once even if a band raises.
    passed_ = true;
    // Every band once, top down: a damaged file fails here, and the store keeps the bands it
    // can for the reads that follow.
    for (int32_t b = 0; b < bands_->TilesPerColumn(); ++b) {
        // Locked for each band rather than for the whole pass, so other users of the store can get
        // in between.
        std::lock_guard<std::recursive_mutex> lock(KEXTileStore::Instance().Mutex());
        uint8_t* data = nullptr;
        RequestTile(&data, 0, b, 0);
    }
    if (!bands_->AtEnd()) {
        finished_ = true; // the stream was let go of on the way; nothing is left to finish
    } else if (finish_at_end_read_) {
        try {
            decoder_->Finish();
        } catch (...) {
            // All the rows were decoded by now, so the error waits for EndRead and the caller can
            // still read the image.
            end_error_ = std::current_exception();
        }
    } else {
        decoder_->Finish();
        finished_ = true;
    }
    return 1;
}

int KEXRowStreamPipe::EndRead()
{
    if (passed_ && !finished_) {
        // Set before the rethrow, so a held error is raised once.
        finished_ = true;
        if (end_error_)
            std::rethrow_exception(end_error_);
    }
    return 1;
}

int KEXRowStreamPipe::Write(KEXScanLine&, int32_t, int32_t)
{
    RaiseReadOnly();
    return 0;
}

int KEXRowStreamPipe::RequestTile(uint8_t** data, int32_t column, int32_t row, int mode)
{
    // A request to write is refused before the base class sees it.
    if (mode == 1)
        RaiseReadOnly();
    return _KEXTiledPipe::RequestTile(data, column, row, mode);
}

int32_t KEXRowStreamPipe::Starts() const
{
    return bands_ ? bands_->starts : 0;
}

int32_t KEXRowStreamPipe::BandRows() const
{
    return bands_ ? bands_->TileHeight() : 0;
}
