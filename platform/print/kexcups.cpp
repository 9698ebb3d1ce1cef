// The user's CUPS destinations as printers (libcups). Every call reads CUPS_SERVER and the
// user's lpoptions anew; nothing here changes CUPS's default or the user's options.
#include <cups/cups.h>
#include <cups/ppd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/print/kexprint.h"
#include "platform/print/print_pvt.h"

namespace kexplat {

namespace {

// Lists the user's CUPS queues as printer entries, finds a queue's ICC profile and sends PDF files
// to print. List gathers each destination's options and media and picks a colour-management method
// through CupsIcmMethod; the method goes into the entry's device mode, which Profile checks before
// it asks for the PPD. The provider keeps no state between calls: the entry's name, "queue" or
// "queue/instance", is what leads Profile and Submit back to the destination. Small owner types
// release what libcups allocated on every way out.
struct DestsOwner {
    int count = 0;
    cups_dest_t* dests = nullptr;
    ~DestsOwner() { cupsFreeDests(count, dests); }
};
struct DestInfoDeleter {
    void operator()(cups_dinfo_t* d) const { cupsFreeDestInfo(d); }
};

// A missing option and an empty one both come back as "", so callers need no null check.
std::string Option(const cups_dest_t& d, const char* name)
{
    const char* v = cupsGetOption(name, d.num_options, d.options);
    return v ? v : "";
}

std::string Lower(std::string s)
{
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 127 may have.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The host of a URI ("ipp://host:631/printers/x" → "host").
std::string UriHost(const std::string& uri)
{
    size_t start = uri.find("://");
    if (start == std::string::npos)
        return "";
    start += 3;
    size_t end = uri.find_first_of("/?#", start);
    std::string auth = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The user part goes first, as it may hold a colon of its own: "user@host:631" becomes
    // "host:631", and the port is cut below.
    if (size_t at = auth.rfind('@'); at != std::string::npos)
        auth = auth.substr(at + 1);
    // An IPv6 literal is full of colons, so it is cut at its bracket instead: "[::1]:631" gives
    // "[::1]".
    if (!auth.empty() && auth.front() == '[') {
        size_t close = auth.find(']');
        return close == std::string::npos ? auth : auth.substr(0, close + 1);
    }
    if (size_t colon = auth.find(':'); colon != std::string::npos)
        auth.resize(colon);
    return auth;
}

// The file named by the PPD's *cupsICCProfile (the first one), or "".
std::string PpdProfile(const char* queue)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // libcups writes the PPD to a temporary file and returns its name; removing that file is up to
    // the caller, so it is unlinked whether or not the read succeeds.
    const char* ppd = cupsGetPPD2(CUPS_HTTP_DEFAULT, queue);
#pragma GCC diagnostic pop
    if (!ppd)
        return "";
    std::string text;
    bool read = print::ReadSmallFile(ppd, 16u << 20, &text);
    ::unlink(ppd);
    if (!read)
        return "";
    size_t pos = 0;
    while ((pos = text.find("*cupsICCProfile", pos)) != std::string::npos) {
        // Counts only at the start of a line, so the keyword inside a comment or a value is passed
        // over.
        if (pos == 0 || text[pos - 1] == '\n') {
            size_t q1 = text.find('"', pos);
            size_t eol = text.find('\n', pos);
            // Both quotes must lie on the keyword's own line. On a last line without a newline eol
            // is npos, the largest value, so the comparisons still hold.
            if (q1 != std::string::npos && q1 < eol) {
                size_t q2 = text.find('"', q1 + 1);
                if (q2 != std::string::npos && q2 <= eol) {
                    std::string file = text.substr(q1 + 1, q2 - q1 - 1);
                    if (file.empty())
                        return "";
                    // A relative name is taken from the profiles directory of CUPS: "gray.icc"
                    // becomes "/usr/share/cups/profiles/gray.icc" when CUPS_DATADIR is unset or
                    // empty.
                    if (file.front() != '/') {
                        const char* datadir = std::getenv("CUPS_DATADIR");
                        file = std::string(datadir && *datadir ? datadir : "/usr/share/cups") + "/profiles/"
                            + file;
                    }
                    return file;
                }
            }
        }
        // Steps over the 15 characters of the keyword, so the search moves on after a line that
        // did not fit.
        pos += 15;
    }
    return "";
}

// Returns 0 for an empty or unknown word, which leaves the choice to the caller's own rules.
uint32_t IcmMethodOverride(const std::string& value)
{
    std::string v = Lower(value);
    if (v == "none")
        return DMICMMETHOD_NONE;
    if (v == "system")
        return DMICMMETHOD_SYSTEM;
    if (v == "driver")
        return DMICMMETHOD_DRIVER;
    if (v == "device")
        return DMICMMETHOD_DEVICE;
    return 0;
}

void ReadMedia(cups_dest_t* dest, cups_dinfo_t* info, PrinterMedia* m)
{
    cups_size_t size;
    // When the destination reports no usable default size, the media fields keep the values they
    // came with. Otherwise a width of 21000 becomes 21000 * 72 / 2540, about 595.3 points.
    if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest, info, 0, &size) && size.width > 0
        && size.length > 0) {
        // Hundredths of millimetres.
        auto pt = [](int v) { return std::max(v, 0) * 72.0 / 2540.0; };
        m->name = size.media;
        m->widthPt = pt(size.width);
        m->heightPt = pt(size.length);
        m->leftPt = pt(size.left);
        m->rightPt = pt(size.right);
        m->topPt = pt(size.top);
        m->bottomPt = pt(size.bottom);
    }
    int dpi = 0;
    if (ipp_attribute_t* a = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, "printer-resolution")) {
        ipp_res_t units;
        int y = 0;
        // Only the horizontal resolution is used. A value per centimetre is converted and rounded:
        // 118 gives 299.72, hence 300 dpi.
        int x = ippGetResolution(a, 0, &y, &units);
        if (units == IPP_RES_PER_CM)
            x = int(x * 2.54 + 0.5);
        dpi = x;
    }
    // Caps the resolution at 600, so 1200 becomes 600, and assumes 300 when none was found.
    m->dpi = dpi > 0 ? std::min(dpi, 600) : 300;
}

} // namespace

