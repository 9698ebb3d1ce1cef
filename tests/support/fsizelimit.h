#pragma once
// A full disk for the length of a scope: files of this process cannot grow past `bytes` (writes
// beyond fail with EFBIG instead of raising SIGXFSZ). Works for root too, unlike a read-only
// directory.
#include <csignal>
#include <sys/resource.h>

namespace kextest {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
        : previous_(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        small.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    void (*previous_)(int);
    rlimit old_ {};
    bool ok_ = false;
};

} // namespace kextest
