// PrnDib, the colour-management text and the print loop.
#include "printing/kexprn.h"

#include <memory>

#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "pipes/kexdib.h"
#include "pipes/kexfilter.h"
#include "printing/kexprnkit.h"

using namespace kexplat;

namespace {

// Turns pages of image files into a printer job and puts the printer's settings into text.
// PrintPages starts the document and, for each listed page, has PrnDib convert the image into a
// DIB section, print it in bands and report through PrnDibResult. The render parameters go down
// this path by reference and are reused from page to page; PrinterRenderParams fills them
// beforehand from the property bank. Inside PrnDib destructors release the memory DC and
// workspace, while PrintPages deletes the printer DC itself on its way out.
struct MemoryDC {
    HDC hdc = 0;
    ~MemoryDC()
    {
        if (hdc)
            DeleteDC(hdc);
    }
};

// Switches a printer DC's image colour matching off and restores the previous mode.
class IcmOff {
public:
    explicit IcmOff(HDC hdc)
        : hdc_(hdc)
        , old_(SetICMMode(hdc, ICM_OFF))
    {
    }
    ~IcmOff()
    {
        if (old_)
            SetICMMode(hdc_, old_);
    }

private:
    HDC hdc_;
    int old_;
};

// The colour space sits in five bits of the pixel type from bit 16 up, hence the shift and the
// mask 31. Mono counts as grey, so PrnDib gives it an 8-bit grey workspace and no transform.
bool IsGrey(KEXPixelType t)
{
    uint32_t cs = (t >> 16) & 31u;
    return cs == KEX_CS_GRAY || cs == KEX_CS_MONO;
}

} // namespace

int PrnDibResult(int kit_result)
{
    // A stopped print comes back as 0 so that PrintPages can name the page in its message; the
    // other failures leave as exceptions.
    switch (kit_result) {
    case KEX_PRN_PRINTED:
        return 1;
    case KEX_PRN_STOPPED:
        return 0;
    case KEX_PRN_NOTHING:
        KEX_RAISE(-1, "PrnDib: nothing to print");
    case KEX_PRN_BADPARAM:
        KEX_RAISE(-1, "PrnDib: bad parameter");
    case KEX_PRN_NOMEMORY:
        KEX_RAISE(-1, "PrnDib: mem alloc failed");
    case -3:
    case -4:
        KEX_RAISE(-1, "PrnDib: mem read failed");
    default:
        KEX_RAISE(-1, "PrnDib: internal error");
    }
}

int PrnDib(uint32_t printer_dc, const std::string& path, int page, KEXPropBank* bank, KEXRenderParams& params)
{
    MemoryDC mem { CreateCompatibleDC(printer_dc) };
    if (!mem.hdc)
        KEX_RAISE(-1, "Print: couldn't create MemDC");
    std::unique_ptr<KEXImageFile> file = OpenImageFile(bank, path);
    if (!file)
        KEX_RAISE(-1, "Print: '%s' is not an image file", path.c_str());
    if (page < 1 || page > file->GetPageCount())
        KEX_RAISE(-1, "Print: couldn't go to image '%d'", page);
    file->SelectPage(page);
    KEXPipe* source = file->GetPipe();
    if (!source)
        KEX_RAISE(-1, "Print: couldn't go to image '%d'", page);
    bool grey = IsGrey(source->GetPixelType());
    auto dib = std::make_unique<KEXDIBSectionPipe>(
        mem.hdc, grey ? KEX_PT_GRAY_8 : KEX_PT_BGR_8, source->Width(), source->Height());
    try {
        dib->Allocate();
    } catch (const KEXError&) {
        KEX_RAISE(-1, "Print: couldn't create workspace");
    }
    if (!dib->Bits())
        KEX_RAISE(-1, "Print: couldn't create workspace");

    // A negative intent takes the file's own. params.intent is left as it was, so the next page
    // printed with the same params asks its own file again.
    int intent = params.intent < 0 ? file->GetRenderingIntent() : params.intent;
    params.transform.SetIntent(intent);
    KEXPipeTransform* transform = nullptr;
    if (!grey && (file->RequiresColorManagement() || params.manage_untagged)) {
        if (kexlcms::ProfilePtr profile = file->GetProfile())
            params.transform.SetInputProfile(kexlcms::Share(std::move(profile)));
        else
            params.transform.SetInputProfileName(""); // the built-in of its colour space
        transform = &params.transform;
    }
    source->ConvertTo(*dib, transform, params.filter_x, params.filter_y, 1.0, 0.0, 0.0, -1.0, 0);
    // params belongs to the caller and serves the next page too, whose source may have another
    // pixel type, so this page's formats are not left bound.
    if (transform)
        params.transform.UnbindFormats();
    file.reset();

    int result;
    {
        // The transform, where there is one, has already converted the pixels; matching by the DC
        // would convert them again. The block ends before PrnDibResult can raise.
        IcmOff off(printer_dc);
        result = PrintDIBBanded(printer_dc, &dib->Info(), dib->Bits(), true, true);
    }
    dib.reset();
    return PrnDibResult(result);
}

