#pragma once
// libkexplat.so: the small platform layer that stands in for the operating-system services the
// library was written against (last-error codes, debugger output, fatal exits, message boxes,
// directories, file patterns). Everything here is headless and testable.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define KEXPLAT_API __attribute__((visibility("default")))

namespace kexplat {

// ---- system last-error code -------------------------------------------------------------
// A thread-local code set by failing platform calls (errno values are used as codes).
KEXPLAT_API uint32_t GetLastError();
KEXPLAT_API void SetLastError(uint32_t code);
// Records errno as the last-error code and returns it.
KEXPLAT_API uint32_t SetLastErrorFromErrno();
// The message-table text of a code, or nothing for a code the table does not know.
KEXPLAT_API std::optional<std::string> SystemErrorText(uint32_t code);

// ---- debugger output ----------------------------------------------------------------------
// Goes to standard error unless a capture sink is installed (tests read it there).
using DebugSink = std::function<void(std::string_view)>;
KEXPLAT_API void DebugOutput(std::string_view text);
// Installs a sink and returns the previous one (an empty function restores standard error).
KEXPLAT_API DebugSink SetDebugSink(DebugSink sink);

// ---- fatal application exit ---------------------------------------------------------------
// Shows the notice on standard error and ends the process; tests may install a hook that
// runs first (a hook that returns still ends the process).
using FatalHook = std::function<void(std::string_view)>;
KEXPLAT_API FatalHook SetFatalHook(FatalHook hook);
[[noreturn]] KEXPLAT_API void FatalAppExit(std::string_view text);

// ---- message boxes ------------------------------------------------------------------------
// Button sets, icons and results of message boxes (the classic values, which the library's
// callers compare against).
enum : uint32_t {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_ABORTRETRYIGNORE = 0x2,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_RETRYCANCEL = 0x5,
    MB_ICONHAND = 0x10,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONEXCLAMATION = 0x30,
    MB_ICONWARNING = 0x30,
    MB_ICONASTERISK = 0x40,
    MB_ICONINFORMATION = 0x40,
    MB_DEFBUTTON2 = 0x100,
    MB_DEFBUTTON3 = 0x200,
    MB_APPLMODAL = 0x0,
    MB_SYSTEMMODAL = 0x1000,
    MB_TASKMODAL = 0x2000,
    MB_SETFOREGROUND = 0x10000,
    MB_DEFAULT_DESKTOP_ONLY = 0x20000,
    MB_TOPMOST = 0x40000,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// A message box as asked for: who owns it, what it says and which buttons and icon it has.
struct MessageBoxRequest {
    uint32_t owner = 0;
    std::string text;
    std::string caption;
    uint32_t flags = 0;
};
// The handler decides the answer. The default one is headless: it writes the box to the
// debugger output and takes the default button. The dialog layer installs the scripted user.
using MessageBoxHandler = std::function<int(const MessageBoxRequest&)>;
KEXPLAT_API MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
KEXPLAT_API int MessageBox(uint32_t owner, std::string_view text, std::string_view caption, uint32_t flags);
// The answer a box with these flags gives when nobody presses anything.
KEXPLAT_API int DefaultMessageBoxAnswer(uint32_t flags);

// ---- directories and paths ----------------------------------------------------------------
// TMPDIR, else /tmp; no trailing slash.
KEXPLAT_API std::string TempDirectoryPath();
// KEX_COLOR_DIR, else $XDG_DATA_HOME/icc, else ~/.local/share/icc; no trailing slash.
KEXPLAT_API std::string ColorDirectoryPath();
// KEX_CONFIG_DIR, else $XDG_CONFIG_HOME/kex, else ~/.config/kex; no trailing slash.
KEXPLAT_API std::string ConfigDirectoryPath();
// Paths from outside may use "\\" as a separator; the library uses "/".
KEXPLAT_API std::string NormalizeSlashes(std::string_view path);
// A relative path joined to the current directory (an absolute or empty one as it is), so that a
// recorded name keeps naming the same file after the current directory changes.
KEXPLAT_API std::string AbsolutePath(const std::string& path);

// ---- file patterns ------------------------------------------------------------------------
// The classic file-search rules: '*' any run, '?' one character, names compared without regard
// to case, and "*.*" (or a pattern ending in ".*") also matching a name without a dot.
KEXPLAT_API bool MatchFilePattern(std::string_view pattern, std::string_view name);
// Names of the regular files in a directory that match the pattern (unsorted).
KEXPLAT_API std::vector<std::string> FindFiles(const std::string& directory, std::string_view pattern);

// ---- the library module -------------------------------------------------------------------
// Path of the shared object that contains the given address (found with dladdr), or "".
KEXPLAT_API std::string ModulePathOf(const void* address);

} // namespace kexplat
