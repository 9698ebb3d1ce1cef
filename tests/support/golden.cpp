/*
 * Compares generated text with a stored golden file, or rewrites that file when the environment
 * asks for it. MatchesGolden chooses between the two on each call; in the rewriting mode it
 * compares nothing and succeeds unless writing throws. FirstDifference runs only after the whole
 * strings proved unequal, to point the failure at a line.
 */
#include "support/golden.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "support/testenv.h"

namespace kextest {

namespace fs = std::filesystem;

bool RegeneratingGolden()
{
    const char* v = std::getenv("KEX_REGENERATE_GOLDEN");
    // Only the exact value "1" switches to rewriting; unset, "0" or "true" all leave the
    // comparison on.
    return v && std::string(v) == "1";
}

namespace {

// The 1-based number of the first line that differs, with both versions of it.
std::string FirstDifference(const std::string& expected, const std::string& actual)
{
    std::istringstream e(expected), a(actual);
    std::string le, la;
    for (size_t line = 1;; ++line) {
        const bool he = bool(std::getline(e, le)), ha = bool(std::getline(a, la));
        // getline drops the newline, so "a\n" and "a" give equal lines and both end here.
        if (!he && !ha)
            return "the files differ only in their line ends";
        if (!he || !ha || le != la)
            return "first difference at line " + std::to_string(line) + ":\n  golden: "
                + (he ? le : "(end of file)") + "\n  made:   " + (ha ? la : "(end of file)");
    }
}

} // namespace

::testing::AssertionResult MatchesGolden(const fs::path& golden, const std::string& text)
{
    if (RegeneratingGolden()) {
        fs::create_directories(golden.parent_path());
        WriteFile(golden, text);
        std::cout << "regenerated " << golden.string() << "\n";
        return ::testing::AssertionSuccess();
    }
    if (!fs::exists(golden))
        return ::testing::AssertionFailure()
            << golden.string() << " is missing; run with KEX_REGENERATE_GOLDEN=1 to create it";
    const std::string expected = ReadFile(golden);
    if (expected == text)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << golden.string() << " does not match (" << FirstDifference(expected, text)
        << "); after a deliberate change, regenerate with KEX_REGENERATE_GOLDEN=1";
}

} // namespace kextest
