/*
 * Turns pages upright by copying their pixels. A pipe counts its rows from the bottom, so
 * TopDownRows and StoreTopDown flip the row index on the way out and in, and Orient works between
 * them on plain buffers with the top row first. OpenUpright wraps a file that needs turning in an
 * UprightFile, which builds a new pipe whenever a page is selected. UprightFiles installs
 * OpenUpright as the library's opener and puts the earlier opener back when it is destroyed.
 */
#include "kexorient.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/kexerror.h"
#include "imagefiles/kexbytes.h"
#include "imagefiles/keximage.h"
#include "kexmeta.h"
#include "pipes/kexfactory.h"
#include "pipes/kexguard.h"
#include "pipes/kexpipe.h"

namespace kexcli {

// The whole page, top row first, in its row type.
std::vector<uint8_t> TopDownRows(KEXPipe& pipe, size_t* row_bytes)
{
    KEXScanLine line(pipe.RowType(), pipe.Width());
    const int32_t h = pipe.Height();
    *row_bytes = line.Size();
    std::vector<uint8_t> all(line.Size() * size_t(h));
    KEXReadGuard reading(pipe);
    for (int32_t k = 0; k < h; ++k) {
        // Row 0 of a pipe is the bottom one: with h = 3, k = 0 reads row 2, the top of the
        // picture.
        pipe.Read(line, 0, h - 1 - k);
        std::memcpy(all.data() + size_t(k) * line.Size(), line.Data(), line.Size());
    }
    reading.Done();
    return all;
}

// Stores rows given top row first into the pipe.
void StoreTopDown(KEXPipe& pipe, const std::vector<uint8_t>& all, size_t row_bytes)
{
    KEXScanLine line(pipe.RowType(), pipe.Width());
    const int32_t h = pipe.Height();
    for (int32_t k = 0; k < h; ++k) {
        // Copying the smaller of the two sizes keeps a buffer row that is longer than the pipe's
        // row from overrunning the line.
        std::memcpy(line.Data(), all.data() + size_t(k) * row_bytes, std::min(row_bytes, line.Size()));
        pipe.Write(line, 0, h - 1 - k);
    }
}

// The page turned the right way up by its orientation (2 to 8, as TIFF and EXIF number them).
std::unique_ptr<KEXPipe> Orient(KEXPipe& src, uint16_t orientation)
{
    const int32_t w = src.Width(), h = src.Height();
    // Orientations 5 to 8 exchange rows and columns, so a stored page of 3 x 2 pixels becomes 2 x
    // 3.
    const bool swap = orientation >= 5;
    const int32_t ow = swap ? h : w, oh = swap ? w : h;
    size_t row = 0;
    const std::vector<uint8_t> in = TopDownRows(src, &row);
    const size_t px = KEXScanLine(src.RowType(), 1).Size();
    if (PixelPlanar(src.RowType()))
        KEX_RAISE(-1, "planar pages cannot be turned (orientation %u)", orientation);
    const size_t orow = size_t(ow) * px;
    std::vector<uint8_t> out(orow * size_t(oh));
    for (int32_t y = 0; y < oh; ++y)
        for (int32_t x = 0; x < ow; ++x) {
            // (x, y) of the upright picture from (sx, sy) of the stored rows.
            int32_t sx = x, sy = y;
            // Each case maps a target pixel back to its stored one. With orientation 6 and a
            // stored page of w = 3, h = 2, target (0, 0) takes stored (0, 1) and target (1, 0)
            // takes stored (0, 0): the left column, read upwards, becomes the top row.
            switch (orientation) {
            case 2:
                sx = w - 1 - x;
                break;
            case 3:
                sx = w - 1 - x, sy = h - 1 - y;
                break;
            case 4:
                sy = h - 1 - y;
                break;
            case 5:
                sx = y, sy = x;
                break;
            case 6:
                sx = y, sy = h - 1 - x;
                break;
            case 7:
                sx = w - 1 - y, sy = h - 1 - x;
                break;
            case 8:
                sx = w - 1 - y, sy = x;
                break;
            default:
                break;
            }
            std::memcpy(out.data() + size_t(y) * orow + size_t(x) * px,
                in.data() + size_t(sy) * row + size_t(sx) * px, px);
        }
    auto dest = CreatePipe(src.RowType(), ow, oh);
    // These values stand when the source leaves them unset. The two axes trade places with the
    // picture, so 200 x 100 becomes 100 x 200.
    double xr = 96, yr = 96;
    const int known = src.GetResolution(&xr, &yr);
    if (swap)
        std::swap(xr, yr);
    dest->SetResolution(xr, yr);
    (void)known;
    StoreTopDown(*dest, out, orow);
    src.CopyTextsTo(*dest);
    return dest;
}

namespace {

// An image file whose pages are turned the right way up as they are selected.
class UprightFile final : public KEXImageFile {
public:
    // The base class is initialised before the members, so inner is still filled when its names
    // are read and is moved from only afterwards.
    UprightFile(KEXPropBank* owner, std::unique_ptr<KEXImageFile> inner, std::string path)
        : KEXImageFile(owner, inner->FormatName(), inner->Extension())
        , inner_(std::move(inner))
        , path_(std::move(path))
    {
    }
    int GetPageCount() override { return inner_->GetPageCount(); }
    int SelectPage(int page) override
    {
        // The page turned earlier is dropped first, so a selection that yields no page leaves no
        // stale pipe behind.
        pipe_.reset();
        const int selected = inner_->SelectPage(page);
        // The orientation is looked up per page, since the pages of one TIFF file may differ.
        // Orientation 1 takes the default case in Orient and is copied unturned.
        if (KEXPipe* stored = inner_->GetPipe())
            pipe_ = Orient(*stored, ReadFacts(path_, page).orientation);
        return selected && pipe_ ? 1 : 0;
    }
    std::string GetInfo(int code) override { return inner_->GetInfo(code); }
    kexlcms::ProfilePtr GetProfile() override { return inner_->GetProfile(); }
    bool GetEmbeddedProfile(std::vector<uint8_t>* profile) override
    {
        return inner_->GetEmbeddedProfile(profile);
    }
    int GetRenderingIntent() override { return inner_->GetRenderingIntent(); }
    int RequiresColorManagement() override { return inner_->RequiresColorManagement(); }
    std::string GetCompressionName() override { return inner_->GetCompressionName(); }
    bool HasAssociatedAlpha() override { return inner_->HasAssociatedAlpha(); }

private:
    std::unique_ptr<KEXImageFile> inner_;
    std::string path_;
};

} // namespace

std::unique_ptr<KEXImageFile> OpenUpright(KEXPropBank* owner, const std::string& path)
{
    // A TIFF file with orientation tags is read as stored; another file is turned by its EXIF.
    std::unique_ptr<KEXByteSource> source = UprightTiffSource(path);
    const bool turned = source != nullptr;
    if (!source)
        source = OpenFileSource(path);
    std::unique_ptr<KEXImageFile> file = OpenImageFile(owner, std::move(source));
    // A TIFF file with the tag is wrapped whatever its first page says, because a later page may
    // need turning.
    if (!file || !(turned || ReadFacts(path, 1).orientation != 1))
        return file;
    return std::make_unique<UprightFile>(owner, std::move(file), path);
}

UprightFiles::UprightFiles()
    : previous_(SetImageFileOpener(OpenUpright))
{
}

UprightFiles::~UprightFiles()
{
    SetImageFileOpener(std::move(previous_));
}

} // namespace kexcli
