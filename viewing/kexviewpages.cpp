// The storage and layout pages of the configuration dialog.
#include "viewing/kexviewpages.h"

#include <strings.h>

#include <algorithm>
#include <string>

#include "config/kexprop.h"
#include "pipes/kexdib.h"
#include "pipes/kexfilter.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/win/kexgdi.h"
#include "viewing/kexthumbdlg.h"
#include "viewing/kexviewer.h"
#include "viewing/kexvwm.h"

using namespace kexplat;

namespace {

// Two dialog pages edit settings that live in a shared property tree; the pages keep no copy of a
// choice themselves. A click or list choice is written to the tree first, and the buttons are then
// set again from what the tree holds, so both directions use the same stored values. The layout
// page also renders a test bitmap through the chosen filters into a small viewer window. The
// dialog templates are registered apart from the pages, and the creating functions prepare the
// module before they construct a page.
enum : int {
    // The three compression ids follow each other without a gap in the order of the stored levels
    // 0, 1, 2, because StoragePage converts by adding or subtracting kDontCompress. Reordering
    // them would change the meaning of levels already stored.
    kDontCompress = 270,
    kCompatibility = 271,
    kMaximum = 272,
    kFilterCombo = 260,
    kPreviewFrame = 300,
    kVertical = 310,
    kHorizontal = 320,
    kPageAdjust = 330,
    kScreenAdjust = 340,
    kNoAdjust = 350,
};

class StoragePage : public KEXPropertyPage {
public:
    StoragePage(HINSTANCE module, KEXPropBank& tree)
        : KEXPropertyPage(module, 10040, 0, "ICONFILE")
        , tree_(tree)
    {
    }
    int OnSetActive() override
    {
        // A stored level outside 0 to 2 is shown as the nearest valid one and is not written back:
        // 7 becomes 2 and checks button 272.
        const int level = std::clamp(int(tree_.GetInt("/sys/desktop/compressionLevel")), 0, 2);
        CheckRadioButton(Window(), kDontCompress, kMaximum, kDontCompress + level);
        return 0;
    }
    int OnCommand(int id, int code, HWND) override
    {
        if (id < kDontCompress || id > kMaximum || code != BN_CLICKED)
            return 0;
        // The id gives the level: a click on 271 stores 271 - 270 = 1.
        tree_.SetInt("/sys/desktop/compressionLevel", id - kDontCompress);
        // Reads the level back from the tree, so the checked button shows what was stored.
        return OnSetActive();
    }

private:
    // Held by reference and not owned, so the tree has to outlive the page.
    KEXPropBank& tree_;
};

class LayoutPage : public KEXPropertyPage {
public:
    LayoutPage(HINSTANCE module, KEXPropBank& tree)
        : KEXPropertyPage(module, 10030, 0, "ICONDESIGN")
        , tree_(tree)
        , dc_(CreateCompatibleDC(0))
        , preview_(uint32_t(dc_), KEXPixelType(0x40419), 0, 0)
    {
        // The pipe is constructed with size 0 x 0; Update draws a preview only if its width is
        // above 0 after this load.
        preview_.LoadBitmapResource(module, "ZOOMTEST");
    }
    ~LayoutPage() override
    {
        // Freed by hand because member destructors run only after this body, when the device
        // context that the pipe was built on is already deleted.
        preview_.Free();
        if (dc_)
            DeleteDC(dc_);
    }

