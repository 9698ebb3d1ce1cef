// Windows, classes, the message queue, painting, input, capture, focus, timers and scroll bars.
#include "platform/win/kexwin.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <strings.h>

#include "platform/win/kexwindow.h"
#include "platform/win/win_pvt.h"

namespace kexplat {
using namespace win;

namespace {

// Compares two names without regard to case, for classes, properties and modules. The sizes are
// compared first because a string_view need not end in a null: "Button" equals "BUTTON" but not
// "Buttons".
bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

constexpr uint32_t kDoubleClickMs = 500;
constexpr int kDoubleClickDistance = 4;
constexpr int kCaptionHeight = 18;
constexpr int kScrollBarSize = 16;
constexpr int kDefaultWidth = 640, kDefaultHeight = 480;
// A window's framebuffer is capped so that a hostile size cannot exhaust memory.
constexpr int kMaxWindowSide = 16384;
// Idle calls in a row that may claim to have acted while nothing arrives.
constexpr int kMaxIdleSpins = 10000;

// The border thickness on one side. The kinds exclude each other and the sizing frame wins; the
// client edge is then added to whichever was chosen, so WS_THICKFRAME with WS_EX_CLIENTEDGE gives
// 4 + 2 = 6.
int FrameWidth(uint32_t style, uint32_t exStyle)
{
    int f = 0;
    if (style & WS_THICKFRAME)
        f = 4;
    else if ((exStyle & WS_EX_DLGMODALFRAME) || (style & WS_CAPTION) == WS_DLGFRAME)
        f = 3;
    else if (style & WS_BORDER)
        f = 1;
    if (exStyle & WS_EX_CLIENTEDGE)
        f += 2;
    return f;
}
int CaptionHeight(uint32_t style)
{
    // WS_CAPTION combines more than one bit, so the whole mask must match; a plain non-zero test
    // would give a title bar to a window that has just a border.
    return (style & WS_CAPTION) == WS_CAPTION ? kCaptionHeight : 0;
}

// Returns the live list that holds the window, not a copy, so callers reorder it in place. The
// front of the list is the top of the stacking order. It depends on w.parent: take the window out
// of its list before changing the parent.
std::vector<HWND>& SiblingList(Window& w)
{
    System& s = Sys();
    if (w.parent) {
        if (Window* p = s.Get<Window>(w.parent, Kind::Window))
            return p->children;
    }
    return s.topLevel;
}

void RemoveFromList(std::vector<HWND>& list, HWND h)
{
    list.erase(std::remove(list.begin(), list.end(), h), list.end());
}

// Climbs by parent links alone, not by owner links, so an owned dialog is its own root. A handle
// that is no window comes back unchanged.
HWND RootOf(HWND h)
{
    System& s = Sys();
    Window* w = s.Get<Window>(h, Kind::Window);
    while (w && w->parent) {
        h = w->parent;
        w = s.Get<Window>(h, Kind::Window);
    }
    return h;
}

// Climbs from h towards the top until it meets root; root counts as part of its own subtree. Owned
// windows do not. The climb ends because SetParent refuses to put a window below itself.
bool InSubtree(HWND root, HWND h)
{
    System& s = Sys();
    while (h) {
        if (h == root)
            return true;
        Window* w = s.Get<Window>(h, Kind::Window);
        if (!w)
            return false;
        h = w->parent;
    }
    return false;
}

// Marks the window and its descendants for a full repaint with erasing, whatever smaller area was
// pending. Used when a window is shown or gets another parent, since its old pixels may no longer
// be right.
void InvalidateTree(Window& w)
{
    w.invalid = true;
    w.erase = true;
    w.update = { 0, 0, w.fbWidth, w.fbHeight };
    for (HWND c : w.children)
        if (Window* cw = GetWin(c))
            InvalidateTree(*cw);
}

// Builds the MK_* bits from the key table. DeliverMouse updates that table first, so a button-down
// message carries its own button's bit and the button-up message lacks it.
uint32_t MouseKeyFlags()
{
    System& s = Sys();
    uint32_t f = 0;
    if (s.keys[VK_LBUTTON])
        f |= MK_LBUTTON;
    if (s.keys[VK_RBUTTON])
        f |= MK_RBUTTON;
    if (s.keys[VK_MBUTTON])
        f |= MK_MBUTTON;
    if (s.keys[VK_SHIFT])
        f |= MK_SHIFT;
    if (s.keys[VK_CONTROL])
        f |= MK_CONTROL;
    return f;
}

// Which window is invalid and due for WM_PAINT: parents before children, top windows first.
HWND FindPaint(const std::vector<HWND>& list, HWND filter)
{
    for (HWND h : list) {
        Window* w = Sys().Get<Window>(h, Kind::Window);
        // A hidden window ends the search of its whole branch, since its children cannot be seen
        // either.
        if (!w || !(w->style & WS_VISIBLE))
            continue;
        // The filter restricts what may be returned, not where the search goes: it still descends
        // through windows outside the filter, because the filter window may lie deeper.
        if (w->invalid && (!filter || InSubtree(filter, h)))
            return h;
        if (HWND c = FindPaint(w->children, filter))
            return c;
    }
    return 0;
}

// With a window filter, messages posted without a window do not match. A range of 0 to 0 lets
// every message number through.
bool Matches(const MSG& m, HWND filter, uint32_t first, uint32_t last)
{
    if (filter && !(m.hwnd && InSubtree(filter, m.hwnd)))
        return false;
    if (first == 0 && last == 0)
        return true;
    return m.message >= first && m.message <= last;
}

enum class Take { Remove, Keep };
enum class Source { None, Posted, Quit, Paint, Timer };

// The next message by the queue's order, without waiting.
Source NextMessage(MSG* out, HWND filter, uint32_t first, uint32_t last, Take take, bool allowQuit)
{
    // Sources are tried in a fixed order: posted messages, quit, painting, timers. So painting
    // waits until no matching posted message is left, and timers wait for painting too.
    System& s = Sys();
    for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
        if (Matches(*it, filter, first, last)) {
            *out = *it;
            // The message was copied out above, because erasing invalidates the iterator; the
            // function returns at once after it.
            if (take == Take::Remove)
                s.queue.erase(it);
            return Source::Posted;
        }
    }
    // Quit is a flag rather than a queue entry, so it comes after matching posted messages, and
    // the window and range filters do not hold it back. PumpMessages passes allowQuit as false to
    // leave the flag for an outer loop.
    if (s.quitPending && allowQuit) {
        *out = MSG { 0, WM_QUIT, WPARAM(s.quitCode), 0, GetTickCount(), s.cursorPos };
        if (take == Take::Remove)
            s.quitPending = false;
        return Source::Quit;
    }
    bool wantPaint = (first == 0 && last == 0) || (WM_PAINT >= first && WM_PAINT <= last);
    // WM_PAINT is made up from the windows' invalid flags and not stored, so taking it removes
    // nothing. The window stays due until BeginPaint, ValidateRect or DispatchMessage clears the
    // flag.
    if (wantPaint) {
        if (HWND h = FindPaint(s.topLevel, filter)) {
            *out = MSG { h, WM_PAINT, 0, 0, GetTickCount(), s.cursorPos };
            return Source::Paint;
        }
    }
    bool wantTimer = (first == 0 && last == 0) || (WM_TIMER >= first && WM_TIMER <= last);
    if (wantTimer) {
        uint64_t now = s.Now();
        for (Timer& t : s.timers) {
            if (t.due <= now && (!filter || InSubtree(filter, t.hwnd))) {
                *out = MSG { t.hwnd, WM_TIMER, t.id, 0, uint32_t(now), s.cursorPos };
                // The next due time counts from now, not from the missed one, so a late timer
                // gives one message and no burst: due at 1000 with an interval of 100 and read at
                // 1350, it is next due at 1450. The minimum of 1 ms keeps an interval of 0 from
                // being due again in the same instant.
                if (take == Take::Remove)
                    t.due = now + std::max<uint32_t>(t.elapse, 1);
                return Source::Timer;
            }
        }
    }
    return Source::None;
}

// Queues an input message stamped with the current cursor position, so the caller must have
// updated cursorPos before. The target is not checked here.
void PostInput(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l)
{
    System& s = Sys();
    uint32_t now = GetTickCount();
    s.queue.push_back(MSG { hwnd, msg, w, l, now, s.cursorPos });
}

// ---- what the presenter is told ----------------------------------------------------------------

Presenter* ThePresenter()
{
    return Sys().presenter;
}

bool IsTopLevel(const Window& w)
{
    // The desktop has no parent either and has to be excluded by its flag. Owned popups and
    // dialogs count as top-level.
    return !w.parent && !w.desktop;
}

// Pixels of a visible window changed: r in its client coordinates, reported in the presented
// area of its top-level window.
void NotifyDamage(HWND hwnd, RECT r)
{
    Presenter* p = ThePresenter();
    if (!p || r.right <= r.left || r.bottom <= r.top || !IsWindowVisible(hwnd))
        return;
    RECT area;
    HWND root = RootOf(hwnd);
    if (!GetPresentedRect(root, &area))
        return;
    POINT o = ClientOrigin(hwnd);
    // Shifts client coordinates of hwnd to coordinates of the root's presented area. With the area
    // starting at (104,122) on screen and the client area at (114,142), the shift is (10,20), so
    // {0,0,5,5} becomes {10,20,15,25}. The result is then clipped to the area.
    int dx = o.x - area.left, dy = o.y - area.top;
    RECT d { std::max(r.left + dx, 0), std::max(r.top + dy, 0), std::min(r.right + dx, area.Width()),
        std::min(r.bottom + dy, area.Height()) };
    // Damage that lies wholly outside the presented area is not reported.
    if (d.right > d.left && d.bottom > d.top)
        p->Damaged(root, d);
}

// A child appeared, went or moved: the area it covers (in its parent's client coordinates)
// shows something else now.
void NotifyChildArea(const Window& w, const RECT& inParent)
{
    // Reports through the parent, so it also works for a child that is already hidden or being
    // destroyed; the parent's visibility is what NotifyDamage tests.
    if (ThePresenter() && w.parent)
        NotifyDamage(w.parent, inParent);
}

// The whole of a top-level window's presented area changed.
void NotifyAllDamaged(HWND hwnd)
{
    RECT area;
    // The rectangle starts at 0,0 because damage is counted from the corner of the presented area,
    // not from that of the screen.
    if (Presenter* p = ThePresenter(); p && IsWindowVisible(hwnd) && GetPresentedRect(hwnd, &area))
        p->Damaged(hwnd, { 0, 0, area.Width(), area.Height() });
}

} // namespace

// ---- the desktop -------------------------------------------------------------------------------

