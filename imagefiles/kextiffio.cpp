/*
 * Opens TIFF files through libtiff for reading from a byte source and for writing to a path or
 * into memory, and gathers libtiff's messages in the handle they belong to. Read handles whose
 * source has an identity share one process-wide list, most recently used first. When more than the
 * limit are open, idle ones at the back are parked: their TIFF is closed and their source
 * suspended until the next Use reopens them. A Use locks its handle first and the pool second, and
 * code that keeps a TIFF pointer while other handles open needs one.
 */
#include "imagefiles/internal/kextiffio.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/kexerror.h"

namespace kextiff {

namespace {

// Passed to libtiff at each open, so a change reaches a handle already open only if it is parked
// and reopened.
uint64_t g_memory_limit = uint64_t(1) << 30;
// Per thread, so the reason must be read on the thread whose open failed; a later successful open
// does not clear it.
thread_local std::string t_open_error;

// Messages of a handle that does not exist yet (during the open) land in the handle object
// that is being made, which the options carry as user data.
int ErrorHandler(TIFF* tif, void* user, const char* module, const char* fmt, va_list ap)
{
    std::string text = KexVFormat(fmt, ap);
    static_cast<TiffHandle*>(user)->OnMessage(true, module, text.c_str(), tif);
    return 1; // handled: the process-wide handler stays silent
}

int WarningHandler(TIFF* tif, void* user, const char* module, const char* fmt, va_list ap)
{
    std::string text = KexVFormat(fmt, ap);
    static_cast<TiffHandle*>(user)->OnMessage(false, module, text.c_str(), tif);
    return 1;
}

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* o) const
    {
        if (o)
            TIFFOpenOptionsFree(o);
    }
};
using OptionsPtr = std::unique_ptr<TIFFOpenOptions, OptionsDeleter>;

// libtiff copies the settings when it opens, so the options can be freed right after. It also
// keeps the pointer h, so the handle must stay at its address until the TIFF is closed.
OptionsPtr MakeOptions(TiffHandle* h)
{
    OptionsPtr opts(TIFFOpenOptionsAlloc());
    if (!opts)
        KEX_RAISE_OOM("TIFF: Out of mem");
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), ErrorHandler, h);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), WarningHandler, h);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(g_memory_limit));
    return opts;
}

// Client procedures over a KEXByteSource (read only).
tmsize_t SourceRead(thandle_t h, void* buf, tmsize_t n)
{
    if (n <= 0)
        return 0;
    return tmsize_t(static_cast<KEXByteSource*>(h)->Read(buf, size_t(n)));
}
tmsize_t SourceWrite(thandle_t, void*, tmsize_t)
{
    return 0;
}
toff_t SourceSeek(thandle_t h, toff_t off, int whence)
{
    auto* s = static_cast<KEXByteSource*>(h);
    uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->Tell() : s->Size();
    // toff_t is unsigned, so a backward offset arrives wrapped and the cast recovers it. In a
    // source of 100 bytes, SEEK_END with -8 gives 92, while -101 is refused.
    int64_t soff = int64_t(off);
    if (whence != SEEK_SET && soff < 0 && uint64_t(-soff) > base)
        return toff_t(-1);
    uint64_t target = whence == SEEK_SET ? off : base + soff;
    if (!s->Seek(target))
        return toff_t(-1);
    return target;
}
// Closing the TIFF leaves the source or sink alone: the handle owns it, and a parked handle opens
// the same source again.
int SourceClose(thandle_t)
{
    return 0;
}
toff_t SourceSize(thandle_t h)
{
    return static_cast<KEXByteSource*>(h)->Size();
}
int NoMap(thandle_t, void**, toff_t*)
{
    return 0;
}
void NoUnmap(thandle_t, void*, toff_t)
{
}

} // namespace

// The list holds plain pointers and owns nothing, so a pooled handle must leave it before it dies.
// Parked handles are not in it, and their in_pool_ must not be used.
struct TiffPool {
    std::mutex mutex;
    std::list<TiffHandle*> open; // most recently used first
    int limit = 32;

