#include "platform/kextempguard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kexplat {

namespace {

// The names are kept in fixed storage: the handler may neither allocate nor lock.
constexpr int kSlots = 128;
constexpr size_t kMaxName = 4096;
constexpr int kSignals[] = { SIGINT, SIGTERM, SIGHUP, SIGXFSZ };

enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };

struct Slot {
    std::atomic<int> state { kFree };
    char name[kMaxName];
    dev_t dev = 0;
    ino_t ino = 0;
    bool noted = false; // in the state file
};

Slot g_slots[kSlots];
// The state file's name, set once before any slot is live.
char g_state_name[kMaxName];
std::atomic<bool> g_state_named { false };

// Threads between making a temporary and recording it.
std::atomic<int> g_creating { 0 };

std::mutex g_state_mutex;
int g_state_fd = -1;
int g_noted = 0; // records in the state file not yet forgotten

constexpr const char kStatePrefix[] = "kex-temps.";

bool IsDir(const std::string& path)
{
    struct stat st { };
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string StateName(long pid)
{
    std::string dir = TemporaryStateDirectory();
    return dir.empty() ? std::string() : dir + "/" + kStatePrefix + std::to_string(pid);
}

void WriteAll(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Removes what the state file records and does not forget, where the file is still the one
// recorded, then the state file itself.
int CleanStateFile(const std::string& state)
{
    int fd = open(state.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st { };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || st.st_size > (8 << 20)) {
        close(fd);
        return 0;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    std::map<std::pair<unsigned long long, unsigned long long>, std::string> live;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            break; // a line cut by the end of the process says nothing
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        unsigned long long dev = 0, ino = 0;
        int used = 0;
        if (line.size() > 2 && (line[0] == '+' || line[0] == '-')
            && std::sscanf(line.c_str() + 1, " %llu %llu %n", &dev, &ino, &used) == 2) {
            if (line[0] == '+')
                live[{ dev, ino }] = line.substr(1 + static_cast<size_t>(used));
            else
                live.erase({ dev, ino });
        }
    }
    int removed = 0;
    for (const auto& [id, name] : live) {
        struct stat f { };
        if (name.empty() || name.front() != '/' || lstat(name.c_str(), &f) != 0 || !S_ISREG(f.st_mode)
            || f.st_uid != getuid() || static_cast<unsigned long long>(f.st_dev) != id.first
            || static_cast<unsigned long long>(f.st_ino) != id.second)
            continue;
        if (unlink(name.c_str()) == 0)
            ++removed;
    }
    unlink(state.c_str());
    return removed;
}

void OnSignal(int sig)
{
    int saved = errno;
    // Another thread may be recording the temporary it has just made; it takes microseconds.
    for (long spin = 0; g_creating.load(std::memory_order_acquire) > 0 && spin < 200000000L; ++spin) { }
    for (Slot& s : g_slots)
        if (s.state.load(std::memory_order_acquire) == kLive)
            unlink(s.name);
    if (g_state_named.load(std::memory_order_acquire))
        unlink(g_state_name);
    // The default action ends the process when the handler returns (the signal is blocked until
    // then).
    struct sigaction dfl { };
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    errno = saved;
}

// Opens this process's state file (called under the mutex). It exists only while a recorded
// temporary does.
void OpenStateFile()
{
    static bool first = true;
    if (g_state_fd >= 0)
        return;
    if (first) {
        std::string name = StateName(static_cast<long>(getpid()));
        if (name.empty() || name.size() >= kMaxName)
            return;
        first = false;
        // A file of this name is an earlier process's that had the same id: it is gone.
        CleanStateFile(name);
        std::memcpy(g_state_name, name.c_str(), name.size() + 1);
    }
    if (!g_state_name[0])
        return;
    g_state_fd = open(g_state_name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (g_state_fd >= 0)
        g_state_named.store(true, std::memory_order_release);
}

// The last record was forgotten: the state file goes (called under the mutex).
void CloseStateFile()
{
    if (g_state_fd < 0)
        return;
    g_state_named.store(false, std::memory_order_release);
    unlink(g_state_name);
    close(g_state_fd);
    g_state_fd = -1;
}

} // namespace

TemporaryCreation::TemporaryCreation()
{
    static_assert(sizeof saved_ >= sizeof(sigset_t));
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kSignals)
        sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, reinterpret_cast<sigset_t*>(saved_));
    g_creating.fetch_add(1, std::memory_order_acq_rel);
}

TemporaryCreation::~TemporaryCreation()
{
    g_creating.fetch_sub(1, std::memory_order_acq_rel);
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

std::string TemporaryStateDirectory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && IsDir(runtime))
        return runtime;
    std::string temp = TempDirectoryPath();
    return IsDir(temp) ? temp : std::string();
}

int RecordTemporary(const std::string& path)
{
    std::string name = kexplat::AbsolutePath(path);
    if (name.empty() || name.size() >= kMaxName || name.find('\n') != std::string::npos)
        return -1;
    TemporaryCreation held; // the record and the state file are made whole or not at all
    struct stat st { };
    bool known = lstat(name.c_str(), &st) == 0;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!g_slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel))
            continue;
        Slot& s = g_slots[i];
        std::memcpy(s.name, name.c_str(), name.size() + 1);
        s.dev = known ? st.st_dev : 0;
        s.ino = known ? st.st_ino : 0;
        s.noted = known;
        s.state.store(kLive, std::memory_order_release);
        if (known) {
            std::lock_guard lock(g_state_mutex);
            OpenStateFile();
            ++g_noted;
            if (g_state_fd >= 0)
                WriteAll(g_state_fd,
                    "+ " + std::to_string(static_cast<unsigned long long>(s.dev)) + " "
                        + std::to_string(static_cast<unsigned long long>(s.ino)) + " " + name + "\n");
        }
        return i;
    }
    return -1;
}

void ForgetTemporary(int ticket)
{
    if (ticket < 0 || ticket >= kSlots)
        return;
    Slot& s = g_slots[ticket];
    unsigned long long dev = s.dev, ino = s.ino;
    bool noted = s.noted;
    s.state.store(kFree, std::memory_order_release);
    if (!noted)
        return;
    std::lock_guard lock(g_state_mutex);
    if (--g_noted <= 0) {
        g_noted = 0;
        CloseStateFile();
    } else if (g_state_fd >= 0) {
        WriteAll(g_state_fd, "- " + std::to_string(dev) + " " + std::to_string(ino) + "\n");
    }
}

void RemoveTemporariesOnSignals()
{
    for (int sig : kSignals) {
        struct sigaction old { };
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa { };
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        for (int other : kSignals)
            sigaddset(&sa.sa_mask, other); // one handler at a time
        sa.sa_flags = 0;
        sigaction(sig, &sa, nullptr);
    }
}

int RemoveLeftoverTemporaries()
{
    std::string dir = TemporaryStateDirectory();
    if (dir.empty())
        return 0;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return 0;
    std::vector<std::pair<long, std::string>> states;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (std::strncmp(n, kStatePrefix, sizeof kStatePrefix - 1) != 0)
            continue;
        const char* digits = n + sizeof kStatePrefix - 1;
        char* end = nullptr;
        long pid = std::strtol(digits, &end, 10);
        if (end == digits || *end != '\0' || pid <= 0)
            continue;
        states.emplace_back(pid, dir + "/" + n);
    }
    closedir(d);
    int removed = 0;
    for (const auto& [pid, state] : states) {
        if (pid == static_cast<long>(getpid()))
            continue;
        // A process that still runs (or runs under another user) keeps its files.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        removed += CleanStateFile(state);
    }
    return removed;
}

} // namespace kexplat