// The override wins over the model. Driverless queues leave colour to the device, and a raw or
// unnamed model gives 0, meaning no method at all. The remaining models get the system method for
// colour and none for monochrome.
uint32_t CupsIcmMethod(const std::string& makeAndModel, bool colour, const std::string& override)
{
    if (uint32_t o = IcmMethodOverride(override))
        return o;
    std::string model = Lower(makeAndModel);
    if (model.find("ipp everywhere") != std::string::npos || model.find("driverless") != std::string::npos)
        return DMICMMETHOD_DEVICE;
    if (model.empty() || model == "local raw printer")
        return 0;
    return colour ? DMICMMETHOD_SYSTEM : DMICMMETHOD_NONE;
}

namespace {

class CupsProvider : public PrintProvider {
public:
    bool List(std::vector<PrinterEntry>* printers) override
    {
        // The server of this moment (CUPS_SERVER may have changed since the last call).
        cupsSetServer(nullptr);
        DestsOwner d;
        d.count = cupsGetDests2(CUPS_HTTP_DEFAULT, &d.dests);
        for (int i = 0; i < d.count; ++i) {
            cups_dest_t& dest = d.dests[i];
            PrinterEntry e;
            PRINTER_INFO_2& p = e.info;
            p.pPrinterName
                = dest.instance ? std::string(dest.name) + "/" + dest.instance : std::string(dest.name);
            // A missing printer-type reads as 0, which makes the queue local and monochrome.
            int type = std::atoi(Option(dest, "printer-type").c_str());
            std::string uri = Option(dest, "device-uri");
            if (type & CUPS_PRINTER_REMOTE)
                p.pServerName = UriHost(Option(dest, "printer-uri-supported"));
            if (Lower(Option(dest, "printer-is-shared")) == "true")
                p.pShareName = dest.name;
            p.pPortName = StripUriCredentials(uri);
            p.pDriverName = Option(dest, "printer-make-and-model");
            p.pComment = Option(dest, "printer-info");
            p.pLocation = Option(dest, "printer-location");
            e.providerDefault = dest.is_default != 0;
            e.media.colour = (type & CUPS_PRINTER_COLOR) != 0;

            // This is null when the destination cannot be queried. The printer is still listed
            // then, but without a device mode, and Profile answers "" for it.
            std::unique_ptr<cups_dinfo_t, DestInfoDeleter> info(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, &dest));
            if (info) {
                ReadMedia(&dest, info.get(), &e.media);
                DEVMODE dm;
                dm.dmDeviceName = p.pPrinterName;
                dm.dmFields = DM_COPIES | DM_COLOR;
                dm.dmColor = e.media.colour ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
                uint32_t method
                    = CupsIcmMethod(p.pDriverName, e.media.colour, Option(dest, "kex-icm-method"));
                // With method 0 the DM_ICMMETHOD flag stays clear, which is how Profile recognises
                // a queue to leave alone.
                if (method) {
                    dm.dmFields |= DM_ICMMETHOD;
                    dm.dmICMMethod = method;
                }
                p.pDevMode = dm;
            }
            // Entries are appended, so whatever the caller's list already holds stays in front.
            printers->push_back(std::move(e));
        }
        return true;
    }

