#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/kexatomicfile.h"
#include "foundation/kexfile.h"
#include "support/testenv.h"

namespace fs = std::filesystem;

namespace {

TEST(FileNames, NameWithExtension)
{
    struct Case {
        const char* path;
        const char* name;
    };
    for (Case c : { Case { "C:\\images\\scans\\a.tif", "a.tif" }, Case { "/x/y/b.png", "b.png" },
             Case { "plain", "plain" }, Case { "dir/", "" }, Case { "C:x.jpg", "x.jpg" } })
        EXPECT_EQ(FileNameWithExtension(c.path), c.name) << c.path;
}

TEST(TempFiles, CreatedInTempDirectoryAndRemovedByDeleteTempFiles)
{
    std::string dir = TempDirectory();
    ASSERT_FALSE(dir.empty());
    std::string a = TempFileName();
    std::string b = TempFileName();
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(fs::path(a).parent_path(), fs::path(dir));
    EXPECT_EQ(fs::path(a).filename().string().rfind("KEX", 0), 0u);
    EXPECT_TRUE(IsRegularFile(a));
    // Files of other programs that look like ours stay.
    fs::path foreign = fs::path(dir) / "KEXforeign.tmp";
    kextest::WriteFile(foreign, "x");
    fs::path backup = fs::current_path() / "keep.~1~";
    kextest::WriteFile(backup, "x");
    DeleteTempFiles();
    EXPECT_FALSE(IsRegularFile(a));
    EXPECT_FALSE(IsRegularFile(b));
    EXPECT_TRUE(IsRegularFile(foreign.string()));
    EXPECT_TRUE(IsRegularFile(backup.string()));
    fs::remove(backup);
}

TEST(TempFiles, ARelativeNameIsRemovedWhereItWasMadeAfterTheDirectoryChanged)
{
    // An interrupted save leaves "x.~00" beside a relative target. When the current directory
    // has changed since, DeleteTempFiles must remove that leftover, not another program's file
    // of the same name in the new current directory.
    fs::path made_in = kextest::FreshDir("made-in");
    fs::path moved_to = kextest::FreshDir("moved-to");
    fs::path old = fs::current_path();
    fs::current_path(made_in);
    std::string leftover = SafeTempName("x.tif");
    ASSERT_EQ(leftover, "x.~00");
    fs::current_path(moved_to);
    kextest::WriteFile(moved_to / "x.~00", "someone else's");
    DeleteTempFiles();
    fs::current_path(old);
    EXPECT_TRUE(fs::exists(moved_to / "x.~00"));
    EXPECT_FALSE(fs::exists(made_in / "x.~00"));
}

TEST(TempFiles, NoTempDirectoryGivesNone)
{
    std::string old = getenv("TMPDIR");
    setenv("TMPDIR", "/nonexistent/kex", 1);
    EXPECT_EQ(TempDirectory(), "");
    EXPECT_EQ(TempFileName(), "");
    setenv("TMPDIR", old.c_str(), 1);
}

TEST(SafeTempName, SkipsTakenNamesAndRefusesLinks)
{
    fs::path d = kextest::FreshDir("safe");
    std::string target = (d / "a.tif").string();
    kextest::WriteFile(d / "a.~00", "taken");
    std::string first = SafeTempName(target);
    EXPECT_EQ(first, (d / "a.~01").string());
    EXPECT_TRUE(IsRegularFile(first)); // created, so nobody else can take it
    // A symbolic link (even dangling) at the next name is skipped, never followed.
    fs::create_symlink(d / "elsewhere", d / "a.~02");
    std::string second = SafeTempName(target);
    EXPECT_EQ(second, (d / "a.~03").string());
    EXPECT_FALSE(fs::exists(d / "elsewhere"));
    fs::create_directory(d / "a.~04");
    EXPECT_EQ(SafeTempName(target), (d / "a.~05").string());
}

TEST(SafeTempName, AllTakenGivesNone)
{
    fs::path d = kextest::FreshDir("full");
    for (int i = 0; i < 256; ++i) {
        char n[16];
        snprintf(n, sizeof n, "b.~%02x", i);
        kextest::WriteFile(d / n, "");
    }
    EXPECT_EQ(SafeTempName((d / "b.tif").string()), "");
}

TEST(SaveAtomically, TheTemporaryIsASafeNameRecordedWhileItExists)
{
    fs::path d = kextest::FreshDir("save");
    std::string target = (d / "a.tif").string();
    kextest::WriteFile(d / "a.~00", "taken");
    {
        AtomicFile f = SaveAtomically(target);
        ASSERT_TRUE(f.IsOpen());
        EXPECT_EQ(f.TempPath(), (d / "a.~01").string());
        ASSERT_TRUE(f.Write("new") && f.Commit());
    }
    EXPECT_EQ(kextest::ReadFile(d / "a.tif"), "new");
    // Committed, the name is no longer the library's: a file made there later stays.
    kextest::WriteFile(d / "a.~01", "someone else's");
    DeleteTempFiles();
    EXPECT_TRUE(fs::exists(d / "a.~01"));
    EXPECT_TRUE(fs::exists(d / "a.~00"));
    fs::remove(d / "a.~01");

    // A temporary left open when the library's temporary files are removed goes with them, and
    // the save then fails with the old file in place.
    AtomicFile open = SaveAtomically(target);
    ASSERT_TRUE(open.Write("newer"));
    DeleteTempFiles();
    EXPECT_FALSE(fs::exists(open.TempPath()));
    EXPECT_FALSE(open.Commit());
    EXPECT_EQ(kextest::ReadFile(d / "a.tif"), "new");
}

TEST(FileTests, RegularAndDirectory)
{
    fs::path d = kextest::FreshDir("tests");
    kextest::WriteFile(d / "f", "");
    EXPECT_TRUE(IsRegularFile((d / "f").string()));
    EXPECT_FALSE(IsDirectory((d / "f").string()));
    EXPECT_TRUE(IsDirectory(d.string()));
    EXPECT_FALSE(IsRegularFile(d.string()));
    EXPECT_FALSE(IsRegularFile((d / "missing").string()));
}

TEST(ColorDirectory, EndsWithSlash)
{
    std::string c = ColorDirectory();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), '/');
    EXPECT_EQ(c, std::string(getenv("KEX_COLOR_DIR")) + "/");
}

TEST(DeleteMatching, DeletesOnlyMatches)
{
    fs::path d = kextest::FreshDir("match");
    for (const char* n : { "x.tmp", "Y.TMP", "z.tif" })
        kextest::WriteFile(d / n, "");
    DeleteMatching(d.string() + "/", "*.tmp");
    EXPECT_FALSE(fs::exists(d / "x.tmp"));
    EXPECT_FALSE(fs::exists(d / "Y.TMP"));
    EXPECT_TRUE(fs::exists(d / "z.tif"));
}

} // namespace
