// Saving several pages into one TIFF file through one writer (kextiffsession.h).
#include "imagefiles/kextiffsession.h"

#include <sys/stat.h>

#include <algorithm>

#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "imagefiles/kextiff.h"
#include "pipes/kexpipe.h"
#include "platform/kexatomicfile.h"

namespace {

bool NameTaken(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link also counts as taken. Any failure
    // of lstat counts as free.
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

uint64_t PipeDataBytes(const KEXPipe& pipe)
{
    // Both factors are widened before multiplying: 20000 bytes by 300000 rows is 6000000000,
    // beyond 32 bits. A negative height gives 0.
    return uint64_t(pipe.GetBytesPerRow()) * uint64_t(std::max<int32_t>(0, pipe.Height()));
}

KEXTiffSaveSession::KEXTiffSaveSession(KEXPropBank* owner, std::string target, uint64_t expected_bytes)
    : owner_(owner)
    , target_(std::move(target))
    , expected_bytes_(expected_bytes)
{
    // The temporary is created exclusively when the first page comes; that no name at all is
    // free is told before any page is read.
    for (unsigned i = 0; i < 256; ++i)
        if (!NameTaken(kexplat::SafeTempCandidate(target_, i)))
            return;
    KEX_RAISE(-1, "Couldn't guess a safe name for '%s'", target_.c_str());
}

KEXTiffSaveSession::~KEXTiffSaveSession() = default;

void KEXTiffSaveSession::Write(KEXPipe& pipe, KEXTiffWriteOptions options)
{
    // Checked before the writer exists, so an empty first page creates no file.
    if (pipe.Width() <= 0 || pipe.Height() <= 0)
        KEX_RAISE(-1, "TIFF: cannot write an empty image to '%s'", target_.c_str());
    options.replace = true;
    if (!writer_)
        writer_ = std::make_unique<KEXTiffWriter>(target_, false, expected_bytes_);
    WriteTiffPage(*writer_, pipe, options);
    // Reached only when the page was written without raising, so a failed page is not counted.
    ++pages_;
}

void KEXTiffSaveSession::AddFilePage(KEXImageFile& file, int page)
{
    if (page < 1 || page > file.GetPageCount())
        KEX_RAISE(-1, "TIFF: page %d of %d cannot be saved", page, file.GetPageCount());
    // The page must be selected first, because the pipe, profile and alpha kind below are asked of
    // the file without a page number.
    file.SelectPage(page);
    KEXPipe* pipe = file.GetPipe();
    if (!pipe)
        KEX_RAISE(-1, "TIFF: page %d has no image to save", page);
    KEXTiffWriteOptions options = TiffWriteOptionsFrom(owner_);
    file.GetEmbeddedProfile(&options.icc_profile);
    options.associated_alpha = file.HasAssociatedAlpha();
    Write(*pipe, std::move(options));
}

void KEXTiffSaveSession::AddPipe(KEXPipe& pipe, const std::vector<uint8_t>& icc_profile)
{
    KEXTiffWriteOptions options = TiffWriteOptionsFrom(owner_);
    // The options are built afresh for each page, so one page's profile does not carry over to the
    // next.
    options.icc_profile = icc_profile;
    Write(pipe, std::move(options));
}

bool KEXTiffSaveSession::Commit()
{
    if (!writer_ || pages_ == 0)
        return false;
    writer_->Commit();
    // With the writer gone, a second Commit returns false, while pages_ keeps its count.
    writer_.reset();
    return true;
}
