/*
 * Opens a TIFF file, groups its directories into pages with pyramid levels, and serves each page
 * as a read-only pipe. Selecting a page opens a pipe on the last and widest level of that page. A
 * bilevel page is decoded whole into packed rows at that point, while other pages decode a strip
 * or tile when their tile cache asks for it. When a reduced copy is requested, the page's pipe
 * looks for a smaller level that still suffices and hands the work to a pipe opened on that level.
 * The pipes borrow the file's handle and its stored directory records, so they must be gone before
 * the file is.
 */
#include "imagefiles/kextiff.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "config/kexprop.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "imagefiles/internal/kexdecode.h"
#include "imagefiles/internal/kexprofiles.h"
#include "imagefiles/internal/kextiffdir.h"
#include "pipes/kexcache.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexfmap.h"
#include "pipes/kextilep.h"

using kextiff::KEXPyramid;
using kextiff::TiffBlockReader;
using kextiff::TiffDirectory;
using kextiff::TiffHandle;

namespace {

// ---- the tile cache over strips and tiles --------------------------------------------------

class KEXTiffTileCache final : public KEXTileCache {
public:
    // The tiles are the file's: keyed by the file, the page and the level's directory, so that
    // every pipe over the same level of the same file shares them.
    KEXTiffTileCache(TiffHandle& tiff, const TiffDirectory& dir, uint64_t source, int32_t page)
        : KEXTileCache(int32_t(dir.width), int32_t(dir.height), int32_t(dir.tile_width),
            int32_t(dir.tile_height), size_t(dir.block_bytes), 0)
        , reader_(tiff, dir)
        , tiff_(tiff)
        , page_(page)
        , tiled_(dir.tiled)
    {
        ShareByKey(source, page, dir.offset);
    }
    // The tiles are dropped here rather than left to the base destructor, where virtual calls
    // would no longer reach this class's overrides.
    ~KEXTiffTileCache() override { DropAllTiles(); }

    // Loading and creating a tile are the same work here: both decode the block from the file,
    // since a read-only picture has no blank tiles to start from. The return value is 1 when the
    // tile has been filled and 0 for events this cache does not handle; a write or a failed decode
    // raises.
    int TileEvent(int event, KEXTile& tile) override
    {
        switch (event) {
        case KEX_TILE_LOAD:
        case KEX_TILE_CREATE:
            // TIFF strip and tile numbers are the cache's tile indexes.
            tile.position = tile.index + 1;
            // A block that cannot be decoded ends the reading: the rest of a damaged page is
            // not worth decoding, and zeros in its place would pass for the picture.
            if (!reader_.Read(uint32_t(tile.index), tile.data))
                KEX_RAISE(-1, "%s page %d is damaged: %s %lld cannot be read%s%s", tiff_.Name().c_str(),
                    page_, tiled_ ? "tile" : "strip", static_cast<long long>(tile.index),
                    tiff_.LastError().empty() ? "" : ": ", tiff_.LastError().c_str());
            return 1;
        case KEX_TILE_WRITE:
            KEX_RAISE(-1, "KEXTiffPipe: the pipe of a TIFF file is read-only");
        default:
            return 0;
        }
    }

protected:
    // Gives the tile the same position that TileEvent gives a decoded one, the index plus one, so
    // block 0 has position 1 and not 0.
    void OnSharedTile(KEXTile& tile) override { tile.position = tile.index + 1; }

private:
    TiffBlockReader reader_;
    TiffHandle& tiff_;
    // This member and tiled_ serve only the wording of the damage message.
    int32_t page_;
    bool tiled_;
};

// The level pipe a page's pipe keeps: the last level it read, until another is needed.
class LevelPipe {
public:
    // Returns the kept pipe while the same level is asked for, so repeated requests at a similar
    // scale do not open the directory again. The reference stays valid until another level is
    // opened or Reset is called.
    KEXPipe& Open(KEXTiffFile& file, const KEXPyramid& p, const KEXPipe& page)
    {
        if (!pipe_ || offset_ != p.offset) {
            // The old level goes before the new one is opened, so two are not held at once. If the
            // opening raises, pipe_ stays empty and the next call tries again instead of returning
            // a pipe that belongs to another offset.
            pipe_.reset();
            pipe_ = file.OpenDirectory(p.offset);
            offset_ = p.offset;
            // The level stands for the page: the same physical size, whatever its own tags say.
            double xr = 96, yr = 96;
            page.GetResolution(&xr, &yr);
            pipe_->SetResolution(xr, yr);
        }
        return *pipe_;
    }
    // offset_ may keep its old value, because Open looks at it only when pipe_ is set.
    void Reset() { pipe_.reset(); }

private:
    uint64_t offset_ = 0;
    std::unique_ptr<KEXPipe> pipe_;
};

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