namespace win {

System::System()
{
    // The desktop is an entry in the handle table like other windows, marked by a flag: table
    // lookups find it, while GetWin and IsWindow reject it. It is not put in the topLevel list.
    auto d = std::make_shared<Window>();
    d->desktop = true;
    d->style = WS_VISIBLE;
    d->rect = { 0, 0, screenCaps.widthPixels, screenCaps.heightPixels };
    desktop = Add(d);
    MakeStock();
}

System& Sys()
{
    // The System constructor must not call Sys(): entering this initialisation again while it is
    // running is undefined.
    static System* system = new System(); // lives for the process: windows may outlive main
    return *system;
}

uint32_t System::Add(std::shared_ptr<Object> obj)
{
    // The raw pointer is taken before the move, which leaves obj empty; it is needed to write the
    // new handle back into the object.
    Object* o = obj.get();
    uint32_t h = table.Add(std::move(obj));
    o->handle = h;
    return h;
}

void System::Remove(uint32_t handle)
{
    table.Remove(handle);
}

uint64_t System::Now() const
{
    // Milliseconds on a steady clock, counted from the first call, plus the virtual time in
    // clockSkip that GetMessage and the click helpers add. Changes to the wall clock have no
    // effect. The result is at least 1000.
    static const auto start = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    return uint64_t(ms) + clockSkip + 1000;
}

// Looks up a real window; for the desktop or a dead handle it returns null and sets the last
// error. The pointer does not keep the window alive: code that sends messages must hold a Keep or
// look the handle up again afterwards.
Window* GetWin(HWND h)
{
    Window* w = Sys().Get<Window>(h, Kind::Window);
    if (!w || w->desktop)
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w && !w->desktop ? w : nullptr;
}

// The client area relative to the window's own corner, worked out from the current style bits each
// time. A 200 by 100 window with sizing frame, caption and vertical scroll bar gives {4, 22, 180,
// 96}, that is 176 by 74 pixels.
RECT Window::ClientInWindow() const
{
    int f = FrameWidth(style, exStyle);
    int c = CaptionHeight(style);
    int vs = (style & WS_VSCROLL) ? kScrollBarSize : 0;
    int hs = (style & WS_HSCROLL) ? kScrollBarSize : 0;
    RECT r { f, f + c, rect.Width() - f - vs, rect.Height() - f - hs };
    // A window smaller than its frame gets an empty client area instead of a negative one; the
    // framebuffer size depends on this.
    if (r.right < r.left)
        r.right = r.left;
    if (r.bottom < r.top)
        r.bottom = r.top;
    return r;
}

// Describes the window's own pixels without copying them. ResizeFramebuffer replaces the buffer,
// so a view must not be kept across a resize. An empty framebuffer gives a null top.
Surface Window::View()
{
    Surface s;
    s.width = fbWidth;
    s.height = fbHeight;
    s.bpp = 32;
    s.top = fb.empty() ? nullptr : reinterpret_cast<uint8_t*>(fb.data());
    s.pitch = ptrdiff_t(fbWidth) * 4;
    return s;
}

// Fits the framebuffer to the client area that the current rectangle and style give. To be called
// after either changes; the size is capped at kMaxWindowSide, and nothing happens when it stays
// the same.
void ResizeFramebuffer(Window& w)
{
    RECT c = w.ClientInWindow();
    int nw = std::min(c.Width(), kMaxWindowSide), nh = std::min(c.Height(), kMaxWindowSide);
    if (nw == w.fbWidth && nh == w.fbHeight)
        return;
    // New area starts white. The part common to both sizes, counted from the top left, keeps its
    // pixels: from 100 by 50 to 80 by 60, the first 80 pixels of 50 rows are copied.
    std::vector<uint32_t> fb(size_t(nw) * size_t(nh), 0xFFFFFF);
    int cw = std::min(nw, w.fbWidth), ch = std::min(nh, w.fbHeight);
    // Copied row by row because the two buffers have different row lengths.
    for (int y = 0; y < ch; ++y)
        std::memcpy(&fb[size_t(y) * nw], &w.fb[size_t(y) * w.fbWidth], size_t(cw) * 4);
    w.fb = std::move(fb);
    w.fbWidth = nw;
    w.fbHeight = nh;
}

// The screen position of the window's client corner. A child's rect is relative to its parent's
// client area, so each level adds its rect corner and its frame offset: a root at (100,100) with
// offset (4,22) and a frameless child at (10,20) give (114,142). The desktop and dead handles give
// (0,0).
POINT ClientOrigin(HWND h)
{
    System& s = Sys();
    POINT p { 0, 0 };
    Window* w = s.Get<Window>(h, Kind::Window);
    while (w && !w->desktop) {
        RECT c = w->ClientInWindow();
        p.x += w->rect.left + c.left;
        p.y += w->rect.top + c.top;
        w = w->parent ? s.Get<Window>(w->parent, Kind::Window) : nullptr;
    }
    return p;
}

} // namespace win

// ---- classes -------------------------------------------------------------------------------------

static std::shared_ptr<WindowClass> FindClass(std::string_view name)
{
    // Returns a shared pointer, so a caller and the windows made from the class keep it alive
    // after UnregisterClass has taken it off the list.
    for (auto& c : Sys().classes)
        if (SameName(c->wc.lpszClassName, name))
            return c;
    return nullptr;
}

uint16_t RegisterClass(const WNDCLASS& wc)
{
    if (wc.lpszClassName.empty() || !wc.lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Class names are shared by all modules: a name that differs just in case, or that another
    // instance registered, is refused as a duplicate.
    if (FindClass(wc.lpszClassName)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto c = std::make_shared<WindowClass>();
    c->wc = wc;
    c->atom = Sys().nextAtom++;
    Sys().classes.push_back(c);
    return c->atom;
}

bool UnregisterClass(std::string_view className, HINSTANCE)
{
    auto& list = Sys().classes;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (SameName((*it)->wc.lpszClassName, className)) {
            list.erase(it); // windows of the class keep their shared copy
            return true;
        }
    }
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return false;
}

bool GetClassInfo(HINSTANCE, std::string_view className, WNDCLASS* out)
{
    auto c = FindClass(className);
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return false;
    }
    // With a null out the call only tells whether the class exists.
    if (out)
        *out = c->wc;
    return true;
}

std::string GetClassName(HWND hwnd)
{
    Window* w = GetWin(hwnd);
    // This is the spelling given at registration, which may differ in case from the one passed to
    // CreateWindowEx.
    return w && w->cls ? w->cls->wc.lpszClassName : std::string();
}

uint32_t GetClassStyle(HWND hwnd)
{
    Window* w = GetWin(hwnd);
    return w && w->cls ? w->cls->wc.style : 0;
}

// ---- creation and destruction ----------------------------------------------------------------------