    // Fills the filter list in index order, then makes the viewer, and calls Update last because
    // the preview needs viewer_.
    int OnInit() override
    {
        HWND page = Window();
        const std::string selected = tree_.GetString("/sys/process/resizefilter/x");
        // Stays -1 when the stored name matches no filter; CB_SETCURSEL with -1 leaves the list
        // without a selection.
        int chosen = -1;
        for (int i = 0; i < FilterCount(); ++i) {
            SendDlgItemMessage(page, kFilterCombo, CB_ADDSTRING, 0, LPARAM(FilterNameAt(i)));
            if (strcasecmp(FilterNameAt(i), selected.c_str()) == 0)
                chosen = i;
        }
        SendDlgItemMessage(page, kFilterCombo, CB_SETCURSEL, WPARAM(chosen), 0);
        HWND frame = GetDlgItem(page, kPreviewFrame);
        if (frame) {
            RECT r;
            GetClientRect(frame, &r);
            // The viewer is a child of the frame control, so Windows destroys it together with the
            // dialog. Identifier 0 keeps it from sending notifications to the frame.
            viewer_ = CreateViewerWindow(
                frame, 0, 0, r.Width() + 6, r.Height() + 6, description_.hInstance, 0, 0);
            // The viewer is created without WS_VISIBLE, so it has to be shown explicitly.
            if (viewer_)
                ShowWindow(viewer_, SW_SHOW);
        }
        Update();
        return 1;
    }

    // Returns 1 after a stored choice and 0 for everything it leaves alone. Each accepted choice
    // ends in Update, which redraws the preview even when only a radio button changed.
    int OnCommand(int id, int code, HWND) override
    {
        switch (id) {
        case kFilterCombo: {
            // CBN_SELENDOK arrives when the user accepts an entry, so entries merely passed over
            // in the open list are not stored.
            if (code != CBN_SELENDOK)
                return 0;
            const int sel = int(SendDlgItemMessage(Window(), kFilterCombo, CB_GETCURSEL, 0, 0));
            if (sel < 0 || sel >= FilterCount())
                return 0;
            // One choice sets both directions. The list shows only the x filter, so a differing y
            // filter stays unseen until a choice here overwrites it.
            tree_.SetString("/sys/process/resizefilter/x", FilterNameAt(sel));
            tree_.SetString("/sys/process/resizefilter/y", FilterNameAt(sel));
            break;
        }
        case kVertical:
        case kHorizontal:
            if (code != BN_CLICKED)
                return 0;
            tree_.SetInt("/sys/thumbnails/Layout", id == kVertical ? 2 : 1);
            break;
        case kPageAdjust:
        case kScreenAdjust:
        case kNoAdjust:
            if (code != BN_CLICKED)
                return 0;
            // Page adjust stores 2, screen adjust 1 and no adjust 0; Update maps the same numbers
            // back to the buttons.
            tree_.SetInt("/sys/desktop/autoadjust", id == kPageAdjust ? 2 : id == kScreenAdjust ? 1 : 0);
            break;
        default:
            return 0;
        }
        Update();
        return 1;
    }

