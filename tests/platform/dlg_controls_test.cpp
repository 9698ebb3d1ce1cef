// Each control's messages and notifications, as tables: a step sends a message (or gives input),
// and the table says what it returns and what the parent is told.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/dlg_support.h"
#include "platform/win/kexres.h"

using namespace kexplat;

namespace {

// One row of a table. Run passes the control to act, compares what it returns with result, then
// compares everything the host recorded with told. The comparison is exact, so an empty told
// asserts that the parent heard nothing at all.
struct Step {
    const char* what;
    std::function<LRESULT(HWND control)> act;
    LRESULT result;
    std::vector<std::string> told; // what the parent heard, in order
};

// Gives every test a visible host dialog that writes down what its child controls tell it, as
// short strings. Tests create controls with Make and drive them with Run. The recording is shared
// by all children of the host, so a row can also catch a message from a control other than the one
// under test.
class Controls : public kextest::DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        InitCommonControls();
        DialogTemplate t;
        t.caption = "Controls";
        t.cx = 400;
        t.cy = 300;
        t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
        RegisterDialogTemplate(instance, "HOST", t);
        // The dialog procedure captures the fixture, so it can write to told and read refuseDelta.
        // It returns 0 for whatever it only records, which leaves the message to default handling.
        host = CreateDialogParam(
            instance, "HOST", 0,
            [this](HWND, uint32_t msg, WPARAM w, LPARAM l) -> intptr_t {
                // Written as "command id code". The low word of w is the control id and the high
                // word the notification code; the cast to int16_t makes a code with its top bit
                // set print as a negative number.
                if (msg == WM_COMMAND)
                    told.push_back(
                        "command " + std::to_string(LOWORD(w)) + " " + std::to_string(int16_t(HIWORD(w))));
                // Written as "notify id code", for example "notify 100 -102". The NMHDR is the
                // first part of every notification structure, which is why l can be cast again to
                // a larger type once the code is known.
                if (msg == WM_NOTIFY) {
                    auto* nm = reinterpret_cast<NMHDR*>(l);
                    told.push_back("notify " + std::to_string(nm->idFrom) + " " + std::to_string(nm->code));
                    // The control supplies the buffer, and cchTextMax bounds what is written to
                    // it. For item 2 the answer is "tip 2".
                    if (nm->code == LVN_GETINFOTIP) {
                        auto* tip = reinterpret_cast<NMLVGETINFOTIP*>(l);
                        std::snprintf(tip->pszText, size_t(tip->cchTextMax), "tip %d", tip->iItem);
                    }
                    // A dialog procedure's return value only says whether the message was handled,
                    // so the refusal itself goes through SetDialogMsgResult, and the comma
                    // expression then returns 1. The notification was recorded before this point,
                    // so a refused delta still appears in told.
                    if (nm->code == UDN_DELTAPOS && refuseDelta)
                        return SetDialogMsgResult(host, 1), 1;
                }
                // Written as "hscroll code position" or "vscroll code position", from the low and
                // high word of w. "hscroll 5 85" is code 5 at position 85.
                if (msg == WM_HSCROLL || msg == WM_VSCROLL)
                    told.push_back(std::string(msg == WM_HSCROLL ? "hscroll " : "vscroll ")
                        + std::to_string(LOWORD(w)) + " " + std::to_string(HIWORD(w)));
                return 0;
            },
            0);
        ASSERT_NE(host, 0u);
    }

    // Creates a visible child of the host. For a child window the menu argument of CreateWindowEx
    // carries the control id, and that id is what later appears in the recorded strings.
    HWND Make(const char* cls, int id, const char* text, uint32_t style, int x, int y, int cx, int cy)
    {
        return CreateWindowEx(
            0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, cx, cy, host, uint32_t(id), instance, nullptr);
    }

    // Plays the rows in order on one control. State carries over from row to row, so moving,
    // adding or removing a row can change what the later ones should expect. The ASSERT only
    // leaves Run, not the calling test.
    void Run(HWND control, const std::vector<Step>& steps)
    {
        ASSERT_NE(control, 0u);
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            // Cleared for each row, which also drops anything recorded while the control was being
            // created or set up outside the table.
            told.clear();
            EXPECT_EQ(s.act(control), s.result);
            // Lets injected input and queued messages arrive before told is compared. The result
            // was already taken from act by then, so a row whose result depends on injected input
            // has to pump inside act as well.
            PumpMessages();
            EXPECT_EQ(told, s.told);
        }
    }

    // Builds an act that sends one message. The arguments are copied when the table is built but
    // sent only when the row runs, so a pointer passed in l must stay valid until then; string
    // literals do.
    static std::function<LRESULT(HWND)> Send(uint32_t msg, WPARAM w = 0, LPARAM l = 0)
    {
        return [=](HWND c) { return SendMessage(c, msg, w, l); };
    }

    // The parent of every control from Make. The last test destroys it early to work with dialogs
    // of its own.
    HWND host = 0;
    std::vector<std::string> told;
    // While true, the host refuses up-down changes. One row turns it on and must turn it off
    // again, or later clicks on the arrows would be refused too.
    bool refuseDelta = false;
};