HWND CreateWindowEx(uint32_t exStyle, std::string_view className, std::string_view windowName, uint32_t style,
    int32_t x, int32_t y, int32_t width, int32_t height, HWND parent, uint32_t idOrMenu, HINSTANCE instance,
    void* param)
{
    // Checks class and parent first, then makes the object, enters it in the table and its sibling
    // list, and only then sends the creation messages, so the window's procedure can use the
    // handle from its first message on.
    System& s = Sys();
    auto cls = FindClass(className);
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return 0;
    }
    // The desktop as parent means none. A WS_CHILD window asked for under the desktop therefore
    // fails the test below.
    if (parent == s.desktop)
        parent = 0;
    if (parent && !GetWin(parent))
        return 0;
    if ((style & WS_CHILD) && !parent) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A parent or owner on its way out has already gathered the windows it takes with it; a
    // window made under it now (from a WM_DESTROY handler, say) would be left alive without one.
    if (parent) {
        // A child hangs on the given window itself, an owned window on the root of the given
        // window, so each case checks the window that will really take it down.
        Window* p = GetWin((style & WS_CHILD) ? parent : RootOf(parent));
        if (!p || p->destroying) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    // CW_USEDEFAULT is looked for in x alone and in width alone; y and height are then replaced
    // whatever they were.
    if (x == CW_USEDEFAULT) {
        x = 40;
        y = 40;
    }
    if (width == CW_USEDEFAULT) {
        width = kDefaultWidth;
        height = kDefaultHeight;
    }
    width = std::clamp(width, 0, kMaxWindowSide);
    height = std::clamp(height, 0, kMaxWindowSide);

    auto w = std::make_shared<Window>();
    w->cls = cls;
    // The procedure sits in a shared pointer of its own: SetWindowProc puts in a new one, and a
    // call that is still running keeps the old one.
    w->proc = std::make_shared<const WNDPROC>(cls->wc.lpfnWndProc);
    // The visible bit is held back until ShowWindow at the end. The creation messages thus reach a
    // hidden window, and ShowWindow sees a real change, which makes it send WM_SHOWWINDOW and
    // invalidate the tree.
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    if (style & WS_CHILD)
        w->parent = parent;
    else
        w->owner = parent ? RootOf(parent) : 0;
    w->rect = { x, y, x + width, y + height };
    w->id = intptr_t(idOrMenu);
    w->instance = instance ? instance : cls->wc.hInstance;
    // The extra bytes start as zeros; a negative count in the class means none.
    w->extra.assign(size_t(std::max(cls->wc.cbWndExtra, 0)), 0);
    w->update = {};
    HWND h = s.Add(w);
    // The two lists grow at opposite ends: a new child goes below its siblings, a new top-level
    // window above the others.
    if (w->parent)
        GetWin(w->parent)->children.push_back(h); // creation order: later windows lie below
    else
        s.topLevel.insert(s.topLevel.begin(), h);
    ResizeFramebuffer(*w);
    // Such a window gets one DC for its whole life. GetDC hands out this same DC and releasing
    // leaves it in place, so pens, fonts and other settings survive between uses. With CS_CLASSDC
    // it is also one per window.
    if (cls->wc.style & (CS_OWNDC | CS_CLASSDC)) {
        auto dc = std::make_shared<DC>();
        dc->dcKind = DcKind::Window;
        dc->hwnd = h;
        dc->ownDC = true;
        dc->caps = s.screenCaps;
        dc->s.pen = GetStockObject(BLACK_PEN);
        dc->s.brush = GetStockObject(WHITE_BRUSH);
        dc->s.font = GetStockObject(SYSTEM_FONT);
        w->ownDC = s.Add(dc);
    }

    // The views need not end in a null, so they are copied into strings. The pointers in the
    // CREATESTRUCT are good only during the creation messages; a procedure must copy what it wants
    // to keep.
    std::string name(windowName);
    std::string clsName(cls->wc.lpszClassName);
    CREATESTRUCT cs;
    cs.lpCreateParams = param;
    cs.hInstance = w->instance;
    cs.hMenu = idOrMenu;
    cs.hwndParent = parent;
    cs.cx = width;
    cs.cy = height;
    cs.x = x;
    cs.y = y;
    cs.style = style;
    cs.lpszName = name.c_str();
    cs.lpszClass = clsName.c_str();
    cs.dwExStyle = exStyle;
    // A zero answer cancels the creation. DefWindowProc stores the title and returns 1 for this
    // message, so a procedure that handles it without passing it on leaves the title empty. The
    // error is set after DestroyWindow, whose handlers may set another one.
    if (!SendMessage(h, WM_NCCREATE, 0, LPARAM(&cs))) {
        DestroyWindow(h);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The handler may have destroyed the window. The local shared pointer keeps the object, but
    // the handle is dead then.
    if (!IsWindow(h))
        return 0;
    // Here -1 alone means failure; zero, the usual answer, lets creation go on.
    if (SendMessage(h, WM_CREATE, 0, LPARAM(&cs)) == -1) {
        DestroyWindow(h);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!IsWindow(h))
        return 0;
    SendMessage(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(w->fbWidth, w->fbHeight));
    // WM_MOVE reports the corner of the client area, not that of the frame.
    RECT c = w->ClientInWindow();
    SendMessage(h, WM_MOVE, 0, MAKELPARAM(w->rect.left + c.left, w->rect.top + c.top));
    if ((style & WS_VISIBLE) && IsWindow(h))
        ShowWindow(h, SW_SHOW);
    return IsWindow(h) ? h : 0;
}

bool DestroyWindow(HWND hwnd)
{
    System& s = Sys();
    Window* w = GetWin(hwnd);
    if (!w)
        return false;
    // A handler that calls DestroyWindow again during its own destruction gets true, and nothing
    // is done twice.
    if (w->destroying)
        return true;
    // Holds the object until the function returns, although its handle leaves the table before
    // that.
    auto keep = s.Keep(hwnd);
    // Taken before the visible bit is cleared, because the parent's area is reported only at the
    // end, when this can no longer be asked.
    bool shownChild = s.presenter && !IsTopLevel(*w) && IsWindowVisible(hwnd);
    if (s.presenter && IsTopLevel(*w))
        s.presenter->WindowDestroyed(hwnd);
    // Set before any handler runs: from here on CreateWindowEx and SetParent refuse to put further
    // windows under this one, which would otherwise outlive it.
    w->destroying = true;
    w->style &= ~WS_VISIBLE;

    // Owned windows and children go first, each wholly, deepest first.
    std::vector<HWND> owned;
    // The owned windows are collected first and destroyed afterwards, because DestroyWindow
    // removes entries from the table that is being walked here.
    s.table.ForEach([&](uint32_t id, Object* o) {
        if (o->kind == Kind::Window && static_cast<Window*>(o)->owner == hwnd)
            owned.push_back(id);
    });
    // Sorting by handle makes the order of destruction independent of the order in which the table
    // is walked.
    std::sort(owned.begin(), owned.end());
    for (HWND o : owned)
        DestroyWindow(o);
    // A copy, because each child takes itself out of w->children while it is destroyed.
    std::vector<HWND> children = w->children;
    for (HWND c : children)
        DestroyWindow(c);

    // Released before WM_DESTROY, so the window still gets its WM_CAPTURECHANGED as a live window.
    if (s.capture == hwnd)
        ReleaseCapture();
    // Its children and owned windows are already gone, so a WM_DESTROY handler can no longer read
    // anything from them.
    SendMessage(hwnd, WM_DESTROY, 0, 0);
    // Focus and activation are just dropped: no WM_KILLFOCUS or WM_ACTIVATE is sent and no other
    // window takes over.
    if (s.focus == hwnd)
        s.focus = 0;
    if (s.active == hwnd)
        s.active = 0;
    if (s.foreground == hwnd)
        s.foreground = 0;
    SendMessage(hwnd, WM_NCDESTROY, 0, 0);

    // The clean-up follows the last message, so what the handlers posted or started is caught as
    // well. Timers and queued messages of this window go, and no loop receives them for a dead
    // handle.
    RemoveFromList(SiblingList(*w), hwnd);
    s.timers.erase(
        std::remove_if(s.timers.begin(), s.timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
        s.timers.end());
    s.queue.erase(
        std::remove_if(s.queue.begin(), s.queue.end(), [&](const MSG& m) { return m.hwnd == hwnd; }),
        s.queue.end());
    if (w->ownDC) {
        // The mark is taken off first, so that DeleteDC meets an ordinary DC and not one that
        // belongs to a window.
        if (DC* dc = GetDc(w->ownDC))
            dc->ownDC = false;
        DeleteDC(w->ownDC);
        w->ownDC = 0;
    }
    if (s.lastDown.hwnd == hwnd)
        s.lastDown = {};
    if (shownChild)
        NotifyChildArea(*w, w->rect);
    s.Remove(hwnd);
    return true;
}

bool IsWindow(HWND hwnd)
{
    Window* w = Sys().Get<Window>(hwnd, Kind::Window);
    return w && !w->desktop;
}

// ---- window state ----------------------------------------------------------------------------------

bool ShowWindow(HWND hwnd, int command)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return false;
    auto keep = Sys().Keep(hwnd);
    // This is the window's own bit. It can be set while a parent is hidden, so the return value
    // does not say whether the window could be seen.
    bool was = (w->style & WS_VISIBLE) != 0;
    if (command == SW_HIDE) {
        if (was) {
            SendMessage(hwnd, WM_SHOWWINDOW, 0, 0);
            // Asked while the bit is still set: if an ancestor is hidden, nothing changes on
            // screen and the parent's area need not be reported.
            bool shown = IsWindowVisible(hwnd);
            w->style &= ~WS_VISIBLE;
            // A hidden window, or a child of one, must not go on receiving the mouse.
            if (Sys().capture && InSubtree(hwnd, Sys().capture))
                ReleaseCapture();
            if (Presenter* p = ThePresenter(); p && IsWindow(hwnd)) {
                if (IsTopLevel(*w))
                    p->WindowHidden(hwnd);
                else if (shown)
                    NotifyChildArea(*w, w->rect);
            }
        }
        return was;
    }
    // Minimising sets the bit and sends WM_SIZE with a size of 0; rectangle and framebuffer stay,
    // and SW_RESTORE reports the framebuffer's size.
    if (command == SW_MINIMIZE || command == SW_SHOWMINIMIZED) {
        w->style |= WS_MINIMIZE;
        SendMessage(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
    } else if (command == SW_MAXIMIZE) {
        // The bit is set before SetWindowPos, which reads it to send SIZE_MAXIMIZED instead of
        // SIZE_RESTORED.
        w->style = (w->style & ~WS_MINIMIZE) | WS_MAXIMIZE;
        const DeviceCaps& c = Sys().screenCaps;
        SetWindowPos(hwnd, 0, 0, 0, c.widthPixels, c.heightPixels, SWP_NOZORDER);
    } else if (command == SW_RESTORE && (w->style & (WS_MINIMIZE | WS_MAXIMIZE))) {
        w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
        SendMessage(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(w->fbWidth, w->fbHeight));
    }
    if (!was) {
        // Sent while the window is still hidden; the handler may destroy it, so the handle is
        // tested before going on.
        SendMessage(hwnd, WM_SHOWWINDOW, 1, 0);
        if (!IsWindow(hwnd))
            return was;
        w->style |= WS_VISIBLE;
        // While hidden, neither the window nor its children were offered for painting, so the
        // whole tree is marked for drawing.
        InvalidateTree(*w);
        if (Presenter* p = ThePresenter()) {
            if (IsTopLevel(*w))
                p->WindowShown(DescribePresented(hwnd));
            else
                NotifyChildArea(*w, w->rect);
        }
    }
    // Showing a top-level window activates it even if it was already visible; SW_SHOWNA and
    // SW_SHOWNOACTIVATE are the ways to avoid that.
    if (!w->parent && command != SW_SHOWNA && command != SW_SHOWNOACTIVATE && command != SW_HIDE)
        SetActiveWindow(hwnd);
    return was;
}

bool IsWindowVisible(HWND hwnd)
{
    Window* w = Sys().Get<Window>(hwnd, Kind::Window);
    if (!w || w->desktop)
        return false;
    // One hidden ancestor is enough to make a window invisible. Owners play no part.
    while (w) {
        if (!(w->style & WS_VISIBLE))
            return false;
        w = w->parent ? Sys().Get<Window>(w->parent, Kind::Window) : nullptr;
    }
    return true;
}

bool EnableWindow(HWND hwnd, bool enable)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return false;
    bool wasDisabled = (w->style & WS_DISABLED) != 0;
    // The result is the former disabled state, true for disabled. Without a change no WM_ENABLE is
    // sent.
    if (wasDisabled == !enable)
        return wasDisabled;
    if (enable)
        w->style &= ~WS_DISABLED;
    else {
        w->style |= WS_DISABLED;
        // Neither focus nor capture may stay in the disabled branch, so both are given up before
        // WM_ENABLE is sent.
        if (Sys().focus && InSubtree(hwnd, Sys().focus))
            SetFocus(0);
        if (Sys().capture && InSubtree(hwnd, Sys().capture))
            ReleaseCapture();
    }
    SendMessage(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
    return wasDisabled;
}

bool IsWindowEnabled(HWND hwnd)
{
    Window* w = GetWin(hwnd);
    // Looks at this window's own bit only; DeliverMouse climbs the parents itself to find a
    // disabled ancestor.
    return w && !(w->style & WS_DISABLED);
}

bool IsIconic(HWND hwnd)
{
    Window* w = GetWin(hwnd);
    return w && (w->style & WS_MINIMIZE);
}

bool SetWindowPos(HWND hwnd, HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags)
{
    System& s = Sys();
    Window* w = GetWin(hwnd);
    if (!w)
        return false;
    auto keep = s.Keep(hwnd);
    // Restacking takes the window out of its sibling list and puts it back elsewhere. Nothing is
    // sent for it.
    if (!(flags & SWP_NOZORDER)) {
        auto& list = SiblingList(*w);
        RemoveFromList(list, hwnd);
        if (insertAfter == HWND_TOP || insertAfter == HWND_TOPMOST) {
            list.insert(list.begin(), hwnd);
            if (insertAfter == HWND_TOPMOST)
                w->exStyle |= WS_EX_TOPMOST;
        } else if (insertAfter == HWND_BOTTOM) {
            list.push_back(hwnd);
        } else if (insertAfter == HWND_NOTOPMOST) {
            w->exStyle &= ~WS_EX_TOPMOST;
            list.insert(list.begin(), hwnd);
        } else {
            // Puts the window directly below insertAfter. If that is not a sibling, the window
            // goes to the top.
            auto it = std::find(list.begin(), list.end(), insertAfter);
            list.insert(it == list.end() ? list.begin() : it + 1, hwnd);
        }
    }
    RECT old = w->rect;
    RECT r = old;
    // Moving comes before sizing, because the new right and bottom are counted from the moved
    // corner: {10,10,110,60} moved to (50,50) is {50,50,150,100}, and sized to 200 by 100 it is
    // {50,50,250,150}.
    if (!(flags & SWP_NOMOVE)) {
        r.right = x + old.Width();
        r.bottom = y + old.Height();
        r.left = x;
        r.top = y;
    }
    if (!(flags & SWP_NOSIZE)) {
        r.right = r.left + std::clamp(cx, 0, kMaxWindowSide);
        r.bottom = r.top + std::clamp(cy, 0, kMaxWindowSide);
    }
    w->rect = r;
    // SWP_FRAMECHANGED counts as a change of size: a new style can alter the client area while the
    // outer rectangle stays the same, as when ShowScrollBar adds a bar.
    bool sized = r.Width() != old.Width() || r.Height() != old.Height() || (flags & SWP_FRAMECHANGED);
    bool moved = r.left != old.left || r.top != old.top;
    // The framebuffer is renewed before any message goes out, so that WM_SIZE carries the new
    // client size and a handler that draws at once meets the right buffer.
    if (sized) {
        ResizeFramebuffer(*w);
        w->invalid = true;
        w->erase = true;
        w->update = { 0, 0, w->fbWidth, w->fbHeight };
    }
    // Shown without activation; a caller that wants the window active has to ask for it.
    if (flags & SWP_SHOWWINDOW)
        ShowWindow(hwnd, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW)
        ShowWindow(hwnd, SW_HIDE);
    // The show and hide messages may have destroyed the window. The Keep above holds the object,
    // so reading w stays possible in the later steps.
    if (!IsWindow(hwnd))
        return false;
    if (sized)
        SendMessage(hwnd, WM_SIZE, (w->style & WS_MAXIMIZE) ? SIZE_MAXIMIZED : SIZE_RESTORED,
            MAKELPARAM(w->fbWidth, w->fbHeight));
    if (moved && IsWindow(hwnd)) {
        RECT c = w->ClientInWindow();
        SendMessage(hwnd, WM_MOVE, 0, MAKELPARAM(w->rect.left + c.left, w->rect.top + c.top));
    }
    // The presenter hears of the change after the window's own handlers have run. For a child,
    // both the area it left and the one it now covers are reported.
    if (Presenter* p = ThePresenter(); p && (moved || sized) && IsWindow(hwnd) && IsWindowVisible(hwnd)) {
        if (IsTopLevel(*w)) {
            RECT area;
            GetPresentedRect(hwnd, &area);
            if (moved)
                p->WindowMoved(hwnd, { area.left, area.top });
            if (sized)
                p->WindowResized(hwnd, { area.Width(), area.Height() });
        } else {
            NotifyChildArea(*w, old);
            NotifyChildArea(*w, w->rect);
        }
    }
    return true;
}

bool MoveWindow(HWND hwnd, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint)
{
    return SetWindowPos(hwnd, 0, x, y, width, height,
        SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0u : uint32_t(SWP_NOREDRAW)));
}

bool BringWindowToTop(HWND hwnd)
{
    // Changes the stacking only; the window is not activated.
    return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

bool GetWindowRect(HWND hwnd, RECT* rect)
{
    System& s = Sys();
    Window* w = s.Get<Window>(hwnd, Kind::Window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    RECT r = w->rect;
    // A child's stored rect is relative to its parent's client area and is shifted to screen
    // coordinates. Top-level windows and the desktop are stored in screen coordinates already.
    if (w->parent) {
        POINT o = ClientOrigin(w->parent);
        r = { r.left + o.x, r.top + o.y, r.right + o.x, r.bottom + o.y };
    }
    if (rect)
        *rect = r;
    return true;
}

bool GetClientRect(HWND hwnd, RECT* rect)
{
    Window* w = Sys().Get<Window>(hwnd, Kind::Window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // The size is that of the framebuffer, so it fits what can be drawn and includes the size cap.
    // The desktop has its rect instead.
    if (rect)
        *rect = w->desktop ? w->rect : RECT { 0, 0, w->fbWidth, w->fbHeight };
    return true;
}

bool AdjustWindowRectEx(RECT* rect, uint32_t style, bool, uint32_t exStyle)
{
    if (!rect)
        return false;
    // The reverse of ClientInWindow: {0,0,300,200} with sizing frame and caption becomes
    // {-4,-22,304,204}, and a window of that size, 308 by 226, has a client area of 300 by 200
    // again. The unnamed argument has no effect on the result.
    int f = FrameWidth(style, exStyle), c = CaptionHeight(style);
    rect->left -= f;
    rect->right += f;
    rect->top -= f + c;
    rect->bottom += f;
    if (style & WS_VSCROLL)
        rect->right += kScrollBarSize;
    if (style & WS_HSCROLL)
        rect->bottom += kScrollBarSize;
    return true;
}

bool SetWindowText(HWND hwnd, std::string_view text)
{
    if (!GetWin(hwnd))
        return false;
    // The text goes as a message with a terminated copy, so a replaced window procedure sees it
    // and may treat it in its own way.
    std::string t(text);
    return SendMessage(hwnd, WM_SETTEXT, 0, LPARAM(t.c_str())) != 0;
}

std::string GetWindowText(HWND hwnd)
{
    if (!GetWin(hwnd))
        return {};
    LRESULT n = SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0);
    if (n <= 0)
        return {};
    // One byte more than the reported length, for the closing null. The buffer is cut to the count
    // that WM_GETTEXT returns, held between 0 and n in case a procedure answers with something
    // else.
    std::string buf(size_t(n) + 1, '\0');
    LRESULT got = SendMessage(hwnd, WM_GETTEXT, buf.size(), LPARAM(buf.data()));
    buf.resize(size_t(std::clamp<LRESULT>(got, 0, n)));
    return buf;
}

int GetWindowTextLength(HWND hwnd)
{
    return GetWin(hwnd) ? int(SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0)) : 0;
}

intptr_t GetWindowLongPtr(HWND hwnd, int index)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return 0;
    switch (index) {
    case GWLP_WNDPROC:
        return 0; // procedures are functions here: use GetWindowProc
    case GWLP_HINSTANCE:
        return intptr_t(w->instance);
    case GWLP_HWNDPARENT:
        return intptr_t(w->parent ? w->parent : w->owner);
    case GWLP_ID:
        return w->id;
    case GWL_STYLE:
        return intptr_t(w->style);
    case GWL_EXSTYLE:
        return intptr_t(w->exStyle);
    case GWLP_USERDATA:
        return w->userData;
    default:
        break;
    }
    // From zero up, an index is a byte offset into the extra bytes, and the whole value must fit:
    // with 16 extra bytes and an 8-byte intptr_t, offsets 0 to 8 work. An unknown negative index
    // fails here too.
    if (index < 0 || size_t(index) + sizeof(intptr_t) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    intptr_t v;
    // Copied bytewise because the offset need not be aligned for an intptr_t.
    std::memcpy(&v, &w->extra[size_t(index)], sizeof v);
    return v;
}

intptr_t SetWindowLongPtr(HWND hwnd, int index, intptr_t value)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return 0;
    intptr_t old = GetWindowLongPtr(hwnd, index);
    switch (index) {
    case GWLP_WNDPROC:
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    case GWLP_HINSTANCE:
        w->instance = HINSTANCE(value);
        return old;
    // This sets the owner of a top-level window; a child keeps its parent, which SetParent
    // changes.
    case GWLP_HWNDPARENT:
        if (!w->parent)
            w->owner = HWND(value);
        return old;
    case GWLP_ID:
        w->id = value;
        return old;
    case GWL_STYLE: {
        // The visible bit cannot be changed this way: showing and hiding need the messages and the
        // invalidation in ShowWindow. After a change of frame or scroll bar bits, SetWindowPos
        // with SWP_FRAMECHANGED is needed to fit the framebuffer.
        uint32_t keepVisible = w->style & WS_VISIBLE;
        w->style = (uint32_t(value) & ~WS_VISIBLE) | keepVisible;
        return old;
    }
    case GWL_EXSTYLE:
        w->exStyle = uint32_t(value);
        return old;
    case GWLP_USERDATA:
        w->userData = value;
        return old;
    default:
        break;
    }
    if (index < 0 || size_t(index) + sizeof(intptr_t) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    std::memcpy(&w->extra[size_t(index)], &value, sizeof value);
    return old;
}

int32_t GetWindowLong(HWND hwnd, int index)
{
    // Named fields go through the pointer-sized version and are cut to 32 bits. For extra bytes, 4
    // bytes at the offset are read, so two neighbouring 32-bit values can be kept apart.
    if (index < 0)
        return int32_t(GetWindowLongPtr(hwnd, index));
    Window* w = GetWin(hwnd);
    if (!w)
        return 0;
    if (size_t(index) + 4 > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    int32_t v;
    std::memcpy(&v, &w->extra[size_t(index)], 4);
    return v;
}

int32_t SetWindowLong(HWND hwnd, int index, int32_t value)
{
    // The same split as in GetWindowLong: named fields are widened, extra bytes are written 4 at a
    // time.
    if (index < 0)
        return int32_t(SetWindowLongPtr(hwnd, index, value));
    Window* w = GetWin(hwnd);
    if (!w)
        return 0;
    if (size_t(index) + 4 > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    int32_t old;
    std::memcpy(&old, &w->extra[size_t(index)], 4);
    std::memcpy(&w->extra[size_t(index)], &value, 4);
    return old;
}

WNDPROC GetWindowProc(HWND hwnd)
{
    Window* w = GetWin(hwnd);
    return w && w->proc ? *w->proc : WNDPROC();
}

WNDPROC SetWindowProc(HWND hwnd, WNDPROC proc)
{
    Window* w = GetWin(hwnd);
    // An empty procedure is refused, because SendMessage calls it without a test.
    if (!w || !proc)
        return {};
    WNDPROC old = *w->proc;
    // A new shared function replaces the old one instead of changing it, so a procedure can
    // replace itself while it is running. The returned one is meant for CallWindowProc, to pass
    // messages on.
    w->proc = std::make_shared<const WNDPROC>(std::move(proc));
    return old;
}

LRESULT CallWindowProc(const WNDPROC& proc, HWND hwnd, uint32_t msg, WPARAM w, LPARAM l)
{
    // An empty procedure, which a failed SetWindowProc returns, leads to the default handling.
    return proc ? proc(hwnd, msg, w, l) : DefWindowProc(hwnd, msg, w, l);
}

int GetDlgCtrlID(HWND hwnd)
{
    Window* w = GetWin(hwnd);
    return w ? int(w->id) : 0;
}

HWND GetDlgItem(HWND parent, int id)
{
    Window* p = GetWin(parent);
    if (!p)
        return 0;
    // Searches direct children only, topmost first, so that one wins when several share an
    // identifier.
    for (HWND c : p->children)
        if (Window* cw = GetWin(c); cw && cw->id == id)
            return c;
    return 0;
}

HINSTANCE GetWindowInstance(HWND hwnd)
{
    Window* w = GetWin(hwnd);
    return w ? w->instance : 0;
}

bool SetProp(HWND hwnd, std::string_view name, intptr_t value)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return false;
    // Names are matched without regard to case. An existing entry is overwritten, which keeps each
    // name at most once in the list.
    for (auto& [n, v] : w->props)
        if (SameName(n, name)) {
            v = value;
            return true;
        }
    w->props.emplace_back(std::string(name), value);
    return true;
}

intptr_t GetProp(HWND hwnd, std::string_view name)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return 0;
    for (auto& [n, v] : w->props)
        if (SameName(n, name))
            return v;
    // A missing property and a stored 0 look the same to the caller.
    return 0;
}

intptr_t RemoveProp(HWND hwnd, std::string_view name)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return 0;
    for (auto it = w->props.begin(); it != w->props.end(); ++it)
        if (SameName(it->first, name)) {
            intptr_t v = it->second;
            w->props.erase(it);
            return v;
        }
    return 0;
}

// ---- the window tree -----------------------------------------------------------------------------

HWND GetParent(HWND hwnd)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return 0;
    return w->parent ? w->parent : w->owner;
}

