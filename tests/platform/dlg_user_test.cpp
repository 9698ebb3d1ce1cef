// The scripted user on its own: matching, order, answers, the transcript, and how it ends modals
// that nobody expected or that do not end. A small fake modal loop stands in for a dialog.
#include <gtest/gtest.h>

#include "platform/dlg/kexuser.h"
#include "platform/win/kexpresenter.h"

namespace {

using kexplat::ModalKind;
using kexplat::ModalRequest;
using kexplat::ScriptedUser;
using kexplat::SheetButton;
using kexplat::UserAction;

// A modal that records the actions it receives and ends on OK, Cancel or a forced cancel. With
// stubborn set it ignores a polite cancel, as a dialog whose Cancel handler refuses would.
class FakeModal : public kexplat::ModalTarget {
public:
    explicit FakeModal(bool stubborn = false)
        : stubborn_(stubborn)
    {
    }
    uint32_t Window() const override { return 0x1234; }
    // An empty string means the action was done; other text is the reason it was not, which the
    // user puts in its report after the action, as in "cannot click 99: no control 99".
    std::string Perform(const UserAction& a) override
    {
        // Recorded before it is judged, so an action that is then refused still shows in done.
        done.push_back(a.Describe());
        // Control 99 plays the control that the dialog does not have.
        if (a.kind == UserAction::Kind::Click && a.control == 99)
            return "no control 99";
        // A press carries its button in value, a click its control id in control. So Ok() and
        // Click(1) take different branches here and both end the modal with 1.
        if (a.kind == UserAction::Kind::Press && a.value == static_cast<int>(SheetButton::Ok))
            result = 1;
        if (a.kind == UserAction::Kind::Press && a.value == static_cast<int>(SheetButton::Cancel))
            result = 2;
        if (a.kind == UserAction::Kind::Click && (a.control == 1 || a.control == 2))
            result = a.control;
        return {};
    }
    // Counts refused requests too. A cancel that is accepted gives 2, the same result as pressing
    // Cancel, so a test that must tell them apart looks at cancels or at the transcript.
    void Cancel(bool force) override
    {
        ++cancels;
        if (!stubborn_ || force)
            result = 2;
    }
    std::string Describe() const override { return "1 button \"OK\"\n"; }

    // The loop: idle visits until the modal has a result (bounded so a broken user cannot hang).
    intptr_t Run(const ModalRequest& r)
    {
        // Lets the user pick its expectation for this modal before the first idle visit. Nothing
        // hands the user over: it is looked up through CurrentUser, so a test must have its
        // ScriptedUser alive before it calls Run.
        kexplat::CurrentUser().ModalBegin(r, *this);
        // Zero stands for "still running". If the hundred visits run out, Run returns 0, which
        // none of these tests expects, so the test fails rather than hangs.
        for (int i = 0; i < 100 && !result; ++i)
            kexplat::CurrentUser().ModalIdle(*this);
        // Called even when the visits ran out, so that begin and end stay paired; it is also what
        // closes the modal's part of the transcript with "-> ended N".
        kexplat::CurrentUser().ModalEnd(*this, result);
        return result;
    }

