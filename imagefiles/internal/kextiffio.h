#pragma once
// The one boundary to libtiff. Every TIFF handle of the library is opened here with its own
// error and warning handlers (TIFFOpenOptions), which pass libtiff's messages to the traces
// ("*** ERROR" and "* WARNING" with libtiff's module name) and keep the last error text on the
// handle, so that callers can name it in the KEXError they raise. Nothing here throws through
// libtiff: the handlers only record.
#include <tiffio.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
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

// Read handles over files share a small pool of open files: beyond the limit, the least
// recently used handle that nothing is using is closed (its TIFF and its descriptor), and it is
// opened again when next used, after checking that the file is still the one that was opened.
// 32 keeps a browser over hundreds of files far below the descriptor limit (1024 by default)
// while the files of a viewer's working set (the page shown, its levels, the thumbnails being
// drawn) stay open. Handles over memory and write handles are not pooled.
int OpenFileLimit();
void SetOpenFileLimit(int files); // at least 1; for tests
int OpenPooledFiles(); // read handles over files that are open now

class TiffHandle {
public:
    // A use of the handle: while it lasts the handle is open (opened again if the pool closed
    // it), stays open, and no other thread uses it. Raises KEXError "File '%s' changed since it
    // was opened" (or "cannot be opened again", or libtiff's refusal) when a closed handle
    // cannot be reopened on the same file.
    class Use {
    public:
        explicit Use(TiffHandle& h);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        TIFF* get() const { return h_.tif_; }

    private:
        TiffHandle& h_;
        std::unique_lock<std::recursive_mutex> lock_;
    };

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

    // The libtiff handle; a pooled handle that was closed is opened again (callers on more than
    // one thread, or across other handles' uses, take a Use instead).
    TIFF* get();
    // Whether the file is open now (a pooled handle may be closed between uses).
    bool IsOpen() const { return tif_ != nullptr; }
    bool Pooled() const { return pooled_; }
    bool FileIdentity(KEXFileIdentity* id) const { return source_ && source_->Identity(id); }
    const std::string& Name() const { return name_; }
    // Messages libtiff reported through this handle.
    const std::string& LastError() const { return last_error_; }
    // Whether libtiff dropped the ColorMap of the directory at `offset` as unreadable (it then
    // reads an 8-bit palette page as grey, with a warning only).
    bool ColormapDropped(uint64_t offset) const
    {
        std::lock_guard<std::mutex> lock(dropped_mutex_);
        for (uint64_t o : colormap_dropped_)
            if (o == offset)
                return true;
        return false;
    }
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
    void OnMessage(bool error, const char* module, const char* text, TIFF* tif = nullptr);

private:
    friend struct TiffPool;
    TiffHandle() = default;
    static std::unique_ptr<TiffHandle> Finish(std::unique_ptr<TiffHandle> h, TIFF* tif);
    TIFF* OpenClient();
    void Reopen(); // with the pool's lock held
    void Park(); // likewise

    struct MemorySink;
    std::unique_ptr<KEXByteSource> source_;
    std::recursive_mutex use_mutex_;
    int uses_ = 0;
    bool pooled_ = false; // a read handle over a file: the pool may close it between uses
    bool parked_ = false; // closed by the pool
    std::list<TiffHandle*>::iterator in_pool_;
    std::unique_ptr<MemorySink> sink_;
    std::string name_;
    std::string last_error_;
    mutable std::mutex dropped_mutex_;
    std::vector<uint64_t> colormap_dropped_;
    int errors_ = 0;
    TIFF* tif_ = nullptr;
};

} // namespace kextiff
