// The USER global of kexhost: a script queues answers for the dialogs, sheets, wizards, message
// boxes, popup menus and common dialogs that the library will show, the same way tests do with
// the scripted user. With nothing queued a message box takes its default button and a dialog is
// cancelled, each logged to standard error (the lenient scripted user of the dialog layer).
#include <cctype>
#include <string>

#include "platform/dlg/kexuser.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace kexhostapp {

namespace {

using kexplat::ScriptedUser;
using kexplat::SheetButton;

// Queuing, transcript, pending and reset all go through this one accessor, so they must keep
// reaching the same scripted user; a second instance would split the queue from its report.
ScriptedUser& User()
{
    return kexplat::DefaultScriptedUser();
}

// An absent or nil argument becomes an empty string. A number is accepted too, because
// luaL_checkstring converts it; other types raise a Lua error.
std::string Key(lua_State* L, int index)
{
    return lua_isnoneornil(L, index) ? std::string() : std::string(luaL_checkstring(L, index));
}

int AnswerOf(lua_State* L, int index)
{
    // Tests the exact type, since lua_isnumber would also accept the string "6". A number goes
    // through as given, without a check against the names below; a string must match one of them.
    if (lua_type(L, index) == LUA_TNUMBER)
        return int(lua_tointeger(L, index));
    std::string a = luaL_checkstring(L, index);
    static const struct {
        const char* name;
        int value;
    } names[] = { { "OK", kexplat::IDOK }, { "CANCEL", kexplat::IDCANCEL }, { "ABORT", kexplat::IDABORT },
        { "RETRY", kexplat::IDRETRY }, { "IGNORE", kexplat::IDIGNORE }, { "YES", kexplat::IDYES },
        { "NO", kexplat::IDNO } };
    // Upper-casing makes "yes" match "YES". The cast is needed because toupper is undefined for
    // negative char values, which bytes above 127 can be.
    for (char& c : a)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& n : names)
        if (a == n.name)
            return n.value;
    return luaL_error(L, "USER: unknown answer '%s' (OK, CANCEL, YES, NO, ABORT, RETRY, IGNORE)", a.c_str());
}

SheetButton ButtonOf(lua_State* L, const std::string& name)
{
    // Works on a copy so that the error below can quote the name as the script spelled it.
    std::string b = name;
    for (char& c : b)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    if (b == "OK")
        return SheetButton::Ok;
    if (b == "CANCEL")
        return SheetButton::Cancel;
    if (b == "BACK")
        return SheetButton::Back;
    if (b == "NEXT")
        return SheetButton::Next;
    if (b == "FINISH")
        return SheetButton::Finish;
    if (b == "APPLY")
        return SheetButton::Apply;
    luaL_error(L, "USER: unknown button '%s' (OK, CANCEL, BACK, NEXT, FINISH, APPLY)", name.c_str());
    // Not reached, as luaL_error jumps out; it only gives the function a value on every path.
    return SheetButton::Cancel;
}

// Reads the actions table: { {"settext", 1019, "85"}, {"click", 1}, {"press", "Next"},
// {"snapshot", "dialog.png"}, ... }.
void Actions(lua_State* L, int index, ScriptedUser::Expectation& e)
{
    // No table means an expectation without scripted steps, which is valid.
    if (lua_isnoneornil(L, index))
        return;
    luaL_checktype(L, index, LUA_TTABLE);
    lua_Integer n = luaL_len(L, index);
    for (lua_Integer i = 1; i <= n; ++i) {
        lua_geti(L, index, i);
        // An absolute index, so it still names the entry while its fields are pushed above it. For
        // {"settext", 1019, "85"} the verb is then at -3, 1019 at -2 and "85" at -1. A short entry
        // such as {"click", 1} gets nil for the missing field, so the offsets hold.
        int a = lua_gettop(L);
        luaL_checktype(L, a, LUA_TTABLE);
        lua_geti(L, a, 1);
        lua_geti(L, a, 2);
        lua_geti(L, a, 3);
        std::string verb = luaL_checkstring(L, -3);
        for (char& c : verb)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // Evaluated only by the verbs that take a control id; reading it up front would reject
        // {"press", "Next"}, whose second field is no integer.
        auto id = [&] { return int(luaL_checkinteger(L, -2)); };
        // "check" without a third field means true, and so does 0, since only false and nil are
        // false in Lua. "choose", "select" and "page" pick text or number by exact type, so "2" is
        // text and 2 a number. The void casts give both branches of the conditional one type.
        if (verb == "settext")
            e.SetText(id(), luaL_checkstring(L, -1));
        else if (verb == "click")
            e.Click(id());
        else if (verb == "check")
            e.Check(id(), lua_isnoneornil(L, -1) ? true : lua_toboolean(L, -1) != 0);
        else if (verb == "choose")
            lua_type(L, -1) == LUA_TSTRING ? (void)e.Choose(id(), std::string(lua_tostring(L, -1)))
                                           : (void)e.Choose(id(), int(luaL_checkinteger(L, -1)));
        else if (verb == "select")
            lua_type(L, -1) == LUA_TSTRING ? (void)e.Select(id(), lua_tostring(L, -1))
                                           : (void)e.SelectIndex(id(), int(luaL_checkinteger(L, -1)));
        else if (verb == "trackbar")
            e.Trackbar(id(), int(luaL_checkinteger(L, -1)));
        else if (verb == "key")
            e.Key(int(luaL_checkinteger(L, -2)));
        else if (verb == "press")
            e.Press(ButtonOf(L, luaL_checkstring(L, -2)));
        else if (verb == "snapshot")
            e.Snapshot(luaL_checkstring(L, -2));
        else if (verb == "page")
            lua_type(L, -2) == LUA_TSTRING ? (void)e.Page(std::string(lua_tostring(L, -2)))
                                           : (void)e.Page(int(luaL_checkinteger(L, -2)));
        else
            luaL_error(L, "USER: unknown action '%s'", verb.c_str());
        // Drops the entry and its three fields together, so the stack does not grow with the
        // number of actions.
        lua_settop(L, a - 1);
    }
}

