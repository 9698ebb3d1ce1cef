#pragma once
// Drawing for the window system of libkexplat.so: device contexts over window framebuffers,
// memory bitmaps, the screen and device surfaces (printers); pens, brushes, fonts, regions,
// DIB sections and blits; and window pictures written to PNG files.
//
// Pixels of framebuffers and 32-bit bitmaps are 0x00RRGGBB words (bytes B, G, R, 0 in memory),
// the layout of a 32-bit device-independent bitmap. Colours are given as COLORREF (0x00BBGGRR).
// Coordinates are logical: device = logical - window origin + viewport origin. Every shape is
// drawn as a set of pixel spans, so a raster operation touches each pixel exactly once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/kexwin.h"

namespace kexplat {

using HGDIOBJ = uint32_t;
using HBITMAP = uint32_t;
using HPEN = uint32_t;
using HFONT = uint32_t;
using HRGN = uint32_t;

// ---- device contexts ----------------------------------------------------------------------
// Device capability indices and values (the classic numbers).
enum : int {
    TECHNOLOGY = 2,
    HORZSIZE = 4,
    VERTSIZE = 6,
    HORZRES = 8,
    VERTRES = 10,
    BITSPIXEL = 12,
    PLANES = 14,
    NUMCOLORS = 24,
    RASTERCAPS = 38,
    ASPECTX = 40,
    ASPECTY = 42,
    LOGPIXELSX = 88,
    LOGPIXELSY = 90,
    SIZEPALETTE = 104,
    COLORRES = 108,
    PHYSICALWIDTH = 110,
    PHYSICALHEIGHT = 111,
    PHYSICALOFFSETX = 112,
    PHYSICALOFFSETY = 113,
};
enum : int { DT_PLOTTER = 0, DT_RASDISPLAY = 1, DT_RASPRINTER = 2 };
enum : int {
    RC_BITBLT = 0x1,
    RC_PALETTE = 0x100,
    RC_DIBTODEV = 0x200,
    RC_BITMAP64 = 0x8, // takes bitmaps larger than 64 KiB
    RC_STRETCHBLT = 0x800,
    RC_STRETCHDIB = 0x2000
};

// What a device reports through GetDeviceCaps. The screen's table is configurable for tests.
struct DeviceCaps {
    int technology = DT_RASDISPLAY;
    int widthPixels = 1920, heightPixels = 1080;
    int widthMM = 508, heightMM = 286; // 96 pixels per inch
    int bitsPerPixel = 32;
    int pixelsPerInchX = 96, pixelsPerInchY = 96;
    int physicalWidth = 0, physicalHeight = 0; // printers: the paper in pixels
    int physicalOffsetX = 0, physicalOffsetY = 0; // printers: unprintable margin
    int rasterCaps = RC_BITBLT | RC_DIBTODEV | RC_STRETCHBLT | RC_STRETCHDIB;
};
KEXPLAT_API void SetScreenCaps(const DeviceCaps& caps); // also resizes the desktop
KEXPLAT_API DeviceCaps GetScreenCaps();
KEXPLAT_API int GetDeviceCaps(HDC hdc, int index);

KEXPLAT_API HDC CreateCompatibleDC(HDC hdc); // a memory DC with a 1 x 1 bitmap selected
// A DC over a surface of its own with these capabilities (a printer page, a test device); its
// picture is read with GetDCPicture.
KEXPLAT_API HDC CreateDeviceDC(const DeviceCaps& caps);
KEXPLAT_API bool DeleteDC(HDC hdc);
KEXPLAT_API int SaveDC(HDC hdc); // the new depth of the save stack
KEXPLAT_API bool RestoreDC(HDC hdc, int saved); // a depth, or -1 for the last one
KEXPLAT_API HWND WindowFromDC(HDC hdc);

// ---- objects -----------------------------------------------------------------------------
enum : int {
    WHITE_BRUSH = 0,
    LTGRAY_BRUSH = 1,
    GRAY_BRUSH = 2,
    DKGRAY_BRUSH = 3,
    BLACK_BRUSH = 4,
    NULL_BRUSH = 5,
    HOLLOW_BRUSH = 5,
    WHITE_PEN = 6,
    BLACK_PEN = 7,
    NULL_PEN = 8,
    SYSTEM_FONT = 13,
    DEFAULT_GUI_FONT = 17,
    DC_BRUSH = 18,
    DC_PEN = 19,
};
KEXPLAT_API HGDIOBJ GetStockObject(int index); // stock objects are never deleted
// Selects a pen, brush, font or bitmap (into a memory DC) and returns the previous one of that
// kind; a region is copied as the clip region instead (returns its complexity).
KEXPLAT_API HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
KEXPLAT_API bool DeleteObject(HGDIOBJ object); // refuses while selected into a DC
KEXPLAT_API HGDIOBJ GetCurrentObject(HDC hdc, int kind);
enum : int {
    OBJ_PEN = 1,
    OBJ_BRUSH = 2,
    OBJ_DC = 3,
    OBJ_FONT = 6,
    OBJ_BITMAP = 7,
    OBJ_REGION = 8,
    OBJ_MEMDC = 10
};
KEXPLAT_API int GetObjectType(HGDIOBJ object);

enum : int {
    PS_SOLID = 0,
    PS_DASH = 1,
    PS_DOT = 2,
    PS_DASHDOT = 3,
    PS_DASHDOTDOT = 4,
    PS_NULL = 5,
    PS_INSIDEFRAME = 6
};
// Pens of width 0 or 1 draw one pixel; 2 and 3 draw squares of that size centred on the path.
// Dash styles apply to one-pixel pens (wider pens are solid).
KEXPLAT_API HPEN CreatePen(int style, int width, COLORREF colour);
enum : uint32_t { BS_SOLID = 0, BS_NULL = 1, BS_HOLLOW = 1 };
struct LOGBRUSH {
    uint32_t lbStyle = BS_SOLID;
    COLORREF lbColor = 0;
    uintptr_t lbHatch = 0;
};
KEXPLAT_API HBRUSH CreateSolidBrush(COLORREF colour);
KEXPLAT_API HBRUSH CreateBrushIndirect(const LOGBRUSH* brush);
KEXPLAT_API COLORREF SetDCBrushColor(HDC hdc, COLORREF colour);
KEXPLAT_API COLORREF SetDCPenColor(HDC hdc, COLORREF colour);

// ---- attributes -----------------------------------------------------------------------------
enum : int {
    R2_BLACK = 1,
    R2_NOTMERGEPEN = 2,
    R2_MASKNOTPEN = 3,
    R2_NOTCOPYPEN = 4,
    R2_MASKPENNOT = 5,
    R2_NOT = 6,
    R2_XORPEN = 7,
    R2_NOTMASKPEN = 8,
    R2_MASKPEN = 9,
    R2_NOTXORPEN = 10,
    R2_NOP = 11,
    R2_MERGENOTPEN = 12,
    R2_COPYPEN = 13,
    R2_MERGEPENNOT = 14,
    R2_MERGEPEN = 15,
    R2_WHITE = 16,
};
KEXPLAT_API int SetROP2(HDC hdc, int mode); // returns the previous mode
KEXPLAT_API int GetROP2(HDC hdc);
enum : int { TRANSPARENT = 1, OPAQUE = 2 };
KEXPLAT_API int SetBkMode(HDC hdc, int mode);
KEXPLAT_API COLORREF SetBkColor(HDC hdc, COLORREF colour);
KEXPLAT_API COLORREF SetTextColor(HDC hdc, COLORREF colour);
KEXPLAT_API COLORREF GetTextColor(HDC hdc);
KEXPLAT_API COLORREF GetBkColor(HDC hdc);
enum : int { BLACKONWHITE = 1, WHITEONBLACK = 2, COLORONCOLOR = 3, HALFTONE = 4 };
KEXPLAT_API int SetStretchBltMode(HDC hdc, int mode); // kept; stretching is nearest pixel
KEXPLAT_API bool SetWindowOrgEx(HDC hdc, int x, int y, POINT* old);
KEXPLAT_API bool SetViewportOrgEx(HDC hdc, int x, int y, POINT* old);
KEXPLAT_API bool GetWindowOrgEx(HDC hdc, POINT* org);
KEXPLAT_API bool GetViewportOrgEx(HDC hdc, POINT* org);
KEXPLAT_API bool MoveToEx(HDC hdc, int x, int y, POINT* old);
KEXPLAT_API bool GetCurrentPositionEx(HDC hdc, POINT* pt);

// ---- clipping ----------------------------------------------------------------------------
enum : int { ERROR = 0, NULLREGION = 1, SIMPLEREGION = 2, COMPLEXREGION = 3 };
// The clip rectangle in logical coordinates (the surface, or the paint rectangle of BeginPaint,
// intersected with the clip region).
KEXPLAT_API int GetClipBox(HDC hdc, RECT* rect);
KEXPLAT_API int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom);
KEXPLAT_API int ExcludeClipRect(HDC hdc, int left, int top, int right, int bottom);
KEXPLAT_API int SelectClipRgn(HDC hdc, HRGN region); // region in device coordinates; 0 removes

