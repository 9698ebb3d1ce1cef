// The scanner capability wizard: its pages, the exploration, the test scans and the probes.
#include "devices/kexscanwiz.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "config/kexgwiz.h"
#include "config/kexprop.h"
#include "devices/kextwain.h"
#include "devices/kextwlayer.h"
#include "foundation/kexerror.h"
#include "foundation/kexlist.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/dlg/kexpsheet.h"
#include "platform/mem/kexmem.h"
#include "platform/win/kexres.h"

using namespace twain;
using namespace kexplat;

namespace {

// The same id may serve on several pages: kText and kProgressBar are on both the exploration and
// the test page, so Progress works with whichever window it is given. kRunExploration is a command
// number and belongs to no control.
enum : int {
    kText = 6200,
    kStatus = 6210,
    kProgressBar = 6220,
    kAnimation = 6230,
    kWhiteSheet = 6250,
    kBlackPhoto = 6260,
    kTestButton = 6270,
    kSummary = 6300,
    kAnimationResource = 7000,
    kRunExploration = 6999, // posted by the exploration page to itself once it is painted
};

constexpr const char* kBoxCaption = "Asistente para la calibraci\xc3\xb3n del scanner";
constexpr const char* kCaps = "/sys/dev/scanner/./SupportedCaps/";

// Builds the full path of a capability leaf. The leaf may itself contain a subpath, such as
// TransferModes/memory/Depth16.
std::string Cap(const char* leaf)
{
    return std::string(kCaps) + leaf;
}

// ---- resources ------------------------------------------------------------------------------------
DialogTemplate Page(const char* caption, std::vector<DialogItemTemplate> items)
{
    // Every wizard page is made here, which keeps them all at one size.
    DialogTemplate t;
    t.caption = caption;
    t.cx = 440;
    t.cy = 250;
    t.items = std::move(items);
    return t;
}

// Builds twelve frames of 80 ms, a cycle of just under a second.
AnimationResource Animation()
{
    // A page under a scanning light that sweeps down and back, drawn here.
    AnimationResource a;
    a.width = 64;
    a.height = 48;
    a.frameMs = 80;
    for (int f = 0; f < 12; ++f) {
        std::vector<uint32_t> px(size_t(a.width * a.height), 0xF0F0F0);
        // The top of the light is at 6, 13, 20, 27, 34 and 41 for frames 0 to 5, then goes back
        // from 41 to 6 for frames 6 to 11. Each end is held for two frames, including the step
        // where the cycle starts over.
        int bar = f < 6 ? 6 + f * 7 : 6 + (11 - f) * 7;
        for (int y = 4; y < 44; ++y)
            for (int x = 14; x < 50; ++x) {
                uint32_t c = 0xFFFFFF;
                if (x == 14 || x == 49 || y == 4 || y == 43)
                    c = 0x404040;
                else if ((y - 8) % 6 == 0 && x > 18 && x < 46)
                    c = 0xA0A0A0; // lines of text
                px[size_t(y * a.width + x)] = c;
            }
        // Drawn after the sheet so that the light covers it, and wider than the sheet by six
        // pixels on each side. The middle one of its three rows is the brightest.
        for (int x = 8; x < 56; ++x)
            for (int y = bar; y < bar + 3 && y < a.height; ++y)
                px[size_t(y * a.width + x)] = y == bar + 1 ? 0x40FF40 : 0x20A020;
        a.frames.push_back(std::move(px));
    }
    return a;
}

} // namespace

// Registers the module under this name on first use and finds it again afterwards. The resources
// are requested on every call, which costs only a lookup once they are there.
HINSTANCE DevicesModule()
{
    HINSTANCE module = GetModuleHandle("KEXSYS.DLL");
    if (!module)
        module = RegisterModule("KEXSYS.DLL");
    AddScannerWizardResources(module);
    return module;
}

