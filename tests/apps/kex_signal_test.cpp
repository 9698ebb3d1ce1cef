// `kex convert` ended by a signal while it writes: no temporary is left beside the target and the
// old target is as it was. A run killed outright (SIGKILL) leaves its temporary, which the next
// start of kex removes because the killed run is gone.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "imagefiles/fixtures.h"
#include "platform/kexatomicfile.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Leftovers(const fs::path& dir)
{
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.rfind("o.~", 0) == 0 || name.rfind("kex-temps.", 0) == 0)
            found.push_back(name);
    }
    return found;
}

// Starts kex with the arguments, its state files under `runtime`, no core file.
pid_t StartKex(const std::vector<std::string>& args, const fs::path& runtime)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    struct rlimit none {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &none);
    std::vector<char*> argv;
    std::string exe = KEX_BINARY;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

int Wait(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

class KexSignal : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        dir_ = kextest::FreshDir("signal" + std::to_string(GetParam()));
        runtime_ = dir_ / "run";
        fs::create_directories(runtime_);
        // A page large enough that writing it takes a while; the old target is a small one.
        kexfix::TiffPage big;
        big.width = 2000;
        big.height = 2000;
        big.rows_per_strip = 64;
        big.compression = 5; // LZW
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("big.tif"), { big }));
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("o.tif"), { kexfix::TiffPage {} }));
        old_ = kexfix::ReadBytes(Path("o.tif"));
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Starts the convert and waits until its temporary beside the target exists.
    pid_t StartWriting()
    {
        pid_t pid = StartKex(
            { "convert", Path("big.tif"), Path("o.tif"), "--scale", "2", "--filter", "lanczos" }, runtime_);
        std::string temp = kexplat::SafeTempCandidate(Path("o.tif"), 0);
        for (int i = 0; i < 20000 && !fs::exists(temp); ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "kex ended before it wrote anything: status " << status;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        EXPECT_TRUE(fs::exists(temp)) << "no temporary appeared";
        return pid;
    }

    fs::path dir_, runtime_;
    kexfix::Bytes old_;
};

TEST_P(KexSignal, LeavesNoTemporaryAndTheOldTarget)
{
    const int sig = GetParam();
    pid_t pid = StartWriting();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, sig), 0);
    int status = Wait(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig) << "ends as the signal ends it";
    EXPECT_EQ(Leftovers(dir_), std::vector<std::string> {});
    EXPECT_EQ(Leftovers(runtime_), std::vector<std::string> {}) << "its state file went with it";
    EXPECT_EQ(kexfix::ReadBytes(Path("o.tif")), old_);
}

INSTANTIATE_TEST_SUITE_P(Signals, KexSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGXFSZ),
    [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

class KexKilled : public KexSignal { };

TEST_P(KexKilled, LeftoverIsRemovedAtTheNextStart)
{
    pid_t pid = StartWriting();
    ASSERT_GT(pid, 0);
    // The run notes its temporary in its state file just after making it.
    auto noted = [&] {
        for (const auto& e : fs::directory_iterator(runtime_))
            if (fs::file_size(e.path()) > 0)
                return true;
        return false;
    };
    for (int i = 0; i < 20000 && !noted(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    ASSERT_TRUE(noted());
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    Wait(pid);
    std::string temp = kexplat::SafeTempCandidate(Path("o.tif"), 0);
    ASSERT_TRUE(fs::exists(temp)) << "a killed run cannot remove anything";
    // A leftover of the same naming that no run of ours recorded stays.
    kexfix::WriteBytes(kexplat::SafeTempCandidate(Path("o.tif"), 7), { 1, 2, 3 });
    EXPECT_EQ(WEXITSTATUS(Wait(StartKex({ "info", Path("o.tif") }, runtime_))), 0);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::exists(kexplat::SafeTempCandidate(Path("o.tif"), 7)));
    EXPECT_EQ(Leftovers(runtime_), std::vector<std::string> {});
    EXPECT_EQ(kexfix::ReadBytes(Path("o.tif")), old_);
}

INSTANTIATE_TEST_SUITE_P(Kill, KexKilled, ::testing::Values(SIGKILL),
    [](const ::testing::TestParamInfo<int>&) { return std::string("KILL"); });

// When every temporary name beside the target is taken, the error says so.
TEST(KexLeftovers, AllTemporaryNamesTakenIsNamed)
{
    fs::path dir = kextest::FreshDir("alltaken");
    ASSERT_TRUE(kexfix::WriteTiffFile((dir / "in.tif").string(), { kexfix::TiffPage {} }));
    for (unsigned i = 0; i < 256; ++i)
        kexfix::WriteBytes(kexplat::SafeTempCandidate((dir / "o.tif").string(), i), { 0 });
    fs::path runtime = dir / "run";
    fs::create_directories(runtime);
    std::string err = (dir / "err.txt").string();
    pid_t pid = fork();
    if (pid == 0) {
        freopen(err.c_str(), "w", stderr);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        std::string exe = KEX_BINARY;
        execl(
            exe.c_str(), exe.c_str(), "convert", (dir / "in.tif").c_str(), (dir / "o.tif").c_str(), nullptr);
        _exit(127);
    }
    int status = Wait(pid);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    kexfix::Bytes text = kexfix::ReadBytes(err);
    std::string message(text.begin(), text.end());
    EXPECT_NE(message.find(
                  "256 leftover temporary files beside " + (dir / "o.tif").string() + " (o.~00 ... o.~ff)"),
        std::string::npos)
        << message;
    EXPECT_FALSE(fs::exists(dir / "o.tif"));
}

} // namespace
