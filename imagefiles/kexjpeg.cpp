/*
 * Presents a JPEG as a single page whose rows are decoded on demand. KEXJpegFile reads the header
 * through a JpegReader and builds a KEXJpegPipe on it; a JpegRowDecoder supplies the pipe's rows.
 * For strong reductions the pipe keeps a second, smaller pipe that libjpeg decodes at reduced
 * scale. Both decoders share the one reader, so starting either ends the other's pass, and a
 * generation number lets each notice. The reader must outlive the pipes.
 */
#include "imagefiles/kexjpeg.h"

#include <lcms2.h>

#include "foundation/kexerror.h"
#include "imagefiles/internal/kexjpegshim.h"
#include "imagefiles/internal/kexprofiles.h"
#include "imagefiles/internal/kexrowstream.h"
#include "pipes/kexfilter.h"

namespace {

// Rows from the top through libjpeg's scanlines; each start reads the file again.
class JpegRowDecoder final : public KEXRowDecoder {
public:
    JpegRowDecoder(kexjpeg::JpegReader& reader, int denom)
        : reader_(reader)
        , denom_(denom)
    {
    }
    void Start() override
    {
        // StartRows raises the reader's generation, so the number has to be fetched after it.
        reader_.StartRows(denom_);
        generation_ = reader_.Generation();
    }
    void ReadRows(uint8_t* const* rows, uint32_t n) override { reader_.ReadRows(rows, n); }
    void Finish() override { reader_.FinishRows(); }
    // False once another decoder has restarted the shared reader: if the page started as
    // generation 1 and a reduced level as 2, the page's rows can no longer be continued.
    bool Current() const override { return reader_.Generation() == generation_; }

private:
    kexjpeg::JpegReader& reader_;
    int denom_;
    uint64_t generation_ = 0;
};

// The page reduced by libjpeg's scaled inverse DCT, resampled from as a pyramid level is.
class KEXJpegLevelPipe final : public KEXRowStreamPipe {
public:
    KEXJpegLevelPipe(kexjpeg::JpegReader& reader, KEXPixelType type, uint32_t w, uint32_t h, int denom)
        : KEXRowStreamPipe(
            type, int32_t(w), int32_t(h), std::make_unique<JpegRowDecoder>(reader, denom), false)
    {
    }
};

// The full-size page. It copies the density fields it needs from the header but refers to the
// reader, which must outlive it.
class KEXJpegPipe final : public KEXRowStreamPipe {
public:
    KEXJpegPipe(kexjpeg::JpegReader& reader, const kexjpeg::JpegHeader& h)
        : KEXRowStreamPipe(h.pixel_type, int32_t(h.width), int32_t(h.height),
            std::make_unique<JpegRowDecoder>(reader, 1), false)
        , reader_(reader)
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
        // A density of 118 per centimetre becomes 118 × 2.54 = 299.72 dots per inch.
        if (unit_ == 2) {
            *x *= 2.54;
            *y *= 2.54;
        }
        return unit_ == 0 ? 0 : 1;
    }

    // A reduced size reads the page through libjpeg's scaled decoding when the reduced picture
    // is still larger than the size asked for (1/8, 1/4 or 1/2, the smallest that is), and
    // resamples from it; other sizes resample the full page.
    int ResizeTo(KEXPipe& dest, const KEXFilter* fx, const KEXFilter* fy, double aspect, double tx, double ty,
        double scale, int32_t flags) override
    {
        // The flag marks a call in which the level is already chosen, so the reduced pipe does not
        // choose again.
        if (!(flags & KEX_RESIZE_LEVELCHOSEN) && Width() > 0 && Height() > 0) {
            // A negative scale asks for a fit. It is resolved first, because the choice below
            // compares real scale values.
            if (scale < 0)
                ComputeFit(*this, dest, aspect, (flags & KEX_RESIZE_FITWIDTH) != 0, &tx, &ty, &scale);
            // Tries the smallest picture first. For a page 4000 wide at scale 0.2, 1/8 gives 500
            // (f = 0.125, too small) and 1/4 gives 1000 (f = 0.25, used), leaving 0.2 / 0.25 = 0.8
            // to resample.
            for (int denom : { 8, 4, 2 }) {
                uint32_t w = 0, h = 0;
                reader_.ScaledSize(denom, &w, &h);
                // Taken from the rounded-up width, not from 1/denom, so the remaining scale is
                // exact in width. A page 1 pixel wide stays at 1, and f = 1.0 rules the level out.
                const double f = double(w) / double(Width());
                if (f <= scale || f >= 1.0)
                    continue;
                KEXPipe& level = Level(denom, w, h);
                return level.ConvertTo(
                    dest, nullptr, fx, fy, aspect, tx, ty, scale / f, flags | KEX_RESIZE_LEVELCHOSEN);
            }
        }
        return KEXPipe::ResizeTo(dest, fx, fy, aspect, tx, ty, scale, flags);
    }

    // Gives up the reduced level too; Level builds it again when a later reduction needs it.
    int Free() override
    {
        level_.reset();
        return KEXRowStreamPipe::Free();
    }

private:
    // Keeps one level at a time: repeated resizes with the same denominator reuse it, another
    // denominator replaces it.
    KEXPipe& Level(int denom, uint32_t w, uint32_t h)
    {
        if (!level_ || level_denom_ != denom) {
            level_.reset();
            level_ = std::make_unique<KEXJpegLevelPipe>(reader_, RowType(), w, h, denom);
            level_->Allocate();
            level_->SetOrientation(0);
            level_denom_ = denom;
            // The level stands for the page: the same physical size.
            double xr = 96, yr = 96;
            GetResolution(&xr, &yr);
            level_->SetResolution(xr, yr);
        }
        return *level_;
    }

    kexjpeg::JpegReader& reader_;
    std::unique_ptr<KEXPipe> level_;
    int level_denom_ = 0;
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
    // The reader works on *source_ by reference. Members are destroyed in reverse order of
    // declaration, so source_, declared first, outlives it.
    reader_ = std::make_unique<kexjpeg::JpegReader>(*source_);
}

// pipe_ belongs to the base class and would otherwise be destroyed after reader_, which the pipe
// refers to.
KEXJpegFile::~KEXJpegFile()
{
    pipe_.reset();
}

// The page number is ignored, as there is only one page. pipe_ is set after Allocate has
// succeeded, so a call that raises leaves no page and the next one tries again.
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
    // Copied for GetProfile and GetEmbeddedProfile, which assemble the ICC profile from them on
    // request.
    markers_ = h.markers;
    return 1;
}

std::string KEXJpegFile::GetInfo(int code)
{
    return code == KEX_INFO_PATH ? path_ : std::string();
}

// A fax reports no embedded profile even if its markers hold one, in step with GetProfile, which
// uses a fixed profile for a fax.
bool KEXJpegFile::GetEmbeddedProfile(std::vector<uint8_t>* profile)
{
    return pipe_ && !fax_ && kexjpeg::JpegReader::AssembleIccProfile(markers_, profile);
}

// Tries the fixed fax profile, then the embedded one, then the default for the page's colour
// space.
kexlcms::ProfilePtr KEXJpegFile::GetProfile()
{
    if (!pipe_)
        return nullptr;
    if (fax_)
        return kexprofiles::ByName("ITUFAX.ICM");
    std::vector<uint8_t> icc;
    if (kexjpeg::JpegReader::AssembleIccProfile(markers_, &icc)) {
        // An embedded profile that lcms cannot open is not an error here: its message is
        // suppressed and the default profile takes over.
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
