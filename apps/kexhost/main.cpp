// kexhost: runs Lua 5.4 scripts against the KEX library.
//
//   kexhost [--library PATH] [-e CODE]... [SCRIPT [ARGS...]]
//
// Exit status: 0 on success, 1 when a script raises an error that nobody catches, the library
// reports a fatal error or cannot be loaded, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "host.h"
#include "hostwindow.h"
#include "platform/kextempguard.h"

namespace {

const char kUsage[]
    = "usage: kexhost [options] [SCRIPT [ARGS...]]\n"
      "Runs Lua 5.4 scripts with the KEX library loaded as an extension.\n"
      "\n"
      "  SCRIPT          a Lua file to run (\"-\" reads standard input); ARGS go to the\n"
      "                  script as `arg` and as `...`, as with the lua interpreter\n"
      "  -e CODE         run the Lua chunk CODE (may be given more than once; runs\n"
      "                  before SCRIPT)\n"
      "  --library PATH  the library to load (default: $KEX_LIBRARY, else the library\n"
      "                  built or installed beside kexhost)\n"
      "  --help          show this text\n"
      "\n"
      "Scripts see the library's functions (KEXIT8NEW, KEXVIEWPORTNEW), its global objects\n"
      "(KEXSYS), the host's own object FORM and the helper table `kexhost`.\n"
      "Exit status: 0 on success, 1 on an uncaught script error or a fatal library error,\n"
      "2 on a usage error. KEXHOST_TRACE=1 writes every call into the library to standard error.\n";

std::string Directory(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), R_OK) == 0;
}

// The library named by --library, else KEX_LIBRARY, else the one beside this program: in the
// build tree (bin/../lib) or an installation (bin/../<libdir>).
std::string FindLibrary(const std::string& option)
{
    if (!option.empty())
        return option;
    if (const char* env = std::getenv("KEX_LIBRARY"); env && *env)
        return env;
    std::vector<char> self(4096);
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n > 0) {
        std::string dir = Directory(std::string(self.data(), static_cast<size_t>(n)));
        for (const std::string& candidate :
            { dir + "/" KEXHOST_LIBRARY_FILE, dir + "/../lib/" KEXHOST_LIBRARY_FILE,
                dir + "/../" KEXHOST_LIBDIR "/" KEXHOST_LIBRARY_FILE })
            if (Exists(candidate))
                return candidate;
    }
    return KEXHOST_LIBRARY_FILE; // the system's library search
}

int MessageHandler(lua_State* L)
{
    const char* msg = lua_tostring(L, 1);
    if (!msg) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
            return 1;
        msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, msg, 1);
    return 1;
}

// Runs the chunk on top of the stack with `nargs` arguments above it.
bool Run(lua_State* L, int nargs)
{
    int base = lua_gettop(L) - nargs;
    lua_pushcfunction(L, MessageHandler);
    lua_insert(L, base);
    int status = lua_pcall(L, nargs, 0, base);
    lua_remove(L, base);
    if (status != LUA_OK) {
        std::fprintf(stderr, "kexhost: %s\n", lua_tostring(L, -1));
        lua_pop(L, 1);
        return false;
    }
    return true;
}

bool Report(lua_State* L, int status)
{
    if (status != LUA_OK) {
        std::fprintf(stderr, "kexhost: %s\n", lua_tostring(L, -1));
        lua_pop(L, 1);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string library_option;
    std::vector<std::string> chunks;
    int script = 0; // index of SCRIPT in argv, 0 for none
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "-e") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kexhost: -e needs a chunk of Lua code\n%s", kUsage);
                return 2;
            }
            chunks.push_back(argv[++i]);
        } else if (a == "--library") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kexhost: --library needs a path\n%s", kUsage);
                return 2;
            }
            library_option = argv[++i];
        } else if (a.rfind("--library=", 0) == 0) {
            library_option = a.substr(10);
        } else if (a == "--") {
            if (i + 1 < argc)
                script = i + 1;
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "kexhost: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            script = i;
            break;
        }
    }
    if (chunks.empty() && script == 0) {
        std::fprintf(stderr, "kexhost: nothing to run\n%s", kUsage);
        return 2;
    }

    // The library's temporary files (the configuration's rewrite, KEX* files) go with the
    // process on an interrupt or a termination; a killed run's are removed at the next start.
    kexplat::RemoveTemporariesOnSignals();
    kexplat::RemoveLeftoverTemporaries();

    lua_State* L = luaL_newstate();
    if (!L) {
        std::fprintf(stderr, "kexhost: cannot create a Lua state\n");
        return 1;
    }
    luaL_openlibs(L);

    // `arg` as the lua interpreter builds it: the script at 0, its arguments from 1, the
    // interpreter and options at negative indexes.
    lua_createtable(L, argc, 1);
    int zero = script ? script : argc;
    for (int i = 0; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - zero);
    }
    lua_setglobal(L, "arg");

    int rc = 0;
    // On a display the windows show (before the library starts: it reads the screen's size).
    kexhostapp::StartPresenter();
    {
        kexhostapp::Host host;
        std::string error;
        if (!host.Start(L, FindLibrary(library_option), error)) {
            std::fprintf(stderr, "kexhost: %s\n", error.c_str());
            rc = 1;
        }
        for (size_t i = 0; rc == 0 && i < chunks.size(); ++i) {
            if (!Report(L, luaL_loadbuffer(L, chunks[i].data(), chunks[i].size(), "=(command line)"))
                || !Run(L, 0))
                rc = 1;
        }
        if (rc == 0 && script) {
            const char* name = std::strcmp(argv[script], "-") == 0 ? nullptr : argv[script];
            if (!Report(L, luaL_loadfile(L, name))) {
                rc = 1;
            } else {
                int nargs = argc - script - 1;
                luaL_checkstack(L, nargs + 3, "too many arguments");
                for (int i = script + 1; i < argc; ++i)
                    lua_pushstring(L, argv[i]);
                if (!Run(L, nargs))
                    rc = 1;
            }
        }
        host.Shutdown();
        lua_close(L);
    }
    kexhostapp::StopPresenter();
    std::fflush(stdout);
    return rc;
}
