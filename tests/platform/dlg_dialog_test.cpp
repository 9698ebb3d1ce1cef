// Dialogs from templates driven by the scripted user: the procedure protocol, the modal loop,
// OK and Cancel, keyboard navigation, owner disabling, message boxes as windows, and a picture.
#include <gtest/gtest.h>

#include <vector>

#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/dlg_support.h"

using namespace kexplat;

namespace {

// Each test queues input on a scripted user and then opens a dialog or message box; the queued
// actions run while that modal call pumps messages, so the script has to be in place before the
// call. The fixture registers one template, TESTDLG, and hands out a procedure that fills its
// controls, logs the notifications it gets and copies the control values into fixture members at
// OK. Assertions after the call read those members, because the dialog's windows are gone by then.
// Tests about failures construct a second user with its own failure handler, so that an expected
// failure becomes a string to check.
class DialogFixture : public kextest::DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        // The template below holds a trackbar, which is a common control, so its window class has
        // to be registered before a dialog is created from the template.
        InitCommonControls();
        DialogTemplate t;
        t.caption = "Test dialog";
        t.cx = 320;
        t.cy = 200;
        // The order of the items matters. Tab follows it, and the mnemonic of "&Name:" goes to the
        // edit box because that is the next control. WS_GROUP on 103 opens the radio group and
        // WS_GROUP on 105 closes it, so the arrow keys move between 103 and 104 and go no further.
        t.items = {
            Label(-1, "&Name:", 10, 12, 60, 16),
            EditBox(101, 80, 10, 140, 22),
            CheckBox(102, "&Calibrated", 10, 40, 140, 18),
            GroupBox(-1, "Mode", 160, 36, 150, 60),
            RadioButton(103, "&Small", 170, 52, 120, 18, WS_GROUP | WS_TABSTOP),
            RadioButton(104, "&Big", 170, 72, 120, 18),
            ComboList(105, 10, 104, 140, 120, WS_GROUP),
            Control(TRACKBAR_CLASS, 106, "", WS_TABSTOP | TBS_AUTOTICKS, 10, 134, 200, 30),
            DefPushButton(IDOK, "OK", 150, 168, 75, 23, WS_GROUP),
            PushButton(IDCANCEL, "Cancel", 235, 168, 75, 23),
        };
        RegisterDialogTemplate(instance, "TESTDLG", t);
    }

    // The procedure under test: fills the controls at WM_INITDIALOG, reads them at OK.
    DLGPROC Proc()
    {
        // The procedure captures the fixture itself, so whatever a dialog does ends up in the
        // members below. Several dialogs in one test share them, and a value from an earlier run
        // stays until it is overwritten or reset.
        return [this](HWND h, uint32_t msg, WPARAM w, LPARAM l) -> intptr_t {
            switch (msg) {
            case WM_INITDIALOG:
                // This is the last argument of DialogBoxParam, passed through unchanged; the first
                // test sends 77.
                initParam = l;
                // Setting the text already raises EN_UPDATE and EN_CHANGE, so the command log has
                // two entries before the user does anything.
                SetDlgItemText(h, 101, "start");
                for (const char* s : { "Alpha", "Beta", "Gamma" })
                    SendDlgItemMessage(h, 105, CB_ADDSTRING, 0, LPARAM(s));
                SendDlgItemMessage(h, 105, CB_SETCURSEL, 0, 0);
                // The packed value holds the minimum in its low word and the maximum in its high
                // word, giving a range of 0 to 100; the 1 asks for a redraw.
                SendDlgItemMessage(h, 106, TBM_SETRANGE, 1, MAKELPARAM(0, 100));
                CheckRadioButton(h, 103, 104, 103);
                // A nonzero result lets the dialog put the focus on its first tab stop, the edit
                // box 101. The focus checks in the keyboard test start from there.
                return 1;
            case WM_COMMAND:
                // The low word is the control and the high word its notification code. The entry
                // is stored before the ID is examined, so the click on OK that ends the dialog is
                // logged as well.
                commands.push_back({ int(LOWORD(w)), int(HIWORD(w)) });
                if (LOWORD(w) == IDOK) {
                    // The controls are read here, while they still exist; once DialogBoxParam has
                    // returned there is no window left to ask.
                    name = GetDlgItemText(h, 101);
                    checked = IsDlgButtonChecked(h, 102);
                    big = IsDlgButtonChecked(h, 104);
                    choice = int(SendDlgItemMessage(h, 105, CB_GETCURSEL, 0, 0));
                    position = int(SendDlgItemMessage(h, 106, TBM_GETPOS, 0, 0));
                    EndDialog(h, IDOK);
                } else if (LOWORD(w) == IDCANCEL) {
                    // Nothing is copied on this path, so the members keep the values they had
                    // before the dialog opened.
                    EndDialog(h, IDCANCEL);
                }
                return 1;
            case WM_HSCROLL:
                // Here the low word is the scroll code and the high word the slider position.
                // TB_ENDTRACK carries no position, hence its 0 in the expected list.
                scrolls.push_back({ int(LOWORD(w)), int(HIWORD(w)) });
                return 1;
            }
            // Zero means not handled and leaves the message to the dialog's default processing.
            return 0;
        };
    }

    LPARAM initParam = 0;
    std::vector<std::pair<int, int>> commands, scrolls;
    std::string name;
    // -1 stands for "not read yet". It differs from BST_UNCHECKED, which is 0, and from list index
    // 0, so a test can tell an unread value from an unchecked box or the first entry.
    int checked = -1, big = -1, choice = -1, position = -1;
};

