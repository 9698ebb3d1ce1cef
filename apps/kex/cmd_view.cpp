// kex view FILE... [--size WxH] [--page N] [--snapshot OUT.png]: a frame window filled by a
// viewport, on screen through the X11 presenter when there is a display, else one picture.
//
// Keys: + and - zoom, 0 natural size, f / p fit to screen / page, h / z hand / zoom tool,
// Page Up / Page Down the other pages, q or Esc closes.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "colour/kexrender.h"
#include "config/kexprop.h"
#include "config/kexschema.h"
#include "foundation/kexerror.h"
#include "host/kexstart.h"
#include "imagefiles/keximage.h"
#include "kexcli.h"
#include "kexorient.h"
#include "platform/dlg/kexctl.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexpresenter.h"
#include "platform/win/kexwin.h"
#include "platform/win/kexwindow.h"
#include "platform/x11/kexx11.h"
#include "viewing/kexport.h"
#include "viewing/kexthm.h"
#include "viewing/kexthumb.h"
#include "viewing/kexvpm.h"

namespace {

using namespace kexplat;

struct ViewOptions {
    std::vector<std::string> files;
    std::string size = "1000x800";
    int page = 1;
    std::string snapshot;
};

constexpr int kViewPortId = 1;

// The frame: a captioned top-level window whose client area the viewport fills.
class ViewFrame : public KEXWindow {
public:
    HWND viewport = 0;

protected:
    bool OnSize(uint32_t type, int width, int height) override
    {
        if (type != SIZE_MINIMIZED && viewport)
            MoveWindow(viewport, 0, 0, width, height, true);
        return true;
    }
    bool OnClose() override
    {
        DestroyWindow(Handle());
        return true;
    }
    void OnDestroy() override { PostQuitMessage(0); }
    std::optional<LRESULT> OnOtherMessage(uint32_t msg, WPARAM w, LPARAM l) override
    {
        // A person's resize of the frame: the viewport draws with fast filters meanwhile.
        if ((msg == WM_ENTERSIZEMOVE || msg == WM_EXITSIZEMOVE) && viewport)
            return SendMessage(viewport, msg, w, l);
        return std::nullopt;
    }
};

// The pages listed by the viewport, in order.
struct Listed {
    std::string file;
    int page;
};

class Viewing {
public:
    Viewing(HWND frame, HWND viewport)
        : frame_(frame)
        , viewport_(viewport)
    {
    }

    void ShowPage(int index)
    {
        const int count = int(SendMessage(viewport_, LVM_GETITEMCOUNT, 0, 0));
        if (index < 0 || index >= count)
            return;
        PageRecord* record = nullptr;
        if (!thm::GetRecord(index, &record).Send(viewport_) || !record)
            return;
        current_ = index;
        vpm::LoadViewer(record->page, record->file).Send(viewport_);
    }
    int Current() const { return current_; }

