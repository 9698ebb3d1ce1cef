#pragma once
// Shared helpers for the unit tests: a private scratch directory per test process and
// small file helpers.
#include <filesystem>
#include <string>

namespace kextest {

// The process's scratch directory (created by the test main, removed at exit).
// TMPDIR, KEX_CONFIG_DIR and KEX_COLOR_DIR all point below it.
const std::filesystem::path& ScratchDir();

// A fresh empty directory below the scratch directory.
std::filesystem::path FreshDir(const std::string& name);

// Directory of checked-in test data for the current test folder (KEX_TEST_DATA), or "".
std::filesystem::path DataDir();

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& bytes);

} // namespace kextest
