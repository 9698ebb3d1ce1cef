// The printer registry, "KEX PDF", the test provider and the jobs of printer device contexts.
#include "platform/print/kexprint.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/dlg/kexcommdlg.h"
#include "platform/ini/kexini.h"
#include "platform/print/print_pvt.h"

namespace kexplat {

namespace print {

namespace {

struct Paper {
    const char* name;
    double widthMm, heightMm;
};
constexpr Paper kPapers[] = {
    { "A3", 297, 420 },
    { "A4", 210, 297 },
    { "A5", 148, 210 },
    { "Letter", 215.9, 279.4 },
    { "Legal", 215.9, 355.6 },
};

bool EqualNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string ErrnoText(int err)
{
    return std::strerror(err);
}

// Owner of a file descriptor.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool CopyInto(const std::string& from, int to, std::string* message)
{
    Fd in { ::open(from.c_str(), O_RDONLY | O_CLOEXEC) };
    if (in.fd < 0) {
        *message = ErrnoText(errno);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *message = ErrnoText(errno);
            return false;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                *message = ErrnoText(w < 0 ? errno : ENOSPC);
                return false;
            }
            done += w;
        }
    }
    if (::fsync(to) != 0) {
        *message = ErrnoText(errno);
        return false;
    }
    return true;
}

} // namespace

bool ReadSmallFile(const std::string& path, size_t limit, std::string* text)
{
    Fd f { ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) };
    struct stat st;
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > limit)
        return false;
    text->assign(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < text->size()) {
        ssize_t n = ::read(f.fd, text->data() + done, text->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    text->resize(done);
    return true;
}

bool PaperByName(const std::string& name, double* widthPt, double* heightPt)
{
    for (const Paper& p : kPapers)
        if (EqualNoCase(name, p.name)) {
            *widthPt = p.widthMm * 72.0 / 25.4;
            *heightPt = p.heightMm * 72.0 / 25.4;
            return true;
        }
    return false;
}

PrinterMedia KexPdfMedia()
{
    PrinterMedia m;
    std::string paper = GetPrivateProfileString(kKexPdfPrinter, "paper", "A4", "WIN.INI");
    if (!PaperByName(paper, &m.widthPt, &m.heightPt)) {
        paper = "A4";
        PaperByName(paper, &m.widthPt, &m.heightPt);
    }
    m.name = paper;
    std::string dpi = GetPrivateProfileString(kKexPdfPrinter, "dpi", "300", "WIN.INI");
    char* end = nullptr;
    long v = std::strtol(dpi.c_str(), &end, 10);
    m.dpi = (end != dpi.c_str() && v >= 72) ? int(std::min(v, 600L)) : 300;
    return m;
}

bool KeepPdf(const std::string& directory, const std::string& pdf, const std::string& title,
    std::string* path, std::string* message)
{
    if (directory.empty()) {
        *message = "no directory for the document";
        return false;
    }
    // Every missing level of the directory is made, as mkdir -p makes them.
    for (size_t at = directory.find('/', 1);; at = directory.find('/', at + 1)) {
        const std::string level = directory.substr(0, at);
        if (!level.empty() && ::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) {
            *message = "cannot create " + level + ": " + ErrnoText(errno);
            return false;
        }
        if (at == std::string::npos)
            break;
    }
    std::string base = directory + "/" + SanitiseDocumentName(title) + "-";
    for (int n = 1; n < 100000; ++n) {
        std::string target = base + std::to_string(n) + ".pdf";
        Fd out { ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644) };
        if (out.fd < 0 && errno == EEXIST)
            continue;
        if (out.fd < 0) {
            *message = "cannot write " + target + ": " + ErrnoText(errno);
            return false;
        }
        // The name is ours now: move the file over it, or copy it in across file systems.
        if (::rename(pdf.c_str(), target.c_str()) == 0) {
            // The temporary file was private; the document is the user's like any new file.
            mode_t mask = ::umask(0);
            ::umask(mask);
            ::chmod(target.c_str(), 0666 & ~mask);
            *path = target;
            return true;
        }
        std::string why;
        if (!CopyInto(pdf, out.fd, &why)) {
            ::unlink(target.c_str());
            *message = "cannot write " + target + ": " + why;
            return false;
        }
        *path = target;
        return true;
    }
    *message = "no free document name in " + directory;
    return false;
}

} // namespace print