TEST_F(Controls, Buttons)
{
    HWND check = Make(WC_BUTTON, 10, "Check", BS_AUTOCHECKBOX | WS_TABSTOP, 10, 10, 120, 20);
    // The rows follow one box through its states: set to checked, toggled off by BM_CLICK, set to
    // indeterminate but read back as checked, then toggled off by the mouse. Only the clicks are
    // told to the parent; BM_SETCHECK is silent.
    Run(check,
        {
            { "starts unchecked", Send(BM_GETCHECK), BST_UNCHECKED, {} },
            { "BM_SETCHECK tells nobody", Send(BM_SETCHECK, BST_CHECKED), 0, {} },
            { "checked", Send(BM_GETCHECK), BST_CHECKED, {} },
            { "a click toggles, then BN_CLICKED", Send(BM_CLICK), 0, { "command 10 0" } },
            { "unchecked by the click", Send(BM_GETCHECK), BST_UNCHECKED, {} },
            { "indeterminate is not a state of a two-state box", Send(BM_SETCHECK, BST_INDETERMINATE), 0,
                {} },
            { "so it reads checked", Send(BM_GETCHECK), BST_CHECKED, {} },
            { "a mouse click",
                [](HWND c) {
                    // The result here is a plain 0. The effect of the click is checked by the next
                    // row, after Run has pumped.
                    InjectClick(c, POINT { 5, 5 });
                    return LRESULT(0);
                },
                0, { "command 10 0" } },
            { "unchecked again", Send(BM_GETCHECK), BST_UNCHECKED, {} },
            { "disabled: BM_CLICK does nothing",
                [](HWND c) {
                    // Nothing enables the box again, so this has to stay the last row of the
                    // table.
                    EnableWindow(c, false);
                    return SendMessage(c, BM_CLICK, 0, 0);
                },
                0, {} },
        });
    HWND tri = Make(WC_BUTTON, 11, "Three", BS_AUTO3STATE, 10, 40, 120, 20);
    // Each row clicks once and reads the state in the same act, walking the full cycle from
    // unchecked to checked, to indeterminate and back to unchecked, with one notification per
    // click.
    Run(tri,
        {
            { "click 1: checked",
                [](HWND c) {
                    SendMessage(c, BM_CLICK, 0, 0);
                    return SendMessage(c, BM_GETCHECK, 0, 0);
                },
                BST_CHECKED, { "command 11 0" } },
            { "click 2: indeterminate",
                [](HWND c) {
                    SendMessage(c, BM_CLICK, 0, 0);
                    return SendMessage(c, BM_GETCHECK, 0, 0);
                },
                BST_INDETERMINATE, { "command 11 0" } },
            { "click 3: unchecked",
                [](HWND c) {
                    SendMessage(c, BM_CLICK, 0, 0);
                    return SendMessage(c, BM_GETCHECK, 0, 0);
                },
                BST_UNCHECKED, { "command 11 0" } },
        });
    // WS_GROUP starts a group that runs until the next control carrying the style. Creation order
    // therefore decides membership: One and Two belong together, and the button made after them
    // opens a group of its own.
    HWND r1 = Make(WC_BUTTON, 21, "One", BS_AUTORADIOBUTTON | WS_GROUP, 10, 70, 100, 20);
    HWND r2 = Make(WC_BUTTON, 22, "Two", BS_AUTORADIOBUTTON, 10, 90, 100, 20);
    HWND other = Make(WC_BUTTON, 31, "Other group", BS_AUTORADIOBUTTON | WS_GROUP, 10, 110, 100, 20);
    // Checked in advance, so that the last row can show that clicks in the first group leave this
    // one alone.
    SendMessage(other, BM_SETCHECK, BST_CHECKED, 0);
    Run(r2,
        {
            { "auto radio checks itself",
                [](HWND c) {
                    SendMessage(c, BM_CLICK, 0, 0);
                    return SendMessage(c, BM_GETCHECK, 0, 0);
                },
                BST_CHECKED, { "command 22 0" } },
            { "and unchecks its group",
                [r1, r2](HWND) {
                    // Clicks One but reads Two, the control under test. The notification therefore
                    // carries id 21, not 22.
                    SendMessage(r1, BM_CLICK, 0, 0);
                    return SendMessage(r2, BM_GETCHECK, 0, 0);
                },
                BST_UNCHECKED, { "command 21 0" } },
            { "but not another group", [other](HWND) { return SendMessage(other, BM_GETCHECK, 0, 0); },
                BST_CHECKED, {} },
        });
    HWND push = Make(WC_BUTTON, 40, "Push", BS_PUSHBUTTON, 150, 10, 80, 24);
    // The test owns this bitmap and deletes it at the end. The table uses its handle to show that
    // BM_SETIMAGE returns the previous image, here none, and that BM_GETIMAGE returns the new one.
    HBITMAP bm = CreateCompatibleBitmap(0, 8, 8);
    Run(push,
        {
            { "a push button has no check", Send(BM_GETCHECK), 0, {} },
            { "BM_SETIMAGE returns the old image", Send(BM_SETIMAGE, IMAGE_BITMAP, LPARAM(bm)), 0, {} },
            { "BM_GETIMAGE", Send(BM_GETIMAGE, IMAGE_BITMAP), LPARAM(bm), {} },
            { "space key clicks",
                [](HWND c) {
                    // Keys go to the window with the focus, so the button needs it first. The
                    // press and the release together give a single click.
                    SetFocus(c);
                    InjectKey(VK_SPACE, true);
                    InjectKey(VK_SPACE, false);
                    return LRESULT(0);
                },
                0, { "command 40 0" } },
            { "WM_GETDLGCODE", Send(WM_GETDLGCODE), LRESULT(DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON), {} },
        });
    std::vector<uint32_t> drawn;
    HWND owner = Make(WC_BUTTON, 41, "Owner", BS_OWNERDRAW, 150, 40, 80, 24);
    // WM_DRAWITEM goes to the parent, so the host's window procedure is wrapped to see it.
    // Everything is still passed on to the previous procedure, which keeps the dialog and its
    // recording working.
    SetWindowProc(
        host, [prev = GetWindowProc(host), &drawn](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_DRAWITEM) {
                auto* d = reinterpret_cast<DRAWITEMSTRUCT*>(l);
                // Packs id and state into one number: control 41 with no state flags gives 41 *
                // 100 + 0 = 4100, and disabled adds ODS_DISABLED to that.
                drawn.push_back(d->CtlID * 100 + d->itemState);
            }
            return CallWindowProc(prev, h, m, w, l);
        });
    // UpdateWindow paints at once instead of waiting for the message loop. One paint before and
    // one after disabling should give exactly two draw requests, and an extra repaint would fail
    // the comparison below.
    UpdateWindow(owner);
    EnableWindow(owner, false);
    UpdateWindow(owner);
    EXPECT_EQ(drawn, (std::vector<uint32_t> { 4100, 4100 + ODS_DISABLED }));
    DeleteObject(bm);
}

