#include "platform/ini/kexini.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/kexatomicfile.h"

namespace kexplat {

namespace {

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Owns a file descriptor; closing it also drops an flock held through it.
class Fd {
public:
    explicit Fd(int fd = -1)
        : fd_(fd)
    {
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// Reads the whole file. Nothing (with errno set) when it cannot be read; an absent file is
// returned as nothing with errno ENOENT so that callers can tell it from a failure.
std::optional<std::string> ReadWhole(const std::string& path)
{
    // O_NONBLOCK: a FIFO or a device in the file's place must not make the open wait for a
    // writer; such a file is then refused as not regular.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok())
        return std::nullopt;
    struct stat st { };
    if (fstat(fd.get(), &st) != 0)
        return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return std::nullopt;
    }
    if (static_cast<unsigned long long>(st.st_size) > kProfileFileMax) {
        errno = EFBIG;
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > kProfileFileMax) {
            errno = EFBIG;
            return std::nullopt;
        }
    }
    if (static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) > kProfileLineMax) {
        errno = EFBIG;
        return std::nullopt;
    }
    return data;
}

// One line of the file as the parser sees it. Lines keep their exact text so that a rewrite
// changes nothing but the one key.
struct Line {
    std::string_view text; // without its line break
    enum Kind { Other, Section, Key } kind = Other;
    std::string_view name; // section name or key
    std::string_view value; // key lines: the value as written (trimmed)
};

std::vector<Line> Parse(std::string_view data)
{
    // A byte-order mark in front of the first line is not part of it.
    if (data.substr(0, 3) == "\xEF\xBB\xBF")
        data.remove_prefix(3);
    std::vector<Line> lines;
    while (!data.empty()) {
        size_t nl = data.find('\n');
        std::string_view text = data.substr(0, nl);
        data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
        Line line;
        line.text = text;
        std::string_view t = Trim(text);
        if (!t.empty() && t.front() == '[') {
            size_t close = t.find(']');
            if (close != std::string_view::npos) {
                line.kind = Line::Section;
                line.name = Trim(t.substr(1, close - 1));
            }
        } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
            size_t eq = t.find('=');
            if (eq != std::string_view::npos) {
                line.kind = Line::Key;
                line.name = Trim(t.substr(0, eq));
                line.value = Trim(t.substr(eq + 1));
            }
        }
        lines.push_back(line);
    }
    return lines;
}

std::string_view Unquote(std::string_view v)
{
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        return v.substr(1, v.size() - 2);
    return v;
}

// A value that would change when read back (spaces at its ends, or enclosing quotes) is
// written in quotes, which the reader removes again.
std::string QuoteIfNeeded(std::string_view v)
{
    bool needs = !v.empty()
        && (IsBlank(v.front()) || IsBlank(v.back())
            || (v.size() >= 2 && v.front() == '"' && v.back() == '"'));
    if (!needs)
        return std::string(v);
    std::string q;
    q.reserve(v.size() + 2);
    q += '"';
    q.append(v);
    q += '"';
    return q;
}

bool HasLineBreakOrNul(std::string_view s)
{
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Index range [begin, end) of the first section with this name, end being the next section's
// header or the end of the file. Nothing when the section is absent.
std::optional<std::pair<size_t, size_t>> FindSection(const std::vector<Line>& lines, std::string_view section)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == Line::Section && EqualNoCase(lines[i].name, section)) {
            size_t end = i + 1;
            while (end < lines.size() && lines[end].kind != Line::Section)
                ++end;
            return std::make_pair(i, end);
        }
    }
    return std::nullopt;
}

bool Fail(int code)
{
    SetLastError(static_cast<uint32_t>(code));
    return false;
}

// "\r" when a line (split at "\n") ends in a carriage return, so that lines written next to it
// keep the file's own line breaks.
const char* CarriageReturnOf(std::string_view line)
{
    return (!line.empty() && line.back() == '\r') ? "\r" : "";
}

