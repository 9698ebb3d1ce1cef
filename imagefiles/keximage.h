#pragma once
// KEXImageFile: a read-only image file as pages. Each page is presented as a pipe (the
// selected page's), with its embedded or derived input profile, its request for colour
// management, its rendering intent and its text fields. Files are opened by their first bytes
// (OpenImageFile), never by their extension; readers take a byte source, so memory serves as
// well as a file.
//
//     auto file = OpenImageFile(bank, "scan.tif");   // null: not an image file
//     file->SelectPage(1);
//     KEXPipe* pipe = file->GetPipe();
//
// The pipe belongs to the file and is replaced by the next SelectPage; it must not outlive the
// file.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "colour/kexlcms.h"
#include "imagefiles/kexbytes.h"

class KEXPipe;
class KEXPropBank;

// GetInfo codes.
enum : int {
    KEX_INFO_DOCUMENTNAME = 1,
    KEX_INFO_DESCRIPTION = 2,
    KEX_INFO_MAKE = 3,
    KEX_INFO_MODEL = 4,
    KEX_INFO_PAGENAME = 5,
    KEX_INFO_SOFTWARE = 6,
    KEX_INFO_DATETIME = 7,
    KEX_INFO_ARTIST = 8,
    KEX_INFO_HOSTCOMPUTER = 9,
    KEX_INFO_COPYRIGHT = 10,
    KEX_INFO_COMPRESSION = 256,
    KEX_INFO_PATH = 257,
};

// Describe flags.
enum : int {
    KEX_DESCRIBE_NAME = 1,
    KEX_DESCRIBE_PIXELTYPE = 2,
    KEX_DESCRIBE_DOCUMENTNAME = 4,
    KEX_DESCRIBE_PAGENAME = 8,
    KEX_DESCRIBE_DESCRIPTION = 16,
    KEX_DESCRIBE_DATETIME = 32,
};

class KEXImageFile {
public:
    virtual ~KEXImageFile();
    KEXImageFile(const KEXImageFile&) = delete;
    KEXImageFile& operator=(const KEXImageFile&) = delete;

    virtual int GetPageCount() = 0;
    // Page numbers from 1. Makes that page's pipe the current pipe; 1 when a pipe exists
    // afterwards. Raises the reader's errors for a page it cannot present.
    virtual int SelectPage(int page) = 0;
    // Descriptive text by code (see above); "" for a field the page lacks, "Error" for an
    // unknown code. Texts are cut at 4095 characters.
    virtual std::string GetInfo(int code) = 0;
    // The input profile of the current page (embedded, derived, built in, or the
    // configuration's default for its colourspace), owned by the caller; null when none.
    virtual kexlcms::ProfilePtr GetProfile() = 0;
    // The bytes of the profile embedded in the current page, when it has one.
    virtual bool GetEmbeddedProfile(std::vector<uint8_t>* profile);
    // 0 (perceptual) in every reader.
    virtual int GetRenderingIntent();
    // 1 when the current page cannot be shown without a colour transform.
    virtual int RequiresColorManagement() = 0;
    // The resolution levels of the current page, smallest first (the last is the page itself);
    // one entry for readers without pyramids.
    struct Level {
        int32_t width = 0, height = 0;
    };
    virtual std::vector<Level> GetLevels();
    // Name of the current page's compression ("None", "LZW", "JPEG", "Deflate", ...).
    virtual std::string GetCompressionName();
    // True when the current page's first extra channel is alpha premultiplied into the
    // colours (associated alpha); false for unassociated alpha and for readers without it.
    virtual bool HasAssociatedAlpha();

    // Summary joined by "\r\n", skipping empty texts: flag 1 file name, 2 pixel type, 4
    // DocumentName, 8 PageName, 16 ImageDescription, 32 DateTime.
    std::string Describe(int flags);

    KEXPipe* GetPipe() const { return pipe_.get(); }
    const char* FormatName() const { return format_; }
    const char* Extension() const { return extension_; }
    KEXPropBank* Owner() const { return owner_; }

protected:
    KEXImageFile(KEXPropBank* owner, const char* format, const char* extension);
    // The configuration's default input profile for a colourspace, or null.
    kexlcms::ProfilePtr DefaultProfile(uint32_t colorspace) const;
    std::unique_ptr<KEXPipe> pipe_;

private:
    KEXPropBank* owner_;
    const char* format_;
    const char* extension_;
};

// Opens an image file by its first bytes: TIFF (49 49 2A 00 or 4D 4D 00 2A), JPEG (FF D8 FF),
// PNG (89 50 4E 47). Null for a file that cannot be opened or is not one of these; a damaged
// file of a known kind raises its reader's error. `owner` may be null (built-in defaults).
std::unique_ptr<KEXImageFile> OpenImageFile(KEXPropBank* owner, const std::string& path);
std::unique_ptr<KEXImageFile> OpenImageFile(KEXPropBank* owner, std::unique_ptr<KEXByteSource> source);
// The opener of files by name for the whole process (the viewer's, the printer's and every other
// OpenImageFile(owner, path)): a tool sets its own to present files its way (every page upright,
// say); an empty one restores the readers above. Returns the opener it replaces. The opener is
// called from any thread and must not call OpenImageFile(owner, path) itself.
using KEXImageFileOpener = std::function<std::unique_ptr<KEXImageFile>(KEXPropBank*, const std::string&)>;
KEXImageFileOpener SetImageFileOpener(KEXImageFileOpener opener);
// A BMP file (42 4D) as an image file of one page, read by the DIB section pipe; null for a
// file that cannot be opened or does not begin "BM" (a malformed one raises when its page is
// selected). The tools open with it what OpenImageFile leaves.
std::unique_ptr<KEXImageFile> OpenBmpFile(KEXPropBank* owner, const std::string& path);

// The kind the first bytes name: "TIFF", "JPEG", "PNG" or "" (at most 4 bytes are looked at).
const char* SniffImageKind(const uint8_t* bytes, size_t count);