void AddScannerWizardResources(HINSTANCE module)
{
    // Looking for the pages sets the last-error code when they are not there yet; the caller's
    // code is kept.
    uint32_t last_error = GetLastError();
    struct Restore {
        uint32_t code;
        ~Restore() { SetLastError(code); }
    } restore { last_error };
    // Page 6000 is the first thing registered below, so finding it means an earlier call has
    // already done the work.
    if (FindDialogTemplate(module, MAKEINTRESOURCE(6000)))
        return;
    // The exploration and test pages use the progress bar and animation classes, which this call
    // makes available.
    InitCommonControls();
    // The template numbers here must match those that Run gives to its page objects.
    RegisterDialogTemplate(module, 6000,
        Page("Welcome",
            { Label(-1,
                "Welcome to the scanner calibration wizard.\n\nThe wizard explores what your scanner can do "
                "and makes a few test scans without its own window. Press Next to begin.",
                20, 20, 400, 120) }));
    RegisterDialogTemplate(module, 6010,
        Page("Exploring",
            { Control(ANIMATE_CLASS, kAnimation, "", ACS_CENTER, 188, 10, 64, 48),
                Label(kText, "", 20, 70, 400, 60), Label(kStatus, "", 20, 140, 400, 20),
                Control(PROGRESS_CLASS, kProgressBar, "", 0, 20, 170, 400, 18) }));
    RegisterDialogTemplate(module, 6020,
        Page("Choice",
            { Label(-1, "What are you going to scan for the test?", 20, 20, 400, 20),
                RadioButton(kWhiteSheet, "I am going to scan a &WHITE SHEET", 40, 60, 360, 22),
                RadioButton(kBlackPhoto, "I am goint to take a &BLACK PHOTO", 40, 90, 360, 22) }));
    RegisterDialogTemplate(module, 6030,
        Page("Test scans",
            { Label(kText, "", 20, 20, 400, 60),
                Control(PROGRESS_CLASS, kProgressBar, "", 0, 20, 100, 400, 18),
                PushButton(kTestButton, "&Perform test scannings", 140, 140, 160, 28) }));
    RegisterDialogTemplate(module, 6190, Page("Finished", { Label(kSummary, "", 20, 20, 400, 160) }));
    // The exploration page opens this resource by its number when it becomes active.
    RegisterAnimation(module, kAnimationResource, Animation());
}

// ---- the probe sink --------------------------------------------------------------------------------
namespace {

// Receives the result of one test scan and throws the image away: only the fact that one arrived
// matters. Each transfer mode ends in a callback of its own, EndImage for memory, NativeImage for
// native and FileDone for file, and all three lead to Count.
class ProbeSink : public TWImageSink {
public:
    // A value of -1 leaves the pixel type, depth or compression open. The compression requested is
    // then 0, while the pixel type is passed on as -1.
    ProbeSink(int mode, int pixel, int bits, int comp)
        : expected_pixel(pixel)
        , expected_bits(bits)
        , expected_compression(comp)
    {
        transfer_mode = mode;
        pixel_type = pixel;
        compression = comp < 0 ? 0 : comp;
        transfer_count = 1;
        // The process id keeps two running programs from writing to the same file. The name stays
        // empty in the other modes, which tells the destructor that there is nothing to remove.
        if (mode == TWSX_FILE)
            file_name = TempDirectoryPath() + "/KEXprobe" + std::to_string(getpid()) + ".tif";
    }
    ~ProbeSink() override
    {
        if (!file_name.empty())
            unlink(file_name.c_str());
    }
    void Open() override { counter = 0; }
    void Close(bool) override { }
    void BeginImage() override { }
    void ImageInfo(const TW_IMAGEINFO& info, TWSource&) override
    {
        expectation = info.PixelType == expected_pixel && info.BitsPerPixel == expected_bits
            && info.Compression == expected_compression;
    }
    void ImageLayout(const TW_IMAGELAYOUT&) override { }
    void PutMemStrip(const TW_IMAGEMEMXFER&) override { }
    void EndImage() override { Count(TWSX_MEMORY); }
    void NativeImage(TW_HANDLE handle) override
    {
        Count(TWSX_NATIVE);
        // The sink has to free the image handle it receives. The flags are checked first so that
        // GlobalFree is not called with a handle that is no longer valid.
        if (handle && !(GlobalFlags(handle) & GMEM_INVALID_HANDLE))
            GlobalFree(handle);
    }
    void FileDone() override { Count(TWSX_FILE); }

