/*
 * Supplies the basic services the platform code leans on: a last-error code for each thread,
 * replaceable hooks for debug output, fatal exit and message boxes, directories taken from the
 * environment, path helpers and a wildcard file search. With no handler installed, a message box
 * is answered from its flags and logged through DebugOutput. The debug sink is guarded by a mutex;
 * the fatal hook and message box handler are plain globals, so they must be installed while no
 * other thread can be using them.
 */
#include "platform/kexplat.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kexplat {

// ---- last error ---------------------------------------------------------------------------

static thread_local uint32_t t_last_error = 0;

uint32_t GetLastError()
{
    return t_last_error;
}
void SetLastError(uint32_t code)
{
    t_last_error = code;
}
// Call it straight after the failing call, before anything else can change errno.
uint32_t SetLastErrorFromErrno()
{
    t_last_error = static_cast<uint32_t>(errno);
    return t_last_error;
}

// Gives nullopt for a code without a text of its own, so the caller can choose another wording.
std::optional<std::string> SystemErrorText(uint32_t code)
{
    if (code == 0)
        return std::string("The operation completed successfully.");
    // Also keeps large codes such as 0x80004005 from turning negative in the cast to int.
    if (code > 4095)
        return std::nullopt;
    char buf[512];
    // The GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
    // glibc words a code it does not know as "Unknown error 999"; the first 13 characters are
    // enough to tell.
    if (!text || std::strncmp(text, "Unknown error", 13) == 0)
        return std::nullopt;
    return std::string(text);
}

// ---- debugger output ----------------------------------------------------------------------

static std::mutex g_sink_mutex;
static DebugSink g_sink;

