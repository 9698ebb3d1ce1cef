/*
 * Gives readers one seekable byte stream over a regular file, a buffer the source owns, or a
 * buffer the caller owns. The three functions at the end build the sources, which start at
 * position 0 and keep the size they were built with. A file source can close its file between
 * uses: Suspend drops it, and Resume opens the same path again but accepts it only if the identity
 * recorded at construction still matches. The memory sources share their reading code and differ
 * only in who holds the bytes.
 */
#include "imagefiles/kexbytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/kexerror.h"
#include "platform/kexplat.h"

KEXByteSource::~KEXByteSource() = default;

namespace {

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};

// Asks the open descriptor, not the path, so the answer describes the file actually held even if
// the path now leads to another one.
bool IdentityOf(FILE* f, KEXFileIdentity* id)
{
    struct stat st { };
    if (::fstat(fileno(f), &st) != 0)
        return false;
    id->device = uint64_t(st.st_dev);
    id->inode = uint64_t(st.st_ino);
    id->size = uint64_t(st.st_size);
    // Whole nanoseconds in one integer: 2 s and 5 ns become 2000000005.
    id->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

class FileSource final : public KEXByteSource {
public:
    FileSource(std::string path, FILE* f, uint64_t size)
        : KEXByteSource(std::move(path))
        , file_(f)
        , size_(size)
    {
        has_identity_ = IdentityOf(f, &identity_);
    }
    bool Identity(KEXFileIdentity* id) const override
    {
        if (has_identity_)
            *id = identity_;
        return has_identity_;
    }
    bool Suspend() override
    {
        if (!has_identity_)
            return false; // without an identity a reopened file could not be checked
        // From here until Resume, Read returns 0 and Seek returns false, while Tell, Size and
        // Identity still answer from the stored fields.
        file_.reset();
        return true;
    }
    void Resume() override
    {
        if (file_)
            return;
        FILE* f = std::fopen(Name().c_str(), "rb");
        if (!f) {
            kexplat::SetLastErrorFromErrno();
            KEX_RAISE(-1, "File '%s' cannot be opened again", Name().c_str());
        }
        // Holds the new file until it has passed the check; if the check raises, it is closed and
        // the source stays suspended.
        std::unique_ptr<FILE, FileCloser> owner(f);
        KEXFileIdentity now;
        if (!IdentityOf(f, &now) || !(now == identity_))
            KEX_RAISE(-1, "File '%s' changed since it was opened", Name().c_str());
        file_ = std::move(owner);
        // The position from before Suspend is not restored, so the caller must Seek before reading
        // on.
        pos_ = 0;
    }
    size_t Read(void* buffer, size_t n) override
    {
        if (!file_)
            return 0;
        size_t got = std::fread(buffer, 1, n, file_.get());
        pos_ += got;
        return got;
    }
    bool Seek(uint64_t position) override
    {
        // The INT64_MAX test keeps the cast to a signed off_t below from turning negative.
        if (!file_ || position > size_ || position > uint64_t(INT64_MAX))
            return false;
        if (fseeko(file_.get(), off_t(position), SEEK_SET) != 0)
            return false;
        pos_ = position;
        return true;
    }
    uint64_t Tell() const override { return pos_; }
    uint64_t Size() const override { return size_; }

private:
    std::unique_ptr<FILE, FileCloser> file_;
    uint64_t size_;
    uint64_t pos_ = 0;
    KEXFileIdentity identity_;
    bool has_identity_ = false;
};

class ViewSource : public KEXByteSource {
public:
    ViewSource(std::string name, const uint8_t* data, size_t size)
        : KEXByteSource(std::move(name))
        , data_(data)
        , size_(size)
    {
    }
    size_t Read(void* buffer, size_t n) override
    {
        // Seek and Read keep pos_ at or below size_, so the subtraction cannot wrap. With size 10,
        // position 8 and n 5, 2 bytes are copied; at the end, 0.
        size_t got = std::min<uint64_t>(n, size_ - pos_);
        if (got)
            std::memcpy(buffer, data_ + pos_, got);
        pos_ += got;
        return got;
    }
    bool Seek(uint64_t position) override
    {
        if (position > size_)
            return false;
        pos_ = position;
        return true;
    }
    uint64_t Tell() const override { return pos_; }
    uint64_t Size() const override { return size_; }

protected:
    void Rebind(const uint8_t* data, size_t size)
    {
        data_ = data;
        size_ = size;
    }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t pos_ = 0;
};

class OwnedSource final : public ViewSource {
public:
    // The base class is constructed before bytes_ exists, so it starts with an empty view and is
    // pointed at the vector once that has been filled.
    OwnedSource(std::string name, std::vector<uint8_t> bytes)
        : ViewSource(std::move(name), nullptr, 0)
        , bytes_(std::move(bytes))
    {
        Rebind(bytes_.data(), bytes_.size());
    }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace

std::unique_ptr<KEXByteSource> OpenFileSource(const std::string& path)
{
    std::string p = path;
    // The converted path also becomes the source's name, which Resume opens again.
    std::replace(p.begin(), p.end(), '\\', '/');
    // Opened without waiting (a FIFO would wait for a writer), and only a regular file is read:
    // pipes, devices and directories are not image files.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        kexplat::SetLastErrorFromErrno();
        return nullptr;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int why = errno ? errno : EINVAL;
        ::close(fd);
        errno = S_ISREG(st.st_mode) ? why : EINVAL;
        kexplat::SetLastErrorFromErrno();
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK was wanted only for the open, so it is cleared before stdio takes the descriptor.
    // Once fdopen succeeds, closing the FILE closes the descriptor too; until then it must be
    // closed by hand.
    FILE* f = flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        kexplat::SetLastErrorFromErrno();
        return nullptr;
    }
    std::unique_ptr<FILE, FileCloser> owner(f);
    // The size is measured by seeking to the end; the seek back to 0 matches the position a new
    // source reports.
    if (fseeko(f, 0, SEEK_END) != 0) {
        kexplat::SetLastErrorFromErrno();
        return nullptr;
    }
    off_t end = ftello(f);
    if (end < 0 || fseeko(f, 0, SEEK_SET) != 0) {
        // Pipes and directories have no size; they are not image files.
        if (!errno)
            errno = EINVAL;
        kexplat::SetLastErrorFromErrno();
        return nullptr;
    }
    return std::make_unique<FileSource>(p, owner.release(), uint64_t(end));
}

std::unique_ptr<KEXByteSource> MemorySource(std::vector<uint8_t> bytes, std::string name)
{
    return std::make_unique<OwnedSource>(std::move(name), std::move(bytes));
}

std::unique_ptr<KEXByteSource> MemoryViewSource(const void* data, size_t size, std::string name)
{
    return std::make_unique<ViewSource>(std::move(name), static_cast<const uint8_t*>(data), size);
}