TEST_F(DialogFixture, OkReadsWhatTheUserDid)
{
    // The owner starts visible and enabled, so a change in its enabled state during the dialog
    // comes from the modal call.
    HWND owner = CreateWindowEx(
        0, "STATIC", "owner", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, 0, 0, instance, nullptr);
    bool ownerDisabledWhileShown = false;
    std::string png = PicturePath("dialog.png");
    user.ExpectDialog("TESTDLG")
        .SetText(101, "hello")
        .Click(102)
        .Click(104)
        .Choose(105, "Gamma")
        .Trackbar(106, 40)
        .Call([&](uint32_t dlg, uint32_t) {
            // The owner's state has to be sampled while the dialog is up; after the call it is
            // enabled again, which is checked separately.
            ownerDisabledWhileShown = !IsWindowEnabled(owner);
            EXPECT_TRUE(SaveWindowPicture(dlg, png));
        })
        .Ok();
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", owner, Proc(), 77), IDOK);
    EXPECT_EQ(initParam, 77);
    EXPECT_EQ(name, "hello");
    EXPECT_EQ(checked, BST_CHECKED);
    EXPECT_EQ(big, BST_CHECKED);
    // The list was filled with Alpha, Beta and Gamma, so Gamma has the zero-based index 2.
    EXPECT_EQ(choice, 2);
    EXPECT_EQ(position, 40);
    EXPECT_TRUE(ownerDisabledWhileShown);
    EXPECT_TRUE(IsWindowEnabled(owner));
    // The notifications a person's input causes, in order.
    std::vector<std::pair<int, int>> expected = {
        { 101, EN_UPDATE },
        { 101, EN_CHANGE }, // SetDlgItemText at WM_INITDIALOG
        { 101, EN_SETFOCUS }, // the focus goes to the edit
        { 101, EN_UPDATE },
        { 101, EN_CHANGE }, // typing replaces the text
        { 101, EN_KILLFOCUS },
        { 102, BN_CLICKED }, // the check box
        { 104, BN_CLICKED }, // the radio button
        { 105, CBN_SETFOCUS },
        { 105, CBN_DROPDOWN },
        { 105, CBN_SELCHANGE },
        { 105, CBN_SELENDOK },
        { 105, CBN_CLOSEUP },
        { 105, CBN_KILLFOCUS }, // the trackbar takes the focus
        { IDOK, BN_CLICKED },
    };
    // The whole sequence is compared, so an extra, missing or reordered notification fails the
    // test. The trackbar has no entry of its own because it reports through WM_HSCROLL, which is
    // logged in scrolls.
    EXPECT_EQ(commands, expected);
    std::vector<std::pair<int, int>> scroll
        = { { TB_THUMBTRACK, 40 }, { TB_THUMBPOSITION, 40 }, { TB_ENDTRACK, 0 } };
    EXPECT_EQ(scrolls, scroll);
    EXPECT_EQ(LiveWindowCount(), 1u); // only the owner is left
    Picture pic;
    // A fatal assertion, because the size of a picture that could not be read says nothing.
    ASSERT_TRUE(ReadPicturePng(png, &pic));
    EXPECT_GT(pic.width, 320);
}

