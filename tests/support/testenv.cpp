/*
 * Holds the scratch path of the process and does whole-file reads and writes that throw on
 * failure. SetScratchDir has to run before FreshDir, which builds its directories below the stored
 * path.
 */
#include "support/testenv.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kextest {

namespace fs = std::filesystem;

static fs::path g_scratch;

void SetScratchDir(const fs::path& p)
{
    g_scratch = p;
}

const fs::path& ScratchDir()
{
    return g_scratch;
}

fs::path FreshDir(const std::string& name)
{
    static int counter = 0;
    // One counter serves all names, so asking twice for "x" gives "x-1" and then "x-2".
    fs::path p = g_scratch / (name + "-" + std::to_string(++counter));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

fs::path DataDir()
{
    const char* d = std::getenv("KEX_TEST_DATA");
    return d ? fs::path(d) : fs::path();
}

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

} // namespace kextest