    int expected_pixel, expected_bits, expected_compression;
    bool expectation = true;
    // Probe takes a value above 0 as proof that an image came through.
    int counter = 0;

private:
    void Count(int mode)
    {
        ++counter;
        if (transfer_mode != mode)
            expectation = false;
    }
};

// The wizard's pages.
class WizardPage : public KEXPropertyPage {
public:
    WizardPage(KEXScannerWizard& wizard, HINSTANCE instance, int id)
        : KEXPropertyPage(instance, id, 0, nullptr)
        , wizard_(wizard)
    {
    }

protected:
    KEXScannerWizard& wizard_;
};

// Runs the exploration by itself as soon as it is shown, then moves the wizard on or cancels it.
// The user has no button to press here.
class ExplorationPage : public WizardPage {
public:
    using WizardPage::WizardPage;
    int OnSetActive() override
    {
        SendDlgItemMessage(Window(), kAnimation, ACM_OPEN, 0, LPARAM(uintptr_t(kAnimationResource)));
        SetDlgItemText(Window(), kText, LoadText(2));
        SetDlgItemText(Window(), kStatus, LoadText(3));
        // The upper word is the maximum and the lower word the minimum, giving a range of 0 to 10,
        // the scale of the steps Explore reports.
        SendDlgItemMessage(Window(), kProgressBar, PBM_SETRANGE, 0, LPARAM(10) << 16);
        SendDlgItemMessage(Window(), kProgressBar, PBM_SETPOS, 0, 0);
        // With Back and Next disabled the user cannot change pages while the source is being
        // examined.
        SetWizardButtons(0);
        // Posted instead of called, because Explore keeps this thread busy and the page would
        // otherwise not be painted before it began.
        PostMessage(Window(), WM_COMMAND, kRunExploration, 0);
        return 0;
    }
    int OnCommand(int id, int, HWND) override
    {
        if (id != kRunExploration)
            return 0;
        HCURSOR old = SetCursor(LoadCursor(0, MAKEINTRESOURCE(IDC_APPSTARTING)));
        // Plays from the first frame (low word 0) to the last (high word 0xFFFF) and repeats until
        // stopped.
        SendDlgItemMessage(Window(), kAnimation, ACM_PLAY, WPARAM(-1), LPARAM(0xFFFF0000u));
        int result = 0;
        try {
            result = wizard_.Explore(Window());
        } catch (...) {
            // An exception counts as a failed exploration, so the animation and the cursor are put
            // back on every path.
            result = 0;
        }
        SendDlgItemMessage(Window(), kAnimation, ACM_STOP, 0, 0);
        SetCursor(old);
        if (result) {
            // Next was disabled in OnSetActive and is enabled again before it is pressed.
            SetWizardButtons(PSWIZB_NEXT);
            PressButton(PSBTN_NEXT);
        } else {
            MessageBox(0, LoadText(4), LoadText(8), MB_ICONERROR | MB_TASKMODAL);
            // Cancelling makes RunWizard report something other than 1, and Run then restores the
            // previous stage.
            PressButton(PSBTN_CANCEL);
        }
        return 1;
    }
};

// The answer only unlocks the Next button.
class ChoicePage : public WizardPage {
public:
    using WizardPage::WizardPage;
    int OnSetActive() override
    {
        // The buttons keep their state when the user comes back to this page, so an earlier choice
        // opens Next at once.
        bool chosen = IsDlgButtonChecked(Window(), kWhiteSheet) || IsDlgButtonChecked(Window(), kBlackPhoto);
        SetWizardButtons(chosen ? PSWIZB_BACK | PSWIZB_NEXT : 0);
        return 0;
    }
    int OnCommand(int id, int code, HWND) override
    {
        if (code == BN_CLICKED && (id == kWhiteSheet || id == kBlackPhoto)
            && IsDlgButtonChecked(Window(), id))
            SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
        return 0;
    }
};

// Makes the test scans once the user presses the button, then goes to the last page whether or not
// they worked. Success or failure is reported there by Summary.
class TestPage : public WizardPage {
public:
    using WizardPage::WizardPage;
    int OnSetActive() override
    {
        SendDlgItemMessage(Window(), kProgressBar, PBM_SETRANGE, 0, LPARAM(10) << 16);
        SendDlgItemMessage(Window(), kProgressBar, PBM_SETPOS, 0, 0);
        // Next stays closed until the scans have been tried.
        SetWizardButtons(PSWIZB_BACK);
        // The button is disabled during a run, so it has to be enabled again when the user returns
        // with Back to repeat the scans.
        EnableWindow(GetDlgItem(Window(), kTestButton), true);
        return 0;
    }
    int OnCommand(int id, int code, HWND) override
    {
        if (id != kTestButton || code != BN_CLICKED)
            return 0;
        // Disabling the navigation and the button first prevents a second start or a page change
        // while the source is in use.
        SetWizardButtons(0);
        EnableWindow(GetDlgItem(Window(), kTestButton), false);
        SetDlgItemText(Window(), kText, LoadText(5));
        try {
            wizard_.TestScans(Window());
        } catch (...) {
        }
        SetDlgItemText(Window(), kText, LoadText(6));
        // TestScans reports no steps, so the bar jumps from 0 to its maximum here.
        SendDlgItemMessage(Window(), kProgressBar, PBM_SETPOS, 10, 0);
        SetWizardButtons(PSWIZB_NEXT);
        PressButton(PSBTN_NEXT);
        return 1;
    }
};

class FinishPage : public WizardPage {
public:
    using WizardPage::WizardPage;
    int OnSetActive() override
    {
        // Asked for on each activation, so that repeating the scans after Back updates the text.
        SetDlgItemText(Window(), kSummary, wizard_.Summary());
        SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
        return 0;
    }
};

} // namespace

// ---- the wizard --------------------------------------------------------------------------------------
KEXScannerWizard::KEXScannerWizard(KEXScanner& scanner)
    : scanner_(scanner)
{
}

std::string KEXScannerWizard::LogPath()
{
    return ConfigDirectoryPath() + "/QORERROR.TXT";
}

