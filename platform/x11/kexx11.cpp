// The X11 presenter: the window layer's top-level windows as X windows, the person's input fed
// back into the window layer.
#include "platform/x11/kexx11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/kexplat.h"
#include "platform/win/kexwin.h"

namespace kexplat::x11 {

namespace {

// A user's resize ends this long after the last size the window manager gave.
constexpr uint64_t kSizeMoveEndMs = 200;
// Damage is composed and put in tiles of at most this size (the shared staging image).
constexpr int kTileWidth = 1024, kTileHeight = 512;

// The steady clock does not jump when the wall clock is set, so the sizing deadlines computed from
// it stay correct.
uint64_t NowMs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// ---- X errors ----------------------------------------------------------------------------------
// Xlib reports protocol errors asynchronously through one handler, which by default ends the
// process. Ours counts them, so that a request that may fail (attaching shared memory to a
// remote server) can be checked after a round trip, and reports the others as one line.
int g_errors = 0;
// Errors reach this handler while Xlib reads replies or events, so g_errors reflects earlier
// requests only after an XSync. Xlib forbids sending requests to the server from inside the
// handler. The return value is ignored by Xlib.
int OnXError(Display* display, XErrorEvent* e)
{
    ++g_errors;
    char text[256] = {};
    XGetErrorText(display, e->error_code, text, sizeof text - 1);
    DebugOutput(std::string("X11 presenter: X error: ") + text + " (request "
        + std::to_string(int(e->request_code)) + "." + std::to_string(int(e->minor_code)) + ")\n");
    return 0;
}

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// How 0x00RRGGBB words become the visual's pixels.
struct PixelFormat {
    // Channel masks of the visual. In a 5-6-5 visual they are 0xF800, 0x07E0 and 0x001F.
    unsigned long red = 0, green = 0, blue = 0;
    bool direct = false; // 32 bits per pixel in host order with the masks of 0x00RRGGBB
    // Counts the zero bits below the mask's lowest set bit: 0xF800 gives 11. A zero mask gives 0,
    // since the loop tests the mask first and so cannot run forever.
    static int Shift(unsigned long mask)
    {
        int s = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++s;
        }
        return s;
    }
    // Rescales an 8-bit channel to the width of its mask and moves it into place. For v8 = 128 and
    // mask 0xF800, bits is 31, 128 * 31 / 255 is 15, and 15 << 11 is 0x7800. Because it scales
    // instead of cutting off low bits, 255 fills the whole mask.
    static unsigned long Scale(uint32_t v8, unsigned long mask)
    {
        if (!mask)
            return 0;
        int s = Shift(mask);
        unsigned long bits = mask >> s;
        return ((unsigned long)(v8)*bits / 255u) << s;
    }
    // On a 5-6-5 visual 0xFF8000 becomes 0xF800 | 0x03E0 | 0, which is 0xFBE0.
    unsigned long Value(uint32_t xrgb) const
    {
        return Scale((xrgb >> 16) & 255, red) | Scale((xrgb >> 8) & 255, green) | Scale(xrgb & 255, blue);
    }
};

// The staging image that damaged tiles are converted into: shared memory when the server
// accepts it, else our own memory sent with XPutImage.
class Staging {
public:
    // A null image_ after CreateShared is the sign that shared memory did not work out, and the
    // plain image is tried next. If that fails too, Image() stays null and the presenter shows no
    // windows.
    Staging(Display* display, Visual* visual, int depth, bool tryShm)
        : display_(display)
    {
        if (tryShm && XShmQueryExtension(display))
            CreateShared(visual, depth);
        if (!image_)
            CreatePlain(visual, depth);
    }
    ~Staging()
    {
        if (!image_)
            return;
        if (shared_) {
            XShmDetach(display_, &info_);
            // Makes the server process the detach before our own mapping goes away.
            XSync(display_, False);
            shmdt(info_.shmaddr);
        }
        image_->data = nullptr; // the memory is not Xlib's to free
        XDestroyImage(image_);
    }
    // The shared image holds a pointer to this object's info_, and the destructor releases the
    // segment, so a copy would point into the wrong object and release it twice.
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    XImage* Image() const { return image_; }
    bool Shared() const { return shared_; }

private:
    // Sets image_ and shared_ only when each step has worked. Each earlier exit undoes what was
    // acquired so far and leaves image_ null for the fallback.
    void CreateShared(Visual* visual, int depth)
    {
        XImage* img = XShmCreateImage(
            display_, visual, unsigned(depth), ZPixmap, nullptr, &info_, kTileWidth, kTileHeight);
        if (!img)
            return;
        // Uses bytes_per_line, which includes the row padding the server asks for, instead of
        // computing it from the width.
        size_t bytes = size_t(img->bytes_per_line) * size_t(kTileHeight);
        info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (info_.shmid < 0) {
            XDestroyImage(img);
            return;
        }
        void* addr = shmat(info_.shmid, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(info_.shmid, IPC_RMID, nullptr);
            XDestroyImage(img);
            return;
        }
        info_.shmaddr = img->data = static_cast<char*>(addr);
        info_.readOnly = False;
        // XShmAttach merely queues the request, so its return value does not tell whether the
        // server could attach. A refusal arrives as an X error during the XSync, and the changed
        // counter reveals it. This relies on OnXError being installed already.
        int before = g_errors;
        bool attached = XShmAttach(display_, &info_) != 0;
        XSync(display_, False);
        // Marked for removal now: the segment goes when both sides have detached.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        if (!attached || g_errors != before) {
            if (attached)
                XShmDetach(display_, &info_);
            XSync(display_, False);
            shmdt(info_.shmaddr);
            img->data = nullptr;
            XDestroyImage(img);
            // A refused attach is an expected outcome, so the counter is put back and later
            // comparisons do not see it.
            g_errors = before;
            return;
        }
        image_ = img;
        shared_ = true;
    }
    void CreatePlain(Visual* visual, int depth)
    {
        // Passing 0 as the last argument lets Xlib compute bytes_per_line from the width and the
        // 32-bit padding. The image has no memory until plain_ is sized from that value.
        XImage* img = XCreateImage(
            display_, visual, unsigned(depth), ZPixmap, 0, nullptr, kTileWidth, kTileHeight, 32, 0);
        if (!img)
            return;
        plain_.assign(size_t(img->bytes_per_line) * size_t(kTileHeight), 0);
        img->data = plain_.data();
        image_ = img;
    }