    // Prepares the pipe without decoding any pixels: it translates the orientation tag into the
    // pipe's own code (top-left to 0, bottom-left to 2), builds the palette when there is one, and
    // installs the tile cache.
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
            // The values decide the depth of the palette: if all 768 are below 256 they are taken
            // as 8-bit, and a single larger one makes the whole palette 16-bit. A map whose
            // brightest value is 255 gives three bytes per entry; one that reaches 65535 gives
            // six.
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
                    // Entries are written in blue, green, red order, six bytes each. Copying bytes
                    // avoids assuming that the buffer is aligned for 16-bit values.
                    std::memcpy(d + i * 6, e, 6);
                }
            }
            SetPalette(std::move(pal));
        }
        // The cache borrows the handle and the directory record, which ties this pipe's lifetime
        // to the file's. The page number must already be the selected one, since it becomes part
        // of the key under which tiles are shared.
        SetCache(std::make_unique<KEXTiffTileCache>(
            file_.Handle(), dir_, file_.TileSource(), file_.CurrentPage()));
        return 1;
    }

    int Write(KEXScanLine&, int32_t, int32_t) override
    {
        RaiseReadOnly();
        return 0;
    }
    // Mode 1 is refused before the base class can hand out a tile for writing; other modes pass
    // through unchanged.
    int RequestTile(uint8_t** data, int32_t column, int32_t row, int mode) override
    {
        if (mode == 1)
            RaiseReadOnly();
        return _KEXTiledPipe::RequestTile(data, column, row, mode);
    }

    // Serves a resize from the smallest sufficient level when there is one, and otherwise from
    // this pipe's own pixels. Only the scale is adapted to the level; the filters, the aspect and
    // the offsets go on as they are.
    int ResizeTo(KEXPipe& dest, const KEXFilter* fx, const KEXFilter* fy, double aspect, double tx, double ty,
        double scale, int32_t flags) override
    {
        // A request that carries this flag has already been through the choice, so it goes
        // straight to the general resize and no second level is looked for.
        if (flags & KEX_RESIZE_LEVELCHOSEN)
            return KEXPipe::ResizeTo(dest, fx, fy, aspect, tx, ty, scale, flags);
        // A negative scale asks for a fit into the destination. It has to be resolved first,
        // because ChooseLevel compares the real scale with the widths of the levels.
        if (scale < 0)
            ComputeFit(*this, dest, aspect, (flags & KEX_RESIZE_FITWIDTH) != 0, &tx, &ty, &scale);
        if (const KEXPyramid* p = kextiff::ChooseLevel(file_.CurrentLevels(), dir_.offset, Width(), scale)) {
            KEXPipe& level = level_.Open(file_, *p, *this);
            // The scale is relative to the full page and has to be restated for the level. For a
            // page 8000 wide, a level 2000 wide and a scale of 0.2, f is 0.25 and the level is
            // resized by 0.2 / 0.25 = 0.8, which gives the same 1600 columns.
            double f = double(p->width) / double(Width());
            return level.ConvertTo(
                dest, nullptr, fx, fy, aspect, tx, ty, scale / f, flags | KEX_RESIZE_LEVELCHOSEN);
        }
        return KEXPipe::ResizeTo(dest, fx, fy, aspect, tx, ty, scale, flags);
    }

    int Free() override
    {
        level_.Reset();
        return _KEXTiledPipe::Free();
    }

