// Moveable memory, the device module loader and the machine's date and name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/kexmodule.h"
#include "platform/mem/kexmem.h"
#include "support/testenv.h"

namespace fs = std::filesystem;
using namespace kexplat;

TEST(GlobalMemory, BlockLifecycleAndBadHandles)
{
    // The count is compared with itself at the end, so blocks held elsewhere in the process do not
    // matter.
    size_t before = GlobalBlockCount();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 100u);
    EXPECT_EQ(GlobalFlags(h), 0u);
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p[i], 0);
    EXPECT_EQ(GlobalLock(h), p);
    // The flags carry the lock count: two locks without an unlock give 2.
    EXPECT_EQ(GlobalFlags(h), 2u);
    EXPECT_EQ(GlobalHandle(p), h);
    // The result tells whether the block is still locked afterwards: going from 2 to 1 gives true,
    // from 1 to 0 false.
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_FALSE(GlobalUnlock(h)); // not locked: nothing to lower
    std::memset(p, 7, 100);
    // Growing from 100 to 200 bytes keeps bytes 0 to 99 and zeroes only the added part. The handle
    // stays the same but the address may not, so p is fetched again.
    ASSERT_EQ(GlobalReAlloc(h, 200, GMEM_ZEROINIT), h);
    p = static_cast<uint8_t*>(GlobalLock(h));
    EXPECT_EQ(p[99], 7);
    EXPECT_EQ(p[100], 0);
    EXPECT_EQ(GlobalReAlloc(h, 10, 0), nullptr) << "a locked block is not resized";
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
    EXPECT_EQ(GlobalBlockCount(), before);
    // The handle is now bad, and so is one never given out.
    for (HGLOBAL bad : { h, reinterpret_cast<HGLOBAL>(uintptr_t(12345)), HGLOBAL(nullptr) }) {
        EXPECT_EQ(GlobalFlags(bad), uint32_t(GMEM_INVALID_HANDLE));
        EXPECT_EQ(GlobalSize(bad), 0u);
        EXPECT_EQ(GlobalLock(bad), nullptr);
        // GlobalFree returns null on success and the handle itself on failure, so for the null
        // handle this check cannot tell the two apart.
        EXPECT_EQ(GlobalFree(bad), bad);
    }
    // A hostile size fails cleanly.
    EXPECT_EQ(GlobalAlloc(GHND, ~uint64_t(0)), nullptr);
    // A block of size zero still gets a valid handle that must be freed, but locking it yields no
    // address.
    HGLOBAL empty = GlobalAlloc(GHND, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(GlobalLock(empty), nullptr);
    EXPECT_EQ(GlobalFree(empty), nullptr);
}

TEST(GlobalMemory, LockCountStopsAt255)
{
    HGLOBAL h = GlobalAlloc(GHND, 4);
    for (int i = 0; i < 300; ++i)
        GlobalLock(h);
    // The count stays at its ceiling; wrapping in a byte would have left 300 - 256 = 44.
    EXPECT_EQ(GlobalFlags(h), 255u);
    GlobalFree(h);
}

class DeviceModuleLoader : public ::testing::Test {
protected:
    // Modes are set explicitly on both the directory and the file because the loader refuses
    // either when others can write to it, and the umask or the copied file could otherwise decide
    // the result.
    void SetUp() override
    {
        dir_ = kextest::FreshDir("modules");
        fs::permissions(dir_, fs::perms(0755));
        module_ = dir_ / "mod.so";
        fs::copy_file(KEX_TEST_MODULE, module_);
        fs::permissions(module_, fs::perms(0755));
    }
    fs::path dir_, module_;
};