TEST_F(DialogFixture, CancelLeavesValuesUnread)
{
    user.ExpectDialog("TESTDLG").SetText(101, "changed").Cancel();
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, Proc(), 0), IDCANCEL);
    // The edit box did hold "changed", but the Cancel branch does not copy it, so name is still in
    // its initial state.
    EXPECT_EQ(name, "");
    EXPECT_EQ(checked, -1);
}

TEST_F(DialogFixture, KeyboardEnterEscapeAndTab)
{
    // Enter presses the default button, Esc is Cancel; Tab walks the tab stops in order.
    user.ExpectDialog("TESTDLG").Key(VK_RETURN);
    // The focus is on the edit box when Enter arrives, so IDOK shows that the key went to the
    // default button.
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, Proc(), 0), IDOK);
    user.ExpectDialog("TESTDLG").Key(VK_ESCAPE);
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, Proc(), 0), IDCANCEL);

    // The run ended by Enter stored BST_UNCHECKED here. Going back to -1 lets the check after the
    // next dialog prove that its Cancel read nothing, although the arrow key had checked 104.
    big = -1;
    std::vector<int> focusIds;
    // Stores the ID of whichever control has the focus at that point of the script.
    auto record = [&](uint32_t, uint32_t) { focusIds.push_back(GetDlgCtrlID(GetFocus())); };
    user.ExpectDialog("TESTDLG")
        .Call(record)
        .Key(VK_TAB)
        .Call(record)
        .Key(VK_TAB)
        .Call(record)
        .Key(VK_DOWN)
        .Call(record) // arrows move within the radio group and check
        .Key(VK_TAB)
        .Call(record)
        .Cancel();
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, Proc(), 0), IDCANCEL);
    // The dialog opens on 101, Tab leads to 102 and then to 103, the checked radio button. Down
    // moves to 104, and the next Tab leaves the group for 105.
    EXPECT_EQ(focusIds, (std::vector<int> { 101, 102, 103, 104, 105 }));
    EXPECT_EQ(big, -1);

    // Alt + a marked letter: "&Name:" passes the focus to the edit, "&Calibrated" is clicked.
    focusIds.clear();
    // The earlier OK left 0 here, so -1 makes sure that the BST_CHECKED below comes from this
    // dialog.
    checked = -1;
    // The first Tab takes the focus off the edit box; without it Alt+N would have nothing to move
    // and the recorded 101 would prove nothing.
    user.ExpectDialog("TESTDLG")
        .Key(VK_TAB)
        .Key('N' | UserAction::kWithAlt)
        .Call(record)
        .Key('C' | UserAction::kWithAlt)
        .Call(record)
        .Ok();
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, Proc(), 0), IDOK);
    EXPECT_EQ(focusIds, (std::vector<int> { 101, 102 }));
    EXPECT_EQ(checked, BST_CHECKED);
    EXPECT_NE(user.Transcript().find("key Alt+N"), std::string::npos);
}