    std::string Profile(const PrinterEntry& printer) override
    {
        const auto& dm = printer.info.pDevMode;
        if (!dm || !(dm->dmFields & DM_ICMMETHOD))
            return ""; // a raw queue or one whose attributes cannot be read
        cupsSetServer(nullptr);
        // The PPD belongs to the queue, not to an instance of it, so "office/draft" asks for
        // "office". Without a slash the whole name is used.
        std::string queue = printer.info.pPrinterName.substr(0, printer.info.pPrinterName.find('/'));
        return PpdProfile(queue.c_str());
    }

    bool Submit(const PrinterEntry& printer, const std::string& pdf, const std::string& title, int copies,
        std::string* message) override
    {
        cupsSetServer(nullptr);
        std::string queue = printer.info.pPrinterName;
        std::string instance;
        if (size_t slash = queue.find('/'); slash != std::string::npos) {
            instance = queue.substr(slash + 1);
            queue.resize(slash);
        }
        // The instance's own options (from the user's lpoptions), then the copies.
        int num = 0;
        cups_option_t* options = nullptr;
        DestsOwner d;
        // The destinations are fetched again because the entry does not carry their options. If
        // this one has gone since it was listed, the job is still sent, with the copies option
        // alone.
        d.count = cupsGetDests2(CUPS_HTTP_DEFAULT, &d.dests);
        if (cups_dest_t* dest
            = cupsGetDest(queue.c_str(), instance.empty() ? nullptr : instance.c_str(), d.count, d.dests))
            for (int i = 0; i < dest->num_options; ++i)
                if (std::strncmp(dest->options[i].name, "printer-", 8) != 0
                    && std::strcmp(dest->options[i].name, "device-uri") != 0
                    && std::strcmp(dest->options[i].name, "kex-icm-method") != 0)
                    num = cupsAddOption(dest->options[i].name, dest->options[i].value, num, &options);
        // Added last because cupsAddOption replaces an option of the same name, so the caller's
        // count beats a saved one. A count of 0 or less prints one copy.
        num = cupsAddOption("copies", std::to_string(std::max(copies, 1)).c_str(), num, &options);
        int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, queue.c_str(), pdf.c_str(), title.c_str(), num, options);
        cupsFreeOptions(num, options);
        // cupsPrintFile2 returns the job's id, or 0 on failure. Success means that the job was
        // queued, not that it has been printed.
        if (job <= 0) {
            const char* why = cupsLastErrorString();
            *message = why && *why ? why : "the print job was refused";
            return false;
        }
        return true;
    }
};

} // namespace

std::shared_ptr<PrintProvider> CupsPrintProvider()
{
    return std::make_shared<CupsProvider>();
}

} // namespace kexplat
