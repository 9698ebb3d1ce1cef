#pragma once
// KEXPipe: an image of fixed width, height and pixel type, read and written one scanline at a
// time. It is the abstract base of every image container (memory, file-mapped, tiled,
// bitmapped, DIB section and the pipes of the file readers) and implements on top of the row
// interface everything that does not depend on the storage: clearing, copying, conversion,
// resizing and the extraction or replacement of one sample plane.
//
// Coordinates: row y = 0 is the visual BOTTOM row (as in a bottom-up bitmap), x = 0 the left
// column. How rows lie in storage is the orientation: 2 (default) stores row y as storage row
// y, 0 stores it as storage row height - 1 - y. Storage classes translate with MapRow.
//
// Calling order: BeginRead / Read... / EndRead and BeginWrite / Write... / EndWrite; readers of
// file formats decode their data in BeginRead. Allocate is called once after construction (the
// factory CreatePipe does it) and after every SetSize.
//
// Progress protocol: long row loops call the progress callback, when set, with (-1, -1, 0)
// before the first row, (1, total rows, row index) for every row index that is a multiple of
// 50, and (-1, -1, 1) after the last row.
//
// Colour conversion seam: ApplyCMS and ConvertTo hand the per-row work to a KEXPipeTransform.
// The pipes library implements only the format-only transform (KEXFormatTransform, the null
// transform that unpacks and repacks channels by the two pixel-type words); the colour
// transforms of the colour subsystem derive from KEXPipeTransform and are passed in by callers.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pipes/kexpixel.h"
#include "pipes/kexscan.h"

class KEXFilter;
class KEXPipe;

// Phase, total, current: see the progress protocol above.
using KEXProgressFn = std::function<void(int32_t phase, int32_t total, int32_t current)>;

// Resize flags (the flags argument of ResizeTo and ConvertTo).
enum : int32_t {
    KEX_RESIZE_FITWIDTH = 0x1, // ComputeFit fits the width and places the image at the top
    KEX_RESIZE_NOCOERCE = 0x2, // never replace a filter by point sampling
    KEX_RESIZE_NOTRIM = 0x4, // keep leading and trailing zero weights
    KEX_RESIZE_LEVELCHOSEN = 0x1000, // the source already is the reduced-size level to use
};

// Storage kinds.
enum : int32_t {
    KEX_STORAGE_NONE = 0,
    KEX_STORAGE_ROWS = 1, // addressed through a row table
    KEX_STORAGE_TILED = 2,
    KEX_STORAGE_BITMAPPED = 3,
};

// ---- rectangles ---------------------------------------------------------------------------
struct KEXRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
KEXRect& RectSet(KEXRect& r, int32_t left, int32_t top, int32_t right, int32_t bottom);
KEXRect& RectSetEmpty(KEXRect& r);
KEXRect& RectCopy(KEXRect& dst, const KEXRect& src);
KEXRect& RectOffset(KEXRect& r, int32_t dx, int32_t dy);
// Swaps left/right and top/bottom so that left <= right and top <= bottom.
KEXRect& RectNormalize(KEXRect& r);
// top = h - top, bottom = h - bottom.
KEXRect& RectFlip(KEXRect& r, int32_t h);
// n > 0: area < 2^n (computed in 64 bits); n == 0: the rectangle is empty.
bool RectIsSmall(const KEXRect& r, int n);

// A destination window of resampling (inclusive corners, rows counted from the bottom) and,
// after a call, the part of it that the resampler wrote (empty when x1 < x0).
struct KEXPipeClip {
    int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    int32_t written_x0 = 0, written_y0 = 0, written_x1 = -1, written_y1 = -1;
};

// ---- image <-> window coordinates ---------------------------------------------------------
class KEXMapping {
public:
    double x_offset = 0.0;
    double y_offset = 0.0;
    double scale = 1.0;
    int32_t height = 0;
    int32_t orientation = 2;

    void Init(double x_offset, double y_offset, double scale, const KEXRect& rect, int32_t orientation);
    int32_t MapX(double x) const;
    int32_t MapY(double y) const;
    int32_t UnmapX(double x) const;
    int32_t UnmapY(double y) const;
    int32_t UnmapDX(double d) const;
    int32_t UnmapDY(double d) const;
};

// ---- the conversion seam ------------------------------------------------------------------
// Converts every row of one pipe into another of the same size. An implementation brackets
// both pipes with BeginRead/EndRead and BeginWrite/EndWrite, converts row by row and reports
// progress through the INPUT pipe's callback (the protocol above). It is given the two pixel
// types through the pipes themselves.
class KEXPipeTransform {
public:
    virtual ~KEXPipeTransform();
    // Returns 1 on success; failures raise KEXError.
    virtual int Convert(KEXPipe& in, KEXPipe& out) = 0;
};

