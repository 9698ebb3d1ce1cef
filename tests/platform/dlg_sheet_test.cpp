// Property sheets and wizards at the platform level: page notifications and what their results
// do, the sheet messages, the callback and the error returns.
#include <gtest/gtest.h>

#include <map>

#include "platform/dlg/kexpsheet.h"
#include "platform/dlg_support.h"

using namespace kexplat;

namespace {

// Shows a sheet or wizard of three small pages and checks the exact order of what they are told.
// The pages share one procedure, which logs each notification and answers it with the result
// stored for that page and code. Tests set those results beforehand or change them from a scripted
// callback while the sheet is open, which steers what the sheet does next. Show builds the pages
// and the header and blocks until the sheet closes; the log is then compared as a whole.
class Sheets : public kextest::DialogTest {
protected:
    struct Page {
        std::string name;
        // A code without an entry is answered with 0, so a test lists just the answers that differ
        // from that.
        std::map<int, LRESULT> results; // notification code -> message result
    };

    void SetUp() override
    {
        DialogTest::SetUp();
        for (int i = 0; i < 3; ++i) {
            DialogTemplate t;
            t.caption = "Page " + std::to_string(i + 1);
            t.cx = 240;
            t.cy = 120;
            t.items = { CheckBox(300 + i, "Option", 10, 10, 200, 18) };
            // The pages get the template numbers 10000, 10010 and 10020. Make computes the same
            // numbers, and tests use them to name a page when jumping.
            RegisterDialogTemplate(instance, 10000 + 10 * i, t);
        }
        pages = { { "one", {} }, { "two", {} }, { "three", {} } };
    }

    std::vector<HPROPSHEETPAGE> Make()
    {
        std::vector<HPROPSHEETPAGE> handles;
        for (size_t i = 0; i < pages.size(); ++i) {
            PROPSHEETPAGE psp;
            psp.hInstance = instance;
            psp.pszTemplate = MAKEINTRESOURCE(10000 + 10 * int(i));
            // The page's index travels in the record, because one procedure serves the three pages
            // and has to find out which one it is.
            psp.lParam = LPARAM(i);
            psp.pfnDlgProc = [this](HWND h, uint32_t msg, WPARAM, LPARAM l) -> intptr_t {
                if (msg == WM_INITDIALOG) {
                    // For a property page the init parameter points to the page record and not to
                    // a plain value, so the index is taken from its lParam.
                    auto* rec = reinterpret_cast<const PROPSHEETPAGE*>(l);
                    // Later notifications do not carry the index, so it is kept on the window.
                    // Current reads it from there too.
                    SetProp(h, "IDX", rec->lParam);
                    log.push_back(pages[size_t(rec->lParam)].name + " init");
                    return 1;
                }
                if (msg != WM_NOTIFY)
                    return 0;
                auto* nm = reinterpret_cast<PSHNOTIFY*>(l);
                // A reference into the fixture, so a result changed during the run counts from the
                // next notification on.
                Page& p = pages[size_t(GetProp(h, "IDX"))];
                static const std::map<int, const char*> names = {
                    { PSN_SETACTIVE, "setactive" },
                    { PSN_KILLACTIVE, "killactive" },
                    { PSN_APPLY, "apply" },
                    { PSN_RESET, "reset" },
                    { PSN_WIZBACK, "wizback" },
                    { PSN_WIZNEXT, "wiznext" },
                    { PSN_WIZFINISH, "wizfinish" },
                    { PSN_QUERYCANCEL, "querycancel" },
                };
                // A code missing from the table is logged as a number, so an unexpected
                // notification still shows up in the comparison.
                auto n = names.find(nm->hdr.code);
                // PSN_APPLY has a nonzero lParam when the sheet is to close afterwards, as with
                // OK, and zero for the Apply button.
                log.push_back(p.name + " " + (n == names.end() ? std::to_string(nm->hdr.code) : n->second)
                    + (nm->hdr.code == PSN_APPLY ? (nm->lParam ? "(close)" : "(stay)") : ""));
                auto r = p.results.find(nm->hdr.code);
                // The answer goes through the dialog's message result; the 1 returned below merely
                // says that the message was handled.
                SetDialogMsgResult(h, r == p.results.end() ? 0 : r->second);
                return 1;
            };
            handles.push_back(CreatePropertySheetPage(&psp));
        }
        return handles;
    }

