// kex printers: the printers KEX can print to, as the printer page shows them.
// kex print FILE...: prints image pages, colour managed, to a printer or to "KEX PDF".
#include <lcms2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

#include "colour/kexcatalog.h"
#include "config/kexprop.h"
#include "config/kexschema.h"
#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "kexcli.h"
#include "kexorient.h"
#include "platform/print/kexprint.h"
#include "printing/kexprn.h"

namespace {

// The configuration "KEX32.INI" with the schema's built-in values.
struct Settings {
    Settings()
        : bank("KEX32.INI")
    {
        bank.Attach("", BuildSystemSchema());
    }
    KEXINIPropBank bank;
};

// A colour space as a person names it.
std::string SpaceName(cmsColorSpaceSignature s)
{
    switch (s) {
    case cmsSigRgbData:
        return "RGB";
    case cmsSigCmykData:
        return "CMYK";
    case cmsSigGrayData:
        return "grey";
    case cmsSigLabData:
        return "Lab";
    case cmsSigXYZData:
        return "XYZ";
    case cmsSigCmyData:
        return "CMY";
    default: {
        std::string t(4, ' ');
        for (int i = 0; i < 4; ++i)
            t[size_t(i)] = char((uint32_t(s) >> (24 - 8 * i)) & 0xFF);
        return t;
    }
    }
}

// A name on one line: control characters as C escapes ("\n"), so that a name cannot begin
// another line of the output.
std::string Shown(const std::string& name)
{
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char e[8];
            std::snprintf(e, sizeof e, "\\x%02x", c);
            out += e;
        } else
            out += ch;
    }
    return out;
}

void PrintIndented(std::ostream& out, const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            out << "  " << line << "\n";
        else
            out << "\n";
    }
}

kexcli::Runner SetupPrinters(CLI::App& sub, kexcli::Context& ctx)
{
    sub.footer("For each printer: its name (\"(default)\" after the default one) and what the printer page\n"
               "of the configuration dialog shows of it. The default is KEX's own choice (WIN.INI),\n"
               "else the user's CUPS default, else \"KEX PDF\".");
    return [&ctx]() {
        Settings s;
        std::vector<kexplat::PRINTER_INFO_2> printers;
        int n = kexplat::EnumPrinters(&printers);
        if (n < 0) {
            ctx.err << "kex: the printers could not be listed\n";
            return 1;
        }
        if (n == 0) {
            ctx.out << "No active printers\n";
            return 0;
        }
        std::string dflt = kexplat::DefaultPrinterName();
        bool matching = s.bank.GetInt("/sys/dev/printer/./EnableColorMatching") != 0;
        for (const auto& p : printers) {
            ctx.out << p.pPrinterName << (p.pPrinterName == dflt ? " (default)" : "") << "\n";
            PrintIndented(ctx.out, PrinterInformationText(p, matching));
        }
        return 0;
    };
}

struct PrintOptions {
    std::vector<std::string> files;
    std::string printer, pages, document, profile;
    int copies = 1;
    int match = -1; // -1: the setting
    int intent = -2; // -2: not given
};

bool ParseRange(const std::string& text, int* from, int* to)
{
    if (text.empty())
        return false;
    size_t dash = text.find('-');
    try {
        size_t used = 0;
        if (dash == std::string::npos) {
            *from = *to = std::stoi(text, &used);
            return used == text.size() && *from >= 1;
        }
        *from = std::stoi(text.substr(0, dash), &used);
        if (used != dash)
            return false;
        std::string rest = text.substr(dash + 1);
        *to = std::stoi(rest, &used);
        return used == rest.size() && *from >= 1 && *to >= *from;
    } catch (const std::exception&) {
        return false;
    }
}