// ---- shapes -------------------------------------------------------------------------------
// Lines leave out their last point; rectangles, ellipses and rounded rectangles leave out the
// right and bottom edges, as the classic system does. The pen draws the outline, the brush fills
// the inside; a null pen makes the filled shape one pixel smaller on the right and bottom.
KEXPLAT_API bool LineTo(HDC hdc, int x, int y);
KEXPLAT_API bool Polyline(HDC hdc, const POINT* points, int count);
KEXPLAT_API bool Rectangle(HDC hdc, int left, int top, int right, int bottom);
KEXPLAT_API bool RoundRect(
    HDC hdc, int left, int top, int right, int bottom, int ellipseWidth, int ellipseHeight);
KEXPLAT_API bool Ellipse(HDC hdc, int left, int top, int right, int bottom);
enum : int { ALTERNATE = 1, WINDING = 2 };
KEXPLAT_API int SetPolyFillMode(HDC hdc, int mode);
KEXPLAT_API bool Polygon(HDC hdc, const POINT* points, int count);
// Fills with a brush; no pen, the raster operation of the DC is not used (copy).
KEXPLAT_API int FillRect(HDC hdc, const RECT* rect, HBRUSH brush);
KEXPLAT_API int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush);
KEXPLAT_API bool InvertRect(HDC hdc, const RECT* rect);
KEXPLAT_API COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour);
KEXPLAT_API COLORREF GetPixel(HDC hdc, int x, int y); // CLR_INVALID outside the surface
inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;
enum : uint32_t {
    BDR_RAISEDOUTER = 1,
    BDR_SUNKENOUTER = 2,
    BDR_RAISEDINNER = 4,
    BDR_SUNKENINNER = 8,
    EDGE_RAISED = 5,
    EDGE_SUNKEN = 10,
    EDGE_ETCHED = 6,
    EDGE_BUMP = 9,
    BF_RECT = 15
};
KEXPLAT_API bool DrawEdge(HDC hdc, RECT* rect, uint32_t edge, uint32_t flags);
// A dotted focus rectangle drawn with xor (drawing it twice removes it).
KEXPLAT_API bool DrawFocusRect(HDC hdc, const RECT* rect);

