#pragma once
// Golden text dumps: a test compares what it made with a file checked in beside its data.
// With KEX_REGENERATE_GOLDEN=1 in the environment every such test rewrites its file instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kextest {

// Whether this run rewrites the golden files (KEX_REGENERATE_GOLDEN=1).
bool RegeneratingGolden();

// Success when `text` equals the golden file; otherwise a failure naming the file and the first
// line that differs. When regenerating, writes `text` to the file and succeeds.
::testing::AssertionResult MatchesGolden(const std::filesystem::path& golden, const std::string& text);

} // namespace kextest