TEST_F(DialogFixture, MissingTemplateAndItemHelpers)
{
    // Clears the thread's last error so that the code checked below must come from the failed
    // call.
    SetLastError(0);
    // -1 reports that no dialog was created. It cannot be confused with IDOK or IDCANCEL, the
    // results this procedure passes to EndDialog.
    EXPECT_EQ(DialogBoxParam(instance, "NOSUCH", 0, Proc(), 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // A modeless dialog: the call returns without running a loop, so no script is needed and the
    // helpers can be called on it directly. The test has to destroy it itself.
    HWND dlg = CreateDialogParam(instance, "TESTDLG", 0, Proc(), 0);
    ASSERT_NE(dlg, 0u);
    struct IntCase {
        const char* text;
        bool isSigned;
        // Expected success flag; when it is false, the expected value is 0.
        bool ok;
        int32_t value;
    };
    // The rows probe the limits of 32 bits. 2147483648 is one above INT32_MAX and fails as signed,
    // while -2147483648 just fits. 4294967295 fits as unsigned and comes back as -1 because the
    // result type is signed; 4294967296 needs a 33rd bit and fails. Surrounding spaces are
    // accepted, trailing letters and fractions are not.
    const IntCase cases[] = {
        { "85", false, true, 85 },
        { " 12 ", false, true, 12 },
        { "-3", true, true, -3 },
        { "-3", false, false, 0 },
        { "12ab", true, false, 0 },
        { "", true, false, 0 },
        { "+7", true, true, 7 },
        { "2147483648", true, false, 0 },
        { "-2147483648", true, true, INT32_MIN },
        { "4294967295", false, true, -1 },
        { "4294967296", false, false, 0 },
        { "1.5", true, false, 0 },
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        SetDlgItemText(dlg, 101, c.text);
        // Starts as true, so the failing rows prove that the call really clears it.
        bool ok = true;
        EXPECT_EQ(GetDlgItemInt(dlg, 101, &ok, c.isSigned), c.value);
        EXPECT_EQ(ok, c.ok);
    }
    SetDlgItemInt(dlg, 101, -42, true);
    EXPECT_EQ(GetDlgItemText(dlg, 101), "-42");
    // Unsigned formatting of the same 32 bits: -1 turns into 4294967295.
    SetDlgItemInt(dlg, 101, -1, false);
    EXPECT_EQ(GetDlgItemText(dlg, 101), "4294967295");
    // Room for three characters and the terminator. The return value counts what was copied, 3,
    // and not the ten digits in the control.
    char small[4];
    EXPECT_EQ(GetDlgItemText(dlg, 101, small, 4), 3);
    EXPECT_STREQ(small, "429");
    // Checks 104 and clears the others in the range 103 to 104; 103 had been checked at
    // WM_INITDIALOG.
    CheckRadioButton(dlg, 103, 104, 104);
    EXPECT_EQ(IsDlgButtonChecked(dlg, 103), BST_UNCHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dlg, 104), BST_CHECKED);
    auto state = GetControlState(dlg, 104);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, "radio");
    EXPECT_EQ(state->checked, BST_CHECKED);
    EXPECT_EQ(DescribeControl(*state), "104 radio \"&Big\" [x] hidden"); // the dialog is not shown
    DestroyWindow(dlg);
}

TEST_F(DialogFixture, MessageBoxesAreAnsweredAndLogged)
{
    // Expectations are used up in the order they were queued. The first text is found in the
    // message and the second in the caption, so both are searched. Both boxes are captioned
    // "Aviso", yet the first one gets IDNO.
    user.ExpectMessageBox("already exists").Answer(IDNO);
    user.ExpectMessageBox("Aviso").Answer(IDYES);
    EXPECT_EQ(MessageBox(0, "'a.icm' already exists.\nDo you want to reinstall anyway?", "Aviso",
                  MB_YESNO | MB_ICONWARNING),
        IDNO);
    EXPECT_EQ(MessageBox(0, "second", "Aviso", MB_YESNO), IDYES);
    // The searched text contains a backslash followed by n: the transcript writes a line break in
    // escaped form, which keeps an entry on one line.
    EXPECT_NE(user.Transcript().find("message box \"Aviso\" \"'a.icm' already exists.\\nDo you want"),
        std::string::npos)
        << user.Transcript();
}

