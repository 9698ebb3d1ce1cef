#include "imagefiles/kexpng.h"

#include <lcms2.h>

#include "foundation/kexerror.h"
#include "imagefiles/internal/kexpngshim.h"
#include "pipes/kexmemp.h"

namespace {

// Decoded once, at the first BeginRead, straight into the pipe's rows.
class KEXPngPipe final : public KEXMemoryPipe {
public:
    KEXPngPipe(kexpng::PngReader& reader, uint32_t type, int32_t width, int32_t height)
        : KEXMemoryPipe(type, width, height)
        , reader_(reader)
    {
    }

    int BeginRead() override
    {
        if (decoded_)
            return 1;
        decoded_ = true;
        std::vector<uint8_t*> rows(static_cast<size_t>(Height()));
        for (int32_t i = 0; i < Height(); ++i)
            rows[size_t(i)] = StorageRow(i);
        reader_.ReadImage(rows.data());
        return 1;
    }

    int EndRead() override
    {
        if (decoded_ && !finished_) {
            finished_ = true;
            reader_.ReadEnd();
        }
        return 1;
    }

private:
    kexpng::PngReader& reader_;
    bool decoded_ = false;
    bool finished_ = false;
};

} // namespace

KEXPngFile::KEXPngFile(KEXPropBank* owner, std::unique_ptr<KEXByteSource> source)
    : KEXImageFile(owner, "PNG", "PNG")
    , source_(std::move(source))
{
    reader_ = std::make_unique<kexpng::PngReader>(*source_);
}

KEXPngFile::~KEXPngFile()
{
    pipe_.reset();
}

int KEXPngFile::SelectPage(int)
{
    if (pipe_)
        return 1; // one page, decoded once: selecting it again keeps its pipe
    const kexpng::PngHeader& h = reader_->ReadHeader();
    auto pipe = std::make_unique<KEXPngPipe>(*reader_, h.pixel_type, int32_t(h.width), int32_t(h.height));
    pipe->Allocate();
    pipe->SetOrientation(0);
    pipe_ = std::move(pipe);
    return 1;
}

std::string KEXPngFile::GetInfo(int)
{
    return "";
}

bool KEXPngFile::GetEmbeddedProfile(std::vector<uint8_t>* profile)
{
    return pipe_ && reader_->HasIccProfile(profile);
}

kexlcms::ProfilePtr KEXPngFile::GetProfile()
{
    if (!pipe_)
        return nullptr;
    std::vector<uint8_t> icc;
    if (reader_->HasIccProfile(&icc)) {
        kexlcms::ProfilePtr p(
            cmsOpenProfileFromMemTHR(kexlcms::Context(), icc.data(), cmsUInt32Number(icc.size())));
        if (p)
            return p;
    }
    if (reader_->HasSrgb())
        return kexlcms::ProfilePtr(cmsCreate_sRGBProfileTHR(kexlcms::Context()));
    return DefaultProfile(T_COLORSPACE(pipe_->GetPixelType()));
}