    std::vector<std::string> done;
    // Run does not reset it, so a FakeModal serves for one run: a second would find the old result
    // and skip the loop.
    intptr_t result = 0;
    // Polite and forced cancels together.
    int cancels = 0;

private:
    bool stubborn_;
};

// The resource is a template name or "#" and a number. The caption may be left out; the transcript
// then shows the resource alone, as in "dialog OUTER".
ModalRequest Dialog(std::string resource, std::string caption = {})
{
    ModalRequest r;
    r.kind = ModalKind::Dialog;
    r.resource = std::move(resource);
    r.caption = std::move(caption);
    return r;
}

// A strict user whose failures are collected instead of failing the test, so that the tests can
// assert on them.
struct CollectingUser {
    CollectingUser()
    {
        // The handler holds the address of this object, so a CollectingUser has to stay where it
        // was made while its user can still report.
        user.SetFailureHandler([this](const std::string& report) { reports.push_back(report); });
    }
    ScriptedUser user;
    std::vector<std::string> reports;
};

TEST(ScriptedUser, RunsQueuedActionsInOrderAndLogsThem)
{
    CollectingUser c;
    // Four actions for one dialog. The first three leave FakeModal running and the closing Ok sets
    // result 1, so none may be skipped or swapped without changing done or the transcript.
    c.user.ExpectDialog("PROPEDIT").SetText(1019, "85").Check(420, true).Choose(450, 2).Ok();
    FakeModal m;
    EXPECT_EQ(m.Run(Dialog("PROPEDIT", "Properties")), 1);
    EXPECT_EQ(
        m.done, (std::vector<std::string> { "set 1019 \"85\"", "check 420", "choose 450 #2", "press OK" }));
    // True needs both an empty script and a run without failures.
    EXPECT_TRUE(c.user.Verify());
    EXPECT_TRUE(c.reports.empty());
    EXPECT_EQ(c.user.Transcript(),
        "dialog PROPEDIT \"Properties\"\n"
        "  set 1019 \"85\"\n  check 420\n  choose 450 #2\n  press OK\n"
        "  -> ended 1\n");
}

TEST(ScriptedUser, DialogKeysMatchTemplateNamesWithoutCaseAndNumbers)
{
    CollectingUser c;
    // The number 112 is to match the resource "#112". It is queued first but shown second, so the
    // user has to look past it for PROPEDIT and keep it for later.
    c.user.ExpectDialog(112).Ok();
    c.user.ExpectDialog("propedit").Ok();
    FakeModal a, b;
    EXPECT_EQ(a.Run(Dialog("PROPEDIT")), 1); // the second expectation, taken out of order
    EXPECT_EQ(b.Run(Dialog("#112")), 1);
    EXPECT_TRUE(c.user.Verify());
}

TEST(ScriptedUser, UnexpectedModalFailsWithTranscriptAndIsCancelled)
{
    CollectingUser c;
    FakeModal m;
    // With no expectation queued the user cancels the modal, and FakeModal turns that into result
    // 2.
    EXPECT_EQ(m.Run(Dialog("SCANPROPS", "Scanner")), 2);
    EXPECT_EQ(m.cancels, 1);
    // ASSERT rather than EXPECT, because the lines below read reports[0].
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_NE(c.reports[0].find("unexpected dialog SCANPROPS \"Scanner\"; cancelled"), std::string::npos);
    EXPECT_NE(c.reports[0].find("state of the modal:\n1 button \"OK\""), std::string::npos);
    EXPECT_NE(c.reports[0].find("transcript:\ndialog SCANPROPS"), std::string::npos);
    // No expectation is outstanding here: Verify is false because of the failure already reported.
    EXPECT_FALSE(c.user.Verify());
}

TEST(ScriptedUser, ModalThatDoesNotEndIsReportedThenCancelledThenForced)
{
    CollectingUser c;
    c.user.ExpectDialog("PICKERDLG").Click(1001); // nothing that ends the dialog
    FakeModal m(/*stubborn=*/true);
    // The click is accepted but sets no result, so the script is used up while the modal still
    // runs. The 2 comes from the forced cancel, as a stubborn modal ignores the first.
    EXPECT_EQ(m.Run(Dialog("PICKERDLG")), 2);
    EXPECT_EQ(m.cancels, 2); // a polite cancel, refused, then a forced one
    // One report for the whole episode, although it took two cancels to end it.
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_NE(c.reports[0].find("did not end after its actions"), std::string::npos);
    EXPECT_NE(c.user.Transcript().find("  cancel\n  cancel (forced)\n"), std::string::npos);
}

TEST(ScriptedUser, ActionThatCannotBeDoneFailsAndCancels)
{
    CollectingUser c;
    c.user.ExpectDialog("X").Click(99).Ok();
    FakeModal m;
    // Ok would have ended the dialog with 1, so the 2 shows that the cancel came instead of the
    // next action.
    EXPECT_EQ(m.Run(Dialog("X")), 2);
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_NE(c.reports[0].find("cannot click 99: no control 99"), std::string::npos);
    // The remaining "press OK" is not reported again: the script was abandoned.
    EXPECT_EQ(m.done, std::vector<std::string> { "click 99" });
}

TEST(ScriptedUser, ModalEndingEarlyReportsUnusedActions)
{
    CollectingUser c;
    // Click(1) ends the dialog, so the text for control 5 is left in the script. The dialog keeps
    // its normal result 1; the leftover action is what gets reported.
    c.user.ExpectDialog("X").Click(1).SetText(5, "late");
    FakeModal m;
    EXPECT_EQ(m.Run(Dialog("X")), 1);
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_NE(c.reports[0].find("ended before these actions: set 5 \"late\""), std::string::npos);
}

TEST(ScriptedUser, NestedModalTakesTheNextExpectation)
{
    CollectingUser c;
    FakeModal inner;
    intptr_t inner_result = 0;
    // The callback runs a complete inner modal while the outer one has not ended, so the user must
    // hold the outer script aside and take it up again at Ok. The lambda captures by reference:
    // inner and inner_result must outlive outer.Run.
    c.user.ExpectDialog("OUTER")
        .Call([&](uint32_t, uint32_t) { inner_result = inner.Run(Dialog("INNER")); })
        .Ok();
    c.user.ExpectDialog("INNER").Cancel();
    c.user.ExpectMessageBox("Aviso").Answer(kexplat::IDYES);
    FakeModal outer;
    EXPECT_EQ(outer.Run(Dialog("OUTER")), 1);
    EXPECT_EQ(inner_result, 2);
    // The message box needs no FakeModal. Its flags appear in the transcript as 0x4, which is
    // MB_YESNO.
    EXPECT_EQ(kexplat::MessageBox(0, "text", "Aviso", kexplat::MB_YESNO), kexplat::IDYES);
    EXPECT_TRUE(c.user.Verify()) << c.user.Transcript();
    // Lines of the nested dialog are indented two spaces more than those of the outer one, and the
    // outer script goes on after "-> ended 2".
    EXPECT_EQ(c.user.Transcript(),
        "dialog OUTER\n"
        "  call\n"
        "  dialog INNER\n"
        "    press Cancel\n"
        "    -> ended 2\n"
        "  press OK\n"
        "  -> ended 1\n"
        "message box \"Aviso\" \"text\" flags=0x4\n"
        "  -> Yes\n");
}

TEST(ScriptedUser, NeverShownExpectationFailsVerify)
{
    CollectingUser c;
    c.user.ExpectWizard("Scanner calibration wizard").Next().Finish();
    // Nothing was shown, so the report can come from nowhere but this call.
    EXPECT_FALSE(c.user.Verify());
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_NE(c.reports[0].find("expected wizard \"Scanner calibration wizard\" was never shown"),
        std::string::npos);
}

TEST(ScriptedUser, SheetKeysMatchCaptionOrAnyPage)
{
    CollectingUser c;
    // The key names the third of the sheet's pages; resource lists the pages separated by spaces.
    c.user.ExpectSheet("#10050").Ok();
    c.user.ExpectWizard("").Finish();
    ModalRequest sheet;
    sheet.kind = ModalKind::PropertySheet;
    sheet.caption = "Imaging options";
    sheet.resource = "#10000 #10010 #10050";
    FakeModal a;
    EXPECT_EQ(a.Run(sheet), 1);
    ModalRequest wizard = sheet;
    wizard.kind = ModalKind::Wizard;
    FakeModal b;
    b.Run(wizard); // Finish is not something FakeModal ends on: it is cancelled after grace
    EXPECT_EQ(b.result, 2);
    // The sheet ended on OK without complaint, so the one report is the wizard's.
    EXPECT_EQ(c.reports.size(), 1u);
}

// One set of buttons with its two unscripted answers: cancel is what a strict user gives, dflt
// what a lenient one gives. With MB_YESNOCANCEL and MB_DEFBUTTON2 they differ: Cancel against No,
// the second button.
struct BoxCase {
    uint32_t flags;
    int cancel;
    int dflt;
};

TEST(ScriptedUser, MessageBoxAnswersByModeAndFlags)
{
    const BoxCase cases[] = {
        { kexplat::MB_OK, kexplat::IDOK, kexplat::IDOK },
        { kexplat::MB_OKCANCEL, kexplat::IDCANCEL, kexplat::IDOK },
        { kexplat::MB_ABORTRETRYIGNORE, kexplat::IDABORT, kexplat::IDABORT },
        { kexplat::MB_YESNOCANCEL | kexplat::MB_DEFBUTTON2, kexplat::IDCANCEL, kexplat::IDNO },
        { kexplat::MB_YESNO | kexplat::MB_ICONQUESTION, kexplat::IDNO, kexplat::IDYES },
        { kexplat::MB_RETRYCANCEL, kexplat::IDCANCEL, kexplat::IDRETRY },
    };
    for (const BoxCase& bc : cases) {
        SCOPED_TRACE(bc.flags);
        {
            // The inner blocks end the strict user before the lenient one is made, so that one
            // user at a time is there to answer.
            CollectingUser strict; // unexpected: failure and the cancelling answer
            EXPECT_EQ(kexplat::MessageBox(0, "t", "c", bc.flags), bc.cancel);
            EXPECT_EQ(strict.reports.size(), 1u);
        }
        {
            ScriptedUser lenient(ScriptedUser::Mode::Lenient); // unexpected: the default button
            // The lenient user reports the box on stderr instead of failing, so stderr is captured
            // and searched.
            testing::internal::CaptureStderr();
            EXPECT_EQ(kexplat::MessageBox(0, "t", "c", bc.flags), bc.dflt);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("USER: message box \"c\" \"t\" -> "), std::string::npos) << err;
        }
    }
    CollectingUser c; // by text contained, and by caption
    c.user.ExpectMessageBox("already exists").Answer(kexplat::IDNO);
    c.user.ExpectMessageBox("Aviso").Answer(kexplat::IDYES);
    // This box fits both expectations, the first by its text and the second by its caption. The
    // earlier one wins, hence No, and the second stays for the next box.
    EXPECT_EQ(kexplat::MessageBox(0, "'a.icm' already exists.", "Aviso", kexplat::MB_YESNO), kexplat::IDNO);
    EXPECT_EQ(kexplat::MessageBox(0, "other", "Aviso", kexplat::MB_YESNO), kexplat::IDYES);
    EXPECT_TRUE(c.user.Verify());
}

