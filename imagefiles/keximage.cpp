/*
 * Supplies the default answers shared by the image readers and chooses a reader by a file's first
 * bytes. Opening by path goes to a process-wide opener if one is set; otherwise the path becomes a
 * byte source, which is sniffed and handed to the TIFF, JPEG or PNG reader. BMP has its own small
 * reader here, reached through OpenBmpFile. The opener is shared between threads under a mutex,
 * while the defaults depend on the pipe_ that SelectPage sets.
 */
#include "imagefiles/keximage.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "imagefiles/internal/kexprofiles.h"
#include "imagefiles/kexjpeg.h"
#include "imagefiles/kexpng.h"
#include "imagefiles/kextiff.h"
#include "pipes/kexdib.h"
#include "pipes/kexpipe.h"

// The two text pointers are stored, not copied, so they must outlive the object; string literals
// do.
KEXImageFile::KEXImageFile(KEXPropBank* owner, const char* format, const char* extension)
    : owner_(owner)
    , format_(format)
    , extension_(extension)
{
}

// Defined here because the header only declares KEXPipe, and deleting pipe_ needs the complete
// type.
KEXImageFile::~KEXImageFile() = default;

bool KEXImageFile::GetEmbeddedProfile(std::vector<uint8_t>*)
{
    return false;
}

int KEXImageFile::GetRenderingIntent()
{
    return 0;
}

std::vector<KEXImageFile::Level> KEXImageFile::GetLevels()
{
    // Without a selected page there is no size to report, so the list is empty.
    if (!pipe_)
        return {};
    return { Level { pipe_->Width(), pipe_->Height() } };
}

std::string KEXImageFile::GetCompressionName()
{
    return "";
}

bool KEXImageFile::HasAssociatedAlpha()
{
    return false;
}

kexlcms::ProfilePtr KEXImageFile::DefaultProfile(uint32_t colorspace) const
{
    return kexprofiles::DefaultInput(owner_, colorspace);
}

std::string KEXImageFile::Describe(int flags)
{
    std::string out;
    // The separator goes in only between two non-empty texts, so a missing field leaves no blank
    // line.
    auto add = [&](const std::string& s) {
        if (s.empty())
            return;
        if (!out.empty())
            out += "\r\n";
        out += s;
    };
    if (flags & KEX_DESCRIBE_NAME)
        add(FileNameWithExtension(GetInfo(KEX_INFO_PATH)));
    // The pixel type needs a selected page; before that the flag is passed over without an error.
    if ((flags & KEX_DESCRIBE_PIXELTYPE) && pipe_)
        add(DescribePixelType(pipe_->GetPixelType()));
    if (flags & KEX_DESCRIBE_DOCUMENTNAME)
        add(GetInfo(KEX_INFO_DOCUMENTNAME));
    if (flags & KEX_DESCRIBE_PAGENAME)
        add(GetInfo(KEX_INFO_PAGENAME));
    if (flags & KEX_DESCRIBE_DESCRIPTION)
        add(GetInfo(KEX_INFO_DESCRIPTION));
    if (flags & KEX_DESCRIBE_DATETIME)
        add(GetInfo(KEX_INFO_DATETIME));
    return out;
}

const char* SniffImageKind(const uint8_t* b, size_t n)
{
    // The version follows the order mark in that same order, so 42 reads 2A 00 after II and 00 2A
    // after MM. Each test checks n before it touches the bytes.
    if (n >= 4
        && ((b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2A && b[3] == 0x00)
            || (b[0] == 0x4D && b[1] == 0x4D && b[2] == 0x00 && b[3] == 0x2A)))
        return "TIFF";
    // BigTIFF (version 43) is read by the same reader.
    if (n >= 4
        && ((b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2B && b[3] == 0x00)
            || (b[0] == 0x4D && b[1] == 0x4D && b[2] == 0x00 && b[3] == 0x2B)))
        return "TIFF";
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return "JPEG";
    if (n >= 4 && b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47)
        return "PNG";
    // An empty string rather than null, so that OpenImageFile can pass the result straight to
    // strcmp.
    return "";
}

namespace {

// BMP files: one page, read whole by the DIB section pipe (its packed-bitmap reader checks the
// headers and bounds the size).
class KEXBmpFile final : public KEXImageFile {
public:
    KEXBmpFile(KEXPropBank* owner, std::unique_ptr<KEXByteSource> source)
        : KEXImageFile(owner, "BMP", "BMP")
        , source_(std::move(source))
    {
    }

    int GetPageCount() override { return 1; }