// ---- regions ------------------------------------------------------------------------------
// A region is a set of pixels. A polygon region holds the pixels whose centres (x + 0.5, y + 0.5)
// lie inside the polygon by its fill rule; a centre exactly on a left or top edge is inside, one
// on a right or bottom edge outside, so the rectangle polygon (0,0)-(10,0)-(10,10)-(0,10) holds
// the same pixels 0..9 as CreateRectRgn(0, 0, 10, 10).
KEXPLAT_API HRGN CreateRectRgn(int left, int top, int right, int bottom);
KEXPLAT_API HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode);
KEXPLAT_API HRGN CreateEllipticRgn(int left, int top, int right, int bottom);
enum : int { RGN_AND = 1, RGN_OR = 2, RGN_XOR = 3, RGN_DIFF = 4, RGN_COPY = 5 };
KEXPLAT_API int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode);
KEXPLAT_API bool PtInRegion(HRGN region, int x, int y);
KEXPLAT_API int GetRgnBox(HRGN region, RECT* box);
KEXPLAT_API int OffsetRgn(HRGN region, int dx, int dy);
KEXPLAT_API bool FillRgn(HDC hdc, HRGN region, HBRUSH brush);
KEXPLAT_API bool PaintRgn(HDC hdc, HRGN region); // with the selected brush and raster operation
KEXPLAT_API bool FrameRgn(HDC hdc, HRGN region, HBRUSH brush, int width, int height);

// ---- text ---------------------------------------------------------------------------------
// One built-in bitmap font (8 pixels wide cells, 13 pixels high at size 1). A font created with
// a height is the same face scaled by whole numbers; tests must not depend on glyph shapes.
struct TEXTMETRIC {
    int tmHeight = 0, tmAscent = 0, tmDescent = 0, tmAveCharWidth = 0, tmMaxCharWidth = 0,
        tmInternalLeading = 0, tmExternalLeading = 0;
};
KEXPLAT_API HFONT CreateFont(int height, int width, int escapement, int orientation, int weight,
    uint32_t italic, uint32_t underline, uint32_t strikeOut, uint32_t charSet, uint32_t outPrecision,
    uint32_t clipPrecision, uint32_t quality, uint32_t pitchAndFamily, std::string_view face);
