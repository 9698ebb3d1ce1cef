/*
 * Checks AtomicFile against real directories: data goes to a temporary beside the target, and a
 * successful Commit puts that temporary in the target's place. The parameterised fixture starts
 * with "a.tif" holding "old" and runs its tests once for each naming scheme, while the plain tests
 * after it pin down exact temporary names, occupied names and permission bits. The checks mostly
 * rest on two things seen from outside the object: what the target reads as, and which entries are
 * left in its directory. Process-wide settings such as the file-size limit, a signal handler and
 * the umask are changed by some tests and put back at their end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/kexatomicfile.h"
#include "support/testenv.h"

namespace fs = std::filesystem;
using kexplat::AtomicFile;

namespace {

// Lists everything in the directory, so comparing with { "a.tif" } catches a leftover temporary
// whatever its name is. The sort is needed because directory_iterator gives no defined order.
std::vector<std::string> Entries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Changes the naming alone and leaves the other options at their defaults, so a parameterised test
// differs between its two runs in nothing else.
AtomicFile::Options WithNaming(AtomicFile::Naming naming)
{
    AtomicFile::Options o;
    o.naming = naming;
    return o;
}

// A directory holding "a.tif" with the old contents.
class AtomicFileTest : public ::testing::TestWithParam<AtomicFile::Naming> {
protected:
    void SetUp() override
    {
        dir_ = kextest::FreshDir("atomic");
        target_ = dir_ / "a.tif";
        kextest::WriteFile(target_, "old");
    }
    // Each call makes a separate temporary for the same target. The object is built straight in
    // the caller's variable, so no move takes part in tests that are not about moving.
    AtomicFile Open() { return AtomicFile(target_.string(), WithNaming(GetParam())); }
    // Call this only once the AtomicFile has been destroyed, discarded or has failed: a live
    // temporary is a second entry in the directory and would break the comparison.
    void ExpectOldAndAlone()
    {
        EXPECT_EQ(kextest::ReadFile(target_), "old");
        EXPECT_EQ(Entries(dir_), std::vector<std::string> { "a.tif" });
    }

    fs::path dir_;
    fs::path target_;
};

TEST_P(AtomicFileTest, CommitReplacesTheTargetWhicheverWayTheWriterWrites)
{
    // The writer reports only whether its own writing worked; Commit is checked apart from it in
    // the loop.
    struct Way {
        const char* name;
        std::function<bool(AtomicFile&)> write;
    };
    const std::vector<Way> ways {
        { "Write", [](AtomicFile& f) { return f.Write("new contents"); } },
        { "descriptor", [](AtomicFile& f) { return ::write(f.Fd(), "new contents", 12) == 12; } },
        { "stream", [](AtomicFile& f) { return std::fputs("new contents", f.Stream()) >= 0; } },
        // A library opening the temporary by name truncates and rewrites it.
        { "by name",
            [](AtomicFile& f) {
                // The unnamed stream is destroyed at the end of this statement, which flushes and
                // closes it before Commit runs.
                std::ofstream(f.TempPath(), std::ios::binary | std::ios::trunc) << "new contents";
                return true;
            } },
        // ... or renames a file of its own over it.
        { "replaced by name",
            [](AtomicFile& f) {
                std::string other = f.TempPath() + "-other";
                std::ofstream(other, std::ios::binary) << "new contents";
                // After this rename the temporary's name refers to a different file from the one f
                // opened. Nothing was written through f, so the test passes only if Commit
                // publishes what the name now refers to.
                return std::rename(other.c_str(), f.TempPath().c_str()) == 0;
            } },
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // The previous round left "new contents" behind; without this reset a Commit that did
        // nothing would still pass.
        kextest::WriteFile(target_, "old");
        AtomicFile f = Open();
        ASSERT_TRUE(f.IsOpen());
        // The temporary has to share the target's directory because rename replaces a file
        // atomically only within one file system.
        EXPECT_EQ(fs::path(f.TempPath()).parent_path(), dir_);
        EXPECT_EQ(kextest::ReadFile(target_), "old");
        ASSERT_TRUE(way.write(f));
        ASSERT_TRUE(f.Commit()) << f.Error();
        EXPECT_TRUE(f.Committed());
        EXPECT_FALSE(f.IsOpen());
        EXPECT_EQ(kextest::ReadFile(target_), "new contents");
        EXPECT_EQ(Entries(dir_), std::vector<std::string> { "a.tif" });
        EXPECT_FALSE(f.Commit()); // only once
        EXPECT_EQ(kextest::ReadFile(target_), "new contents");
    }
}

TEST_P(AtomicFileTest, AnythingShortOfCommitKeepsTheOldFileAndLeavesNoTemporary)
{
    // A writer that throws part way.
    try {
        AtomicFile f = Open();
        ASSERT_TRUE(f.Write("half"));
        // Unwinding destroys f before the handler is entered, so the temporary must already be
        // gone when the directory is checked.
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    ExpectOldAndAlone();
    // One that returns early.
    {
        AtomicFile f = Open();
        ASSERT_TRUE(f.Write("half"));
        // This text may still sit in the stream's buffer when the scope ends, so destruction has
        // to deal with unflushed data as well as with the temporary.
        std::fputs(" and more", f.Stream());
    }
    ExpectOldAndAlone();
    // One that discards.
    AtomicFile f = Open();
    ASSERT_TRUE(f.Write("half"));
    // Here f stays alive during the checks, so the cleanup must come from Discard itself and not
    // from the destructor.
    f.Discard();
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(f.Write("more"));
    EXPECT_FALSE(f.Commit());
    ExpectOldAndAlone();
}

TEST_P(AtomicFileTest, AFullDiskKeepsTheOldFile)
{
    // The file-size limit stands in for a full disk: writing past it fails with EFBIG.
    struct rlimit oldLimit { };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    // By default SIGXFSZ ends the process; ignoring it turns the oversized write into an ordinary
    // error return.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    for (bool throughStream : { false, true }) {
        SCOPED_TRACE(throughStream ? "stream" : "descriptor");
        AtomicFile f = Open();
        ASSERT_TRUE(f.IsOpen());
        struct rlimit small = oldLimit;
        // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged
        // process can raise the soft one again.
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        // With 100000 bytes against a limit of 4096, the system may accept the first 4096 as a
        // short write and refuse only the next call.
        const std::string big(100000, 'x');
        bool written
            = throughStream ? std::fwrite(big.data(), 1, big.size(), f.Stream()) == big.size() : f.Write(big);
        bool committed = f.Commit();
        // The limit holds for the whole process, so it is lifted before the checks, whose own
        // reporting may write to a file.
        setrlimit(RLIMIT_FSIZE, &oldLimit);
        EXPECT_FALSE(written && committed);
        // Through the descriptor the failing write is seen at once; a stream's failure is caught
        // by Commit even when the writer did not check it.
        if (!throughStream) {
            EXPECT_EQ(f.Error(), EFBIG);
        }
        EXPECT_NE(f.Error(), 0);
        EXPECT_FALSE(f.IsOpen());
        ExpectOldAndAlone();
    }
    std::signal(SIGXFSZ, oldHandler);
}

TEST_P(AtomicFileTest, AFailedRenameKeepsWhatIsThere)
{
    fs::remove(target_);
    // A file cannot be renamed over a directory, so writing succeeds and the failure comes at the
    // last step of Commit.
    fs::create_directory(target_);
    kextest::WriteFile(target_ / "inside", "x");
    AtomicFile f = Open();
    ASSERT_TRUE(f.Write("new"));
    EXPECT_FALSE(f.Commit());
    EXPECT_NE(f.Error(), 0);
    // Commit also removes the temporary on failure, yet errno must still hold the rename's error
    // afterwards. Keep calls that could change errno from coming between Commit and this check.
    EXPECT_EQ(errno, f.Error());
    EXPECT_TRUE(fs::is_directory(target_));
    EXPECT_EQ(Entries(dir_), std::vector<std::string> { "a.tif" });
}

TEST_P(AtomicFileTest, NoDirectoryNoFile)
{
    AtomicFile f(dir_.string() + "/missing/a.tif", WithNaming(GetParam()));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.Error(), ENOENT);
    EXPECT_EQ(fs::path(f.TempPath()).parent_path(), dir_ / "missing"); // the name it tried
    EXPECT_FALSE(f.Write("x"));
    EXPECT_FALSE(f.Commit());
    // The refused Write and Commit do not overwrite the error from opening.
    EXPECT_EQ(f.Error(), ENOENT);
    EXPECT_FALSE(AtomicFile("", WithNaming(GetParam())).IsOpen());
}

TEST_P(AtomicFileTest, ALinkPutInPlaceOfTheTemporaryIsNotRenamedOverTheTarget)
{
    kextest::WriteFile(dir_ / "victim", "victim");
    AtomicFile f = Open();
    ASSERT_TRUE(f.Write("new"));
    std::string temp = f.TempPath();
    fs::remove(temp);
    // The swap comes after the write, so only a check made during Commit can notice it. Renaming
    // the link would turn "a.tif" into a link to "victim".
    fs::create_symlink(dir_ / "victim", temp);
    EXPECT_FALSE(f.Commit());
    EXPECT_EQ(f.Error(), ELOOP);
    EXPECT_EQ(kextest::ReadFile(target_), "old");
    EXPECT_EQ(kextest::ReadFile(dir_ / "victim"), "victim");
    // symlink_status looks at the link itself; a plain exists(temp) would follow it and report on
    // "victim".
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST_P(AtomicFileTest, ATargetThatIsALinkIsReplacedAndItsDestinationKept)
{
    kextest::WriteFile(dir_ / "real", "real");
    fs::remove(target_);
    fs::create_symlink(dir_ / "real", target_);
    AtomicFile f = Open();
    ASSERT_TRUE(f.Write("new") && f.Commit());
    // rename replaces the directory entry, not what it points to, so "real" is neither opened nor
    // changed.
    EXPECT_FALSE(fs::is_symlink(target_));
    EXPECT_EQ(kextest::ReadFile(target_), "new");
    EXPECT_EQ(kextest::ReadFile(dir_ / "real"), "real");
}

TEST_P(AtomicFileTest, BackslashesSeparateDirectories)
{
    fs::create_directory(dir_ / "sub");
    // On POSIX a backslash is an ordinary character in a file name, so unless it is converted this
    // would not name anything inside "sub".
    std::string name = dir_.string() + "\\sub\\b.tif";
    AtomicFile f(name, WithNaming(GetParam()));
    ASSERT_TRUE(f.Write("b") && f.Commit());
    EXPECT_EQ(f.Target(), (dir_ / "sub" / "b.tif").string());
    EXPECT_EQ(kextest::ReadFile(dir_ / "sub" / "b.tif"), "b");
    EXPECT_EQ(Entries(dir_ / "sub"), std::vector<std::string> { "b.tif" });
}

TEST_P(AtomicFileTest, MovingHandsOverTheTemporary)
{
    AtomicFile a = Open();
    ASSERT_TRUE(a.Write("moved"));
    AtomicFile b(std::move(a));
    EXPECT_FALSE(a.IsOpen());
    // Assigning over a runs its cleanup. If a still remembered the temporary's name, b's file
    // would be deleted and the Commit further down would fail.
    a = AtomicFile(); // the moved-from object removes nothing
    ASSERT_TRUE(b.IsOpen());
    // Assigning over an open file discards its temporary.
    AtomicFile c = Open();
    ASSERT_TRUE(c.Write("dropped"));
    // The name is saved first because after the assignment c.TempPath() belongs to the file taken
    // over from b.
    std::string dropped = c.TempPath();
    c = std::move(b);
    EXPECT_FALSE(fs::exists(dropped));
    ASSERT_TRUE(c.Commit());
    EXPECT_EQ(kextest::ReadFile(target_), "moved");
    EXPECT_EQ(Entries(dir_), std::vector<std::string> { "a.tif" });
}

TEST_P(AtomicFileTest, TellsWhenTheTemporaryIsMadeAndWhenItIsGone)
{
    for (bool commit : { true, false }) {
        // Declared before f because the callbacks hold references to both vectors and may run from
        // f's destructor.
        std::vector<std::string> made, gone;
        AtomicFile::Options o = WithNaming(GetParam());
        o.created = [&](const std::string& t) { made.push_back(t); };
        o.gone = [&](const std::string& t) { gone.push_back(t); };
        {
            AtomicFile f(target_.string(), o);
            ASSERT_EQ(made, std::vector<std::string> { f.TempPath() });
            EXPECT_TRUE(gone.empty());
            if (commit) {
                EXPECT_TRUE(f.Commit());
            }
        }
        // Checked after the scope has ended: without a commit the report comes from destruction,
        // and with one the destructor must not report a second time.
        EXPECT_EQ(gone, made);
    }
}

INSTANTIATE_TEST_SUITE_P(Namings, AtomicFileTest,
    ::testing::Values(AtomicFile::Naming::SafeTemp, AtomicFile::Naming::Unique),
    [](const auto& info) { return info.param == AtomicFile::Naming::SafeTemp ? "SafeTemp" : "Unique"; });

TEST(AtomicFileNaming, TemporariesAreNamedBesideTheTarget)
{
    fs::path d = kextest::FreshDir("names");
    std::string target = (d / "scan.tif").string();
    AtomicFile safe(target);
    EXPECT_EQ(safe.TempPath(), (d / "scan.~00").string());
    // The first object is still open and occupies "scan.~00", so this one has to move on to the
    // next number.
    AtomicFile second(target);
    EXPECT_EQ(second.TempPath(), (d / "scan.~01").string());
    AtomicFile unique(target, WithNaming(AtomicFile::Naming::Unique));
    std::string name = fs::path(unique.TempPath()).filename().string();
    // This scheme keeps the whole file name and adds a dot and six characters: 9 + 6 = 15.
    EXPECT_EQ(name.size(), std::string("scan.tif.").size() + 6);
    EXPECT_EQ(name.rfind("scan.tif.", 0), 0u);
    // Only the last extension is replaced, and the number is written as two lower-case hex digits,
    // so 0x2a gives "~2a". In the next check the dot belongs to the directory and must not be
    // taken for an extension.
    EXPECT_EQ(kexplat::SafeTempCandidate("C:\\dir\\x.y.png", 0x2a), "C:/dir/x.y.~2a");
    EXPECT_EQ(kexplat::SafeTempCandidate("dir.d/noext", 0), "dir.d/noext.~00");
}

TEST(AtomicFileNaming, ExclusiveCreationPassesOverAnythingPlantedAtATemporaryName)
{
    fs::path d = kextest::FreshDir("planted");
    kextest::WriteFile(d / "victim", "victim");
    // Exclusive creation fails on a name that exists in any form, including a link that leads
    // nowhere, so the three planted entries push the choice on to "a.~03".
    fs::create_symlink(d / "victim", d / "a.~00");
    fs::create_symlink(d / "nowhere", d / "a.~01"); // dangling: must not be created
    fs::create_directory(d / "a.~02");
    AtomicFile f((d / "a.tif").string());
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.TempPath(), (d / "a.~03").string());
    ASSERT_TRUE(f.Write("new") && f.Commit());
    EXPECT_EQ(kextest::ReadFile(d / "a.tif"), "new");
    EXPECT_EQ(kextest::ReadFile(d / "victim"), "victim");
    EXPECT_FALSE(fs::exists(d / "nowhere"));
    EXPECT_TRUE(fs::is_symlink(d / "a.~00"));
}

TEST(AtomicFileNaming, AllSafeNamesTakenRefuses)
{
    fs::path d = kextest::FreshDir("taken");
    // Two hex digits allow 256 names, "~00" to "~ff", and this loop takes them all.
    for (unsigned i = 0; i < 256; ++i)
        kextest::WriteFile(kexplat::SafeTempCandidate((d / "b.tif").string(), i), "");
    kextest::WriteFile(d / "b.tif", "old");
    AtomicFile f((d / "b.tif").string());
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.Error(), EEXIST);
    EXPECT_EQ(kextest::ReadFile(d / "b.tif"), "old");
    EXPECT_EQ(fs::file_size(d / "b.~ff"), 0u);
}

TEST(AtomicFileMode, TheNewFileTakesTheWritersMode)
{
    // Without exact the umask applies, so 0666 becomes 0666 & ~022 = 0644; with exact the mode is
    // kept as given.
    struct Case {
        mode_t mode;
        bool exact;
        mode_t expected; // under umask 022
    };
    fs::path d = kextest::FreshDir("modes");
    mode_t oldMask = umask(022);
    for (Case c : { Case { 0644, false, 0644 }, Case { 0666, false, 0644 }, Case { 0600, false, 0600 },
             Case { 0666, true, 0666 }, Case { 0640, true, 0640 } }) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << (c.exact ? " exact" : ""));
        AtomicFile::Options o;
        o.mode = c.mode;
        o.exact_mode = c.exact;
        // All cases share the target "m", so from the second one on this also shows that the mode
        // of the replaced file is not carried over.
        AtomicFile f((d / "m").string(), o);
        ASSERT_TRUE(f.Commit());
        struct stat st { };
        ASSERT_EQ(stat((d / "m").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
    umask(oldMask);
}

} // namespace
