// The dialog machinery of the configuration: KEXModalDialog, KEXPropertyDialog bindings to OK
// and to Cancel, property sheets and wizards with their page notifications, PlaceDialog, and the
// property editor over the whole schema.
#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>
#include <functional>

#include "config/kexgwiz.h"
#include "config/kexprop.h"
#include "config/kexschema.h"
#include "foundation/kexerror.h"
#include "platform/dlg_support.h"
#include "platform/win/kexres.h"
#include "support/testenv.h"

using namespace kexplat;

namespace {

// Gives each test its own directory, INI path, schema tree and property bank. The scripted user
// inherited from DialogTest is told what to do first, and the dialog is run afterwards, so the
// steps and their lambdas execute inside Run().
class Gwiz : public kextest::DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        // The running test's name becomes the directory name, so two tests of this fixture do not
        // share an INI file.
        dir_ = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        path_ = (dir_ / "KEX32.INI").string();
        root_ = BuildSystemSchema();
        bank_ = std::make_unique<KEXINIPropBank>(path_);
        bank_->Attach(*root_);
    }
    std::string Ini() const
    {
        // A missing file reads as an empty string, so comparing with "" covers both "never
        // written" and "written but empty".
        return std::filesystem::exists(path_) ? kextest::ReadFile(path_) : std::string();
    }

    std::filesystem::path dir_;
    std::string path_;
    // Declared before bank_, which is attached to this tree. Members are destroyed in reverse
    // order, so the bank goes first, while the tree still exists. Keep the two in this order.
    std::unique_ptr<KEXProp> root_;
    std::unique_ptr<KEXINIPropBank> bank_;
};

// ---- property editor -------------------------------------------------------------------------

// Every property below a node, depth first, as the editor lists them.
void Flatten(KEXProp& p, std::vector<KEXProp*>& out)
{
    // The node itself goes in before its children, so the starting node is entry 0. The editor
    // test relies on this pre-order when it compares tree items with entries by index.
    out.push_back(&p);
    if (p.IsNode())
        for (int i = 0; i < p.SubNodeCount(); ++i)
            Flatten(p.GetSubNode(i), out);
}

bool Visible(HWND dlg, int id)
{
    return IsWindowVisible(GetDlgItem(dlg, id));
}

