// Anonymous mappings through memfd (a swappable shared memory file, the counterpart of a
// mapping on the paging file) and the available-memory probe.
#include "platform/mem/kexmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kexplat {

MappingHandle CreateAnonymousMapping(uint64_t bytes)
{
    if (bytes > uint64_t(std::numeric_limits<off_t>::max())) {
        SetLastError(EFBIG);
        return kNoMapping;
    }
    int fd = memfd_create("kex-mapping", MFD_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return kNoMapping;
    }
    if (ftruncate(fd, off_t(bytes)) != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return kNoMapping;
    }
    return fd;
}

void* MapMappingView(MappingHandle mapping, uint64_t bytes)
{
    if (mapping == kNoMapping) {
        SetLastError(EBADF);
        return nullptr;
    }
    if (bytes > uint64_t(std::numeric_limits<size_t>::max() / 2)) {
        SetLastError(ENOMEM);
        return nullptr;
    }
    // An empty view still needs an address the callers can hold; map one page.
    size_t len = bytes ? size_t(bytes) : size_t(1);
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, mapping, 0);
    if (p == MAP_FAILED) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    return p;
}

void UnmapMappingView(void* view, uint64_t bytes)
{
    if (view)
        munmap(view, bytes ? size_t(bytes) : size_t(1));
}

void CloseMapping(MappingHandle mapping)
{
    if (mapping != kNoMapping)
        ::close(mapping);
}

namespace {
std::optional<uint64_t> g_override;

uint64_t ReadMemInfo()
{
    FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) {
        SetLastErrorFromErrno();
        return 0;
    }
    char line[256];
    uint64_t available = 0, free_kb = 0;
    bool have_available = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            available = kb;
            have_available = true;
        } else if (std::sscanf(line, "MemFree: %llu kB", &kb) == 1) {
            free_kb = kb;
        }
    }
    std::fclose(f);
    return (have_available ? available : free_kb) * 1024u;
}
} // namespace

uint64_t AvailablePhysicalMemory()
{
    if (g_override)
        return *g_override;
    return ReadMemInfo();
}

void SetAvailableMemoryOverride(std::optional<uint64_t> bytes)
{
    g_override = bytes;
}

} // namespace kexplat
