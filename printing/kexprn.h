#pragma once
// Colour-managed printing of image pages: PrnDib renders one page of an image file into a DIB
// at the page's own size, converted into the printer profile, and hands it to the banded DIB
// print; PrintPages prints a list of pages as one document. The printer settings are
// "/sys/dev/printer/./EnableColorMatching" and "/sys/dev/printer/./profile".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "colour/kexrender.h"
#include "config/kexprop.h"
#include "platform/print/kexprint.h"

// Prints page `page` (from 1) of the image file on the printer DC: 1 printed, 0 not printed (a
// band that could not be transferred). Raises KEXError (code -1): "Print: couldn't create
// MemDC", "Print: '%s' is not an image file", "Print: couldn't go to image '%d'", "Print:
// couldn't create workspace", "PrnDib: nothing to print", "PrnDib: bad parameter", "PrnDib: mem
// alloc failed", "PrnDib: mem read failed", "PrnDib: internal error". The memory DC, the
// workspace and the file are released on every way out.
int PrnDib(
    uint32_t printer_dc, const std::string& file, int page, KEXPropBank* bank, KEXRenderParams& params);

// The result of the banded print as PrnDib reports it (raises for the error results).
int PrnDibResult(int kit_result);

// The printer's colour-management text: no device mode "No hay impresora definida"; no
// colour-matching field ""; methods 1 and 2 "On" / "Off" by `matching`; 3 "driver"; 4
// "printer"; any other "Unknown system (Off)".
std::string ColorManagementText(const std::optional<kexplat::DEVMODE>& mode, bool matching);

// The printer information of the printer page: "\r\n", one "label : value\r\n" line for each of
// Server, Printer, Port, Driver, Comments and Localization that is not empty, "\r\n", then
// "Color management : <text>\r\n" unless the text is empty.
std::string PrinterInformationText(const kexplat::PRINTER_INFO_2& printer, bool matching);

// Fresh render parameters for printing: the defaults, the output profile of
// "/sys/dev/printer/./profile", intent -1 and manage untagged from
// "/sys/dev/printer/./EnableColorMatching".
void PrinterRenderParams(KEXPropBank* bank, KEXRenderParams* params);

// One page to print: an image file and its page number (from 1).
struct KEXPrintPage {
    std::string file;
    int page = 1;
};
// Prints the pages as the document `document` on the printer DC, which it owns and deletes.
// Returns 1 when the job was printed; 0 when it could not start or any page failed (the job is
// aborted then), with the reason in *message when given. An error raised by PrnDib aborts the
// job, deletes the DC and is raised on.
int PrintPages(uint32_t printer_dc, const std::string& document, const std::vector<KEXPrintPage>& pages,
    KEXPropBank* bank, KEXRenderParams& params, std::string* message = nullptr);
