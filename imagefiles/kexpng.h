#pragma once
// The PNG reader: one page, decoded by libpng row by row as the pipe's rows are asked for (an
// interlaced page whole, up to a bound). 16-bit samples arrive in the machine's byte order.
#include <memory>

#include "imagefiles/keximage.h"

namespace kexpng {
class PngReader;
}

class KEXPngFile : public KEXImageFile {
public:
    // Raises "File '%s' is not a PNG file" and the errors of libpng's set-up.
    KEXPngFile(KEXPropBank* owner, std::unique_ptr<KEXByteSource> source);
    ~KEXPngFile() override;

    int GetPageCount() override { return 1; }
    // Reads the header and makes the pipe (the page number is not used).
    int SelectPage(int page) override;
    // The file's path for 257, "Error" for unknown codes, "" otherwise.
    std::string GetInfo(int code) override;
    // iCCP, else sRGB's built-in profile, else the configured default.
    kexlcms::ProfilePtr GetProfile() override;
    bool GetEmbeddedProfile(std::vector<uint8_t>* profile) override;
    int RequiresColorManagement() override { return 0; }
    std::string GetCompressionName() override { return "Deflate"; }

private:
    std::unique_ptr<KEXByteSource> source_;
    std::unique_ptr<kexpng::PngReader> reader_;
    uint64_t start_ = 0; // where the signature begins
};
