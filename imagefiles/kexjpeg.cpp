#include "imagefiles/kexjpeg.h"

#include <lcms2.h>

#include "foundation/kexerror.h"
#include "imagefiles/internal/kexjpegshim.h"
#include "imagefiles/internal/kexprofiles.h"
#include "imagefiles/internal/kexrowstream.h"

namespace {

// Rows from the top through libjpeg's scanlines; each start reads the file again.
class JpegRowDecoder final : public KEXRowDecoder {
public:
    explicit JpegRowDecoder(kexjpeg::JpegReader& reader)
        : reader_(reader)
    {
    }
    void Start() override { reader_.StartRows(); }
    void ReadRows(uint8_t* const* rows, uint32_t n) override { reader_.ReadRows(rows, n); }
    void Finish() override { reader_.FinishRows(); }

private:
    kexjpeg::JpegReader& reader_;
};

class KEXJpegPipe final : public KEXRowStreamPipe {
public:
    KEXJpegPipe(kexjpeg::JpegReader& reader, const kexjpeg::JpegHeader& h)
        : KEXRowStreamPipe(h.pixel_type, int32_t(h.width), int32_t(h.height),
            std::make_unique<JpegRowDecoder>(reader), false)
        , jfif_(h.saw_jfif)
        , unit_(h.density_unit)
        , xd_(h.x_density)
        , yd_(h.y_density)
    {
    }

    // JFIF densities: dots per inch (unit 1) as they are, per centimetre (unit 2) × 2.54;
    // aspect only (unit 0) as given with result 0; 96 × 96 and result 0 without JFIF.
    int GetResolution(double* x, double* y) const override
    {
        if (!jfif_ || xd_ <= 0 || yd_ <= 0) {
            *x = *y = 96.0;
            return 0;
        }
        *x = xd_;
        *y = yd_;
        if (unit_ == 2) {
            *x *= 2.54;
            *y *= 2.54;
        }
        return unit_ == 0 ? 0 : 1;
    }

private:
    bool jfif_;
    int unit_, xd_, yd_;
};

} // namespace

KEXJpegFile::KEXJpegFile(KEXPropBank* owner, std::unique_ptr<KEXByteSource> source)
    : KEXImageFile(owner, "JFIF/JPEG", "JPG")
    , source_(std::move(source))
{
    path_ = source_->Name();
    if (path_.size() > 259)
        path_.resize(259);
    reader_ = std::make_unique<kexjpeg::JpegReader>(*source_);
}

KEXJpegFile::~KEXJpegFile()
{
    pipe_.reset();
}

int KEXJpegFile::SelectPage(int)
{
    if (pipe_)
        return 1; // one page, decoded once
    const kexjpeg::JpegHeader& h = reader_->ReadHeader(0);
    fax_ = h.fax;
    auto pipe = std::make_unique<KEXJpegPipe>(*reader_, h);
    pipe->Allocate();
    pipe->SetOrientation(0);
    pipe_ = std::move(pipe);
    markers_ = h.markers;
    return 1;
}

std::string KEXJpegFile::GetInfo(int code)
{
    return code == KEX_INFO_PATH ? path_ : std::string();
}

bool KEXJpegFile::GetEmbeddedProfile(std::vector<uint8_t>* profile)
{
    return pipe_ && !fax_ && kexjpeg::JpegReader::AssembleIccProfile(markers_, profile);
}

kexlcms::ProfilePtr KEXJpegFile::GetProfile()
{
    if (!pipe_)
        return nullptr;
    if (fax_)
        return kexprofiles::ByName("ITUFAX.ICM");
    std::vector<uint8_t> icc;
    if (kexjpeg::JpegReader::AssembleIccProfile(markers_, &icc)) {
        kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
        kexlcms::ProfilePtr p(
            cmsOpenProfileFromMemTHR(kexlcms::Context(), icc.data(), cmsUInt32Number(icc.size())));
        if (p)
            return p;
    }
    return DefaultProfile(T_COLORSPACE(pipe_->GetPixelType()));
}

int KEXJpegFile::RequiresColorManagement()
{
    if (!pipe_)
        return 0;
    return fax_ || T_COLORSPACE(pipe_->GetPixelType()) != PT_RGB ? 1 : 0;
}