kexcli::Runner SetupPrint(CLI::App& sub, kexcli::Context& ctx)
{
    auto o = std::make_shared<PrintOptions>();
    sub.add_option("files", o->files, "TIFF, PNG or JPEG files")->required();
    sub.add_option("--printer", o->printer, "printer name (default: the default printer)");
    sub.add_option("--pages", o->pages, "pages A-B (or A) of each file (default: all)");
    sub.add_option("--copies", o->copies, "number of copies")->check(CLI::Range(1, 999));
    sub.add_option("--document", o->document, "document name (default: the first file's name)");
    sub.add_option("--profile", o->profile, "printer profile for this run");
    sub.add_option("--match", o->match, "colour-manage untagged images (0 or 1) for this run")
        ->check(CLI::Range(0, 1));
    sub.add_option("--intent", o->intent, "rendering intent 0-3 for this run (-1: the image's own)")
        ->check(CLI::Range(-1, 3));
    sub.footer("Each page is converted into the printer profile (\"/sys/dev/printer/./profile\"; pages of\n"
               "untagged RGB files only with \"/sys/dev/printer/./EnableColorMatching\" or --match 1) and\n"
               "fitted to the paper inside a uniform margin. \"KEX PDF\" keeps the document as\n"
               "$KEX_PRINT_DIR/<document>-<n>.pdf (default ~/PDF).");
    return [o, &ctx]() {
        int from = 0, to = 0;
        if (!o->pages.empty() && !ParseRange(o->pages, &from, &to))
            throw kexcli::UsageError("--pages takes A-B or A (pages from 1)");
        Settings s;
        // Every page is printed the right way up, whatever orientation its file states.
        kexcli::UprightFiles upright;
        std::vector<KEXPrintPage> pages;
        for (const std::string& path : o->files) {
            auto file = kexcli::OpenInput(ctx, path, true);
            int count = file->GetPageCount();
            int a = from ? from : 1, b = to ? std::min(to, count) : count;
            if (a > count)
                KEX_RAISE(-1, "%s: has %d page(s), not page %d", path.c_str(), count, a);
            for (int p = a; p <= b; ++p)
                pages.push_back({ path, p });
        }
        std::string printer = o->printer.empty() ? kexplat::DefaultPrinterName() : o->printer;
        std::string document
            = o->document.empty() ? std::filesystem::path(o->files.front()).filename().string() : o->document;
        kexplat::DEVMODE mode;
        mode.dmFields = kexplat::DM_COPIES;
        mode.dmCopies = o->copies;
        uint32_t dc = kexplat::CreatePrinterDC(printer, &mode);
        if (!dc)
            KEX_RAISE(-1, "no printer '%s' (see kex printers)", printer.c_str());
        KEXRenderParams params;
        try {
            PrinterRenderParams(&s.bank, &params);
            if (!o->profile.empty())
                params.transform.SetOutputProfileName(o->profile);
            if (o->match >= 0)
                params.manage_untagged = o->match;
            if (o->intent >= -1)
                params.intent = o->intent;
        } catch (...) {
            kexplat::DeleteDC(dc);
            throw;
        }
        const std::string profile
            = o->profile.empty() ? s.bank.GetString("/sys/dev/printer/./profile") : o->profile;
        std::string why;
        int printed = 0;
        try {
            printed = PrintPages(dc, document, pages, &s.bank, params, &why);
        } catch (const KEXError& e) {
            // The colour library's messages name neither the printer profile nor why it fails.
            if (profile.empty())
                throw;
            kexlcms::ProfilePtr p = OpenProfileByName(profile);
            if (!p)
                KEX_RAISE(-1, "cannot open profile '%s': %s", profile.c_str(),
                    ProfileFailureReason(profile).c_str());
            const cmsColorSpaceSignature space = cmsGetColorSpace(p.get());
            if (space != cmsSigRgbData)
                KEX_RAISE(-1, "printer profile '%s' is a %s profile; the pages are printed as RGB (%s)",
                    profile.c_str(), SpaceName(space).c_str(), kexcli::Tidy(e.Message()).c_str());
            throw;
        }
        if (!printed) {
            ctx.err << "kex: " << printer << ": " << why << "\n";
            return 1;
        }
        if (!ctx.quiet)
            ctx.out << "printed " << pages.size() << (pages.size() == 1 ? " page" : " pages") << " of \""
                    << Shown(document) << "\" to " << Shown(printer) << "\n";
        return 0;
    };
}

kexcli::Registration printers_reg { { "printers", "List the printers and the default printer", 60,
    SetupPrinters } };
kexcli::Registration print_reg { { "print", "Print image pages, colour managed, to a printer or to PDF", 61,
    SetupPrint } };

} // namespace