int MessageBox(lua_State* L)
{
    // Has to be a reference: the answer and the actions are added to the expectation that the
    // scripted user handed out, not to a copy.
    auto& e = User().ExpectMessageBox(Key(L, 1));
    e.Answer(AnswerOf(L, 2));
    Actions(L, 3, e); // before the answer: {"snapshot", path} takes the box's picture
    return 0;
}
int Dialog(lua_State* L)
{
    Actions(L, 2, User().ExpectDialog(Key(L, 1)));
    return 0;
}
int Sheet(lua_State* L)
{
    Actions(L, 2, User().ExpectSheet(Key(L, 1)));
    return 0;
}
int Wizard(lua_State* L)
{
    Actions(L, 2, User().ExpectWizard(Key(L, 1)));
    return 0;
}
// The command is required: nil raises an error here, whereas the file, print and color functions
// take it as a dismissal.
int Menu(lua_State* L)
{
    User().ExpectPopupMenu(Key(L, 1)).Command(int(luaL_checkinteger(L, 2)));
    return 0;
}
// Shared by openfile and savefile, which differ only in the expectation they pass. The 0 is the
// count of Lua results, which both return as their own.
int FileAnswer(lua_State* L, ScriptedUser::Expectation& e)
{
    if (lua_isnoneornil(L, 2))
        e.Dismiss();
    else
        e.File(luaL_checkstring(L, 2));
    return 0;
}
int OpenFile(lua_State* L)
{
    return FileAnswer(L, User().ExpectOpenFile(Key(L, 1)));
}
int SaveFile(lua_State* L)
{
    return FileAnswer(L, User().ExpectSaveFile(Key(L, 1)));
}
int Print(lua_State* L)
{
    auto& e = User().ExpectPrint(Key(L, 1));
    // Without a printer name the dialog is dismissed and later arguments are ignored; with one,
    // the three numbers default to 0, 0 and 1.
    if (lua_isnoneornil(L, 2))
        e.Dismiss();
    else
        e.Printer(luaL_checkstring(L, 2), int(luaL_optinteger(L, 3, 0)), int(luaL_optinteger(L, 4, 0)),
            int(luaL_optinteger(L, 5, 1)));
    return 0;
}
int Color(lua_State* L)
{
    auto& e = User().ExpectColor(Key(L, 1));
    if (lua_isnoneornil(L, 2))
        e.Dismiss();
    else
        e.Color(uint32_t(luaL_checkinteger(L, 2)));
    return 0;
}
int Transcript(lua_State* L)
{
    // lua_pushstring copies the text, so the string need not outlive this statement.
    lua_pushstring(L, User().Transcript().c_str());
    return 1;
}
int Pending(lua_State* L)
{
    lua_pushinteger(L, lua_Integer(User().Pending()));
    return 1;
}
int Reset(lua_State* L)
{
    User().Reset();
    return 0;
}

} // namespace

void OpenUserLibrary(lua_State* L)
{
    // Done at registration, not at the first USER call, so the handlers are in place even for a
    // script that never touches USER.
    kexplat::InstallUserHandlers();
    static const luaL_Reg functions[] = {
        { "messagebox", MessageBox },
        { "dialog", Dialog },
        { "sheet", Sheet },
        { "wizard", Wizard },
        { "menu", Menu },
        { "openfile", OpenFile },
        { "savefile", SaveFile },
        { "print", Print },
        { "color", Color },
        { "transcript", Transcript },
        { "pending", Pending },
        { "reset", Reset },
        { nullptr, nullptr },
    };
    // luaL_newlib is a macro that takes the size of its argument, so the list must stay a real
    // array, not a pointer, and end with the null pair.
    luaL_newlib(L, functions);
    lua_setglobal(L, "USER");
}

} // namespace kexhostapp