TEST_F(Controls, Edit)
{
    // The table tracks one text through its rows: "12", "123", "12", "x", "xab". Each change to
    // this single-line edit is expected as the same pair of commands, 1024 and then 768, whether
    // it comes from code or from typing.
    HWND edit = Make(WC_EDIT, 50, "", WS_BORDER | ES_AUTOHSCROLL, 10, 10, 150, 22);
    Run(edit,
        {
            { "WM_SETTEXT notifies a single-line edit",
                [](HWND c) { return LRESULT(SetWindowText(c, "12")); }, 1,
                { "command 50 1024", "command 50 768" } },
            { "typing appends",
                [](HWND c) {
                    // Taking the focus is itself told to the parent, which is why this row has one
                    // command, 256, ahead of the usual pair.
                    SetFocus(c);
                    InjectChar('3');
                    return LRESULT(0);
                },
                0, { "command 50 256", "command 50 1024", "command 50 768" } },
            { "the text", [](HWND c) { return LRESULT(GetWindowText(c) == "123"); }, 1, {} },
            { "modified by typing", Send(EM_GETMODIFY), 1, {} },
            { "backspace",
                [](HWND c) {
                    // Character 8 is backspace. The pump inside the act is needed because the text
                    // is compared before Run does its own pumping.
                    InjectChar(8);
                    PumpMessages();
                    return LRESULT(GetWindowText(c) == "12");
                },
                1, { "command 50 1024", "command 50 768" } },
            { "select all, replace",
                [](HWND c) {
                    // From 0 to -1 selects the whole text. The replacement counts as one change,
                    // so only one pair of commands is expected, not one for the removal and
                    // another for the insertion.
                    SendMessage(c, EM_SETSEL, 0, -1);
                    SendMessage(c, EM_REPLACESEL, 0, LPARAM("x"));
                    return LRESULT(GetWindowText(c) == "x");
                },
                1, { "command 50 1024", "command 50 768" } },
            { "limit 3, typing past it stops",
                [](HWND c) {
                    // The text is "x", so a limit of 3 leaves room for two characters: "ab" goes
                    // in, "cdef" is dropped and the result is "xab". The parent hears of the
                    // change first and then of the limit, as command 1281.
                    SendMessage(c, EM_LIMITTEXT, 3, 0);
                    SendMessage(c, EM_REPLACESEL, 0, LPARAM("abcdef"));
                    return LRESULT(GetWindowText(c) == "xab");
                },
                1, { "command 50 1024", "command 50 768", "command 50 1281" } },
            { "read-only ignores typing",
                [](HWND c) {
                    // Only typing has been blocked by now; the text stays "xab" and the parent
                    // hears nothing.
                    SendMessage(c, EM_SETREADONLY, 1, 0);
                    InjectChar('z');
                    PumpMessages();
                    return LRESULT(GetWindowText(c) == "xab");
                },
                1, {} },
            { "WM_GETDLGCODE", Send(WM_GETDLGCODE),
                LRESULT(DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS), {} },
        });
    HWND number = Make(WC_EDIT, 51, "", ES_NUMBER, 10, 40, 150, 22);
    Run(number,
        {
            { "numbers only",
                [](HWND c) {
                    // Moving the focus here takes it from edit 50, so the first command in this
                    // row comes from that other control. The row depends on the previous table
                    // having left the focus there.
                    SetFocus(c);
                    // Five characters are typed but "a" and "-" are refused, leaving "123". Three
                    // accepted digits make three pairs of commands; the refused ones add nothing.
                    for (char ch : std::string("1a2-3"))
                        InjectChar(uint32_t(ch));
                    PumpMessages();
                    return LRESULT(GetWindowText(c) == "123");
                },
                1,
                { "command 50 512", "command 51 256", "command 51 1024", "command 51 768", "command 51 1024",
                    "command 51 768", "command 51 1024", "command 51 768" } },
        });
    // Unlike the single-line edit, this one stays silent when its text is set from code, but it
    // does report typing, as the Enter row shows.
    HWND multi = Make(WC_EDIT, 52, "", ES_MULTILINE | ES_WANTRETURN, 10, 70, 150, 60);
    Run(multi,
        {
            { "WM_SETTEXT does not notify a multi-line edit",
                [](HWND c) { return LRESULT(SetWindowText(c, "a")); }, 1, {} },
            { "Enter makes a new line",
                [](HWND c) {
                    SetFocus(c);
                    // Sent directly rather than injected, so it is handled before SendMessage
                    // returns and the line count can be read without pumping. "a" followed by a
                    // line break counts as two lines.
                    SendMessage(c, WM_CHAR, '\r', 0);
                    return SendMessage(c, EM_GETLINECOUNT, 0, 0);
                },
                2, { "command 51 512", "command 52 256", "command 52 1024", "command 52 768" } },
            { "wants all keys", Send(WM_GETDLGCODE),
                LRESULT(DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS | DLGC_WANTALLKEYS), {} },
        });
}

TEST_F(Controls, ComboBox)
{
    HWND combo = Make(WC_COMBOBOX, 60, "", CBS_DROPDOWNLIST, 10, 10, 150, 120);
    RECT r;
    GetWindowRect(combo, &r);
    EXPECT_EQ(r.Height(), 21); // closed; the template height is the open list's
    // After the inserts the list is box, point, Mitchell, at indexes 0, 1 and 2. The later rows
    // rely on that order: Mitchell is found at 2 and has a text length of 8. Failing calls return
    // CB_ERR, and selecting from code tells the parent nothing.
    Run(combo,
        {
            { "add", Send(CB_ADDSTRING, 0, LPARAM("point")), 0, {} },
            { "add", Send(CB_ADDSTRING, 0, LPARAM("Mitchell")), 1, {} },
            { "insert first", Send(CB_INSERTSTRING, 0, LPARAM("box")), 0, {} },
            { "insert past the end", Send(CB_INSERTSTRING, 9, LPARAM("x")), CB_ERR, {} },
            { "count", Send(CB_GETCOUNT), 3, {} },
            { "nothing selected", Send(CB_GETCURSEL), CB_ERR, {} },
            { "set the selection: no notification", Send(CB_SETCURSEL, 2), 2, {} },
            { "selection out of range clears it", Send(CB_SETCURSEL, 7), CB_ERR, {} },
            { "cleared", Send(CB_GETCURSEL), CB_ERR, {} },
            { "exact find ignores case", Send(CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM("MITCHELL")), 2, {} },
            { "exact find wants the whole text", Send(CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM("Mitch")),
                CB_ERR, {} },
            { "prefix find", Send(CB_FINDSTRING, WPARAM(-1), LPARAM("mit")), 2, {} },
            { "item data",
                [](HWND c) {
                    // Item data is kept per item and is separate from the text. Here item 1 gets
                    // it, and the row reads it back at once.
                    SendMessage(c, CB_SETITEMDATA, 1, 4242);
                    return SendMessage(c, CB_GETITEMDATA, 1, 0);
                },
                4242, {} },
            { "item text length", Send(CB_GETLBTEXTLEN, 2), 8, {} },
            { "data of a missing item", Send(CB_GETITEMDATA, 5), CB_ERR, {} },
            { "a click opens the list",
                [](HWND c) {
                    // The parent is told twice, since the combo box both gains the focus and opens
                    // its list.
                    InjectClick(c, POINT { 5, 5 });
                    return LRESULT(0);
                },
                0, { "command 60 3", "command 60 7" } },
            { "open", Send(CB_GETDROPPEDSTATE), 1, {} },
            { "a click on the second item is the final selection",
                [](HWND c) {
                    // The point is relative to the combo box but lies below it, in the open list:
                    // 21 for the closed box, 1 + 15 to get past the first item, and 5 into the
                    // second, so y is 42. That picks index 1, "point".
                    InjectClick(c, POINT { 10, 21 + 1 + 15 + 5 });
                    PumpMessages();
                    return SendMessage(c, CB_GETCURSEL, 0, 0);
                },
                1, { "command 60 1", "command 60 9", "command 60 8" } },
            { "down arrow selects the next and is final",
                [](HWND c) {
                    // The list is closed by now, so the arrow moves the selection from 1 to 2
                    // directly. The selection is told in the same order as for the mouse, but
                    // without the third command, because no list closes. Deleting item 0
                    // afterwards shifts the selection back to 1.
                    InjectKey(VK_DOWN, true);
                    InjectKey(VK_DOWN, false);
                    PumpMessages();
                    return SendMessage(c, CB_GETCURSEL, 0, 0);
                },
                2, { "command 60 1", "command 60 9" } },
            { "the text is the selected item", [](HWND c) { return LRESULT(GetWindowText(c) == "Mitchell"); },
                1, {} },
            { "delete", Send(CB_DELETESTRING, 0), 2, {} },
            { "the selection follows", Send(CB_GETCURSEL), 1, {} },
            { "reset", Send(CB_RESETCONTENT), CB_OKAY, {} },
            { "empty", Send(CB_GETCOUNT), 0, {} },
        });
    // This style has an edit field, so its text need not match an item. The one item added next
    // gives the arrow key something to choose.
    HWND editable = Make(WC_COMBOBOX, 62, "", CBS_DROPDOWN, 10, 70, 150, 120);
    SendMessage(editable, CB_ADDSTRING, 0, LPARAM("sRGB.icm"));
    Run(editable,
        {
            { "a drop-down takes typed text",
                [](HWND c) {
                    // The first command comes from combo box 60, which loses the focus. After that
                    // there is one pair, 6 and then 5, for each of the three keystrokes: "a",
                    // "ab", then "a" again after backspace.
                    SetFocus(c);
                    InjectChar('a');
                    InjectChar('b');
                    InjectChar(8);
                    PumpMessages();
                    return LRESULT(GetWindowText(c) == "a");
                },
                1,
                { "command 60 4", "command 62 3", "command 62 6", "command 62 5", "command 62 6",
                    "command 62 5", "command 62 6", "command 62 5" } },
            { "choosing an item sets its text",
                [](HWND c) {
                    // Nothing is selected while the text is the typed "a", so the arrow goes to
                    // the first item. Text set by a selection is not reported as an edit; only the
                    // two selection commands are expected.
                    InjectKey(VK_DOWN, true);
                    InjectKey(VK_DOWN, false);
                    PumpMessages();
                    return LRESULT(GetWindowText(c) == "sRGB.icm");
                },
                1, { "command 62 1", "command 62 9" } },
        });
    // CB_ADDSTRING returns the place the item was sorted to, not the end of the list: "b" goes to
    // 0, "A" goes before it at 0, and "c" goes after both at 2.
    HWND sorted = Make(WC_COMBOBOX, 61, "", CBS_DROPDOWNLIST | CBS_SORT, 10, 40, 150, 120);
    Run(sorted,
        {
            { "sorted add", Send(CB_ADDSTRING, 0, LPARAM("b")), 0, {} },
            { "sorted add before", Send(CB_ADDSTRING, 0, LPARAM("A")), 0, {} },
            { "sorted add after", Send(CB_ADDSTRING, 0, LPARAM("c")), 2, {} },
        });
}

