// kex info FILE...: what the library sees in image files.
#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>

#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "kexcli.h"
#include "pipes/kexpipe.h"

namespace {

struct InfoOptions {
    std::vector<std::string> files;
};

// Text from a file, safe to print on a terminal: control characters (C0, DEL and the C1 range
// in UTF-8) become escapes, so that an escape sequence in a tag cannot reach the terminal.
std::string Printable(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += KexFormat("\\x%02X", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80
            && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += KexFormat("\\u%04X", static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string ProfileDescription(cmsHPROFILE p)
{
    char text[256] = {};
    if (cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", text, sizeof text) == 0 || !text[0])
        return "(no description)";
    return Printable(text);
}

void DescribePage(KEXImageFile& file, int page, std::ostream& out)
{
    file.SelectPage(page);
    KEXPipe* pipe = file.GetPipe();
    if (!pipe)
        KEX_RAISE(-1, "page %d has no image", page);
    double xr = 0, yr = 0;
    const bool known = pipe->GetResolution(&xr, &yr) != 0;
    out << "  Page " << page << "\n";
    out << "    Size:          " << pipe->Width() << " x " << pipe->Height() << "\n";
    out << "    Pixel type:    " << DescribePixelType(pipe->GetPixelType())
        << KexFormat(" (0x%X)", pipe->GetPixelType()) << "\n";
    out << "    Resolution:    "
        << (known ? KexFormat("%g x %g ppi", xr, yr) : KexFormat("unknown (aspect %g:%g)", xr, yr)) << "\n";
    std::string comp = file.GetCompressionName();
    if (!comp.empty())
        out << "    Compression:   " << comp << "\n";
    auto levels = file.GetLevels();
    if (levels.size() > 1) {
        out << "    Levels:        ";
        for (size_t i = 0; i < levels.size(); ++i)
            out << (i ? ", " : "") << levels[i].width << " x " << levels[i].height;
        out << "\n";
    }
    std::vector<uint8_t> icc;
    const bool embedded = file.GetEmbeddedProfile(&icc);
    kexlcms::ProfilePtr profile;
    {
        kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
        profile = file.GetProfile();
    }
    out << "    Profile:       " << (profile ? ProfileDescription(profile.get()) : std::string("none"))
        << (embedded         ? " (embedded)"
                   : profile ? " (assigned)"
                             : "")
        << "\n";
    out << "    Needs colour management: " << (file.RequiresColorManagement() ? "yes" : "no") << "\n";
    static const struct {
        int code;
        const char* name;
    } kTexts[] = { { KEX_INFO_DOCUMENTNAME, "DocumentName" }, { KEX_INFO_DESCRIPTION, "ImageDescription" },
        { KEX_INFO_MAKE, "Make" }, { KEX_INFO_MODEL, "Model" }, { KEX_INFO_PAGENAME, "PageName" },
        { KEX_INFO_SOFTWARE, "Software" }, { KEX_INFO_DATETIME, "DateTime" }, { KEX_INFO_ARTIST, "Artist" },
        { KEX_INFO_HOSTCOMPUTER, "HostComputer" }, { KEX_INFO_COPYRIGHT, "Copyright" } };
    for (const auto& t : kTexts) {
        std::string v = file.GetInfo(t.code);
        if (!v.empty() && v != "Error")
            out << "    " << t.name << ": "
                << std::string(size_t(std::max(0, 13 - int(std::strlen(t.name)))), ' ') << Printable(v)
                << "\n";
    }
}

kexcli::Runner SetupInfo(CLI::App& sub, kexcli::Context& ctx)
{
    auto opts = std::make_shared<InfoOptions>();
    sub.add_option("files", opts->files, "TIFF, PNG or JPEG files")->required();
    sub.footer("For each file: its format and pages; for each page its size, pixel type, resolution,\n"
               "compression, pyramid levels, input profile and text fields.");
    return [opts, &ctx]() {
        int status = 0;
        for (const std::string& path : opts->files) {
            try {
                std::unique_ptr<KEXImageFile> file;
                try {
                    file = kexcli::OpenInput(ctx, path);
                } catch (const KEXError& e) {
                    ctx.err << "kex: " << kexcli::Tidy(e.Message()) << "\n";
                    status = 1;
                    continue;
                }
                const int pages = file->GetPageCount();
                if (!ctx.quiet)
                    ctx.out << path << ": " << file->FormatName() << ", " << pages
                            << (pages == 1 ? " page" : " pages") << "\n";
                for (int p = 1; p <= pages; ++p) {
                    try {
                        if (!ctx.quiet)
                            DescribePage(*file, p, ctx.out);
                    } catch (const KEXError& e) {
                        ctx.err << "kex: " << path << ": page " << p << ": " << e.Message() << "\n";
                        status = 1;
                    }
                }
            } catch (const KEXError& e) {
                ctx.err << "kex: " << path << ": " << e.Message() << "\n";
                status = 1;
            }
        }
        return status;
    };
}

kexcli::Registration reg { { "info", "Describe image files: pages, sizes, pixel types, profiles, texts", 10,
    SetupInfo } };

} // namespace