TEST_F(DialogFixture, MessageBoxIsAModalWindowWithItsButtonsAndIcon)
{
    HWND owner = CreateWindowEx(
        0, "STATIC", "owner", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, 0, 0, instance, nullptr);
    // A top-level window unrelated to the owner. It stays enabled under an ordinary owned box and
    // is disabled under a task-modal one, which tells the two modes apart.
    HWND other = CreateWindowEx(
        0, "STATIC", "other", WS_POPUP | WS_VISIBLE, 500, 0, 100, 100, 0, 0, instance, nullptr);
    std::string png = PicturePath("messagebox.png");
    std::vector<std::string> seen;
    user.ExpectMessageBox("Aviso")
        .Call([&](uint32_t box, uint32_t) {
            seen.push_back(GetWindowText(box));
            // IDCANCEL is asked for on purpose: a Yes/No box has no such button, so the lookup
            // comes back empty and "-" is stored.
            for (int id : { IDYES, IDNO, IDCANCEL })
                seen.push_back(GetControlState(box, id) ? GetDlgItemText(box, id) : "-");
            seen.push_back(GetDlgCtrlID(GetFocus()) == IDNO ? "focus No" : "focus?"); // MB_DEFBUTTON2
            seen.push_back(IsWindowEnabled(owner) ? "owner enabled" : "owner disabled");
            seen.push_back(IsWindowEnabled(other) ? "other enabled" : "other disabled");
            EXPECT_TRUE(SaveWindowPicture(box, png));
        })
        .Answer(IDYES);
    EXPECT_EQ(MessageBox(owner, "'a.icm' already exists.\nDo you want to reinstall anyway?", "Aviso",
                  MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2),
        IDYES);
    EXPECT_EQ(seen,
        (std::vector<std::string> {
            "Aviso", "&Yes", "&No", "-", "focus No", "owner disabled", "other enabled" }));
    EXPECT_TRUE(IsWindowEnabled(owner));
    // Task-modal: every top-level window is disabled while the box shows.
    user.ExpectMessageBox()
        .Call([&](uint32_t, uint32_t) { EXPECT_FALSE(IsWindowEnabled(other)); })
        .Answer(IDOK);
    EXPECT_EQ(
        MessageBox(0, "Finished.", "Scanner calibration wizard", MB_OK | MB_ICONINFORMATION | MB_TASKMODAL),
        IDOK);
    EXPECT_TRUE(IsWindowEnabled(other));
    // Esc cannot cancel a Yes/No box; it can a lone OK box.
    user.ExpectMessageBox().Key(VK_ESCAPE).Answer(IDNO);
    // IDNO can come from the queued answer alone, so the box was still open after Esc.
    EXPECT_EQ(MessageBox(0, "q", "c", MB_YESNO), IDNO);
    // The two windows made by this test are left; each message box has destroyed its own.
    EXPECT_EQ(LiveWindowCount(), 2u);
}

TEST_F(DialogFixture, SnapshotWritesThePictureOfTheModalInFront)
{
    // The dialog's picture after the user typed, and the picture of a box it shows on top.
    std::string dialogPng = PicturePath("snapshot-dialog.png");
    std::string boxPng = PicturePath("snapshot-box.png");
    // Pictures left by an earlier run would let the reads below succeed even if nothing were
    // written this time.
    std::filesystem::remove(dialogPng);
    std::filesystem::remove(boxPng);
    Picture shown, boxShown;
    DLGPROC proc = [&](HWND h, uint32_t msg, WPARAM w, LPARAM) -> intptr_t {
        if (msg == WM_INITDIALOG)
            return 1;
        if (msg == WM_COMMAND && LOWORD(w) == 102) {
            // The box runs its own modal loop inside the handling of the dialog's WM_COMMAND. The
            // dialog's script therefore waits at Click(102) until the box is answered, and then
            // goes on to Ok.
            MessageBox(h, "Checked.", "Aviso", MB_OK);
            return 1;
        }
        if (msg == WM_COMMAND && LOWORD(w) == IDOK)
            EndDialog(h, IDOK);
        return 0;
    };
    // The snapshot and the direct capture follow each other with no input between them, so both
    // see the same window contents and their pixels can be compared exactly.
    user.ExpectDialog("TESTDLG")
        .SetText(101, "snap")
        .Snapshot(dialogPng)
        .Call([&](uint32_t dlg, uint32_t) { shown = GetWindowPicture(dlg); })
        .Click(102)
        .Ok();
    user.ExpectMessageBox("Aviso")
        .Snapshot(boxPng)
        .Call([&](uint32_t box, uint32_t) { boxShown = GetWindowPicture(box); })
        .Answer(IDOK);
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, proc, 0), IDOK);

    Picture written, boxWritten;
    ASSERT_TRUE(ReadPicturePng(dialogPng, &written));
    ASSERT_TRUE(ReadPicturePng(boxPng, &boxWritten));
    EXPECT_EQ(written.width, shown.width);
    EXPECT_EQ(written.height, shown.height);
    EXPECT_EQ(written.pixels, shown.pixels);
    EXPECT_EQ(boxWritten.pixels, boxShown.pixels);
    EXPECT_NE(written.width, boxWritten.width); // the box, not the dialog behind it
    EXPECT_NE(user.Transcript().find("snapshot \"" + dialogPng + "\""), std::string::npos)
        << user.Transcript();
    EXPECT_NE(user.Transcript().find("snapshot \"" + boxPng + "\""), std::string::npos) << user.Transcript();
}