TEST_F(Controls, ListView)
{
    // LVS_SHAREIMAGELISTS leaves the image list with its creator. The end of the test checks this
    // by counting the images after the view is gone, and so the test must destroy the list itself.
    HWND lv = Make(WC_LISTVIEW, 100, "", LVS_ICON | LVS_SHOWSELALWAYS | LVS_SHAREIMAGELISTS, 0, 0, 300, 300);
    HIMAGELIST il = ImageList_Create(32, 32, ILC_COLOR32, 0, 512);
    // Adds three solid 32 x 32 images, one for each item inserted below.
    for (uint32_t c : { 0xFF0000u, 0x00FF00u, 0x0000FFu })
        ImageList_AddPixels(il, std::vector<uint32_t>(32 * 32, c));
    // Returns an act, so the insert happens when the row runs. The LVITEM lives inside that act
    // and only has to last for the SendMessage call.
    auto insert = [](const char* text, int image) {
        return [=](HWND c) {
            LVITEM it;
            it.mask = LVIF_TEXT | LVIF_IMAGE;
            // An index past the end appends, so the three inserts return 0, 1 and 2.
            it.iItem = 1000;
            it.pszText = const_cast<char*>(text);
            it.iImage = image;
            return SendMessage(c, LVM_INSERTITEM, 0, LPARAM(&it));
        };
    };
    // LVM_SETITEMSTATE takes the item from WPARAM and looks at state and stateMask only, so mask
    // is not filled in. The stateMask limits the change to the selected bit.
    auto select = [](int i) {
        return [=](HWND c) {
            LVITEM it;
            it.state = LVIS_SELECTED;
            it.stateMask = LVIS_SELECTED;
            return SendMessage(c, LVM_SETITEMSTATE, WPARAM(i), LPARAM(&it));
        };
    };
    // The rows build a layout that the later mouse points depend on. Spacing 117 x 142 in a view
    // 300 wide fits two items to a row, 234 pixels, while a third would need 351, so item 2 starts
    // the second row at (0, 142). Changing the size or spacing means reworking those points.
    Run(lv,
        {
            { "4097 LVM_SETBKCOLOR", Send(4097, 0, 0x02808080), 1, {} },
            { "4132 LVM_SETTEXTCOLOR", Send(4132, 0, 0x02000000), 1, {} },
            { "image list", Send(LVM_SETIMAGELIST, LVSIL_NORMAL, LPARAM(il)), 0, {} },
            { "insert", insert("Pag 1/3", 0), 0, { "notify 100 -102" } },
            { "insert", insert("Pag 2/3", 1), 1, { "notify 100 -102" } },
            { "insert", insert("Pag 3/3", 2), 2, { "notify 100 -102" } },
            { "4100 LVM_GETITEMCOUNT", Send(4100), 3, {} },
            { "4143 LVM_SETITEMCOUNT", Send(4143, 100), 1, {} },
            { "4146 LVM_GETSELECTEDCOUNT", Send(4146), 0, {} },
            { "select", select(1), 1, { "notify 100 -100", "notify 100 -101" } },
            { "selected count", Send(4146), 1, {} },
            { "next selected", Send(LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED), 1, {} },
            { "4135 LVM_GETTOPINDEX in icon view", Send(4135), 0, {} },
            { "spacing", Send(LVM_SETICONSPACING, 0, MAKELPARAM(117, 142)), LRESULT(MAKELONG(75, 66)), {} },
            { "arrange from the left", Send(LVM_ARRANGE, LVA_ALIGNLEFT), 1, {} },
            { "item 1 below item 0",
                [](HWND c) {
                    POINT p;
                    SendMessage(c, LVM_GETITEMPOSITION, 1, LPARAM(&p));
                    // Packs the position into one number as x * 1000 + y. Arranged from the left,
                    // items run downwards, and item 1 at (0, 142) gives 142.
                    return LRESULT(p.x * 1000 + p.y);
                },
                142, {} },
            { "arrange from the top", Send(LVM_ARRANGE, LVA_ALIGNTOP), 1, {} },
            { "item 1 right of item 0",
                [](HWND c) {
                    POINT p;
                    SendMessage(c, LVM_GETITEMPOSITION, 1, LPARAM(&p));
                    // With the same packing, item 1 at (117, 0) gives 117000, so the items now run
                    // across.
                    return LRESULT(p.x * 1000 + p.y);
                },
                117000, {} },
            { "hit test on item 2's icon (second row)",
                [](HWND c) {
                    LVHITTESTINFO ht;
                    // The middle of the first column and 10 pixels into the second row, so (58,
                    // 152), which is over item 2's icon.
                    ht.pt = POINT { 117 / 2, 142 + 10 };
                    LRESULT r = SendMessage(c, LVM_HITTEST, 0, LPARAM(&ht));
                    // Packs index and flags together: item 2 with flag 2 gives 202. In the next
                    // row a miss returns -1 with flag 1, so -1 * 100 + 1 = -99.
                    return r * 100 + LRESULT(ht.flags);
                },
                LRESULT(2 * 100 + 2), {} },
            { "hit test on nothing",
                [](HWND c) {
                    LVHITTESTINFO ht;
                    ht.pt = POINT { 290, 290 };
                    LRESULT r = SendMessage(c, LVM_HITTEST, 0, LPARAM(&ht));
                    return r * 100 + LRESULT(ht.flags);
                },
                LRESULT(-99), {} },
            { "click on item 0: selection moves, then NM_CLICK",
                [](HWND c) {
                    // Item 1 was selected by an earlier row. Moving the selection changes two
                    // items, and each gets a changing and a changed notification, so two pairs
                    // come before the click itself.
                    InjectClick(c, POINT { 117 / 2, 10 });
                    return LRESULT(0);
                },
                0,
                { "notify 100 -100", "notify 100 -101", "notify 100 -100", "notify 100 -101",
                    "notify 100 -2" } },
            { "double click: NM_DBLCLK and activation",
                [](HWND c) {
                    // Item 0 is already selected, so no selection pairs are expected, only the
                    // click, the double click and the activation, in that order.
                    InjectDoubleClick(c, POINT { 117 / 2, 10 });
                    return LRESULT(0);
                },
                0, { "notify 100 -2", "notify 100 -3", "notify 100 -114" } },
            { "right click: NM_RCLICK",
                [](HWND c) {
                    // The right button moves the selection too, from item 0 to item 1 at (175,
                    // 10), and so again brings two pairs before NM_RCLICK.
                    InjectClick(c, POINT { 117 + 117 / 2, 10 }, true);
                    return LRESULT(0);
                },
                0,
                { "notify 100 -100", "notify 100 -101", "notify 100 -100", "notify 100 -101",
                    "notify 100 -5" } },
            { "a drag from item 1 begins LVN_BEGINDRAG",
                [](HWND c) {
                    InjectMouseClient(c, MouseAction::LeftDown, POINT { 117 + 117 / 2, 10 });
                    // Moves 20 pixels in each direction with the button held, from (175, 10) to
                    // (195, 30). Item 1 is already selected, so the start of the drag is the only
                    // thing told; the release does not count as a click.
                    InjectMouseClient(c, MouseAction::Move, POINT { 117 + 117 / 2 + 20, 30 });
                    InjectMouseClient(c, MouseAction::LeftUp, POINT { 117 + 117 / 2 + 20, 30 });
                    return LRESULT(0);
                },
                0, { "notify 100 -109" } },
            { "info tips are asked for on hover",
                [](HWND c) {
                    // The first value is the mask of styles to change and the second their new
                    // state, so other extended styles are left alone. The pointer then rests on
                    // item 2, and the host's own procedure fills in the tip text.
                    SendMessage(c, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP, LVS_EX_INFOTIP);
                    InjectMouseClient(c, MouseAction::Move, POINT { 117 / 2, 142 + 10 });
                    return LRESULT(0);
                },
                0, { "notify 100 -157" } },
            { "4105 LVM_DELETEALLITEMS", Send(4105), 1,
                { "notify 100 -104", "notify 100 -103", "notify 100 -103", "notify 100 -103" } },
            { "empty", Send(4100), 0, {} },
        });
    auto state = GetControlState(host, 100);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, "listview");
    // The drag image of an item.
    SendMessage(lv, LVM_INSERTITEM, 0, [] {
        static LVITEM it;
        it.mask = LVIF_TEXT | LVIF_IMAGE;
        it.pszText = const_cast<char*>("x");
        it.iImage = 2;
        return LPARAM(&it);
    }());
    POINT ul;
    // The view creates a new image list for the drag and hands it to the caller, who destroys it
    // below. It holds a single image, whatever the size of the view's own list.
    HIMAGELIST drag = HIMAGELIST(SendMessage(lv, LVM_CREATEDRAGIMAGE, 0, LPARAM(&ul)));
    ASSERT_NE(drag, 0u);
    EXPECT_EQ(ImageList_GetImageCount(drag), 1);
    // The last two values are the hot spot inside the image. The drag position is the pointer
    // minus the hot spot, so after the move to (70, 80) it is (70 - 5, 80 - 6) = (65, 74).
    EXPECT_TRUE(ImageList_BeginDrag(drag, 0, 5, 6));
    EXPECT_TRUE(ImageList_DragEnter(lv, 50, 60));
    EXPECT_TRUE(ImageList_DragMove(70, 80));
    ImageListDragState ds = ImageList_GetDragState();
    EXPECT_TRUE(ds.dragging && ds.entered);
    EXPECT_EQ(ds.position, (POINT { 65, 74 }));
    // Leaving the window and ending the drag come before the drag image is destroyed.
    ImageList_DragLeave(lv);
    ImageList_EndDrag();
    EXPECT_FALSE(ImageList_GetDragState().dragging);
    ImageList_Destroy(drag);
    // The view goes first and its image list second, so that the count in between can show that
    // the list survived. With both lists destroyed by the test, no image list may remain alive.
    DestroyWindow(lv);
    EXPECT_EQ(ImageList_GetImageCount(il), 3); // shared: not destroyed with the view
    ImageList_Destroy(il);
    EXPECT_EQ(LiveImageListCount(), 0u);
}

