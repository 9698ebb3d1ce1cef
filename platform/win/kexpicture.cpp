// Window pictures (framebuffers composed with their children) and PNG files of them.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/kexatomicfile.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexpresenter.h"
#include "platform/win/win_pvt.h"

namespace kexplat {
using namespace win;

namespace {

// The surface points into the picture's own pixels and copies nothing, so it must not outlive p or
// a resize of p.pixels. Rows run top-down, four bytes to a pixel.
Surface PictureSurface(Picture& p)
{
    Surface s;
    s.width = p.width;
    s.height = p.height;
    s.bpp = 32;
    s.top = reinterpret_cast<uint8_t*>(p.pixels.data());
    s.pitch = ptrdiff_t(p.width) * 4;
    return s;
}

// Cuts r to the clip and to the picture, then fills what is left; right and bottom are exclusive.
// In a picture 8 wide, a rectangle from -5 to 10 fills columns 0 to 7.
void FillPic(Picture& p, RECT r, const RECT& clip, uint32_t xrgb)
{
    r.left = std::max({ r.left, clip.left, 0 });
    r.top = std::max({ r.top, clip.top, 0 });
    r.right = std::min({ r.right, clip.right, p.width });
    r.bottom = std::min({ r.bottom, clip.bottom, p.height });
    // std::fill needs its start at or before its end, so an empty width must leave here. An empty
    // height needs no test, since the loop then does not run.
    if (r.right <= r.left)
        return; // wholly left or right of the picture (a part of a window composed)
    for (int y = r.top; y < r.bottom; ++y)
        std::fill(p.pixels.begin() + ptrdiff_t(y) * p.width + r.left,
            p.pixels.begin() + ptrdiff_t(y) * p.width + r.right, xrgb);
}

// Declared ahead because Compose and ComposeChildren call each other, going one level down the
// window tree each time.
void Compose(const Window& w, Picture& pic, int ox, int oy, RECT clip, bool frame);

// (cx, cy) is the parent's client origin in the picture, and clip is the part of that client area
// which shows.
void ComposeChildren(const Window& w, Picture& pic, int cx, int cy, RECT clip)
{
    // Bottom of the z-order first, so that the top child ends up over the others.
    for (auto it = w.children.rbegin(); it != w.children.rend(); ++it) {
        // A handle that no longer names a window is skipped. Skipping a hidden child leaves out
        // its descendants too, since they are reached through it.
        Window* c = Sys().Get<Window>(*it, Kind::Window);
        if (!c || !(c->style & WS_VISIBLE))
            continue;
        // A child's rect is relative to its parent's client area: with the client at (4, 20), a
        // child at (10, 5) lands at (14, 25).
        Compose(*c, pic, cx + c->rect.left, cy + c->rect.top, clip, true);
    }
}

// Draws in painting order: the frame, the framebuffer over it, then the children on top. (ox, oy)
// is the picture position of the window's corner, or of its client area when frame is false, and
// may be negative.
void Compose(const Window& w, Picture& pic, int ox, int oy, RECT clip, bool frame)
{
    RECT wr { ox, oy, ox + w.rect.Width(), oy + w.rect.Height() };
    RECT c = w.ClientInWindow();
    if (frame) {
        // When nothing of the window is inside the clip, its children cannot show either, so the
        // whole branch ends here.
        RECT inner { std::max(clip.left, wr.left), std::max(clip.top, wr.top), std::min(clip.right, wr.right),
            std::min(clip.bottom, wr.bottom) };
        if (inner.right <= inner.left || inner.bottom <= inner.top)
            return;
        DrawNonClient(w, pic, ox, oy);
        clip = inner;
    } else {
        c = { 0, 0, w.fbWidth, w.fbHeight };
    }
    int cx = ox + (frame ? c.left : 0), cy = oy + (frame ? c.top : 0);
    // cr is the part of the framebuffer that shows, in picture coordinates.
    RECT cr { std::max(clip.left, cx), std::max(clip.top, cy), std::min(clip.right, cx + w.fbWidth),
        std::min(clip.bottom, cy + w.fbHeight) };
    // The memcpy below checks no bounds, so the copy is held to the picture whatever clip was
    // passed.
    cr.right = std::min(cr.right, pic.width);
    cr.bottom = std::min(cr.bottom, pic.height);
    cr.left = std::max(cr.left, 0);
    cr.top = std::max(cr.top, 0);
    // Subtracting cx and cy turns picture coordinates back into framebuffer ones: with cx = -10
    // and cr.left = 0, each row is read from column 10. The framebuffer must hold fbWidth *
    // fbHeight pixels.
    for (int y = cr.top; y < cr.bottom; ++y)
        if (cr.right > cr.left)
            std::memcpy(&pic.pixels[size_t(y) * size_t(pic.width) + size_t(cr.left)],
                &w.fb[size_t(y - cy) * size_t(w.fbWidth) + size_t(cr.left - cx)],
                size_t(cr.right - cr.left) * 4);
    // The children get cr as their clip, which keeps their framebuffers inside this client area.
    if (cr.right > cr.left && cr.bottom > cr.top)
        ComposeChildren(w, pic, cx, cy, cr);
}

} // namespace

namespace win {

// The frame and caption, plain: a border line, a title bar with the window's text, grey scroll
// bars. The clip of the caller is the window's own rectangle within the picture.
void DrawNonClient(const Window& w, Picture& pic, int ox, int oy)
{
    RECT wr { ox, oy, ox + w.rect.Width(), oy + w.rect.Height() };
    RECT all { 0, 0, pic.width, pic.height };
    RECT c = w.ClientInWindow();
    // The face colour goes over the whole window rectangle, client area included, so this has to
    // run before Compose copies the framebuffer.
    if (c.left > 0 || c.top > 0 || c.right < w.rect.Width() || c.bottom < w.rect.Height())
        FillPic(pic, wr, all, ColorRefToXrgb(GetSysColor(COLOR_BTNFACE)));
    // The client area's left inset serves as the frame's thickness on all sides.
    int f = c.left;
    if (f > 0) {
        uint32_t frameColour = ColorRefToXrgb(GetSysColor(COLOR_WINDOWFRAME));
        // The four border lines are one pixel thick and lie on the outer edge; the rest of a
        // thicker frame keeps the face colour.
        FillPic(pic, { wr.left, wr.top, wr.right, wr.top + 1 }, all, frameColour);
        FillPic(pic, { wr.left, wr.bottom - 1, wr.right, wr.bottom }, all, frameColour);
        FillPic(pic, { wr.left, wr.top, wr.left + 1, wr.bottom }, all, frameColour);
        FillPic(pic, { wr.right - 1, wr.top, wr.right, wr.bottom }, all, frameColour);
    }
    // WS_CAPTION is made of more than one style bit, so the whole mask is compared; a window with
    // just a border would pass a plain bit test.
    if ((w.style & WS_CAPTION) == WS_CAPTION && c.top > f) {
        // The bar fills the space between the frame and the client area: with f = 4 and c.top = 24
        // it is 20 pixels high.
        RECT bar { wr.left + f, wr.top + f, wr.right - f, wr.top + c.top };
        FillPic(pic, bar, all, ColorRefToXrgb(GetSysColor(COLOR_ACTIVECAPTION)));
        PixelSet text = GlyphSet(bar.left + 4, bar.top + (bar.Height() - kCellHeight) / 2, w.text, 1, -1);
        // The text is cut to the bar, less two pixels on the right, and then to the picture, since
        // a window may hang over the picture's edge.
        text.ClipTo({ bar.left, bar.top, bar.right - 2, bar.bottom });
        text.ClipTo(all);
        Surface s = PictureSurface(pic);
        uint32_t tc = ColorRefToXrgb(GetSysColor(COLOR_CAPTIONTEXT));
        for (size_t i = 0; i < text.rows.size(); ++i)
            for (auto& sp : text.rows[i])
                Rop2Span(s, text.top + int(i), sp.x0, sp.x1, tc, R2_COPYPEN);
    }
    // The scroll bars are strips 16 pixels wide just outside the client rectangle, so the
    // framebuffer does not cover them.
    uint32_t sb = ColorRefToXrgb(GetSysColor(COLOR_SCROLLBAR));
    if (w.style & WS_VSCROLL)
        FillPic(pic, { ox + c.right, oy + c.top, ox + c.right + 16, oy + c.bottom }, all, sb);
    if (w.style & WS_HSCROLL)
        FillPic(pic, { ox + c.left, oy + c.bottom, ox + c.right, oy + c.bottom + 16 }, all, sb);
}

} // namespace win

// An unknown handle gives a default Picture. With clientOnly the picture has the framebuffer's
// size and no frame is drawn, but the children are still composed in.
Picture GetWindowPicture(HWND hwnd, bool clientOnly)
{
    Picture pic;
    Window* w = GetWin(hwnd);
    if (!w)
        return pic;
    pic.width = clientOnly ? w->fbWidth : w->rect.Width();
    pic.height = clientOnly ? w->fbHeight : w->rect.Height();
    // Pixels that nothing draws over stay white.
    pic.pixels.assign(size_t(pic.width) * size_t(pic.height), 0xFFFFFF);
    Compose(*w, pic, 0, 0, { 0, 0, pic.width, pic.height }, !clientOnly);
    // Blits copy whole 32-bit words; the fourth byte means nothing in a picture.
    for (auto& p : pic.pixels)
        p &= 0xFFFFFF;
    return pic;
}

Picture ComposePresented(HWND hwnd, const RECT& area)
{
    Picture pic;
    Window* w = Sys().Get<Window>(hwnd, Kind::Window);
    RECT full;
    if (!w || !GetPresentedRect(hwnd, &full))
        return pic;
    // The offset of the presented area from the window's corner. If it is (4, 24) and the asked
    // area starts at (10, 10), the window is composed at (-14, -34), which puts its pixel (14, 34)
    // at the picture's origin.
    RECT in = PresentedInWindow(*w);
    RECT r { std::max(area.left, 0), std::max(area.top, 0), std::min(area.right, full.Width()),
        std::min(area.bottom, full.Height()) };
    // This must come before the sizes are used: a negative width or height cast to size_t would
    // ask for an enormous vector.
    if (r.right <= r.left || r.bottom <= r.top)
        return pic;
    pic.width = r.Width();
    pic.height = r.Height();
    pic.pixels.assign(size_t(pic.width) * size_t(pic.height), 0xFFFFFF);
    // The window's top-left lies at -(presented offset + area origin) in the picture.
    Compose(*w, pic, -in.left - r.left, -in.top - r.top, { 0, 0, pic.width, pic.height }, true);
    for (auto& p : pic.pixels)
        p &= 0xFFFFFF;
    return pic;
}

// Reads the DC's surface row by row through ReadRowXrgb into a copy of its own, so later drawing
// on the DC does not alter the picture. EndPage uses it for pages without a driver.
Picture GetDCPicture(HDC hdc)
{
    Picture pic;
    DC* d = GetDc(hdc);
    if (!d)
        return pic;
    Surface s = d->GetSurface();
    if (!s.Valid())
        return pic;
    pic.width = s.width;
    pic.height = s.height;
    pic.pixels.resize(size_t(s.width) * size_t(s.height));
    for (int y = 0; y < s.height; ++y)
        ReadRowXrgb(s, y, 0, s.width, &pic.pixels[size_t(y) * size_t(s.width)]);
    for (auto& p : pic.pixels)
        p &= 0xFFFFFF;
    return pic;
}

// ---- PNG ---------------------------------------------------------------------------------------
// libpng reports errors by longjmp; its handlers below are the one place where they turn into a
// message for the debugger output, and nothing of ours with a destructor lives between setjmp
// and the calls that may jump.

namespace {

// Handed to libpng as its error pointer. It lives in the frame of the function that calls
// WriteRows or ReadRows, so the text can still be read after the jump.
struct PngError {
    jmp_buf jump;
    char text[256] = "";
};

// libpng requires that an error handler does not return. The jump lands at the setjmp in WriteRows
// or ReadRows, which then take their cleanup branch; a message longer than 255 characters is cut.
void OnPngError(png_structp png, png_const_charp msg)
{
    auto* e = static_cast<PngError*>(png_get_error_ptr(png));
    std::snprintf(e->text, sizeof e->text, "%s", msg ? msg : "libpng error");
    longjmp(e->jump, 1);
}

// Warnings are dropped; libpng carries on after them.
void OnPngWarning(png_structp, png_const_charp)
{
}

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The caller keeps ownership of f and of the rows, each of which must hold width * 3 bytes. When a
// libpng struct cannot be made, err->text may stay empty, and the caller then uses its own
// message.
bool WriteRows(FILE* f, int width, int height, png_bytepp rows, PngError* err)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, OnPngError, OnPngWarning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // setjmp returns 0 on the way in and 1 after OnPngError. png and info are not changed between
    // the two, so they still hold good values for the cleanup.
    if (setjmp(err->jump)) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    // Eight bits each of red, green and blue without alpha, matching the three-byte pixels that
    // WritePicturePng prepares.
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
        PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Expects f at the start of the file. A failure can leave out with its size set and some rows
// filled, which is why ReadPicturePng passes a scratch picture.
bool ReadRows(FILE* f, Picture* out, PngError* err)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, err, OnPngError, OnPngWarning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // Rows are read into memory owned by the Picture, allocated before any call that may jump.
    png_bytep* rows = nullptr;
    if (setjmp(err->jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(rows);
        return false;
    }
    png_init_io(png, f);
    // libpng itself refuses an image wider or higher than 65536.
    png_set_user_limits(png, 1 << 16, 1 << 16);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // These conversions bring the PNG colour types to one layout: palettes and low depths are
    // expanded, 16-bit samples cut to 8, grey becomes RGB and alpha is dropped. BGR order plus a
    // zero filler gives bytes B, G, R, 0, which a little-endian machine reads as 0x00RRGGBB.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_strip_alpha(png);
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    // Must follow the conversions, so that libpng works out its row layout with four bytes to a
    // pixel.
    png_read_update_info(png, info);
    // The side limits alone would allow 2^32 pixels. This caps the product at 2^26, so 8192 x 8192
    // just passes; the 64-bit multiplication cannot overflow.
    if (uint64_t(w) * uint64_t(h) > (uint64_t(1) << 26))
        png_error(png, "picture too large");
    out->width = int(w);
    out->height = int(h);
    out->pixels.assign(size_t(w) * size_t(h), 0);
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
    if (!rows)
        png_error(png, "out of memory");
    // The row pointers lead into the picture's vector, so libpng decodes straight into it.
    for (png_uint_32 y = 0; y < h; ++y)
        rows[y] = reinterpret_cast<png_bytep>(&out->pixels[size_t(y) * w]);
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(rows);
    for (auto& p : out->pixels)
        p &= 0xFFFFFF;
    return true;
}

} // namespace

// Checks the picture, repacks it as RGB bytes and writes it through an AtomicFile. The failures
// found here set the last error.
bool WritePicturePng(const Picture& picture, const std::string& path)
{
    // The pixel count must match the size, since the loops below index by width and height.
    if (picture.width <= 0 || picture.height <= 0
        || picture.pixels.size() != size_t(picture.width) * size_t(picture.height)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        DebugOutput("WritePicturePng: empty picture\n");
        return false;
    }
    // Three bytes to a pixel, red first: 0x00123456 becomes 12 34 56.
    std::vector<uint8_t> rgb(size_t(picture.width) * size_t(picture.height) * 3);
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
        uint32_t p = picture.pixels[i];
        rgb[i * 3] = uint8_t(p >> 16);
        rgb[i * 3 + 1] = uint8_t(p >> 8);
        rgb[i * 3 + 2] = uint8_t(p);
    }
    std::vector<png_bytep> rows(size_t(picture.height));
    for (int y = 0; y < picture.height; ++y)
        rows[size_t(y)] = &rgb[size_t(y) * size_t(picture.width) * 3];
    // Written beside the target and renamed, so that a failure leaves no half-written file.
    AtomicFile::Options options;
    options.naming = AtomicFile::Naming::Unique;
    options.mode = 0666;
    AtomicFile file(path, std::move(options));
    FILE* f = file.Stream();
    if (!f) {
        // errno is taken over before the debug output gets a chance to change it.
        SetLastErrorFromErrno();
        DebugOutput("WritePicturePng: cannot create " + file.TempPath() + "\n");
        return false;
    }
    PngError err;
    bool ok = WriteRows(f, picture.width, picture.height, rows.data(), &err);
    // Flushing here makes a write error that stdio had held back, such as a full disk, count
    // before Commit.
    if (std::fflush(f) != 0)
        ok = false;
    if (!ok) {
        SetLastError(errno ? uint32_t(errno) : ERROR_INVALID_PARAMETER);
        DebugOutput(std::string("WritePicturePng: ") + (err.text[0] ? err.text : "write failed") + "\n");
        return false;
    }
    if (!file.Commit()) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

// ---- documents and pages ------------------------------------------------------------------------

PrintSink SetPrintSink(PrintSink sink)
{
    // The old sink is moved out before the new one goes in, so the caller gets it back and can
    // restore it later.
    PrintSink old = std::move(Sys().printSink);
    Sys().printSink = std::move(sink);
    return old;
}

// Lets through device DCs alone. The document and page calls depend on it, since they use d->page
// without a check.
static DC* DeviceDc(HDC hdc)
{
    DC* d = GetDc(hdc);
    if (d && d->dcKind != DcKind::Device) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return d;
}

// A nonzero job marks an open document: a second StartDoc fails until EndDoc or AbortDoc clears
// it. A null doc gives an empty name and output.
int StartDoc(HDC hdc, const DOCINFO* doc)
{
    DC* d = DeviceDc(hdc);
    if (!d || d->job) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return SP_ERROR;
    }
    d->job = Sys().nextJob++;
    d->pageNumber = 0;
    d->inPage = false;
    d->docName = doc ? doc->docName : std::string();
    d->output = doc ? doc->output : std::string();
    // If the driver refuses, the job goes back to 0 so that the DC can start again; the number
    // itself stays used up.
    if (d->driver && !d->driver->StartDoc(doc ? *doc : DOCINFO {}, d->job)) {
        d->job = 0;
        return SP_ERROR;
    }
    return d->job;
}