using print::EqualNoCase;

std::string StripUriCredentials(const std::string& uri)
{
    size_t scheme = uri.find("://");
    if (scheme == std::string::npos)
        return uri;
    size_t start = scheme + 3;
    size_t end = uri.find_first_of("/?#", start);
    size_t at = uri.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start)
        return uri;
    return uri.substr(0, start) + uri.substr(at + 1);
}

std::string SanitiseDocumentName(const std::string& name)
{
    std::string out;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        bool keep = std::isalnum(u) || c == '.' || c == '_' || c == '-' || c == ' ';
        out += keep && u < 0x80 ? c : '_';
    }
    while (!out.empty() && (out.front() == '.' || out.front() == ' '))
        out.erase(out.begin());
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    if (out.size() > 200)
        out.resize(200);
    return out.empty() ? "Document" : out;
}

std::string KexPdfDirectory()
{
    if (const char* d = std::getenv("KEX_PRINT_DIR"); d && *d)
        return NormalizeSlashes(d);
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/PDF";
}

// ---- "KEX PDF" ---------------------------------------------------------------------------------

namespace {

class KexPdfProvider : public PrintProvider {
public:
    bool List(std::vector<PrinterEntry>* printers) override
    {
        PrinterEntry e;
        e.info.pPrinterName = kKexPdfPrinter;
        e.info.pPortName = KexPdfDirectory();
        e.info.pDriverName = "KEX PDF file printer";
        e.info.pComment = "Keeps each document as a PDF file";
        DEVMODE dm;
        dm.dmDeviceName = kKexPdfPrinter;
        dm.dmFields = DM_COPIES | DM_COLOR | DM_ICMMETHOD;
        dm.dmICMMethod = DMICMMETHOD_SYSTEM;
        e.info.pDevMode = dm;
        e.media = print::KexPdfMedia();
        printers->push_back(std::move(e));
        return true;
    }
    bool Submit(const PrinterEntry& printer, const std::string& pdf, const std::string& title, int,
        std::string* message) override
    {
        std::string path;
        return print::KeepPdf(printer.info.pPortName, pdf, title, &path, message);
    }
};

} // namespace

std::shared_ptr<PrintProvider> KexPdfPrintProvider()
{
    return std::make_shared<KexPdfProvider>();
}

bool TestPrintProvider::List(std::vector<PrinterEntry>* out)
{
    if (failList)
        return false;
    out->insert(out->end(), printers.begin(), printers.end());
    return true;
}

bool TestPrintProvider::Submit(const PrinterEntry& printer, const std::string& pdf, const std::string& title,
    int copies, std::string* message)
{
    if (!refusal.empty()) {
        *message = refusal;
        return false;
    }
    std::string path;
    if (!print::KeepPdf(directory, pdf, title, &path, message))
        return false;
    submitted.push_back({ printer.info.pPrinterName, title, path, copies });
    return true;
}

// ---- the registry ----------------------------------------------------------------------------------

namespace {

std::vector<std::shared_ptr<PrintProvider>>& Providers()
{
    static std::vector<std::shared_ptr<PrintProvider>> providers = DefaultPrintProviders();
    return providers;
}

// Every printer of every provider with its provider; false when one failed.
struct Listed {
    PrinterEntry entry;
    std::shared_ptr<PrintProvider> provider;
};
bool ListAll(std::vector<Listed>* all)
{
    bool ok = true;
    for (const auto& p : Providers()) {
        std::vector<PrinterEntry> entries;
        if (!p->List(&entries)) {
            ok = false;
            continue;
        }
        for (auto& e : entries)
            all->push_back({ std::move(e), p });
    }
    return ok;
}

const Listed* FindListed(const std::vector<Listed>& all, const std::string& name)
{
    const Listed* found = nullptr;
    for (const Listed& l : all)
        if (EqualNoCase(l.entry.info.pPrinterName, name))
            found = &l;
    return found;
}

} // namespace