TEST_F(Controls, TreeView)
{
    HWND tree = Make(WC_TREEVIEW, 400, "", TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT, 0, 0, 200, 200);
    // Unlike the list view's helper, this one inserts at once and returns the new item's handle,
    // because later inserts need it as their parent and the table compares against it.
    auto insert = [&](HTREEITEM parent, const char* text, LPARAM param) {
        TVINSERTSTRUCT is;
        is.hParent = parent;
        is.item.mask = TVIF_TEXT | TVIF_PARAM;
        is.item.pszText = const_cast<char*>(text);
        is.item.lParam = param;
        return HTREEITEM(SendMessage(tree, TVM_INSERTITEM, 0, LPARAM(&is)));
    };
    // Builds sys with the children cms and dev, and flags below cms. Four items in all, with cms
    // and its child forming the branch that is deleted later.
    HTREEITEM sys = insert(TVI_ROOT, "sys", 1);
    HTREEITEM cms = insert(sys, "cms", 2);
    HTREEITEM flags = insert(cms, "flags", 3);
    HTREEITEM dev = insert(sys, "dev", 4);
    // The rows move the selection from flags up to cms and then delete that branch, so each relies
    // on the one before. Selecting tells the parent twice, but selecting the current item again is
    // silent and still returns 1.
    Run(tree,
        {
            { "count", Send(TVM_GETCOUNT), 4, {} },
            { "root", Send(TVM_GETNEXTITEM, TVGN_ROOT), LRESULT(sys), {} },
            { "child", Send(TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(sys)), LRESULT(cms), {} },
            { "next", Send(TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(cms)), LRESULT(dev), {} },
            { "parent", Send(TVM_GETNEXTITEM, TVGN_PARENT, LPARAM(flags)), LRESULT(cms), {} },
            { "select: changing, then changed", Send(TVM_SELECTITEM, TVGN_CARET, LPARAM(flags)), 1,
                { "notify 400 -401", "notify 400 -402" } },
            { "the caret", Send(TVM_GETNEXTITEM, TVGN_CARET), LRESULT(flags), {} },
            { "selecting made it visible",
                [&](HWND) {
                    TVITEM it;
                    it.mask = TVIF_STATE;
                    it.hItem = cms;
                    // The expanded bit is the only one asked for. Nothing expanded cms explicitly,
                    // so finding the bit set shows that selecting its child opened it.
                    it.stateMask = TVIS_EXPANDED;
                    SendMessage(tree, TVM_GETITEM, 0, LPARAM(&it));
                    return LRESULT(it.state);
                },
                TVIS_EXPANDED, {} },
            { "the same item again tells nobody", Send(TVM_SELECTITEM, TVGN_CARET, LPARAM(flags)), 1, {} },
            { "up arrow selects by keyboard",
                [](HWND c) {
                    // Moves from flags to the visible item above it, which is its parent cms. The
                    // change is told just as it is for a selection made from code.
                    SetFocus(c);
                    InjectKey(VK_UP, true);
                    InjectKey(VK_UP, false);
                    return LRESULT(0);
                },
                0, { "notify 400 -401", "notify 400 -402" } },
            { "now cms", Send(TVM_GETNEXTITEM, TVGN_CARET), LRESULT(cms), {} },
            { "image list", Send(TVM_SETIMAGELIST, TVSIL_NORMAL, 0), 0, {} },
            { "delete a branch", Send(TVM_DELETEITEM, 0, LPARAM(cms)), 1,
                { "notify 400 -409", "notify 400 -409" } },
            { "two left", Send(TVM_GETCOUNT), 2, {} },
            { "the selection went with it", Send(TVM_GETNEXTITEM, TVGN_CARET), 0, {} },
        });
    // By now cms and flags are gone: deleting the branch gave one notification for each of them,
    // and the caret, which was on cms, became 0. In the item list two leading spaces mark a child,
    // so dev still hangs below sys.
    auto state = GetControlState(host, 400);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->items, (std::vector<std::string> { "sys", "  dev" }));
}