    // One key of the person: true when it was one of the viewer's.
    bool Key(uint32_t message, WPARAM key)
    {
        if (message == WM_CHAR) {
            switch (int(key)) {
            case '+':
            case '=':
                return Command(1040);
            case '-':
                return Command(1060);
            case '0':
                return Command(1020);
            case 'f':
                return Command(1000);
            case 'p':
                return Command(1010);
            case 'h':
                vpm::SelectApplier(0, 7).Send(viewport_);
                return true;
            case 'z':
                vpm::SelectApplier(1, 7).Send(viewport_);
                return true;
            case 'q':
                PostMessage(frame_, WM_CLOSE, 0, 0);
                return true;
            default:
                return false;
            }
        }
        if (message != WM_KEYDOWN)
            return false;
        switch (int(key)) {
        case VK_ESCAPE:
            PostMessage(frame_, WM_CLOSE, 0, 0);
            return true;
        case VK_PRIOR:
            ShowPage(current_ - 1);
            return true;
        case VK_NEXT:
            ShowPage(current_ + 1);
            return true;
        case VK_ADD:
            return Command(1040);
        case VK_SUBTRACT:
            return Command(1060);
        default:
            return false;
        }
    }

private:
    bool Command(int id)
    {
        SendMessage(viewport_, WM_COMMAND, WPARAM(id), 0);
        return true;
    }
    HWND frame_;
    HWND viewport_;
    int current_ = 0;
};

bool ParseSize(const std::string& text, int* w, int* h)
{
    static const std::regex form("([0-9]{1,5})[xX]([0-9]{1,5})");
    std::smatch m;
    if (!std::regex_match(text, m, form))
        return false;
    *w = std::stoi(m[1].str());
    *h = std::stoi(m[2].str());
    return *w >= 16 && *h >= 16 && *w <= 16384 && *h <= 16384;
}

kexcli::Runner SetupView(CLI::App& sub, kexcli::Context& ctx)
{
    auto opt = std::make_shared<ViewOptions>();
    sub.add_option("files", opt->files, "Image files (TIFF, PNG, JPEG); every page is listed")->required();
    sub.add_option("--size", opt->size, "Client size of the window, WxH (default 1000x800)");
    sub.add_option("--page", opt->page, "The listed page shown first (from 1)");
    sub.add_option("--snapshot", opt->snapshot, "Write the window's picture to this PNG file instead");
    return [opt, &ctx]() -> int {
        int width = 0, height = 0;
        if (!ParseSize(opt->size, &width, &height))
            throw kexcli::UsageError("--size: '" + opt->size + "' is not WxH between 16 and 16384");
        for (const std::string& f : opt->files) {
            if (f.size() > 259) {
                ctx.err << "kex: " << f.substr(0, 40) << "...: path too long\n";
                return 1;
            }
            kexcli::OpenInput(ctx, f, true);
        }
        // Every page is shown the right way up, whatever orientation its file states.
        kexcli::UprightFiles upright;

        // The library's windows, resources and configuration, as the host would start them.
        kexhost::RegisterWindowClasses(0);
        HINSTANCE module = GetModuleHandle("KEXSYS.DLL");
        KEXINIPropBank bank("KEX32.INI");
        std::unique_ptr<KEXProp> schema = BuildSystemSchema();
        bank.Attach(*schema);
        KEXRenderParams params;
        KEXViewPortSystem system { &bank, &params };

        // A display when there is one and the run is not headless.
        std::unique_ptr<Presenter> presenter;
        const char* headless = std::getenv("KEX_HEADLESS");
        if (opt->snapshot.empty() && std::getenv("DISPLAY")
            && !(headless && std::strcmp(headless, "1") == 0)) {
            std::string why;
            presenter = x11::OpenX11Presenter(nullptr, &why);
            if (!presenter)
                ctx.err << "kex view: no display (" << why << "); running headless\n";
        }
        WNDCLASS wc;
        wc.lpszClassName = "KEXVIEWFRAME";
        wc.hInstance = module;
        wc.hbrBackground = HBRUSH(COLOR_BTNFACE + 1);
        RegisterWindowClass<ViewFrame>(wc);
        const uint32_t style = WS_OVERLAPPEDWINDOW;
        RECT r { 0, 0, width, height };
        AdjustWindowRectEx(&r, style, false, 0);
        std::string title = "kex view - " + opt->files.front();
        HWND frame = CreateWindowEx(
            0, "KEXVIEWFRAME", title, style, 40, 40, r.Width(), r.Height(), 0, 0, module, nullptr);
        if (!frame)
            KEX_RAISE(-1, "the window cannot be created");
        auto* state = KEXWindow::FromHandleAs<ViewFrame>(frame);
        HWND viewport = CreateViewPortWindow(frame, 0, 0, width, height, module, kViewPortId, 0, &system);
        if (!viewport || !state)
            KEX_RAISE(-1, "the viewport cannot be created");
        state->viewport = viewport;
        ShowWindow(viewport, SW_SHOW);

        Viewing viewing(frame, viewport);
        int listed = 0;
        for (size_t i = 0; i < opt->files.size(); ++i)
            listed = int(vpm::Open(i == 0, opt->files[i].c_str()).Send(viewport));
        if (listed == 0) {
            ctx.err << "kex: no page could be listed\n";
            DestroyWindow(frame);
            return 1;
        }
        if (opt->page < 1 || opt->page > listed) {
            ctx.err << "kex: --page " << opt->page << ": there are " << listed << " pages\n";
            DestroyWindow(frame);
            return 1;
        }
        if (opt->page != 1 || opt->files.size() > 1)
            viewing.ShowPage(opt->page - 1);

        if (presenter)
            SetPresenter(presenter.get());
        ShowWindow(frame, SW_SHOW);
        SetFocus(frame);
        UpdateWindow(frame);

        int status = 0;
        if (!presenter) {
            PumpMessages();
            const std::string out = opt->snapshot.empty() ? "kex-view.png" : opt->snapshot;
            if (!SnapshotWindow(frame, out, true)) {
                ctx.err << "kex: cannot write " << out << "\n";
                status = 1;
            } else if (!ctx.quiet) {
                ctx.out << out << "\n";
            }
            DestroyWindow(frame);
            PumpMessages();
            return status;
        }
        // The person's loop: keys are the viewer's before they reach any window.
        MSG m;
        while (GetMessage(&m, 0, 0, 0)) {
            if ((m.message == WM_KEYDOWN || m.message == WM_CHAR) && viewing.Key(m.message, m.wParam))
                continue;
            TranslateMessage(&m);
            DispatchMessage(&m);
        }
        if (IsWindow(frame))
            DestroyWindow(frame);
        SetPresenter(nullptr);
        return status;
    };
}

kexcli::Registration reg { { "view", "Show images in a window (or write its picture)", 15, SetupView } };

} // namespace