    int SelectPage(int page) override
    {
        // Dropped before anything can raise, so a failed call leaves no page selected instead of
        // the previous one.
        pipe_.reset();
        if (page != 1)
            KEX_RAISE(-1, "KEXBmpFile: page %d out of range (1..1)", page);
        // The size is checked before the buffer is allocated: 2^31 bytes (2 GiB) still pass, one
        // more raises.
        constexpr uint64_t kMaxBytes = uint64_t(1) << 31;
        const uint64_t size = source_->Size();
        if (size > kMaxBytes)
            KEX_RAISE(-1, "KEXDIBSection: cannot read %s", source_->Name().c_str());
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        // Seeks to the start on each call, because an earlier selection leaves the source at its
        // end. A short read counts as a failure.
        if (!source_->Seek(0) || source_->Read(bytes.data(), bytes.size()) != bytes.size())
            KEX_RAISE(-1, "KEXDIBSection: cannot read %s", source_->Name().c_str());
        // Starts as an empty 0 × 0 pipe and is filled from the file's bytes. It becomes pipe_ only
        // after loading has succeeded.
        auto dib = std::make_unique<KEXDIBSectionPipe>(0, KEX_PT_BGR_8, 0, 0);
        if (!dib->LoadFromPackedDIB(bytes.data(), bytes.size()))
            KEX_RAISE(-1, "KEXDIBSection: cannot read %s", source_->Name().c_str());
        pipe_ = std::move(dib);
        return 1;
    }

    std::string GetInfo(int code) override
    {
        if (code == KEX_INFO_PATH)
            return source_->Name();
        // The text fields, codes 1 to 10, are known but empty for a BMP.
        return code >= KEX_INFO_DOCUMENTNAME && code <= KEX_INFO_COPYRIGHT ? std::string()
                                                                           : std::string("Error");
    }

    kexlcms::ProfilePtr GetProfile() override
    {
        return pipe_ ? DefaultProfile(PixelColorSpace(pipe_->GetPixelType())) : nullptr;
    }

    int RequiresColorManagement() override { return 0; }

private:
    std::unique_ptr<KEXByteSource> source_;
};

} // namespace

namespace {
// A static inside the function exists from the first call on, even one made while other globals
// are being set up. Null stands for the built-in readers; hold OpenerLock while using the
// reference.
std::shared_ptr<const KEXImageFileOpener>& Opener()
{
    static std::shared_ptr<const KEXImageFileOpener> opener;
    return opener;
}
std::mutex& OpenerLock()
{
    static std::mutex lock;
    return lock;
}
} // namespace

KEXImageFileOpener SetImageFileOpener(KEXImageFileOpener opener)
{
    // An empty function is stored as null, so OpenImageFile has only the pointer to test. The
    // allocation is done before the lock is taken.
    auto next = opener ? std::make_shared<const KEXImageFileOpener>(std::move(opener)) : nullptr;
    std::lock_guard<std::mutex> hold(OpenerLock());
    std::shared_ptr<const KEXImageFileOpener> previous = std::exchange(Opener(), std::move(next));
    // Returns a copy, since another thread may still be running the previous opener through its
    // own shared pointer.
    return previous ? *previous : KEXImageFileOpener {};
}

std::unique_ptr<KEXImageFile> OpenImageFile(KEXPropBank* owner, const std::string& path)
{
    std::shared_ptr<const KEXImageFileOpener> opener;
    {
        // Copies the shared pointer under the lock and calls the opener outside it. A concurrent
        // SetImageFileOpener then cannot destroy the function during the call, and slow opens do
        // not hold each other up.
        std::lock_guard<std::mutex> hold(OpenerLock());
        opener = Opener();
    }
    // The opener's answer is final: a null from it does not fall back to the built-in readers.
    if (opener)
        return (*opener)(owner, path);
    auto source = OpenFileSource(path);
    if (!source)
        return nullptr;
    return OpenImageFile(owner, std::move(source));
}

std::unique_ptr<KEXImageFile> OpenImageFile(KEXPropBank* owner, std::unique_ptr<KEXByteSource> source)
{
    if (!source)
        return nullptr;
    uint8_t head[4] = {};
    // Reads from the source's current position, so a source should arrive at its start. Fewer than
    // 4 bytes are fine, as the sniffing is told the count.
    size_t n = source->Read(head, sizeof head);
    if (!source->Seek(0))
        return nullptr;
    const char* kind = SniffImageKind(head, n);
    if (std::strcmp(kind, "TIFF") == 0)
        return std::make_unique<KEXTiffFile>(owner, std::move(source));
    if (std::strcmp(kind, "JPEG") == 0)
        return std::make_unique<KEXJpegFile>(owner, std::move(source));
    if (std::strcmp(kind, "PNG") == 0)
        return std::make_unique<KEXPngFile>(owner, std::move(source));
    return nullptr;
}

// Does not consult the process-wide opener, even though it takes a path.
std::unique_ptr<KEXImageFile> OpenBmpFile(KEXPropBank* owner, const std::string& path)
{
    auto source = OpenFileSource(path);
    if (!source)
        return nullptr;
    uint8_t head[2] = {};
    // The letters are compared only after both bytes were read, and the source is rewound first.
    if (source->Read(head, sizeof head) != sizeof head || !source->Seek(0) || head[0] != 'B'
        || head[1] != 'M')
        return nullptr;
    return std::make_unique<KEXBmpFile>(owner, std::move(source));
}
