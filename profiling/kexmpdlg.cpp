/*
 * Runs the dialogs around the patch picker and the building of a scanner profile from what it
 * measured. A take samples the image, shows the fit for approval and writes the measurement set to
 * the file named in the property bank; the profiler dialog later reads that same bank entry and
 * passes the file to the engine with a reference, a preset and a profile name. The bank is thus
 * the link between the steps, and also carries the chosen template, the safe frame and the path of
 * the last built profile. AddProfilingResources registers the templates the dialogs are opened by,
 * so it has to run on the module before they do.
 */
#include "profiling/kexmpdlg.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "colour/kexcatalog.h"
#include "colour/kexcmmdlg.h"
#include "config/kexgwiz.h"
#include "config/kexprop.h"
#include "engine/kexengine.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "foundation/kexlist.h"
#include "measurements/kexit8.h"
#include "measurements/kexit8combo.h"
#include "pipes/kexdib.h"
#include "pipes/kexfilter.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/kexmodule.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexres.h"
#include "profiling/kexmp.h"
#include "viewing/kexviewer.h"
#include "viewing/kexvwm.h"

using namespace kexplat;

namespace {

constexpr const char* kPickerDir = "/sys/cms/Profilers/Input/Picker/";
// The hand-over point between the two halves: TakeMeasurement writes the sheet to this path,
// PresetStep reads MODEL and COMMENTS from it, and the profiler's OnOK gives it to the engine.
constexpr const char* kMeasurement = "/sys/cms/Profilers/Input/Measurement";
constexpr const char* kTargets = "/sys/cms/Profilers/Input/Targets/Selected";
constexpr const char* kPreset = "/sys/cms/Profilers/Input/Preset";
// Tells the outcome of a profiler run: emptied when the dialog opens and after a failed build, set
// to the full profile path after a successful one.
constexpr const char* kLastFilename = "/sys/cms/Profilers/Input/LastFilename";
constexpr const char* kSelected = "/sys/cms/Profilers/Input/Picker/Selected";
constexpr const char* kSafeFramePath = "/sys/cms/Profilers/Input/Picker/SafeFrame";
// A numeric resource id: the dialog's constructor and AddProfilingResources must use the same
// number, or the template is not found.
constexpr int kPickerTemplateDialog = 10070;

// %g keeps six significant digits and drops trailing zeros, so 12.50 shows as 12.5 and
// 0.0123456789 as 0.0123457.
std::string Figure(double v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// ---- PICKERDLG ---------------------------------------------------------------------------------

class KEXPickerDialog : public KEXModalDialog {
public:
    // These ids tie OnInit to the items of PickerTemplate; an id changed in one place only leaves
    // its box empty.
    enum : int {
        kTaken = 1046,
        kMaxMin = 1092,
        kDepth = 1093,
        kMean = 1098,
        kStd = 1099,
        kSnrB = 1102,
        kSnrR = 1103,
        kSnrG = 1104,
        kVerdict = 250,
    };
    KEXPickerDialog(HINSTANCE instance, const KEXPickerFigures& f, int depth)
        : KEXModalDialog(instance, "PICKERDLG")
        , f_(f)
        , depth_(depth)
    {
    }
    // Fills the boxes once from the copied figures; nothing is computed or read back here, as the
    // boxes are read-only and the only answer is which button closed the dialog.
    int OnInit() override
    {
        SetDlgItemInt(window_, kDepth, depth_, false);
        SetDlgItemInt(window_, kTaken, f_.taken, false);
        SetDlgItemText(window_, kMaxMin, Figure(f_.dMax) + " / " + Figure(f_.dMin));
        SetDlgItemText(window_, kMean, Figure(f_.dMean));
        SetDlgItemText(window_, kStd, Figure(f_.dStd));
        // The ids of the three boxes run B, R, G while snr is ordered by channel 1 to 3, so the
        // pairing is written out and must not be replaced by counting up from kSnrB.
        SetDlgItemText(window_, kSnrR, Figure(f_.snr[0]));
        SetDlgItemText(window_, kSnrG, Figure(f_.snr[1]));
        SetDlgItemText(window_, kSnrB, Figure(f_.snr[2]));
        SetDlgItemText(window_, kVerdict, f_.text);
        return 1;
    }

private:
    KEXPickerFigures f_;
    int depth_;
};

DialogTemplate PickerTemplate()
{
    using P = KEXPickerDialog;
    DialogTemplate t;
    t.caption = "Patch statistics";
    t.cx = 360;
    t.cy = 300;
    const uint32_t ro = ES_READONLY;
    t.items = {
        Label(-1, "Patches taken:", 12, 14, 150, 18),
        EditBox(P::kTaken, 170, 12, 70, 20, ro),
        Label(-1, "Image depth:", 12, 40, 150, 18),
        EditBox(P::kDepth, 170, 38, 70, 20, ro),
        GroupBox(-1, "Mean deviation of the patches", 8, 66, 344, 84),
        Label(-1, "Max/Min", 16, 88, 140, 18),
        EditBox(P::kMaxMin, 170, 86, 170, 20, ro),
        Label(-1, "Chi-Squared :", 16, 116, 100, 18),
        Label(-1, "Mean", 118, 100, 40, 14),
        EditBox(P::kMean, 118, 116, 100, 20, ro),
        Label(-1, "STD", 228, 100, 40, 14),
        EditBox(P::kStd, 228, 116, 112, 20, ro),
        Label(-1, "Signal-to-noise depth bits:", 12, 162, 220, 18),
        EditBox(P::kSnrR, 12, 182, 104, 20, ro),
        EditBox(P::kSnrG, 124, 182, 104, 20, ro),
        EditBox(P::kSnrB, 236, 182, 104, 20, ro),
        EditBox(P::kVerdict, 12, 212, 336, 50, ro | ES_MULTILINE | WS_VSCROLL),
        DefPushButton(IDOK, "OK - Take", 160, 270, 100, 24),
        PushButton(IDCANCEL, "Cancel", 268, 270, 80, 24),
    };
    return t;
}

// ---- the template dialog (10070) ---------------------------------------------------------------

class KEXPickerTemplateDialog : public KEXPropertyDialog {
public:
    enum : int {
        kTemplates = 1052,
        kBrowse = 1056,
        kPreview = 300,
        kSafeFrame = 460,
        kSpin = 430,
        kPush = 1050,
        kDiscard = 1090,
        kThreshold = 1094,
        kAverage = 1097,
        kPushAmount = 1096,
    };
    // A safe frame outside 0 ... 99 falls back to 50 (120 becomes 50, 99 stays), because the
    // preview builds a KEXPickerGrid, whose constructor raises an error on such a value.
    KEXPickerTemplateDialog(KEXPropBank& bank, HINSTANCE instance, std::string templ, int32_t safeFrame)
        : KEXPropertyDialog(bank, instance, MAKEINTRESOURCE(kPickerTemplateDialog))
        , template_(std::move(templ))
        , safe_frame_(safeFrame >= 0 && safeFrame <= 99 ? safeFrame : 50)
        , dc_(CreateCompatibleDC(0))
        , black_(uint32_t(dc_), KEXPixelType(KEX_PT_BGR_8), 0, 0)
    {
        black_.LoadBitmapResource(instance, "BLACK");
    }
    // The picture is freed while the context it was made on still exists; left to the member's own
    // destructor, that would come after DeleteDC.
    ~KEXPickerTemplateDialog() override
    {
        black_.Free();
        if (dc_)
            DeleteDC(dc_);
    }

    // The order matters: the template list and the viewer must exist before the first
    // BuildPreview, and the controls are bound before they are loaded.
    int OnInit() override
    {
        templates_ = std::make_unique<KEXSelectIT8Combo>(window_, kTemplates, "itx");
        templates_->Fill(template_.c_str(), 1, "TEMPLATE");
        // The viewer is a child of the black frame, 3 pixels smaller each way so that the frame's
        // border stays visible. The lower bound of 1 keeps its size positive in a tiny frame.
        if (HWND frame = GetDlgItem(window_, kPreview)) {
            RECT r;
            GetClientRect(frame, &r);
            RegisterViewerClass(instance_);
            viewer_ = CreateViewerWindow(
                frame, 0, 0, std::max(1, r.Width() - 3), std::max(1, r.Height() - 3), instance_, 0, 0);
            if (viewer_)
                ShowWindow(viewer_, SW_SHOW);
        }
        // The same 0 ... 99 range that OnCommand enforces for typed text, so the arrows cannot
        // step to a percentage the grid refuses.
        SendDlgItemMessage(window_, kSpin, UDM_SETRANGE32, 0, 99);
        SendDlgItemMessage(window_, kSpin, UDM_SETPOS32, 0, LPARAM(safe_frame_));
        // Setting the text raises EN_CHANGE just as typing does; the flag makes OnCommand ignore
        // it, so the preview is not rebuilt for a value that has not changed.
        loading_ = true;
        SetDlgItemInt(window_, kSafeFrame, uint32_t(safe_frame_), false);
        loading_ = false;
        bank_.ChangeDirectory(kPickerDir);
        // Only these five settings go through the binding; the template and the safe frame are
        // kept in members and written by OnOK. The spelling of each key is part of the stored
        // setting, so a corrected spelling would name a different one.
        Bind({ { kPush, "/sys/cms/Profilers/Input/Picker/PushEndpoints" },
            { kDiscard, "/sys/cms/Profilers/Input/Picker/DiscardOutliers" },
            { kThreshold, "/sys/cms/Profilers/Input/Picker/OutlierTereshold" },
            { kAverage, "/sys/cms/Profilers/Input/Picker/AverageMethod" },
            { kPushAmount, "/sys/cms/Profilers/Input/Picker/PushAmount" } });
        LoadControls();
        BuildPreview();
        return 1;
    }

    // Returns 1 for the ids handled here, whatever the notification code, and 0 for the rest.
    int OnCommand(int id, int code, HWND) override
    {
        switch (id) {
        case kSafeFrame:
            if (code == EN_CHANGE && !loading_) {
                // Only a frame the grid can take (0 ... 99 percent) is used; anything else waits
                // for the next change.
                const std::string text = GetDlgItemText(window_, kSafeFrame);
                // The whole text must be a number: "12a" stops the parse at the "a", so *end is
                // not the terminator and the old frame stays. "100" parses but fails the range
                // check. Empty text needs its own test, since there the end pointer does stand on
                // the terminator.
                char* end = nullptr;
                const long v = std::strtol(text.c_str(), &end, 10);
                if (!text.empty() && end && *end == '\0' && v >= 0 && v <= 99) {
                    safe_frame_ = int32_t(v);
                    BuildPreview();
                }
            }
            return 1;
        case kTemplates:
            if (code == CBN_SELENDOK) {
                std::string f = templates_->SelectedFile();
                if (!f.empty()) {
                    // A choice from the list changes only the member and the preview; it reaches
                    // the bank in OnOK.
                    template_ = f;
                    BuildPreview();
                }
            }
            return 1;
        case kBrowse:
            if (code == BN_CLICKED) {
                // The dialog expects pairs of strings closed by an empty one. The written \0 ends
                // the pattern and the literal's own terminator closes the list, so this must stay
                // a char array: a std::string built from it would stop at the first \0.
                static constexpr char kFilter[] = "Template files\0*.itx\0";
                const std::string dir = templates_->Directory();
                std::string f = OpenFileDialog(
                    window_, LoadText(20), kFilter, dir.empty() ? nullptr : dir.c_str(), "itx");
                if (!f.empty()) {
                    // Unlike a choice from the list, a browsed file is put into the bank at once,
                    // before OK.
                    bank_.SetString(kSelected, f);
                    template_ = f;
                    // The list is filled again with the new file as its selection, so that the
                    // combo shows what template_ now holds.
                    templates_->Fill(template_.c_str(), 1, "TEMPLATE");
                    BuildPreview();
                }
            }
            return 1;
        }
        return 0;
    }

    int OnOK() override
    {
        bank_.SetString(kSelected, template_);
        bank_.SetInt(kSafeFramePath, safe_frame_);
        StoreControls();
        return 1;
    }

    const std::string& Template() const { return template_; }
    int32_t SafeFrame() const { return safe_frame_; }
    HWND Preview() const { return viewer_; }

private:
    // The black picture under a grid of the template from (5, 5) to 13 pixels short of the
    // preview's far corner.
    void BuildPreview()
    {
        // The viewer owns the picture; it is only borrowed here to be painted on, so it is not
        // freed. Without a viewer or a picture the preview is skipped, and the dialog still works.
        KEXPipe* dib = nullptr;
        if (!viewer_ || !vwm::GetDib(&dib).Send(viewer_) || !dib)
            return;
        // Drawing needs a bitmap handle to select into a context, and only the DIB section kind of
        // pipe offers one.
        auto* section = dynamic_cast<KEXDIBSectionPipe*>(dib);
        if (!section)
            return;
        // The DIB's own context is the window's: the grid is drawn into the bitmap itself.
        const HDC dc = CreateCompatibleDC(0);
        if (!dc)
            return;
        const HGDIOBJ old = SelectObject(dc, HGDIOBJ(section->Bitmap()));
        const double w = dib->Width(), h = dib->Height();
        // The bitmap fills the preview's width; below it the preview is black as well.
        RECT all { 0, 0, int32_t(w), int32_t(h) };
        FillRect(dc, &all, HBRUSH(GetStockObject(BLACK_BRUSH)));
        const KEXFilter* filter = CreateFilter("box");
        // The picture has no width when the BLACK resource could not be loaded; the fill above
        // then serves as the background.
        if (black_.Width() > 0 && filter)
            black_.ConvertTo(*dib, nullptr, filter, filter, 1.0, 0.0, 0.0, -1.0, KEX_RESIZE_FITWIDTH);
        // The corners follow the order of KEXPickerGrid::Corner, clockwise from the top left. A
        // picture of 197 × 233 pixels gives (5, 5), (184, 5), (184, 220) and (5, 220).
        std::array<KEXPickerPoint, 4> corners { KEXPickerPoint { 5, 5 }, KEXPickerPoint { w - 13, 5 },
            KEXPickerPoint { w - 13, h - 13 }, KEXPickerPoint { 5, h - 13 } };
        // A new grid for each preview reads the template file again. A missing or unreadable
        // template gives no patches, so just the outline is drawn. The grid is never sampled.
        KEXPickerGrid grid(template_, safe_frame_, corners);
        // Copy mode, as the background has just been repainted and there is no earlier grid to
        // undo by exclusive-or.
        DrawPickerGrid(grid, dc, false);
        // The bitmap belongs to the viewer, so it is taken out of the context before the context
        // is deleted.
        SelectObject(dc, old);
        DeleteDC(dc);
        // The drawing went past the window straight into its bitmap, so the window has to be told
        // to repaint. No erase is asked for, which avoids a flash of background while the safe
        // frame is being changed.
        InvalidateRect(viewer_, nullptr, false);
        UpdateWindow(viewer_);
    }

    std::string template_;
    int32_t safe_frame_;
    // Must stay declared before black_: members are initialised in declaration order, and black_
    // is constructed from this context.
    HDC dc_;
    KEXDIBSectionPipe black_;
    HWND viewer_ = 0;
    bool loading_ = false;
    // Created in OnInit, because it attaches to a control that exists only once the window does.
    std::unique_ptr<KEXSelectIT8Combo> templates_;
};

DialogTemplate PickerTemplateTemplate()
{
    using P = KEXPickerTemplateDialog;
    DialogTemplate t;
    t.caption = "Picker template";
    t.cx = 530;
    t.cy = 330;
    // The order of the items matters for the spin control: UDS_AUTOBUDDY takes the window created
    // just before it as its partner, so the safe frame box must directly precede it.
    // UDS_SETBUDDYINT then writes each step into that box, and the resulting EN_CHANGE updates the
    // preview.
    t.items = {
        Label(-1, "Template:", 12, 14, 80, 18),
        ComboList(P::kTemplates, 96, 12, 386, 200, CBS_DROPDOWNLIST),
        PushButton(P::kBrowse, "...", 490, 12, 28, 22),
        Control(WC_STATIC, P::kPreview, "", SS_BLACKFRAME, 12, 44, 200, 236),
        Label(-1, "Safe frame (%):", 224, 46, 160, 18),
        EditBox(P::kSafeFrame, 410, 44, 60, 20, ES_NUMBER),
        Control(
            UPDOWN_CLASS, P::kSpin, "", UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_ALIGNRIGHT, 470, 44, 16, 20),
        CheckBox(P::kPush, "&Push endpoints (DMax, DMin)", 224, 76, 294, 20),
        Label(-1, "Push amount (%) :", 224, 104, 160, 18),
        EditBox(P::kPushAmount, 410, 102, 108, 20),
        CheckBox(P::kDiscard, "Discard patches with high Chi-Sq", 224, 134, 294, 20),
        Label(-1, "Chi-Sq max:", 224, 162, 160, 18),
        EditBox(P::kThreshold, 410, 160, 108, 20),
        Label(-1, "Average method :", 224, 192, 294, 18),
        ComboList(P::kAverage, 224, 212, 294, 120, CBS_DROPDOWNLIST),
        DefPushButton(IDOK, "OK", 346, 292, 80, 26),
        PushButton(IDCANCEL, "Cancel", 438, 292, 80, 26),
    };
    return t;
}

// ---- PROFILER ----------------------------------------------------------------------------------

class KEXProfilerDialog : public KEXPropertyDialog {
public:
    enum : int {
        kProgress = 1002,
        kReferences = 1070,
        kReferenceInfo = 1068,
        kPresets = 1084,
        kPresetInfo = 1085,
        kModel = 1062,
        kComments = 107,
        kProfileFile = 1071,
        kBrowseReference = 1057,
        kBrowseProfile = 1083,
        kBrowsePreset = 1086,
        kStatus = 250,
    };
    KEXProfilerDialog(KEXPropBank& bank, HINSTANCE instance)
        : KEXPropertyDialog(bank, instance, "PROFILER")
    {
    }

    // Both lists are created before the first PresetStep, which reads the preset list and may
    // refill the references. The references are filled last, since a preset with a TARGET_SHEET
    // changes the selected target in the bank.
    int OnInit() override
    {
        references_ = std::make_unique<KEXSelectIT8Combo>(window_, kReferences, "*");
        presets_ = std::make_unique<KEXSelectIT8Combo>(window_, kPresets, "ITT");
        presets_->Fill(bank_.GetString(kPreset).c_str(), 1, "PRESET");
        PresetStep();
        FillReferences();
        // Emptied here so that a cancelled dialog does not leave the path of an earlier run
        // looking like a new result.
        bank_.SetString(kLastFilename, "");
        return 1;
    }

    int OnCommand(int id, int code, HWND) override
    {
        switch (id) {
        case kPresets:
            if (code == CBN_SELENDOK)
                PresetStep();
            return 1;
        case kReferences:
            if (code == CBN_SELENDOK) {
                std::string f = references_->SelectedFile();
                // An empty selection keeps the stored target, while the description below is
                // refreshed either way.
                if (!f.empty())
                    bank_.SetString(kTargets, f);
                SetDlgItemText(window_, kReferenceInfo, references_->IT8Info());
            }
            return 1;
        case kBrowseReference:
            if (code == BN_CLICKED) {
                std::string f = references_->ChooseReferenceFile(window_);
                if (!f.empty()) {
                    bank_.SetString(kTargets, f);
                    FillReferences();
                }
            }
            return 1;
        case kBrowsePreset:
            if (code == BN_CLICKED) {
                static constexpr char kFilter[] = "Preset files\0*.itt\0All files\0*.*\0";
                std::string dir = presets_->Directory();
                std::string f
                    = OpenFileDialog(window_, LoadText(17), kFilter, dir.empty() ? nullptr : dir.c_str());
                if (!f.empty()) {
                    bank_.SetString(kPreset, f);
                    // The list must select the new file before PresetStep runs, because PresetStep
                    // takes the file from the list and not from the bank.
                    presets_->Fill(f.c_str(), 1, "PRESET");
                    PresetStep();
                }
            }
            return 1;
        case kBrowseProfile:
            if (code == BN_CLICKED) {
                static constexpr char kFilter[] = "ICC Profiles\0*.icm;*.icc\0All files\0*.*\0";
                std::string current = GetDlgItemText(window_, kProfileFile);
                std::string f = SaveFileDialog(window_, LoadText(19), kFilter, "icm", current.c_str());
                if (!f.empty())
                    SetDlgItemText(window_, kProfileFile, f);
            }
            return 1;
        }
        return 0;
    }

    // Collects the inputs, builds the profile while the dialog stays open to show progress,
    // reports the outcome and then closes. The model, comments and profile name come from the
    // boxes, the measurement and target from the bank, the preset from its list.
    int OnOK() override
    {
        // A bare name (as presets give it) is a profile of the colour directory.
        const std::string typed = GetDlgItemText(window_, kProfileFile);
        const std::string profile = typed.empty() ? typed : CompleteProfilePath(typed);
        const std::string comments = GetDlgItemText(window_, kComments);
        const std::string model = GetDlgItemText(window_, kModel);
        const std::string measurement = bank_.GetString(kMeasurement);
        const std::string reference = bank_.GetString(kTargets);
        const std::string preset = presets_->SelectedFile();
        HWND dialog = window_;
        KEXProfilerProgress progress
            = [dialog](const std::string& text, int minimum, int maximum, int position) {
                  // The range is sent with every report, so the engine may change its minimum and
                  // maximum between stages.
                  SendDlgItemMessage(dialog, kProgress, PBM_SETRANGE32, WPARAM(minimum), LPARAM(maximum));
                  SendDlgItemMessage(dialog, kProgress, PBM_SETPOS, WPARAM(position), 0);
                  SetDlgItemText(dialog, kStatus, text);
              };
        int ok = 0;
        // An engine error must not leave the dialog procedure: it becomes a status text and ok =
        // 0, and so takes the same path as a build that returns 0 or a missing profile name.
        try {
            // Without a preset the engine builds with its defaults.
            if (profile.empty())
                SetDlgItemText(dialog, kStatus, "No profile file is named");
            else
                ok = BuildScannerProfile(
                    measurement, reference, preset, profile, model.c_str(), comments.c_str(), progress);
        } catch (const KEXError& e) {
            SetDlgItemText(dialog, kStatus, e.Message());
            ok = 0;
        }
        if (ok) {
            bank_.SetString(kLastFilename, profile);
            if (MessageBox(0, "Do you want to set the newly created profile as default input?", "Success",
                    MB_YESNO | MB_ICONINFORMATION)
                == IDYES) {
                // The new profile becomes the RGB default input, and UseDefaults is cleared along
                // with it.
                bank_.SetString("/sys/cms/definput/rgb", profile);
                bank_.SetInt("/sys/cms/definput/UseDefaults", 0);
            }
        } else {
            bank_.SetString(kLastFilename, "");
            MessageBox(0, "Couldn't profile. Check settings!", "Error", MB_OK | MB_ICONERROR);
        }
        // The dialog ends with IDOK after a failed build as well, so a caller that needs the
        // outcome has to look at LastFilename rather than the return value.
        EndDialog(window_, IDOK);
        return 1;
    }

private:
    void FillReferences()
    {
        references_->Fill(bank_.GetString(kTargets).c_str(), 0, nullptr);
        SetDlgItemText(window_, kReferenceInfo, references_->IT8Info());
    }

    // Carries the selected preset into the boxes and the bank. It runs at opening and after each
    // change of preset, so what a preset supplies replaces text typed before.
    void PresetStep()
    {
        std::string file = presets_->SelectedFile();
        std::unique_ptr<KEXIT8Data> preset;
        if (!file.empty()) {
            bank_.SetString(kPreset, file);
            preset = KEXIT8Data::LoadFile(file);
        }
        if (!preset) {
            // No preset: the engine builds with its defaults, into the day's next free name
            // unless one is given.
            if (GetDlgItemText(window_, kProfileFile).empty())
                SetDlgItemText(window_, kProfileFile, ProposedScannerProfileName());
            // The model, the comments and the target keep what they had.
            return;
        }
        SetDlgItemText(window_, kPresetInfo, IT8Description(*preset, 1));
        // A measurement that is not there yet is no error here: the take writes it later.
        const std::string measurement = bank_.GetString(kMeasurement);
        std::error_code ec;
        std::unique_ptr<KEXIT8Data> meas
            = std::filesystem::is_regular_file(measurement, ec) ? KEXIT8Data::LoadFile(measurement) : nullptr;
        // The measurement's property wins over the preset's: with MODEL "A" in the measurement and
        // "B" in the preset the box shows "A". The preset's value is used when there is no
        // measurement or its property is empty.
        auto pick = [&](const char* key) {
            std::string v = meas ? meas->Property(key) : "";
            return v.empty() ? preset->Property(key) : v;
        };
        std::string model = pick("MODEL"), comments = pick("COMMENTS");
        // A value empty in both files leaves the box as it is instead of clearing it.
        if (!model.empty())
            SetDlgItemText(window_, kModel, model);
        if (!comments.empty())
            SetDlgItemText(window_, kComments, comments);
        std::string icc = preset->Property("ICCPROFILE");
        // Here the name is always replaced, by the preset's own or by a proposed one, whereas
        // without a preset only an empty box is filled.
        SetDlgItemText(window_, kProfileFile, icc.empty() ? ProposedScannerProfileName() : icc);
        std::string target = preset->Property("TARGET_SHEET");
        if (!target.empty()) {
            // The bank is set first, because FillReferences takes its selection from there.
            bank_.SetString(kTargets, target);
            FillReferences();
        }
    }

    std::unique_ptr<KEXSelectIT8Combo> references_, presets_;
};

DialogTemplate ProfilerTemplate()
{
    using P = KEXProfilerDialog;
    DialogTemplate t;
    t.caption = "Color Profiler";
    t.cx = 460;
    t.cy = 372;
    t.items = {
        Label(-1, "&Preset:", 12, 14, 80, 18),
        ComboList(P::kPresets, 100, 12, 312, 200, CBS_DROPDOWNLIST),
        PushButton(P::kBrowsePreset, "...", 420, 12, 28, 22),
        EditBox(P::kPresetInfo, 100, 38, 348, 20, ES_READONLY),
        Label(-1, "&Target:", 12, 72, 80, 18),
        ComboList(P::kReferences, 100, 70, 312, 200, CBS_DROPDOWNLIST),
        PushButton(P::kBrowseReference, "...", 420, 70, 28, 22),
        EditBox(P::kReferenceInfo, 100, 96, 348, 40, ES_READONLY | ES_MULTILINE),
        Label(-1, "Model :", 12, 150, 80, 18),
        EditBox(P::kModel, 100, 148, 348, 20),
        Label(-1, "Comments:", 12, 178, 80, 18),
        EditBox(P::kComments, 100, 176, 348, 40, ES_MULTILINE),
        Label(-1, "Profile file", 12, 230, 80, 18),
        EditBox(P::kProfileFile, 100, 228, 312, 20),
        PushButton(P::kBrowseProfile, "...", 420, 228, 28, 22),
        Control(PROGRESS_CLASS, P::kProgress, "", WS_VISIBLE, 12, 262, 436, 16),
        Label(P::kStatus, "", 12, 284, 436, 36),
        DefPushButton(IDOK, "&Ok, create profile", 220, 334, 140, 26),
        PushButton(IDCANCEL, "Cancel", 368, 334, 80, 26),
    };
    return t;
}

} // namespace

void AddProfilingResources(HINSTANCE module)
{
    RegisterDialogTemplate(module, "PICKERDLG", PickerTemplate());
    RegisterDialogTemplate(module, "PROFILER", ProfilerTemplate());
    RegisterDialogTemplate(module, kPickerTemplateDialog, PickerTemplateTemplate());
    // The template dialog's preview shows its grid on black.
    const uint32_t lastError = GetLastError();
    if (!FindResource(module, "BLACK", MAKEINTRESOURCE(RT_BITMAP))) {
        // A 16 × 16 picture, 256 zero pixels, is enough, since BuildPreview scales it to the width
        // of the preview. A module that already has a BLACK bitmap keeps its own.
        Picture black;
        black.width = black.height = 16;
        black.pixels.assign(16 * 16, 0);
        AddResource(module, MAKEINTRESOURCE(RT_BITMAP), "BLACK", MakePackedDib(black, 24));
    }
    SetLastError(lastError);
}

// Sampling comes first, as the statistics work on the samples and the written set on the values
// the statistics leave in the patches. Returns false only on Cancel, with the grid already sampled
// but no file written; no patches or a failed write raise a KEXError. True with no measurement
// path set means that nothing was written.
bool TakeMeasurement(HINSTANCE instance, HWND owner, KEXPropBank& bank, KEXPickerGrid& grid, KEXPipe& image,
    const std::string& imageName)
{
    grid.Sample(image, imageName);
    KEXPickerFigures f = grid.Statistics(bank);
    bank.ChangeDirectory(kPickerDir);
    // The depth is in bits per channel: 1 byte shows as 8, 2 bytes as 16. The figure is known only
    // after Sample.
    KEXPickerDialog dialog(instance, f, grid.BytesPerSample() * 8);
    if (dialog.Run(owner) != IDOK)
        return false;
    // A take of no patch (a grid off the image, a safe frame leaving nothing) would replace the
    // sheet with an empty one.
    if (f.taken == 0)
        KEX_RAISE(-1, "No patch was taken: the measurement was not written");
    const std::string path = bank.GetString(kMeasurement);
    if (!path.empty()) {
        std::string why;
        if (!grid.WriteMeasurement(path, &why))
            KEX_RAISE(-1, "%s", why.c_str());
    }
    return true;
}

// Both pointers are optional and serve as input and output. A null template starts with an empty
// name, a null safe frame with 50; neither target is touched unless the dialog ends with OK.
intptr_t RunPickerTemplateDialog(
    HINSTANCE instance, HWND owner, KEXPropBank& bank, std::string* templ, int32_t* safeFrame)
{
    KEXPickerTemplateDialog dialog(bank, instance, templ ? *templ : "", safeFrame ? *safeFrame : 50);
    intptr_t r = dialog.Run(owner);
    if (r == IDOK) {
        if (templ)
            *templ = dialog.Template();
        if (safeFrame)
            *safeFrame = dialog.SafeFrame();
    }
    return r;
}

intptr_t RunScannerProfiler(HINSTANCE instance, HWND owner, KEXPropBank& bank)
{
    KEXProfilerDialog dialog(bank, instance);
    return dialog.Run(owner);
}

// 7 March 2024 gives S20240307.icm in the profile directory, then S20240307-2.icm if that exists,
// then -3 and so on. Nothing is created or reserved, so repeated calls return the same name until
// a file is written under it.
std::string ProposedScannerProfileName(int year, int month, int day)
{
    char base[32];
    std::snprintf(base, sizeof base, "S%04d%02d%02d", year, month, day);
    std::string first = CompleteProfilePath(std::string(base) + ".icm");
    std::error_code ec;
    if (!std::filesystem::exists(first, ec))
        return first;
    // A profile of the same day is never proposed for overwriting.
    for (int n = 2; n < 10000; ++n) {
        std::string next = CompleteProfilePath(std::string(base) + "-" + std::to_string(n) + ".icm");
        if (!std::filesystem::exists(next, ec))
            return next;
    }
    return first;
}

std::string ProposedScannerProfileName()
{
    kexplat::LocalDateTime now = kexplat::CurrentLocalDateTime();
    return ProposedScannerProfileName(now.year, now.month, now.day);
}