    Display* display_;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_ {};
    bool shared_ = false;
    // Pixels of the unshared image. The vector owns them, which is why the destructor clears
    // image_->data before XDestroyImage.
    std::vector<char> plain_;
};

// Exact names are tried first, then fragments of the name. An empty name gives the arrow, and a
// name that matches nothing gives the crosshair.
unsigned FontCursorFor(const std::string& name)
{
    static const std::pair<const char*, unsigned> shapes[] = {
        { "IDC_ARROW", XC_left_ptr },
        { "IDC_IBEAM", XC_xterm },
        { "IDC_WAIT", XC_watch },
        { "IDC_APPSTARTING", XC_watch },
        { "IDC_CROSS", XC_crosshair },
        { "IDC_UPARROW", XC_center_ptr },
        { "IDC_SIZENWSE", XC_bottom_right_corner },
        { "IDC_SIZENESW", XC_bottom_left_corner },
        { "IDC_SIZEWE", XC_sb_h_double_arrow },
        { "IDC_SIZENS", XC_sb_v_double_arrow },
        { "IDC_SIZEALL", XC_fleur },
        { "IDC_NO", XC_X_cursor },
        { "IDC_HAND", XC_hand2 },
        { "SPLITH", XC_sb_h_double_arrow },
        { "SPLITV", XC_sb_v_double_arrow },
    };
    for (auto& [n, shape] : shapes)
        if (name == n)
            return shape;
    // The library's own cursors: a hand for the hand tools, a cross for the others.
    std::string upper;
    // Upper-casing makes the fragment search ignore case, so "ZoomIn" matches ZOOM and gets
    // XC_sizing. The cast matters because toupper is undefined for negative char values.
    for (char c : name)
        upper += char(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("HAND") != std::string::npos || upper.find("MANO") != std::string::npos)
        return XC_hand2;
    if (upper.find("ZOOM") != std::string::npos || upper.find("LUPA") != std::string::npos)
        return XC_sizing;
    return name.empty() ? XC_left_ptr : XC_crosshair;
}