    intptr_t Show(bool wizard, uint32_t extra = 0)
    {
        // The header points into this vector, so it has to live until PropertySheet returns.
        std::vector<HPROPSHEETPAGE> handles = Make();
        PROPSHEETHEADER h;
        // PSH_USECALLBACK makes the sheet use pfnCallback; its calls open both expected logs,
        // first 2 and then 1.
        h.dwFlags = (wizard ? PSH_WIZARD : 0) | PSH_USECALLBACK | extra;
        h.hInstance = instance;
        h.pszCaption = wizard ? "" : "Sheet";
        h.nPages = uint32_t(handles.size());
        h.phpage = handles.data();
        h.pfnCallback = [this](HWND, uint32_t msg, LPARAM) {
            log.push_back("callback " + std::to_string(msg));
            return 0;
        };
        return PropertySheet(&h);
    }

    // The index of the page the sheet shows now.
    static int Current(HWND sheet)
    {
        HWND page = HWND(SendMessage(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
        return int(GetProp(page, "IDX"));
    }

    std::vector<Page> pages;
    std::vector<std::string> log;
};

TEST_F(Sheets, WizardSkipsJumpsAndKeepsPagesByTheirResults)
{
    // -1 as the answer to PSN_SETACTIVE makes the wizard go on in the direction it was moving, so
    // "two" is passed over both on Next and on Back.
    pages[1].results[PSN_SETACTIVE] = -1; // "two" asks to be skipped
    std::vector<int> at;
    auto where = [&](uint32_t sheet, uint32_t) { at.push_back(Current(sheet)); };
    user.ExpectWizard()
        .Call([](uint32_t sheet, uint32_t) { PostMessage(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT); })
        .Call(where)
        .Next()
        .Call([](uint32_t sheet, uint32_t) {
            PostMessage(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_FINISH);
        })
        .Call(where)
        .Back()
        .Call(where)
        .Call([&](uint32_t sheet, uint32_t) {
            pages[0].results[PSN_KILLACTIVE] = 1; // "one" refuses to be left
            // The press is sent and not posted, so the page change is finished when the call
            // returns and the current page can be read at once.
            SendMessage(sheet, PSM_PRESSBUTTON, PSBTN_NEXT, 0);
            at.push_back(Current(sheet));
            pages[0].results[PSN_KILLACTIVE] = 0;
            // Instead of moving to the neighbour the wizard goes straight to template 10020, the
            // third page; "two" gets no notification this time.
            pages[0].results[PSN_WIZNEXT] = 10020; // a jump by template number
            SendMessage(sheet, PSM_PRESSBUTTON, PSBTN_NEXT, 0);
            at.push_back(Current(sheet));
            pages[2].results[PSN_WIZFINISH] = 1; // not yet
            SendMessage(sheet, PSM_PRESSBUTTON, PSBTN_FINISH, 0);
            at.push_back(Current(sheet));
            pages[2].results[PSN_WIZFINISH] = 0;
        })
        .Call([](uint32_t sheet, uint32_t) {
            PostMessage(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_FINISH);
        })
        .Finish();
    // Finish gives 1; a cancelled sheet gives 0, as the next test shows.
    EXPECT_EQ(Show(true), 1);
    // Start on 0, Next past "two" to 2, Back past it to 0, the refused leave stays on 0, the jump
    // reaches 2, and the refused finish stays on 2.
    EXPECT_EQ(at, (std::vector<int> { 0, 2, 0, 0, 2, 2 }));
    // A page is initialised once, when it is first needed, so "init" does not return on later
    // visits. The skipped page gets setactive but no killactive, as it never became current.
    std::vector<std::string> expected = {
        "callback 2",
        "callback 1",
        "one init",
        "one setactive",
        "one wiznext",
        "one killactive",
        "two init",
        "two setactive",
        "three init",
        "three setactive",
        "three wizback",
        "three killactive",
        "two setactive",
        "one setactive",
        "one wiznext",
        "one killactive", // refused: stays
        "one wiznext",
        "one killactive",
        "three setactive", // the jump
        "three wizfinish", // refused
        "three wizfinish",
    };
    EXPECT_EQ(log, expected);
}

TEST_F(Sheets, SheetApplyResultsQueryCancelAndReset)
{
    pages[1].results[PSN_APPLY] = PSNRET_INVALID;
    // A nonzero answer to PSN_QUERYCANCEL keeps the sheet open.
    pages[0].results[PSN_QUERYCANCEL] = 1;
    std::vector<int> at;
    std::vector<bool> applyEnabled;
    // Page takes a zero-based index, so 1 opens "two".
    user.ExpectSheet("Sheet")
        .Page(1)
        .Ok() // "two" is invalid: the sheet stays with "two" current
        .Call([&](uint32_t sheet, uint32_t) {
            at.push_back(Current(sheet));
            // From now on "two" accepts, so the Apply press further down can succeed.
            pages[1].results[PSN_APPLY] = PSNRET_NOERROR;
            applyEnabled.push_back(IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW)));
            SendMessage(sheet, PSM_CHANGED, 0, 0);
            applyEnabled.push_back(IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW)));
        })
        .Press(SheetButton::Apply)
        .Call([&](uint32_t sheet, uint32_t) {
            applyEnabled.push_back(IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW)));
            // Selects a page by its template number: 10000 is the first page, the one set to
            // refuse the cancel.
            SendMessage(sheet, PSM_SETCURSELID, 0, 10000);
            at.push_back(Current(sheet));
        })
        .Cancel() // "one" refuses
        .Call([&](uint32_t, uint32_t) { pages[0].results[PSN_QUERYCANCEL] = 0; })
        .Cancel();
    // The result is 0 because the sheet was cancelled in the end, even though an Apply had gone
    // through before.
    EXPECT_EQ(Show(false), 0);
    EXPECT_EQ(at, (std::vector<int> { 1, 0 }));
    // The Apply button is disabled at first, enabled by PSM_CHANGED and disabled again once the
    // changes are applied.
    EXPECT_EQ(applyEnabled, (std::vector<bool> { false, true, false }));
    // "three" is missing throughout: it was not opened, so it has no window and gets neither apply
    // nor reset. Before each round of apply the current page is asked through killactive.
    std::vector<std::string> expected = {
        "callback 2",
        "callback 1",
        "one init",
        "one setactive",
        "one killactive",
        "two init",
        "two setactive",
        "two killactive",
        "one apply(close)",
        "two apply(close)", // OK: invalid, stays
        "two killactive",
        "one apply(stay)",
        "two apply(stay)", // Apply
        "two killactive",
        "one setactive", // PSM_SETCURSELID
        "one querycancel", // refused
        "one querycancel",
        "one reset",
        "two reset",
    };
    EXPECT_EQ(log, expected);
    // The sheet took over the page handles and freed them on closing, including that of the page
    // it did not open.
    EXPECT_EQ(LivePropertySheetPageCount(), 0u);
}

TEST_F(Sheets, SheetsThatCannotShowReturnMinusOne)
{
    PROPSHEETHEADER h;
    SetLastError(0);
    EXPECT_EQ(PropertySheet(&h), -1); // no pages
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A number that did not come from CreatePropertySheetPage, so the sheet has to reject the
    // handle itself.
    HPROPSHEETPAGE bad = 0x12345;
    h.nPages = 1;
    h.phpage = &bad;
    EXPECT_EQ(PropertySheet(&h), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    PROPSHEETPAGE psp;
    psp.hInstance = instance;
    psp.pszTemplate = "NOSUCH";
    // Creating the page succeeds although its template does not exist; the lookup fails later,
    // when the sheet is to be shown.
    HPROPSHEETPAGE missing = CreatePropertySheetPage(&psp);
    h.phpage = &missing;
    EXPECT_EQ(PropertySheet(&h), -1);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_TRUE(DestroyPropertySheetPage(missing)); // the sheet never took it
    // None of the three failed attempts may leave a half-built window behind.
    EXPECT_EQ(LiveWindowCount(), 0u);
}

} // namespace