// Needs an open document and no open page.
int StartPage(HDC hdc)
{
    DC* d = DeviceDc(hdc);
    if (!d || !d->job || d->inPage)
        return SP_ERROR;
    // 0xFF in each byte makes the page white, clearing what the previous page left.
    std::fill_n(d->page->bits, size_t(d->page->stride) * size_t(d->page->height), uint8_t(0xFF));
    d->inPage = true;
    ++d->pageNumber;
    d->stretchCalls = d->bltCalls = 0;
    return 1;
}

// Delivers the page in one of two ways: a driver is given the page surface, otherwise a copy goes
// to a PNG file, if an output is set, and then to the print sink.
int EndPage(HDC hdc)
{
    DC* d = DeviceDc(hdc);
    if (!d || !d->inPage)
        return SP_ERROR;
    // Cleared before delivery, so a page that fails is closed all the same and StartPage can
    // follow.
    d->inPage = false;
    if (d->driver) {
        // The driver reads the page surface where it is.
        DevicePage page;
        page.number = d->pageNumber;
        page.width = d->page->width;
        page.height = d->page->height;
        page.stride = size_t(d->page->stride);
        // The pixels are lent, not copied; the next StartPage overwrites them.
        page.pixels = reinterpret_cast<const uint32_t*>(d->page->bits);
        return d->driver->EndPage(page) ? 1 : SP_ERROR;
    }
    PrintedPage page;
    page.document = d->docName;
    page.job = d->job;
    page.page = d->pageNumber;
    page.picture = GetDCPicture(hdc);
    // With output "out/doc", page 2 goes to "out/doc-2.png". A failed write returns before the
    // sink sees the page.
    if (!d->output.empty()
        && !WritePicturePng(page.picture, d->output + "-" + std::to_string(page.page) + ".png"))
        return SP_ERROR;
    // The sink is called through a copy, so it may call SetPrintSink without destroying the
    // function that is running.
    if (PrintSink sink = Sys().printSink; sink && !sink(page))
        return SP_ERROR;
    return 1;
}