// Walks the editor's tree beside the flattened schema and checks which controls appear for each
// kind of property. The counters are captured by reference and filled while Run() is active. Their
// checks afterwards make sure the walk really met every kind, since an empty walk would otherwise
// pass.
TEST_F(Gwiz, PropertyEditorWalksTheWholeTreeAndShowsEachEditor)
{
    std::vector<KEXProp*> all;
    Flatten(*root_, all);
    size_t checks = 0, choices = 0, texts = 0, nodes = 0;
    user.ExpectDialog("PROPEDIT")
        .Call([&](uint32_t dlg, uint32_t) {
            EXPECT_EQ(GetWindowText(dlg), "Properties");
            HWND tree = GetDlgItem(dlg, KEXPropertyEditor::kTree);
            auto state = GetControlState(dlg, KEXPropertyEditor::kTree);
            // A failing ASSERT returns from this lambda, not from the test. It is needed here
            // because state is dereferenced on the next line.
            ASSERT_TRUE(state);
            // Equal sizes also keep all[index] in range during the walk below.
            ASSERT_EQ(state->items.size(), all.size());
            for (int id : { 410, 420, 430, 440, 450, 460 })
                EXPECT_FALSE(Visible(dlg, id)) << id;
            // Select every item in turn (depth first) and check the editor it shows.
            HTREEITEM item = HTREEITEM(SendMessage(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
            size_t index = 0;
            while (item) {
                TVITEM it;
                it.mask = TVIF_PARAM;
                it.hItem = item;
                SendMessage(tree, TVM_GETITEM, 0, LPARAM(&it));
                KEXProp* p = reinterpret_cast<KEXProp*>(it.lParam);
                // Compares pointers, not names: each item's lParam must be the very node of root_.
                // It is an ASSERT because p is dereferenced from here on.
                ASSERT_EQ(p, all[index]) << index;
                // SendMessage returns after the selection has been handled, so the visibility read
                // just below belongs to this item and not to the previous one.
                SendMessage(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(item));
                SCOPED_TRACE(p->GetPath());
                bool check = Visible(dlg, 420), combo = Visible(dlg, 450), value = Visible(dlg, 440);
                if (p->IsNode()) {
                    EXPECT_FALSE(check || combo || value || Visible(dlg, 410));
                    ++nodes;
                } else if (p->GetKind() == KEXProp::kChoice) {
                    // Choices are tested before the value type, so a choice that holds integers is
                    // not taken for a check box.
                    EXPECT_TRUE(combo && Visible(dlg, 410) && !check && !value);
                    // Both ends of the range count, hence the + 1: a range from 0 to 6 needs seven
                    // entries.
                    EXPECT_EQ(
                        GetControlState(dlg, 450)->items.size(), size_t(p->Highest() - p->Lowest() + 1));
                    ++choices;
                } else if (p->GetValueType() == KEXProp::kInteger) {
                    EXPECT_TRUE(check && !combo && !value);
                    EXPECT_EQ(GetDlgItemText(dlg, 420), p->Description());
                    ++checks;
                } else {
                    // Reals and texts are shown as text, read-only, never through the check box.
                    EXPECT_TRUE(value && Visible(dlg, 410) && !check && !combo);
                    EXPECT_EQ(GetDlgItemText(dlg, 440), p->GetString());
                    EXPECT_TRUE(GetWindowLong(GetDlgItem(dlg, 440), GWL_STYLE) & ES_READONLY);
                    ++texts;
                }
                // Depth-first successor: child, else next sibling, else an ancestor's next sibling.
                HTREEITEM next = HTREEITEM(SendMessage(tree, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(item)));
                // Starts with the item itself, so its own next sibling is tried before any
                // ancestor's. In a root with children A (x, y) and B, y has neither child nor
                // sibling, so up moves to A and finds B. After B, up climbs to the root and then
                // to 0, next stays 0 and the outer loop ends.
                for (HTREEITEM up = item; !next && up;
                     up = HTREEITEM(SendMessage(tree, TVM_GETNEXTITEM, TVGN_PARENT, LPARAM(up))))
                    next = HTREEITEM(SendMessage(tree, TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(up)));
                item = next;
                ++index;
            }
            EXPECT_EQ(index, all.size());
        })
        .Ok();
    KEXPropertyEditor editor(instance, *bank_);
    EXPECT_EQ(editor.Run(0), IDOK);
    EXPECT_GT(checks, 10u);
    EXPECT_GT(choices, 0u);
    EXPECT_GT(texts, 10u);
    EXPECT_GT(nodes, 10u);
    EXPECT_EQ(Ini(), ""); // looking changes nothing
}

// Edits a check box and a choice through the editor and reads the results back from the bank and
// the INI text. Selecting a text leaf and a node in the same session must store nothing.
TEST_F(Gwiz, PropertyEditorStoresThroughTheBankAtOnce)
{
    std::string png = PicturePath("propedit.png");
    user.ExpectDialog("PROPEDIT")
        .Select(400, "Monitor is calibrated by user?")
        .Call([&](uint32_t dlg, uint32_t) {
            EXPECT_TRUE(Visible(dlg, 420));
            EXPECT_EQ(IsDlgButtonChecked(dlg, 420), BST_UNCHECKED);
        })
        .Click(420)
        .Call([&](uint32_t, uint32_t) {
            // Written at once, before the dialog closes.
            EXPECT_NE(Ini().find("[/sys/dev/monitor/default]\nCalibrated=1"), std::string::npos) << Ini();
        })
        .Select(400, "Default Image pixel type")
        .Call([&](uint32_t dlg, uint32_t) {
            auto s = GetControlState(dlg, 450);
            // Guards the dereferences below. With nothing stored yet, the selection is expected on
            // entry 0, "< None >".
            ASSERT_TRUE(s);
            ASSERT_EQ(s->items.size(), 7u);
            EXPECT_EQ(s->items.front(), "< None >");
            EXPECT_EQ(s->items.back(), "YUV Video");
            EXPECT_EQ(s->selection, 0);
        })
        .Choose(450, "RGB Color")
        .Select(400, "Monitor ICC profile")
        .Call([&](uint32_t dlg, uint32_t) {
            EXPECT_FALSE(Visible(dlg, 420));
            // This value comes from the schema, not from the file: the last check of the test
            // finds no "Profile=" line in the INI.
            EXPECT_EQ(GetDlgItemText(dlg, 440), "sRGB.icm");
            EXPECT_TRUE(SaveWindowPicture(dlg, png));
        })
        .Select(400, "Monitor settings")
        .Call([&](uint32_t dlg, uint32_t) {
            for (int id : { 410, 420, 430, 440, 450, 460 })
                EXPECT_FALSE(Visible(dlg, id)) << id;
        })
        .Ok();
    KEXPropertyEditor editor(instance, *bank_);
    EXPECT_EQ(editor.Run(0), IDOK);
    EXPECT_EQ(bank_->GetInt("/sys/dev/monitor/./Calibrated"), 1);
    // Choosing the entry by its text stores its number: "RGB Color" is stored as 3.
    EXPECT_EQ(bank_->GetInt("/sys/dev/scanner/./DefaultPixelType"), 3);
    EXPECT_EQ(bank_->GetString("/sys/dev/monitor/./Profile"), "sRGB.icm");
    EXPECT_EQ(Ini().find("Profile="), std::string::npos); // the text leaf was never stored
}

// ---- KEXModalDialog --------------------------------------------------------------------------------

class RecordingDialog : public KEXModalDialog {
public:
    using KEXModalDialog::KEXModalDialog;
    // Log() returns 0 and the comma operator then yields 1, so the handler records the call and
    // still returns 1. The other handlers written this way work alike.
    int OnInit() override { return Log("init"), 1; }
    HBRUSH OnCtlColor(int id, HDC) override
    {
        // Other controls may ask for a colour too. Logging just the label keeps the expected list
        // independent of how many controls get painted.
        if (id == 501)
            Log("ctlcolor 501");
        return 0;
    }
    int OnCommand(int id, int code, HWND) override
    {
        return Log("command " + std::to_string(id) + " " + std::to_string(code)), 1;
    }
    int OnHScroll(HWND, int code, int position) override
    {
        return Log("hscroll " + std::to_string(code) + " " + std::to_string(position)), 1;
    }
    int OnOK() override { return Log("ok"), 1; }
    int Log(const std::string& s)
    {
        log.push_back(s);
        return 0;
    }
    std::vector<std::string> log;
};

// Drives one dialog through a slider, an ordinary button and a second OK button, then compares the
// order of the handler calls. Clicking 503 reaches OnCommand and leaves the dialog open, while
// clicking 4 reaches OnOK and ends Run() with 4, the button's own id.
TEST_F(Gwiz, ModalDialogDispatchesToItsHandlersAndEndsWithTheCommand)
{
    DialogTemplate t;
    t.caption = "Modal";
    t.cx = 260;
    t.cy = 120;
    t.items = { Label(501, "info", 10, 10, 100, 18),
        Control(TRACKBAR_CLASS, 502, "", WS_TABSTOP, 10, 40, 200, 28),
        PushButton(503, "Other", 10, 80, 75, 23), PushButton(4, "Also OK", 100, 80, 75, 23) };
    // The number 5000 has to agree in three places: this registration, the dialog's constructor
    // and the script's ExpectDialog.
    RegisterDialogTemplate(instance, 5000, t);
    RecordingDialog d(instance, MAKEINTRESOURCE(5000));
    user.ExpectDialog(5000)
        .Call([&](uint32_t dlg, uint32_t) {
            EXPECT_EQ(KEXModalDialog::FromWindow(dlg), &d); // the object in "OBJ"
            EXPECT_EQ(d.Window(), dlg);
        })
        .Trackbar(502, 30)
        .Click(503)
        .Click(4);
    EXPECT_EQ(d.Run(0), 4);
    // The object outlives its window, and its handle must be back to 0 once Run() has returned.
    EXPECT_EQ(d.Window(), 0u);
    // The single Trackbar step arrives as three scroll calls: the thumb being dragged (5), its
    // final position (4) and the end of scrolling (8). The first two carry the position 30, the
    // last carries 0.
    std::vector<std::string> expected
        = { "init", "ctlcolor 501", "hscroll 5 30", "hscroll 4 30", "hscroll 8 0", "command 503 0", "ok" };
    // Only neighbouring repeats are folded: "ctlcolor 501" twice in a row becomes one entry, but a
    // further one after "hscroll 8 0" would stay and fail the comparison.
    std::vector<std::string> got;
    for (const std::string& s : d.log) // painting may ask for the colour more than once
        if (got.empty() || s != got.back())
            got.push_back(s);
    EXPECT_EQ(got, expected);
}

// ---- property-bound dialogs --------------------------------------------------------------------

class BoundDialog : public KEXPropertyDialog {
public:
    using KEXPropertyDialog::KEXPropertyDialog;
    // The first argument of Bind() is the number of control and path pairs that follow, so it must
    // change with the list. LoadControls() comes after both kinds of binding, because it fills the
    // controls from what has been bound so far.
    int OnInit() override
    {
        Bind(3, 101, "/sys/dev/monitor/./Profile", 102, "/sys/dev/monitor/./Calibrated", 103,
            "/sys/dev/scanner/./DefaultPixelType");
        BindRange(104, "/sys/dev/monitor/./ycorrection", 0, 10);
        LoadControls();
        return 1;
    }
    // Writing to the bank happens here and nowhere else in this class, which is why the Cancel
    // test can expect an unchanged INI.
    int OnOK() override
    {
        StoreControls();
        return 1;
    }
};

// Adds the "BOUND" template to the Gwiz fixture. Its control ids 101 to 104 are the ones
// BoundDialog binds, so template and bindings must be changed together.
class BoundFixture : public Gwiz {
protected:
    void SetUp() override
    {
        // The base goes first: it sets up the dialog environment that the registration below uses,
        // and the bank the tests pass to their dialogs.
        Gwiz::SetUp();
        DialogTemplate t;
        t.caption = "Bound";
        t.cx = 300;
        t.cy = 160;
        t.items = { EditBox(101, 10, 10, 200, 22), CheckBox(102, "Calibrated", 10, 40, 200, 18),
            ComboList(103, 10, 66, 200, 120), Control(TRACKBAR_CLASS, 104, "", WS_TABSTOP, 10, 96, 200, 28),
            DefPushButton(IDOK, "OK", 130, 130, 75, 23), PushButton(IDCANCEL, "Cancel", 215, 130, 75, 23) };
        RegisterDialogTemplate(instance, "BOUND", t);
    }
};

TEST_F(BoundFixture, OkStoresEveryBindingAndLoadShowsThem)
{
    // A fraction is stored on purpose: the slider works in whole steps, so loading must show 3,
    // and moving it to 7 must replace 3.7 by 7.
    bank_->SetDouble("/sys/dev/monitor/./ycorrection", 3.7);
    user.ExpectDialog("BOUND")
        .Call([](uint32_t dlg, uint32_t) {
            EXPECT_EQ(GetDlgItemText(dlg, 101), "sRGB.icm");
            EXPECT_EQ(IsDlgButtonChecked(dlg, 102), BST_UNCHECKED);
            EXPECT_EQ(GetControlState(dlg, 103)->items.size(), 7u);
            EXPECT_EQ(GetControlState(dlg, 104)->position, 3); // 3.7 truncated
            EXPECT_EQ(GetControlState(dlg, 104)->rangeMax, 10);
        })
        .SetText(101, "mine.icm")
        .Check(102, true)
        .Choose(103, 2)
        .Trackbar(104, 7)
        .Ok();
    BoundDialog d(*bank_, instance, "BOUND");
    EXPECT_EQ(d.Run(0), IDOK);
    EXPECT_EQ(bank_->GetString("/sys/dev/monitor/./Profile"), "mine.icm");
    EXPECT_EQ(bank_->GetInt("/sys/dev/monitor/./Calibrated"), 1);
    // The list index is what gets stored: Choose(103, 2) gives the value 2.
    EXPECT_EQ(bank_->GetInt("/sys/dev/scanner/./DefaultPixelType"), 2);
    EXPECT_EQ(bank_->GetInt("/sys/dev/monitor/./ycorrection"), 7);
}

// Makes the same edits as the OK test but ends with Cancel, so any difference in the bank would
// come from storing too early or on the wrong button.
TEST_F(BoundFixture, CancelLeavesEveryBindingAlone)
{
    std::string before = Ini();
    user.ExpectDialog("BOUND")
        .SetText(101, "mine.icm")
        .Check(102, true)
        .Choose(103, 2)
        .Trackbar(104, 7)
        .Cancel();
    BoundDialog d(*bank_, instance, "BOUND");
    EXPECT_EQ(d.Run(0), IDCANCEL);
    EXPECT_EQ(Ini(), before);
    EXPECT_EQ(bank_->GetString("/sys/dev/monitor/./Profile"), "sRGB.icm");
}

// Binding an unknown path fails inside OnInit, while Run() is still starting the dialog. The error
// must travel through Run() to its caller, and the half-started window must be gone. No user steps
// are scripted, since the dialog never gets as far as taking input.
TEST_F(BoundFixture, AMissingPathRaisesOutOfRunAndLeavesNoWindow)
{
    class Broken : public KEXPropertyDialog {
    public:
        using KEXPropertyDialog::KEXPropertyDialog;
        int OnInit() override
        {
            Bind(1, 101, "/sys/no/such");
            return 1;
        }
    };
    Broken d(*bank_, instance, "BOUND");
    try {
        d.Run(0);
        // Reached only if Run() returns normally, so a swallowed error does not pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const KEXError& e) {
        EXPECT_NE(std::string(e.what()).find("Property '/sys/no/such' not found"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(LiveWindowCount(), 0u);
}

// ---- sheets and wizards ----------------------------------------------------------------------------

// A page that logs what it is told, by name.
class LogPage : public KEXPropertyPage {
public:
    // The log is held by reference and shared between pages, so one vector shows the order of
    // calls across them. It must outlive each page; in these tests it belongs to the fixture while
    // the pages are locals of the test.
    LogPage(HINSTANCE instance, int id, std::string name, std::vector<std::string>& log,
        const char* icon = nullptr)
        : KEXPropertyPage(instance, id, 0, icon)
        , name_(std::move(name))
        , log_(log)
    {
    }
    // Each handler returns the 0 that Log() returns, and with that answer the page changes in the
    // tests below go ahead.
    int OnInit() override { return Log("init"); }
    int OnSetActive() override { return Log("setactive"); }
    int OnKillActive() override { return Log("killactive"); }
    int OnApply() override { return Log("apply"); }
    int OnCommand(int id, int code, HWND) override
    {
        // Other notifications of a control are left out, so the expected lists hold clicks and
        // page events only.
        if (code == BN_CLICKED)
            Log("click " + std::to_string(id));
        return 0;
    }
    int Log(const std::string& what)
    {
        log_.push_back(name_ + " " + what);
        return 0;
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

// Registers three small page templates, numbered 10000, 10010 and 10020, with labels 200 to 202
// and check boxes 300 to 302. A click on 301 can therefore only mean the second page.
class SheetFixture : public kextest::DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        const char* captions[] = { "&Monitor", "&Printer", "&Layout" };
        for (int i = 0; i < 3; ++i) {
            DialogTemplate t;
            t.caption = captions[i];
            t.cx = 300;
            t.cy = 150;
            t.items = { Label(200 + i, std::string("Page ") + std::to_string(i + 1), 10, 10, 200, 18),
                CheckBox(300 + i, "Option", 10, 40, 200, 18) };
            RegisterDialogTemplate(instance, 10000 + i * 10, t);
        }
        Picture icon;
        icon.width = icon.height = 16;
        // 256 is 16 times 16, one colour value for each pixel of the icon.
        icon.pixels.assign(256, 0x2060C0);
        AddIconResource(instance, "ICONMNTCAL", icon);
    }
    std::vector<std::string> log;
};

// Visits two of three pages and presses OK. The log shows that the page being left gets killactive
// before the next one is created, and that on OK the current page gets killactive before apply
// goes out to the created pages in sheet order.
TEST_F(SheetFixture, SheetOkAppliesEveryCreatedPageInOrder)
{
    LogPage a(instance, 10000, "monitor", log, "ICONMNTCAL"), b(instance, 10010, "printer", log),
        c(instance, 10020, "layout", log);
    KEXPropertyPage* pages[] = { &a, &b, &c };
    std::string png = PicturePath("sheet.png");
    user.ExpectSheet("Imaging options")
        .Click(300)
        .Page("#10010")
        .Click(301)
        .Call([&](uint32_t sheet, uint32_t page) {
            // The second argument of a Call step is the window of the page on show, the first that
            // of the sheet around it.
            EXPECT_EQ(page, b.Window());
            EXPECT_FALSE(IsWindowVisible(GetDlgItem(sheet, ID_APPLY_NOW))); // no Apply button
            EXPECT_TRUE(SaveWindowPicture(sheet, png));
        })
        .Ok();
    EXPECT_EQ(RunPropertySheet(instance, 0, "Imaging options", 3, pages), 1);
    std::vector<std::string> expected = {
        "monitor init",
        "monitor setactive",
        "monitor click 300",
        "monitor killactive",
        "printer init",
        "printer setactive",
        "printer click 301",
        "printer killactive",
        "monitor apply",
        "printer apply",
    };
    EXPECT_EQ(log, expected); // the layout page was never shown, so it is neither created nor told
    EXPECT_EQ(LiveWindowCount(), 0u);
    EXPECT_EQ(LivePropertySheetPageCount(), 0u);
}

// Cancel ends the sheet without killactive or apply: the log stops at the click.
TEST_F(SheetFixture, SheetCancelResetsAndReturnsZero)
{
    LogPage a(instance, 10000, "monitor", log), b(instance, 10010, "printer", log);
    KEXPropertyPage* pages[] = { &a, &b };
    user.ExpectSheet().Click(300).Cancel();
    EXPECT_EQ(RunPropertySheet(instance, 0, "Imaging options", 2, pages), 0);
    EXPECT_EQ(log, (std::vector<std::string> { "monitor init", "monitor setactive", "monitor click 300" }));
}

// The second page names a template that was never registered. The sheet must fail as a whole, so
// even the valid first page gets no init and the log stays empty.
TEST_F(SheetFixture, SheetThatCannotBeShownRaisesInternalError)
{
    LogPage a(instance, 10000, "monitor", log), missing(instance, 12345, "missing", log);
    KEXPropertyPage* pages[] = { &a, &missing };
    try {
        RunPropertySheet(instance, 0, "Imaging options", 2, pages);
        ADD_FAILURE() << "no error";
    } catch (const KEXError& e) {
        // The code in the message is hexadecimal: 0x716 is 7 * 256 + 22 = 1814.
        EXPECT_STREQ(e.what(), "Internal error (716)"); // ERROR_RESOURCE_NAME_NOT_FOUND, 1814
        EXPECT_EQ(e.Code(), -1);
    }
    EXPECT_TRUE(log.empty());
}

// Goes forward through three pages, back once and forward again, recording the buttons at each
// stop. A page is initialised once, so the return to "two" logs setactive without a second init.
// Finish sends apply to the last page alone and without a killactive, unlike OK on a sheet.
TEST_F(SheetFixture, WizardButtonSetsAndBackNextToFinish)
{
    LogPage a(instance, 10000, "one", log), b(instance, 10010, "two", log), c(instance, 10020, "three", log);
    KEXPropertyPage* pages[] = { &a, &b, &c };
    std::vector<std::string> buttons;
    // Builds one letter each for Back, Next and Finish, in that order. Visibility is tested first,
    // so a hidden button is '-' whether or not it is enabled. On the first page Back is disabled,
    // Next enabled and Finish hidden, giving "dE-".
    auto record = [&](uint32_t sheet, uint32_t) {
        std::string s;
        for (int id : { ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH }) {
            HWND h = GetDlgItem(sheet, id);
            s += !IsWindowVisible(h) ? '-' : IsWindowEnabled(h) ? 'E' : 'd';
        }
        buttons.push_back(s);
    };
    std::string png = PicturePath("wizard.png");
    user.ExpectWizard()
        .Call(record)
        .Next()
        .Call(record)
        .Call([&](uint32_t sheet, uint32_t) {
            EXPECT_TRUE(SaveWindowPicture(sheet, png));
            // Without a caption of its own the wizard shows the page's.
            EXPECT_FALSE(GetWindowText(sheet).empty());
        })
        .Next()
        .Call(record)
        .Back()
        .Call(record)
        .Next()
        .Finish();
    EXPECT_EQ(RunWizard(instance, 0, "", 3, pages), 1);
    // The test sets no buttons itself; the sets follow from the page's place in the array: Next on
    // the first, Back and Next in the middle, Back and Finish on the last.
    EXPECT_EQ(a.WizardButtons(), uint32_t(PSWIZB_NEXT));
    EXPECT_EQ(b.WizardButtons(), uint32_t(PSWIZB_BACK | PSWIZB_NEXT));
    EXPECT_EQ(c.WizardButtons(), uint32_t(PSWIZB_BACK | PSWIZB_FINISH));
    // Back / Next / Finish: d = disabled, E = enabled, - = hidden (Next and Finish share a place).
    EXPECT_EQ(buttons, (std::vector<std::string> { "dE-", "EE-", "E-E", "EE-" }));
    std::vector<std::string> expected = {
        "one init",
        "one setactive",
        "one killactive",
        "two init",
        "two setactive",
        "two killactive",
        "three init",
        "three setactive",
        "three killactive",
        "two setactive",
        "two killactive",
        "three setactive",
        "three apply",
    };
    EXPECT_EQ(log, expected);
}

TEST_F(SheetFixture, WizardCancelAndADisabledButtonFailsTheScript)
{
    LogPage a(instance, 10000, "one", log), b(instance, 10010, "two", log);
    KEXPropertyPage* pages[] = { &a, &b };
    {
        // A separate scripted user with its own failure handler, so the expected script failure
        // lands in reports and does not fail this test. The block limits its life to this one
        // wizard.
        ScriptedUser local;
        std::vector<std::string> reports;
        local.SetFailureHandler([&](const std::string& r) { reports.push_back(r); });
        local.ExpectWizard().Back(); // Back is disabled on the first page
        // After the step fails, the wizard is closed as if cancelled and returns 0.
        EXPECT_EQ(RunWizard(instance, 0, "", 2, pages), 0);
        // Must stop here when there is no report, because reports[0] is read next.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("cannot press Back: button \"< Back\" is disabled"), std::string::npos)
            << reports[0];
    }
    EXPECT_EQ(log.back(), "one setactive"); // cancelled: no apply
}

TEST_F(SheetFixture, PressButtonAndSetWizardButtonsArePosted)
{
    // A page that, once shown, enables Next and presses it (as the exploration page does).
    class AutoNext : public LogPage {
    public:
        using LogPage::LogPage;
        // The base call keeps the log entry. Next is enabled before it is pressed, since the test
        // above shows that a disabled button cannot be pressed.
        int OnSetActive() override
        {
            LogPage::OnSetActive();
            SetWizardButtons(PSWIZB_NEXT);
            PressButton(PSBTN_NEXT);
            return 0;
        }
    };
    AutoNext a(instance, 10000, "one", log);
    LogPage b(instance, 10010, "two", log);
    KEXPropertyPage* pages[] = { &a, &b };
    // The script has no Next step: the first page moves on by itself, and Finish is available
    // because the second of two pages is the last.
    user.ExpectWizard().Finish();
    EXPECT_EQ(RunWizard(instance, 0, "", 2, pages), 1);
    EXPECT_EQ(log,
        (std::vector<std::string> {
            "one init", "one setactive", "one killactive", "two init", "two setactive", "two apply" }));
}

// ---- PlaceDialog ----------------------------------------------------------------------------------

TEST_F(SheetFixture, PlaceDialogCentresLessACaptionButtonAndStaysOnScreen)
{
    InitCommonControls();
    // The parent is 800 by 600; its position is set again for each case, so the values here are
    // just a start.
    HWND parent
        = CreateWindowEx(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 100, 50, 800, 600, 0, 0, instance, nullptr);
    struct Case {
        int w, h;
        uint32_t style;
        int px, py; // parent position
        int x, y;
    };
    const int b = kCaptionButtonWidth;
    // In the first case 400 pixels of width are spare, and half of them, 200, less one caption
    // button gives x. Of the 300 spare in height a third, 100, goes above. Without a system menu
    // the shift is b - b / 3. A dialog larger than its parent starts from the parent's corner. In
    // the last case 1700 + 200 - b and 900 + 100 would run off a 1920 by 1080 screen, so 1520 and
    // 780 are expected.
    const Case cases[] = {
        { 400, 300, WS_POPUP | WS_SYSMENU, 100, 50, 100 + 200 - b, 50 + 100 },
        { 400, 300, WS_POPUP, 100, 50, 100 + 200 - (b - b / 3), 50 + 100 },
        { 1000, 700, WS_POPUP | WS_SYSMENU, 100, 50, 100 - b, 50 }, // larger than the parent
        { 400, 300, WS_POPUP | WS_SYSMENU, 1700, 900, 1920 - 400, 1080 - 300 }, // kept on the screen
    };
    for (const Case& c : cases) {
        // The parent has to be in place before PlaceDialog reads its position.
        MoveWindow(parent, c.px, c.py, 800, 600, false);
        // Created at 0, 0 with its final size, so the position measured below is PlaceDialog's
        // work; the width check confirms that the size is left alone.
        HWND w = CreateWindowEx(0, "STATIC", "", c.style, 0, 0, c.w, c.h, parent, 0, instance, nullptr);
        PlaceDialog(w);
        RECT r;
        GetWindowRect(w, &r);
        EXPECT_EQ(r.left, c.x);
        EXPECT_EQ(r.top, c.y);
        EXPECT_EQ(r.Width(), c.w);
        DestroyWindow(w);
    }
}

} // namespace

// The editor's picture shows what the tree holds: deep labels fit, nodes and leaves have their
// own pictures, and a tree taller than its control gets a vertical scroll bar that follows the
// selection.
TEST_F(Gwiz, PropertyEditorTreeShowsWhatItHolds)
{
    std::string png = PicturePath("propedit-tree.png");
    // All results start out false or 0 and are checked after Run(), so a script step that never
    // ran fails the test as well.
    bool labelFits = false, scrolls = false, lastShown = false;
    kexplat::COLORREF nodeIcon = 0, leafIcon = 0;
    user.ExpectDialog("PROPEDIT")
        .Select(400, "Monitor is calibrated by user?")
        .Call([&](uint32_t dlg, uint32_t) {
            HWND tree = GetDlgItem(dlg, KEXPropertyEditor::kTree);
            HTREEITEM item = HTREEITEM(SendMessage(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
            RECT r {};
            // TVM_GETITEMRECT takes the item handle in the first bytes of the rectangle it will
            // fill, so the handle is copied in before the call. The 1 asks for the text's
            // rectangle alone, which makes r.left the left edge of the label.
            std::memcpy(&r, &item, sizeof item);
            SendMessage(tree, TVM_GETITEMRECT, 1, LPARAM(&r));
            RECT client {};
            GetClientRect(tree, &client);
            HDC dc = GetDC(tree);
            SIZE ext {};
            GetTextExtentPoint32(dc, "Monitor is calibrated by user?", &ext);
            ReleaseDC(tree, dc);
            // The text width is measured, not taken from the item's rectangle, and 4 pixels of
            // margin are added: a label starting at 60 and 190 wide needs a client area of at
            // least 254.
            labelFits = r.left + ext.cx + 4 <= client.right;
            // The row's icon sits left of its text: the leaf square; its parent's is the folder.
            Picture p = GetWindowPicture(tree, true);
            // Ten pixels left of the text and half way down the row falls inside the icon. The
            // parent's icon is sampled from the same picture, so both colours come from one state
            // of the tree.
            leafIcon = p.ColourAt(r.left - 10, (r.top + r.bottom) / 2);
            HTREEITEM parent = HTREEITEM(SendMessage(tree, TVM_GETNEXTITEM, TVGN_PARENT, LPARAM(item)));
            RECT pr {};
            std::memcpy(&pr, &parent, sizeof parent);
            SendMessage(tree, TVM_GETITEMRECT, 1, LPARAM(&pr));
            nodeIcon = p.ColourAt(pr.left - 10, (pr.top + pr.bottom) / 2);
        })
        .Select(400, "Scanner/Camera settings")
        .Call([&](uint32_t dlg, uint32_t) {
            HWND tree = GetDlgItem(dlg, KEXPropertyEditor::kTree);
            // Open every branch: far more rows than the control shows.
            std::vector<HTREEITEM> todo { HTREEITEM(SendMessage(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)) };
            HTREEITEM last = 0;
            while (!todo.empty()) {
                HTREEITEM h = todo.back();
                todo.pop_back();
                for (; h; h = HTREEITEM(SendMessage(tree, TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(h)))) {
                    SendMessage(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(h));
                    // Ends as the item visited last, which need not be the bottom row. With
                    // branches A and B under the root, B's children are taken off the stack before
                    // A's, so the last item lies under A.
                    last = h;
                    if (HTREEITEM c = HTREEITEM(SendMessage(tree, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(h))))
                        todo.push_back(c);
                }
            }
            scrolls = (GetWindowLong(tree, GWL_STYLE) & WS_VSCROLL) != 0;
            // Scrolls the item into view first; the rectangle test below checks that this worked.
            SendMessage(tree, TVM_ENSUREVISIBLE, 0, LPARAM(last));
            RECT r {};
            std::memcpy(&r, &last, sizeof last);
            RECT client {};
            GetClientRect(tree, &client);
            // The message returns 0 for an item that is not visible, and the && then skips the
            // comparisons, which would otherwise read a rectangle still holding the handle.
            lastShown = SendMessage(tree, TVM_GETITEMRECT, 1, LPARAM(&r)) && r.top >= 0
                && r.bottom <= client.bottom;
        })
        .Snapshot(png)
        .Ok();
    KEXPropertyEditor editor(instance, *bank_);
    EXPECT_EQ(editor.Run(0), IDOK);
    EXPECT_TRUE(labelFits);
    EXPECT_EQ(leafIcon, RGB(0x80, 0xA0, 0xC0));
    EXPECT_EQ(nodeIcon, RGB(0xF0, 0xD0, 0x70));
    EXPECT_TRUE(scrolls);
    EXPECT_TRUE(lastShown);
}