HWND SetParent(HWND hwnd, HWND newParent)
{
    System& s = Sys();
    Window* w = GetWin(hwnd);
    if (!w)
        return 0;
    if (newParent == s.desktop)
        newParent = 0;
    // Refuses a dying parent, which has already gathered its children, and the window itself or
    // one of its descendants: such a ring would make the climbs in RootOf and InSubtree endless.
    if (newParent && (!GetWin(newParent) || GetWin(newParent)->destroying || InSubtree(hwnd, newParent)))
        return 0;
    // A top-level window reports the desktop as its old parent, so that 0 is left to mean failure.
    HWND old = w->parent ? w->parent : s.desktop;
    // Must come before w->parent changes, because SiblingList picks the list by that field.
    RemoveFromList(SiblingList(*w), hwnd);
    w->parent = newParent;
    // The window arrives on top of its new siblings. Its rect keeps its numbers, which now count
    // from the new parent's client corner.
    if (newParent) {
        w->style |= WS_CHILD;
        GetWin(newParent)->children.insert(GetWin(newParent)->children.begin(), hwnd);
    } else {
        w->style &= ~WS_CHILD;
        s.topLevel.insert(s.topLevel.begin(), hwnd);
    }
    InvalidateTree(*w);
    return old;
}

HWND GetAncestor(HWND hwnd, uint32_t flags)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return 0;
    if (flags == GA_PARENT)
        return w->parent ? w->parent : Sys().desktop;
    HWND root = RootOf(hwnd);
    // Goes on from owner to owner until it reaches a window without one: a dialog owned by a
    // dialog of the main window gives the main window.
    if (flags == GA_ROOTOWNER) {
        while (Window* r = GetWin(root)) {
            if (!r->owner)
                break;
            root = r->owner;
        }
    }
    return root;
}

HWND GetWindow(HWND hwnd, uint32_t relation)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return 0;
    if (relation == GW_CHILD)
        return w->children.empty() ? 0 : w->children.front();
    if (relation == GW_OWNER)
        return w->owner;
    // The front of the list is the top, so GW_HWNDPREV gives the window just above and GW_HWNDNEXT
    // the one just below. At either end the answer is 0.
    auto& list = SiblingList(*w);
    auto it = std::find(list.begin(), list.end(), hwnd);
    switch (relation) {
    case GW_HWNDFIRST:
        return list.empty() ? 0 : list.front();
    case GW_HWNDLAST:
        return list.empty() ? 0 : list.back();
    case GW_HWNDNEXT:
        return (it == list.end() || it + 1 == list.end()) ? 0 : *(it + 1);
    case GW_HWNDPREV:
        return (it == list.end() || it == list.begin()) ? 0 : *(it - 1);
    default:
        return 0;
    }
}

bool IsChild(HWND parent, HWND hwnd)
{
    // InSubtree counts a window as part of its own tree, so equality is excluded first.
    return parent != hwnd && IsWindow(parent) && IsWindow(hwnd) && InSubtree(parent, hwnd);
}

std::vector<HWND> GetChildren(HWND parent)
{
    // Returns a copy, topmost first, so the caller may destroy or restack windows while going
    // through it.
    if (!parent || parent == Sys().desktop)
        return Sys().topLevel;
    Window* w = GetWin(parent);
    return w ? w->children : std::vector<HWND> {};
}

HWND FindWindow(std::string_view className, std::string_view windowName)
{
    for (HWND h : Sys().topLevel) {
        Window* w = GetWin(h);
        if (!w)
            continue;
        // An empty class name or title matches anything. Class names are compared without regard
        // to case, titles exactly, and the stored title is read without sending WM_GETTEXT.
        if (!className.empty() && !(w->cls && SameName(w->cls->wc.lpszClassName, className)))
            continue;
        if (!windowName.empty() && w->text != windowName)
            continue;
        return h;
    }
    return 0;
}

// ---- coordinates ---------------------------------------------------------------------------------

void SetScreenSize(int32_t width, int32_t height)
{
    System& s = Sys();
    s.screenCaps.widthPixels = std::clamp(width, 1, kMaxWindowSide);
    s.screenCaps.heightPixels = std::clamp(height, 1, kMaxWindowSide);
    // The desktop's rectangle has to follow the caps, since GetClientRect and GetWindowRect answer
    // from it for the desktop.
    if (Window* d = s.Get<Window>(s.desktop, Kind::Window))
        d->rect = { 0, 0, s.screenCaps.widthPixels, s.screenCaps.heightPixels };
    s.screen.reset();
}

HWND GetDesktopWindow()
{
    return Sys().desktop;
}

bool ClientToScreen(HWND hwnd, POINT* pt)
{
    if (!Sys().Get<Window>(hwnd, Kind::Window) || !pt)
        return false;
    POINT o = ClientOrigin(hwnd);
    pt->x += o.x;
    pt->y += o.y;
    return true;
}

bool ScreenToClient(HWND hwnd, POINT* pt)
{
    if (!Sys().Get<Window>(hwnd, Kind::Window) || !pt)
        return false;
    POINT o = ClientOrigin(hwnd);
    pt->x -= o.x;
    pt->y -= o.y;
    return true;
}

int MapWindowPoints(HWND from, HWND to, POINT* points, unsigned count)
{
    // A handle of 0 stands for the screen. From an origin of (100,50) to one of (30,20), every
    // point moves by (70,30).
    POINT a = from ? ClientOrigin(from) : POINT { 0, 0 };
    POINT b = to ? ClientOrigin(to) : POINT { 0, 0 };
    int dx = a.x - b.x, dy = a.y - b.y;
    for (unsigned i = 0; i < count; ++i) {
        points[i].x += dx;
        points[i].y += dy;
    }
    // Returns the shift with dx in the low and dy in the high 16 bits, so larger shifts are cut
    // there although the points are right.
    return int(MAKELONG(uint32_t(dx), uint32_t(dy)));
}