std::vector<std::shared_ptr<PrintProvider>> DefaultPrintProviders()
{
    return { CupsPrintProvider(), KexPdfPrintProvider() };
}

void SetPrintProviders(std::vector<std::shared_ptr<PrintProvider>> providers)
{
    Providers() = std::move(providers);
}

std::vector<std::shared_ptr<PrintProvider>> GetPrintProviders()
{
    return Providers();
}

int EnumPrinters(std::vector<PRINTER_INFO_2>* printers)
{
    std::vector<Listed> all;
    bool ok = ListAll(&all);
    if (printers)
        printers->clear();
    if (!ok)
        return -1;
    if (printers)
        for (const Listed& l : all)
            printers->push_back(l.entry.info);
    return int(all.size());
}

std::optional<PrinterEntry> FindPrinter(const std::string& name)
{
    std::vector<Listed> all;
    ListAll(&all);
    const Listed* l = FindListed(all, name);
    if (!l)
        return std::nullopt;
    return l->entry;
}

std::string DefaultPrinterName()
{
    std::vector<Listed> all;
    ListAll(&all);
    std::string choice = GetPrivateProfileString("windows", "device", "", "WIN.INI");
    if (!choice.empty()) {
        if (const Listed* l = FindListed(all, choice))
            return l->entry.info.pPrinterName;
        // Older files held "name,driver,port".
        if (size_t comma = choice.find(','); comma != std::string::npos)
            if (const Listed* l = FindListed(all, choice.substr(0, comma)))
                return l->entry.info.pPrinterName;
    }
    for (const Listed& l : all)
        if (l.entry.providerDefault)
            return l.entry.info.pPrinterName;
    return kKexPdfPrinter;
}

bool SetDefaultPrinterName(const std::string& name)
{
    return WritePrivateProfileString("windows", "device", name, "WIN.INI");
}

// ---- printer DCs and their jobs --------------------------------------------------------------------

DeviceCaps PrinterCaps(const PrinterMedia& m)
{
    auto px = [&](double pt) { return int(std::lround(std::max(pt, 0.0) * m.dpi / 72.0)); };
    DeviceCaps c;
    c.technology = DT_RASPRINTER;
    c.pixelsPerInchX = c.pixelsPerInchY = m.dpi;
    c.physicalWidth = std::max(px(m.widthPt), 1);
    c.physicalHeight = std::max(px(m.heightPt), 1);
    c.physicalOffsetX = std::min(px(m.leftPt), c.physicalWidth - 1);
    c.physicalOffsetY = std::min(px(m.topPt), c.physicalHeight - 1);
    c.widthPixels = std::max(c.physicalWidth - c.physicalOffsetX - px(m.rightPt), 1);
    c.heightPixels = std::max(c.physicalHeight - c.physicalOffsetY - px(m.bottomPt), 1);
    c.widthMM = int(std::lround(c.widthPixels * 25.4 / m.dpi));
    c.heightMM = int(std::lround(c.heightPixels * 25.4 / m.dpi));
    c.bitsPerPixel = 24;
    c.rasterCaps = RC_BITBLT | RC_BITMAP64 | RC_DIBTODEV | RC_STRETCHBLT | RC_STRETCHDIB;
    return c;
}