private:
    KEXTiffFile& file_;
    // The record belongs to the file's Directories map, whose entries stay in place as long as the
    // file lives, so this reference survives a change of page.
    const TiffDirectory& dir_;
    LevelPipe level_;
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
        TiffHandle::Use use(h);
        // The handle has one current directory, shared by all readers of the file. Another pipe
        // may have moved it, so it is selected again before any row or tile is read.
        if (!h.SelectDirectory(dir_.offset))
            KEX_RAISE(-1, "Invalid or Corrupted TIFF: '%s'", h.Name().c_str());
        const size_t packed = (size_t(Width()) + 7) / 8;
        // Raises with the page, the row or tile number and the last libtiff message if there is
        // one. It does not return, so the loops below need no further error handling.
        auto damaged = [&](const char* what, uint32_t n) {
            KEX_RAISE(-1, "%s page %d is damaged: %s %u cannot be read%s%s", h.Name().c_str(),
                file_.CurrentPage(), what, n, h.LastError().empty() ? "" : ": ", h.LastError().c_str());
        };
        if (dir_.tiled) {
            // Tiles of packed rows, each tile row starting on a byte (tile widths are multiples
            // of 16): copied bit by bit into the page's rows.
            TIFF* tif = use.get();
            const uint64_t tile_row = uint64_t(TIFFTileRowSize64(tif));
            const uint64_t tile_bytes = uint64_t(TIFFTileSize64(tif));
            const uint32_t tw = dir_.tile_width, th = dir_.tile_height;
            // The copy below reads th rows of (tw + 7) / 8 bytes, spaced tile_row apart. These
            // conditions keep those reads inside the buffer and bound its size: a 256 x 256 tile
            // needs at least 32 bytes per row and 8192 in all.
            if (tile_row < (uint64_t(tw) + 7) / 8 || tile_bytes < tile_row * th
                || tile_bytes > kextiff::MemoryLimit())
                KEX_RAISE(-1, "Unsupported tile size %u x %u", tw, th);
            std::vector<uint8_t> tile(size_t(tile_bytes), 0);
            // Rounded up, so a partly filled last column counts: a width of 1000 with tiles of 256
            // gives 4.
            const uint32_t across = (uint32_t(Width()) + tw - 1) / tw;
            for (uint32_t ty = 0; ty < uint32_t(Height()); ty += th) {
                for (uint32_t tx = 0; tx < uint32_t(Width()); tx += tw) {
                    // Tiles are numbered row by row from the top left. With 4 across, the tile at
                    // ty = 256, tx = 512 of a 256 x 256 layout is 1 * 4 + 2 = 6.
                    const uint32_t n = (ty / th) * across + tx / tw;
                    if (TIFFReadEncodedTile(tif, n, tile.data(), tmsize_t(tile_bytes)) < 0)
                        damaged("tile", n);
                    // Tiles at the right and bottom edges are stored at full size but only partly
                    // lie on the page. With a width of 1000, the tile that starts at column 768
                    // gives 232 columns and the rest is left out.
                    const uint32_t rows = std::min(th, uint32_t(Height()) - ty);
                    const uint32_t cols = std::min(tw, uint32_t(Width()) - tx);
                    for (uint32_t y = 0; y < rows; ++y) {
                        const uint8_t* src = tile.data() + uint64_t(y) * tile_row;
                        uint8_t* dst = StorageRow(int32_t(ty + y));
                        for (uint32_t x = 0; x < cols; ++x) {
                            const uint32_t to = tx + x;
                            // The highest bit of a byte is the leftmost pixel. For tx = 256 and x
                            // = 10, the source is bit 0x20 of byte 1 and the target is bit 0x20 of
                            // byte 33. The target bit is both set and cleared, so the result does
                            // not depend on what the row held before.
                            const uint8_t bit = uint8_t(0x80u >> (to & 7));
                            if (src[x >> 3] & (0x80u >> (x & 7)))
                                dst[to >> 3] |= bit;
                            else
                                dst[to >> 3] &= uint8_t(~bit);
                        }
                    }
                }
            }
        } else {
            const uint64_t line_bytes = dir_.plane_bytes; // TIFFScanlineSize64, checked at read
            std::vector<uint8_t> line(size_t(line_bytes), 0);
            // Rows are asked for in ascending order, which sequential codecs need. A scanline may
            // be longer than the packed row; ReadDirectory has refused shorter ones, so copying
            // the packed bytes stays inside the line buffer.
            for (int32_t i = 0; i < Height(); ++i) {
                if (TIFFReadScanline(use.get(), line.data(), uint32_t(i), 0) < 0)
                    damaged("row", uint32_t(i));
                std::memcpy(StorageRow(i), line.data(), packed);
            }
        }
        if (dir_.orientation == ORIENTATION_BOTRIGHT) {
            // Rotated by 180 degrees: the rows' order is the pipe's orientation; each row is
            // mirrored here.
            const uint32_t w = uint32_t(Width());
            std::vector<uint8_t> row(packed);
            for (int32_t i = 0; i < Height(); ++i) {
                uint8_t* p = StorageRow(i);
                std::fill(row.begin(), row.end(), uint8_t(0));
                for (uint32_t x = 0; x < w; ++x) {
                    // With a width of 10, pixel 0 takes the bit of pixel 9 and pixel 9 that of
                    // pixel 0. A separate row receives the result, because writing in place would
                    // overwrite bits that are still to be read.
                    const uint32_t from = w - 1 - x;
                    if (p[from >> 3] & (0x80u >> (from & 7)))
                        row[x >> 3] |= uint8_t(0x80u >> (x & 7));
                }
                // Padding bits past the width keep what the row had.
                const uint32_t tail = w & 7;
                // With a width of 10, tail is 2 and the mask 0xFF >> 2 = 0x3F keeps the six low
                // bits of the last byte. When the width is a multiple of 8 there is no padding to
                // restore.
                if (tail)
                    row[packed - 1] |= uint8_t(p[packed - 1] & (0xFFu >> tail));
                std::memcpy(p, row.data(), packed);
            }
        }
        return r;
    }

    int ResizeTo(KEXPipe& dest, const KEXFilter* fx, const KEXFilter* fy, double aspect, double tx, double ty,
        double scale, int32_t flags) override
    {
        // Any flag at all, including the one that marks a chosen level, skips the choice. The fit
        // is also computed only when this pipe can choose a level; otherwise a negative scale
        // reaches the general resize untouched.
        if (flags == 0 && kextiff::ChoosesLevels(file_.CurrentLevels(), dir_.offset)) {
            if (scale < 0)
                ComputeFit(*this, dest, aspect, false, &tx, &ty, &scale);
            if (const KEXPyramid* p
                = kextiff::ChooseLevel(file_.CurrentLevels(), dir_.offset, Width(), scale)) {
                KEXPipe& level = level_.Open(file_, *p, *this);
                double f = double(p->width) / double(Width());
                return level.ConvertTo(
                    dest, nullptr, fx, fy, aspect, tx, ty, scale / f, KEX_RESIZE_LEVELCHOSEN);
            }
        }
        return KEXPipe::ResizeTo(dest, fx, fy, aspect, tx, ty, scale, flags);
    }

    int Free() override
    {
        level_.Reset();
        return BitmappedPipe::Free();
    }