// Goes down from h to the innermost child under the point, testing siblings from the top. A point
// on the frame or title of h is outside its client area and belongs to h itself.
static HWND DeepestAt(HWND h, POINT screen)
{
    Window* w = GetWin(h);
    if (!w)
        return 0;
    POINT o = ClientOrigin(h);
    POINT c { screen.x - o.x, screen.y - o.y };
    if (c.x >= 0 && c.y >= 0 && c.x < w->fbWidth && c.y < w->fbHeight) {
        for (HWND ch : w->children) {
            Window* cw = GetWin(ch);
            // Hidden and disabled children are passed over, so the point falls to a sibling
            // beneath them or to the parent.
            if (!cw || !(cw->style & WS_VISIBLE) || (cw->style & WS_DISABLED))
                continue;
            if (c.x >= cw->rect.left && c.x < cw->rect.right && c.y >= cw->rect.top && c.y < cw->rect.bottom)
                return DeepestAt(ch, screen);
        }
    }
    return h;
}

HWND WindowFromPoint(POINT screen)
{
    // Takes the topmost visible window. A disabled top-level window is still returned and so
    // covers what lies below it; DeliverMouse then drops the input.
    for (HWND h : Sys().topLevel) {
        Window* w = GetWin(h);
        if (!w || !(w->style & WS_VISIBLE))
            continue;
        if (screen.x >= w->rect.left && screen.x < w->rect.right && screen.y >= w->rect.top
            && screen.y < w->rect.bottom)
            return DeepestAt(h, screen);
    }
    return 0;
}

HWND ChildWindowFromPoint(HWND parent, POINT client)
{
    Window* p = GetWin(parent);
    if (!p)
        return 0;
    if (client.x < 0 || client.y < 0 || client.x >= p->fbWidth || client.y >= p->fbHeight)
        return 0;
    // Looks one level down only, and disabled children count here, unlike in DeepestAt. A point
    // between the children gives the parent, a point outside its client area gives 0.
    for (HWND ch : p->children) {
        Window* cw = GetWin(ch);
        if (cw && (cw->style & WS_VISIBLE) && client.x >= cw->rect.left && client.x < cw->rect.right
            && client.y >= cw->rect.top && client.y < cw->rect.bottom)
            return ch;
    }
    return parent;
}

// ---- messages ------------------------------------------------------------------------------------

LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l)
{
    // Calls the procedure directly, past the queue, and returns its answer. The desktop has no
    // procedure and is refused like a dead handle.
    System& s = Sys();
    Window* win = s.Get<Window>(hwnd, Kind::Window);
    if (!win || win->desktop) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The window may destroy itself inside its procedure; both stay alive for this call.
    auto keep = s.Keep(hwnd);
    auto proc = win->proc;
    return (*proc)(hwnd, msg, w, l);
}

bool PostMessage(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l)
{
    System& s = Sys();
    if (hwnd && !IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // WM_QUIT is turned into the quit flag, so that it comes after messages already posted, and no
    // window filter keeps it back.
    if (msg == WM_QUIT) {
        PostQuitMessage(int(w));
        return true;
    }
    s.queue.push_back(MSG { hwnd, msg, w, l, GetTickCount(), s.cursorPos });
    return true;
}

void PostQuitMessage(int exitCode)
{
    Sys().quitPending = true;
    Sys().quitCode = exitCode;
}

bool QuitPending()
{
    return Sys().quitPending;
}

bool PeekMessage(MSG* msg, HWND hwnd, uint32_t first, uint32_t last, uint32_t remove)
{
    // Does not wait, run the idle handler or move the clock forward: without a pending message it
    // returns false at once.
    MSG m;
    if (NextMessage(&m, hwnd, first, last, (remove & PM_REMOVE) ? Take::Remove : Take::Keep, true)
        == Source::None)
        return false;
    Sys().lastMessageTime = m.time;
    if (msg)
        *msg = m;
    return true;
}

bool GetMessage(MSG* msg, HWND hwnd, uint32_t first, uint32_t last)
{
    System& s = Sys();
    MSG m;
    for (;;) {
        // What is pending goes first. Failing that, the steps below are tried in turn: the idle
        // handler, the presenter, the next timer, and at last a made-up WM_QUIT.
        if (NextMessage(&m, hwnd, first, last, Take::Remove, true) != Source::None) {
            s.idleSpins = 0;
            break;
        }
        // Nothing pending: the user (the scripted one, in a headless run) may act now. What it
        // did may end the loop without a message, so the loop gets WM_NULL to look again; a
        // handler that claims to act for ever without doing anything counts as idle.
        if (s.idle && s.idleSpins < kMaxIdleSpins && s.idle()) {
            // Whatever the idle handler posted is delivered in this same call, and the count of
            // idle turns starts again.
            if (NextMessage(&m, hwnd, first, last, Take::Remove, true) != Source::None) {
                s.idleSpins = 0;
                break;
            }
            // Without a message, the caller gets a WM_NULL for no window, which DispatchMessage
            // ignores; a loop such as RunModalLoop can then test its end condition. After
            // kMaxIdleSpins such turns in a row the handler is no longer asked.
            ++s.idleSpins;
            m = MSG { 0, WM_NULL, 0, 0, GetTickCount(), s.cursorPos };
            break;
        }
        uint64_t next = UINT64_MAX;
        for (const Timer& t : s.timers)
            if (!hwnd || InSubtree(hwnd, t.hwnd))
                next = std::min(next, t.due);
        // With a presenter the person may still act: show what changed and wait for input, or for
        // the next timer, in real time.
        if (s.presenter) {
            // -1 means that no timer limits the wait, 0 that one is already due. With a timer due
            // at 5250 and the clock at 5000, the wait is at most 250 ms.
            int timeout = -1;
            if (next != UINT64_MAX) {
                uint64_t now = s.Now();
                timeout = next > now ? int(std::min<uint64_t>(next - now, INT32_MAX)) : 0;
            }
            // The drawn changes are shown before waiting, otherwise the person would be looking at
            // an old picture. The presenter is tested again afterwards, since the call may have
            // removed it.
            s.presenter->Flush();
            // What arrived while it waited is taken even when nothing more can arrive after it.
            MSG seen;
            if (s.presenter && s.presenter->WaitForInput(timeout))
                continue;
            // Only looks, without removing: the next turn of the loop takes the message in the
            // regular way.
            if (NextMessage(&seen, hwnd, first, last, Take::Keep, true) != Source::None)
                continue;
        }
        // A timer that is not yet due: skip the clock forward to it instead of sleeping.
        if (next != UINT64_MAX) {
            // Timers run in virtual time here: with the next one due in 5000 ms, 5000 is added to
            // clockSkip and the next turn finds it due. The clock as a whole jumps, so
            // GetTickCount and the double-click time see it too.
            uint64_t now = s.Now();
            if (next > now)
                s.clockSkip += next - now;
            continue;
        }
        // No message can ever arrive: end the loop rather than hang.
        s.idleSpins = 0;
        ++s.starvedCount;
        DebugOutput("GetMessage: nothing can arrive any more; the loop gets WM_QUIT\n");
        // This quit is made here with exit code 0 and leaves quitPending alone; RunModalLoop posts
        // it again for the loop outside it.
        m = MSG { 0, WM_QUIT, 0, 0, GetTickCount(), s.cursorPos };
        break;
    }
    s.lastMessageTime = m.time;
    if (msg)
        *msg = m;
    // Also when the result is false, msg has been filled, so the caller can read the exit code
    // from wParam.
    return m.message != WM_QUIT;
}

LRESULT DispatchMessage(const MSG* msg)
{
    if (!msg || !msg->hwnd)
        return 0;
    if (msg->message == WM_PAINT) {
        Window* w = GetWin(msg->hwnd);
        if (!w)
            return 0;
        // The pending area is remembered to see whether the procedure dealt with it. If the
        // handler invalidated a different area, the rectangle differs and the window rightly stays
        // due.
        RECT before = w->update;
        LRESULT r = SendMessage(msg->hwnd, WM_PAINT, 0, 0);
        // A procedure that does not validate would be asked to paint for ever.
        w = GetWin(msg->hwnd);
        if (w && w->invalid && w->update == before)
            w->invalid = w->erase = false;
        return r;
    }
    // The window may have gone since the message was fetched; the message is then dropped.
    if (!IsWindow(msg->hwnd))
        return 0;
    return SendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

bool TranslateMessage(const MSG* msg)
{
    if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN))
        return false;
    System& s = Sys();
    int vk = int(msg->wParam);
    // Letters, digits, space and four control keys have characters here; other keys give none and
    // reach a window as WM_CHAR only through InjectChar.
    uint32_t ch = 0;
    bool shift = s.keys[VK_SHIFT];
    if (vk >= 'A' && vk <= 'Z')
        ch = shift ? uint32_t(vk) : uint32_t(vk - 'A' + 'a');
    else if (vk >= '0' && vk <= '9')
        ch = uint32_t(vk);
    else if (vk == VK_SPACE)
        ch = ' ';
    else if (vk == VK_RETURN)
        ch = '\r';
    else if (vk == VK_BACK)
        ch = 8;
    else if (vk == VK_TAB)
        ch = 9;
    else if (vk == VK_ESCAPE)
        ch = 27;
    if (!ch)
        return false;
    // Ctrl with a letter gives the control codes from 1 up: Ctrl+C is 'c' - 'a' + 1 = 3.
    if (s.keys[VK_CONTROL] && ch >= 'a' && ch <= 'z')
        ch = ch - 'a' + 1;
    uint32_t m = msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
    // Put at the front, so the character comes directly after its key-down, before keys that are
    // already waiting; at the back, fast typing would get out of order.
    s.queue.push_front(MSG { msg->hwnd, m, ch, msg->lParam, msg->time, msg->pt });
    return true;
}

IdleHandler SetIdleHandler(IdleHandler handler)
{
    IdleHandler old = std::move(Sys().idle);
    Sys().idle = std::move(handler);
    return old;
}