TEST_F(Controls, TrackbarProgressUpDownAnimation)
{
    HWND tb = Make(TRACKBAR_CLASS, 120, "", TBS_AUTOTICKS, 0, 0, 220, 30);
    // The rows share one position: clamped from 500 to 200, dragged to 85, one line up to 84, then
    // one page down to 89. The last step uses the page size of 5 set earlier; that row returns 20,
    // the size it replaced.
    Run(tb,
        {
            { "range", Send(TBM_SETRANGE, 1, MAKELPARAM(32, 200)), 0, {} },
            { "min", Send(TBM_GETRANGEMIN), 32, {} },
            { "max", Send(TBM_GETRANGEMAX), 200, {} },
            { "position clamps",
                [](HWND c) {
                    SendMessage(c, TBM_SETPOS, 1, 500);
                    return SendMessage(c, TBM_GETPOS, 0, 0);
                },
                200, {} },
            { "page size", Send(TBM_SETPAGESIZE, 0, 5), 20, {} },
            { "thumb length",
                [](HWND c) {
                    SendMessage(c, TBM_SETTHUMBLENGTH, 35, 0);
                    return SendMessage(c, TBM_GETTHUMBLENGTH, 0, 0);
                },
                35, {} },
            { "a drag: track, position, end", [](HWND c) { return LRESULT(DragTrackbarThumb(c, 85)); }, 1,
                { "hscroll 5 85", "hscroll 4 85", "hscroll 8 0" } },
            { "keys: line up then end track",
                [](HWND c) {
                    // Keys need the focus. Their scroll messages carry 0 as the position, unlike
                    // those of a drag, so the row reads the position from the trackbar instead.
                    SetFocus(c);
                    InjectKey(VK_LEFT, true);
                    InjectKey(VK_LEFT, false);
                    PumpMessages();
                    return SendMessage(c, TBM_GETPOS, 0, 0);
                },
                84, { "hscroll 0 0", "hscroll 8 0" } },
            { "page down",
                [](HWND c) {
                    InjectKey(VK_NEXT, true);
                    InjectKey(VK_NEXT, false);
                    PumpMessages();
                    return SendMessage(c, TBM_GETPOS, 0, 0);
                },
                89, { "hscroll 3 0", "hscroll 8 0" } },
        });
    HWND vert = Make(TRACKBAR_CLASS, 121, "", TBS_VERT, 250, 0, 30, 200);
    // TBS_VERT changes the message to WM_VSCROLL, while the codes and their order stay the same as
    // for the horizontal one. No range is set here.
    Run(vert,
        {
            { "a vertical trackbar scrolls vertically",
                [](HWND c) { return LRESULT(DragTrackbarThumb(c, 10)); }, 1,
                { "vscroll 5 10", "vscroll 4 10", "vscroll 8 0" } },
            { "a mouse drag of the thumb",
                [](HWND c) {
                    RECT t;
                    // Read after the first row has moved the thumb to 10, so that the press lands
                    // on its middle wherever it is now.
                    SendMessage(c, TBM_GETTHUMBRECT, 0, LPARAM(&t));
                    InjectMouseClient(
                        c, MouseAction::LeftDown, POINT { (t.left + t.right) / 2, (t.top + t.bottom) / 2 });
                    // The control is 200 high, so the drag ends 8 pixels above its bottom edge, at
                    // y = 192. That should bring the thumb to the end of the range, 100.
                    InjectMouseClient(c, MouseAction::Move, POINT { (t.left + t.right) / 2, 200 - 8 });
                    InjectMouseClient(c, MouseAction::LeftUp, POINT { (t.left + t.right) / 2, 200 - 8 });
                    PumpMessages();
                    return SendMessage(c, TBM_GETPOS, 0, 0);
                },
                100, { "vscroll 5 100", "vscroll 4 100", "vscroll 8 0" } },
        });
    HWND pb = Make(PROGRESS_CLASS, 130, "", 0, 0, 210, 200, 16);
    // Setters return the value they replace: the range row gets the old 0 to 100, the position row
    // 0, and the delta row 3 while the position moves on to 5.
    Run(pb,
        {
            { "range 0..10 returns the old", Send(PBM_SETRANGE, 0, MAKELPARAM(0, 10)),
                LRESULT(MAKELONG(0, 100)), {} },
            { "position returns the old", Send(PBM_SETPOS, 4), 0, {} },
            { "step it",
                [](HWND c) {
                    // Starting from 4, one step of 3 gives 7.
                    SendMessage(c, PBM_SETSTEP, 3, 0);
                    SendMessage(c, PBM_STEPIT, 0, 0);
                    return SendMessage(c, PBM_GETPOS, 0, 0);
                },
                7, {} },
            { "past the end it starts over",
                [](HWND c) {
                    // From 7 the first step reaches 10, the end of the range, and the second
                    // passes it and wraps round to 3. Stepping wraps, but PBM_SETPOS clamps, as
                    // the last row shows with 99 becoming 10.
                    SendMessage(c, PBM_STEPIT, 0, 0);
                    SendMessage(c, PBM_STEPIT, 0, 0);
                    return SendMessage(c, PBM_GETPOS, 0, 0);
                },
                3, {} },
            { "delta", Send(PBM_DELTAPOS, 2), 3, {} },
            { "position clamps",
                [](HWND c) {
                    SendMessage(c, PBM_SETPOS, 99, 0);
                    return SendMessage(c, PBM_GETPOS, 0, 0);
                },
                10, {} },
        });
    // UDS_AUTOBUDDY takes the control that comes just before the up-down as its buddy, so this
    // edit must be created immediately ahead of it. Its text "5" is also where the starting
    // position comes from.
    HWND buddy = Make(WC_EDIT, 140, "5", WS_BORDER, 0, 230, 80, 22);
    HWND ud = Make(UPDOWN_CLASS, 141, "", UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_ALIGNRIGHT, 80, 230, 16, 22);
    told.clear();
    Run(ud,
        {
            { "the buddy is the control before", Send(UDM_GETBUDDY), LRESULT(buddy), {} },
            { "range", Send(UDM_SETRANGE32, 0, 6), 0, {} },
            { "position from the buddy's text", Send(UDM_GETPOS32), 5, {} },
            { "up: delta, buddy text, scroll",
                [](HWND c) {
                    // Near the top of a control 22 high, so this is the up arrow. The position
                    // goes from 5 to 6: the parent is asked first, then the buddy's text changes
                    // with its usual two commands, then the scroll messages follow.
                    InjectClick(c, POINT { 3, 2 });
                    return LRESULT(0);
                },
                0,
                { "notify 141 -722", "command 140 1024", "command 140 768", "vscroll 4 6", "vscroll 8 6" } },
            { "clamped at the top",
                [](HWND c) {
                    // At the top of the range the position stays 6, yet the full sequence is still
                    // expected, the same as for a click that moved it.
                    InjectClick(c, POINT { 3, 2 });
                    PumpMessages();
                    return SendMessage(c, UDM_GETPOS32, 0, 0);
                },
                6,
                { "notify 141 -722", "command 140 1024", "command 140 768", "vscroll 4 6", "vscroll 8 6" } },
            { "a refused delta changes nothing",
                [this](HWND c) {
                    // The flag has to stay set until the click has been handled, so it is cleared
                    // only after the pump. The point near the bottom is the down arrow; the parent
                    // is asked, says no, and neither the buddy nor the scroll messages follow.
                    refuseDelta = true;
                    InjectClick(c, POINT { 3, 20 });
                    PumpMessages();
                    refuseDelta = false;
                    return SendMessage(c, UDM_GETPOS32, 0, 0);
                },
                6, { "notify 141 -722" } },
        });
    EXPECT_EQ(GetWindowText(buddy), "6");
    // Three 8 x 8 frames of 64 pixels each, shown for 50 ms. Only resource 7000 is registered, so
    // 7001 can serve as the missing one in the table.
    AnimationResource anim;
    anim.width = anim.height = 8;
    anim.frameMs = 50;
    for (uint32_t c : { 0x000000u, 0x808080u, 0xFFFFFFu })
        anim.frames.push_back(std::vector<uint32_t>(64, c));
    ASSERT_TRUE(RegisterAnimation(instance, 7000, anim));
    HWND av = Make(ANIMATE_CLASS, 6230, "", ACS_CENTER, 300, 230, 40, 40);
    // The animation is opened again after the failed attempt, so the play rows do not depend on
    // what a failed open leaves behind. In ACM_PLAY the first value is the repeat count, with -1
    // for endless, and the pair gives the first and last frame, with -1 for the last one there is.
    Run(av,
        {
            { "open an animation resource", Send(ACM_OPEN, WPARAM(instance), LPARAM(MAKEINTRESOURCE(7000))),
                1, {} },
            { "a missing one", Send(ACM_OPEN, WPARAM(instance), LPARAM(MAKEINTRESOURCE(7001))), 0, {} },
            { "reopen", Send(ACM_OPEN, WPARAM(instance), LPARAM(MAKEINTRESOURCE(7000))), 1, {} },
            { "the first frame only", Send(ACM_PLAY, 1, MAKELPARAM(0, 0)), 1, {} },
            { "play endlessly", Send(ACM_PLAY, WPARAM(-1), MAKELPARAM(0, -1)), 1, { "command 6230 1" } },
            { "stop", Send(ACM_STOP), 1, { "command 6230 2" } },
        });
}

