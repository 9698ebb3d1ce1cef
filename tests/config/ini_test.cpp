// The INI file store: where files live, how keys are found, what a write keeps, and that
// concurrent writers lose nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ini/kexini.h"
#include "support/fifo.h"
#include "support/fsizelimit.h"
#include "support/testenv.h"

namespace fs = std::filesystem;
using kexplat::GetPrivateProfileString;
using kexplat::WritePrivateProfileString;

namespace {

// Gives each test a path in a directory from FreshDir and short forms of the two profile calls on
// that path. Expectations come at the file from two sides: Get and Put go through the store, while
// kextest::WriteFile and ReadFile handle the raw bytes, so a test can tell a right value from a
// right file. No parsed state is held here; the path is all that the steps of a test share.
class IniFile : public ::testing::Test {
protected:
    // Only the path is made, not the file: a test that needs contents writes them itself, and one
    // that writes none starts from a missing file.
    void SetUp() override { path_ = (kextest::FreshDir("ini") / "test.ini").string(); }
    std::string Get(std::string_view section, std::string_view key, std::string_view def = "<none>")
    {
        return GetPrivateProfileString(section, key, def, path_);
    }
    bool Put(std::string_view section, std::string_view key, std::string_view value)
    {
        return WritePrivateProfileString(section, key, value, path_);
    }
    std::string path_;
};

TEST_F(IniFile, BareNameLivesInTheConfigurationDirectoryCreatedOnFirstWrite)
{
    const char* saved = std::getenv("KEX_CONFIG_DIR");
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // variable changes.
    std::string before = saved ? saved : "";
    fs::path dir = kextest::FreshDir("cfg") / "not" / "yet";
    setenv("KEX_CONFIG_DIR", dir.c_str(), 1);
    EXPECT_EQ(kexplat::ProfilePath("KEX32.INI"), (dir / "KEX32.INI").string());
    // A name with a separator is not put under the configuration directory; its backslash only
    // becomes a slash.
    EXPECT_EQ(kexplat::ProfilePath("sub\\x.ini"), "sub/x.ini");
    EXPECT_EQ(GetPrivateProfileString("s", "k", "dflt", "KEX32.INI"), "dflt");
    // The read above must not create the directory; the write below has to create both missing
    // levels, "not" and "yet".
    EXPECT_FALSE(fs::exists(dir));
    ASSERT_TRUE(WritePrivateProfileString("s", "k", "v", "KEX32.INI"));
    EXPECT_EQ(kextest::ReadFile(dir / "KEX32.INI"), "[s]\nk=v\n");
    EXPECT_EQ(GetPrivateProfileString("S", "K", "dflt", "KEX32.INI"), "v");
    setenv("KEX_CONFIG_DIR", before.c_str(), 1);
}

TEST_F(IniFile, LookupIgnoresCaseAndSpacingAndGivesDefaultsForWhatIsMissing)
{
    EXPECT_EQ(Get("a", "b", "missing file"), "missing file");
    // The key "top" stands before any header and so belongs to no section, not even the one with
    // the empty name that "[]" opens. Spaces around the header's name, the key and the value are
    // dropped, while quotes keep the spaces inside them.
    kextest::WriteFile(path_,
        "; comment\n"
        "top=outside any section\n"
        "[]\n"
        "sys=1\n"
        "  [ /Sys/Dev ]  \n"
        "  Monitor =  2 \n"
        "quoted=\"  padded  \"\n"
        "dup=first\n"
        "dup=second\n"
        "noequals\n"
        "[/sys/dev]\n"
        "later=not seen\n"
        "[crlf]\r\n"
        "k=v\r\n");
    struct Case {
        const char* section;
        const char* key;
        const char* expect;
    } cases[] = {
        { "", "sys", "1" },
        { "", "top", "<none>" },
        { "/sys/dev", "monitor", "2" },
        { "/SYS/DEV", "MONITOR", "2" },
        { "/sys/dev", "quoted", "  padded  " },
        { "/sys/dev", "dup", "first" },
        { "/sys/dev", "noequals", "<none>" },
        { "/sys/dev", "later", "<none>" }, // only the first section of a name counts
        { "/sys/dev", "absent", "<none>" },
        { "nosuch", "sys", "<none>" },
        { "crlf", "k", "v" },
        { "; comment", "x", "<none>" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Get(c.section, c.key), c.expect) << c.section << " / " << c.key;
}

TEST_F(IniFile, WriteChangesOneKeyAndKeepsEveryOtherLine)
{
    const std::string original = "; settings\n"
                                 "[one]\n"
                                 "a=1\n"
                                 "# note\n"
                                 "B = 2\n"
                                 "\n"
                                 "[two]\n"
                                 "c=3\n";
    kextest::WriteFile(path_, original);
    // The match ignores case, but the line is written anew in the caller's spelling and without
    // the old spacing: "B = 2" becomes "b=22". The header keeps its own spelling, "[one]".
    ASSERT_TRUE(Put("ONE", "b", "22"));
    // A new key goes after the last line of its section that isn't blank, so the empty line before
    // "[two]" still parts the sections.
    ASSERT_TRUE(Put("one", "new", "x"));
    ASSERT_TRUE(Put("two", "c", "33"));
    // No "[]" header exists yet, so one is added at the end of the file, after an empty line.
    ASSERT_TRUE(Put("", "top", "t"));
    // The leading space would be trimmed when read back, so the value is stored in quotes.
    ASSERT_TRUE(Put("two", "sp", " lead"));
    EXPECT_EQ(kextest::ReadFile(path_),
        "; settings\n"
        "[one]\n"
        "a=1\n"
        "# note\n"
        "b=22\n"
        "new=x\n"
        "\n"
        "[two]\n"
        "c=33\n"
        "sp=\" lead\"\n"
        "\n"
        "[]\n"
        "top=t\n");
    EXPECT_EQ(Get("two", "sp"), " lead");
    EXPECT_EQ(Get("", "top"), "t");
}

TEST_F(IniFile, WriteKeepsTheFilesLineBreaksAndAnOpenLastLine)
{
    kextest::WriteFile(path_, "[a]\r\nx=1\r\n");
    ASSERT_TRUE(Put("a", "y", "2"));
    // A new section follows the file's CRLF too, both in its own lines and in the empty line set
    // before it.
    ASSERT_TRUE(Put("b", "z", "3"));
    EXPECT_EQ(kextest::ReadFile(path_), "[a]\r\nx=1\r\ny=2\r\n\r\n[b]\r\nz=3\r\n");

    // A key line keeps its own ending, so writing the same value again changes nothing even
    // in a file of mixed line breaks.
    kextest::WriteFile(path_, "; lf\n\r");
    // The file ends in a lone "\r". Adding the section closes that line with "\n", and the
    // resulting "\r\n" already serves as the empty line before "[s]", so no second one is added.
    ASSERT_TRUE(Put("s", "k", "v"));
    const std::string once = kextest::ReadFile(path_);
    EXPECT_EQ(once, "; lf\n\r\n[s]\nk=v\n");
    ASSERT_TRUE(Put("S", "K", "v"));
    EXPECT_EQ(kextest::ReadFile(path_), "; lf\n\r\n[s]\nK=v\n");

    kextest::WriteFile(path_, "[a]\nx=1");
    // Replacing the last line leaves it without a line break, as it was; only adding a line after
    // it, as the next Put does, has to close it first.
    ASSERT_TRUE(Put("a", "x", "9"));
    EXPECT_EQ(kextest::ReadFile(path_), "[a]\nx=9");
    ASSERT_TRUE(Put("a", "y", "2"));
    EXPECT_EQ(kextest::ReadFile(path_), "[a]\nx=9\ny=2\n");
}

TEST_F(IniFile, ValuesUpTo4095CharactersRoundTripWhole)
{
    std::string long_value(4095, 'p');
    long_value[0] = '/';
    ASSERT_TRUE(Put("s", "k", long_value));
    EXPECT_EQ(Get("s", "k"), long_value);
    // A longer value in a hand-edited file is cut, never overrun.
    kextest::WriteFile(path_, "[s]\nk=" + std::string(10000, 'q') + "\n");
    EXPECT_EQ(Get("s", "k"), std::string(4095, 'q'));
}

TEST_F(IniFile, UnstorableTextsAreRefusedAndLeaveTheFileAsItWas)
{
    kextest::WriteFile(path_, "[s]\nk=old\n");
    // Each text here would not read back as written: "k=1" with the value "v" would come back as
    // key "k" with the value "1=v", and " k" would lose its space. The fields are std::string, and
    // the NUL case gives its length, because a plain C string would end at the NUL.
    struct Case {
        std::string section, key, value;
        uint32_t error;
    } cases[] = {
        { "s", "k", "two\nlines", EINVAL },
        { "s", "k", "cr\rhere", EINVAL },
        { "s", "k", std::string("nul\0x", 5), EINVAL },
        { "s", "k", std::string(4096, 'v'), E2BIG },
        { "s\n", "k", "v", EINVAL },
        { "s]x", "k", "v", EINVAL },
        { "s", "k=1", "v", EINVAL },
        { "s", "", "v", EINVAL },
        { "s", " k", "v", EINVAL },
        { "s", ";k", "v", EINVAL },
        { "s", "[k", "v", EINVAL },
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the code checked below can't be left over from the case
        // before.
        kexplat::SetLastError(0);
        EXPECT_FALSE(Put(c.section, c.key, c.value)) << c.key << "=" << c.value.substr(0, 20);
        EXPECT_EQ(kexplat::GetLastError(), c.error);
    }
    EXPECT_EQ(kextest::ReadFile(path_), "[s]\nk=old\n");
}

TEST_F(IniFile, AFailedWriteReportsFailureAndLeavesTheOldFile)
{
    kextest::WriteFile(path_, "[s]\nk=old\n");
    fs::path dir = fs::path(path_).parent_path();
    // A directory in the file's place cannot be read: nothing is written over it.
    kexplat::SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileString("s", "k", "v", dir.string()));
    EXPECT_NE(kexplat::GetLastError(), 0u);
    EXPECT_TRUE(fs::is_directory(dir));
    // Root is not held back by permission bits, so the rest of the test would fail for it.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only directories";
    // Without write permission on the directory no new file can be created in it, though the INI
    // file itself stays readable.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(Put("s", "k", "new"));
    EXPECT_NE(kexplat::GetLastError(), 0u);
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(kextest::ReadFile(path_), "[s]\nk=old\n");
}

TEST_F(IniFile, AFullDiskReportsFailureAndLeavesTheOldFileAlone)
{
    kextest::WriteFile(path_, "[s]\nk=old\n");
    // A mode set on purpose, so that the check at the end shows it was carried over to the
    // replaced file.
    chmod(path_.c_str(), 0640);
    fs::path dir = fs::path(path_).parent_path();
    {
        // The old file has 10 bytes and the new one would have 107, so the write runs into the
        // limit of 16. The block ends the limit before the later write.
        kextest::FileSizeLimit full(16);
        ASSERT_TRUE(full.ok());
        kexplat::SetLastError(0);
        EXPECT_FALSE(Put("s", "k", std::string(100, 'v')));
        EXPECT_EQ(kexplat::GetLastError(), static_cast<uint32_t>(EFBIG));
    }
    EXPECT_EQ(kextest::ReadFile(path_), "[s]\nk=old\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared. The lock
    // file stays after a write; a temporary file must not.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "test.ini", "test.ini.lock" }));
    // The next write that fits replaces the file and keeps its mode.
    EXPECT_TRUE(Put("s", "k", "new"));
    EXPECT_EQ(Get("s", "k", ""), "new");
    struct stat st { };
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IniFile, AFileOfTooManyLinesIsNeitherReadNorRewritten)
{
    // Parsing costs memory by the line: a file of a few megabytes of empty lines would take a
    // gigabyte at every read. Such a file is treated like one over the size cap.
    std::string many = "[s]\nk=v\n" + std::string(kexplat::kProfileLineMax, '\n');
    // The two lines of text and kProfileLineMax empty ones make two lines more than the cap.
    kextest::WriteFile(path_, many);
    EXPECT_EQ(Get("s", "k", "default"), "default");
    kexplat::SetLastError(0);
    EXPECT_FALSE(Put("s", "k", "new"));
    EXPECT_EQ(kexplat::GetLastError(), static_cast<uint32_t>(EFBIG));
    EXPECT_EQ(kextest::ReadFile(path_), many);
    // Up to the cap the file is an ordinary one.
    std::string enough = "[s]\nk=v\n" + std::string(kexplat::kProfileLineMax - 2, '\n');
    // Exactly kProfileLineMax lines. The Put below replaces a line and adds none, so the file
    // stays at the cap.
    kextest::WriteFile(path_, enough);
    EXPECT_EQ(Get("s", "k", "default"), "v");
    EXPECT_TRUE(Put("s", "k", "new"));
    EXPECT_EQ(Get("s", "k", "default"), "new");
}

TEST_F(IniFile, AFifoInTheFilesPlaceIsNeitherWaitedOnNorReplaced)
{
    // Reading a FIFO would wait for a writer that never comes (a hang at start-up): it is
    // refused as not a regular file, so a read gives the default and a write fails.
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    std::string got;
    EXPECT_TRUE(kextest::ReturnsWithoutWaitingOnFifo(path_, [&] { got = Get("s", "k", "default"); }));
    EXPECT_EQ(got, "default");
    // Starts as true, so the check below passes only if Put really ran and returned false.
    bool written = true;
    EXPECT_TRUE(kextest::ReturnsWithoutWaitingOnFifo(path_, [&] { written = Put("s", "k", "v"); }));
    EXPECT_FALSE(written);
    EXPECT_EQ(fs::status(path_).type(), fs::file_type::fifo);
}

TEST_F(IniFile, AWriteThroughASymbolicLinkReplacesTheTarget)
{
    fs::path target = fs::path(path_).parent_path() / "real.ini";
    kextest::WriteFile(target, "[s]\nk=1\n");
    fs::create_symlink(target, path_);
    ASSERT_TRUE(Put("s", "k", "2"));
    // Renaming a new file over the link's own path would have turned the link into a regular file
    // and left the target at "k=1".
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(kextest::ReadFile(target), "[s]\nk=2\n");
}

TEST_F(IniFile, AnotherProcessesWriteIsSeenAtTheNextRead)
{
    ASSERT_TRUE(Put("s", "k", "mine"));
    // The parent reads once before the fork, so contents remembered from this read would show up
    // as a stale "mine" at the end.
    EXPECT_EQ(Get("s", "k"), "mine");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which skips exit handlers and stdio flushing, so it neither
    // runs the remaining tests nor prints buffered output twice. Its result travels in the exit
    // status.
    if (pid == 0)
        _exit(WritePrivateProfileString("s", "k", "theirs", path_) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Get("s", "k"), "theirs");
}

TEST_F(IniFile, TwoProcessesWriting200KeysEachKeepAll400)
{
    // The shared section exists before the fork, so both processes add to the same one from their
    // first write.
    ASSERT_TRUE(Put("shared", "seed", "0"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    const char* who = pid == 0 ? "child" : "parent";
    bool ok = true;
    for (int i = 0; i < 200; ++i) {
        // The process name is part of the key, so no key is written by both. One that is missing
        // later means that a process wrote back contents it had read before the other's change.
        std::string n = std::to_string(i);
        // Both processes write into the same section and into one of their own.
        ok &= WritePrivateProfileString("shared", std::string(who) + n, n, path_);
        if (i % 10 == 0)
            ok &= WritePrivateProfileString(std::string("own-") + who, "k" + n, n, path_);
    }
    if (pid == 0)
        _exit(ok ? 0 : 1);
    int status = 0;
    // The child is waited for before the parent's own result is asserted, since a failed ASSERT
    // returns at once and would leave the child running.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int found = 0;
    for (const char* w : { "child", "parent" })
        for (int i = 0; i < 200; ++i)
            found += Get("shared", std::string(w) + std::to_string(i)) == std::to_string(i);
    EXPECT_EQ(found, 400);
    // Every tenth round writes here, so i = 190 gives the last key of each process's own section.
    EXPECT_EQ(Get("own-child", "k190"), "190");
    EXPECT_EQ(Get("own-parent", "k190"), "190");
    // No temporary file is left beside the INI file.
    int others = 0;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path()))
        others += e.path().filename() != "test.ini" && e.path().filename() != "test.ini.lock";
    EXPECT_EQ(others, 0);
}

} // namespace
