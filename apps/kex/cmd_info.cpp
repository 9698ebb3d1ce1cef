// kex info FILE...: what the library sees in image files.
#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>

#include "foundation/kexatomicfile.h"
#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "kexcli.h"
#include "kexmeta.h"
#include "pipes/kexpipe.h"
#include "pipes/kexpixel.h"

namespace {

// Opens each image file named on the command line and reports per page what the library and the
// tag reader find, as aligned text or as one JSON object per file. SetupInfo binds the options and
// returns the runner, which loops over files and pages and calls DescribePage. That function
// selects the page, gathers facts from the open file and from a separate read by path, and returns
// ordered Line records holding both output forms, so the runner only picks one and prints it. A
// single ICC buffer is shared across the loops and written after the last file. Failures on a file
// or page are reported and turned into exit status 1 while the loop goes on.
struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
    std::string icc;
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
            // The unsigned copy in c matters here: with a signed char, bytes from 0x80 up would be
            // negative and count as control characters, which would break ordinary UTF-8 text.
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

// Gives a fixed phrase when lcms returns no text or an empty one, so callers can print the result
// unchecked. A description longer than 255 characters is cut to fit the buffer.
std::string ProfileDescription(cmsHPROFILE p)
{
    char text[256] = {};
    if (cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", text, sizeof text) == 0 || !text[0])
        return "(no description)";
    return Printable(text);
}

// Turns a four-character ICC code into text, highest byte first: 0x4C616220 gives 'L', 'a', 'b', '
// ' and, once the padding is dropped, "Lab". Bytes outside printable ASCII become '?', so the
// result needs no Printable.
std::string Signature(uint32_t s)
{
    std::string r;
    for (int i = 3; i >= 0; --i) {
        const char c = char(s >> (8 * i));
        r += c >= 0x20 && c <= 0x7E ? c : '?';
    }
    // DescribePage compares the result with "Lab", which holds only because the trailing blanks
    // are removed here.
    while (!r.empty() && r.back() == ' ')
        r.pop_back();
    return r;
}

std::string ClassName(cmsProfileClassSignature c)
{
    switch (c) {
    case cmsSigInputClass:
        return "input";
    case cmsSigDisplayClass:
        return "display";
    case cmsSigOutputClass:
        return "output";
    case cmsSigLinkClass:
        return "device link";
    case cmsSigAbstractClass:
        return "abstract";
    case cmsSigColorSpaceClass:
        return "colour space";
    case cmsSigNamedColorClass:
        return "named colour";
    default:
        // A class without a name of its own is shown by its raw four-character code, so a profile
        // with an unusual class still gets a line.
        return Signature(c);
    }
}

// Returns a complete JSON string, quotes included. Only the quote, the backslash and bytes below
// 0x20 are escaped; bytes from 0x80 up are copied, so UTF-8 text passes unchanged.
std::string Json(const std::string& s)
{
    std::string o = "\"";
    // Iterating as unsigned char keeps UTF-8 bytes out of the c < 0x20 branch, where a negative
    // value would otherwise land.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            o += '\\', o += char(c);
        else if (c < 0x20)
            o += KexFormat("\\u%04x", c);
        else
            o += char(c);
    }
    return o + "\"";
}

// One page's facts as name/value lines, in the order they are shown; values already quoted
// for JSON where `json` is set.
struct Line {
    std::string key, text; // the text shown
    // The runner inserts this without quoting or escaping it, so it must already be a whole JSON
    // value: a string from Json, a number, an array, true, false or null.
    std::string json; // the JSON value
};

// %g drops trailing zeros and keeps six significant digits: 300.0 prints as "300" and 72.5 as
// "72.5". Both forms are also valid JSON numbers.
std::string Num(double v)
{
    return KexFormat("%g", v);
}

// Collects the lines for one page, counted from 1, and leaves that page selected in `file`. Raises
// when the page has no image. icc_out may be null; otherwise it receives the page's embedded
// profile if nothing has been stored in it yet.
std::vector<Line> DescribePage(
    KEXImageFile& file, const std::string& path, int page, std::vector<uint8_t>* icc_out)
{
    // The selection has to come first, because the pipe, compression name, levels and profiles
    // asked of `file` below are those of the selected page.
    file.SelectPage(page);
    KEXPipe* pipe = file.GetPipe();
    if (!pipe)
        KEX_RAISE(-1, "page %d has no image", page);
    const kexcli::FileFacts facts = kexcli::ReadFacts(path, page);
    std::vector<Line> lines;
    auto add = [&](const std::string& key, const std::string& text, const std::string& json) {
        lines.push_back({ key, text, json });
    };
    add("Size", KexFormat("%d x %d", pipe->Width(), pipe->Height()),
        KexFormat("[%d, %d]", pipe->Width(), pipe->Height()));
    const KEXPixelType t = pipe->GetPixelType();
    std::string type = DescribePixelType(t);
    if (PixelColorSpace(t) == KEX_CS_MONO)
        type = "Bilevel 1bps"; // the library names no depth for bits
    // The hexadecimal type code goes into the shown text only; the JSON value is the plain
    // description.
    add("Pixel type", type + KexFormat(" (0x%X)", t), Json(type));
    // Four outcomes in falling order: a resolution with a known unit is shown in ppi; one without
    // a unit is only a ratio, so its JSON is null; a BMP falls back to what its pipe reports;
    // anything else is "not stated".
    if (facts.has_resolution && facts.resolution_known)
        add("Resolution",
            KexFormat("%s x %s ppi", Num(facts.x_resolution).c_str(), Num(facts.y_resolution).c_str()),
            KexFormat("[%s, %s]", Num(facts.x_resolution).c_str(), Num(facts.y_resolution).c_str()));
    else if (facts.has_resolution)
        add("Resolution",
            KexFormat("not stated (aspect %s:%s)", Num(facts.x_resolution).c_str(),
                Num(facts.y_resolution).c_str()),
            "null");
    else if (facts.kind == "BMP") {
        double xr = 0, yr = 0;
        if (pipe->GetResolution(&xr, &yr) && xr > 0 && yr > 0)
            add("Resolution", KexFormat("%g x %g ppi", xr, yr), KexFormat("[%g, %g]", xr, yr));
        else
            add("Resolution", "not stated", "null");
    } else {
        add("Resolution", "not stated", "null");
    }
    std::string comp = file.GetCompressionName();
    if (!comp.empty()) {
        // A quality of 0 means there is none to show, and the name then stands alone.
        if (facts.jpeg_quality)
            comp += KexFormat(" (quality about %d)", facts.jpeg_quality);
        add("Compression", comp, Json(comp));
    }
    if (facts.tile_width)
        add("Tiles", KexFormat("%u x %u", facts.tile_width, facts.tile_height),
            KexFormat("[%u, %u]", facts.tile_width, facts.tile_height));
    // Orientation 1 is the normal upright position, so a line appears only for the other values.
    if (facts.orientation != 1)
        add("Orientation", KexFormat("%u", facts.orientation), KexFormat("%u", facts.orientation));
    auto levels = file.GetLevels();
    // A single level is just the page itself; the line is for pages that have further sizes.
    if (levels.size() > 1) {
        std::string text, json = "[";
        for (size_t i = 0; i < levels.size(); ++i) {
            text += KexFormat("%s%d x %d", i ? ", " : "", levels[i].width, levels[i].height);
            json += KexFormat("%s[%d, %d]", i ? ", " : "", levels[i].width, levels[i].height);
        }
        add("Levels", text, json + "]");
    }
    std::vector<uint8_t> icc;
    // An empty profile counts as none, so `embedded` implies that icc holds bytes to open and to
    // write out.
    const bool embedded = file.GetEmbeddedProfile(&icc) && !icc.empty();
    // The emptiness test makes the first profile win: the runner passes the same buffer for all
    // pages and files, and later profiles leave it alone.
    if (embedded && icc_out && icc_out->empty())
        *icc_out = icc;
    // The profile the library takes for the page, and where it comes from: the page's own; for
    // an RGB TIFF page without one, built from its WhitePoint and PrimaryChromaticities tags;
    // else the settings' default. A CIELab page is read as CIELab whatever it embeds.
    const uint32_t space = PixelColorSpace(t);
    const bool lab = space == KEX_CS_LAB;
    // Declared outside the block below because both handles are used after the error setting has
    // ended.
    kexlcms::ProfilePtr profile, own;
    {
        // An unreadable profile is an expected finding here: it leaves `own` null and is reported
        // as a line further down, so lcms errors are ignored for the length of this block.
        kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
        profile = file.GetProfile();
        if (embedded)
            own.reset(cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size())));
    }
    const bool from_tags = !own && !lab && space == KEX_CS_RGB && facts.chromaticities;
    if (lab) {
        add("Profile", "CIELab (needs none)", "\"CIELab\"");
        if (own) {
            // Kept in the file, but the page's numbers are CIELab, not the profile's colours.
            const std::string ospace = Signature(cmsGetColorSpace(own.get()));
            add("Embedded profile",
                KexFormat("%s (%s): not used, the page is CIELab%s", ProfileDescription(own.get()).c_str(),
                    ospace.c_str(), ospace == "Lab" ? "" : " and the profile does not fit it"),
                Json(ProfileDescription(own.get())));
        } else if (embedded) {
            add("Embedded profile", "not readable, not used", "null");
        }
        // Dropping the handle makes the `if (profile)` below fail, so a CIELab page gets no second
        // Profile line or class, version and space lines.
        profile.reset();
    }
    // Must be worked out before the move below, which empties `own`; the labels that follow depend
    // on this flag.
    const bool own_used = !lab && own;
    if (own_used)
        profile = std::move(own);
    if (profile) {
        cmsHPROFILE p = profile.get();
        const double version = cmsGetProfileVersion(p);
        const char* shown = own_used ? " (embedded)"
            : from_tags              ? " (from the file's chromaticity tags)"
                                     : " (assigned)";
        add("Profile", ProfileDescription(p) + shown, Json(ProfileDescription(p)));
        if (own_used)
            add("Profile source", "embedded", "\"embedded\"");
        else if (from_tags)
            add("Profile source",
                "built from the file's WhitePoint, PrimaryChromaticities and TransferFunction tags "
                "(the settings' default is not used)",
                "\"chromaticities\"");
        else
            add("Profile source",
                embedded ? "assigned (the embedded profile cannot be read; the settings' default)"
                         : "assigned (the settings' default for untagged pages)",
                "\"assigned\"");
        add("Profile class", ClassName(cmsGetDeviceClass(p)), Json(ClassName(cmsGetDeviceClass(p))));
        // One fixed decimal keeps a version such as 2.0 from being shortened to "2", as %g would
        // do.
        add("Profile version", KexFormat("%.1f", version), KexFormat("%.1f", version));
        add("Profile space", Signature(cmsGetColorSpace(p)), Json(Signature(cmsGetColorSpace(p))));
        add("Profile PCS", Signature(cmsGetPCS(p)), Json(Signature(cmsGetPCS(p))));
    } else if (lab) {
        // Said above.
    } else if (embedded) {
        add("Profile", "embedded, but not readable", "null");
    } else {
        add("Profile", "none", "null");
    }
    // Pages the viewer shows only through a transform: every colour space but RGB and grey, and
    // RGB or grey that comes with a profile of its own.
    const uint32_t cs = PixelColorSpace(t);
    const bool needs
        = !(cs == KEX_CS_RGB || cs == KEX_CS_GRAY || cs == KEX_CS_MONO || cs == KEX_CS_PALETTE) || embedded;
    add("Needs colour management", needs ? "yes" : "no", needs ? "true" : "false");
    std::string meta;
    // Appends to a comma-separated list, with the separator placed before each entry but the
    // first, as in "EXIF (12 tags), ICC (560 bytes)".
    auto item = [&](bool has, const std::string& what) {
        if (has)
            meta += (meta.empty() ? "" : ", ") + what;
    };
    item(facts.exif_tags > 0 && !facts.exif.empty(), KexFormat("EXIF (%d tags)", facts.exif_tags));
    item(!facts.xmp.empty(), KexFormat("XMP (%zu bytes)", facts.xmp.size()));
    item(!facts.iptc.empty(), KexFormat("IPTC (%d records)", facts.iptc_tags));
    item(embedded, KexFormat("ICC (%zu bytes)", icc.size()));
    add("Metadata", meta.empty() ? "none" : meta, Json(meta));
    std::string inks;
    for (const std::string& n : facts.ink_names)
        inks += (inks.empty() ? "" : ", ") + n;
    // The value members are references, so `facts` and `inks` must outlive this table; as locals
    // of the same function declared earlier, they do.
    const struct {
        const char* name;
        const std::string& value;
    } texts[] = { { "DocumentName", facts.document_name }, { "ImageDescription", facts.description },
        { "Make", facts.make }, { "Model", facts.model }, { "PageName", facts.page_name },
        { "Software", facts.software }, { "DateTime", facts.date_time }, { "Artist", facts.artist },
        { "HostComputer", facts.host_computer }, { "Copyright", facts.copyright },
        { "TargetPrinter", facts.target_printer }, { "InkNames", inks } };
    if (facts.kind == "TIFF") {
        for (const auto& x : texts)
            if (!x.value.empty())
                add(x.name, Printable(x.value), Json(x.value));
    }
    return lines;
}