    HWND Viewer() const { return viewer_; }

private:
    // Brings the page in line with the tree: first the preview, then the buttons. The buttons are
    // set even if the preview has to be skipped.
    void Update()
    {
        HWND page = Window();
        const KEXFilter* fx = CreateFilter(tree_.GetString("/sys/process/resizefilter/x"));
        const KEXFilter* fy = CreateFilter(tree_.GetString("/sys/process/resizefilter/y"));
        KEXPipe* dib = nullptr;
        // The conditions run left to right, so the viewer is asked for its DIB only when both
        // filters, the window and the bitmap are there. The DIB is fetched anew each time and not
        // kept, since it belongs to the viewer.
        if (fx && fy && viewer_ && preview_.Width() > 0 && vwm::GetDib(&dib).Send(viewer_) && dib) {
            preview_.ConvertTo(*dib, nullptr, fx, fy, 1.0, 0.0, 0.0, -1.0, KEX_RESIZE_FITWIDTH);
            // The pixels were written straight into the DIB, which does not repaint the window.
            // UpdateWindow then paints at once instead of waiting for the message queue.
            InvalidateRect(viewer_, nullptr, false);
            UpdateWindow(viewer_);
        }
        const int layout = tree_.GetInt("/sys/thumbnails/Layout");
        // Each button is set on its own, so a stored value that fits none of them, such as layout
        // 0, leaves the whole group unchecked.
        CheckDlgButton(page, kVertical, layout == 2 ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(page, kHorizontal, layout == 1 ? BST_CHECKED : BST_UNCHECKED);
        const int adjust = tree_.GetInt("/sys/desktop/autoadjust");
        CheckDlgButton(page, kScreenAdjust, adjust == 1 ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(page, kPageAdjust, adjust == 2 ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(page, kNoAdjust, adjust == 0 ? BST_CHECKED : BST_UNCHECKED);
    }

    KEXPropBank& tree_;
    // Declared before preview_ because members are initialised in declaration order and the pipe
    // is constructed on this device context.
    HDC dc_;
    KEXDIBSectionPipe preview_;
    // Stays 0 when the frame control is missing or the viewer cannot be made; the page then works
    // without a preview.
    HWND viewer_ = 0;
};

} // namespace

void RegisterViewingPageTemplates(HINSTANCE module)
{
    // Each template is looked up before it is built, so repeated calls do not register it twice.
    if (!FindDialogTemplate(module, MAKEINTRESOURCE(10040))) {
        DialogTemplate t;
        t.caption = "&Storage";
        t.style = DS_CONTROL | WS_CHILD;
        t.cx = 420;
        t.cy = 300;
        // The buttons appear in the reverse order of their ids, 272 at the top and 270 at the
        // bottom. CheckRadioButton works on the id range, so the layout does not matter to it.
        t.items = {
            GroupBox(-1, "Compression", 8, 8, 404, 250),
            RadioButton(kMaximum,
                "MAXIMUM. This option selects advanced compression schemes. Will give best compression "
                "ratios but not all software supports them.",
                20, 32, 380, 60, WS_GROUP),
            RadioButton(kCompatibility,
                "COMPATIBILITY. Use this option if you want to share images with other software that "
                "doesn't support advanced compression codecs.",
                20, 100, 380, 60),
            RadioButton(kDontCompress,
                "DON'T COMPRESS. Use only if you experience problems sharing images with other software. "
                "WARNING: Image file size will grow a lot with this adjust!",
                20, 168, 380, 76),
        };
        RegisterDialogTemplate(module, 10040, std::move(t));
    }
    if (!FindDialogTemplate(module, MAKEINTRESOURCE(10030))) {
        DialogTemplate t;
        t.caption = "&Layout";
        t.style = DS_CONTROL | WS_CHILD;
        t.cx = 420;
        t.cy = 300;
        // WS_GROUP on the first button of each set separates the two sets; without the second one,
        // arrow keys would move from the thumbnail buttons into the autoadjust ones.
        t.items = {
            GroupBox(-1, "Thumbnails", 8, 8, 196, 80),
            RadioButton(kVertical, "Vertical", 20, 30, 170, 22, WS_GROUP),
            RadioButton(kHorizontal, "Horizontal", 20, 56, 170, 22),
            GroupBox(-1, "Autoadjust", 8, 96, 196, 106),
            RadioButton(kPageAdjust, "Page adjust", 20, 118, 170, 22, WS_GROUP),
            RadioButton(kScreenAdjust, "Screen adjust", 20, 144, 170, 22),
            RadioButton(kNoAdjust, "No adjust", 20, 170, 170, 22),
            GroupBox(-1, "Zoom filtering", 212, 8, 200, 284),
            ComboList(kFilterCombo, 224, 30, 176, 200),
            Control(WC_STATIC, kPreviewFrame, "", SS_BLACKFRAME, 224, 64, 176, 216),
        };
        RegisterDialogTemplate(module, 10030, std::move(t));
    }
}

std::unique_ptr<KEXPropertyPage> CreateStoragePage(HINSTANCE module, KEXPropBank& tree)
{
    AddBrowserResources(module);
    return std::make_unique<StoragePage>(module, tree);
}

std::unique_ptr<KEXPropertyPage> CreateLayoutPage(HINSTANCE module, KEXPropBank& tree)
{
    // Has to come before the construction below, because the LayoutPage constructor already loads
    // its bitmap from the module.
    AddBrowserResources(module);
    // OnInit creates a viewer window, which needs its class registered by then; repeated calls do
    // nothing.
    RegisterViewerClass(module);
    return std::make_unique<LayoutPage>(module, tree);
}