// The row-level half of a transform, for implementations that only convert pixels:
// RunRowTransform does the bracketing, the row loop and the progress calls around it.
class KEXRowTransform {
public:
    virtual ~KEXRowTransform();
    // Called once before the rows with the two pixel types; may raise KEXError.
    virtual void Bind(KEXPixelType in, KEXPixelType out) = 0;
    // Converts `pixels` pixels of one row (both rows laid out by their pixel types, planar
    // rows plane after plane with `pixels` samples per plane).
    virtual void ConvertRow(const void* in, void* out, uint32_t pixels) = 0;
};
int RunRowTransform(KEXRowTransform& rows, KEXPipe& in, KEXPipe& out);

// Converts `count` rows: src[i] into dst[i], each row laid out by its pipe's row type (planar
// rows plane after plane). Called from several threads at once on different rows.
using KEXRowRunFn = std::function<void(const uint8_t* const* src, uint8_t* const* dst, int32_t count)>;
// The row loop of a conversion whose rows do not depend on each other, for pipes of equal
// size inside their read and write brackets. Rows of pipes that offer them as a block
// (RowBlock) are converted where they lie; the others are read and written on the calling
// thread, a batch of rows at a time, and only `convert` fans out (ParallelFor). Progress goes
// through `in`'s ProgressStep, from the calling thread and in row order; begin and end calls
// are the caller's. The rows and their results do not depend on the thread count.
void ConvertRowBlocks(KEXPipe& in, KEXPipe& out, const KEXRowRunFn& convert);

// The transform ApplyCMS makes for a call without one. By default it is the format-only
// KEXFormatTransform; the colour library may install its own (a transform without profiles
// and the null-transform flag, which also bridges colourspaces through built-in profiles).
// A maker that returns null falls back to the format-only transform.
using KEXDefaultTransformMaker = std::unique_ptr<KEXPipeTransform> (*)();
KEXDefaultTransformMaker SetDefaultTransformMaker(KEXDefaultTransformMaker maker);

// ---- the pipe -----------------------------------------------------------------------------
// Consecutive rows of a pipe that lie in memory as plain bytes which Read and Write only copy:
// row `first + i` of the block starts at Row(i). The step is negative when the rows lie
// top-down in storage (orientation 0).
struct KEXRowBlock {
    uint8_t* first = nullptr;
    int64_t step = 0;
    explicit operator bool() const { return first != nullptr; }
    uint8_t* Row(int32_t i) const { return first + int64_t(i) * step; }
};

// The palette of a colourspace-2 image: 256 entries of pixel type 0x40419 or 0x4041A.
class KEXPalette {
public:
    explicit KEXPalette(KEXPixelType entry_type = KEX_PT_BGR_8)
        : entries(entry_type, 256)
    {
    }
    KEXScanLine entries;
};

class KEXPipe {
public:
    // The size is checked: negative sizes raise KEXError "KEXPipe: bad size (%d x %d)"; the
    // storage is made by Allocate.
    KEXPipe(KEXPixelType type, int32_t width, int32_t height);
    virtual ~KEXPipe();
    KEXPipe(const KEXPipe&) = delete;
    KEXPipe& operator=(const KEXPipe&) = delete;

    // -- virtual operations --
    // Same size: nothing; else Free, store the size, Allocate (contents are lost).
    virtual void SetSize(int32_t width, int32_t height);
    virtual int32_t GetOrientation() const;
    virtual void SetOrientation(int32_t orientation);
    // (width rounded up to a multiple of 4) × bytes per step × planes, in 64 bits.
    virtual int64_t GetBytesPerRow() const;
    virtual KEXRect GetBounds() const;
    virtual KEXPixelType GetPixelType() const;
    virtual int BeginRead();
    virtual int EndRead();
    virtual int BeginWrite();
    virtual int EndWrite();
    // Move the scanline's width pixels starting at column x of row y. Storage classes raise
    // "Out of bounds (%d,%d) when %s" (code 1) unless 0 <= x, x + scanline width <= width and
    // 0 <= y < height. The base has no storage and returns 0.
    virtual int Read(KEXScanLine& line, int32_t x, int32_t y);
    virtual int Write(KEXScanLine& line, int32_t x, int32_t y);
    virtual void Clear();
    // Converts (colour through `transform`, or formats only when it is null) and resamples
    // into `dest`. Filters default to the point filter. Returns the resize result.
    virtual int ConvertTo(KEXPipe& dest, KEXPipeTransform* transform, const KEXFilter* fx,
        const KEXFilter* fy, double aspect = 1.0, double x_offset = 0.0, double y_offset = 0.0,
        double scale = -1.0, int32_t flags = 0);
    virtual void GetPlane(KEXPipe& dest, int32_t plane);
    virtual void SetPlane(KEXPipe& source, int32_t plane);
    virtual int Allocate();
    virtual int Free();
    virtual int GetResolution(double* x, double* y) const;
    virtual void SetResolution(double x, double y);
    virtual KEXPalette* GetPalette() const;
    // Rows [first, first + count) as one block of plain rows, or an empty block when this
    // pipe's rows are not plain bytes in memory (tiles, packed bits, a file's strips), are not
    // allocated, or the range is not inside the image. Valid until the storage changes
    // (SetSize, Free). The base has no storage and answers empty.
    virtual KEXRowBlock RowBlock(int32_t first, int32_t count);
    // Resamples into `dest` (equal pixel types) with the two-pass filtered resampler; returns
    // 1, or -1 when the resampler refuses. scale <= 0 fits the image with ComputeFit.
    virtual int ResizeTo(KEXPipe& dest, const KEXFilter* fx, const KEXFilter* fy, double aspect = 1.0,
        double x_offset = 0.0, double y_offset = 0.0, double scale = -1.0, int32_t flags = 0);