// The file is opened and closed for every entry, so the lines already written survive if a later
// step with the scanner hangs or crashes.
void KEXScannerWizard::Log(const std::string& text)
{
    // Appended line by line; a log that cannot be opened is skipped.
    std::error_code ec;
    // Taking an error code keeps a failure to create the directory from throwing; the fopen below
    // then fails and the entry is dropped.
    std::filesystem::create_directories(ConfigDirectoryPath(), ec);
    if (FILE* f = std::fopen(LogPath().c_str(), "a")) {
        std::fprintf(f, "%s\n", text.c_str());
        std::fclose(f);
    }
}

// Shows the text on the page and also logs it. With a page of 0 it is only logged, so the
// exploration can run without a window.
void KEXScannerWizard::Status(HWND page, const std::string& text)
{
    if (page)
        SetDlgItemText(page, kStatus, text);
    Log(text);
}

void KEXScannerWizard::Progress(HWND page, int step)
{
    if (page)
        SendDlgItemMessage(page, kProgressBar, PBM_SETPOS, WPARAM(step), 0);
}

// Tells three outcomes apart: TestScans never started, it ran but no image arrived, or at least
// one did. With 4 probes and 3 images the text begins "3 of 4". A single delivered image is enough
// for the scanner to be called ready, the same test TestScans applies to the stage.
std::string KEXScannerWizard::Summary() const
{
    if (!tested_)
        return "The test scans were not made: the scanner cannot be used yet.";
    if (probes_completed_ == 0)
        return KexFormat("None of the %d test scans delivered an image: the scanner cannot be used yet.\r\n"
                         "Check the scanner and run the wizard again.",
            probes_run_);
    return KexFormat("%d of %d test scans delivered an image.\r\n\r\nThe scanner is ready.",
        probes_completed_, probes_run_);
}

// Returns 1 only when the user finished the wizard, and 0 when there is no source or the user
// declines to repeat the calibration. The scanner must have a bank; RunScannerWizard checks that
// before calling.
int KEXScannerWizard::Run(uint32_t owner)
{
    const char* caption = LoadText(8);
    scanner_.SelectSourceNode();
    // Without a source there is nothing to explore, and the template node must not be written.
    if (scanner_.CurrentNode().empty()) {
        Log("No scanner detected");
        return 0;
    }
    KEXPropBank& bank = *scanner_.Bank();
    if (scanner_.CanScan()) {
        // The source is already usable, so answering No leaves all its stored settings untouched.
        if (MessageBox(0, LoadText(7), caption, MB_ICONINFORMATION | MB_YESNO | MB_TASKMODAL) == IDNO)
            return 0;
    }
    scanner_.SelectSourceNode();
    // Read before the wizard starts, because Explore sets the stage to 0 as its first change.
    const int old_stage = bank.GetInt(Cap("ProfilingStage"));
    HINSTANCE module = DevicesModule();
    WizardPage welcome(*this, module, 6000);
    ExplorationPage exploration(*this, module, 6010);
    ChoicePage choice(*this, module, 6020);
    TestPage test(*this, module, 6030);
    FinishPage finish(*this, module, 6190);
    // The array order is the order in which the pages appear. The page objects are local and stay
    // alive until RunWizard returns.
    KEXPropertyPage* pages[] = { &welcome, &exploration, &choice, &test, &finish };
    intptr_t result = RunWizard(module, owner, "", 5, pages);
    scanner_.SelectSourceNode();
    // Only the stage is put back. Other capabilities that Explore has already stored keep their
    // new values.
    if (result != 1) {
        // A cancelled wizard leaves the source as usable (or not) as it was.
        bank.SetInt(Cap("ProfilingStage"), old_stage);
        Log("Cancelled");
    }
    return int(result);
}