    static TiffPool& Get()
    {
        static TiffPool* pool = new TiffPool(); // never destroyed: handles may outlive statics
        return *pool;
    }
    // Closes least recent handles that are not in use while more than the limit are open.
    void Shrink(const TiffHandle* keep)
    {
        // The caller holds the mutex. The step back comes first because end() is no element, and
        // erase returns the following one, so the next step reaches the entry before it. With
        // limit 2 and idle handles A, B, C, only C is parked; if all are in use, the list stays
        // over the limit.
        for (auto it = open.end(); int(open.size()) > limit && it != open.begin();) {
            --it;
            TiffHandle* h = *it;
            if (h == keep || h->uses_ > 0)
                continue;
            it = open.erase(it);
            h->Park();
        }
    }
};

int OpenFileLimit()
{
    TiffPool& pool = TiffPool::Get();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.limit;
}

void SetOpenFileLimit(int files)
{
    TiffPool& pool = TiffPool::Get();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // A limit below 1 becomes 1. Lowering it parks idle handles at once; raising it reopens none.
    pool.limit = std::max(files, 1);
    pool.Shrink(nullptr);
}

int OpenPooledFiles()
{
    TiffPool& pool = TiffPool::Get();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return int(pool.open.size());
}

struct TiffHandle::MemorySink {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;

    static tmsize_t Read(thandle_t h, void* buf, tmsize_t n)
    {
        auto* s = static_cast<MemorySink*>(h);
        if (n <= 0 || s->pos >= s->bytes.size())
            return 0;
        size_t k = std::min<size_t>(size_t(n), s->bytes.size() - size_t(s->pos));
        std::memcpy(buf, s->bytes.data() + s->pos, k);
        s->pos += k;
        return tmsize_t(k);
    }
    static tmsize_t Write(thandle_t h, void* buf, tmsize_t n)
    {
        auto* s = static_cast<MemorySink*>(h);
        if (n <= 0)
            return 0;
        const uint64_t end = s->pos + uint64_t(n);
        const uint8_t* p = static_cast<const uint8_t*>(buf);
        if (s->pos == s->bytes.size()) {
            s->bytes.insert(s->bytes.end(), p, p + n); // appending: nothing to clear first
        } else {
            // A write after a seek past the end fills the gap with zeros: with 10 bytes held, pos
            // 20 and n 4, the size becomes 24 and bytes 10 to 19 are zero.
            if (end > s->bytes.size())
                s->bytes.resize(size_t(end));
            std::memcpy(s->bytes.data() + s->pos, p, size_t(n));
        }
        s->pos = end;
        return n;
    }
    static toff_t Seek(thandle_t h, toff_t off, int whence)
    {
        auto* s = static_cast<MemorySink*>(h);
        const int64_t base = whence == SEEK_SET ? 0
            : whence == SEEK_CUR                ? int64_t(s->pos)
                                                : int64_t(s->bytes.size());
        const int64_t target = base + int64_t(off);
        if (target < 0)
            return toff_t(-1);
        // A position past the end is accepted; the bytes grow only when something is written
        // there.
        s->pos = uint64_t(target);
        return s->pos;
    }
    static toff_t Size(thandle_t h) { return static_cast<MemorySink*>(h)->bytes.size(); }
};

uint64_t MemoryLimit()
{
    return g_memory_limit;
}
void SetMemoryLimit(uint64_t bytes)
{
    g_memory_limit = bytes;
}

const std::string& TiffHandle::LastOpenError()
{
    return t_open_error;
}

void TiffHandle::OnMessage(bool error, const char* module, const char* text, TIFF* tif)
{
    // Read while the directory is: its offset is already the current one.
    if (tif && std::strstr(text, "\"ColorMap\"")) {
        // Found by the message's wording, in errors and warnings alike. The offset is recorded so
        // that only this directory is marked, and it can be listed more than once.
        std::lock_guard<std::mutex> lock(dropped_mutex_);
        colormap_dropped_.push_back(TIFFCurrentDirOffset(tif));
    }
    const char* name = module && *module ? module : "TIFF";
    // The text goes in as an argument, not as the format, because it may contain percent signs.
    Trace(error ? "*** ERROR" : "* WARNING", name, "%s", text);
    if (error) {
        // Warnings are only traced; errors are also counted, and that count decides what Close()
        // returns.
        last_error_ = text;
        ++errors_;
    }
}

