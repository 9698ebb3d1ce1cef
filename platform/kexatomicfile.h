#pragma once
// Replacing a file atomically. An AtomicFile is opened for a target path: it creates a temporary
// beside the target, exclusively and never through a symbolic link, and the writer fills that.
// Commit flushes and syncs the temporary, renames it over the target and syncs the directory,
// so the target is at every moment either the old file or the whole new one. A temporary that is
// not committed (a failed write, an exception, an early return) is removed by the destructor.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/kexplat.h"

namespace kexplat {

// The i-th safe temporary name of a saved file (i from 0 to 255): its directory and name without
// the extension, then ".~%02x" with i.
KEXPLAT_API std::string SafeTempCandidate(const std::string& path, unsigned i);

// Creates the first safe temporary name of path that names nothing, empty, exclusively (a link
// or a directory in its place counts as taken) and with `mode` narrowed by the umask. Returns the
// name and the open descriptor in *fd, or "" with errno set (EEXIST when all 256 are taken).
KEXPLAT_API std::string CreateSafeTemp(const std::string& path, mode_t mode, int* fd);

class KEXPLAT_API AtomicFile {
public:
    enum class Naming {
        SafeTemp, // the safe temporary names of saved files (SafeTempCandidate)
        Unique // target + "." + six random characters
    };
    struct Options {
        Naming naming = Naming::SafeTemp;
        // The new file's permissions, narrowed by the umask unless exact_mode is set (for keeping
        // the mode of the file that is replaced).
        mode_t mode = 0644;
        bool exact_mode = false;
        // Told the temporary's name when it has been created, and again when it is gone (renamed
        // over the target or removed); the library's temporary-file records use these.
        std::function<void(const std::string&)> created;
        std::function<void(const std::string&)> gone;
    };

    AtomicFile() = default;
    // The target's "\\" separators are read as "/". A target that is a symbolic link is replaced by
    // the new file (the link's destination stays as it is); a writer that means to replace the
    // destination resolves the link first.
    explicit AtomicFile(const std::string& target);
    AtomicFile(const std::string& target, Options options);
    ~AtomicFile();
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // True while the temporary exists and is neither committed nor discarded.
    bool IsOpen() const { return owns_temp_ && fd_ >= 0; }
    explicit operator bool() const { return IsOpen(); }
    bool Committed() const { return committed_; }
    // The errno value of the last failure (0 for none); errno and the last-error code are also set.
    int Error() const { return error_; }
    // The last failure in words; when every safe temporary name beside the target is taken, the
    // cause ("256 leftover temporary files beside o.tif (o.~00 ... o.~ff)").
    std::string ErrorText() const;

    const std::string& Target() const { return target_; }
    // The temporary's path, for libraries that open files by name. Such a library may truncate and
    // rewrite it, or even rename another file over it; Commit syncs whatever regular file carries
    // the name then, and refuses a link. After a failed creation: the name that could not be made.
    const std::string& TempPath() const { return temp_; }
    int Fd() const { return fd_; }
    // A stdio stream over the temporary, made on the first call and owned here (never fclose it);
    // null when the file is not open or the stream cannot be made.
    FILE* Stream();
    // Writes all of the bytes at the current position (through the stream once there is one).
    bool Write(const void* data, size_t size);
    bool Write(std::string_view data) { return Write(data.data(), data.size()); }

    // Flushes and syncs the temporary, renames it over the target and syncs the directory. False,
    // with Error() set, when any step before the rename fails: the temporary is removed then and
    // the target stays as it was. Syncing the directory after the rename is done as far as the
    // directory can be opened; the new file is in place either way.
    bool Commit();
    // Removes the temporary (what the destructor does to one not committed).
    void Discard();

private:
    bool Fail(int code);
    void CloseHandles();
    void RemoveTemp();

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    FILE* stream_ = nullptr;
    int error_ = 0;
    bool committed_ = false;
    bool owns_temp_ = false;
    bool names_exhausted_ = false;
    int ticket_ = -1; // the record that a signal handler removes the temporary by
    std::function<void(const std::string&)> gone_;
};

} // namespace kexplat