    // -- non-virtual operations --
    // Code 1 "Out of bounds (%d,%d) when %s" unless 0 <= x < width and 0 <= y < height.
    void CheckBounds(int32_t x, int32_t y, const char* operation) const;
    // As CheckBounds, and also x + count <= width (a row access of `count` pixels).
    void CheckRowBounds(int32_t x, int32_t y, int32_t count, const char* operation) const;
    // A row access moves the scanline's width pixels of THIS pipe's row type; the scanline's
    // buffer must hold them (a scanline of a narrower type, such as the bilevel type a
    // bitmapped pipe reports, would be overrun). Code -1 "Scanline of pixel type 0x%x is too
    // small when %s" otherwise.
    void CheckScanLine(const KEXScanLine& line, const char* operation) const;
    int32_t MapRow(int32_t y) const { return orientation_ == 0 ? height_ - 1 - y : y; }
    void Copy(KEXPipe& dest, int32_t flags = 0);
    int ApplyCMS(KEXPipe& dest, KEXPipeTransform* transform);

    static void ComputeFit(const KEXPipe& source, const KEXPipe& dest, double aspect, bool fit_width,
        double* x_offset, double* y_offset, double* scale);
    // (dest y res × source x res) / (dest x res × source y res).
    static double ResolutionRatio(const KEXPipe& source, const KEXPipe& dest);

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    // The pixel type of the rows this pipe reads and writes (GetPixelType may report another,
    // as a bitmapped pipe reports its bilevel type while its rows are 8-bit grey).
    KEXPixelType RowType() const { return type_; }
    int32_t BytesPerStep() const { return bytes_per_step_; }
    int32_t Planes() const { return planes_; }
    int32_t StorageKind() const { return storage_kind_; }

    void SetProgress(KEXProgressFn fn) { progress_ = std::move(fn); }
    const KEXProgressFn& GetProgress() const { return progress_; }
    // Protocol helpers: (-1,-1,0), (1,total,row) when row % 50 == 0, (-1,-1,1).
    void ProgressBegin() const;
    void ProgressStep(int32_t total, int32_t row) const;
    void ProgressEnd() const;

    // Replaces the palette (the pipe owns it).
    void SetPalette(std::unique_ptr<KEXPalette> palette);
    // While a clip is set on a destination, resampling into it (ResizeTo and ConvertTo) writes
    // only the pixels inside the clip and reads only the source area they need (a ConvertTo
    // whose conversion must come before the resampling still converts the whole source). A pixel's value
    // never depends on the clip: two clipped calls with the same geometry write the same value wherever both
    // write, so a picture can be made in pieces. The resampler records in the clip what it wrote. Null
    // removes it; not owned.
    void SetClip(KEXPipeClip* clip) { clip_ = clip; }
    KEXPipeClip* Clip() const { return clip_; }

    // The intermediate pipe that ConvertTo keeps in a destination for reuse.
    KEXPipe* ScratchPipe() const { return scratch_.get(); }

    // Descriptive texts that travel with an image (TIFF DocumentName, PageName,
    // ImageDescription, DateTime, Model). Setting truncates to the classic field lengths
    // (255, 255, 2047, 24, 255 bytes) so that files written from them stay as they were.
    const std::string& DocumentName() const { return document_name_; }
    const std::string& PageName() const { return page_name_; }
    const std::string& ImageDescription() const { return description_; }
    const std::string& DateTime() const { return date_time_; }
    const std::string& Model() const { return model_; }
    void SetDocumentName(std::string s);
    void SetPageName(std::string s);
    void SetImageDescription(std::string s);
    void SetDateTime(std::string s);
    void SetModel(std::string s);
    void CopyTextsTo(KEXPipe& dest) const;

protected:
    // For storage classes whose rows are of another type than they report.
    void SetRowType(KEXPixelType type);
    void SetStorageKind(int32_t kind) { storage_kind_ = kind; }
    void StoreSize(int32_t width, int32_t height);

private:
    KEXPixelType type_;
    int32_t bytes_per_step_;
    int32_t planes_;
    KEXProgressFn progress_;
    std::string document_name_, page_name_, description_, date_time_, model_;
    std::unique_ptr<KEXPalette> palette_;
    int32_t width_ = 0, height_ = 0;
    double x_res_ = 96.0, y_res_ = 96.0;
    int32_t orientation_ = 2;
    int32_t storage_kind_ = KEX_STORAGE_NONE;
    std::unique_ptr<KEXPipe> scratch_;
    KEXPipeClip* clip_ = nullptr;
};

// "YYYY:MM:DD HH:MM:SS" of the local time, as pipes stamp themselves at construction.
std::string KEXDateStamp();
