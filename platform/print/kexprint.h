#pragma once
// Printers of libkexplat.so: the registry of the printers the user can print to, fed by
// providers (the user's CUPS destinations, the file printer "KEX PDF", and in tests a provider
// the test fills), the default printer, printer device contexts and their jobs.
//
// A printer DC is a device DC (kexgdi.h) over the printable area of the printer's default paper
// at its resolution. A document is drawn page by page into that surface; EndPage puts the page
// on a paper-sized page of a PDF file in the temporary directory, and EndDoc hands the file to
// the printer's provider (CUPS prints it, "KEX PDF" keeps it in its directory); AbortDoc and a
// failure discard it.
//
// The printer registry is also the printer list of the print dialog: loading the library
// installs it as the dialog's PrinterProvider (kexcommdlg.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kexplat.h"
#include "platform/win/kexgdi.h"

namespace kexplat {

// ---- printer descriptions ----------------------------------------------------------------------
// The device mode's fields-present bits and colour-matching methods (the classic numbers).
enum : uint32_t { DM_COPIES = 0x100, DM_COLOR = 0x800, DM_ICMMETHOD = 0x800000 };
enum : uint32_t {
    DMICMMETHOD_NONE = 1,
    DMICMMETHOD_SYSTEM = 2,
    DMICMMETHOD_DRIVER = 3,
    DMICMMETHOD_DEVICE = 4,
};
enum : int { DMCOLOR_MONOCHROME = 1, DMCOLOR_COLOR = 2 };
struct DEVMODE {
    std::string dmDeviceName;
    uint32_t dmFields = 0;
    int dmCopies = 1;
    int dmColor = DMCOLOR_COLOR;
    uint32_t dmICMMethod = 0; // valid with DM_ICMMETHOD
};
// A printer as the enumeration describes it.
struct PRINTER_INFO_2 {
    std::string pServerName; // the host of a remote queue
    std::string pPrinterName; // "queue" or "queue/instance"
    std::string pShareName; // the name when the queue is shared
    std::string pPortName; // the device URI (without user and password), or a directory
    std::string pDriverName; // make and model
    std::string pComment;
    std::string pLocation;
    std::optional<DEVMODE> pDevMode; // absent when the printer's attributes cannot be read
};

// The default paper of a printer and what of it can be printed.
struct PrinterMedia {
    std::string name; // "iso_a4_210x297mm", "A4", ...
    double widthPt = 595.276, heightPt = 841.89; // the paper, in points (1/72 inch)
    double leftPt = 0, topPt = 0, rightPt = 0, bottomPt = 0; // unprintable margins
    int dpi = 300;
    bool colour = true;
};

// One printer of a provider.
struct PrinterEntry {
    PRINTER_INFO_2 info;
    PrinterMedia media;
    std::string profile; // the printer's own ICC profile (system colour matching), or "" (see Profile)
    bool providerDefault = false; // the provider's default (the user's CUPS default)
};

// A source of printers. List may be called often; Submit receives a finished PDF file, which
// the caller removes afterwards, and prints it or keeps a copy.
class PrintProvider {
public:
    virtual ~PrintProvider() = default;
    // The printers; false when the provider failed to list them.
    virtual bool List(std::vector<PrinterEntry>* printers) = 0;
    // false with the reason in *message.
    virtual bool Submit(const PrinterEntry& printer, const std::string& pdf, const std::string& title,
        int copies, std::string* message)
        = 0;
    // The printer's own ICC profile, asked for only when a DC is made (CUPS reads the PPD then).
    virtual std::string Profile(const PrinterEntry& printer) { return printer.profile; }
};
// The user's CUPS destinations (libcups; CUPS_SERVER and the user's lpoptions apply).
KEXPLAT_API std::shared_ptr<PrintProvider> CupsPrintProvider();
// The file printer "KEX PDF" (always listed): A4 at 300 dpi without margins, or the "paper" and
// "dpi" of the section "[KEX PDF]" of WIN.INI; its documents go to "<directory>/<document>-<n>.pdf"
// in KexPdfDirectory().
KEXPLAT_API std::shared_ptr<PrintProvider> KexPdfPrintProvider();
inline constexpr const char* kKexPdfPrinter = "KEX PDF";
// $KEX_PRINT_DIR, else ~/PDF.
KEXPLAT_API std::string KexPdfDirectory();

// A provider that tests fill: its printers as given, documents kept like "KEX PDF"'s in its
// directory (or refused with a message), every submission recorded.
class KEXPLAT_API TestPrintProvider : public PrintProvider {
public:
    bool List(std::vector<PrinterEntry>* printers) override;
    bool Submit(const PrinterEntry& printer, const std::string& pdf, const std::string& title, int copies,
        std::string* message) override;
    std::vector<PrinterEntry> printers;
    bool failList = false;
    std::string directory; // where documents go
    std::string refusal; // when not empty, Submit fails with this message
    struct Submission {
        std::string printer, title, path;
        int copies = 1;
    };
    std::vector<Submission> submitted;
};

// The providers the registry asks, in order (CUPS, then "KEX PDF" at load). A printer name
// listed twice is found as its last listing.
KEXPLAT_API void SetPrintProviders(std::vector<std::shared_ptr<PrintProvider>> providers);
KEXPLAT_API std::vector<std::shared_ptr<PrintProvider>> GetPrintProviders();
KEXPLAT_API std::vector<std::shared_ptr<PrintProvider>> DefaultPrintProviders();

// ---- the registry ----------------------------------------------------------------------------------
// The printers of all providers: their count, 0 when there is none, -1 when a provider failed.
KEXPLAT_API int EnumPrinters(std::vector<PRINTER_INFO_2>* printers);
// A printer by name (ignoring case; the last match wins).
KEXPLAT_API std::optional<PrinterEntry> FindPrinter(const std::string& name);
// The KEX choice (WIN.INI in the configuration directory, "[windows] device=") while it names a
// listed printer, else the user's CUPS default, else "KEX PDF". KEX never changes CUPS's default.
KEXPLAT_API std::string DefaultPrinterName();
// Stores the KEX choice (the name alone); false when it cannot be written.
KEXPLAT_API bool SetDefaultPrinterName(const std::string& name);

// The text of a device URI without its "user:password@" part.
KEXPLAT_API std::string StripUriCredentials(const std::string& uri);
// A document name as a file name: letters, digits and ". _ -" kept, anything else '_', no
// leading dot, at most 200 bytes, "Document" when nothing is left.
KEXPLAT_API std::string SanitiseDocumentName(const std::string& name);

// ---- printer device contexts ------------------------------------------------------------------
// The DC of a printer (0 with the last-error code set when there is no such printer or its page
// cannot be made). Caps: the printable area of the default paper in pixels (HORZRES/VERTRES),
// the paper (PHYSICALWIDTH/HEIGHT), the margins (PHYSICALOFFSETX/Y), the resolution (LOGPIXELS,
// at most 600), RC_BITMAP64 set. The device mode gives the copies (1 without it). Image colour
// matching is off.
KEXPLAT_API HDC CreatePrinterDC(const std::string& name, const DEVMODE* mode = nullptr);
// The printer of a printer DC and the reason its last job call failed ("" when none).
KEXPLAT_API std::string PrinterOfDC(HDC hdc);
KEXPLAT_API std::string PrinterJobMessage(HDC hdc);
// The DC's ICC profile path (its printer's own) and whether its transfers are converted with
// colour matching on: method 2 (system) with a profile of RGB colour space.
KEXPLAT_API std::string PrinterProfileOfDC(HDC hdc);

// The colour-matching method of a CUPS queue (0: the device mode has no method field): the
// override of the destination option kex-icm-method when it names one (none, system, driver,
// device), else 4 (device) for a driverless queue, none for a raw queue, 1 (none) for a
// monochrome and 2 (system) for a colour queue with a driver.
KEXPLAT_API uint32_t CupsIcmMethod(const std::string& makeAndModel, bool colour, const std::string& override);

// The caps of a printer's page (what CreatePrinterDC gives its DC).
KEXPLAT_API DeviceCaps PrinterCaps(const PrinterMedia& media);

} // namespace kexplat