KEXPLAT_API bool GetTextMetrics(HDC hdc, TEXTMETRIC* tm);
KEXPLAT_API bool GetTextExtentPoint32(HDC hdc, std::string_view text, SIZE* size);
enum : uint32_t { TA_LEFT = 0, TA_RIGHT = 2, TA_CENTER = 6, TA_TOP = 0, TA_BOTTOM = 8, TA_BASELINE = 24 };
KEXPLAT_API uint32_t SetTextAlign(HDC hdc, uint32_t align);
// Text in the text colour; in OPAQUE mode on a box of the background colour.
KEXPLAT_API bool TextOut(HDC hdc, int x, int y, std::string_view text);
enum : uint32_t {
    DT_TOP = 0,
    DT_LEFT = 0,
    DT_CENTER = 0x1,
    DT_RIGHT = 0x2,
    DT_VCENTER = 0x4,
    DT_BOTTOM = 0x8,
    DT_WORDBREAK = 0x10,
    DT_SINGLELINE = 0x20,
    DT_EXPANDTABS = 0x40,
    DT_NOCLIP = 0x100,
    DT_CALCRECT = 0x400,
    DT_NOPREFIX = 0x800,
    DT_END_ELLIPSIS = 0x8000,
};
// Draws lines of text in a rectangle (single line, or broken at "\n" and, with DT_WORDBREAK, at
// spaces) and returns the text height; DT_CALCRECT only measures and sets the rectangle.
// An '&' marks the next character as a mnemonic (underlined) unless DT_NOPREFIX is given.
KEXPLAT_API int DrawText(HDC hdc, std::string_view text, RECT* rect, uint32_t format);

// ---- bitmaps and device-independent bitmaps ------------------------------------------------
enum : uint32_t { BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3 };
enum : uint32_t { DIB_RGB_COLORS = 0, DIB_PAL_COLORS = 1 };
#pragma pack(push, 1)
struct BITMAPFILEHEADER {
    uint16_t bfType = 0x4D42; // "BM"
    uint32_t bfSize = 0;
    uint16_t bfReserved1 = 0, bfReserved2 = 0;
    uint32_t bfOffBits = 0;
};
struct BITMAPCOREHEADER {
    uint32_t bcSize = 12;
    uint16_t bcWidth = 0, bcHeight = 0, bcPlanes = 1, bcBitCount = 0;
};
#pragma pack(pop)
struct BITMAPINFOHEADER {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0; // positive: bottom-up rows; negative: top-down
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 0;
    uint32_t biCompression = BI_RGB;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0, biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0, biClrImportant = 0;
};
static_assert(
    sizeof(BITMAPFILEHEADER) == 14 && sizeof(BITMAPCOREHEADER) == 12 && sizeof(BITMAPINFOHEADER) == 40);
struct RGBQUAD {
    uint8_t rgbBlue = 0, rgbGreen = 0, rgbRed = 0, rgbReserved = 0;
};
// A header with room for a full colour table. Functions read only the entries the header
// describes (biClrUsed, else 2^bits for 1 and 8 bits, the three masks for BI_BITFIELDS), so a
// packed bitmap in memory may be passed as a BITMAPINFO when it holds those entries.
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[256];
};
struct BITMAP {
    int32_t bmType = 0, bmWidth = 0, bmHeight = 0, bmWidthBytes = 0;
    uint16_t bmPlanes = 1, bmBitsPixel = 0;
    void* bmBits = nullptr;
};
// A DIB section of 1, 4, 8, 24 or 32 bits (32 bits: plain or with the masks 0xFF0000, 0xFF00, 0xFF),
// bottom-up or top-down, rows padded to 4 bytes. *bits receives the pixels, which the bitmap owns
// (sections above 10 MiB live in an anonymous mapping rather than the heap). Returns 0 with
// ERROR_INVALID_PARAMETER for any other format or a size past the limits.
KEXPLAT_API HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* info, uint32_t usage, void** bits);
// A 32-bit bitmap of the screen's format.
KEXPLAT_API HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height);
KEXPLAT_API int GetObject(HGDIOBJ object, int size, void* out); // BITMAP for a bitmap
// Bytes per row of a DIB of this width and depth (rounded up to 4), in 64 bits.
KEXPLAT_API uint64_t DibStride(int64_t width, int bitCount);