void TiffHandle::ReportError(const char* module, const std::string& text)
{
    OnMessage(true, module, text.c_str());
}

std::unique_ptr<TiffHandle> TiffHandle::Finish(std::unique_ptr<TiffHandle> h, TIFF* tif)
{
    if (!tif) {
        // The reason is copied out here because the handle holding it is destroyed on return.
        t_open_error = h->last_error_.empty() ? "cannot open" : h->last_error_;
        return nullptr;
    }
    h->tif_ = tif;
    return h;
}

TIFF* TiffHandle::OpenClient()
{
    OptionsPtr opts = MakeOptions(this);
    // "m": no memory mapping, so a file that changes or shrinks under the reader gives read
    // errors rather than a bus error.
    return TIFFClientOpenExt(name_.c_str(), "rm", source_.get(), SourceRead, SourceWrite, SourceSeek,
        SourceClose, SourceSize, NoMap, NoUnmap, opts.get());
}

std::unique_ptr<TiffHandle> TiffHandle::OpenRead(std::unique_ptr<KEXByteSource> source)
{
    std::unique_ptr<TiffHandle> h(new TiffHandle());
    h->name_ = source->Name();
    h->source_ = std::move(source);
    TIFF* tif = h->OpenClient();
    h = Finish(std::move(h), tif);
    KEXFileIdentity id;
    // A source without an identity stays out of the pool, so it is never parked.
    if (h && h->source_->Identity(&id)) {
        TiffPool& pool = TiffPool::Get();
        std::lock_guard<std::mutex> lock(pool.mutex);
        h->pooled_ = true;
        pool.open.push_front(h.get());
        h->in_pool_ = pool.open.begin();
        // The new handle has no Use yet, so it is passed as the one to keep; otherwise it could be
        // parked at once when all others are busy.
        pool.Shrink(h.get());
    }
    return h;
}

// Runs under the pool mutex, after the handle has left the list. TIFF pointers handed out earlier
// become invalid, and the current directory is forgotten.
void TiffHandle::Park()
{
    if (tif_)
        TIFFClose(tif_);
    tif_ = nullptr;
    source_->Suspend();
    parked_ = true;
}

void TiffHandle::Reopen()
{
    source_->Resume(); // raises when the file is gone or is another file now
    TIFF* tif = OpenClient();
    // On failure the handle stays parked and outside the list, so the next Use tries again.
    if (!tif) {
        source_->Suspend();
        KEX_RAISE(-1, "Invalid or Corrupted TIFF: '%s'", name_.c_str());
    }
    tif_ = tif;
    parked_ = false;
}

TIFF* TiffHandle::get()
{
    if (parked_) {
        // This Use ends on return, so it does not keep the handle open for the caller.
        Use use(*this);
        return tif_;
    }
    if (pooled_) {
        TiffPool& pool = TiffPool::Get();
        std::lock_guard<std::mutex> lock(pool.mutex);
        // splice moves the node without invalidating in_pool_.
        if (in_pool_ != pool.open.begin())
            pool.open.splice(pool.open.begin(), pool.open, in_pool_);
    }
    return tif_;
}

// Holds the handle's own mutex for its whole life, so one thread at a time uses the TIFF. If
// Reopen raises, the count and the list are still untouched.
TiffHandle::Use::Use(TiffHandle& h)
    : h_(h)
    , lock_(h.use_mutex_)
{
    if (!h.pooled_)
        return;
    TiffPool& pool = TiffPool::Get();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (h.parked_) {
        h.Reopen();
        pool.open.push_front(&h);
        h.in_pool_ = pool.open.begin();
    } else if (h.in_pool_ != pool.open.begin()) {
        pool.open.splice(pool.open.begin(), pool.open, h.in_pool_);
    }
    ++h.uses_;
    pool.Shrink(&h);
}