// Sets two different values in turn and reads each back. One value would prove little: with 1 and
// 2, a source fixed at 1 passes the first round and fails the second. An exception or a mismatch
// gives 0.
int KEXScannerWizard::SingleCapTest(uint16_t cap_id, int first, int second)
{
    try {
        auto cap = TWCapability::Create(cap_id, "Single capablity");
        if (!cap)
            return 0;
        // Fetching the default fills the container, whose single value is then replaced in the
        // loop.
        cap->GetDefault();
        for (int pass = 0; pass < 2; ++pass) {
            int v = pass ? second : first;
            cap->Container().OneValue().SetInt(v);
            cap->Set();
            cap->GetCurrent();
            if (cap->Container().Item(0).AsInt() != v)
                throw TWException(pass ? "Single Cap fail (val2)" : "Single Cap fail (val1)");
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

// Checks that the source really switches its units, by setting inches and then pixels and reading
// each back. The numbers 0 and 5 compared below are the TWAIN codes of those two units.
int KEXScannerWizard::UnitsTest()
{
    try {
        auto cap = TWCapability::Create(ICAP_UNITS, "Units");
        if (!cap)
            return 0;
        cap->Reset();
        cap->Container().Reset(TWON_ONEVALUE, TWTY_UINT16, 1);
        cap->Container().OneValue().SetInt(TWUN_INCHES);
        cap->Set();
        cap->GetCurrent();
        if (cap->Container().Item(0).AsInt() != 0)
            throw TWException("Inches fail");
        // GetCurrent has replaced the container with the source's reply, so a single 16-bit value
        // is built again before the next Set.
        cap->Container().Reset(TWON_ONEVALUE, TWTY_UINT16, 1);
        cap->Container().OneValue().SetInt(TWUN_PIXELS);
        cap->Set();
        cap->GetCurrent();
        if (cap->Container().Item(0).AsInt() != 5)
            throw TWException("Pixels fail");
        // Puts the source back to its default units, so the tests that follow do not run in
        // pixels.
        cap->Reset();
        return 1;
    } catch (...) {
        return 0;
    }
}

// Finds which pixel types the source offers, whether the set can be restricted and whether each
// type can be selected alone. The last two results are 0 or 1 and types is a bit mask. Without a
// capability object it throws, and Explore then replaces all three results with its own defaults.
void KEXScannerWizard::PixelTypeTest(HWND page, int* types, int* restrict, int* settable)
{
    auto cap = TWCapability::Create(ICAP_PIXELTYPE, "PixelType");
    if (!cap)
        throw TWException("no source open");
    Status(page, "Reset de tipos de pixel...");
    bool reset_ok = true;
    try {
        cap->Reset();
    } catch (const TWException&) {
        reset_ok = false;
    }
    // Undoes the restrictions made below on every way out, including the early returns. Its
    // destructor swallows exceptions, since one escaping while another is in flight would end the
    // program. It does nothing if the first reset already failed.
    struct ResetAtEnd {
        TWCapability& c;
        bool ok;
        ~ResetAtEnd()
        {
            if (ok) {
                try {
                    c.Reset();
                } catch (...) {
                }
            }
        }
    } reset_at_end { *cap, reset_ok };
    Status(page, "Obteniendo datos ...");
    cap->Get();
    int n = 0;
    uint16_t mask = 0;
    if (cap->Container().Count() > 0) {
        Status(page, "Examinando respuesta");
        mask = cap->Container().Mask();
        *types = mask;
        // Used only to count the offered types among bits 0 to 8: a mask of 5 holds types 0 and 2
        // and gives n = 2.
        TWContainer reduced;
        n = reduced.FromBitMask(mask & 0x1FF);
    }
    // No usable answer: all nine types are assumed (511 is bits 0 to 8), but the source is not
    // trusted to select or restrict them.
    if (n < 1) {
        *types = 511;
        *restrict = 0;
        *settable = 0;
        return;
    }
    // With a single type there is nothing to choose, so both abilities are taken as given and the
    // trials are skipped.
    if (n == 1) {
        Status(page, "S\xc3\xb3lo hay un tipo soportado.");
        *restrict = 1;
        *settable = 1;
        *types = mask;
        return;
    }
    // Each type alone.
    TWContainer items;
    // The list is copied into its own container, and each trial below uses its own capability
    // object, so the replies do not overwrite the values still to be tried.
    items.FromBitMask(mask & 0x1FF);
    bool matched = true;
    try {
        for (int i = 0; i < items.Count() && matched; ++i) {
            Status(page, "Intentando restringir tipo simple ...");
            auto single = TWCapability::Create(ICAP_PIXELTYPE, "PixelType");
            int value = items.Item(i).AsInt();
            single->Container().Reset(TWON_ONEVALUE, TWTY_UINT16, 1);
            single->Container().OneValue().SetInt(value);
            single->Set();
            single->GetCurrent();
            // One value that does not stick ends the loop, so settable becomes 1 only when every
            // type was accepted.
            matched = single->Container().Item(0).AsInt() == value;
        }
        *settable = matched ? 1 : 0;
    } catch (const TWException&) {
        Status(page, "Error.. no se pudo restringir");
        *settable = 0;
    } catch (...) {
        Status(page, "Error ... fallo indeterminado");
        *settable = 0;
    }
    try {
        Status(page, "Intentando restringir set...");
        // The trials above left the source on a single type. Without a reset the next Get could
        // return that reduced set instead of the full one.
        if (reset_ok)
            cap->Reset();
        cap->Get();
        uint16_t m = cap->Container().Mask();
        cap->Container().FromBitMask(m & 0x1FF);
        Status(page, "Estableciendo set");
        cap->Set();
        // Read back after the Set: the ability is recorded only if the source still reports the
        // same mask as before.
        cap->Get();
        *restrict = cap->Container().Mask() == m ? 1 : 0;
    } catch (const TWException& e) {
        Status(page, "Error... no se pudo restringir set");
        DebugOutput(e.ConditionName());
        *restrict = 0;
    }
    Status(page, "Pixeltype test Ok.");
}

// Collects in one 16-bit mask the compressions offered by any of the pixel types, since the choice
// can differ from type to type. If one type offers 0 and 5 and another 0 and 6, the result is
// 0x61. It does not tell which type offered which, and a type that fails to answer adds nothing.
int KEXScannerWizard::CompressionTest(TWSource& source, int types, int mode)
{
    // The transfer mechanism is set before the queries because the compressions a TWAIN source
    // offers depend on it.
    source.SetTransferMechanism(mode);
    int result = 0;
    for (int i = 0; i < 16; ++i) {
        if (!(types & (1 << i)))
            continue;
        try {
            source.SetPixelType(i);
            auto cap = TWCapability::Create(ICAP_COMPRESSION, "Compression");
            cap->Get();
            result |= cap->Container().Mask();
        } catch (...) {
        }
    }
    return result & 0xFFFF;
}

// Returns a mask in which bit n is set when pixel type n offers twice its usual depth.
int KEXScannerWizard::DepthTest(TWSource& source, int types, int mode)
{
    // Bits per pixel at the usual depth, indexed by pixel type. Type 2 has 24, so a source
    // offering 48 sets bit 2. Entry 0 is a placeholder, as the loop starts at 1.
    static constexpr int kDepth[9] = { 0, 8, 24, 8, 24, 32, 24, 32, 24 };
    source.SetTransferMechanism(mode);
    int result = 0;
    for (int n = 1; n <= 8; ++n) {
        if (!(types & (1 << n)))
            continue;
        try {
            source.SetPixelType(n);
            auto cap = TWCapability::Create(ICAP_BITDEPTH, "BitDepth");
            cap->Get();
            for (int i = 0; i < cap->Container().Count(); ++i)
                if (cap->Container().Item(i).AsInt() == 2 * kDepth[n])
                    result |= 1 << n;
        } catch (...) {
        }
    }
    return result;
}

// Opens the default source, tries its capabilities one after another and stores what it finds
// under the source's node. Most failures are absorbed with an assumed value; 0 is returned only
// without a source, when it cannot be opened or when the user aborts. Success does not make the
// source usable yet: that is decided by TestScans.
int KEXScannerWizard::Explore(HWND page)
{
    scanner_.SelectSourceNode();
    if (scanner_.CurrentNode().empty())
        return 0;
    KEXPropBank& bank = *scanner_.Bank();
    // Cleared before anything is tried, so the source does not count as profiled while its
    // settings are being rewritten.
    bank.SetInt(Cap("ProfilingStage"), 0);
    Status(page, "Abriendo fuente TWAIN ...");
    Progress(page, 0);
    std::unique_ptr<TWSource> source;
    try {
        source = scanner_.Manager().CreateSource(scanner_.DefaultSourceIndex());
        if (!source)
            throw TWException("no source");
        source->Open();
    } catch (...) {
        source.reset();
        Status(page, "Error");
        return 0;
    }
    Status(page, "Averiguando capacidades ...");
    Progress(page, 1);
    std::vector<int> supported;
    try {
        auto cap = TWCapability::Create(CAP_SUPPORTEDCAPS, "Supported caps");
        cap->Get();
        for (int i = 0; i < cap->Container().Count(); ++i)
            supported.push_back(cap->Container().Item(i).AsInt());
    } catch (...) {
        supported.clear();
    }
    // An empty list means the source gave no answer. Every capability then counts as listed and is
    // tried instead of skipped.
    auto listed = [&](int id) {
        return supported.empty() || std::find(supported.begin(), supported.end(), id) != supported.end();
    };

    if (listed(CAP_DEVICEONLINE)) {
        int online = 0;
        // Retry asks the source again, Ignore goes on and stores 0, and any other answer closes
        // the source and ends the exploration. A failed query is treated like a source that is
        // off.
        for (;;) {
            online = 0;
            try {
                auto cap = TWCapability::Create(CAP_DEVICEONLINE, "DeviceOnline");
                cap->GetCurrent();
                online = cap->Container().Item(0).AsInt() != 0 ? 1 : 0;
            } catch (...) {
                online = 0;
            }
            if (online)
                break;
            int answer = MessageBox(0,
                "El escanner da se\xc3\xb1"
                "al de estar apagado.\n\nPor favor, compruebe si el escaner esta encendido\nSi esta "
                "encendido, "
                "haga click en 'ignorar'.",
                kBoxCaption, MB_ICONINFORMATION | MB_ABORTRETRYIGNORE | MB_TASKMODAL);
            if (answer == IDRETRY)
                continue;
            if (answer == IDIGNORE) {
                online = 0;
                break;
            }
            bank.SetInt(Cap("OnlineCheck"), 0);
            source.reset();
            Status(page, "Error");
            return 0;
        }
        bank.SetInt(Cap("OnlineCheck"), online);
    }

    Status(page, "Comprobando capacidades requeridas ...");
    Progress(page, 2);
    Status(page, "Comprobando modos de transmision ...");
    int modes = 0;
    try {
        auto cap = TWCapability::Create(ICAP_XFERMECH, "XFERMeCh");
        cap->Get();
        // Each mechanism sets the bit of its number, so native (0) and memory (2) give 1 + 4 = 5.
        // Masking with 15 keeps the shift within 16 bits.
        for (int i = 0; i < cap->Container().Count(); ++i)
            modes |= 1 << (cap->Container().Item(i).AsInt() & 15);
        modes &= 0xFFFF;
        bank.SetInt(Cap("SupportedTransferModes"), modes);
        // Memory is preferred to file when both are offered: modes 7 gives 2, while modes 3 gives
        // 1.
        int preferred = (modes & 4) ? 2 : (modes & 2) ? 1 : 2;
        bank.SetInt("/sys/dev/scanner/./CurrentTransferMode", preferred);
    } catch (...) {
        Status(page, "Error.. se asume transmisi\xc3\xb3n por memoria");
        // Without an answer memory transfer is assumed, and the mask has bit 2 set so that the
        // memory tests below still run.
        modes = 31;
        bank.SetInt(Cap("SupportedTransferModes"), 31);
        bank.SetInt("/sys/dev/scanner/./CurrentTransferMode", 2);
    }
    // Kept aside because the compression and depth tests switch the source's mechanism; it is
    // written back after them.
    const int preferred_mode = bank.GetInt("/sys/dev/scanner/./CurrentTransferMode");

    // Here and below, a capability the source does not list is not tested. Except for the user
    // interface, its stored value then stays as it was.
    if (listed(CAP_XFERCOUNT)) {
        Status(page, "Comprobando cuenta de hojas ...");
        bank.SetInt(Cap("xfercountUseable"), SingleCapTest(CAP_XFERCOUNT, 1, 2));
    }
    if (listed(ICAP_UNITS)) {
        Status(page, "Comprobando unidades de medida ...");
        bank.SetInt(Cap("CanUseUnits"), UnitsTest());
    }
    if (listed(CAP_UICONTROLLABLE)) {
        Status(page, "Comprobando si el interface es controlable...");
        // Hiding the interface is assumed possible when the query fails or is not listed. Only a
        // clear answer other than 1 stores 0, and TestScans then asks the user what appeared.
        int hide = 1;
        try {
            auto cap = TWCapability::Create(CAP_UICONTROLLABLE, "UIControllable");
            cap->Get();
            hide = cap->Container().Item(0).AsInt() == 1 ? 1 : 0;
        } catch (...) {
            hide = 1;
        }
        bank.SetInt(Cap("CanHideUI"), hide);
    } else {
        bank.SetInt(Cap("CanHideUI"), 1);
    }
    Status(page, "Comprobando capacidades adicionales ...");
    Progress(page, 3);
    if (listed(ICAP_PIXELTYPE)) {
        Status(page, "Comprobando tipos de pixel");
        // The values to store when nothing can be learnt: all nine types, with no ability to
        // restrict or select them.
        int types = 511, restrict = 0, settable = 0;
        try {
            PixelTypeTest(page, &types, & restrict, &settable);
        } catch (...) {
            types = 511;
            restrict = 0;
            settable = 0;
        }
        bank.SetInt(Cap("SupportedPixelTypes"), types);
        bank.SetInt(Cap("CanRestrictPixelTypeSet"), restrict);
        bank.SetInt(Cap("CanSetDefaultPixeltype"), settable);
        // The compression and depth tests go through the pixel types one by one, so they make
        // sense only when the source accepts each type.
        if (listed(ICAP_COMPRESSION) && settable == 1) {
            Status(page, "Comprobando compresi\xc3\xb3n por hardware ...");
            Progress(page, 4);
            if (modes & 4)
                bank.SetInt(
                    Cap("TransferModes/memory/Compression"), CompressionTest(*source, types, TWSX_MEMORY));
            if (modes & 2)
                bank.SetInt(
                    Cap("TransferModes/disk/Compression"), CompressionTest(*source, types, TWSX_FILE));
        }
        if (listed(ICAP_BITDEPTH) && settable == 1) {
            Status(page, "Comprobando profundidad de pixel ...");
            Progress(page, 5);
            bank.SetInt(Cap("TransferModes/memory/Depth16"), DepthTest(*source, types, TWSX_MEMORY));
            bank.SetInt(Cap("TransferModes/disk/Depth16"), DepthTest(*source, types, TWSX_FILE));
        }
    }
    if (listed(CAP_INDICATORS)) {
        Status(page, "Comprobando indicadores ...");
        bank.SetInt(Cap("CanUseIndicators"), SingleCapTest(CAP_INDICATORS, 1, 0));
        Status(page, "Indicadores OK.");
    }
    // The mode found above stays the one acquisitions use.
    bank.SetInt("/sys/dev/scanner/./CurrentTransferMode", preferred_mode);
    Status(page, "Cerrando fuente TWAIN...");
    Progress(page, 10);
    // Released here because TestScans creates and opens a source of its own.
    source.reset();
    Status(page, "Ok");
    return 1;
}

// Makes one test scan and keeps the two counters that Summary and TestScans read. The run is
// counted before the acquisition, so a scan that throws still appears in the total.
bool KEXScannerWizard::Probe(TWSource& source, int mode, int pixel_type, int bits, int compression)
{
    ++probes_run_;
    ProbeSink sink(mode, pixel_type, bits, compression);
    int result = 0;
    try {
        result = source.Acquire(&sink, false);
    } catch (...) {
        result = 0;
    }
    // Both are needed: the acquisition has to report success and the sink has to have received an
    // image.
    bool completed = result == 1 && sink.counter > 0;
    if (completed)
        ++probes_completed_;
    Log(KexFormat("Test scan (mode %d, pixel type %d, compression %d): %s", mode, pixel_type, compression,
        completed ? "an image" : "no image"));
    return completed;
}

// Probes the source in the stored transfer mode and records whether it may be used. The result is
// 1 in all cases, so the outcome has to be read from the stage or from Summary.
int KEXScannerWizard::TestScans(HWND owner)
{
    tested_ = true;
    // Cleared at the start so that a repeated run does not add to the previous counts.
    probes_run_ = probes_completed_ = 0;
    scanner_.SelectSourceNode();
    KEXPropBank& bank = *scanner_.Bank();
    int hide = bank.GetInt(Cap("CanHideUI"));
    std::unique_ptr<TWSource> source = scanner_.Manager().CreateSource(scanner_.DefaultSourceIndex());
    if (!source)
        return 1;
    try {
        source->Open();
    } catch (...) {
        // The early return leaves the stage at the 0 that Explore stored, so the source stays
        // unusable.
        Log("Test scans: the source cannot be opened");
        return 1;
    }
    int mode = bank.GetInt("/sys/dev/scanner/./CurrentTransferMode");
    if (mode == TWSX_MEMORY) {
        if (bank.GetInt(Cap("CanSetDefaultPixeltype")) == 1) {
            int types = bank.GetInt(Cap("SupportedPixelTypes"));
            // Each pixel type is probed only with the compressions in its own mask. With c = 0x61,
            // bits 0, 5 and 6, black and white tries 0 and 5 and RGB tries 0 and 6, four scans in
            // all.
            int c = bank.GetInt(Cap("TransferModes/memory/Compression"));
            if (types & (1 << TWPT_BW))
                for (int i = 0; i < 16; ++i)
                    if ((c & 0x13F) & (1 << i))
                        Probe(*source, TWSX_MEMORY, TWPT_BW, 1, i);
            if (types & (1 << TWPT_RGB)) {
                source->SetTransferMechanism(TWSX_MEMORY);
                source->SetPixelType(TWPT_RGB);
                for (int i = 0; i < 16; ++i)
                    if ((c & 0xC3) & (1 << i))
                        Probe(*source, TWSX_MEMORY, TWPT_RGB, 24, i);
            }
        }
        // Reached when types cannot be selected or no combination matched. One scan with the type
        // and depth left open makes sure the source is tried at all.
        if (probes_run_ == 0)
            Probe(*source, TWSX_MEMORY, -1, -1, -1);
    } else {
        // The chosen mode is what acquisitions will use: it is the one probed.
        Probe(*source, mode, -1, -1, -1);
    }
    // The source said its window cannot be hidden, so the user is asked whether one appeared
    // during the scans. No stores 1 and Yes stores 0.
    if (hide == 0) {
        int answer = MessageBox(0,
            "Este asistente no puede verificar si su scanner puede\nadmitir escaneo ciego. Conteste SI si al "
            "realizar la\ncaptura de pruebas anterior ha aparecido algun tipo de \ncuadro de dialogo. Si no "
            "ha "
            "aparecido nada conteste NO.\n\n\xc2\xbfHa aparecido un cuadro de dialogo de captura?",
            kBoxCaption, MB_ICONQUESTION | MB_YESNO | MB_TASKMODAL);
        bank.SetInt(Cap("CanHideUI"), answer == IDNO ? 1 : 0);
    }
    // Closed before the verdict is stored. The stage becomes -1 after at least one image and 0
    // otherwise.
    source.reset();
    // Only a source that delivered a test image in its mode may be used.
    bank.SetInt(Cap("ProfilingStage"), probes_completed_ > 0 ? -1 : 0);
    Log(Summary());
    (void)owner;
    return 1;
}

// Stops without a bank, because the wizard dereferences it unchecked. Otherwise the result is that
// of Run: 1 when the wizard was finished.
int KEXScanner::RunScannerWizard(uint32_t owner_window)
{
    if (!bank_)
        return 0;
    KEXScannerWizard wizard(*this);
    return wizard.Run(owner_window);
}