// Turns a keysym into a virtual key code, or 0 for a key without a mapping, which Handle then
// skips. Lower and upper case letters share one code: XK_a and XK_A both give 'A'.
int VirtualKey(KeySym k)
{
    if (k >= XK_a && k <= XK_z)
        return int('A' + (k - XK_a));
    if (k >= XK_A && k <= XK_Z)
        return int('A' + (k - XK_A));
    if (k >= XK_0 && k <= XK_9)
        return int('0' + (k - XK_0));
    if (k >= XK_F1 && k <= XK_F12)
        return VK_F1 + int(k - XK_F1);
    switch (k) {
    case XK_Return:
    case XK_KP_Enter:
        return VK_RETURN;
    case XK_Escape:
        return VK_ESCAPE;
    case XK_Tab:
    case XK_ISO_Left_Tab:
        return VK_TAB;
    case XK_BackSpace:
        return VK_BACK;
    case XK_space:
        return VK_SPACE;
    case XK_Prior:
    case XK_KP_Prior:
        return VK_PRIOR;
    case XK_Next:
    case XK_KP_Next:
        return VK_NEXT;
    case XK_Home:
    case XK_KP_Home:
        return VK_HOME;
    case XK_End:
    case XK_KP_End:
        return VK_END;
    case XK_Left:
    case XK_KP_Left:
        return VK_LEFT;
    case XK_Up:
    case XK_KP_Up:
        return VK_UP;
    case XK_Right:
    case XK_KP_Right:
        return VK_RIGHT;
    case XK_Down:
    case XK_KP_Down:
        return VK_DOWN;
    case XK_Insert:
        return VK_INSERT;
    case XK_Delete:
    case XK_KP_Delete:
        return VK_DELETE;
    case XK_KP_Add:
        return VK_ADD;
    case XK_KP_Subtract:
        return VK_SUBTRACT;
    case XK_equal:
    case XK_plus:
        return 0xBB; // the "+ =" key
    case XK_minus:
        return 0xBD; // the "- _" key
    case XK_comma:
        return 0xBC;
    case XK_period:
        return 0xBE;
    case XK_Shift_L:
    case XK_Shift_R:
        return VK_SHIFT;
    case XK_Control_L:
    case XK_Control_R:
        return VK_CONTROL;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
        return VK_MENU;
    default:
        return 0;
    }
}

} // namespace

// Keeps one X window per shown top-level window. The window layer's calls record damage or send X
// requests at once; pixels go out in Flush, which composes the damaged areas through the staging
// image. Input runs the other way: WaitForInput reads the X events, and Handle turns them into
// injected mouse and key input, posted messages or new window positions. shown_ is shared by both
// directions, and handlers run by a sent message can change it, so it is looked up again after
// such calls.
class X11Presenter final : public Presenter {
public:
    // Takes ownership of the display. The initializers read display_, screen_ and root_, so those
    // members must stay declared in this order and ahead of staging_.
    X11Presenter(Display* display, const PixelFormat& format)
        : display_(display)
        , screen_(DefaultScreen(display))
        , root_(RootWindow(display, screen_))
        , format_(format)
        , staging_(display, DefaultVisual(display, screen_), DefaultDepth(display, screen_), true)
    {
        gc_ = XCreateGC(display_.get(), root_, 0, nullptr);
        wmProtocols_ = XInternAtom(display_.get(), "WM_PROTOCOLS", False);
        wmDelete_ = XInternAtom(display_.get(), "WM_DELETE_WINDOW", False);
        windowType_ = XInternAtom(display_.get(), "_NET_WM_WINDOW_TYPE", False);
        typeNormal_ = XInternAtom(display_.get(), "_NET_WM_WINDOW_TYPE_NORMAL", False);
        typeDialog_ = XInternAtom(display_.get(), "_NET_WM_WINDOW_TYPE_DIALOG", False);
        typePopup_ = XInternAtom(display_.get(), "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
        netName_ = XInternAtom(display_.get(), "_NET_WM_NAME", False);
        utf8_ = XInternAtom(display_.get(), "UTF8_STRING", False);
        // Held keys repeat as presses only, as the window layer expects.
        XkbSetDetectableAutoRepeat(display_.get(), True, nullptr);
        XImage* img = staging_.Image();
        // Rows can be copied unchanged only if the image's pixels are 32-bit words in this
        // machine's byte order with the 0x00RRGGBB masks. If one condition fails, Put converts
        // pixel by pixel.
        direct_ = format_.direct && img && img->bits_per_pixel == 32
            && img->byte_order == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst);
    }
    ~X11Presenter() override
    {
        // Unregisters first, so the window layer does not keep a pointer to a dying object. A
        // different presenter that has been installed meanwhile is left in place.
        if (GetPresenter() == this)
            SetPresenter(nullptr);
        for (auto& [h, w] : shown_)
            XDestroyWindow(display_.get(), w.xid);
        for (auto& [shape, c] : cursors_)
            XFreeCursor(display_.get(), c);
        XFreeGC(display_.get(), gc_);
        XSync(display_.get(), False);
    }

    bool Shared() const { return staging_.Shared(); }
    unsigned long WindowOf(HWND h) const
    {
        auto it = shown_.find(h);
        return it == shown_.end() ? 0 : it->second.xid;
    }

