/*
 * Presents a PNG byte source as an image of one page whose pixels are decoded on demand. The
 * constructor has a PngReader check the signature; SelectPage reads the header through it and
 * gives a KEXRowStreamPipe a PngRowDecoder, which opens a further PngReader on the same source at
 * each start. Both readers move that one source's position, so the header is read before the
 * decoder first seeks. The profile methods yield nothing until SelectPage has made the pipe.
 */
#include "imagefiles/kexpng.h"

#include <lcms2.h>

#include "foundation/kexerror.h"
#include "imagefiles/internal/kexpngshim.h"
#include "imagefiles/internal/kexrowstream.h"

#include <cstring>
#include <vector>

namespace {

// Interlaced images are decoded whole (their rows come in seven passes over the picture); a
// page beyond this is refused rather than held in memory.
constexpr uint64_t kInterlacedDecodeCap = uint64_t(256) << 20;

// Rows from the top, for the streamed pipe. Each start reads the file again from its
// signature with a reader of its own; the file's reader keeps the header and the profiles.
class PngRowDecoder final : public KEXRowDecoder {
public:
    PngRowDecoder(KEXByteSource& source, uint64_t start, const kexpng::PngHeader& h)
        : source_(source)
        , start_(start)
        , header_(h)
        , row_bytes_(size_t(h.width) * PixelSamples(h.pixel_type) * PixelBytes(h.pixel_type))
    {
    }

    void Start() override
    {
        reader_.reset();
        whole_.clear();
        next_ = 0;
        if (!source_.Seek(start_))
            KEX_RAISE(-1, "PNG reported: cannot seek in '%s'", source_.Name().c_str());
        // The reader's constructor consumes the signature from the current position, so the seek
        // has to come first.
        reader_ = std::make_unique<kexpng::PngReader>(source_);
        const kexpng::PngHeader& h = reader_->ReadHeader();
        // The pipe's bands were sized from the first header; a different size or pixel type would
        // no longer fit them.
        if (h.width != header_.width || h.height != header_.height || h.pixel_type != header_.pixel_type)
            KEX_RAISE(-1, "PNG reported: the file changed while it was read");
        if (h.interlaced) {
            // Multiplied in 64 bits: 20000 x 20000 pixels of 3 bytes make 1144 MiB and are
            // refused, 8000 x 8000 make 183 MiB and pass.
            const uint64_t bytes = uint64_t(row_bytes_) * h.height;
            if (bytes > kInterlacedDecodeCap)
                KEX_RAISE(-1,
                    "PNG reported: interlaced image too large to decode (%u x %u needs %llu MiB, at most "
                    "%llu)",
                    h.width, h.height, (unsigned long long)(bytes >> 20),
                    (unsigned long long)(kInterlacedDecodeCap >> 20));
            whole_.resize(size_t(bytes));
            std::vector<uint8_t*> rows(h.height);
            for (uint32_t i = 0; i < h.height; ++i)
                rows[i] = whole_.data() + size_t(i) * row_bytes_;
            reader_->ReadImage(rows.data());
        }
    }

    void ReadRows(uint8_t* const* rows, uint32_t n) override
    {
        // Only an interlaced image fills whole_; next_ then says which of its rows comes first.
        if (!whole_.empty()) {
            for (uint32_t i = 0; i < n; ++i)
                std::memcpy(rows[i], whole_.data() + size_t(next_ + i) * row_bytes_, row_bytes_);
        } else {
            reader_->ReadRows(rows, n);
        }
        next_ += n;
    }

    void Finish() override
    {
        // Called after the last row, so any later request lies behind the stream and begins with
        // Start, which decodes the picture again.
        whole_.clear();
        whole_.shrink_to_fit();
        if (reader_)
            reader_->ReadEnd();
    }

private:
    KEXByteSource& source_;
    uint64_t start_;
    kexpng::PngHeader header_;
    size_t row_bytes_;
    std::unique_ptr<kexpng::PngReader> reader_;
    std::vector<uint8_t> whole_; // an interlaced image
    uint32_t next_ = 0;
};

} // namespace

KEXPngFile::KEXPngFile(KEXPropBank* owner, std::unique_ptr<KEXByteSource> source)
    : KEXImageFile(owner, "PNG", "PNG")
    , source_(std::move(source))
{
    // Taken before the reader consumes the signature, since the image need not begin at offset 0
    // of the source.
    start_ = source_->Tell();
    reader_ = std::make_unique<kexpng::PngReader>(*source_);
}

KEXPngFile::~KEXPngFile()
{
    // The pipe's decoder refers to *source_, and a base class member would outlive source_, so the
    // pipe goes first.
    pipe_.reset();
}

int KEXPngFile::SelectPage(int)
{
    if (pipe_)
        return 1; // one page, decoded once: selecting it again keeps its pipe
    const kexpng::PngHeader& h = reader_->ReadHeader();
    auto pipe = std::make_unique<KEXRowStreamPipe>(h.pixel_type, int32_t(h.width), int32_t(h.height),
        std::make_unique<PngRowDecoder>(*source_, start_, h), true);
    pipe->Allocate();
    pipe->SetOrientation(0);
    // Assigned last: if a step above raises, pipe_ stays null and the next call tries again.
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
        // A profile lcms cannot open is passed over, and the choice falls to sRGB or the default.
        if (p)
            return p;
    }
    if (reader_->HasSrgb())
        return kexlcms::ProfilePtr(cmsCreate_sRGBProfileTHR(kexlcms::Context()));
    return DefaultProfile(T_COLORSPACE(pipe_->GetPixelType()));
}
