/*
 * Checks file pattern matching, the directories taken from the environment, and the button a
 * message box answers with by default. The patterns are a table run through one parameterized
 * test, so a new case is one more row. The directory test changes environment variables step by
 * step, and its steps depend on their order.
 */
#include <gtest/gtest.h>

#include "platform/kexplat.h"

namespace {

struct PatternCase {
    const char* pattern;
    const char* name;
    bool match;
};

class PatternTest : public ::testing::TestWithParam<PatternCase> { };

TEST_P(PatternTest, Matches)
{
    const PatternCase& c = GetParam();
    EXPECT_EQ(kexplat::MatchFilePattern(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PatternTest,
    ::testing::Values(PatternCase { "*.*", "a.tif", true },
        PatternCase { "*.*", "noext", true }, // "*.*" takes names without a dot
        PatternCase { "KEX*.*", "KEXa1b2c3", true }, // temporary names have no extension
        PatternCase { "KEX*.*", "kex123.tmp", true }, // case does not matter
        PatternCase { "KEX*.*", "AKEX1", false }, PatternCase { "*.~*", "x.~1~", true },
        PatternCase { "*.~*", "x.tif", false }, PatternCase { "a?c", "abc", true },
        PatternCase { "a?c", "ac", false }, PatternCase { "*.icm", "sRGB.ICM", true },
        PatternCase { "*.icm", "sRGB.icc", false }, PatternCase { "*", "", true },
        PatternCase { "a*b*c", "aXbYbZc", true }, PatternCase { "a*b*c", "aXbYbZ", false }));

TEST(PlatformDirs, EnvironmentWins)
{
    setenv("KEX_COLOR_DIR", "/x/y\\z/", 1);
    // Backslashes become slashes and the one at the end is dropped.
    EXPECT_EQ(kexplat::ColorDirectoryPath(), "/x/y/z");
    // Removed because it outranks XDG_DATA_HOME, which in turn outranks HOME; a variable left set
    // would hide the next step.
    unsetenv("KEX_COLOR_DIR");
    setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(kexplat::ColorDirectoryPath(), "/data/icc");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(kexplat::ColorDirectoryPath(), "/home/u/.local/share/icc");
    setenv("KEX_CONFIG_DIR", "/cfg", 1);
    EXPECT_EQ(kexplat::ConfigDirectoryPath(), "/cfg");
}

TEST(PlatformMessageBox, DefaultAnswers)
{
    using namespace kexplat;
    EXPECT_EQ(DefaultMessageBoxAnswer(MB_OK), IDOK);
    EXPECT_EQ(DefaultMessageBoxAnswer(MB_YESNO), IDYES);
    EXPECT_EQ(DefaultMessageBoxAnswer(MB_YESNO | MB_DEFBUTTON2), IDNO);
    // The third button of Yes, No, Cancel.
    EXPECT_EQ(DefaultMessageBoxAnswer(MB_YESNOCANCEL | MB_DEFBUTTON3), IDCANCEL);
}

} // namespace