bool RunModalLoop(const std::function<bool()>& done)
{
    // The condition is tested before each fetch, so a loop that is already done takes no message.
    // Waking it without a message relies on the WM_NULL from GetMessage.
    while (!done()) {
        MSG m;
        if (!GetMessage(&m, 0, 0, 0)) {
            // The quit has been used up by this inner loop and is posted again, so that the loop
            // around it ends too. The false result tells the caller that the dialog or menu was
            // cut short.
            PostQuitMessage(int(m.wParam));
            return false;
        }
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    return true;
}

int PumpMessages()
{
    int n = 0;
    MSG m;
    // Input that has arrived at the presenter is pending too.
    if (Presenter* p = ThePresenter())
        p->WaitForInput(0);
    // A bound keeps a window that invalidates itself on every paint from spinning for ever.
    for (int guard = 0; guard < 100000; ++guard) {
        // Takes what is pending now and stops, without the idle handler or a jump of the clock.
        // Quit is not taken, so it stays for the main loop.
        if (NextMessage(&m, 0, 0, 0, Take::Remove, false) == Source::None)
            break;
        Sys().lastMessageTime = m.time;
        TranslateMessage(&m);
        DispatchMessage(&m);
        ++n;
    }
    if (Presenter* p = ThePresenter())
        p->Flush();
    return n;
}

uint32_t GetMessageTime()
{
    return Sys().lastMessageTime;
}
uint32_t GetTickCount()
{
    // The 32-bit value wraps after about 49.7 days; timers and the double-click test use the
    // 64-bit Now() instead.
    return uint32_t(Sys().Now());
}

// ---- the default procedure -------------------------------------------------------------------

LRESULT DefWindowProc(HWND hwnd, uint32_t msg, WPARAM wp, LPARAM lp)
{
    System& s = Sys();
    Window* w = GetWin(hwnd);
    if (!w)
        return 0;
    switch (msg) {
    // The title is stored during this first message, so WM_CREATE handlers can already read it.
    // The 1 is needed, since CreateWindowEx gives up on 0.
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<const CREATESTRUCT*>(lp);
        if (cs && cs->lpszName)
            w->text = cs->lpszName;
        return 1;
    }
    case WM_SETTEXT:
        // The text is copied, so the sender may free its buffer. A null pointer clears the title.
        w->text = lp ? reinterpret_cast<const char*>(lp) : "";
        if (s.presenter && IsTopLevel(*w) && (w->style & WS_VISIBLE))
            s.presenter->WindowRetitled(hwnd, w->text);
        return 1;
    case WM_GETTEXTLENGTH:
        return LRESULT(w->text.size());
    case WM_GETTEXT: {
        if (wp == 0 || !lp)
            return 0;
        // wp counts the closing null too: "Hello" into a buffer of 5 gives "Hell", and 4 is
        // returned.
        size_t n = std::min(size_t(wp) - 1, w->text.size());
        std::memcpy(reinterpret_cast<char*>(lp), w->text.data(), n);
        reinterpret_cast<char*>(lp)[n] = '\0';
        return LRESULT(n);
    }
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // Painting nothing still clears the pending area and has the background erased, which is
        // all that a window without its own WM_PAINT needs.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: {
        HBRUSH b = w->cls ? w->cls->wc.hbrBackground : 0;
        // Without a class brush the answer is 0, which BeginPaint turns into fErase, telling the
        // painter to fill the background itself.
        if (!b)
            return 0;
        RECT r;
        GetClipBox(HDC(wp), &r);
        FillRect(HDC(wp), &r, b);
        return 1;
    }
    case WM_NCHITTEST: {
        // The client area is tested first, then the outside; what is left is frame, and the
        // caption and the scroll bars are picked out of it in that order. lp carries screen
        // coordinates.
        POINT p { GET_X_LPARAM(lp), GET_Y_LPARAM(lp) };
        POINT o = ClientOrigin(hwnd);
        if (p.x >= o.x && p.y >= o.y && p.x < o.x + w->fbWidth && p.y < o.y + w->fbHeight)
            return HTCLIENT;
        RECT wr;
        GetWindowRect(hwnd, &wr);
        if (p.x < wr.left || p.y < wr.top || p.x >= wr.right || p.y >= wr.bottom)
            return HTNOWHERE;
        int f = FrameWidth(w->style, w->exStyle);
        if (CaptionHeight(w->style) && p.y >= wr.top + f && p.y < wr.top + f + kCaptionHeight)
            return HTCAPTION;
        if ((w->style & WS_VSCROLL) && p.x >= o.x + w->fbWidth)
            return HTVSCROLL;
        if ((w->style & WS_HSCROLL) && p.y >= o.y + w->fbHeight)
            return HTHSCROLL;
        return HTBORDER;
    }
    case WM_SETCURSOR: {
        // The parent is asked first, and through its own default handling the ancestors above it,
        // so an outer window can override the cursor of its children by returning non-zero.
        if (w->parent && SendMessage(w->parent, WM_SETCURSOR, wp, lp))
            return 1;
        // The low word of lp is the hit code that DeliverMouse got from WM_NCHITTEST. In the
        // client area without a class cursor the current cursor stays; on the frame it becomes the
        // arrow.
        if (int16_t(LOWORD(uint64_t(lp))) == HTCLIENT) {
            if (w->cls && w->cls->wc.hCursor) {
                SetCursor(w->cls->wc.hCursor);
                return 1;
            }
            return 0;
        }
        SetCursor(LoadCursor(0, MAKEINTRESOURCE(IDC_ARROW)));
        return 0;
    }
    case WM_MOUSEACTIVATE:
        return 1; // activate
    // The context menu comes from the release of the right button, and only if the procedure
    // passes that message on. The position is turned into screen coordinates.
    case WM_RBUTTONUP: {
        POINT p { GET_X_LPARAM(lp), GET_Y_LPARAM(lp) };
        ClientToScreen(hwnd, &p);
        SendMessage(hwnd, WM_CONTEXTMENU, WPARAM(hwnd), MAKELPARAM(p.x, p.y));
        return 0;
    }
    case WM_CONTEXTMENU:
    case WM_MOUSEWHEEL:
        // Passed to the parent until a window handles it, so a wheel turn over a small control can
        // scroll the window around it.
        if (w->parent)
            return SendMessage(w->parent, msg, wp, lp);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits of a system command are not part of it and are masked off before
        // comparing.
        if ((wp & 0xFFF0) == 0xF060) // close
            SendMessage(hwnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        // The control that asks gets text and background colours set in its DC, and the matching
        // brush as the answer, so that text and surroundings agree.
        SetTextColor(HDC(wp), GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(HDC(wp), GetSysColor(COLOR_BTNFACE));
        return LRESULT(GetSysColorBrush(COLOR_BTNFACE));
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
        SetTextColor(HDC(wp), GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(HDC(wp), GetSysColor(COLOR_WINDOW));
        return LRESULT(GetSysColorBrush(COLOR_WINDOW));
    case WM_SETFONT:
        w->font = HFONT(wp);
        if (lp)
            InvalidateRect(hwnd, nullptr, true);
        return 0;
    case WM_GETFONT:
        return LRESULT(w->font);
    default:
        (void)s;
        return 0;
    }
}

// ---- painting --------------------------------------------------------------------------------

static RECT Union(const RECT& a, const RECT& b)
{
    // An empty rectangle adds nothing. Without these tests {0,0,0,0} would stretch the result to
    // the corner. {10,10,20,20} and {30,5,40,15} give {10,5,40,20}, gap included.
    if (a.right <= a.left || a.bottom <= a.top)
        return b;
    if (b.right <= b.left || b.bottom <= b.top)
        return a;
    return { std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
        std::max(a.bottom, b.bottom) };
}

bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase)
{
    // Without a window, every top-level window is invalidated, with the rectangle read in each
    // one's own client coordinates.
    if (!hwnd) {
        for (HWND h : Sys().topLevel)
            InvalidateRect(h, rect, erase);
        return true;
    }
    Window* w = GetWin(hwnd);
    if (!w)
        return false;
    RECT r = rect ? *rect : RECT { 0, 0, w->fbWidth, w->fbHeight };
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, w->fbWidth);
    r.bottom = std::min(r.bottom, w->fbHeight);
    // An area wholly outside the client area, or any area of an empty window, succeeds without
    // making a paint due.
    if (r.right <= r.left || r.bottom <= r.top)
        return true;
    // When the window is not invalid, update may hold a left-over from DispatchMessage, which
    // clears just the flags; so it is replaced then, not joined.
    w->update = w->invalid ? Union(w->update, r) : r;
    w->invalid = true;
    // A wish to erase is kept once given: a later call without erase does not cancel it.
    w->erase = w->erase || erase;
    return true;
}

bool ValidateRect(HWND hwnd, const RECT* rect)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return false;
    // One rectangle describes the pending area, so a part cannot be taken out of it: either the
    // given one covers it all, or everything stays pending.
    if (!rect
        || (rect->left <= w->update.left && rect->top <= w->update.top && rect->right >= w->update.right
            && rect->bottom >= w->update.bottom)) {
        w->invalid = w->erase = false;
        w->update = {};
    }
    return true;
}

bool GetUpdateRect(HWND hwnd, RECT* rect, bool erase)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return false;
    if (rect)
        *rect = w->invalid ? w->update : RECT {};
    // Erases ahead of painting, then clears the erase mark so that BeginPaint does not do it
    // again. The window stays invalid and its WM_PAINT still comes.
    if (erase && w->invalid && w->erase) {
        HDC dc = GetDC(hwnd);
        if (!SendMessage(hwnd, WM_ERASEBKGND, dc, 0))
            (void)0;
        ReleaseDC(hwnd, dc);
        if (Window* again = GetWin(hwnd))
            again->erase = false;
    }
    return w->invalid;
}

bool UpdateWindow(HWND hwnd)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return false;
    // Paints at once instead of waiting for the loop. It goes through DispatchMessage for the
    // check there on windows that do not validate.
    if (w->invalid && IsWindowVisible(hwnd)) {
        MSG m { hwnd, WM_PAINT, 0, 0, GetTickCount(), Sys().cursorPos };
        DispatchMessage(&m);
    }
    return true;
}

bool RedrawWindow(HWND hwnd, const RECT* rect, uint32_t flags)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return false;
    if (flags & RDW_INVALIDATE)
        InvalidateRect(hwnd, rect, (flags & RDW_ERASE) != 0);
    if (flags & RDW_VALIDATE)
        ValidateRect(hwnd, rect);
    // The children are invalidated whole, as rect is in this window's coordinates. RDW_UPDATENOW
    // is taken out so that they do not paint before their parent. The list is copied because
    // handlers may change it.
    if (flags & RDW_ALLCHILDREN) {
        for (HWND c : std::vector<HWND>(w->children))
            RedrawWindow(c, nullptr, flags & ~RDW_UPDATENOW);
    }
    if (flags & (RDW_UPDATENOW | RDW_ERASENOW)) {
        UpdateWindow(hwnd);
        // Painting may have destroyed the window, so it is looked up again before its direct
        // children are painted.
        if ((flags & RDW_ALLCHILDREN) && IsWindow(hwnd))
            for (HWND c : std::vector<HWND>(GetWin(hwnd)->children))
                UpdateWindow(c);
    }
    return true;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps)
{
    Window* w = GetWin(hwnd);
    if (!w || !ps)
        return 0;
    auto keep = Sys().Keep(hwnd);
    // The pending state is taken over and cleared before any drawing, so that an InvalidateRect
    // made while erasing or painting counts as a new request and is not lost.
    RECT r = w->invalid ? w->update : RECT {};
    bool erase = w->invalid && w->erase;
    w->invalid = w->erase = false;
    w->update = {};
    HDC dc = GetDC(hwnd);
    // Painting is limited to this rectangle, and hasPaintRect marks the DC as in use for painting;
    // EndPaint and ReleaseDC decide by it what to report as changed.
    if (DC* d = GetDc(dc)) {
        d->hasPaintRect = true;
        d->paintRect = r;
    }
    ps->hdc = dc;
    ps->rcPaint = r;
    ps->fErase = false;
    if (erase)
        ps->fErase = SendMessage(hwnd, WM_ERASEBKGND, dc, 0) == 0;
    return dc;
}

// Gives back a DC from GetDC or BeginPaint. damaged is true for drawing outside painting, where
// the changed part is unknown and the whole client area is reported.
static int ReleaseWindowDc(HDC hdc, bool damaged)
{
    DC* d = GetDc(hdc);
    if (!d)
        return 0;
    // Drawing through a window's DC outside painting may have changed any of its pixels.
    if (damaged && d->dcKind == DcKind::Window && d->hwnd && ThePresenter())
        if (Window* w = GetWin(d->hwnd))
            NotifyDamage(d->hwnd, { 0, 0, w->fbWidth, w->fbHeight });
    // A window's own DC counts as released but lives on until the window is destroyed.
    if (d->ownDC)
        return 1;
    if (d->dcKind != DcKind::Window && d->dcKind != DcKind::Screen)
        return 0;
    DeleteDC(hdc);
    return 1;
}

bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps)
{
    if (!ps)
        return false;
    RECT painted {};
    HWND painter = 0;
    // Read before the release below, which may delete the DC. The mark is cleared because a
    // window's own DC stays and would otherwise still count as painting.
    if (DC* d = GetDc(ps->hdc)) {
        if (d->hasPaintRect) {
            painted = d->paintRect;
            painter = d->hwnd;
        }
        d->hasPaintRect = false;
    }
    ReleaseWindowDc(ps->hdc, false);
    // Painting is clipped to the paint rectangle: that is all that changed.
    if (painter)
        NotifyDamage(painter, painted);
    return true;
}

HDC GetDC(HWND hwnd)
{
    System& s = Sys();
    // 0 and the desktop both give a DC for the screen.
    if (hwnd && hwnd != s.desktop) {
        Window* w = GetWin(hwnd);
        if (!w)
            return 0;
        if (w->ownDC)
            return w->ownDC;
    }
    // Without an own DC each call makes a new object with stock pen, brush and font, so earlier
    // settings are not carried over, and each needs its ReleaseDC.
    auto dc = std::make_shared<DC>();
    dc->dcKind = (hwnd && hwnd != s.desktop) ? DcKind::Window : DcKind::Screen;
    dc->hwnd = hwnd == s.desktop ? 0 : hwnd;
    dc->caps = s.screenCaps;
    dc->s.pen = GetStockObject(BLACK_PEN);
    dc->s.brush = GetStockObject(WHITE_BRUSH);
    dc->s.font = GetStockObject(SYSTEM_FONT);
    return s.Add(dc);
}

int ReleaseDC(HWND, HDC hdc)
{
    DC* d = GetDc(hdc);
    // A DC still in painting reports nothing here, since EndPaint reports its rectangle; another
    // DC reports the whole client area.
    return d && !d->hasPaintRect ? ReleaseWindowDc(hdc, true) : ReleaseWindowDc(hdc, false);
}

// ---- input ---------------------------------------------------------------------------------------