TEST(ScriptedUser, PopupAndCommonDialogAnswers)
{
    CollectingUser c;
    c.user.ExpectPopupMenu("THUMBMENU").Command(1205);
    // The menu offers 1300 and 1205, so asking for 4242 yields choice 0 and one report.
    c.user.ExpectPopupMenu("ZOOMPOPUP").Command(4242); // not offered: failure, dismissed
    c.user.ExpectOpenFile("Install new color profile").File("/x/a.icm");
    c.user.ExpectSaveFile().Dismiss();
    c.user.ExpectPrint().Fail(0x1008);
    c.user.ExpectColor().Color(0x00FF00);
    kexplat::PopupRequest menu { "THUMBMENU", { { 1300, "&Visualize" }, { 1205, "&Properties" } }, 0 };
    EXPECT_EQ(c.user.PopupChoice(menu), 1205);
    menu.menu = "ZOOMPOPUP";
    EXPECT_EQ(c.user.PopupChoice(menu), 0);
    EXPECT_EQ(c.reports.size(), 1u);

    ModalRequest r;
    r.kind = ModalKind::OpenFile;
    r.caption = "Install new color profile";
    // A common dialog is answered in a single call, with no loop and no target. The request is
    // reused below with another kind, and the kind decides which expectation answers.
    auto a = c.user.CommonDialog(r);
    EXPECT_EQ(a.outcome, kexplat::CommonDialogAnswer::Outcome::Accept);
    EXPECT_EQ(a.file, "/x/a.icm");
    r.kind = ModalKind::SaveFile;
    EXPECT_EQ(c.user.CommonDialog(r).outcome, kexplat::CommonDialogAnswer::Outcome::Cancel);
    r.kind = ModalKind::Print;
    auto p = c.user.CommonDialog(r);
    EXPECT_EQ(p.outcome, kexplat::CommonDialogAnswer::Outcome::Fail);
    // The code given to Fail is handed through unchanged for the caller to see.
    EXPECT_EQ(p.error, 0x1008u);
    r.kind = ModalKind::ChooseColor;
    EXPECT_EQ(c.user.CommonDialog(r).color, 0x00FF00u);
    EXPECT_NE(c.user.Transcript().find("-> 1205 \"&Properties\""), std::string::npos);
    EXPECT_NE(c.user.Transcript().find("-> failed 0x1008"), std::string::npos);
}

} // namespace

