#pragma once
// The virtual DSM for the device tests: a private sources file, call log and configuration.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devices/kextwlayer.h"

namespace twtest {

// Points the TWAIN layer at the virtual DSM with a sources file of this content ("" for the
// built-ins), a fresh call log and a configuration directory of its own; resets the window
// system and gives a proxy window.
class VirtualDsm {
public:
    explicit VirtualDsm(const std::string& sources = {});
    ~VirtualDsm();
    std::unique_ptr<TWSourceManager> Manager();
    std::vector<std::string> Log() const;
    // The last logged state of the named source ("KEX Virtual Scanner"), or -1.
    int LastState(const std::string& source) const;
    bool Logged(const std::string& text) const;
    void ClearLog() const;
    uint32_t Window() const { return window_; }
    const std::filesystem::path& Dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::string saved_config_;
    uint32_t window_ = 0;
};

// A sink that records what it is given: rows of memory blocks as packed rows, native bitmaps.
class RecordingSink : public TWImageSink {
public:
    void Open() override { ++opens; }
    void Close(bool complete) override
    {
        ++closes;
        completed = complete;
    }
    void BeginImage() override { ++begins; }
    void ImageInfo(const TW_IMAGEINFO& i, TWSource&) override { info = i; }
    void ImageLayout(const TW_IMAGELAYOUT&) override { ++layouts; }
    void PutMemStrip(const TW_IMAGEMEMXFER& block) override;
    void EndImage() override { ++images; }
    void NativeImage(TW_HANDLE handle) override;
    void FileDone() override { ++images; }

    int opens = 0, closes = 0, begins = 0, layouts = 0, images = 0, blocks = 0;
    bool completed = false;
    uint32_t buffer_length = 0;
    uint64_t bytes = 0;
    TW_IMAGEINFO info {};
    std::vector<uint32_t> rows_per_block;
    int throw_after_blocks = -1;
};

} // namespace twtest