TEST_F(DialogFixture, ASnapshotThatCannotBeWrittenFailsAndCancels)
{
    ScriptedUser local;
    std::vector<std::string> reports;
    // Reports are collected instead of failing the test, because a failure is what this test wants
    // to see.
    local.SetFailureHandler([&](const std::string& r) { reports.push_back(r); });
    std::string bad = PicturePath("no-such-dir/x.png");
    local.ExpectDialog("TESTDLG").Snapshot(bad).Ok();
    // The script queued Ok after the snapshot, yet the result is IDCANCEL: the failed action drops
    // the rest of the script and cancels the dialog.
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, Proc(), 0), IDCANCEL);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(
        reports[0].find("cannot snapshot \"" + bad + "\": the picture was not written"), std::string::npos)
        << reports[0];
    EXPECT_FALSE(std::filesystem::exists(bad));
}

TEST_F(DialogFixture, UnexpectedDialogFailsTheTestAndIsCancelled)
{
    ScriptedUser local; // installed over the fixture's user for this test
    std::vector<std::string> reports;
    local.SetFailureHandler([&](const std::string& r) { reports.push_back(r); });
    // The new user has nothing queued, so this dialog comes as a surprise to it.
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, Proc(), 0), IDCANCEL);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("unexpected dialog TESTDLG \"Test dialog\"; cancelled"), std::string::npos);
    // "start" is set at WM_INITDIALOG, so the report describes the controls as they were after the
    // procedure had filled them.
    EXPECT_NE(reports[0].find("101 edit \"start\""), std::string::npos) << reports[0];
}

TEST_F(DialogFixture, DialogThatRefusesToEndIsForcedToEnd)
{
    ScriptedUser local;
    std::vector<std::string> reports;
    local.SetFailureHandler([&](const std::string& r) { reports.push_back(r); });
    // The script has no action that ends the dialog; once the text is set, the user has to end it
    // by itself.
    local.ExpectDialog("TESTDLG").SetText(101, "x");
    // A procedure that ignores Cancel: only the forced end can stop it.
    DLGPROC stubborn
        = [](HWND, uint32_t msg, WPARAM, LPARAM) -> intptr_t { return msg == WM_COMMAND ? 1 : 0; };
    // A forced end still gives the caller IDCANCEL, the same result as an ordinary cancel.
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, stubborn, 0), IDCANCEL);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("did not end after its actions"), std::string::npos);
    EXPECT_NE(local.Transcript().find("cancel (forced)"), std::string::npos);
}