TEST_F(Controls, StaticsAndTheirColourMessage)
{
    int asked = 0;
    HBRUSH yellow = CreateSolidBrush(0xDCFFFF);
    // A static asks its parent for colours, so the host's procedure is wrapped to answer. Only
    // control 250 gets the brush; the rest goes to the previous procedure, which also keeps the
    // recording alive for the click at the end.
    SetWindowProc(host,
        [prev = GetWindowProc(host), &asked, yellow](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_CTLCOLORSTATIC && GetDlgCtrlID(HWND(l)) == 250) {
                ++asked;
                // Without this the text would be drawn on its own background colour instead of on
                // the brush.
                SetBkMode(HDC(w), TRANSPARENT);
                return LRESULT(yellow);
            }
            return CallWindowProc(prev, h, m, w, l);
        });
    HWND info = Make(WC_STATIC, 250, "\r\nDefault colorspaces", SS_LEFT, 10, 10, 200, 60);
    // Paints at once, so the count below covers a single paint: one paint, one question.
    UpdateWindow(info);
    EXPECT_EQ(asked, 1);
    Picture p = GetWindowPicture(info, true);
    // The point lies near the lower right corner of a 200 x 60 control, away from the text, so it
    // shows the brush and not a letter.
    EXPECT_EQ(p.ColourAt(190, 55), COLORREF(0xDCFFFF)); // the page's brush fills the static
    HWND frame = Make(WC_STATIC, 300, "", SS_BLACKFRAME, 10, 80, 50, 50);
    UpdateWindow(frame);
    // The corner pixel is part of the frame itself.
    EXPECT_EQ(GetWindowPicture(frame, true).ColourAt(0, 0), GetSysColor(COLOR_WINDOWFRAME));
    // SS_NOTIFY makes a static report clicks; this one is expected as code 0.
    HWND notify = Make(WC_STATIC, 301, "click me", SS_NOTIFY, 10, 140, 80, 20);
    told.clear();
    InjectClick(notify, POINT { 3, 3 });
    PumpMessages();
    EXPECT_EQ(told, std::vector<std::string> { "command 301 0" });
    // The static that uses the brush is destroyed before the brush is.
    DestroyWindow(info);
    DeleteObject(yellow);
}