namespace {

struct LcmsContextDeleter {
    void operator()(cmsContext c) const { cmsDeleteContext(c); }
};
struct LcmsTransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
struct CairoSurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

void LcmsLog(cmsContext, cmsUInt32Number, const char* text)
{
    DebugOutput(std::string("[PrinterProfile] - lcms : ") + (text ? text : "") + "\n");
}

class PrinterJob : public DeviceDriver {
public:
    PrinterJob(PrinterEntry entry, std::shared_ptr<PrintProvider> provider, int copies)
        : entry_(std::move(entry))
        , provider_(std::move(provider))
        , copies_(std::max(copies, 1))
    {
        caps_ = PrinterCaps(entry_.media);
        LoadProfile();
    }
    ~PrinterJob() override { Discard(); }

    bool StartDoc(const DOCINFO& doc, int) override
    {
        Discard();
        message_.clear();
        title_ = doc.docName.empty() ? "Document" : doc.docName;
        std::string pattern = TempDirectoryPath() + "/KEXXXXXXX.pdf";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = ::mkstemps(name.data(), 4);
        if (fd < 0)
            return Fail("cannot create a temporary file: " + print::ErrnoText(errno));
        ::close(fd);
        temp_ = name.data();
        pdf_.reset(cairo_pdf_surface_create(temp_.c_str(), entry_.media.widthPt, entry_.media.heightPt));
        if (cairo_surface_status(pdf_.get()) != CAIRO_STATUS_SUCCESS) {
            std::string why = cairo_status_to_string(cairo_surface_status(pdf_.get()));
            Discard();
            return Fail("cannot start the PDF: " + why);
        }
        cairo_pdf_surface_set_metadata(pdf_.get(), CAIRO_PDF_METADATA_TITLE, title_.c_str());
        cairo_pdf_surface_set_metadata(pdf_.get(), CAIRO_PDF_METADATA_CREATOR, "KEX");
        return true;
    }

    bool EndPage(const DevicePage& page) override
    {
        if (!pdf_)
            return Fail("no document");
        // The page surface's 0x00RRGGBB words are cairo's RGB24: no copy.
        CairoSurface image(cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(page.pixels)), CAIRO_FORMAT_RGB24,
            page.width, page.height, int(page.stride)));
        if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS)
            return Fail(std::string("cannot print the page: ")
                + cairo_status_to_string(cairo_surface_status(image.get())));
        {
            std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(pdf_.get()));
            double scale = 72.0 / caps_.pixelsPerInchX;
            cairo_scale(cr.get(), scale, scale);
            cairo_set_source_surface(cr.get(), image.get(), caps_.physicalOffsetX, caps_.physicalOffsetY);
            cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
            cairo_paint(cr.get());
            cairo_show_page(cr.get());
            if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
                return Fail(
                    std::string("cannot print the page: ") + cairo_status_to_string(cairo_status(cr.get())));
        }
        // The PDF keeps no reference to the page surface after this.
        cairo_surface_finish(image.get());
        return true;
    }

    bool EndDoc() override
    {
        if (!pdf_)
            return Fail("no document");
        cairo_surface_finish(pdf_.get());
        cairo_status_t status = cairo_surface_status(pdf_.get());
        pdf_.reset();
        if (status != CAIRO_STATUS_SUCCESS) {
            Discard();
            return Fail(std::string("cannot write the PDF: ") + cairo_status_to_string(status));
        }
        std::string why;
        bool ok = provider_->Submit(entry_, temp_, title_, copies_, &why);
        Discard();
        if (!ok)
            return Fail(why);
        return true;
    }

    void AbortDoc() override { Discard(); }

    bool MatchesColours() const override { return transform_ != nullptr; }
    void MatchColours(uint32_t* pixels, size_t count) override
    {
        if (!transform_)
            return;
        // In chunks: lcms counts pixels in 32 bits.
        constexpr size_t kChunk = size_t(1) << 24;
        for (size_t done = 0; done < count; done += kChunk) {
            size_t n = std::min(kChunk, count - done);
            cmsDoTransform(transform_.get(), pixels + done, pixels + done, cmsUInt32Number(n));
        }
        for (size_t i = 0; i < count; ++i)
            pixels[i] &= 0xFFFFFFu;
    }
    std::string LastMessage() const override { return message_; }

    const PrinterEntry& Entry() const { return entry_; }
    const DeviceCaps& Caps() const { return caps_; }

