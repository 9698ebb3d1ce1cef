/*
 * Creates a temporary next to a target, takes the writer's bytes and puts the result in place with
 * one rename. The constructor opens the temporary and sets owns_temp_; Write goes to the
 * descriptor, or to the stream once Stream() has made one; Commit syncs, closes and renames.
 * Failures in creation, Write and Commit go through Fail, which discards the temporary and keeps
 * the code in error_, so a later Write or Commit reports that same error. owns_temp_ decides
 * whether there is still a name to unlink, and ticket_ ties that name to its signal record.
 */
#include "platform/kexatomicfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/kextempguard.h"

namespace kexplat {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// "/scan/o.tif" gives "/scan", "/o.tif" gives "/" (cutting at 0 would leave an empty string) and
// "o.tif" gives ".".
std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string UniqueCandidate(const std::string& target)
{
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once per thread, so threads share no generator state and need no lock.
    thread_local std::mt19937_64 random { std::random_device {}() };
    std::string name = target + ".";
    // sizeof counts the closing NUL, so the remainder is taken by 62 and the NUL can never be
    // picked.
    for (int i = 0; i < 6; ++i)
        name += kChars[random() % (sizeof kChars - 1)];
    return name;
}

// Creates the first free name that `candidate` gives for 0, 1, ... up to `count`. O_EXCL fails
// on anything already there, a symbolic link or a directory included, so nothing planted in the
// temporary's place is ever written through. `last` is the last name tried.
int CreateFirstFree(
    const std::function<std::string(unsigned)>& candidate, unsigned count, mode_t mode, std::string& last)
{
    for (unsigned i = 0; i < count; ++i) {
        last = candidate(i);
        int fd = open(last.c_str(), kCreateFlags, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Inode numbers repeat across file systems, so the device must match too.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

// "/scan/o.tif" with i = 10 gives "/scan/o.~0a". A dot counts only after the last slash, so
// "/v1.2/o" keeps its directory whole. Files that differ only in extension share the same 256
// names; the exclusive creation keeps them apart.
std::string SafeTempCandidate(const std::string& path, unsigned i)
{
    std::string p = NormalizeSlashes(path);
    size_t slash = p.find_last_of('/');
    size_t dot = p.find_last_of('.');
    std::string stem
        = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? p.substr(0, dot) : p;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".~%02x", i & 0xFF);
    return stem + suffix;
}

// The temporary gets no signal record here, so the caller has to rename or remove it. With a null
// fd the new file is closed at once and only its name is handed back; on failure *fd is -1.
std::string CreateSafeTemp(const std::string& path, mode_t mode, int* fd)
{
    std::string name;
    int made = CreateFirstFree([&](unsigned i) { return SafeTempCandidate(path, i); }, 256, mode, name);
    if (fd)
        *fd = made;
    if (made < 0)
        return {};
    if (!fd)
        close(made);
    return name;
}

AtomicFile::AtomicFile(const std::string& target)
    : AtomicFile(target, Options {})
{
}

AtomicFile::AtomicFile(const std::string& target, Options options)
    : target_(NormalizeSlashes(target))
    , gone_(std::move(options.gone))
{
    if (target_.empty() || target_.back() == '/') {
        Fail(target_.empty() ? ENOENT : EISDIR);
        return;
    }
    // An exact mode is set after the creation, so the file is never more open than 0600 before.
    const mode_t createMode = options.exact_mode ? 0600 : options.mode;
    int fd = -1;
    // From its making to its record, the temporary cannot be left by a signal.
    TemporaryCreation held;
    if (options.naming == Naming::SafeTemp)
        fd = CreateFirstFree(
            [&](unsigned i) { return SafeTempCandidate(target_, i); }, 256, createMode, temp_);
    else
        fd = CreateFirstFree([&](unsigned) { return UniqueCandidate(target_); }, 100, createMode, temp_);
    if (fd < 0) {
        names_exhausted_ = errno == EEXIST;
        Fail(errno);
        return;
    }
    fd_ = fd;
    owns_temp_ = true;
    // A signal that ends the process removes the temporary too.
    ticket_ = RecordTemporary(temp_);
    // fchmod ignores the umask: 0666 under umask 022 stays 0666 here, while creation alone would
    // give 0644. The mask drops the file type bits, so an st_mode can be passed as it is.
    if (options.exact_mode && fchmod(fd_, options.mode & 07777) != 0) {
        Fail(errno);
        return;
    }
    if (options.created)
        options.created(temp_);
}

AtomicFile::~AtomicFile()
{
    // Closing and unlinking may change errno, which the code leaving the scope may still want to
    // read.
    int saved = errno;
    Discard();
    errno = saved;
}

// The descriptor, stream, ownership flag and ticket are taken out of `other`, so its destructor
// closes and removes nothing.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_))
    , temp_(std::move(other.temp_))
    , fd_(std::exchange(other.fd_, -1))
    , stream_(std::exchange(other.stream_, nullptr))
    , error_(other.error_)
    , committed_(other.committed_)
    , owns_temp_(std::exchange(other.owns_temp_, false))
    , names_exhausted_(other.names_exhausted_)
    , ticket_(std::exchange(other.ticket_, -1))
    , gone_(std::move(other.gone_))
{
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept
{
    if (this != &other) {
        // Must come before the members are overwritten: it removes this object's own uncommitted
        // temporary and calls the old gone_ with the old name.
        Discard();
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        fd_ = std::exchange(other.fd_, -1);
        stream_ = std::exchange(other.stream_, nullptr);
        error_ = other.error_;
        committed_ = other.committed_;
        owns_temp_ = std::exchange(other.owns_temp_, false);
        names_exhausted_ = other.names_exhausted_;
        ticket_ = std::exchange(other.ticket_, -1);
        gone_ = std::move(other.gone_);
    }
    return *this;
}

// The stream takes over fd_, and closing the stream closes the descriptor as well. If fdopen fails
// the temporary stays open and Write goes on using the descriptor.
FILE* AtomicFile::Stream()
{
    if (!IsOpen())
        return nullptr;
    if (!stream_) {
        stream_ = fdopen(fd_, "wb");
        if (!stream_)
            SetLastErrorFromErrno();
    }
    return stream_;
}

bool AtomicFile::Write(const void* data, size_t size)
{
    if (!IsOpen())
        return Fail(error_ ? error_ : EBADF);
    // Once a stream exists, a direct write to the descriptor would overtake bytes still in the
    // stream's buffer. Success here may only mean buffered; a full disk can show up as late as the
    // flush in Commit.
    if (stream_) {
        if (size && std::fwrite(data, 1, size, stream_) != size)
            return Fail(errno ? errno : EIO);
        return true;
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd_, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part of the bytes, and the loop goes on from there. A result of 0
        // is treated as EIO, as retrying it could loop forever.
        if (n <= 0)
            return Fail(n < 0 ? errno : EIO);
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool AtomicFile::Commit()
{
    if (!IsOpen())
        return Fail(error_ ? error_ : EBADF);
    // A stream that failed once (a write the writer did not check) never becomes the target.
    if (stream_ && (std::fflush(stream_) != 0 || std::ferror(stream_)))
        return Fail(errno ? errno : EIO);
    // Sync the file that carries the temporary's name: ours, or one that a library writing by
    // name put there. Anything else in its place (a link, a directory) is not renamed.
    struct stat own {
    }, named {};
    // fstat describes the file we hold open, lstat whatever now carries the name, without
    // following a link.
    if (fstat(fd_, &own) != 0 || lstat(temp_.c_str(), &named) != 0)
        return Fail(errno);
    if (SameFile(own, named)) {
        if (fsync(fd_) != 0)
            return Fail(errno);
    } else {
        if (!S_ISREG(named.st_mode))
            return Fail(S_ISLNK(named.st_mode) ? ELOOP : EINVAL);
        // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the lstat.
        int other = open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (other < 0)
            return Fail(errno);
        struct stat opened { };
        // Compares again, since the name may have changed hands between lstat and open. The error
        // is kept in err because close may alter errno.
        int err = fstat(other, &opened) != 0 ? errno : !SameFile(opened, named) ? EINVAL : 0;
        if (!err && fsync(other) != 0)
            err = errno;
        close(other);
        if (err)
            return Fail(err);
    }
    // fclose closes the descriptor too, so only one of the two runs. Both members are cleared
    // before the result is looked at, or Fail would close a descriptor that is already gone.
    int closed = stream_ ? std::fclose(stream_) : close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    if (closed != 0)
        return Fail(errno);
    if (std::rename(temp_.c_str(), target_.c_str()) != 0)
        return Fail(errno);
    // From here the temporary's name is no longer ours, so a later Discard or the destructor
    // unlinks nothing.
    owns_temp_ = false;
    committed_ = true;
    error_ = 0;
    ForgetTemporary(std::exchange(ticket_, -1));
    if (gone_)
        gone_(temp_);
    // Make the rename itself durable.
    int dir = open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

void AtomicFile::Discard()
{
    CloseHandles();
    RemoveTemp();
}

std::string AtomicFile::ErrorText() const
{
    // The plain text for EEXIST would not say which files are in the way, so the first and last
    // candidate names are shown, without their directory.
    if (names_exhausted_) {
        auto name = [&](unsigned i) {
            std::string n = SafeTempCandidate(target_, i);
            size_t slash = n.find_last_of('/');
            return slash == std::string::npos ? n : n.substr(slash + 1);
        };
        return "256 leftover temporary files beside " + target_ + " (" + name(0) + " ... " + name(255) + ")";
    }
    return std::strerror(error_ ? error_ : EIO);
}

// Discard runs first because its system calls may change errno; errno and the last error are set
// after it. A code of 0 becomes EIO, so a failure never reads as success. Returns false so that
// callers can return its result directly.
bool AtomicFile::Fail(int code)
{
    error_ = code ? code : EIO;
    Discard();
    errno = error_;
    SetLastError(static_cast<uint32_t>(error_));
    return false;
}

void AtomicFile::CloseHandles()
{
    if (stream_)
        std::fclose(stream_);
    else if (fd_ >= 0)
        close(fd_);
    stream_ = nullptr;
    fd_ = -1;
}

void AtomicFile::RemoveTemp()
{
    if (!owns_temp_)
        return;
    // Cleared first, so a repeated Discard neither unlinks again nor calls gone_ twice.
    owns_temp_ = false;
    unlink(temp_.c_str());
    ForgetTemporary(std::exchange(ticket_, -1));
    if (gone_)
        gone_(temp_);
}

} // namespace kexplat