TiffHandle::Use::~Use()
{
    if (!h_.pooled_)
        return;
    TiffPool& pool = TiffPool::Get();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // Nothing is parked here; a pool over its limit shrinks at the next pooled open or Use.
    --h_.uses_;
}

// Written files do not join the pool, since parking would close them halfway through.
std::unique_ptr<TiffHandle> TiffHandle::OpenWrite(const std::string& path, const char* mode)
{
    std::unique_ptr<TiffHandle> h(new TiffHandle());
    h->name_ = path;
    OptionsPtr opts = MakeOptions(h.get());
    TIFF* tif = TIFFOpenExt(path.c_str(), mode, opts.get());
    return Finish(std::move(h), tif);
}

std::unique_ptr<TiffHandle> TiffHandle::OpenMemoryWrite(bool big_endian, std::vector<uint8_t> storage)
{
    std::unique_ptr<TiffHandle> h(new TiffHandle());
    h->name_ = "memory";
    h->sink_ = std::make_unique<MemorySink>();
    h->sink_->bytes = std::move(storage);
    // Only the capacity of the passed storage is reused; its contents are dropped.
    h->sink_->bytes.clear();
    OptionsPtr opts = MakeOptions(h.get());
    TIFF* tif
        = TIFFClientOpenExt(h->name_.c_str(), big_endian ? "wbm" : "wlm", h->sink_.get(), MemorySink::Read,
            MemorySink::Write, MemorySink::Seek, SourceClose, MemorySink::Size, NoMap, NoUnmap, opts.get());
    return Finish(std::move(h), tif);
}

// The bytes are complete only after Close() has flushed the directory, and they remain available
// then.
std::vector<uint8_t>& TiffHandle::MemoryBytes()
{
    if (!sink_)
        KEX_RAISE(-1, "TIFF: '%s' is not written into memory", name_.c_str());
    return sink_->bytes;
}

TiffHandle::~TiffHandle()
{
    // Leaving the pool comes before closing, so that another thread's Shrink cannot park this
    // handle meanwhile.
    if (pooled_) {
        TiffPool& pool = TiffPool::Get();
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (!parked_)
            pool.open.erase(in_pool_);
        parked_ = false;
        pooled_ = false;
    }
    if (tif_)
        TIFFClose(tif_);
}

bool TiffHandle::Close()
{
    if (pooled_) {
        TiffPool& pool = TiffPool::Get();
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (!parked_)
            pool.open.erase(in_pool_);
        parked_ = false;
        pooled_ = false;
    }
    if (tif_) {
        TIFF* t = tif_;
        tif_ = nullptr;
        // TIFFClose flushes pending data and the directory; its failures come through the
        // error handler.
        TIFFClose(t);
    }
    // Counts errors since the handle was made, so an early one still gives false after a clean
    // flush. A second call returns the same answer.
    return errors_ == 0;
}

void TiffHandle::Discard()
{
    if (!tif_)
        return;
    TIFF* t = tif_;
    tif_ = nullptr;
    // TIFFCleanup frees the TIFF without flushing or calling the close procedure, so both values
    // must be fetched before it.
    TIFFCloseProc close = TIFFGetCloseProc(t);
    thandle_t data = TIFFClientdata(t);
    TIFFCleanup(t);
    if (close)
        close(data);
}

bool TiffHandle::SelectDirectory(uint64_t offset, bool* switched)
{
    if (switched)
        *switched = false;
    if (!tif_ && !get())
        return false;
    // Avoids reading the directory again. A reopened handle stands at its first directory, so
    // another offset is selected anew and reported through switched.
    if (TIFFCurrentDirOffset(tif_) == offset)
        return true;
    if (!TIFFSetSubDirectory(tif_, offset))
        return false;
    if (switched)
        *switched = true;
    return true;
}

} // namespace kextiff
