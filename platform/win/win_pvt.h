#pragma once
// Internals of the window system: the objects behind the handles and the state of the one
// desktop. Shared by the sources of platform/win only.
#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/handles.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexpresenter.h"
#include "platform/win/kexres.h"

namespace kexplat::win {

enum class Kind : uint8_t { Window, DC, Bitmap, Pen, Brush, Font, Region, Menu, Cursor, Icon };

struct Object {
    explicit Object(Kind k)
        : kind(k)
    {
    }
    virtual ~Object() = default;
    Kind kind;
    uint32_t handle = 0;
    bool stock = false; // stock objects survive DeleteObject
};

// ---- pixel sets ------------------------------------------------------------------------------
// A set of pixels as sorted, disjoint half-open spans per row. Regions, clip areas and every
// drawn shape are pixel sets, so each operation touches a pixel once.
struct Span {
    int x0, x1;
};
inline constexpr int kCoordLimit = 1 << 18;
inline constexpr RECT kAllPixels { -kCoordLimit, -kCoordLimit, kCoordLimit, kCoordLimit };
class PixelSet {
public:
    // Every set lies within kAllPixels, and the sets of a drawing within its DC's Limit, so that
    // hostile coordinates cannot make unbounded sets.
    static PixelSet FromRect(int left, int top, int right, int bottom, const RECT& limit = kAllPixels);
    bool Empty() const;
    RECT Box() const;
    bool Contains(int x, int y) const;
    // Adds a span to a row (any order); Normalize sorts and merges afterwards.
    void Add(int y, int x0, int x1);
    void Normalize();
    void Offset(int dx, int dy);
    void ClipTo(const RECT& r);
    bool IsRect() const; // one rectangle (or empty)
    enum class Op { And, Or, Xor, Diff };
    static PixelSet Combine(const PixelSet& a, const PixelSet& b, Op op);
    int top = 0;
    std::vector<std::vector<Span>> rows; // rows[i] is y = top + i
};

// Shapes as pixel sets (device coordinates; pixel centres decide membership).
PixelSet PolygonSet(const POINT* pts, int count, int fillMode, const RECT& limit = kAllPixels);
PixelSet RoundRectSet(
    int left, int top, int right, int bottom, int ew, int eh, const RECT& limit = kAllPixels);
PixelSet EllipseSet(int left, int top, int right, int bottom, const RECT& limit = kAllPixels);

// ---- surfaces ----------------------------------------------------------------------------------
// A view of pixel memory: row y (0 = top of the picture) starts at top + y * pitch.
struct Surface {
    int width = 0, height = 0, bpp = 32;
    uint8_t* top = nullptr;
    ptrdiff_t pitch = 0;
    const RGBQUAD* palette = nullptr;
    int paletteSize = 0;
    uint8_t* Row(int y) const { return top + ptrdiff_t(y) * pitch; }
    bool Valid() const { return top != nullptr && width > 0 && height > 0; }
};
// Colour (0x00RRGGBB) to the surface's pixel value and back.
uint32_t ToPixel(const Surface& s, uint32_t xrgb);
uint32_t FromPixel(const Surface& s, uint32_t value);
uint32_t ReadPixel(const Surface& s, int x, int y);
inline uint32_t ColorRefToXrgb(COLORREF c)
{
    return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}
inline COLORREF XrgbToColorRef(uint32_t p)
{
    return ((p >> 16) & 0xFF) | (p & 0xFF00) | ((p & 0xFF) << 16);
}
// Applies a two-operand raster operation with pixel value pen to [x0, x1) of row y.
void Rop2Span(const Surface& s, int y, int x0, int x1, uint32_t pen, int rop2);
// Converts count pixels of row y starting at x into 0x00RRGGBB words.
void ReadRowXrgb(const Surface& s, int y, int x, int count, uint32_t* out);

// ---- objects ----------------------------------------------------------------------------------
struct Bitmap : Object {
    Bitmap()
        : Object(Kind::Bitmap)
    {
    }
    ~Bitmap() override;
    int width = 0, height = 0, bpp = 32;
    bool topDown = true;
    bool section = false;
    uint64_t stride = 0;
    uint8_t* bits = nullptr;
    std::vector<uint8_t> heap; // the pixels unless mapped
    size_t mappedBytes = 0; // pixels in an anonymous mapping (large sections)
    std::vector<RGBQUAD> palette;
    HDC selectedInto = 0;
    Surface View() const;
};
// Allocates width x height pixels of bpp bits (rows padded to 4 bytes); false when too large.
bool AllocateBitmap(Bitmap& bm, int width, int height, int bpp, bool topDown);

struct Pen : Object {
    Pen()
        : Object(Kind::Pen)
    {
    }
    int style = PS_SOLID, width = 1;
    COLORREF colour = 0;
    bool dcPen = false;
};
struct Brush : Object {
    Brush()
        : Object(Kind::Brush)
    {
    }
    bool null = false;
    COLORREF colour = 0;
    bool dcBrush = false;
};
struct Font : Object {
    Font()
        : Object(Kind::Font)
    {
    }
    int scale = 1;
};
struct Region : Object {
    Region()
        : Object(Kind::Region)
    {
    }
    PixelSet set;
};
struct Cursor : Object {
    Cursor()
        : Object(Kind::Cursor)
    {
    }
    std::string name;
    Picture picture;
    POINT hotspot;
};

enum class DcKind { Window, Memory, Screen, Device };
struct DcState {
    HPEN pen = 0;
    HBRUSH brush = 0;
    HFONT font = 0;
    COLORREF textColour = 0, bkColour = 0xFFFFFF, dcBrushColour = 0xFFFFFF, dcPenColour = 0;
    int bkMode = OPAQUE, rop2 = R2_COPYPEN, polyFill = ALTERNATE, stretchMode = BLACKONWHITE;
    uint32_t textAlign = TA_LEFT | TA_TOP;
    POINT windowOrg, viewportOrg, position;
    bool hasClip = false;
    PixelSet clip; // device coordinates
};
struct DC : Object {
    DC()
        : Object(Kind::DC)
    {
    }
    ~DC() override;
    DcKind dcKind = DcKind::Memory;
    HWND hwnd = 0;
    bool ownDC = false; // the persistent DC of a CS_OWNDC window
    HBITMAP bitmap = 0; // memory DCs: the selected bitmap
    std::unique_ptr<Bitmap> page; // device DCs: their own surface
    DeviceCaps caps;
    bool hasPaintRect = false;
    RECT paintRect; // device coordinates, while painting
    DcState s;
    std::vector<DcState> saved;
    // Documents of a device DC.
    int job = 0, pageNumber = 0;
    bool inPage = false;
    std::string docName, output;
    std::shared_ptr<DeviceDriver> driver; // CreateDriverDC
    int icmMode = ICM_OFF;
    int stretchCalls = 0, bltCalls = 0; // per page, for the transfer hooks
    Surface GetSurface() const;
    // The drawable area: the surface, the paint rectangle and the clip region.
    PixelSet ClipSet() const;
    RECT ClipRect() const;
    // The clip rectangle widened by the widest pen: shapes are built only within it.
    RECT Limit() const;
    // Saturates far outside any surface, so that hostile coordinates cannot overflow.
    POINT ToDevice(int x, int y) const
    {
        auto map
            = [](int64_t v) { return int(std::clamp<int64_t>(v, -(int64_t(1) << 30), int64_t(1) << 30)); };
        return { map(int64_t(x) - s.windowOrg.x + s.viewportOrg.x),
            map(int64_t(y) - s.windowOrg.y + s.viewportOrg.y) };
    }
};

struct WindowClass {
    WNDCLASS wc;
    uint16_t atom = 0;
};

struct Window : Object {
    Window()
        : Object(Kind::Window)
    {
    }
    std::shared_ptr<WindowClass> cls;
    std::shared_ptr<const WNDPROC> proc;
    HWND parent = 0; // WS_CHILD windows
    HWND owner = 0; // other windows
    std::vector<HWND> children; // z-order, top first
    uint32_t style = 0, exStyle = 0;
    RECT rect; // window rectangle: in the parent's client coordinates, or on the screen
    std::string text;
    intptr_t id = 0;
    intptr_t userData = 0;
    HINSTANCE instance = 0;
    std::vector<uint8_t> extra;
    std::vector<std::pair<std::string, intptr_t>> props;
    // The client framebuffer, top-down 0x00RRGGBB.
    int fbWidth = 0, fbHeight = 0;
    std::vector<uint32_t> fb;
    bool invalid = false, erase = false;
    RECT update;
    SCROLLINFO scroll[3];
    bool scrollShown[2] = { false, false };
    HDC ownDC = 0;
    bool destroying = false;
    bool desktop = false;
    HFONT font = 0;
    Surface View();
    RECT ClientInWindow() const; // client rectangle relative to the window's top-left
};

struct MenuItem {
    uint32_t flags = 0; // MF_* state and type bits
    uint32_t id = 0;
    HMENU submenu = 0;
    std::string text;
};
struct Menu : Object {
    Menu()
        : Object(Kind::Menu)
    {
    }
    bool popup = true;
    std::vector<MenuItem> items;
    std::string resource; // the menu resource it was loaded from (its submenus too), or ""
};

// ---- the desktop -------------------------------------------------------------------------------
struct Timer {
    HWND hwnd;
    uintptr_t id;
    uint32_t elapse;
    uint64_t due;
};
struct System {
    System();
    // Shared: a call that may destroy its own window keeps the object alive until it returns.
    HandleTable<Object, std::shared_ptr<Object>> table { 0x10000 };
    std::vector<std::shared_ptr<WindowClass>> classes;
    uint16_t nextAtom = 0xC000;
    std::vector<HWND> topLevel; // z-order, top first
    HWND desktop = 0;
    std::deque<MSG> queue;
    bool quitPending = false;
    int quitCode = 0;
    std::vector<Timer> timers;
    uintptr_t nextTimerId = 1;
    HWND capture = 0, focus = 0, active = 0, foreground = 0;
    HCURSOR cursor = 0;
    int cursorShow = 0;
    POINT cursorPos;
    std::array<bool, 256> keys {};
    struct LastDown {
        HWND hwnd = 0;
        uint32_t msg = 0;
        uint64_t time = 0;
        POINT pt;
    } lastDown;
    uint64_t clockSkip = 0;
    uint32_t lastMessageTime = 0;
    IdleHandler idle;
    MenuChoiceHandler menuHandler;
    DeviceCaps screenCaps;
    std::unique_ptr<Bitmap> screen;
    std::vector<std::pair<std::string, HINSTANCE>> modules;
    HINSTANCE nextModule = 0x400000;
    std::unordered_map<int, HGDIOBJ> stock;
    HBITMAP defaultBitmap = 0;
    std::unordered_map<int, HBRUSH> sysBrushes;
    std::unordered_map<int, HCURSOR> sysCursors;
    int starvedCount = 0;
    PrintSink printSink;
    TransferHooks transferHooks;
    std::vector<TransferRecord> transferLog;
    int nextJob = 1;
    int idleSpins = 0;
    Presenter* presenter = nullptr; // not owned (kexpresenter.h)