static void DeliverMouse(MouseAction action, POINT screen, int wheel)
{
    System& s = Sys();
    // Set before anything is posted, because PostInput stamps its messages with it.
    s.cursorPos = screen;
    uint32_t down = 0, up = 0, dbl = 0;
    int vk = 0;
    switch (action) {
    case MouseAction::LeftDown:
        down = WM_LBUTTONDOWN;
        dbl = WM_LBUTTONDBLCLK;
        vk = VK_LBUTTON;
        break;
    case MouseAction::RightDown:
        down = WM_RBUTTONDOWN;
        dbl = WM_RBUTTONDBLCLK;
        vk = VK_RBUTTON;
        break;
    case MouseAction::MiddleDown:
        down = WM_MBUTTONDOWN;
        dbl = WM_MBUTTONDBLCLK;
        vk = VK_MBUTTON;
        break;
    case MouseAction::LeftUp:
        up = WM_LBUTTONUP;
        vk = VK_LBUTTON;
        break;
    case MouseAction::RightUp:
        up = WM_RBUTTONUP;
        vk = VK_RBUTTON;
        break;
    case MouseAction::MiddleUp:
        up = WM_MBUTTONUP;
        vk = VK_MBUTTON;
        break;
    default:
        break;
    }
    // The button state changes before a target is sought, so it stays right even when the click
    // lands on no window or on a disabled one.
    if (down)
        s.keys[size_t(vk)] = true;
    if (up)
        s.keys[size_t(vk)] = false;

    // The wheel goes to the focus window first, whatever lies under the pointer, and ignores the
    // capture. Its position stays in screen coordinates, unlike that of the button messages.
    if (action == MouseAction::Wheel) {
        HWND target = s.focus ? s.focus : WindowFromPoint(screen);
        if (target)
            PostInput(target, WM_MOUSEWHEEL, MAKEWPARAM(int(MouseKeyFlags()), wheel),
                MAKELPARAM(screen.x, screen.y));
        return;
    }
    // A capturing window gets the mouse wherever it is. Hit test, cursor message, disabled check
    // and activation are left out then, and its client coordinates may be negative.
    HWND target = s.capture;
    int hit = HTCLIENT;
    if (!target) {
        target = WindowFromPoint(screen);
        if (!target)
            return;
        // Input to a disabled window (the owner of a modal dialog) is lost, as for a user.
        for (HWND h = target; h; h = GetWin(h) ? GetWin(h)->parent : 0)
            if (!IsWindowEnabled(h))
                return;
        // Sent directly, so a handler may destroy the target; hence the tests that follow each
        // step.
        hit = int(SendMessage(target, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y)));
        uint32_t mouseMsg = down ? down : up ? up : WM_MOUSEMOVE;
        if (IsWindow(target))
            SendMessage(target, WM_SETCURSOR, WPARAM(target), MAKELPARAM(hit, int(mouseMsg)));
        if (down && IsWindow(target))
            SetActiveWindow(RootOf(target));
    }
    // Input on the frame, title or scroll bars ends here: it has set the cursor and perhaps
    // activated the window, but no mouse message is posted for it.
    if (!IsWindow(target) || hit != HTCLIENT)
        return;
    POINT c = screen;
    ScreenToClient(target, &c);
    uint32_t msg = down ? down : up ? up : WM_MOUSEMOVE;
    if (down) {
        uint64_t now = s.Now();
        // A double click needs the same window and button, at most 500 ms and at most 4 pixels on
        // each axis between the two presses, and a class with CS_DBLCLKS.
        bool isDouble = s.lastDown.hwnd == target && s.lastDown.msg == down
            && now - s.lastDown.time <= kDoubleClickMs
            && std::abs(s.lastDown.pt.x - screen.x) <= kDoubleClickDistance
            && std::abs(s.lastDown.pt.y - screen.y) <= kDoubleClickDistance
            && (GetClassStyle(target) & CS_DBLCLKS);
        if (isDouble) {
            // The double-click message replaces the second button-down. The memory is cleared, so
            // a third quick press counts as a first one again.
            msg = dbl;
            s.lastDown = {};
        } else {
            s.lastDown = { target, down, now, screen };
        }
    }
    PostInput(target, msg, MouseKeyFlags(), MAKELPARAM(c.x, c.y));
}

void InjectMouse(MouseAction action, POINT screen, int wheelDelta)
{
    DeliverMouse(action, screen, wheelDelta);
}

void InjectMouseClient(HWND hwnd, MouseAction action, POINT client, int wheelDelta)
{
    if (!IsWindow(hwnd))
        return;
    // Turned into screen coordinates and delivered like real input, so a window lying above that
    // point, or one holding the capture, gets it instead of hwnd.
    ClientToScreen(hwnd, &client);
    DeliverMouse(action, client, wheelDelta);
}

void InjectClick(HWND hwnd, POINT client, bool right)
{
    InjectMouseClient(hwnd, right ? MouseAction::RightDown : MouseAction::LeftDown, client);
    InjectMouseClient(hwnd, right ? MouseAction::RightUp : MouseAction::LeftUp, client);
    // The user pauses after a single click, so that two clicks are never taken for a double one.
    Sys().clockSkip += kDoubleClickMs + 1;
}

void InjectDoubleClick(HWND hwnd, POINT client)
{
    // No time is skipped between the two clicks, so the second press falls within the double-click
    // time; the skip afterwards separates it from what comes next.
    InjectMouseClient(hwnd, MouseAction::LeftDown, client);
    InjectMouseClient(hwnd, MouseAction::LeftUp, client);
    InjectMouseClient(hwnd, MouseAction::LeftDown, client);
    InjectMouseClient(hwnd, MouseAction::LeftUp, client);
    Sys().clockSkip += kDoubleClickMs + 1;
}

void InjectKey(int virtualKey, bool down)
{
    System& s = Sys();
    if (virtualKey < 0 || virtualKey > 255)
        return;
    bool wasDown = s.keys[size_t(virtualKey)];
    s.keys[size_t(virtualKey)] = down;
    // Keys go to the focus window, or to the active one if nothing has the focus. The key table
    // has been updated either way.
    HWND target = s.focus ? s.focus : s.active;
    if (!target || !IsWindow(target))
        return;
    // The Alt key itself comes as a system key both ways.
    bool alt = s.keys[VK_MENU] || virtualKey == VK_MENU;
    uint32_t msg = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
    // The count in the low bits is 1, bit 30 says the key was down before and bit 31 that it is
    // released: a first press gives 1, a repeat 0x40000001, a release 0xC0000001. Bit 29 marks
    // Alt.
    LPARAM lp = 1 | (wasDown ? (1 << 30) : 0) | (down ? 0 : LPARAM(0xC0000000u));
    if (alt)
        lp |= 1 << 29;
    PostInput(target, msg, WPARAM(virtualKey), lp);
}

void InjectChar(uint32_t ch)
{
    // Posts the character alone, with no key messages and no change of key state, so it can also
    // deliver characters that TranslateMessage does not make.
    System& s = Sys();
    HWND target = s.focus ? s.focus : s.active;
    if (target && IsWindow(target))
        PostInput(target, WM_CHAR, ch, 1);
}

void SetKeyState(int virtualKey, bool down)
{
    // Changes the table without posting a message, for instance to hold Shift during an injected
    // click.
    if (virtualKey >= 0 && virtualKey <= 255)
        Sys().keys[size_t(virtualKey)] = down;
}

int16_t GetKeyState(int virtualKey)
{
    if (virtualKey < 0 || virtualKey > 255)
        return 0;
    System& s = Sys();
    bool down = s.keys[size_t(virtualKey)];
    // The general Shift, Control and Alt codes also count as down when the further code paired
    // with each here is down.
    if (virtualKey == VK_SHIFT || virtualKey == VK_CONTROL || virtualKey == VK_MENU)
        down = down || s.keys[size_t(virtualKey == VK_SHIFT ? 0xA0 : virtualKey == VK_CONTROL ? 0xA2 : 0xA4)];
    // The top bit means down, which makes the result negative. The low bit, a toggle state, is not
    // reported.
    return down ? int16_t(0x8000) : 0;
}

int16_t GetAsyncKeyState(int virtualKey)
{
    return GetKeyState(virtualKey);
}

bool GetCursorPos(POINT* pt)
{
    if (!pt)
        return false;
    *pt = Sys().cursorPos;
    return true;
}

bool SetCursorPos(int32_t x, int32_t y)
{
    // Only the stored position changes; no mouse move is posted.
    Sys().cursorPos = { x, y };
    return true;
}

HWND SetCapture(HWND hwnd)
{
    System& s = Sys();
    HWND old = s.capture;
    // A dead handle or 0 changes nothing; giving the capture up is done by ReleaseCapture.
    if (!IsWindow(hwnd))
        return old;
    if (old && old != hwnd) {
        // Set before the old holder is told, so its handler already sees the new one. It is set
        // again after the message, so this call prevails over what that handler did.
        s.capture = hwnd;
        SendMessage(old, WM_CAPTURECHANGED, 0, LPARAM(hwnd));
    }
    s.capture = hwnd;
    if (s.presenter && old != hwnd)
        s.presenter->CaptureChanged(hwnd);
    return old;
}

bool ReleaseCapture()
{
    System& s = Sys();
    HWND old = s.capture;
    s.capture = 0;
    if (old && IsWindow(old))
        SendMessage(old, WM_CAPTURECHANGED, 0, 0);
    // The handler may have taken the capture again, which SetCapture has then reported itself; the
    // presenter must not hear of a release after that.
    if (s.presenter && old && !s.capture)
        s.presenter->CaptureChanged(0);
    return true;
}

HWND GetCapture()
{
    return Sys().capture;
}

HWND SetFocus(HWND hwnd)
{
    System& s = Sys();
    HWND old = s.focus;
    if (hwnd && !IsWindow(hwnd))
        return 0;
    if (hwnd == old)
        return old;
    // Stored before any message, so that GetFocus is already right in the handlers.
    s.focus = hwnd;
    if (old && IsWindow(old))
        SendMessage(old, WM_KILLFOCUS, hwnd, 0);
    // The WM_KILLFOCUS handler may have destroyed the window or moved the focus on; in that case
    // WM_SETFOCUS must not go to it.
    if (hwnd && IsWindow(hwnd) && s.focus == hwnd) {
        // The focus brings its top-level window with it: that one is activated before the window
        // learns of its focus.
        HWND root = RootOf(hwnd);
        if (s.active != root)
            SetActiveWindow(root);
        SendMessage(hwnd, WM_SETFOCUS, old, 0);
    }
    return old;
}

HWND GetFocus()
{
    return Sys().focus;
}

HWND SetActiveWindow(HWND hwnd)
{
    System& s = Sys();
    HWND old = s.active;
    if (hwnd && !IsWindow(hwnd))
        return 0;
    if (hwnd == old)
        return old;
    // Active and foreground window change together and before the messages. The focus does not
    // follow by itself; a window that wants it has to call SetFocus when it gets WM_ACTIVATE.
    s.active = hwnd;
    s.foreground = hwnd;
    if (old && IsWindow(old))
        SendMessage(old, WM_ACTIVATE, 0 /* inactive */, LPARAM(hwnd));
    if (hwnd && IsWindow(hwnd))
        SendMessage(hwnd, WM_ACTIVATE, 1 /* active */, LPARAM(old));
    return old;
}

HWND GetActiveWindow()
{
    return Sys().active;
}

bool SetForegroundWindow(HWND hwnd)
{
    if (!IsWindow(hwnd))
        return false;
    // A child stands for its top-level window. The stacking order stays as it is.
    SetActiveWindow(RootOf(hwnd));
    return true;
}

HWND GetForegroundWindow()
{
    return Sys().foreground;
}

// ---- cursors -----------------------------------------------------------------------------------

static const char* SystemCursorName(int id)
{
    switch (id) {
    case IDC_ARROW:
        return "IDC_ARROW";
    case IDC_IBEAM:
        return "IDC_IBEAM";
    case IDC_WAIT:
        return "IDC_WAIT";
    case IDC_CROSS:
        return "IDC_CROSS";
    case IDC_UPARROW:
        return "IDC_UPARROW";
    case IDC_SIZENWSE:
        return "IDC_SIZENWSE";
    case IDC_SIZENESW:
        return "IDC_SIZENESW";
    case IDC_SIZEWE:
        return "IDC_SIZEWE";
    case IDC_SIZENS:
        return "IDC_SIZENS";
    case IDC_SIZEALL:
        return "IDC_SIZEALL";
    case IDC_NO:
        return "IDC_NO";
    case IDC_HAND:
        return "IDC_HAND";
    case IDC_APPSTARTING:
        return "IDC_APPSTARTING";
    default:
        return nullptr;
    }
}

HCURSOR win::LoadSystemCursor(int id)
{
    System& s = Sys();
    auto it = s.sysCursors.find(id);
    // One object per system cursor: repeated loads give the same handle, so handles can be
    // compared.
    if (it != s.sysCursors.end())
        return it->second;
    const char* name = SystemCursorName(id);
    if (!name)
        return 0;
    auto c = std::make_shared<Cursor>();
    c->name = name;
    // The stock mark keeps the object through ResetWindowSystem. It is needed because the
    // sysCursors map is not emptied there and would otherwise hold dead handles.
    c->stock = true;
    HCURSOR h = s.Add(c);
    s.sysCursors[id] = h;
    return h;
}