// The new content of the file with the key set.
std::string Compose(
    std::string_view old, std::string_view section, std::string_view key, std::string_view value)
{
    std::vector<Line> lines = Parse(old);
    std::string keyline = std::string(key) + "=" + QuoteIfNeeded(value);

    std::vector<std::string> out;
    out.reserve(lines.size() + 3);
    for (const Line& l : lines)
        out.emplace_back(l.text);
    bool ends_open = !old.empty() && old.back() != '\n';

    if (auto range = FindSection(lines, section)) {
        auto [begin, end] = *range;
        size_t last_content = begin;
        std::optional<size_t> found;
        for (size_t i = begin + 1; i < end && !found; ++i) {
            if (lines[i].kind == Line::Key && EqualNoCase(lines[i].name, key))
                found = i;
            else if (!Trim(lines[i].text).empty())
                last_content = i;
        }
        if (found) {
            out[*found] = keyline + CarriageReturnOf(lines[*found].text);
        } else {
            // A new key goes after the section's last non-blank line, before any blank separator.
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(last_content + 1),
                keyline + CarriageReturnOf(lines[last_content].text));
            if (last_content + 1 == lines.size())
                ends_open = false;
        }
    } else {
        // A new section follows the style of the file's first line.
        const char* cr = (!lines.empty() && old.find('\n') != std::string_view::npos)
            ? CarriageReturnOf(lines.front().text)
            : "";
        if (!out.empty() && !Trim(out.back()).empty())
            out.emplace_back(cr);
        out.push_back("[" + std::string(section) + "]" + cr);
        out.push_back(keyline + cr);
        ends_open = false;
    }

    std::string text;
    if (old.substr(0, 3) == "\xEF\xBB\xBF")
        text = "\xEF\xBB\xBF";
    for (size_t i = 0; i < out.size(); ++i) {
        text += out[i];
        if (i + 1 < out.size() || !ends_open)
            text += '\n';
    }
    return text;
}

bool MakeDirectories(const std::string& dir)
{
    if (dir.empty())
        return true;
    struct stat st { };
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? true : (errno = ENOTDIR, false);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash)))
        return false;
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

std::optional<std::string> ProfileLookup(
    std::string_view data, std::string_view section, std::string_view key)
{
    std::vector<Line> lines = Parse(data);
    if (auto range = FindSection(lines, section)) {
        for (size_t i = range->first + 1; i < range->second; ++i)
            if (lines[i].kind == Line::Key && EqualNoCase(lines[i].name, key))
                return std::string(Unquote(lines[i].value));
    }
    return std::nullopt;
}

uint32_t ProfileRefusal(std::string_view section, std::string_view key, std::string_view value)
{
    if (HasLineBreakOrNul(section) || section.find(']') != std::string_view::npos || Trim(section) != section)
        return EINVAL;
    if (key.empty() || HasLineBreakOrNul(key) || key.find('=') != std::string_view::npos || Trim(key) != key
        || key.front() == '[' || key.front() == ';' || key.front() == '#')
        return EINVAL;
    if (HasLineBreakOrNul(value))
        return EINVAL;
    if (value.size() > kProfileValueMax)
        return E2BIG;
    return 0;
}

std::string ProfileCompose(
    std::string_view old, std::string_view section, std::string_view key, std::string_view value)
{
    return Compose(old, section, key, value);
}

std::string ProfilePath(std::string_view file)
{
    std::string f = NormalizeSlashes(file);
    if (f.find('/') == std::string::npos)
        return ConfigDirectoryPath() + "/" + f;
    return f;
}

std::string GetPrivateProfileString(
    std::string_view section, std::string_view key, std::string_view default_value, std::string_view file)
{
    auto cut = [](std::string_view v) { return std::string(v.substr(0, kProfileValueMax)); };
    std::optional<std::string> data = ReadWhole(ProfilePath(file));
    if (!data) {
        SetLastErrorFromErrno();
        return cut(default_value);
    }
    std::optional<std::string> value = ProfileLookup(*data, section, key);
    return value ? cut(*value) : cut(default_value);
}

bool WritePrivateProfileString(
    std::string_view section, std::string_view key, std::string_view value, std::string_view file)
{
    if (uint32_t refusal = ProfileRefusal(section, key, value))
        return Fail(static_cast<int>(refusal));

    std::string path = ProfilePath(file);
    if (NormalizeSlashes(file).find('/') == std::string::npos && !MakeDirectories(ConfigDirectoryPath()))
        return Fail(errno);
    // Replace the file a symbolic link points to, not the link.
    char resolved[PATH_MAX];
    struct stat lst { };
    if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && realpath(path.c_str(), resolved))
        path = resolved;

    // The lock lives on a file of its own: the INI file itself is replaced by every write, so a
    // lock on it would be lost with the old inode.
    Fd lock(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.ok())
        return Fail(errno);
    while (flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return Fail(errno);

    std::optional<std::string> old = ReadWhole(path);
    mode_t mode = 0644;
    if (!old) {
        if (errno != ENOENT)
            return Fail(errno); // never overwrite a file that could not be read
        old.emplace();
    } else {
        struct stat st { };
        if (stat(path.c_str(), &st) == 0)
            mode = st.st_mode & 07777;
    }
    std::string content = Compose(*old, section, key, value);
    if (content.size() > kProfileFileMax)
        return Fail(EFBIG);

    // The old file's mode is kept exactly.
    AtomicFile::Options options;
    options.naming = AtomicFile::Naming::Unique;
    options.mode = mode;
    options.exact_mode = true;
    AtomicFile out(path, std::move(options));
    if (!out || !out.Write(content) || !out.Commit())
        return Fail(out.Error());
    return true;
}

} // namespace kexplat
