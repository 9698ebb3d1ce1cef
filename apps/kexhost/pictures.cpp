// kexhost.snapshot and kexhost.pixel: what the library's windows show, for scripts and demos.
//
//   kexhost.snapshot(FORM, "form.png")          -- the whole window, frame included
//   kexhost.snapshot(h, "client.png", true)     -- a raw window handle, client area only
//   local r, g, b = kexhost.pixel("form.png", 10, 40)
//   local r, g, b = kexhost.pixel(FORM, 10, 40) -- the live window, as it shows now
#include <string>

#include "platform/kexplat.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace kexhostapp {

namespace {

constexpr const char* kObjectMeta = "kexhost.object";

std::string Reason()
{
    uint32_t code = kexplat::GetLastError();
    auto text = kexplat::SystemErrorText(code);
    return text ? *text : "error " + std::to_string(code);
}

} // namespace

// A window from a raw handle, a host object (its "_H") or a table with "_H" or "handle".
// (Also used by presenting.cpp.)
kexplat::HWND WindowArg(lua_State* L, int index, const char* fn)
{
    lua_Integer handle = 0;
    if (lua_isinteger(L, index)) {
        handle = lua_tointeger(L, index);
    } else if (luaL_testudata(L, index, kObjectMeta) || lua_istable(L, index)) {
        lua_getfield(L, index, "_H");
        if (!lua_isinteger(L, -1) && lua_istable(L, index)) {
            lua_pop(L, 1);
            lua_getfield(L, index, "handle");
        }
        if (!lua_isinteger(L, -1))
            luaL_error(L, "%s: the object has no window (no _H)", fn);
        handle = lua_tointeger(L, -1);
        lua_pop(L, 1);
    } else {
        luaL_argerror(L, index, "a window handle or an object with a window expected");
    }
    if (handle <= 0 || handle > lua_Integer(UINT32_MAX) || !kexplat::IsWindow(kexplat::HWND(handle)))
        luaL_error(L, "%s: %I is not a window", fn, handle);
    return kexplat::HWND(handle);
}

namespace {

// Lua raises errors with a long jump, past C++ destructors: the work with C++ objects happens in
// the *Inner functions, which push the error text and return -1; the callers raise it once those
// objects are gone.

int SnapshotInner(lua_State* L, kexplat::HWND hwnd, const char* path, bool client)
{
    if (!kexplat::SnapshotWindow(hwnd, path, client)) {
        std::string reason = Reason();
        lua_pushfstring(L, "kexhost.snapshot: cannot write %s: %s", path, reason.c_str());
        return -1;
    }
    lua_pushstring(L, path);
    return 1;
}

// kexhost.snapshot(obj_or_handle, path [, client_only]) -> path
int Snapshot(lua_State* L)
{
    kexplat::HWND hwnd = WindowArg(L, 1, "kexhost.snapshot");
    const char* path = luaL_checkstring(L, 2);
    bool client = lua_toboolean(L, 3) != 0;
    if (SnapshotInner(L, hwnd, path, client) < 0)
        return lua_error(L);
    return 1;
}

int PixelInner(lua_State* L, lua_Integer x, lua_Integer y)
{
    kexplat::Picture picture;
    if (lua_type(L, 1) == LUA_TSTRING) {
        const char* path = lua_tostring(L, 1);
        if (!kexplat::ReadPicturePng(path, &picture)) {
            lua_pushfstring(L, "kexhost.pixel: cannot read the PNG file %s", path);
            return -1;
        }
    } else {
        kexplat::HWND hwnd = kexplat::HWND(lua_tointeger(L, -1)); // checked by the caller
        kexplat::UpdateWindowTree(hwnd);
        picture = kexplat::GetWindowPicture(hwnd, lua_toboolean(L, 4) != 0);
    }
    if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) {
        lua_pushfstring(
            L, "kexhost.pixel: %I, %I is outside the %d x %d picture", x, y, picture.width, picture.height);
        return -1;
    }
    uint32_t p = picture.At(int(x), int(y));
    lua_pushinteger(L, (p >> 16) & 0xFF);
    lua_pushinteger(L, (p >> 8) & 0xFF);
    lua_pushinteger(L, p & 0xFF);
    return 3;
}

// kexhost.pixel(obj_or_png, x, y [, client_only]) -> r, g, b
int Pixel(lua_State* L)
{
    lua_Integer x = luaL_checkinteger(L, 2);
    lua_Integer y = luaL_checkinteger(L, 3);
    lua_settop(L, 4);
    if (lua_type(L, 1) != LUA_TSTRING)
        lua_pushinteger(L, lua_Integer(WindowArg(L, 1, "kexhost.pixel")));
    int n = PixelInner(L, x, y);
    if (n < 0)
        return lua_error(L);
    return n;
}

} // namespace

// Adds the functions to the table on top of the stack (the kexhost table).
void AddPictureFunctions(lua_State* L)
{
    lua_pushcfunction(L, Snapshot);
    lua_setfield(L, -2, "snapshot");
    lua_pushcfunction(L, Pixel);
    lua_setfield(L, -2, "pixel");
}

} // namespace kexhostapp
