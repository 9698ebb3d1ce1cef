#include "kexcli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "config/kexprop.h"
#include "config/kexschema.h"
#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "kexmeta.h"
#include "kexorient.h"
#include "platform/kexplat.h"

namespace kexcli {

namespace {
std::vector<Command>& Registry()
{
    static std::vector<Command> commands;
    return commands;
}
} // namespace

Registration::Registration(Command command)
{
    Registry().push_back(std::move(command));
}

const std::vector<Command>& Commands()
{
    return Registry();
}

ProgressBar::ProgressBar(std::ostream& err, bool enabled)
    : err_(err)
    , enabled_(enabled)
{
}

ProgressBar::~ProgressBar()
{
    Finish();
}

void ProgressBar::Start(const std::string& label)
{
    Finish();
    label_ = label;
    shown_ = -1;
    active_ = enabled_;
    Update(0.0);
}

void ProgressBar::Update(double fraction)
{
    if (!active_)
        return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    int pct = int(fraction * 100.0 + 0.5);
    if (pct == shown_)
        return;
    shown_ = pct;
    constexpr int kWidth = 30;
    int filled = pct * kWidth / 100;
    err_ << '\r' << label_ << " [" << std::string(size_t(filled), '#')
         << std::string(size_t(kWidth - filled), '.') << "] "
         << (pct < 10           ? "  "
                    : pct < 100 ? " "
                                : "")
         << pct << '%' << std::flush;
}

void ProgressBar::Finish()
{
    if (!active_)
        return;
    Update(1.0);
    err_ << "\r\033[K" << std::flush;
    active_ = false;
}

std::function<void(int32_t, int32_t, int32_t)> ProgressBar::Callback(const std::string& label, int passes)
{
    if (!enabled_)
        return {};
    // The passes over one page (reading, resampling, converting, writing) share one bar, each
    // its part of it; Finish ends the bar.
    auto pass = std::make_shared<int>(-1);
    passes = std::max(passes, 1);
    return [this, label, pass, passes](int32_t phase, int32_t total, int32_t current) {
        if (phase == -1 && current == 0) {
            if (*pass < 0 || !active_)
                Start(label);
            *pass = std::min(*pass + 1, passes - 1);
            Update(double(*pass) / passes);
        } else if (phase == -1 && current == 1) {
            Update(double(*pass + 1) / passes);
        } else if (phase == 1 && total > 0) {
            Update((*pass + double(current) / double(total)) / passes);
        }
    };
}

KEXPropBank* Context::Settings()
{
    if (!settings) {
        schema = BuildSystemSchema();
        settings = std::make_shared<KEXINIPropBank>("KEX32.INI");
        settings->Attach(*schema);
    }
    return settings.get();
}

std::unique_ptr<KEXImageFile> OpenInput(Context& ctx, const std::string& path, bool upright)
{
    struct stat st { };
    if (stat(path.c_str(), &st) != 0)
        KEX_RAISE(-1, "%s: %s", path.c_str(), std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        KEX_RAISE(-1, "%s: %s", path.c_str(), std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode))
        KEX_RAISE(-1, "%s: not an image file (TIFF, PNG, JPEG or BMP)", path.c_str());
    std::unique_ptr<KEXImageFile> file;
    errno = 0;
    // The reader takes orientations 1 and 4 only; every other one is read as stored and the
    // command turns the rows itself, or they are turned as pages are selected.
    if (upright)
        file = OpenUpright(ctx.Settings(), path);
    else if (auto stored = UprightTiffSource(path))
        file = OpenImageFile(ctx.Settings(), std::move(stored));
    else
        file = OpenImageFile(ctx.Settings(), path);
    if (!file)
        file = OpenBmpFile(ctx.Settings(), path);
    if (!file) {
        const int e = errno;
        if (access(path.c_str(), R_OK) != 0)
            KEX_RAISE(-1, "%s: %s", path.c_str(), std::strerror(e ? e : EACCES));
        KEX_RAISE(-1, "%s: not an image file (TIFF, PNG, JPEG or BMP)", path.c_str());
    }
    return file;
}

// Text in UTF-8: the library's traces carry Latin-1 bytes ("cach\xE9"), which become their
// UTF-8 characters; text that is UTF-8 already stays as it is.
std::string Utf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        size_t n = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
        bool valid = n > 0;
        for (size_t k = 1; valid && k <= n; ++k)
            valid = i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (valid) {
            out.append(s.substr(i, n + 1));
            i += n;
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A message of a library as a person reads it: libjpeg's texts end in a stray quote.
bool SameFile(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty())
        return false;
    struct stat sa {
    }, sb {};
    const bool ia = stat(a.c_str(), &sa) == 0, ib = stat(b.c_str(), &sb) == 0;
    if (ia && ib)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ia != ib)
        return false;
    std::error_code ec1, ec2;
    const std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ec1);
    const std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), ec2);
    return !ec1 && !ec2 && pa == pb;
}