// Raster operations of the blits (the classic numbers; every one of the 256 ternary
// operations of source, destination and brush is understood).
enum : uint32_t {
    SRCCOPY = 0x00CC0020,
    SRCPAINT = 0x00EE0086,
    SRCAND = 0x008800C6,
    SRCINVERT = 0x00660046,
    SRCERASE = 0x00440328,
    NOTSRCCOPY = 0x00330008,
    NOTSRCERASE = 0x001100A6,
    MERGECOPY = 0x00C000CA,
    MERGEPAINT = 0x00BB0226,
    PATCOPY = 0x00F00021,
    PATPAINT = 0x00FB0A09,
    PATINVERT = 0x005A0049,
    DSTINVERT = 0x00550009,
    BLACKNESS = 0x00000042,
    WHITENESS = 0x00FF0062,
};
KEXPLAT_API bool BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, uint32_t rop);
KEXPLAT_API bool PatBlt(HDC hdc, int x, int y, int width, int height, uint32_t rop);
// Nearest-pixel stretching; negative sizes mirror.
KEXPLAT_API bool StretchBlt(
    HDC dest, int x, int y, int width, int height, HDC src, int sx, int sy, int sw, int sh, uint32_t rop);
// Draws a rectangle of DIB bits scaled to the destination. As in the classic system, the source
// rectangle's y counts from the bottom row of a bottom-up DIB. Returns the number of source scan
// lines of the rectangle that lie in the DIB (also when the destination clips them away), or 0
// for a format it cannot draw.
KEXPLAT_API int StretchDIBits(HDC hdc, int x, int y, int width, int height, int sx, int sy, int sw, int sh,
    const void* bits, const BITMAPINFO* info, uint32_t usage, uint32_t rop);
// Copies DIB bits to the device unscaled: the lines startScan .. startScan + lines of the DIB
// (counted from the bottom of a bottom-up DIB) are given in bits. Returns the lines drawn.
KEXPLAT_API int SetDIBitsToDevice(HDC hdc, int x, int y, uint32_t width, uint32_t height, int sx, int sy,
    uint32_t startScan, uint32_t lines, const void* bits, const BITMAPINFO* info, uint32_t usage);
// A 32-bit bitmap of the header's size, initialised from the bits when init has CBM_INIT.
enum : uint32_t { CBM_INIT = 4 };
KEXPLAT_API HBITMAP CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER* header, uint32_t init, const void* bits,
    const BITMAPINFO* info, uint32_t usage);
// Reads a bitmap's rows as a 32-bit DIB described by info (bottom-up or top-down).
KEXPLAT_API int GetDIBits(HDC hdc, HBITMAP bitmap, uint32_t startScan, uint32_t lines, void* bits,
    BITMAPINFO* info, uint32_t usage);

// ---- documents and pages (printers) ---------------------------------------------------------
// A device DC (CreateDeviceDC) prints documents page by page: StartPage clears the page to
// white, EndPage hands its picture to the print sink. Results follow the classic calls: > 0 on
// success, SP_ERROR (-1) on failure (not a device DC, pages outside a document, a sink that
// refuses the page).
inline constexpr int SP_ERROR = -1;
struct DOCINFO {
    std::string docName;
    std::string output; // when given, each page is also written to "<output>-<page>.png"
};
KEXPLAT_API int StartDoc(HDC hdc, const DOCINFO* doc); // the job number
KEXPLAT_API int StartPage(HDC hdc);
KEXPLAT_API int EndPage(HDC hdc);
KEXPLAT_API int EndDoc(HDC hdc);
KEXPLAT_API int AbortDoc(HDC hdc);

// The driver behind a printer's device DC (platform/print): it receives the document calls and
// each ended page's surface, and converts the colours of DIB transfers while the DC's image
// colour matching is on. A DC made by CreateDriverDC hands its pages to the driver instead of
// the print sink.
struct DevicePage {
    int number = 0; // 1-based within the document
    int width = 0, height = 0; // the surface: the printable area
    size_t stride = 0; // bytes per row
    const uint32_t* pixels = nullptr; // top-down 0x00RRGGBB words, valid during the call
};
class DeviceDriver {
public:
    virtual ~DeviceDriver() = default;
    // false fails the call (SP_ERROR); the driver's reason is in the last-error code and, for
    // the caller that wants it, in LastMessage.
    virtual bool StartDoc(const DOCINFO& doc, int job) = 0;
    virtual bool EndPage(const DevicePage& page) = 0;
    virtual bool EndDoc() = 0;
    virtual void AbortDoc() = 0;
    // Whether DIB transfers are converted while colour matching is on, and the conversion of
    // count 0x00RRGGBB pixels in place.
    virtual bool MatchesColours() const { return false; }
    virtual void MatchColours(uint32_t* pixels, size_t count) { }
    virtual std::string LastMessage() const { return {}; }
};
KEXPLAT_API HDC CreateDriverDC(const DeviceCaps& caps, std::shared_ptr<DeviceDriver> driver);
// The driver of a DC made by CreateDriverDC, or null.
KEXPLAT_API std::shared_ptr<DeviceDriver> GetDeviceDriver(HDC hdc);

