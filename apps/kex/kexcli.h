#pragma once
// The `kex` command line: a registry of subcommands, each in its own source file.
//
// A subcommand registers itself with one static object:
//
//     static kexcli::Registration reg{{"info", "Describe image files", 10, SetupInfo}};
//
// where SetupInfo (CLI::App& sub, kexcli::Context& ctx) declares the subcommand's options on
// `sub` (binding them to variables it owns) and returns the function that runs the command
// after a successful parse. The runner returns the exit status (0 success, 1 failure) and may
// raise KEXError, which main reports as one line "kex: <message>" with status 1. Usage errors
// (CLI11's parse errors, or kexcli::UsageError raised by a runner) give status 2.
//
// Output: results go to ctx.out; messages to ctx.err; nothing but errors when ctx.quiet.
// A progress bar on standard error, only when it is a terminal and not quiet: ctx.Progress().
#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kexcli {

// A bad combination of options found after parsing; exits with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A one-line progress bar on a terminal: "label [#####.....]  45%", redrawn in place.
class ProgressBar {
public:
    ProgressBar(std::ostream& err, bool enabled);
    ~ProgressBar();
    void Start(const std::string& label);
    // fraction in [0, 1]; redraws only when the shown percentage changes.
    void Update(double fraction);
    void Finish();
    bool Enabled() const { return enabled_; }

    // A callback in the pipes' progress protocol (phase, total, current): (-1,-1,0) begins,
    // (1,total,row) steps, (-1,-1,1) ends. The `passes` passes over one page share the bar, which
    // Finish ends.
    std::function<void(int32_t, int32_t, int32_t)> Callback(const std::string& label, int passes = 1);

private:
    std::ostream& err_;
    bool enabled_;
    bool active_ = false;
    int shown_ = -1;
    std::string label_;
};

struct Context;
} // namespace kexcli

class KEXImageFile;
class KEXProp;
class KEXPropBank;

namespace kexcli {

struct Context {
    std::ostream& out;
    std::ostream& err;
    bool quiet = false;
    bool terminal = false; // standard error is a terminal
    // Error traces of the library ("*** ERROR"), counted whether or not they are shown: a
    // strip that libtiff cannot decode is traced and left zero, which a command must not
    // pass off as success.
    int traced_errors = 0;
    std::string last_traced_error;
    ProgressBar& Progress() { return *progress; }
    std::unique_ptr<ProgressBar> progress;
    // The user's settings (KEX32.INI in the configuration directory), as scripts see them: the
    // profiles of untagged images come from there. Made on first use.
    KEXPropBank* Settings();
    std::shared_ptr<KEXProp> schema;
    std::shared_ptr<KEXPropBank> settings;
};

// Opens an image file for a command: TIFF (in any orientation), PNG, JPEG or BMP, with the
// user's settings. Raises "FILE: <reason>" (the system's reason for a file that cannot be
// opened, "No such file or directory"; "not an image file (TIFF, PNG, JPEG or BMP)" for one of
// another kind). Pages are read as stored, or `upright` turned by their orientation (kexorient.h).
std::unique_ptr<KEXImageFile> OpenInput(Context& ctx, const std::string& path, bool upright = false);

// Whether two names are one file: the same device and inode when both exist (so also through
// links and other spellings of the name), else the same path once made absolute and normal.
bool SameFile(const std::string& a, const std::string& b);

// A file a command reads or writes, with the role it names it by in a message ("image", "picture").
struct NamedFile {
    std::string role;
    std::string path;
};

// Checked before a command writes anything: the first output that is one of the inputs, or is
// an earlier output, as "the <role> <path> is the <role> <path>"; "" when none is. Files with an
// empty name are left out.
std::string OutputClash(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs);

// A library's message as a person reads it (libjpeg's end in a stray quote).
std::string Tidy(std::string message);
// Latin-1 bytes in the text as UTF-8; UTF-8 stays.
std::string Utf8(std::string_view text);

using Runner = std::function<int()>;
using Setup = std::function<Runner(CLI::App& sub, Context& ctx)>;

struct Command {
    std::string name;
    std::string description;
    int order = 100; // position in --help (lower first)
    Setup setup;
};

class Registration {
public:
    explicit Registration(Command command);
};

const std::vector<Command>& Commands();

// Runs the tool; returns the exit status. Used by main() and by the tool's tests.
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal);

} // namespace kexcli