void DebugOutput(std::string_view text)
{
    // The sink is copied under the lock and called after its release, so a sink may itself call
    // DebugOutput or SetDebugSink without a deadlock.
    DebugSink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink) {
        sink(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Returns the previous sink, so a caller can put it back later. An empty sink sends output to
// stderr again.
DebugSink SetDebugSink(DebugSink sink)
{
    std::lock_guard lock(g_sink_mutex);
    std::swap(sink, g_sink);
    return sink;
}

// ---- fatal exit -----------------------------------------------------------------------------

static FatalHook g_fatal_hook;

FatalHook SetFatalHook(FatalHook hook)
{
    std::swap(hook, g_fatal_hook);
    return hook;
}

void FatalAppExit(std::string_view text)
{
    // The hook is told first, but returning from it does not stop the exit.
    if (g_fatal_hook)
        g_fatal_hook(text);
    // A string_view need not end in NUL, so the length is passed along.
    std::fprintf(stderr, "FATAL APPLICATION EXIT: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    // _Exit runs no atexit handlers or static destructors and need not flush streams, hence the
    // explicit flush above.
    std::_Exit(3);
}

// ---- message boxes --------------------------------------------------------------------------

static MessageBoxHandler g_msgbox;

// The low four bits pick the button set, which is the column; the default-button bits pick the
// row. Set 3 with MB_DEFBUTTON2 gives IDNO. Where a set has no third button, the third row repeats
// its last one.
int DefaultMessageBoxAnswer(uint32_t flags)
{
    static const int first[] = { IDOK, IDOK, IDABORT, IDYES, IDYES, IDRETRY };
    static const int second[] = { IDOK, IDCANCEL, IDRETRY, IDNO, IDNO, IDCANCEL };
    static const int third[] = { IDOK, IDCANCEL, IDIGNORE, IDCANCEL, IDNO, IDCANCEL };
    uint32_t set = flags & 0xF;
    // An unknown set is treated as set 0, which also keeps the index inside the six columns.
    if (set > 5)
        set = 0;
    switch (flags & 0xF00) {
    case MB_DEFBUTTON2:
        return second[set];
    case MB_DEFBUTTON3:
        return third[set];
    default:
        return first[set];
    }
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler)
{
    std::swap(handler, g_msgbox);
    return handler;
}

// With a handler, its answer is returned and nothing is logged. Without one the call never waits
// for a user.
int MessageBox(uint32_t owner, std::string_view text, std::string_view caption, uint32_t flags)
{
    MessageBoxRequest req { owner, std::string(text), std::string(caption), flags };
    if (g_msgbox)
        return g_msgbox(req);
    int answer = DefaultMessageBoxAnswer(flags);
    std::string line
        = "[MessageBox] " + req.caption + ": " + req.text + " -> " + std::to_string(answer) + "\n";
    DebugOutput(line);
    return answer;
}

// ---- directories ----------------------------------------------------------------------------

static std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return v && *v ? std::string(v) : std::string();
}

static std::string StripTrailingSlash(std::string p)
{
    // Stops at one character, so "/" survives: "/tmp//" becomes "/tmp" and "//" becomes "/".
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

static std::string HomeDir()
{
    std::string home = Env("HOME");
    return home.empty() ? std::string("/tmp") : home;
}

std::string TempDirectoryPath()
{
    std::string t = Env("TMPDIR");
    return StripTrailingSlash(t.empty() ? std::string("/tmp") : NormalizeSlashes(t));
}

// KEX_COLOR_DIR is the directory itself, while XDG_DATA_HOME is a parent that gets "/icc" added:
// "/home/u/data/" gives "/home/u/data/icc". The directory is neither created nor checked.
std::string ColorDirectoryPath()
{
    std::string d = Env("KEX_COLOR_DIR");
    if (!d.empty())
        return StripTrailingSlash(NormalizeSlashes(d));
    d = Env("XDG_DATA_HOME");
    if (!d.empty())
        return StripTrailingSlash(d) + "/icc";
    return HomeDir() + "/.local/share/icc";
}

// Same order as ColorDirectoryPath: the program's own variable as it is, then the XDG parent with
// "/kex" added, then the home directory.
std::string ConfigDirectoryPath()
{
    std::string d = Env("KEX_CONFIG_DIR");
    if (!d.empty())
        return StripTrailingSlash(NormalizeSlashes(d));
    d = Env("XDG_CONFIG_HOME");
    if (!d.empty())
        return StripTrailingSlash(d) + "/kex";
    return HomeDir() + "/.config/kex";
}

std::string NormalizeSlashes(std::string_view path)
{
    std::string s(path);
    for (char& c : s)
        if (c == '\\')
            c = '/';
    return s;
}

// Only puts the working directory in front; "." and ".." parts stay and links are not resolved. An
// empty path, or any path when getcwd fails, comes back unchanged.
std::string AbsolutePath(const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return path;
    char* cwd = getcwd(nullptr, 0);
    if (!cwd)
        return path;
    std::string abs = cwd;
    std::free(cwd);
    // In the root directory cwd is already "/", and adding another would give "//name".
    if (abs.back() != '/')
        abs += '/';
    return abs + path;
}

// ---- file patterns --------------------------------------------------------------------------

static bool MatchFrom(std::string_view p, std::string_view n)
{
    // Iterative wildcard match with one back-tracking point, as in most shells.
    size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
    // Pattern "a*bc" on "abbc": the star is noted with mark 1, "b" matches, then "c" fails against
    // the second "b". Matching goes back to just after the star with mark 2, and "bc" now fits to
    // the end.
    while (ni < n.size()) {
        if (pi < p.size()
            && (p[pi] == '?'
                || std::tolower(static_cast<unsigned char>(p[pi]))
                    == std::tolower(static_cast<unsigned char>(n[ni])))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ni;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and tries the rest of the pattern again.
            // Earlier stars never need another try, so one saved position is enough.
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars, which may match nothing, can be left over.
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

bool MatchFilePattern(std::string_view pattern, std::string_view name)
{
    if (MatchFrom(pattern, name))
        return true;
    // A name without a dot matches as if it ended in "." so "*.*" and "KEX*.*" take it.
    if (name.find('.') == std::string_view::npos) {
        // "KEX1" fails against "KEX*.*" but "KEX1." fits, with the last star matching nothing.
        std::string dotted(name);
        dotted += '.';
        if (MatchFrom(pattern, dotted))
            return true;
    }
    return false;
}

// Returns bare names without the directory, in the order readdir gives them, which is not sorted.
// An empty result can mean no match or a directory that could not be opened; only the second sets
// the last error.
std::vector<std::string> FindFiles(const std::string& directory, std::string_view pattern)
{
    std::vector<std::string> out;
    std::string dir = directory.empty() ? std::string(".") : NormalizeSlashes(directory);
    DIR* d = opendir(dir.c_str());
    if (!d) {
        SetLastErrorFromErrno();
        return out;
    }
    while (dirent* e = readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..")
            continue;
        if (!MatchFilePattern(pattern, name))
            continue;
        struct stat st { };
        std::string full = dir + "/" + std::string(name);
        // lstat does not follow links, so a symbolic link is left out even when it leads to a
        // regular file.
        if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.emplace_back(name);
    }
    closedir(d);
    return out;
}

// ---- module ---------------------------------------------------------------------------------

std::string ModulePathOf(const void* address)
{
    // dladdr gives the name the module was loaded by, which may be relative; AbsoluteModulePathOf
    // reads the process's mappings instead.
    Dl_info info {};
    if (dladdr(address, &info) && info.dli_fname)
        return info.dli_fname;
    return {};
}

} // namespace kexplat
