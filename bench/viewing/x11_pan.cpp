// A scripted pan of a 1280 x 800 viewport on an X display ($DISPLAY: the bench script starts a
// private Xvfb): the hand tool's drag arrives as X button and motion events sent through the
// server to the viewport's X window; each motion is taken by the presenter, rendered by the
// viewer and its damage put on screen before the next one is sent. Prints the frames per second
// over the whole pan, the slowest frame and how many frames took longer than 1/30 s.
//
// Usage: kexviewpan FILE [STEPS]   (natural size, a step of 8 pixels left and 3 down)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "colour/kexrender.h"
#include "config/kexprop.h"
#include "config/kexschema.h"
#include "foundation/kexerror.h"
#include "host/kexstart.h"
#include "platform/kexplat.h"
#include "platform/win/kexpresenter.h"
#include "platform/win/kexwin.h"
#include "platform/x11/kexx11.h"
#include "viewing/kexport.h"
#include "viewing/kexvpm.h"

// After the library's headers: Xlib's macros (Button1, None, ...) would rename their names.
#include <X11/Xlib.h>

using namespace kexplat;

namespace {

constexpr int kWidth = 1280, kHeight = 800;

// One X event of the pointer at a point of the window, sent through the server and waited for.
void Send(Display* sender, Window xid, int type, int x, int y, unsigned state)
{
    XEvent e {};
    e.xany.type = type;
    e.xany.display = sender;
    e.xany.window = xid;
    if (type == MotionNotify) {
        e.xmotion.x = x;
        e.xmotion.y = y;
        e.xmotion.state = state;
        e.xmotion.same_screen = True;
    } else {
        e.xbutton.x = x;
        e.xbutton.y = y;
        e.xbutton.state = state;
        e.xbutton.button = Button1;
        e.xbutton.same_screen = True;
    }
    XSendEvent(sender, xid, False, 0, &e);
    XSync(sender, False);
}

// Takes what the presenter received and renders and puts it: one frame.
void Frame(Presenter& presenter)
{
    presenter.WaitForInput(1000);
    PumpMessages();
}

uint64_t Checksum(HWND hwnd)
{
    Picture p = ComposePresented(hwnd, RECT { 0, 0, kWidth, kHeight });
    uint64_t sum = 0;
    for (uint32_t v : p.pixels)
        sum = sum * 1099511628211ULL + v;
    return sum;
}

} // namespace

int main(int argc, char** argv)
{
    SetDebugSink([](std::string_view) {});
    if (argc < 2) {
        std::fprintf(stderr, "usage: kexviewpan FILE [STEPS]\n");
        return 2;
    }
    const int steps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 120;
    std::string why;
    std::unique_ptr<Presenter> presenter = x11::OpenX11Presenter(nullptr, &why);
    if (!presenter) {
        std::fprintf(stderr, "kexviewpan: %s\n", why.c_str());
        return 1;
    }
    try {
        kexhost::RegisterWindowClasses(0);
        HINSTANCE module = GetModuleHandle("KEXSYS.DLL");
        KEXINIPropBank bank("KEX32.INI");
        std::unique_ptr<KEXProp> schema = BuildSystemSchema();
        bank.Attach(*schema);
        KEXRenderParams params;
        KEXViewPortSystem system { &bank, &params };
        SetPresenter(presenter.get());
        HWND vp = CreateViewPortWindow(
            0, 40, 40, kWidth, kHeight, module, 1, KEX_VIEWPORT_POPUP | KEX_VIEWPORT_NOBROWSER, &system);
        if (!vp) {
            std::fprintf(stderr, "kexviewpan: no viewport\n");
            return 1;
        }
        // Without a browser the page is loaded by hand.
        if (!vpm::LoadViewer(1, argv[1]).Send(vp)) {
            std::fprintf(stderr, "kexviewpan: %s cannot be shown\n", argv[1]);
            return 1;
        }
        SendMessage(vp, WM_COMMAND, 1020, 0); // natural size
        vpm::SelectApplier(0, 7).Send(vp); // the hand
        ShowWindow(vp, SW_SHOW);
        UpdateWindow(vp);
        PumpMessages();

        Display* sender = XOpenDisplay(nullptr);
        const Window xid = x11::X11WindowOf(*presenter, vp);
        if (!sender || !xid) {
            std::fprintf(stderr, "kexviewpan: the viewport is not on the display\n");
            return 1;
        }
        const uint64_t before = Checksum(vp);
        int x = 1100, y = 20;
        Send(sender, xid, ButtonPress, x, y, 0);
        Frame(*presenter);
        using Clock = std::chrono::steady_clock;
        const auto t0 = Clock::now();
        double slowest = 0;
        int late = 0; // frames slower than a thirtieth of a second
        for (int i = 0; i < steps; ++i) {
            const auto f0 = Clock::now();
            x -= 8;
            y += 3;
            Send(sender, xid, MotionNotify, x, y, Button1Mask);
            Frame(*presenter);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - f0).count();
            slowest = std::max(slowest, ms);
            late += ms > 1000.0 / 30.0 ? 1 : 0;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        Send(sender, xid, ButtonRelease, x, y, Button1Mask);
        Frame(*presenter);
        const bool moved = Checksum(vp) != before;
        std::printf("frames %d seconds %.3f fps %.1f slowest_ms %.1f over_33ms %d shm %d moved %d\n", steps,
            seconds, steps / seconds, slowest, late, x11::X11UsesSharedMemory(*presenter) ? 1 : 0,
            moved ? 1 : 0);
        XCloseDisplay(sender);
        DestroyWindow(vp);
        PumpMessages();
        SetPresenter(nullptr);
        return moved ? 0 : 1;
    } catch (const KEXError& e) {
        std::fprintf(stderr, "kexviewpan: %s\n", e.Message().c_str());
        SetPresenter(nullptr);
        return 1;
    }
}
