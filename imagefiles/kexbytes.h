#pragma once
// KEXByteSource: where a reader takes its bytes from. Readers never open files by name
// themselves, so that tests and fuzzers can hand them memory, and so that one reader serves
// a file, a buffer or anything else with the same code.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