HCURSOR SetCursor(HCURSOR cursor)
{
    HCURSOR old = Sys().cursor;
    Sys().cursor = cursor;
    // The presenter hears of real changes only, though WM_SETCURSOR sets the cursor again with
    // each mouse move.
    if (Presenter* p = ThePresenter(); p && old != cursor)
        p->CursorChanged(cursor);
    return old;
}

HCURSOR GetCursor()
{
    return Sys().cursor;
}

std::string CursorName(HCURSOR cursor)
{
    Object* o = Sys().table.Find(cursor);
    // Cursors and icons share the Cursor type, which makes the cast below valid for both; other
    // objects give an empty name.
    if (!o || (o->kind != Kind::Cursor && o->kind != Kind::Icon))
        return {};
    return static_cast<Cursor*>(o)->name;
}

int ShowCursor(bool show)
{
    return Sys().cursorShow += show ? 1 : -1;
}

// ---- scroll bars ---------------------------------------------------------------------------------

static SCROLLINFO* BarOf(HWND hwnd, int bar)
{
    Window* w = GetWin(hwnd);
    // The bar number is used as an index, so it is checked here; SB_BOTH is no single bar and gets
    // null.
    if (!w || bar < SB_HORZ || bar > SB_CTL)
        return nullptr;
    return &w->scroll[bar];
}

// The last position is the one where the final page just fits: a range of 0 to 99 with a page of
// 10 ends at 99 - 9 = 90. A page larger than the range leaves nMin as the only position.
static int ClampPos(const SCROLLINFO& si, int pos)
{
    int maxPos = si.nMax - (si.nPage ? int(si.nPage) - 1 : 0);
    return std::max(si.nMin, std::min(pos, std::max(maxPos, si.nMin)));
}

int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, bool)
{
    SCROLLINFO* si = BarOf(hwnd, bar);
    if (!si || !info)
        return 0;
    // Only the fields named in the mask are taken over.
    if (info->fMask & SIF_RANGE) {
        si->nMin = info->nMin;
        si->nMax = info->nMax;
    }
    if (info->fMask & SIF_PAGE)
        si->nPage = info->nPage;
    if (info->fMask & SIF_POS)
        si->nPos = info->nPos;
    if (info->fMask & SIF_TRACKPOS)
        si->nTrackPos = info->nTrackPos;
    // Clamped even if no position was given, since a new range or page can make the old one too
    // large. The caller gets the position that really holds.
    si->nPos = ClampPos(*si, si->nPos);
    return si->nPos;
}

bool GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info)
{
    SCROLLINFO* si = BarOf(hwnd, bar);
    if (!si || !info)
        return false;
    // The mask comes from the caller's structure, and fields it does not name are left untouched.
    uint32_t mask = info->fMask;
    if (mask & SIF_RANGE) {
        info->nMin = si->nMin;
        info->nMax = si->nMax;
    }
    if (mask & SIF_PAGE)
        info->nPage = si->nPage;
    if (mask & SIF_POS)
        info->nPos = si->nPos;
    if (mask & SIF_TRACKPOS)
        info->nTrackPos = si->nTrackPos;
    return true;
}

int SetScrollPos(HWND hwnd, int bar, int pos, bool)
{
    SCROLLINFO* si = BarOf(hwnd, bar);
    if (!si)
        return 0;
    // Returns the former position, unlike SetScrollInfo, which returns the new one.
    int old = si->nPos;
    si->nPos = ClampPos(*si, pos);
    return old;
}

int GetScrollPos(HWND hwnd, int bar)
{
    SCROLLINFO* si = BarOf(hwnd, bar);
    return si ? si->nPos : 0;
}

bool SetScrollRange(HWND hwnd, int bar, int minPos, int maxPos, bool)
{
    SCROLLINFO* si = BarOf(hwnd, bar);
    if (!si)
        return false;
    si->nMin = minPos;
    si->nMax = maxPos;
    si->nPos = ClampPos(*si, si->nPos);
    return true;
}

bool GetScrollRange(HWND hwnd, int bar, int* minPos, int* maxPos)
{
    SCROLLINFO* si = BarOf(hwnd, bar);
    if (!si)
        return false;
    if (minPos)
        *minPos = si->nMin;
    if (maxPos)
        *maxPos = si->nMax;
    return true;
}

bool ShowScrollBar(HWND hwnd, int bar, bool show)
{
    Window* w = GetWin(hwnd);
    if (!w)
        return false;
    uint32_t bits = bar == SB_HORZ ? WS_HSCROLL
        : bar == SB_VERT           ? WS_VSCROLL
        : bar == SB_BOTH           ? (WS_HSCROLL | WS_VSCROLL)
                                   : 0;
    // SB_CTL means that the window is itself a scroll bar, so it is shown or hidden as a whole.
    // ShowWindow returns the former state, which is no sign of failure, hence the fixed true.
    if (bar == SB_CTL)
        return ShowWindow(hwnd, show ? SW_SHOW : SW_HIDE) || true;
    uint32_t style = show ? (w->style | bits) : (w->style & ~bits);
    // SWP_FRAMECHANGED makes SetWindowPos fit the client area to the added or removed bar and send
    // WM_SIZE. With no change of style this is left out, so calling it from a WM_SIZE handler does
    // not go round for ever.
    if (style != w->style) {
        w->style = style;
        SetWindowPos(hwnd, 0, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    }
    return true;
}

// ---- timers --------------------------------------------------------------------------------------

uintptr_t SetTimer(HWND hwnd, uintptr_t id, uint32_t elapseMs)
{
    System& s = Sys();
    if (hwnd && !IsWindow(hwnd))
        return 0;
    // Without a window the given id is ignored and a new one made, so each such call starts
    // another timer, and the returned id is needed to stop it.
    if (!hwnd)
        id = s.nextTimerId++;
    uint64_t due = s.Now() + std::max<uint32_t>(elapseMs, 1);
    // The same window and id restart the existing timer with the new interval, counted from now.
    for (Timer& t : s.timers)
        if (t.hwnd == hwnd && t.id == id) {
            t.elapse = elapseMs;
            t.due = due;
            return id ? id : 1;
        }
    s.timers.push_back(Timer { hwnd, id, elapseMs, due });
    return id ? id : 1;
}

bool KillTimer(HWND hwnd, uintptr_t id)
{
    auto& list = Sys().timers;
    auto it = std::find_if(
        list.begin(), list.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == list.end())
        return false;
    // NextMessage makes WM_TIMER on demand, so none is left waiting in the queue for a timer that
    // is gone.
    list.erase(it);
    return true;
}

// ---- modules -------------------------------------------------------------------------------------

HINSTANCE RegisterModule(std::string_view fileName)
{
    System& s = Sys();
    // Registering the same name again gives the same handle. Modules outlive ResetWindowSystem, so
    // handles kept in static variables remain good.
    if (HINSTANCE h = GetModuleHandle(fileName))
        return h;
    HINSTANCE h = s.nextModule;
    s.nextModule += 0x10000;
    s.modules.emplace_back(std::string(fileName), h);
    return h;
}

HINSTANCE GetModuleHandle(std::string_view fileName)
{
    // The whole name is compared, without regard to case; a path or extension is not stripped.
    for (auto& [n, h] : Sys().modules)
        if (SameName(n, fileName))
            return h;
    return 0;
}

// ---- presenters -------------------------------------------------------------------------------------

Presenter::~Presenter() = default;

RECT win::PresentedInWindow(const Window& w)
{
    // A captioned window is presented without frame, title and scroll bars, and its title is
    // passed on as text in DescribePresented. One without a caption is presented whole, border
    // included.
    if ((w.style & WS_CAPTION) == WS_CAPTION)
        return w.ClientInWindow();
    return { 0, 0, w.rect.Width(), w.rect.Height() };
}

bool GetPresentedRect(HWND hwnd, RECT* screen)
{
    Window* w = Sys().Get<Window>(hwnd, Kind::Window);
    // Only top-level windows are presented; a child or the desktop gives false and leaves screen
    // as it was.
    if (!w || !IsTopLevel(*w))
        return false;
    RECT in = PresentedInWindow(*w);
    if (screen)
        *screen = { w->rect.left + in.left, w->rect.top + in.top, w->rect.left + in.right,
            w->rect.top + in.bottom };
    return true;
}

PresentedWindow DescribePresented(HWND hwnd)
{
    PresentedWindow d;
    Window* w = Sys().Get<Window>(hwnd, Kind::Window);
    if (!w || !IsTopLevel(*w))
        return d;
    d.hwnd = hwnd;
    d.owner = w->owner;
    bool captioned = (w->style & WS_CAPTION) == WS_CAPTION;
    // The caption decides first: a window without one is a popup even if it has an owner. With a
    // caption, an owner makes it a dialog, and otherwise it is a main window.
    d.role = !captioned ? PresentedRole::Popup : w->owner ? PresentedRole::Dialog : PresentedRole::Main;
    GetPresentedRect(hwnd, &d.screen);
    d.title = w->text;
    return d;
}

Presenter* SetPresenter(Presenter* presenter)
{
    System& s = Sys();
    Presenter* old = s.presenter;
    s.presenter = presenter;
    // A null presenter just detaches the old one, which is not told. A new one learns of the
    // visible windows and of the current cursor.
    if (presenter) {
        // Bottom first, so that the presenter stacks them as the window layer does.
        for (auto it = s.topLevel.rbegin(); it != s.topLevel.rend(); ++it) {
            Window* w = s.Get<Window>(*it, Kind::Window);
            // A callback may itself change the presenter, so it is compared again before each use.
            if (w && (w->style & WS_VISIBLE) && s.presenter == presenter) {
                presenter->WindowShown(DescribePresented(*it));
                NotifyAllDamaged(*it);
            }
        }
        if (s.cursor && s.presenter == presenter)
            presenter->CursorChanged(s.cursor);
    }
    return old;
}

Presenter* GetPresenter()
{
    return Sys().presenter;
}

// ---- tests -----------------------------------------------------------------------------------------

void ResetWindowSystem()
{
    System& s = Sys();
    // The windows go first, while presenter and handlers are still in place, so destruction runs
    // its normal course. The copied list may name owned windows that are already gone;
    // DestroyWindow just returns false for those.
    for (HWND h : std::vector<HWND>(s.topLevel))
        DestroyWindow(h);
    s.presenter = nullptr;
    s.topLevel.clear();
    s.queue.clear();
    s.quitPending = false;
    s.timers.clear();
    s.capture = s.focus = s.active = s.foreground = 0;
    s.cursor = 0;
    s.cursorShow = 0;
    s.keys.fill(false);
    s.lastDown = {};
    s.idle = nullptr;
    s.menuHandler = nullptr;
    s.printSink = nullptr;
    SetWindowFaultHandler(nullptr);
    s.classes.clear();
    s.starvedCount = 0;
    s.idleSpins = 0;
    s.clockSkip = 0;
    std::vector<uint32_t> gone;
    // Collected first and removed afterwards, because the table must not change during the walk.
    // Stock objects and the desktop stay, as their handles are used further.
    s.table.ForEach([&](uint32_t h, Object* o) {
        if (!o->stock && h != s.desktop)
            gone.push_back(h);
    });
    for (uint32_t h : gone)
        s.Remove(h);
    s.screenCaps = DeviceCaps {};
    // The caps are back at their defaults, and this call brings the desktop's rectangle into line
    // with them.
    SetScreenSize(s.screenCaps.widthPixels, s.screenCaps.heightPixels);
}

size_t LiveWindowCount()
{
    size_t n = 0;
    Sys().table.ForEach([&](uint32_t, Object* o) {
        // The desktop is left out, so the count is 0 when every window has been destroyed.
        if (o->kind == Kind::Window && !static_cast<Window*>(o)->desktop)
            ++n;
    });
    return n;
}

size_t LiveGdiObjectCount()
{
    size_t n = 0;
    Sys().table.ForEach([&](uint32_t, Object* o) {
        // Stock objects and the DCs that belong to windows are left out, as they live on by
        // design. Other entries count, a DC without its ReleaseDC among them, so comparing the
        // number before and after some work shows what was not released.
        if (o->kind != Kind::Window && o->kind != Kind::Menu && !o->stock
            && !(o->kind == Kind::DC && static_cast<DC*>(o)->ownDC))
            ++n;
    });
    return n;
}

} // namespace kexplat
