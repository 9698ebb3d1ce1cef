// The host's window on screen and the person's part in a run:
//
//   kexhost.showform(800, 600, "Tour")   -- FORM shown with an 800 x 600 client area
//   kexhost.pump()                       -- dispatch what is pending now; returns the count
//   kexhost.run()                        -- dispatch until FORM is closed (true), or until nothing
//                                        -- can arrive any more (false, headless)
//   kexhost.mouse(FORM, "click", 10, 20, "shift")  -- input at a client point, dispatched at once
//   kexhost.key(0x1B)  kexhost.key("A", true)      -- a key pressed and released, or down / up
//   kexhost.show(vp)                     -- shows a window the library made (a viewport)
//   for _, m in ipairs(kexhost.messages()) do print(m.msg, m.x, m.y) end -- what FORM received
//
// With a display (DISPLAY set, KEX_HEADLESS not 1) the X11 presenter shows the windows; without
// one everything runs headless as before.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kexplat.h"
#include "platform/win/kexpresenter.h"
#include "platform/win/kexwin.h"
#include "platform/x11/kexx11.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace kexhostapp {

kexplat::HWND WindowArg(lua_State* L, int index, const char* fn); // pictures.cpp

namespace {

using namespace kexplat;

std::unique_ptr<Presenter>& ThePresenter()
{
    static std::unique_ptr<Presenter> presenter;
    return presenter;
}

// What FORM received: input, closing and sizing, for scripts to look at.
struct Received {
    uint32_t msg;
    int x, y;
    uint32_t keys;
    int vk;
};
std::vector<Received>& Log()
{
    static std::vector<Received> log;
    return log;
}
bool g_formClosed = false;
HWND g_subclassed = 0;

const char* MessageName(uint32_t m)
{
    switch (m) {
    case WM_MOUSEMOVE:
        return "WM_MOUSEMOVE";
    case WM_LBUTTONDOWN:
        return "WM_LBUTTONDOWN";
    case WM_LBUTTONUP:
        return "WM_LBUTTONUP";
    case WM_LBUTTONDBLCLK:
        return "WM_LBUTTONDBLCLK";
    case WM_RBUTTONDOWN:
        return "WM_RBUTTONDOWN";
    case WM_RBUTTONUP:
        return "WM_RBUTTONUP";
    case WM_MBUTTONDOWN:
        return "WM_MBUTTONDOWN";
    case WM_MBUTTONUP:
        return "WM_MBUTTONUP";
    case WM_MOUSEWHEEL:
        return "WM_MOUSEWHEEL";
    case WM_KEYDOWN:
        return "WM_KEYDOWN";
    case WM_KEYUP:
        return "WM_KEYUP";
    case WM_CHAR:
        return "WM_CHAR";
    case WM_CLOSE:
        return "WM_CLOSE";
    case WM_ENTERSIZEMOVE:
        return "WM_ENTERSIZEMOVE";
    case WM_EXITSIZEMOVE:
        return "WM_EXITSIZEMOVE";
    case WM_SIZE:
        return "WM_SIZE";
    default:
        return nullptr;
    }
}

// FORM keeps its window when the person closes it: it hides, and kexhost.run() returns. The
// library's windows owned by it stay valid for the rest of the script.
void SubclassForm(HWND form)
{
    if (g_subclassed == form)
        return;
    g_subclassed = form;
    WNDPROC old = GetWindowProc(form);
    SetWindowProc(form, [old](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
        if (MessageName(m)) {
            Received r { m, 0, 0, 0, 0 };
            if (m >= WM_MOUSEMOVE && m <= WM_MOUSEWHEEL) {
                r.x = GET_X_LPARAM(l);
                r.y = GET_Y_LPARAM(l);
                r.keys = uint32_t(LOWORD(w));
                if (m == WM_MOUSEWHEEL)
                    r.vk = int16_t(HIWORD(w)); // the wheel delta
            } else if (m == WM_KEYDOWN || m == WM_KEYUP || m == WM_CHAR) {
                r.vk = int(w);
            } else if (m == WM_SIZE) {
                r.x = LOWORD(uint64_t(l));
                r.y = HIWORD(uint64_t(l));
            }
            if (Log().size() < 100000)
                Log().push_back(r);
        }
        if (m == WM_CLOSE) {
            ShowWindow(h, SW_HIDE);
            g_formClosed = true;
            return 0;
        }
        return CallWindowProc(old, h, m, w, l);
    });
}

HWND FormWindow(lua_State* L, const char* fn)
{
    lua_getglobal(L, "FORM");
    HWND h = WindowArg(L, lua_gettop(L), fn);
    lua_pop(L, 1);
    return h;
}

// kexhost.showform(w, h [, title]) -> the window handle
int LibShowForm(lua_State* L)
{
    lua_Integer w = luaL_checkinteger(L, 1), h = luaL_checkinteger(L, 2);
    const char* title = luaL_optstring(L, 3, nullptr);
    if (w < 1 || h < 1 || w > 16384 || h > 16384)
        return luaL_error(L, "kexhost.showform: %I x %I is not a window size (1 to 16384)", w, h);
    HWND form = FormWindow(L, "kexhost.showform");
    SubclassForm(form);
    g_formClosed = false;
    uint32_t style = uint32_t(GetWindowLong(form, GWL_STYLE)) | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME
        | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    SetWindowLong(form, GWL_STYLE, int32_t(style & ~WS_VISIBLE));
    RECT r { 0, 0, int32_t(w), int32_t(h) };
    AdjustWindowRectEx(&r, style, false, uint32_t(GetWindowLong(form, GWL_EXSTYLE)));
    SetWindowPos(form, 0, 0, 0, r.Width(), r.Height(), SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
    if (title)
        SetWindowText(form, title);
    ShowWindow(form, SW_SHOW);
    UpdateWindow(form);
    lua_pushinteger(L, lua_Integer(form));
    return 1;
}

// kexhost.pump() -> messages dispatched
int LibPump(lua_State* L)
{
    lua_pushinteger(L, PumpMessages());
    return 1;
}

// kexhost.run() -> true when FORM was closed, false when nothing could arrive any more
int LibRun(lua_State* L)
{
    HWND form = FormWindow(L, "kexhost.run");
    SubclassForm(form);
    g_formClosed = false;
    bool closed = false;
    for (;;) {
        if (g_formClosed || !IsWindow(form)) {
            closed = true;
            break;
        }
        MSG m;
        if (!GetMessage(&m, 0, 0, 0)) {
            // A quit asked for by the program stays for whoever runs the outer loop.
            if (m.wParam != 0 || QuitPending())
                PostQuitMessage(int(m.wParam));
            break;
        }
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    lua_pushboolean(L, closed);
    return 1;
}

// Key state for "shift", "ctrl", "alt" in a keys text ("shift+ctrl").
struct HeldKeys {
    bool shift = false, ctrl = false, alt = false;
    void Apply(bool down) const
    {
        if (shift)
            SetKeyState(VK_SHIFT, down);
        if (ctrl)
            SetKeyState(VK_CONTROL, down);
        if (alt)
            SetKeyState(VK_MENU, down);
    }
};

// kexhost.mouse(obj, action, x, y [, keys]) -> messages dispatched
int LibMouse(lua_State* L)
{
    HWND hwnd = WindowArg(L, 1, "kexhost.mouse");
    const char* action = luaL_checkstring(L, 2);
    lua_Integer x = luaL_checkinteger(L, 3), y = luaL_checkinteger(L, 4);
    const char* keys = luaL_optstring(L, 5, "");
    if (x < -32768 || x > 32767 || y < -32768 || y > 32767)
        return luaL_error(L, "kexhost.mouse: %I, %I is outside the coordinates of a window", x, y);
    HeldKeys held;
    held.shift = std::strstr(keys, "shift") != nullptr;
    held.ctrl = std::strstr(keys, "ctrl") != nullptr;
    held.alt = std::strstr(keys, "alt") != nullptr;
    static const std::pair<const char*, std::vector<MouseAction>> actions[] = {
        { "move", { MouseAction::Move } },
        { "down", { MouseAction::LeftDown } },
        { "up", { MouseAction::LeftUp } },
        { "click", { MouseAction::LeftDown, MouseAction::LeftUp } },
        { "rightdown", { MouseAction::RightDown } },
        { "rightup", { MouseAction::RightUp } },
        { "rightclick", { MouseAction::RightDown, MouseAction::RightUp } },
        { "middledown", { MouseAction::MiddleDown } },
        { "middleup", { MouseAction::MiddleUp } },
        { "wheelup", { MouseAction::Wheel } },
        { "wheeldown", { MouseAction::Wheel } },
    };
    const std::vector<MouseAction>* steps = nullptr;
    for (auto& [name, list] : actions)
        if (std::strcmp(action, name) == 0)
            steps = &list;
    bool doubleClick = std::strcmp(action, "doubleclick") == 0;
    if (!steps && !doubleClick)
        return luaL_error(L,
            "kexhost.mouse: unknown action \"%s\" (move, down, up, click, doubleclick, rightdown, rightup, "
            "rightclick, middledown, middleup, wheelup, wheeldown)",
            action);
    held.Apply(true);
    POINT p { int32_t(x), int32_t(y) };
    int wheel = std::strcmp(action, "wheelup") == 0 ? 120 : std::strcmp(action, "wheeldown") == 0 ? -120 : 0;
    if (doubleClick) {
        InjectDoubleClick(hwnd, p);
    } else {
        for (MouseAction a : *steps)
            InjectMouseClient(hwnd, a, p, wheel);
    }
    int n = PumpMessages();
    held.Apply(false);
    lua_pushinteger(L, n);
    return 1;
}

// kexhost.key(vk [, down]) -> messages dispatched. vk: a virtual-key code or one character.
int LibKey(lua_State* L)
{
    lua_Integer vk = 0;
    if (lua_type(L, 1) == LUA_TSTRING) {
        size_t n = 0;
        const char* s = lua_tolstring(L, 1, &n);
        if (n != 1)
            return luaL_error(L, "kexhost.key: \"%s\" is not one character", s);
        char c = s[0];
        vk = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : static_cast<unsigned char>(c);
    } else {
        vk = luaL_checkinteger(L, 1);
    }
    if (vk < 1 || vk > 254)
        return luaL_error(L, "kexhost.key: %I is not a virtual-key code (1 to 254)", vk);
    if (lua_isnoneornil(L, 2)) {
        InjectKey(int(vk), true);
        InjectKey(int(vk), false);
    } else {
        InjectKey(int(vk), lua_toboolean(L, 2) != 0);
    }
    lua_pushinteger(L, PumpMessages());
    return 1;
}

// kexhost.messages() -> what FORM received since the last call (after showform or run)
int LibMessages(lua_State* L)
{
    std::vector<Received> taken;
    taken.swap(Log());
    lua_createtable(L, int(std::min<size_t>(taken.size(), 100000)), 0);
    for (size_t i = 0; i < taken.size(); ++i) {
        const Received& r = taken[i];
        lua_createtable(L, 0, 5);
        lua_pushstring(L, MessageName(r.msg));
        lua_setfield(L, -2, "msg");
        lua_pushinteger(L, r.x);
        lua_setfield(L, -2, "x");
        lua_pushinteger(L, r.y);
        lua_setfield(L, -2, "y");
        lua_pushinteger(L, r.keys);
        lua_setfield(L, -2, "keys");
        lua_pushinteger(L, r.vk);
        lua_setfield(L, -2, r.msg == WM_MOUSEWHEEL ? "delta" : "vk");
        lua_rawseti(L, -2, lua_Integer(i + 1));
    }
    return 1;
}

// kexhost.show(obj_or_handle [, visible]) -> whether it was visible before. The host shows the
// windows the library makes for it (a viewport is created hidden, as a form's control is).
int LibShow(lua_State* L)
{
    HWND h = WindowArg(L, 1, "kexhost.show");
    const bool visible = lua_isnoneornil(L, 2) ? true : lua_toboolean(L, 2) != 0;
    const bool before = ShowWindow(h, visible ? SW_SHOW : SW_HIDE);
    if (visible)
        UpdateWindow(h);
    lua_pushboolean(L, before);
    return 1;
}

// kexhost.presented() -> whether a presenter shows the windows (false: headless)
int LibPresented(lua_State* L)
{
    lua_pushboolean(L, GetPresenter() != nullptr);
    return 1;
}

} // namespace

void StartPresenter()
{
    const char* display = std::getenv("DISPLAY");
    const char* headless = std::getenv("KEX_HEADLESS");
    if (!display || !*display || (headless && std::strcmp(headless, "1") == 0))
        return;
    std::string why;
    ThePresenter() = x11::OpenX11Presenter(nullptr, &why);
    if (!ThePresenter()) {
        std::fprintf(stderr, "kexhost: %s; running headless\n", why.c_str());
        return;
    }
    SetPresenter(ThePresenter().get());
}

void StopPresenter()
{
    if (ThePresenter()) {
        SetPresenter(nullptr);
        ThePresenter().reset();
    }
}

void AddPresentingFunctions(lua_State* L)
{
    static const luaL_Reg functions[] = {
        { "showform", LibShowForm },
        { "pump", LibPump },
        { "run", LibRun },
        { "mouse", LibMouse },
        { "key", LibKey },
        { "messages", LibMessages },
        { "presented", LibPresented },
        { "show", LibShow },
        { nullptr, nullptr },
    };
    luaL_setfuncs(L, functions, 0);
}

} // namespace kexhostapp