TEST_F(DeviceModuleLoader, LoadsAnAcceptableModuleAndResolvesItsSymbols)
{
    // Starts non-empty so that the check below proves a successful load clears it.
    std::string reason = "x";
    auto m = LoadDeviceModule(module_.string(), { "KexTestEntry" }, &reason);
    ASSERT_TRUE(m) << reason;
    EXPECT_EQ(reason, "");
    auto entry = reinterpret_cast<int (*)()>(m->Symbol("KexTestEntry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(), 42);
}

TEST_F(DeviceModuleLoader, RefusesWithItsReason)
{
    struct Case {
        const char* what;
        // Brings about one fault in an otherwise acceptable setup and returns the path to load, so
        // the reason can come from that fault alone.
        std::function<std::string(const fs::path& dir, const fs::path& module)> prepare;
        std::vector<std::string> symbols;
        std::string reason;
    };
    std::vector<Case> cases = {
        { "bare name", [](auto&, auto&) { return std::string("mod.so"); }, {}, "not an absolute path" },
        { "relative", [](auto&, auto&) { return std::string("./mod.so"); }, {}, "not an absolute path" },
        { "missing", [](auto& d, auto&) { return (d / "none.so").string(); }, {},
            "No such file or directory" },
        { "directory", [](auto& d, auto&) { return d.string(); }, {}, "not a regular file" },
        { "group-writable file",
            [](auto&, auto& m) {
                fs::permissions(m, fs::perms(0775));
                return m.string();
            },
            {}, "writable by others" },
        { "world-writable directory",
            [](auto& d, auto& m) {
                fs::permissions(d, fs::perms(0777));
                return m.string();
            },
            {}, "writable by others" },
        { "link into a writable directory",
            [](auto& d, auto& m) {
                // The link itself sits in a directory with acceptable permissions; the refusal has
                // to come from the directory it leads to.
                fs::path open = d / "open";
                fs::create_directory(open);
                fs::permissions(open, fs::perms(0777));
                fs::copy_file(m, open / "mod.so");
                fs::create_symlink(open / "mod.so", d / "link.so");
                return (d / "link.so").string();
            },
            {}, "writable by others" },
        { "missing symbol", [](auto&, auto& m) { return m.string(); }, { "KexTestEntry", "DSM_Entry" },
            "missing symbol DSM_Entry" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is rebuilt by hand for each case, since earlier ones loosen permissions and
        // leave files behind that would give the next case the wrong reason.
        TearDown();
        fs::remove_all(dir_);
        SetUp();
        std::string path = c.prepare(dir_, module_);
        std::string reason;
        EXPECT_EQ(LoadDeviceModule(path, c.symbols, &reason), nullptr);
        EXPECT_EQ(reason, c.reason);
    }
    // A file that is not a shared object gives dlopen's reason.
    fs::path junk = dir_ / "junk.so";
    kextest::WriteFile(junk, "not an ELF file");
    // The permissions are made acceptable so that the load gets past those checks and reaches
    // dlopen.
    fs::permissions(junk, fs::perms(0644));
    fs::permissions(dir_, fs::perms(0755));
    std::string reason;
    EXPECT_EQ(LoadDeviceModule(junk.string(), {}, &reason), nullptr);
    // Only the file name is looked for, because the rest of the wording belongs to the system's
    // dynamic linker.
    EXPECT_NE(reason.find("junk.so"), std::string::npos) << reason;
}

TEST(Machine, DateAndNameOverrides)
{
    SetLocalDateTimeOverride(LocalDateTime { 2024, 2, 29, 23, 59, 58 });
    LocalDateTime t = CurrentLocalDateTime();
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.day, 29);
    EXPECT_EQ(t.second, 58);
    // Clearing the override lets the environment variable decide the date in the next step.
    SetLocalDateTimeOverride(std::nullopt);
    setenv("KEX_FIXED_DATE", "2001:02:03 04:05:06", 1);
    t = CurrentLocalDateTime();
    EXPECT_EQ(t.year, 2001);
    EXPECT_EQ(t.minute, 5);
    setenv("KEX_FIXED_DATE", "2001:13:03 04:05:06", 1); // not a date: the clock is read
    EXPECT_GE(CurrentLocalDateTime().year, 2024);
    // The environment belongs to the whole process, so a leftover value would reach later tests.
    unsetenv("KEX_FIXED_DATE");

    SetComputerNameOverride("scanhost");
    EXPECT_EQ(ComputerName(), "scanhost");
    SetComputerNameOverride(std::nullopt);
    char host[256] = {};
    // gethostname need not terminate a name it cuts short; the zeroed buffer and the byte held
    // back guarantee a terminator.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(ComputerName(), host);
}