// A page still open is delivered first. If that fails, the driver gets AbortDoc in place of
// EndDoc; the job is closed either way.
int EndDoc(HDC hdc)
{
    DC* d = DeviceDc(hdc);
    if (!d || !d->job)
        return SP_ERROR;
    int result = 1;
    if (d->inPage)
        result = EndPage(hdc) > 0 ? 1 : SP_ERROR;
    d->job = 0;
    if (d->driver) {
        if (result > 0)
            result = d->driver->EndDoc() ? 1 : SP_ERROR;
        else
            d->driver->AbortDoc();
    }
    return result;
}

// Drops an open page undelivered; pages that EndPage already delivered are not taken back.
int AbortDoc(HDC hdc)
{
    DC* d = DeviceDc(hdc);
    if (!d || !d->job)
        return SP_ERROR;
    d->job = 0;
    d->inPage = false;
    if (d->driver)
        d->driver->AbortDoc();
    return 1;
}

// The handle is tested here because a bad one would otherwise yield an empty picture and be
// reported as an invalid parameter.
bool SaveWindowPicture(HWND hwnd, const std::string& path, bool clientOnly)
{
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return WritePicturePng(GetWindowPicture(hwnd, clientOnly), path);
}

// Returns the paths that were written; a window that fails to save is left out and the rest go on.
std::vector<std::string> SaveDesktopPictures(const std::string& directory)
{
    std::vector<std::string> written;
    for (HWND h : GetChildren(0)) {
        if (!IsWindowVisible(h))
            continue;
        char name[32];
        // The handle keeps windows of one class apart: handle 42 of class Edit gives
        // "Edit-0000002a.png".
        std::snprintf(name, sizeof name, "-%08x.png", unsigned(h));
        std::string path = directory + "/" + GetClassName(h) + name;
        if (SaveWindowPicture(h, path))
            written.push_back(path);
    }
    return written;
}

// The caller's picture is assigned after a complete read, so a failure leaves it as it was.
bool ReadPicturePng(const std::string& path, Picture* picture)
{
    if (!picture)
        return false;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        SetLastErrorFromErrno();
        return false;
    }
    unsigned char sig[8];
    if (std::fread(sig, 1, 8, f.get()) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        DebugOutput("ReadPicturePng: not a PNG file: " + path + "\n");
        return false;
    }
    // ReadRows lets libpng check the signature itself, so the eight bytes read above must be given
    // back.
    std::rewind(f.get());
    PngError err;
    Picture p;
    if (!ReadRows(f.get(), &p, &err)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        DebugOutput(std::string("ReadPicturePng: ") + err.text + "\n");
        return false;
    }
    *picture = std::move(p);
    return true;
}

} // namespace kexplat