private:
    bool Fail(const std::string& message)
    {
        message_ = message;
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    void Discard()
    {
        pdf_.reset();
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
    }
    // System colour matching converts from sRGB into the printer's own RGB profile.
    void LoadProfile()
    {
        const auto& dm = entry_.info.pDevMode;
        if (entry_.profile.empty() || !dm || !(dm->dmFields & DM_ICMMETHOD)
            || dm->dmICMMethod != DMICMMETHOD_SYSTEM)
            return;
        context_.reset(cmsCreateContext(nullptr, nullptr));
        if (!context_)
            return;
        cmsSetLogErrorHandlerTHR(context_.get(), LcmsLog);
        std::string bytes;
        if (!print::ReadSmallFile(entry_.profile, 64u << 20, &bytes))
            return;
        cmsHPROFILE out
            = cmsOpenProfileFromMemTHR(context_.get(), bytes.data(), cmsUInt32Number(bytes.size()));
        if (!out)
            return;
        cmsHPROFILE in = cmsCreate_sRGBProfileTHR(context_.get());
        if (in && cmsGetColorSpace(out) == cmsSigRgbData)
            transform_.reset(cmsCreateTransformTHR(
                context_.get(), in, TYPE_BGRA_8, out, TYPE_BGRA_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE));
        else
            DebugOutput("[PrinterProfile] - warning : " + entry_.profile + " is not an RGB profile\n");
        if (in)
            cmsCloseProfile(in);
        cmsCloseProfile(out);
    }

    PrinterEntry entry_;
    std::shared_ptr<PrintProvider> provider_;
    int copies_;
    DeviceCaps caps_;
    std::unique_ptr<_cmsContext_struct, LcmsContextDeleter> context_;
    std::unique_ptr<void, LcmsTransformDeleter> transform_;
    CairoSurface pdf_;
    std::string temp_, title_, message_;
};

PrinterJob* JobOf(HDC hdc)
{
    return dynamic_cast<PrinterJob*>(GetDeviceDriver(hdc).get());
}

} // namespace

HDC CreatePrinterDC(const std::string& name, const DEVMODE* mode)
{
    std::vector<Listed> all;
    ListAll(&all);
    const Listed* l = FindListed(all, name);
    if (!l) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int copies = mode && (mode->dmFields & DM_COPIES) ? mode->dmCopies : 1;
    PrinterEntry entry = l->entry;
    entry.profile = l->provider->Profile(entry);
    auto job = std::make_shared<PrinterJob>(std::move(entry), l->provider, copies);
    return CreateDriverDC(job->Caps(), job);
}

std::string PrinterOfDC(HDC hdc)
{
    PrinterJob* j = JobOf(hdc);
    return j ? j->Entry().info.pPrinterName : std::string();
}

std::string PrinterJobMessage(HDC hdc)
{
    PrinterJob* j = JobOf(hdc);
    return j ? j->LastMessage() : std::string();
}

std::string PrinterProfileOfDC(HDC hdc)
{
    PrinterJob* j = JobOf(hdc);
    return j ? j->Entry().profile : std::string();
}

namespace {

// The print dialog offers the registry's printers.
struct InstallPrintDialogPrinters {
    InstallPrintDialogPrinters()
    {
        PrinterProvider p;
        p.names = [] {
            std::vector<PRINTER_INFO_2> printers;
            EnumPrinters(&printers);
            std::vector<std::string> names;
            for (const auto& i : printers)
                names.push_back(i.pPrinterName);
            return names;
        };
        p.defaultName = [] { return DefaultPrinterName(); };
        p.createDC = [](const std::string& name) { return CreatePrinterDC(name); };
        SetPrinterProvider(std::move(p));
    }
} g_install;

} // namespace

} // namespace kexplat