std::string OutputClash(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs)
{
    for (size_t i = 0; i < outputs.size(); ++i) {
        const NamedFile& o = outputs[i];
        for (const NamedFile& in : inputs)
            if (SameFile(o.path, in.path))
                return "the " + o.role + " " + o.path + " is the " + in.role + " " + in.path;
        for (size_t j = 0; j < i; ++j)
            if (SameFile(o.path, outputs[j].path))
                return "the " + o.role + " " + o.path + " is the " + outputs[j].role + " " + outputs[j].path;
    }
    return "";
}

std::string Tidy(std::string m)
{
    if (m.rfind("JPEG: ", 0) == 0 && !m.empty() && m.back() == '\''
        && std::count(m.begin(), m.end(), '\'') % 2)
        m.pop_back();
    return m;
}

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal)
{
    Context ctx { out, err };
    ctx.terminal = terminal;
    CLI::App app { "kex: describe and convert colour-managed image files (TIFF, PNG, JPEG)", "kex" };
    app.require_subcommand(1, 1);
    app.set_help_all_flag("--help-all", "Show the help of every command");
    app.add_flag("-q,--quiet", ctx.quiet, "Print nothing but errors");
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Show the library's traces (libtiff, libpng, libjpeg, tile cache)");
    app.fallthrough();

    std::vector<Command> commands = Commands();
    std::stable_sort(commands.begin(), commands.end(),
        [](const Command& a, const Command& b) { return a.order < b.order; });
    std::vector<std::pair<CLI::App*, Runner>> runners;
    for (const Command& c : commands) {
        CLI::App* sub = app.add_subcommand(c.name, c.description);
        runners.emplace_back(sub, c.setup(*sub, ctx));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        return 2;
    }
    ctx.progress = std::make_unique<ProgressBar>(err, terminal && !ctx.quiet);
    // The library's traces are for developers; a person sees them with --verbose.
    bool capturing = false;
    struct SinkGuard {
        kexplat::DebugSink previous;
        ~SinkGuard() { kexplat::SetDebugSink(previous); }
    } sink { kexplat::SetDebugSink(kexplat::DebugSink([&err, &ctx, &capturing, verbose](std::string_view s) {
        // A trace comes in pieces ("[module] - *** ERROR : ", then the text, then a newline).
        if (s.find("*** ERROR") != std::string_view::npos) {
            ++ctx.traced_errors;
            ctx.last_traced_error.clear();
            capturing = true;
        }
        if (capturing) {
            ctx.last_traced_error.append(s);
            if (s.find('\n') != std::string_view::npos) {
                capturing = false;
                std::string& t = ctx.last_traced_error;
                t.erase(std::remove(t.begin(), t.end(), '\n'), t.end());
                t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
                const size_t open = t.find('['), close = t.find("] - *** ERROR : ");
                if (open == 0 && close != std::string::npos)
                    t = t.substr(1, close - 1) + ": " + t.substr(close + 16);
                t = Utf8(t);
            }
        }
        if (verbose)
            err << Utf8(s);
    })) };
    for (auto& [sub, run] : runners) {
        if (!sub->parsed())
            continue;
        try {
            return run();
        } catch (const UsageError& e) {
            err << "kex " << sub->get_name() << ": " << e.what() << "\n"
                << "Run with --help for more information.\n";
            return 2;
        } catch (const KEXError& e) {
            ctx.progress->Finish();
            err << "kex: " << Tidy(e.Message()) << "\n";
            return 1;
        } catch (const std::exception& e) {
            ctx.progress->Finish();
            err << "kex: " << Tidy(e.what()) << "\n";
            return 1;
        }
    }
    return 2;
}

} // namespace kexcli