private:
    KEXTiffFile& file_;
    const TiffDirectory& dir_;
    LevelPipe level_;
};

} // namespace

namespace kextiff {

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
    // Two codes are in use for the same Deflate compression, hence one name.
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

} // namespace kextiff

using kextiff::CompressionName;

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
    // The name is copied first, because the source is moved into the handle on the next line and
    // the messages below still need it.
    std::string name = source->Name();
    tiff_ = TiffHandle::OpenRead(std::move(source));
    if (!tiff_)
        KEX_RAISE(-1, "Invalid or Corrupted TIFF: '%s'", name.c_str());
    tree_ = kextiff::BuildPyramidalTree(*tiff_);
    // The tree is empty when the first directory cannot be selected or no directory has a usable
    // image size. Past this check there is at least one page, and each page has at least one
    // level.
    if (tree_.empty())
        KEX_RAISE(-1, "Invalid or Corrupted TIFF: '%s'", name.c_str());
    // Tiles are shared by every open of the same unchanged file; a source that is not a file
    // has tiles of its own.
    KEXFileIdentity id;
    KEXTileStore& store = KEXTileStore::Instance();
    // Size and modification time are part of the identity along with device and inode, so a file
    // that was rewritten gets another id and is not served tiles of its former contents.
    tile_source_ = tiff_->FileIdentity(&id) ? store.FileSourceId(id.device, id.inode, id.size, id.mtime_ns)
                                            : store.NewSourceId();
    if (owner && owner->Exists("/sys/process/TileCache"))
        store.ApplyBudgetSetting(owner->GetInt("/sys/process/TileCache"));
}