// A parent that closes its dialog on the first word from a control (as a dialog does when a
// button or a final selection ends it) destroys the control inside its own handling; the control
// must finish that handling safely (run under the address sanitizer to see a fault).
TEST_F(Controls, AControlDestroyedByItsOwnNotificationFinishesSafely)
{
    auto items = [](HWND c) {
        SendMessage(c, CB_ADDSTRING, 0, LPARAM("a"));
        SendMessage(c, CB_ADDSTRING, 0, LPARAM("b"));
    };
    auto icons = [](HWND c) {
        LVITEM it {};
        it.mask = LVIF_TEXT;
        it.pszText = const_cast<char*>("x");
        SendMessage(c, LVM_INSERTITEM, 0, LPARAM(&it));
        SendMessage(c, LVM_INSERTITEM, 0, LPARAM(&it));
    };
    auto nodes = [](HWND c) {
        TVINSERTSTRUCT is {};
        is.item.mask = TVIF_TEXT;
        is.item.pszText = const_cast<char*>("a");
        SendMessage(c, TVM_INSERTITEM, 0, LPARAM(&is));
        SendMessage(c, TVM_INSERTITEM, 0, LPARAM(&is));
    };
    // Returns an act for one key, so that the table can reuse it for the button, the combo box,
    // the trackbar and the tree.
    auto key = [](int vk) {
        return [vk](HWND c) {
            SetFocus(c);
            InjectKey(vk, true);
            InjectKey(vk, false);
        };
    };
    // Both points lie inside the 150 x 120 size that every control gets in the loop below.
    auto drag = [](HWND c) {
        InjectMouseClient(c, MouseAction::LeftDown, POINT { 50, 10 });
        InjectMouseClient(c, MouseAction::Move, POINT { 90, 80 });
        InjectMouseClient(c, MouseAction::LeftUp, POINT { 90, 80 });
    };
    auto click = [](HWND c) { InjectClick(c, POINT { 5, 5 }); };
    // One control to be destroyed by its own notification. The optional fill prepares it and may
    // be null; act then does something the parent is told about.
    struct Case {
        const char* cls;
        uint32_t style;
        std::function<void(HWND)> fill, act;
    };
    const std::vector<Case> cases = {
        { "BUTTON", BS_PUSHBUTTON, nullptr, click },
        { "BUTTON", BS_AUTOCHECKBOX, nullptr, key(VK_SPACE) },
        { "EDIT", 0, nullptr,
            [](HWND c) {
                // An edit reports gaining the focus, so the dialog may already be closing before
                // the character is typed.
                SetFocus(c);
                InjectChar('a');
            } },
        { "EDIT", 0, nullptr, [](HWND c) { SetWindowText(c, "abc"); } },
        { "COMBOBOX", CBS_DROPDOWNLIST, items, key(VK_DOWN) },
        { "COMBOBOX", CBS_DROPDOWNLIST, items,
            [](HWND c) {
                InjectClick(c, POINT { 5, 5 });
                PumpMessages();
                InjectClick(c, POINT { 10, 21 + 1 + 15 + 5 });
            } },
        { TRACKBAR_CLASS, 0, nullptr, drag },
        { TRACKBAR_CLASS, 0, nullptr, key(VK_RIGHT) },
        { UPDOWN_CLASS, 0, nullptr,
            [](HWND c) {
                InjectClick(c, POINT { 3, 3 });
            } },
        { "SysListView32", LVS_ICON, icons,
            [](HWND c) {
                InjectClick(c, POINT { 50, 10 });
            } },
        { "SysListView32", LVS_ICON, icons,
            [](HWND c) {
                InjectDoubleClick(c, POINT { 50, 10 });
            } },
        { "SysListView32", LVS_ICON, icons, drag },
        { "SysListView32", LVS_ICON, icons, [](HWND c) { SendMessage(c, LVM_DELETEALLITEMS, 0, 0); } },
        { "SysTreeView32", 0, nodes, key(VK_DOWN) },
    };
    // The host goes first so that the live window count can reach 0 after each case. Its template
    // stays registered and is used again for the dialogs below.
    DestroyWindow(host);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].cls) + " case " + std::to_string(i));
        HWND dialog = CreateDialogParam(
            instance, "HOST", 0,
            [](HWND h, uint32_t msg, WPARAM, LPARAM) -> intptr_t {
                // Any kind of message that a control sends to its parent closes the dialog from
                // inside the handler. The control that sent it is a child, so it is destroyed
                // while its own code is still on the stack.
                if (msg == WM_COMMAND || msg == WM_NOTIFY || msg == WM_HSCROLL || msg == WM_VSCROLL) {
                    DestroyWindow(h);
                    return 1;
                }
                return 0;
            },
            0);
        ASSERT_NE(dialog, 0u);
        HWND c = CreateWindowEx(0, cases[i].cls, "t", WS_CHILD | WS_VISIBLE | WS_TABSTOP | cases[i].style, 0,
            0, 150, 120, dialog, 900, instance, nullptr);
        ASSERT_NE(c, 0u);
        if (cases[i].fill)
            cases[i].fill(c);
        // Filling can itself notify, as inserting into a list view does, and so close the dialog.
        // act is then skipped, since there is no window left to work on.
        if (IsWindow(c))
            cases[i].act(c);
        PumpMessages();
        // A control that is still alive here never told its parent anything, so this also checks
        // that every case really produced a notification.
        EXPECT_FALSE(IsWindow(c));
        DestroyWindow(dialog);
        // Nothing may be left over from this case, or the next one would start with a wrong count.
        EXPECT_EQ(LiveWindowCount(), 0u);
    }
}

} // namespace
