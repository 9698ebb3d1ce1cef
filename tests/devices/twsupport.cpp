/*
 * Gives each device test its own virtual TWAIN setup and reads back what happened in it. The
 * constructor points environment variables at a fresh directory for configuration, sources and
 * call log, then makes the proxy window that Manager passes on. LastState and Logged go through
 * Log, which reads the file anew at each call. The variables belong to the whole process, so one
 * VirtualDsm must be gone before the next is built. RecordingSink tallies what it receives and can
 * fail on demand.
 */
#include "twsupport.h"

#include <cstdlib>
#include <fstream>

#include "platform/dlg/kexctl.h"
#include "platform/mem/kexmem.h"
#include "platform/win/kexwin.h"
#include "support/testenv.h"

namespace twtest {

VirtualDsm::VirtualDsm(const std::string& sources)
{
    // Counts up over the whole process, so each instance has a directory name of its own.
    static int n = 0;
    dir_ = kextest::FreshDir("dsm" + std::to_string(++n));
    // A configuration directory of its own: the default source one test chooses ("WIN.INI")
    // is not the next one's.
    if (const char* config = std::getenv("KEX_CONFIG_DIR"))
        saved_config_ = config;
    std::filesystem::create_directories(dir_ / "config");
    setenv("KEX_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    setenv("KEX_TWAIN_DSM", KEX_DSM_PATH, 1);
    setenv("KEX_TWAIN_LOG", (dir_ / "calls.log").c_str(), 1);
    if (sources.empty())
        unsetenv("KEX_TWAIN_SOURCES");
    else {
        kextest::WriteFile(dir_ / "sources.ini", sources);
        setenv("KEX_TWAIN_SOURCES", (dir_ / "sources.ini").c_str(), 1);
    }
    kexplat::ResetWindowSystem();
    kexplat::InitCommonControls();
    window_ = kexplat::CreateWindowEx(0, "STATIC", "Acquire hidden proxy", kexplat::WS_POPUP,
        kexplat::CW_USEDEFAULT, kexplat::CW_USEDEFAULT, kexplat::CW_USEDEFAULT, kexplat::CW_USEDEFAULT, 0, 0,
        0, nullptr);
}

VirtualDsm::~VirtualDsm()
{
    unsetenv("KEX_TWAIN_SOURCES");
    unsetenv("KEX_TWAIN_LOG");
    if (saved_config_.empty())
        unsetenv("KEX_CONFIG_DIR");
    else
        setenv("KEX_CONFIG_DIR", saved_config_.c_str(), 1);
    kexplat::ResetWindowSystem();
}

std::unique_ptr<TWSourceManager> VirtualDsm::Manager()
{
    auto m = std::make_unique<TWSourceManager>(
        window_, "KEX system", "lcms", "KEX system", "KEX32", 0x600, -1, -1);
    m->EnumerateSources();
    return m;
}

std::vector<std::string> VirtualDsm::Log() const
{
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "calls.log");
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

int VirtualDsm::LastState(const std::string& source) const
{
    int state = -1;
    // Later lines overwrite the result, so the last match wins. The " DAT_" in the prefix keeps
    // "KEX Virtual Scanner" from matching "KEX Virtual Scanner Basic".
    for (const std::string& l : Log())
        if (l.rfind(source + " DAT_", 0) == 0) {
            size_t p = l.rfind("state=");
            state = std::atoi(l.c_str() + p + 6);
        }
    return state;
}

bool VirtualDsm::Logged(const std::string& text) const
{
    for (const std::string& l : Log())
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

void VirtualDsm::ClearLog() const
{
    std::filesystem::remove(dir_ / "calls.log");
}

void RecordingSink::PutMemStrip(const TW_IMAGEMEMXFER& block)
{
    ++blocks;
    buffer_length = block.Memory.Length;
    if (block.BytesWritten != 0xFFFFFFFF)
        bytes += block.BytesWritten;
    rows_per_block.push_back(uint32_t(block.Rows)); // a packed field: copied, not bound
    // With 2 the third block throws, after it has been counted; -1 never throws.
    if (throw_after_blocks >= 0 && blocks > throw_after_blocks)
        throw TWException("sink failure");
}

void RecordingSink::NativeImage(TW_HANDLE handle)
{
    ++images;
    // The size has to be read before the handle is freed; freeing it is this sink's duty.
    bytes += kexplat::GlobalSize(handle);
    kexplat::GlobalFree(handle);
}

} // namespace twtest