// pipe_ is inherited, so left alone it would be destroyed only after this class's own tiff_ and
// dirs_, to which the pipe holds references.
KEXTiffFile::~KEXTiffFile()
{
    // The pipe reads through the handle: release it first.
    pipe_.reset();
}

int KEXTiffFile::GetPageCount()
{
    return int(tree_.size());
}

// The levels run from the narrowest to the full page, which is the last. The list is empty before
// a page has been selected, so callers that use back() must check current_ first.
const std::vector<KEXPyramid>& KEXTiffFile::CurrentLevels() const
{
    static const std::vector<KEXPyramid> none;
    if (current_ < 1 || current_ > int(tree_.size()))
        return none;
    return tree_[size_t(current_ - 1)];
}

// Parses a directory once and then returns the stored record. The map holds pointers, so the
// address of a record does not change as others are added. If reading raises, nothing is stored
// and a later call tries again.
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

// The old pipe is released before the page number is checked, so after a refused number there is
// no open pipe, although current_ still names the earlier page.
int KEXTiffFile::SelectPage(int page)
{
    pipe_.reset();
    if (page < 1 || page > int(tree_.size()))
        KEX_RAISE(-1, "KEXTiffFile: page %d out of range (1..%d)", page, int(tree_.size()));
    // Set before the pipe is opened, because the pipe takes its tile key and its error messages
    // from the current page.
    current_ = page;
    pipe_ = OpenDirectory(tree_[size_t(page - 1)].back().offset);
    return pipe_ ? 1 : 0;
}

// Builds the kind of pipe that suits the pixels and copies the directory's resolution and texts to
// it. It serves full pages as well as single levels; LevelPipe afterwards replaces the resolution
// of a level with that of its page.
std::unique_ptr<KEXPipe> KEXTiffFile::OpenDirectory(uint64_t offset)
{
    const TiffDirectory& d = Directory(offset);
    // Damage found while the tags were read is raised only here, so the texts and other properties
    // of such a page can still be queried.
    if (!d.damage.empty())
        KEX_RAISE(-1, "%s page %d is damaged: %s", tiff_->Name().c_str(), current_, d.damage.c_str());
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
        // Both bottom origins become 2. For the bottom-right one, Allocate has already mirrored
        // each row, so only the order of the rows is left to express.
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
    // Set even when the tag is missing, as an empty name; the other texts are passed on only when
    // present.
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
    // Without a selected page there is no directory to ask, so codes 1 to 10 give an empty text
    // and others the error text.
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
        // A page without a name gets one from its number, such as "Pag 2/5".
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
    // Long texts are cut to 4095 bytes.
    if (s.size() > 4095)
        s.resize(4095);
    return s;
}

// A null argument is allowed and only asks whether a profile exists. The profile comes from the
// full page's directory, not from a reduced level.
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

// Picks the source of the profile in a fixed order: Lab and YUV pixels have profiles of their own
// and ignore an embedded one, then comes the embedded profile, then one built from the colorimetry
// tags, and at last the default for the colour space. It returns null when no pipe is open.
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
        // An embedded profile that the library cannot open is passed over, and the search goes on
        // below.
        if (p)
            return p;
    }
    // The tags give only chromaticities, so the luminance is set to 1.0. The primaries are stored
    // as x, y pairs for red, green and blue, and ReadDirectory has brought each transfer table to
    // 256 entries.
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

// Decided by the colour space of the open pipe alone; whether the file embeds a profile plays no
// part.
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

// Names the compression of the full page; its reduced levels may be compressed differently.
std::string KEXTiffFile::GetCompressionName()
{
    if (current_ < 1)
        return "";
    return CompressionName(Directory(CurrentLevels().back().offset).compression);
}

// Both conditions are needed: the pixel type must really carry an extra channel, and the first
// extra sample must be declared as premultiplied alpha.
bool KEXTiffFile::HasAssociatedAlpha()
{
    if (current_ < 1)
        return false;
    const TiffDirectory& d = Directory(CurrentLevels().back().offset);
    return PixelExtra(d.pixel.type) > 0 && d.extra_kind == EXTRASAMPLE_ASSOCALPHA;
}
