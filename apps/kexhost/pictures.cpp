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

// A window from a raw handle, a host object (its "_H") or a table with "_H" or "handle".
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

// kexhost.snapshot(obj_or_handle, path [, client_only]) -> path
int Snapshot(lua_State* L)
{
    kexplat::HWND hwnd = WindowArg(L, 1, "kexhost.snapshot");
    std::string path = luaL_checkstring(L, 2);
    bool client = lua_toboolean(L, 3) != 0;
    if (!kexplat::SnapshotWindow(hwnd, path, client))
        return luaL_error(L, "kexhost.snapshot: cannot write %s: %s", path.c_str(), Reason().c_str());
    lua_pushstring(L, path.c_str());
    return 1;
}

// kexhost.pixel(obj_or_png, x, y [, client_only]) -> r, g, b
int Pixel(lua_State* L)
{
    kexplat::Picture picture;
    if (lua_type(L, 1) == LUA_TSTRING) {
        const char* path = lua_tostring(L, 1);
        if (!kexplat::ReadPicturePng(path, &picture))
            return luaL_error(L, "kexhost.pixel: cannot read the PNG file %s", path);
    } else {
        kexplat::HWND hwnd = WindowArg(L, 1, "kexhost.pixel");
        kexplat::UpdateWindowTree(hwnd);
        picture = kexplat::GetWindowPicture(hwnd, lua_toboolean(L, 4) != 0);
    }
    lua_Integer x = luaL_checkinteger(L, 2);
    lua_Integer y = luaL_checkinteger(L, 3);
    if (x < 0 || y < 0 || x >= picture.width || y >= picture.height)
        return luaL_error(
            L, "kexhost.pixel: %I, %I is outside the %d x %d picture", x, y, picture.width, picture.height);
    uint32_t p = picture.At(int(x), int(y));
    lua_pushinteger(L, (p >> 16) & 0xFF);
    lua_pushinteger(L, (p >> 8) & 0xFF);
    lua_pushinteger(L, p & 0xFF);
    return 3;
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
