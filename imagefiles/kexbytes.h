#pragma once
// KEXByteSource: where a reader takes its bytes from. Readers never open files by name
// themselves, so that tests and fuzzers can hand them memory, and so that one reader serves
// a file, a buffer or anything else with the same code.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What identifies a file's content as it was opened: a file replaced, rewritten or touched
// since has another identity.
struct KEXFileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const KEXFileIdentity&) const = default;
};

class KEXByteSource {
public:
    virtual ~KEXByteSource();
    // Reads up to n bytes at the current position; returns the count read (0 at the end or on
    // failure) and advances the position by it.
    virtual size_t Read(void* buffer, size_t n) = 0;
    // Moves to an absolute position; false when it lies beyond the end or the seek fails.
    virtual bool Seek(uint64_t position) = 0;
    virtual uint64_t Tell() const = 0;
    virtual uint64_t Size() const = 0;
    // The path of a file source, or the name given to a memory source.
    const std::string& Name() const { return name_; }

    // A file source's identity; false for sources that are not files.
    virtual bool Identity(KEXFileIdentity*) const { return false; }
    // Gives the descriptor back while the source is not used (a pool of open files keeps only a
    // few open); false when the source cannot be reopened, and then it stays open.
    virtual bool Suspend() { return false; }
    // Opens a suspended source again. Raises KEXError "File '%s' cannot be opened again" when
    // it is gone and "File '%s' changed since it was opened" when it is no longer the same file
    // (device, inode, size, modification time). Nothing happens to a source that is open.
    virtual void Resume() { }

protected:
    explicit KEXByteSource(std::string name)
        : name_(std::move(name))
    {
    }

private:
    std::string name_;
};

// A file opened for reading, or null when it cannot be opened (kexplat::GetLastError() tells
// why). A "\" in the path is read as "/".
std::unique_ptr<KEXByteSource> OpenFileSource(const std::string& path);
// A copy of the bytes, owned by the source.
std::unique_ptr<KEXByteSource> MemorySource(std::vector<uint8_t> bytes, std::string name = "<memory>");
// A view of bytes that the caller keeps alive (fuzzers, tests).
std::unique_ptr<KEXByteSource> MemoryViewSource(const void* data, size_t size, std::string name = "<memory>");