kexcli::Runner SetupInfo(CLI::App& sub, kexcli::Context& ctx)
{
    // The options are bound to these fields and filled in when the command line is parsed, after
    // this function has returned. The shared pointer copied into the runner keeps them alive; ctx
    // is held by reference and must outlive the runner too.
    auto opts = std::make_shared<InfoOptions>();
    sub.add_option("files", opts->files, "TIFF, PNG, JPEG or BMP files")->required();
    sub.add_flag("--json", opts->json, "Machine-readable output: one JSON object per file, one per line");
    sub.add_option("--icc", opts->icc, "Write the first embedded ICC profile to this file");
    sub.footer("For each file: its format and pages; for each page its size, pixel type, resolution,\n"
               "compression, tiles, orientation, pyramid levels, profile (class, version, space, PCS),\n"
               "metadata present and text fields.");
    return [opts, &ctx]() {
        int status = 0;
        std::vector<uint8_t> icc;
        for (const std::string& path : opts->files) {
            std::unique_ptr<KEXImageFile> file;
            try {
                file = kexcli::OpenInput(ctx, path);
            } catch (const KEXError& e) {
                ctx.err << "kex: " << kexcli::Tidy(e.Message()) << "\n";
                status = 1;
                continue;
            }
            const int pages = file->GetPageCount();
            std::string json = "{\"file\": " + Json(path) + ", \"format\": " + Json(file->FormatName())
                + KexFormat(", \"pages\": [");
            if (!ctx.quiet && !opts->json)
                ctx.out << path << ": " << file->FormatName() << ", " << pages
                        << (pages == 1 ? " page" : " pages") << "\n";
            for (int p = 1; p <= pages; ++p) {
                try {
                    // The page is described completely before anything is printed for it, so a
                    // page that raises leaves no half-written text block. In quiet mode this still
                    // runs, since it sets the status and fills icc.
                    const std::vector<Line> lines
                        = DescribePage(*file, path, p, opts->icc.empty() ? nullptr : &icc);
                    if (opts->json) {
                        json += std::string(p > 1 ? ", " : "") + "{";
                        for (size_t i = 0; i < lines.size(); ++i)
                            json += (i ? ", " : "") + Json(lines[i].key) + ": " + lines[i].json;
                        json += "}";
                    } else if (!ctx.quiet) {
                        ctx.out << "  Page " << p << "\n";
                        // Pads the text to a common column: "Size" has 4 letters and gets 9
                        // blanks. "Needs colour management" has 23, and max turns 13 - 23 into 0;
                        // a negative count cast to size_t would ask for a gigantic string.
                        for (const Line& l : lines)
                            ctx.out << "    " << l.key << ": "
                                    << std::string(size_t(std::max(0, 13 - int(l.key.size()))), ' ') << l.text
                                    << "\n";
                    }
                } catch (const KEXError& e) {
                    ctx.err << "kex: " << path << ": page " << p << ": " << kexcli::Tidy(e.Message()) << "\n";
                    status = 1;
                }
            }
            if (opts->json && !ctx.quiet)
                ctx.out << json << "]}\n";
        }
        // Done once, after all files, and even if some of them failed. Finding no profile is an
        // error here, because the user asked for a file that cannot be produced.
        if (!opts->icc.empty()) {
            if (icc.empty()) {
                ctx.err << "kex: " << opts->files.front() << ": no embedded ICC profile to write to '"
                        << opts->icc << "'\n";
                return 1;
            }
            AtomicFile f = SaveAtomically(opts->icc);
            // The tests run in this order and stop at the first failure, so Commit is reached only
            // after a complete write. The raise is outside the loop's try blocks and therefore
            // leaves the runner.
            if (!f || !f.Write(icc.data(), icc.size()) || !f.Commit())
                KEX_RAISE(-1, "cannot write '%s': %s", opts->icc.c_str(), f.ErrorText().c_str());
        }
        return status;
    };
}

// A namespace-scope object, built during program start-up without being called from here; it
// carries the command's name, help text and SetupInfo.
kexcli::Registration reg { { "info", "Describe image files: pages, sizes, pixel types, profiles, texts", 10,
    SetupInfo } };

} // namespace