    // ---- what the window layer tells ----------------------------------------------------------
    void WindowShown(const PresentedWindow& pw) override
    {
        // A second call for a window already shown does nothing, and without a staging image no
        // window is created because nothing could be drawn into it.
        if (shown_.count(pw.hwnd) || !staging_.Image())
            return;
        Display* d = display_.get();
        XSetWindowAttributes a {};
        a.background_pixel = WhitePixel(d, screen_);
        // On a resize the server keeps the old contents at the top-left corner instead of
        // discarding them, so they stay visible until the new picture is put.
        a.bit_gravity = NorthWestGravity;
        // Popups bypass the window manager, which would otherwise decorate them or place them
        // elsewhere.
        a.override_redirect = pw.role == PresentedRole::Popup ? True : False;
        a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask
            | KeyReleaseMask | StructureNotifyMask;
        // X rejects windows with a zero width or height, so an empty area gets a 1 x 1 window.
        // s.size below still records the real size.
        int w = std::max(pw.screen.Width(), 1), h = std::max(pw.screen.Height(), 1);
        Window xid = XCreateWindow(d, root_, pw.screen.left, pw.screen.top, unsigned(w), unsigned(h), 0,
            CopyFromParent, InputOutput, CopyFromParent,
            CWBackPixel | CWBitGravity | CWOverrideRedirect | CWEventMask, &a);
        // Asks the window manager to send a WM_DELETE_WINDOW message on close, which Handle turns
        // into WM_CLOSE. Without it the window manager would typically cut the whole connection.
        XSetWMProtocols(d, xid, &wmDelete_, 1);
        Atom type = pw.role == PresentedRole::Main ? typeNormal_
            : pw.role == PresentedRole::Dialog     ? typeDialog_
                                                   : typePopup_;
        XChangeProperty(
            d, xid, windowType_, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
        // The hint needs the owner's X window, so it is set only if the owner is already shown.
        if (pw.owner)
            if (auto it = shown_.find(pw.owner); it != shown_.end())
                XSetTransientForHint(d, xid, it->second.xid);
        XSizeHints hints {};
        // Window managers commonly choose a place of their own unless the position is flagged as
        // requested.
        hints.flags = USPosition | PPosition | PSize;
        hints.x = pw.screen.left;
        hints.y = pw.screen.top;
        hints.width = w;
        hints.height = h;
        XSetWMNormalHints(d, xid, &hints);
        XClassHint cls { const_cast<char*>("kex"), const_cast<char*>("KEX") };
        XSetClassHint(d, xid, &cls);
        SetTitle(xid, pw.title);
        if (cursor_)
            XDefineCursor(d, xid, cursor_);
        XMapRaised(d, xid);
        Shown& s = shown_[pw.hwnd];
        s.xid = xid;
        s.origin = { pw.screen.left, pw.screen.top };
        s.size = { pw.screen.Width(), pw.screen.Height() };
        // The whole area starts as damaged, so the next Flush paints it without waiting for an
        // Expose event.
        s.damage.push_back({ 0, 0, s.size.cx, s.size.cy });
        byX_[xid] = pw.hwnd;
    }
    void WindowHidden(HWND h) override { Forget(h); }
    void WindowDestroyed(HWND h) override { Forget(h); }
    void WindowMoved(HWND h, POINT p) override
    {
        auto it = shown_.find(h);
        if (it == shown_.end() || (it->second.origin.x == p.x && it->second.origin.y == p.y))
            return;
        // The new origin is recorded in either case, but while Configured is applying a position
        // from the server no request goes back. An echoed request could fight with the person's
        // ongoing drag.
        it->second.origin = p;
        if (!fromServer_)
            XMoveWindow(display_.get(), it->second.xid, p.x, p.y);
    }
    void WindowResized(HWND h, SIZE size) override
    {
        auto it = shown_.find(h);
        if (it == shown_.end())
            return;
        Shown& s = it->second;
        // One rectangle covering the whole area replaces the list, since earlier pieces lie within
        // it or outside the new size. This happens even when the size is unchanged: Configured
        // stores the server's size before calling SetWindowPos, so that case ends at the
        // comparison below but still repaints.
        s.damage.assign(1, { 0, 0, size.cx, size.cy });
        if (s.size == size)
            return;
        s.size = size;
        if (!fromServer_)
            XResizeWindow(
                display_.get(), s.xid, unsigned(std::max(size.cx, 1)), unsigned(std::max(size.cy, 1)));
    }
    void WindowRetitled(HWND h, const std::string& title) override
    {
        if (auto it = shown_.find(h); it != shown_.end())
            SetTitle(it->second.xid, title);
    }
    void Damaged(HWND h, const RECT& r) override
    {
        auto it = shown_.find(h);
        if (it == shown_.end())
            return;
        auto& list = it->second.damage;
        // A piece inside a listed one is dropped, and a listed piece inside the new one is
        // replaced by it. With {0,0,10,10} listed, {2,2,5,5} adds nothing, while {0,0,20,20} takes
        // its place. Partial overlaps stay separate, so some pixels may be put twice.
        for (RECT& d : list) {
            if (d.left <= r.left && d.top <= r.top && d.right >= r.right && d.bottom >= r.bottom)
                return;
            if (r.left <= d.left && r.top <= d.top && r.right >= d.right && r.bottom >= d.bottom) {
                d = r;
                return;
            }
        }
        list.push_back(r);
        // Many small pieces of one window put as their bounding box.
        if (list.size() > 32) {
            // The 33rd piece triggers the merge, which keeps the list at 32 entries or fewer
            // between calls. The box may cover undamaged pixels, which costs time but does not
            // change the picture.
            RECT box = list.front();
            for (const RECT& d : list)
                box = { std::min(box.left, d.left), std::min(box.top, d.top), std::max(box.right, d.right),
                    std::max(box.bottom, d.bottom) };
            list.assign(1, box);
        }
    }
    void CursorChanged(HCURSOR cursor) override
    {
        Cursor c = None;
        if (cursor) {
            unsigned shape = FontCursorFor(CursorName(cursor));
            // Cursors are cached by shape, so names that share a shape share one X cursor. They
            // are freed in the destructor.
            auto it = cursors_.find(shape);
            if (it == cursors_.end())
                it = cursors_.emplace(shape, XCreateFontCursor(display_.get(), shape)).first;
            c = it->second;
        }
        if (c == cursor_)
            return;
        cursor_ = c;
        for (auto& [h, w] : shown_)
            XDefineCursor(display_.get(), w.xid, c);
    }
    void CaptureChanged(HWND hwnd) override
    {
        Display* d = display_.get();
        if (!hwnd) {
            XUngrabPointer(d, CurrentTime);
            return;
        }
        // The capturing window may be a child, but only top-level windows have an X window, so the
        // grab goes to its root ancestor. With owner_events False the pointer events are reported
        // relative to that X window, even outside it, where coordinates can be negative.
        auto it = shown_.find(GetAncestor(hwnd, GA_ROOT));
        if (it != shown_.end())
            XGrabPointer(d, it->second.xid, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    }

    // ---- putting pixels ---------------------------------------------------------------------
    void Flush() override
    {
        for (auto& [h, w] : shown_) {
            std::vector<RECT> damage;
            // Takes the list away before putting, so damage reported while the pieces are composed
            // lands in the emptied list and waits for the next Flush.
            damage.swap(w.damage);
            for (const RECT& r : damage)
                Put(h, w, r);
        }
        XFlush(display_.get());
    }

    // ---- input ------------------------------------------------------------------------------
    bool WaitForInput(int timeoutMs) override
    {
        Display* d = display_.get();
        XFlush(d);
        fed_ = false;
        ReadEvents();
        EndSizeMoves();
        // Checked after the reading because the handlers run by it may have hidden the last
        // window.
        if (shown_.empty())
            return false;
        // Input read already is the window layer's to take: no waiting then.
        if (timeoutMs != 0 && !fed_ && !XPending(d)) {
            int wait = timeoutMs;
            uint64_t now = NowMs();
            for (auto& [h, w] : shown_)
                if (w.sizing) {
                    // Shortens the wait to the nearest sizing deadline so that WM_EXITSIZEMOVE is
                    // not late. With a timeout of -1 and 150 ms left the wait becomes 150; with a
                    // timeout of 50 it stays 50. A deadline already passed gives 0.
                    int left = w.sizeEnd > now ? int(std::min<uint64_t>(w.sizeEnd - now, INT_MAX)) : 0;
                    wait = wait < 0 ? left : std::min(wait, left);
                }
            pollfd p { ConnectionNumber(d), POLLIN, 0 };
            poll(&p, 1, wait);
            ReadEvents();
            EndSizeMoves();
        }
        return !shown_.empty();
    }

private:
    struct Shown {
        Window xid = 0;
        POINT origin; // the presented area as the window layer has it
        // Last size known to both sides. Configured and WindowResized compare against it to tell a
        // real change from an echo.
        SIZE size;
        std::vector<RECT> damage;
        bool sizing = false;
        // Time on the NowMs clock after which the resize counts as ended; meaningful while sizing
        // is true.
        uint64_t sizeEnd = 0;
    };

    void SetTitle(Window xid, const std::string& title)
    {
        // Sets the title twice: the classic property, and the UTF-8 one that current window
        // managers prefer. The latter takes an explicit byte count, not a terminator.
        XStoreName(display_.get(), xid, title.c_str());
        XChangeProperty(display_.get(), xid, netName_, utf8_, 8, PropModeReplace,
            reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    }

    void Forget(HWND h)
    {
        auto it = shown_.find(h);
        if (it == shown_.end())
            return;
        // The mapping goes before the window does, so the DestroyNotify caused by our own
        // XDestroyWindow finds no HWND in Handle and is not mistaken for an outside close.
        byX_.erase(it->second.xid);
        XDestroyWindow(display_.get(), it->second.xid);
        shown_.erase(it);
    }

    void Put(HWND h, const Shown& w, RECT r)
    {
        // Damage can predate a shrink or reach past the edges, so it is clipped to the current
        // size. If nothing remains, the loops below do not run.
        r.left = std::max(r.left, 0);
        r.top = std::max(r.top, 0);
        r.right = std::min(r.right, w.size.cx);
        r.bottom = std::min(r.bottom, w.size.cy);
        XImage* img = staging_.Image();
        // Splits the area into pieces that fit the staging image. For 1500 x 700 pixels that makes
        // four tiles, the last one 476 x 188 at (1024, 512).
        for (int ty = r.top; ty < r.bottom; ty += kTileHeight)
            for (int tx = r.left; tx < r.right; tx += kTileWidth) {
                RECT tile { tx, ty, std::min(tx + kTileWidth, r.right),
                    std::min(ty + kTileHeight, r.bottom) };
                Picture pic = ComposePresented(h, tile);
                if (pic.width <= 0 || pic.height <= 0)
                    continue;
                for (int y = 0; y < pic.height; ++y) {
                    const uint32_t* src = &pic.pixels[size_t(y) * size_t(pic.width)];
                    if (direct_) {
                        std::memcpy(
                            img->data + ptrdiff_t(y) * img->bytes_per_line, src, size_t(pic.width) * 4);
                    } else {
                        for (int x = 0; x < pic.width; ++x)
                            XPutPixel(img, x, y, format_.Value(src[x]));
                    }
                }
                if (staging_.Shared()) {
                    XShmPutImage(display_.get(), w.xid, gc_, img, 0, 0, tile.left, tile.top,
                        unsigned(pic.width), unsigned(pic.height), False);
                    // The server reads the shared image later: wait before the next tile reuses it.
                    XSync(display_.get(), False);
                } else {
                    // XPutImage copies the pixels into the request before it returns, so the
                    // staging image can be reused at once without a round trip.
                    XPutImage(display_.get(), w.xid, gc_, img, 0, 0, tile.left, tile.top, unsigned(pic.width),
                        unsigned(pic.height));
                }
            }
    }

    void ReadEvents()
    {
        Display* d = display_.get();
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            Handle(e);
        }
    }

    HWND Find(Window xid) const
    {
        auto it = byX_.find(xid);
        return it == byX_.end() ? 0 : it->second;
    }

    // X reports the modifiers as they were just before the event: a Shift press arrives with
    // ShiftMask clear. Handle therefore calls this first and injects the key's own change
    // afterwards.
    void SyncModifiers(unsigned state)
    {
        SetKeyState(VK_SHIFT, (state & ShiftMask) != 0);
        SetKeyState(VK_CONTROL, (state & ControlMask) != 0);
        SetKeyState(VK_MENU, (state & Mod1Mask) != 0);
    }

    POINT ScreenPoint(HWND h, int x, int y) const
    {
        // Adds the window layer's own position of the area instead of using the event's root
        // coordinates, so the point hits the right spot in the window even if a move by the server
        // has not been applied yet.
        RECT area {};
        GetPresentedRect(h, &area);
        return { area.left + x, area.top + y };
    }

    void Handle(XEvent& e)
    {
        // Events for windows no longer in byX_ are dropped here, such as those still queued after
        // Forget.
        HWND h = Find(e.xany.window);
        if (!h)
            return;
        fed_ = true; // input to take, or damage to put before waiting again
        switch (e.type) {
        case Expose:
            Damaged(h,
                { e.xexpose.x, e.xexpose.y, e.xexpose.x + e.xexpose.width, e.xexpose.y + e.xexpose.height });
            break;
        case ButtonPress:
        case ButtonRelease: {
            SyncModifiers(e.xbutton.state);
            POINT p = ScreenPoint(h, e.xbutton.x, e.xbutton.y);
            bool down = e.type == ButtonPress;
            switch (e.xbutton.button) {
            case Button1:
                InjectMouse(down ? MouseAction::LeftDown : MouseAction::LeftUp, p);
                break;
            case Button2:
                InjectMouse(down ? MouseAction::MiddleDown : MouseAction::MiddleUp, p);
                break;
            case Button3:
                InjectMouse(down ? MouseAction::RightDown : MouseAction::RightUp, p);
                break;
            case Button4:
            case Button5:
                // X reports a wheel notch as a press and release of button 4 (up) or 5 (down).
                // Only the press counts, or each notch would scroll twice; 120 is the standard
                // delta of one notch.
                if (down)
                    InjectMouse(MouseAction::Wheel, p, e.xbutton.button == Button4 ? 120 : -120);
                break;
            default:
                break;
            }
            break;
        }
        case MotionNotify: {
            // Only the latest of a run of motions matters, but only of motions that follow one
            // another in the queue: taking a later one from behind a button event would move the
            // pointer before the press or release it came after.
            while (XEventsQueued(display_.get(), QueuedAlready) > 0) {
                XEvent next;
                XPeekEvent(display_.get(), &next);
                if (next.type != MotionNotify || next.xany.window != e.xany.window)
                    break;
                XNextEvent(display_.get(), &e);
            }
            SyncModifiers(e.xmotion.state);
            InjectMouse(MouseAction::Move, ScreenPoint(h, e.xmotion.x, e.xmotion.y));
            break;
        }
        case KeyPress:
        case KeyRelease: {
            SyncModifiers(e.xkey.state);
            // Index 0 asks for the unshifted keysym, so a key gives the same virtual key whether
            // or not Shift is held.
            int vk = VirtualKey(XLookupKeysym(&e.xkey, 0));
            if (vk)
                InjectKey(vk, e.type == KeyPress);
            break;
        }
        case ClientMessage:
            if (e.xclient.message_type == wmProtocols_ && Atom(e.xclient.data.l[0]) == wmDelete_)
                PostMessage(h, WM_CLOSE, 0, 0);
            break;
        case ConfigureNotify:
            Configured(h, e.xconfigure);
            break;
        case DestroyNotify:
            // Destroyed by someone else (a window-manager-less close, a tool): the window is
            // gone, and the program is asked to close as if the person had.
            if (e.xdestroywindow.window == e.xany.window) {
                // The X window is already gone. Erasing both entries makes a later WindowHidden or
                // WindowDestroyed return early in Forget instead of destroying a dead window.
                byX_.erase(e.xdestroywindow.window);
                shown_.erase(h);
                PostMessage(h, WM_CLOSE, 0, 0);
            }
            break;
        default:
            break;
        }
    }

    // The window manager (or the person through it) moved or sized the X window.
    void Configured(HWND h, const XConfigureEvent& c)
    {
        auto it = shown_.find(h);
        if (it == shown_.end())
            return;
        Shown& s = it->second;
        // Both rectangles are read before a message is sent. Their difference is the part of the
        // window that is not presented, which the new size and position below must add back.
        RECT area {}, outer {};
        if (!GetPresentedRect(h, &area) || !GetWindowRect(h, &outer))
            return;
        int rx = c.x, ry = c.y;
        Window child;
        // Under a window manager that puts the window into a frame, the event's coordinates can be
        // relative to that frame. Translating the window's corner to the root gives its true
        // screen position.
        XTranslateCoordinates(display_.get(), s.xid, root_, 0, 0, &rx, &ry, &child);
        // SetWindowPos below comes back to this presenter through WindowMoved and WindowResized,
        // which check this flag and send no request for a change the server has already made.
        fromServer_ = true;
        if (c.width != s.size.cx || c.height != s.size.cy) {
            // Each new size pushes the deadline out again. Sizes arriving at 0 and 150 ms give one
            // WM_ENTERSIZEMOVE at the first, and WM_EXITSIZEMOVE no earlier than 350 ms.
            s.sizeEnd = NowMs() + kSizeMoveEndMs;
            s.size = { c.width, c.height };
            if (!s.sizing) {
                s.sizing = true;
                SendMessage(h, WM_ENTERSIZEMOVE, 0, 0);
            }
            // The WM_ENTERSIZEMOVE handler may have destroyed the window. The size passed on is
            // that of the outer window: with outer 408 x 330, area 400 x 300 and a new X size of
            // 500 x 400 it is 508 x 430.
            if (IsWindow(h))
                SetWindowPos(h, 0, 0, 0, outer.Width() - area.Width() + c.width,
                    outer.Height() - area.Height() + c.height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        // The handlers of the size messages may have hidden or destroyed the window.
        it = shown_.find(h);
        if (it != shown_.end() && (rx != it->second.origin.x || ry != it->second.origin.y) && IsWindow(h)) {
            it->second.origin = { rx, ry };
            // Shifts the outer window by as much as the presented area moved. With outer.left 96,
            // area.left 100 and rx 150 the new left is 146.
            SetWindowPos(h, 0, outer.left + rx - area.left, outer.top + ry - area.top, 0, 0,
                SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        fromServer_ = false;
    }

    void EndSizeMoves()
    {
        uint64_t now = NowMs();
        // The windows are collected before anything is sent, because a handler may show or hide
        // windows and so change shown_ during the loop. Clearing sizing first also keeps a nested
        // wait from sending the message twice.
        std::vector<HWND> ended;
        for (auto& [h, w] : shown_)
            if (w.sizing && now >= w.sizeEnd) {
                w.sizing = false;
                ended.push_back(h);
            }
        // Tested for each window, since the handler of an earlier one may have destroyed a later
        // one.
        for (HWND h : ended)
            if (IsWindow(h))
                SendMessage(h, WM_EXITSIZEMOVE, 0, 0);
    }

    std::unique_ptr<Display, DisplayCloser> display_;
    int screen_;
    Window root_;
    PixelFormat format_;
    // Declared after display_, so it is destroyed before the display closes; its destructor still
    // sends requests.
    Staging staging_;
    bool direct_ = false;
    GC gc_ {};
    Atom wmProtocols_, wmDelete_, windowType_, typeNormal_, typeDialog_, typePopup_, netName_, utf8_;
    // shown_ and byX_ hold the same windows keyed from either side. Entries must be added and
    // removed in both together, as WindowShown, Forget and the DestroyNotify case do.
    std::map<HWND, Shown> shown_;
    std::unordered_map<Window, HWND> byX_;
    std::map<unsigned, Cursor> cursors_;
    Cursor cursor_ = None;
    bool fromServer_ = false; // the window layer follows the server: no requests back
    bool fed_ = false; // this wait has given the window layer something
};

// Returns null on failure, with the reason in *error if error is given. On success the caller owns
// the presenter, which is not installed here with SetPresenter.
std::unique_ptr<Presenter> OpenX11Presenter(const char* name, std::string* error)
{
    auto fail = [&](std::string why) -> std::unique_ptr<Presenter> {
        if (error)
            *error = std::move(why);
        return nullptr;
    };
    // Applies to the whole process and must precede the presenter's construction, whose shared
    // memory test counts errors through it.
    XSetErrorHandler(OnXError);
    // For the error texts only. XOpenDisplay itself falls back to DISPLAY when name is null.
    std::string shownName = name ? name : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    Display* raw = XOpenDisplay(name);
    if (!raw)
        return fail("cannot open the X display \"" + shownName + "\"");
    // Closes the display on the early return below; release() later hands it to the presenter.
    std::unique_ptr<Display, DisplayCloser> display(raw);
    int screen = DefaultScreen(raw);
    Visual* visual = DefaultVisual(raw, screen);
    int depth = DefaultDepth(raw, screen);
    // PixelFormat derives pixels from channel masks, which a palette-based visual does not offer
    // in this form.
    if (visual->c_class != TrueColor || depth < 15)
        return fail("the X display \"" + shownName + "\" has no true-colour default visual");
    PixelFormat format;
    format.red = visual->red_mask;
    format.green = visual->green_mask;
    format.blue = visual->blue_mask;
    format.direct = format.red == 0xFF0000 && format.green == 0xFF00 && format.blue == 0xFF;

    // The desktop and the screen's capabilities are the X screen's.
    DeviceCaps caps = GetScreenCaps();
    caps.widthPixels = DisplayWidth(raw, screen);
    caps.heightPixels = DisplayHeight(raw, screen);
    // Some servers report no physical size. The previous millimetres and resolution are then kept,
    // which also avoids a division by zero.
    if (DisplayWidthMM(raw, screen) > 0 && DisplayHeightMM(raw, screen) > 0) {
        caps.widthMM = DisplayWidthMM(raw, screen);
        caps.heightMM = DisplayHeightMM(raw, screen);
        // Pixels per inch, rounded to the nearest integer: 1920 pixels over 508 mm give 96.
        caps.pixelsPerInchX = int(double(caps.widthPixels) * 25.4 / caps.widthMM + 0.5);
        caps.pixelsPerInchY = int(double(caps.heightPixels) * 25.4 / caps.heightMM + 0.5);
    }
    SetScreenCaps(caps);
    auto presenter = std::make_unique<X11Presenter>(display.release(), format);
    return presenter;
}

// Gives 0 both for a presenter of another type and for a window that is not shown.
unsigned long X11WindowOf(const Presenter& presenter, HWND hwnd)
{
    auto* p = dynamic_cast<const X11Presenter*>(&presenter);
    return p ? p->WindowOf(hwnd) : 0;
}

bool X11UsesSharedMemory(const Presenter& presenter)
{
    auto* p = dynamic_cast<const X11Presenter*>(&presenter);
    return p && p->Shared();
}

} // namespace kexplat::x11