// While a presenter shows the windows, a modal on screen that the scripted user has nothing left
// for waits for the person instead of being cancelled.
TEST(ScriptedUser, AModalOnScreenWithNothingQueuedWaitsForThePerson)
{
    // WindowShown and WaitForInput do the work; the other overrides are there because the
    // interface asks for them.
    struct Person : kexplat::Presenter {
        int waits = 0;
        kexplat::HWND box = 0;
        // Remembers the window so that the answer can be posted to it.
        void WindowShown(const kexplat::PresentedWindow& w) override { box = w.hwnd; }
        void WindowHidden(kexplat::HWND) override { }
        void WindowMoved(kexplat::HWND, kexplat::POINT) override { }
        void WindowResized(kexplat::HWND, kexplat::SIZE) override { }
        void WindowRetitled(kexplat::HWND, const std::string&) override { }
        void WindowDestroyed(kexplat::HWND) override { }
        void Damaged(kexplat::HWND, const kexplat::RECT&) override { }
        void CursorChanged(kexplat::HCURSOR) override { }
        void CaptureChanged(kexplat::HWND) override { }
        void Flush() override { }
        // The first two waits return with nothing posted, so the box must go on waiting; the third
        // posts the command that a click on No would send.
        bool WaitForInput(int) override
        {
            // The person looks first, then answers No.
            if (++waits == 3)
                kexplat::PostMessage(box, kexplat::WM_COMMAND, kexplat::MAKEWPARAM(kexplat::IDNO, 0), 0);
            return true;
        }
    } person;
    ScriptedUser lenient(ScriptedUser::Mode::Lenient);
    kexplat::SetPresenter(&person);
    testing::internal::CaptureStderr();
    int answer = kexplat::MessageBox(0, "t", "c", kexplat::MB_YESNO);
    testing::internal::GetCapturedStderr();
    // The presenter is a local object, so it is taken out before it goes away.
    kexplat::SetPresenter(nullptr);
    // No differs from the default, Yes, that a lenient user would give, so the answer came from
    // the posted command.
    EXPECT_EQ(answer, kexplat::IDNO);
    EXPECT_EQ(person.waits, 3);
    EXPECT_EQ(lenient.Transcript().find("cancel"), std::string::npos) << lenient.Transcript();
}