// Image colour matching of a DC (off when it is made). ICM_ON / ICM_OFF return the previous
// mode, ICM_QUERY the current one; 0 for a DC that is not a device DC or another mode.
enum : int { ICM_OFF = 1, ICM_ON = 2, ICM_QUERY = 3 };
KEXPLAT_API int SetICMMode(HDC hdc, int mode);

// Test hooks for the transfers to device DCs. Calls are counted per page from 0 (StartPage
// resets the counts): from the call shortStretchFrom on, StretchDIBits draws and reports one
// scan line fewer than asked; from the call failBitBltFrom on, BitBlt and StretchBlt to the DC
// fail. With log set, each transfer to a device DC is recorded.
struct TransferHooks {
    int shortStretchFrom = -1;
    int failBitBltFrom = -1;
    bool log = false;
};
struct TransferRecord {
    std::string call; // "StretchDIBits", "SetDIBitsToDevice", "BitBlt", "StretchBlt"
    int page = 0, index = 0; // the page of the document and the call's index on it
    RECT dest; // device coordinates
    int result = 0; // lines reported, or 1 / 0 for the blits
    bool matched = false; // the colours were converted by the driver
};
KEXPLAT_API void SetTransferHooks(const TransferHooks& hooks);
KEXPLAT_API std::vector<TransferRecord> TakeTransferLog();

struct Picture;
struct PrintedPage;
// Receives every page that ends; returns false to fail the page (and with it EndPage). The
// default sink keeps nothing; tests and the printing layer install their own.
using PrintSink = std::function<bool(const PrintedPage&)>;
KEXPLAT_API PrintSink SetPrintSink(PrintSink sink);

// ---- pictures and PNG snapshots -------------------------------------------------------------
// What a window shows: its frame, its client framebuffer and its visible children composed over
// it, as top-down 0x00RRGGBB pixels.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t At(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    // The same pixel as a COLORREF.
    COLORREF ColourAt(int x, int y) const
    {
        uint32_t p = At(x, y);
        return ((p >> 16) & 0xFF) | (p & 0xFF00) | ((p & 0xFF) << 16);
    }
};
// The whole window (frame included) or only the client area.
KEXPLAT_API Picture GetWindowPicture(HWND hwnd, bool clientOnly = false);
// The surface of a DC (window framebuffer, selected bitmap, device page or the screen).
KEXPLAT_API Picture GetDCPicture(HDC hdc);
// 8-bit RGB PNG files. Failures raise nothing: false with the last-error code set and the
// reason in the debugger output; a failed write leaves no file behind.
KEXPLAT_API bool WritePicturePng(const Picture& picture, const std::string& path);
KEXPLAT_API bool SaveWindowPicture(HWND hwnd, const std::string& path, bool clientOnly = false);
// Brings a window and all its descendants up to date for a picture: pending paints are done
// now, and a hidden window (which nobody has seen, so it may never have painted) is asked to
// paint itself whole, as printing a window would ask it.
KEXPLAT_API void UpdateWindowTree(HWND hwnd);
// UpdateWindowTree, then writes the window's picture (kexsnapshot.cpp).
KEXPLAT_API bool SnapshotWindow(HWND hwnd, const std::string& path, bool clientOnly = false);
KEXPLAT_API bool ReadPicturePng(const std::string& path, Picture* picture);
// Writes every visible top-level window to "<directory>/<class>-<handle in hex>.png" (the
// desktop as a user would see it, one file per window) and returns the paths written.
KEXPLAT_API std::vector<std::string> SaveDesktopPictures(const std::string& directory);

// A page handed to the print sink.
struct PrintedPage {
    std::string document;
    int job = 0;
    int page = 0; // 1-based within the document
    Picture picture;
};

} // namespace kexplat
