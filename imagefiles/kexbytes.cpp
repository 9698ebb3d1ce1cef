#include "imagefiles/kexbytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

class FileSource final : public KEXByteSource {
public:
    FileSource(std::string path, FILE* f, uint64_t size)
        : KEXByteSource(std::move(path))
        , file_(f)
        , size_(size)
    {
    }
    size_t Read(void* buffer, size_t n) override
    {
        size_t got = std::fread(buffer, 1, n, file_.get());
        pos_ += got;
        return got;
    }
    bool Seek(uint64_t position) override
    {
        if (position > size_ || position > uint64_t(INT64_MAX))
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
    std::replace(p.begin(), p.end(), '\\', '/');
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) {
        kexplat::SetLastErrorFromErrno();
        return nullptr;
    }
    std::unique_ptr<FILE, FileCloser> owner(f);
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
