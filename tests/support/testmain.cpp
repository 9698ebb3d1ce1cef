// Test main: every test process gets a private scratch directory and points the library's
// temporary, configuration, colour and home directories into it, so tests never touch a user's
// files and can run in parallel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "support/testenv.h"

namespace kextest {
void SetScratchDir(const std::filesystem::path& p);
}

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    ::testing::InitGoogleTest(&argc, argv);
    fs::path base = fs::temp_directory_path();
    std::string tmpl = (base / "kextest-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        return 2;
    fs::path scratch(tmpl);
    for (const char* sub : { "tmp", "config", "color", "home" })
        fs::create_directories(scratch / sub);
    kextest::SetScratchDir(scratch);
    setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
    setenv("KEX_CONFIG_DIR", (scratch / "config").c_str(), 1);
    setenv("KEX_COLOR_DIR", (scratch / "color").c_str(), 1);
    // No test reaches the machine's cupsd or the user's lpoptions: a home of its own, and unless
    // the test names a private cupsd, a CUPS server socket that does not exist.
    setenv("HOME", (scratch / "home").c_str(), 1);
    if (!std::getenv("CUPS_SERVER"))
        setenv("CUPS_SERVER", (scratch / "no-cupsd.sock").c_str(), 1);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    if (!std::getenv("KEX_KEEP_SCRATCH"))
        fs::remove_all(scratch, ec);
    return rc;
}
