#pragma once
// The one boundary to libtiff. Every TIFF handle of the library is opened here with its own
// error and warning handlers (TIFFOpenOptions), which pass libtiff's messages to the traces
// ("*** ERROR" and "* WARNING" with libtiff's module name) and keep the last error text on the
// handle, so that callers can name it in the KEXError they raise. Nothing here throws through
// libtiff: the handlers only record.
#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/kexbytes.h"

namespace kextiff {

// The name libtiff's codec has for a Compression value ("LZW", "Deflate", ...).
const char* CompressionName(uint32_t compression);

// The largest single allocation libtiff may make for one handle (strips, tiles, tag arrays).
// The fuzzers lower it; images whose strips need more are refused as unsupported.
uint64_t MemoryLimit();
void SetMemoryLimit(uint64_t bytes);

class TiffHandle {
public:
    // Reads from a byte source; null when libtiff refuses the data (LastOpenError() tells why).
    static std::unique_ptr<TiffHandle> OpenRead(std::unique_ptr<KEXByteSource> source);
    // Opens a file for writing ("w", "w8" for BigTIFF) or appending ("a"); null on failure.
    static std::unique_ptr<TiffHandle> OpenWrite(const std::string& path, const char* mode);
    // A TIFF written into memory, in big- or little-endian byte order: the writer encodes each
    // strip or tile through one of these on its own thread. Null on failure.
    // `storage` (emptied, its capacity kept) holds what is written, so that callers can reuse
    // buffers; MemoryBytes gives it back.
    static std::unique_ptr<TiffHandle> OpenMemoryWrite(bool big_endian, std::vector<uint8_t> storage = {});
    // The error text of the last failed open on this thread.
    static const std::string& LastOpenError();

    ~TiffHandle();
    TiffHandle(const TiffHandle&) = delete;
    TiffHandle& operator=(const TiffHandle&) = delete;

    TIFF* get() const { return tif_; }
    const std::string& Name() const { return name_; }
    // Messages libtiff reported through this handle.
    const std::string& LastError() const { return last_error_; }
    int ErrorCount() const { return errors_; }
    void ClearErrors()
    {
        last_error_.clear();
        errors_ = 0;
    }
    // Passes a message of our own through the same route as libtiff's ("*** ERROR").
    void ReportError(const char* module, const std::string& text);

    // Closes the handle and flushes what is pending; false when libtiff reported an error
    // while doing so or at any time since the last ClearErrors.
    bool Close();

    // Frees the handle without writing what is pending (a page that is being abandoned, or a
    // memory handle whose strip has been taken).
    void Discard();

    // The bytes written so far into a memory handle (empty for a file handle).
    std::vector<uint8_t>& MemoryBytes();

    // Makes the directory at `offset` current unless it already is. libtiff resets its
    // pseudo-tags (JPEGCOLORMODE, SGILOGDATAFMT) whenever it reads a directory, so callers
    // that use them set them again when this returns true ("switched").
    // Returns false when the directory cannot be read.
    bool SelectDirectory(uint64_t offset, bool* switched = nullptr);

    // Internal: the handlers' entry points.
    void OnMessage(bool error, const char* module, const char* text);

private:
    TiffHandle() = default;
    static std::unique_ptr<TiffHandle> Finish(std::unique_ptr<TiffHandle> h, TIFF* tif);

    struct MemorySink;
    std::unique_ptr<KEXByteSource> source_;
    std::unique_ptr<MemorySink> sink_;
    std::string name_;
    std::string last_error_;
    int errors_ = 0;
    TIFF* tif_ = nullptr;
};

} // namespace kextiff