TEST_F(DialogFixture, LenientUserCancelsDialogsAndLogsThem)
{
    // In this mode a dialog nobody queued is not a failure: it is answered and a line goes to
    // stderr.
    ScriptedUser lenient(ScriptedUser::Mode::Lenient);
    // Capturing has to start before the first dialog, or its line would be lost to the search
    // below.
    testing::internal::CaptureStderr();
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, Proc(), 0), IDCANCEL);
    // MB_DEFBUTTON2 makes Cancel the default of an OK/Cancel box. The lenient user presses the
    // default button, which is where IDCANCEL comes from.
    EXPECT_EQ(MessageBox(0, "Finished.", "Wizard", MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("USER: dialog TESTDLG \"Test dialog\" -> cancelled (nothing queued)"), std::string::npos)
        << err;
    EXPECT_NE(
        err.find("USER: message box \"Wizard\" \"Finished.\" -> Cancel (default button)"), std::string::npos)
        << err;
    EXPECT_TRUE(lenient.Failures().empty());
}

TEST_F(DialogFixture, ForeignModalLoopsAreDrivenAndCancelledToo)
{
    // A window with a loop of its own (as the calibration screen has), run through RunUserModal.
    bool done = false;
    HWND screen
        = CreateWindowEx(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, 0, 0, instance, nullptr);
    // For a child window the menu argument is its control ID, so 130 is what Click(130) and the
    // WM_COMMAND test refer to.
    HWND ok = CreateWindowEx(0, WC_BUTTON, "&Ok", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 180, 150, 100, 30,
        screen, 130, instance, nullptr);
    ASSERT_NE(ok, 0u);
    // The earlier procedure is fetched before it is replaced and receives each message afterwards,
    // so the window keeps its normal behaviour. done is held by reference and has to outlive the
    // window.
    SetWindowProc(
        screen, [prev = GetWindowProc(screen), &done](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_COMMAND && LOWORD(w) == 130)
                done = true;
            return CallWindowProc(prev, h, m, w, l);
        });
    ModalRequest r;
    // There is no template behind this window; the name in the request is what the expectation is
    // matched against.
    r.resource = "KEXSCPRF";
    // The callback is how the user cancels a window that has no EndDialog: it sets the flag the
    // loop waits for.
    WindowTarget target(screen, [&] { done = true; });
    user.ExpectDialog("KEXSCPRF").Click(130);
    EXPECT_TRUE(RunUserModal(r, target, [&] { return done; }));
    EXPECT_TRUE(done);
    // Without this reset the second loop's condition would be true from the start and nothing
    // would need cancelling.
    done = false;
    ScriptedUser local;
    std::vector<std::string> reports;
    local.SetFailureHandler([&](const std::string& rep) { reports.push_back(rep); });
    EXPECT_TRUE(RunUserModal(r, target, [&] { return done; })); // nobody expected it: cancelled
    // No click was queued this time, so the flag was set through the target's callback.
    EXPECT_TRUE(done);
    EXPECT_EQ(reports.size(), 1u);
    DestroyWindow(screen);
}

TEST_F(DialogFixture, ABusyDialogThatNeverIdlesStillEnds)
{
    // The procedure posts itself a message for every message it gets: the queue is never empty.
    DLGPROC busy = [](HWND h, uint32_t msg, WPARAM w, LPARAM) -> intptr_t {
        // WM_INITDIALOG posts the first message and each WM_USER posts the next, so a user that
        // waited for an empty queue would never get its turn.
        if (msg == WM_INITDIALOG || msg == WM_USER) {
            PostMessage(h, WM_USER, 0, 0);
            return 1;
        }
        if (msg == WM_COMMAND && (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL)) {
            // The button's ID becomes the dialog's result, so the two runs below can be told apart
            // by IDOK and IDCANCEL.
            EndDialog(h, LOWORD(w));
            return 1;
        }
        return 0;
    };
    user.ExpectDialog("TESTDLG").SetText(101, "x").Ok();
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, busy, 0), IDOK);
    ScriptedUser local;
    std::vector<std::string> reports;
    local.SetFailureHandler([&](const std::string& r) { reports.push_back(r); });
    // The same endless queue with nothing scripted: the cancelling of an unexpected dialog has to
    // get through as well.
    EXPECT_EQ(DialogBoxParam(instance, "TESTDLG", 0, busy, 0), IDCANCEL);
    EXPECT_EQ(reports.size(), 1u);
}

} // namespace