std::string ColorManagementText(const std::optional<DEVMODE>& mode, bool matching)
{
    if (!mode)
        return "No hay impresora definida";
    if (!(mode->dmFields & DM_ICMMETHOD))
        return "";
    switch (mode->dmICMMethod) {
    case DMICMMETHOD_NONE:
    case DMICMMETHOD_SYSTEM:
        return matching ? "On" : "Off";
    case DMICMMETHOD_DRIVER:
        return "driver";
    case DMICMMETHOD_DEVICE:
        return "printer";
    default:
        return "Unknown system (Off)";
    }
}

std::string PrinterInformationText(const PRINTER_INFO_2& p, bool matching)
{
    std::string text = "\r\n";
    const std::pair<const char*, const std::string*> items[] = {
        { "Server", &p.pServerName },
        { "Printer", &p.pPrinterName },
        { "Port", &p.pPortName },
        { "Driver", &p.pDriverName },
        { "Comments", &p.pComment },
        { "Localization", &p.pLocation },
    };
    for (const auto& [label, value] : items)
        if (!value->empty())
            text += std::string(label) + " : " + *value + "\r\n";
    text += "\r\n";
    std::string cm = ColorManagementText(p.pDevMode, matching);
    if (!cm.empty())
        text += "Color management : " + cm + "\r\n";
    return text;
}

void PrinterRenderParams(KEXPropBank* bank, KEXRenderParams* params)
{
    params->transform.SetOutputProfileName(bank->GetString("/sys/dev/printer/./profile"));
    // Negative, so PrnDib takes the rendering intent from the file of each page.
    params->intent = -1;
    params->manage_untagged = bank->GetInt("/sys/dev/printer/./EnableColorMatching");
}

int PrintPages(uint32_t printer_dc, const std::string& document, const std::vector<KEXPrintPage>& pages,
    KEXPropBank* bank, KEXRenderParams& params, std::string* message)
{
    HDC hdc = printer_dc;
    // The text is built before the call, so reason() still queries a live DC. The DC is gone
    // afterwards, and the caller must return at once.
    auto fail = [&](const std::string& why, bool abort) {
        if (message)
            *message = why;
        if (abort)
            AbortDoc(hdc);
        DeleteDC(hdc);
        return 0;
    };
    auto reason = [&](const char* what) {
        std::string m = PrinterJobMessage(hdc);
        return m.empty() ? std::string(what) : m;
    };
    DOCINFO doc;
    doc.docName = document;
    // No job exists yet when StartDoc fails, so there is nothing to abort, just the DC to delete.
    if (StartDoc(hdc, &doc) <= 0)
        return fail(reason("the document could not be started"), false);
    // An empty list starts and ends the document without a page and still returns 1 when both
    // calls succeed.
    for (const KEXPrintPage& p : pages) {
        if (StartPage(hdc) <= 0)
            return fail(reason("a page could not be started"), true);
        int printed;
        try {
            printed = PrnDib(hdc, p.file, p.page, bank, params);
        } catch (...) {
            AbortDoc(hdc);
            DeleteDC(hdc);
            throw;
        }
        if (!printed)
            return fail("page " + std::to_string(p.page) + " of " + p.file + " could not be printed", true);
        if (EndPage(hdc) <= 0)
            return fail(reason("a page could not be ended"), true);
    }
    if (EndDoc(hdc) <= 0)
        return fail(reason("the document could not be printed"), false);
    DeleteDC(hdc);
    return 1;
}
