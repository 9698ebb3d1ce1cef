#pragma once
// The JPEG reader: one page, decoded by libjpeg scanline by scanline as the pipe's rows are
// asked for. Keeps the APP1 and APP2 markers: a "G3FAX" APP1 marks a colour fax (Lab samples,
// delivered unconverted), APP2 "ICC_PROFILE" markers carry an embedded profile.
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/keximage.h"

namespace kexjpeg {
class JpegReader;
struct JpegHeader;
struct JpegMarker;
} // namespace kexjpeg

class KEXJpegFile : public KEXImageFile {
public:
    KEXJpegFile(KEXPropBank* owner, std::unique_ptr<KEXByteSource> source);
    ~KEXJpegFile() override;

    int GetPageCount() override { return 1; }
    int SelectPage(int page) override;
    std::string GetInfo(int code) override;
    kexlcms::ProfilePtr GetProfile() override;
    bool GetEmbeddedProfile(std::vector<uint8_t>* profile) override;
    // 1 for a fax, or when the output is not RGB (grey, CMYK).
    int RequiresColorManagement() override;
    std::string GetCompressionName() override { return "JPEG"; }

    bool IsFax() const { return fax_; }

private:
    std::unique_ptr<KEXByteSource> source_;
    std::unique_ptr<kexjpeg::JpegReader> reader_;
    std::string path_;
    bool fax_ = false;
    std::vector<kexjpeg::JpegMarker> markers_;
};
