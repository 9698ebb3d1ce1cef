#include "foundation/kexfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/kexatomicfile.h"
#include "platform/kexplat.h"
#include "platform/kextempguard.h"

namespace {

// Files this process created with TempFileName or asked for with SafeTempName. Removing only
// these never touches other programs' files or another running instance's live files.
// Each name also has its record in the signal-time registry (kexplat::RecordTemporary), so that
// an interrupted process removes it too.
class TempRegistry {
public:
    void insert(const std::string& name)
    {
        if (files_.count(name))
            return;
        files_[name] = kexplat::RecordTemporary(name);
    }
    void erase(const std::string& name)
    {
        auto it = files_.find(name);
        if (it == files_.end())
            return;
        kexplat::ForgetTemporary(it->second);
        files_.erase(it);
    }
    void clear()
    {
        for (const auto& f : files_)
            kexplat::ForgetTemporary(f.second);
        files_.clear();
    }
    auto begin() const { return files_.begin(); }
    auto end() const { return files_.end(); }

private:
    std::map<std::string, int> files_;
};

TempRegistry& Registry()
{
    static TempRegistry files;
    return files;
}

} // namespace

std::string FileNameWithExtension(const std::string& path)
{
    std::string p = kexplat::NormalizeSlashes(path);
    size_t slash = p.find_last_of('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // A drive prefix such as "C:" carries no name.
    if (name.size() >= 2 && name[1] == ':' && slash == std::string::npos)
        name = name.substr(2);
    return name;
}

std::string TempDirectory()
{
    std::string dir = kexplat::TempDirectoryPath();
    if (dir.empty() || dir.size() > 259 || !IsDirectory(dir)) {
        kexplat::SetLastError(ENOENT);
        return {};
    }
    return dir;
}

std::string TempFileName()
{
    std::string dir = TempDirectory();
    if (dir.empty())
        return {};
    std::string tmpl = dir + "/KEXXXXXXX";
    kexplat::TemporaryCreation held; // made and recorded before a signal can end the process
    // mkstemp creates the file atomically with O_EXCL and mode 0600.
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        kexplat::SetLastErrorFromErrno();
        return {};
    }
    close(fd);
    Registry().insert(kexplat::AbsolutePath(tmpl));
    return tmpl;
}

bool IsRegularFile(const std::string& path)
{
    struct stat st { };
    return stat(kexplat::NormalizeSlashes(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string FileOpenFailure(const std::string& path)
{
    const std::string name = kexplat::NormalizeSlashes(path);
    struct stat st { };
    if (stat(name.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return std::strerror(EISDIR);
    if (access(name.c_str(), R_OK) != 0)
        return std::strerror(errno);
    return "";
}

ReadResult ReadRegularFile(const std::string& path, uint64_t maxBytes, std::string& bytes)
{
    bytes.clear();
    int fd = open(kexplat::NormalizeSlashes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        kexplat::SetLastErrorFromErrno();
        return ReadResult::CannotOpen;
    }
    struct stat st { };
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
        && static_cast<uint64_t>(st.st_size) <= maxBytes) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
    }
    close(fd);
    return bytes.empty() ? ReadResult::NotReadable : ReadResult::Ok;
}

bool IsDirectory(const std::string& path)
{
    struct stat st { };
    return stat(kexplat::NormalizeSlashes(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string SafeTempName(const std::string& path)
{
    // Created atomically and exclusively, so the saver never writes through a link planted in its
    // place; the naming is the one AtomicFile gives saved files' temporaries.
    int fd = -1;
    kexplat::TemporaryCreation held;
    std::string name = kexplat::CreateSafeTemp(path, 0644, &fd);
    if (fd < 0) {
        if (errno != EEXIST)
            kexplat::SetLastErrorFromErrno();
        return {};
    }
    close(fd);
    Registry().insert(kexplat::AbsolutePath(name));
    return name;
}

AtomicFile SaveAtomically(const std::string& path, mode_t mode)
{
    AtomicFile::Options options;
    options.naming = AtomicFile::Naming::SafeTemp;
    options.mode = mode;
    // The record is the absolute name taken at creation, so it is dropped even if the current
    // directory changes before the temporary is gone.
    auto recorded = std::make_shared<std::string>();
    options.created = [recorded](const std::string& temp) {
        *recorded = kexplat::AbsolutePath(temp);
        Registry().insert(*recorded);
    };
    options.gone = [recorded](const std::string&) { Registry().erase(*recorded); };
    return AtomicFile(path, std::move(options));
}

std::string ColorDirectory()
{
    return kexplat::ColorDirectoryPath() + "/";
}

void RegisterTempFile(const std::string& path)
{
    Registry().insert(kexplat::AbsolutePath(kexplat::NormalizeSlashes(path)));
}
void ForgetTempFile(const std::string& path)
{
    Registry().erase(kexplat::AbsolutePath(kexplat::NormalizeSlashes(path)));
}

void DeleteTempFiles()
{
    for (const auto& f : Registry())
        unlink(f.first.c_str());
    Registry().clear();
}

void DeleteMatching(const std::string& directory, const std::string& pattern)
{
    std::string dir = kexplat::NormalizeSlashes(directory);
    std::string pat = kexplat::NormalizeSlashes(pattern);
    // A pattern may carry a directory part of its own ("sub/*.tmp").
    size_t slash = pat.find_last_of('/');
    if (slash != std::string::npos) {
        dir += pat.substr(0, slash + 1);
        pat = pat.substr(slash + 1);
    }
    std::string search = dir.empty() ? std::string(".") : dir;
    for (const std::string& name : kexplat::FindFiles(search, pat)) {
        std::string full = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
        unlink(full.c_str());
    }
}
