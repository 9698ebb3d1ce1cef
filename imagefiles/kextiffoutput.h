#pragma once
// A TIFF file open for writing through the library's one boundary to libtiff (its error and
// warning handlers pass libtiff's messages to the traces and keep the last one), for writers
// outside this folder that set the tags and write the strips themselves (the scanner's sink).
#include <tiffio.h>

#include <memory>
#include <string>

namespace kextiff {
class TiffHandle;
}

class KEXTiffOutput {
public:
    // Opens a file with libtiff's mode ("w", "a", with "m" for no mapping); null on failure,
    // with the reason in LastOpenError().
    static std::unique_ptr<KEXTiffOutput> Open(const std::string& path, const char* mode);
    static const std::string& LastOpenError();
    ~KEXTiffOutput();
    KEXTiffOutput(const KEXTiffOutput&) = delete;
    KEXTiffOutput& operator=(const KEXTiffOutput&) = delete;

    TIFF* get();
    // What libtiff last reported on this file.
    const std::string& LastError() const;
    // Flushes and closes; false when libtiff reported an error at any time.
    bool Close();
    // Frees the handle without writing what is pending.
    void Discard();

private:
    explicit KEXTiffOutput(std::unique_ptr<kextiff::TiffHandle> h);
    std::unique_ptr<kextiff::TiffHandle> h_;
};