    uint32_t Add(std::shared_ptr<Object> obj);
    void Remove(uint32_t handle);
    template <typename T> T* Get(uint32_t h, Kind k) const
    {
        Object* o = table.Find(h);
        return o && o->kind == k ? static_cast<T*>(o) : nullptr;
    }
    std::shared_ptr<Object> Keep(uint32_t h) const { return table.Keep(h); }
    void MakeStock();
    uint64_t Now() const;
};
System& Sys();
Window* GetWin(HWND h); // sets ERROR_INVALID_WINDOW_HANDLE when absent
DC* GetDc(HDC h);
Bitmap* GetBitmap(HBITMAP h);
// The surface a window's framebuffer shows (resized with the window).
void ResizeFramebuffer(Window& w);
// Screen position of the client area's top-left corner.
POINT ClientOrigin(HWND h);
COLORREF BrushColour(HBRUSH h, const DC* dc, bool* null);
// Draws a pixel set with a colour and a raster operation, clipped to the DC.
void FillSet(DC& dc, PixelSet set, COLORREF colour, int rop2, bool clip = true);
// Frame and caption of a window, drawn into its picture.
void DrawNonClient(const Window& w, Picture& pic, int ox, int oy);
// Text rendering with the built-in font.
int GlyphScale(const DC& dc);
void DrawGlyphs(DC& dc, int x, int y, std::string_view text, int scale, COLORREF colour, int underlineIndex);
// The pixels of a text's glyphs with the top-left of the first cell at (x, y).
PixelSet GlyphSet(int x, int y, std::string_view text, int scale, int underlineIndex);
int TextWidth(std::string_view text, int scale);
constexpr int kCellWidth = 8, kCellHeight = 13, kAscent = 10;
HCURSOR LoadSystemCursor(int id);
// The presented area of a top-level window relative to its window rectangle (kexpresenter.h).
RECT PresentedInWindow(const Window& w);

} // namespace kexplat::win
