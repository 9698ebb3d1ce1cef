#pragma once
// The user of the dialog layer.
//
// A modal loop on a machine with nobody in front of it must still end. Every modal loop of the
// dialog layer (dialogs, property sheets, wizards, message boxes) and every choice a person would
// make (popup menus, file, print and colour dialogs) asks one "user" object. The scripted user
// holds expectations queued before the action that shows the modal: which modal is expected, and
// what to do in it. A modal nobody expected, or one that is still showing after its actions ran
// out, is reported (a failure in tests, a line on standard error in kexhost) and cancelled, so no
// loop can wait for a person. Everything the user saw and did is kept in a readable transcript.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kexplat.h"

namespace kexplat {

// The kinds of modal a person would answer.
enum class ModalKind : uint8_t {
    MessageBox,
    Dialog,
    PropertySheet,
    Wizard,
    PopupMenu,
    OpenFile,
    SaveFile,
    Print,
    ChooseColor,
};
KEXPLAT_API const char* ModalKindName(ModalKind kind);

// One step the user takes inside a dialog, a property sheet page or a wizard page. Each reaches the
// controls as the messages a person's input would cause (the control changes, then notifies its
// parent), so the dialog's own code runs exactly as it would for a person.
struct KEXPLAT_API UserAction {
    enum class Kind : uint8_t {
        SetText, // replace an edit's text (control, text); the edit notifies EN_CHANGE
        Click, // click a button, check box or radio button (control)
        Check, // bring a check box to a state (control, value 0/1): clicks only when it differs
        Choose, // choose a combo-box entry by index (value), or by exact text when text is set;
                // the combo notifies CBN_SELCHANGE, then the final selection CBN_SELENDOK
        Select, // select a tree-view or list-view item by text (or by index when text is empty)
        Trackbar, // drag a trackbar's thumb to a position (value) and release it
        Key, // press a key (value: virtual-key code, plus kWithShift / kWithControl /
             // kWithAlt held down) in the dialog, through IsDialogMessage
        Press, // press a sheet or dialog button: value is a SheetButton
        Page, // bring page index (value) of a property sheet to the front (a tab click)
        Call, // run the test's own code with the modal's window and its current page
        Snapshot, // write the picture of the modal's window, as it shows now, to a PNG file (text)
    };
    // Modifiers held while a Key action presses its key.
    static constexpr int kWithShift = 0x10000, kWithControl = 0x20000, kWithAlt = 0x40000;

    Kind kind = Kind::Call;
    int control = 0;
    int value = 0;
    std::string text;
    std::function<void(uint32_t modal, uint32_t page)> call;

    // A short readable form for transcripts ("set 1019 \"85\"", "press Next").
    std::string Describe() const;
};

// The buttons of dialogs, sheets and wizards that Press can reach.
enum class SheetButton : int { Ok = 1, Cancel = 2, Back = 10, Next = 11, Finish = 12, Apply = 13 };

// A modal as it is shown.
struct ModalRequest {
    ModalKind kind = ModalKind::Dialog;
    std::string resource; // a dialog's template ("PROPEDIT", "#112"), a sheet's first page, a menu
    std::string caption; // window caption, message-box caption, file-dialog title
    std::string text; // message-box text, file-dialog filter, ...
    uint32_t flags = 0; // message-box flags, file-dialog or print-dialog flags
    uint32_t owner = 0;
};

// The running modal, as the dialog layer offers it to the user.
class KEXPLAT_API ModalTarget {
public:
    virtual ~ModalTarget() = default;
    virtual uint32_t Window() const = 0;
    // The page that control actions address (the modal's own window for a dialog).
    virtual uint32_t Page() const { return Window(); }
    // Performs one action; returns an empty text when it was done, else why it could not be.
    virtual std::string Perform(const UserAction& action) = 0;
    // Asks the modal to end as its Cancel (or Esc) would; with force it ends whatever it does.
    virtual void Cancel(bool force) = 0;
    // The state of the modal's controls, one per line, for failure reports.
    virtual std::string Describe() const { return {}; }
};

// The answer to a file, print or colour dialog.
struct CommonDialogAnswer {
    enum class Outcome : uint8_t { Accept, Cancel, Fail };
    Outcome outcome = Outcome::Cancel;
    std::string file; // open / save: the chosen path
    uint32_t color = 0; // colour: the chosen colour reference
    uint32_t error = 0; // Fail: the extended error code the dialog reports
    std::string printer; // print: the printer name ("" for the default printer)
    int from_page = 0; // print: a page range (0 = none chosen)
    int to_page = 0;
    int copies = 1;
    bool selection = false; // print: the "selection" choice
};

// A popup menu as shown: the command identifiers of its enabled items, with their texts.
struct PopupRequest {
    std::string menu; // resource name of the menu when known
    std::vector<std::pair<int, std::string>> items;
    uint32_t owner = 0;
};

// The user: the one object that modal loops and choices consult.
class KEXPLAT_API User {
public:
    virtual ~User();
    // A message box that could not be shown as a window; returns the button pressed. (Boxes
    // are windows: they reach the user through ModalBegin with ModalKind::MessageBox, and the
    // user answers by clicking the button whose identifier is the answer.)
    virtual int MessageBoxAnswer(const MessageBoxRequest& box) = 0;
    // A dialog, sheet, wizard or message box has started its loop.
    virtual void ModalBegin(const ModalRequest& request, ModalTarget& target) = 0;
    // The modal's queue is empty: the user acts (or cancels a modal that will not end).
    virtual void ModalIdle(ModalTarget& target) = 0;
    // Whether the user has something left to do in the modal. While a presenter shows the
    // windows, a modal on screen that the user has nothing left for waits for the person instead
    // of asking ModalIdle (which would cancel it).
    virtual bool HasActionsFor(ModalTarget& target)
    {
        (void)target;
        return true;
    }
    // The modal has ended with this result.
    virtual void ModalEnd(ModalTarget& target, intptr_t result) = 0;
    // A popup menu: the chosen command, or 0 for none (the menu dismissed). A popup expectation's
    // key matches the menu's resource name when known, or the text of one of its items
    // (without '&' marks, without regard to case).
    virtual int PopupChoice(const PopupRequest& menu) = 0;
    // A file, print or colour dialog.
    virtual CommonDialogAnswer CommonDialog(const ModalRequest& request) = 0;
};

// The current user (the process-wide lenient scripted user unless another is installed).
KEXPLAT_API User& CurrentUser();
// The process-wide lenient scripted user: the user while no other is installed. kexhost queues
// a script's answers on it (the USER global).
class ScriptedUser;
KEXPLAT_API ScriptedUser& DefaultScriptedUser();
// Installs a user (null restores the default) and returns the previous one. Installing also
// routes kexplat::MessageBox to the user.
KEXPLAT_API User* SetUser(User* user);

// Routes kexplat::MessageBox and popup menus (TrackPopupMenu) to the current user. SetUser does
// it; call it again after ResetWindowSystem, which forgets the window layer's handlers.
KEXPLAT_API void InstallUserHandlers();

// The answer a message box gives when it is cancelled: Cancel when it has that button, No for
// Yes/No, Abort for Abort/Retry/Ignore, OK for a lone OK.
KEXPLAT_API int CancelMessageBoxAnswer(uint32_t flags);
// "OK", "Cancel", "Yes", ... for a message-box result.
KEXPLAT_API const char* MessageBoxAnswerName(int answer);

// One line of the transcript: what was shown, done, answered or failed, nested by modal depth.
struct TranscriptEntry {
    int depth = 0;
    std::string line;
};

// The scripted user.
//
//   ScriptedUser user;                                  // installed until it is destroyed
//   user.ExpectMessageBox("Aviso").Answer(IDNO);
//   user.ExpectDialog("PROPEDIT").Select(400, "Monitor").Click(420).Press(SheetButton::Ok);
//   user.ExpectWizard().Next().Next().Finish();
//   ... run the code that shows them ...
//   user.Verify();                                      // every expectation used, nothing failed
//
// Strict (tests): an unexpected modal, a modal that does not end, an action that cannot be done
// and an expectation never shown are failures, reported to the failure handler with the
// transcript. Lenient (kexhost): with nothing queued a message box takes its default button and
// a dialog is cancelled, each logged to standard error.
class KEXPLAT_API ScriptedUser : public User {
public:
    enum class Mode : uint8_t { Strict, Lenient };

    class KEXPLAT_API Expectation {
    public:
        // Message boxes.
        Expectation& Answer(int button);
        // Dialogs, pages and wizards.
        Expectation& SetText(int control, std::string text);
        Expectation& Click(int control);
        Expectation& Check(int control, bool checked);
        Expectation& Choose(int control, int index);
        Expectation& Choose(int control, std::string text);
        Expectation& Select(int control, std::string text);
        Expectation& SelectIndex(int control, int index);
        Expectation& Trackbar(int control, int position);
        Expectation& Key(int virtual_key);
        Expectation& Press(SheetButton button);
        Expectation& Ok() { return Press(SheetButton::Ok); }
        Expectation& Cancel() { return Press(SheetButton::Cancel); }
        Expectation& Back() { return Press(SheetButton::Back); }
        Expectation& Next() { return Press(SheetButton::Next); }
        Expectation& Finish() { return Press(SheetButton::Finish); }
        Expectation& Page(int index);
        Expectation& Page(std::string resource); // the tab of the page with this template ("#10050")
        Expectation& Call(std::function<void(uint32_t modal, uint32_t page)> fn);
        // Writes the picture of the modal (a dialog, sheet, wizard or message box) to a PNG file;
        // a picture that cannot be written is a failure.
        Expectation& Snapshot(std::string path);
        // Popup menus.
        Expectation& Command(int command);
        // Common dialogs.
        Expectation& File(std::string path);
        Expectation& Color(uint32_t colorref);
        Expectation& Printer(
            std::string name, int from_page = 0, int to_page = 0, int copies = 1, bool selection = false);
        Expectation& Dismiss(); // a common dialog's Cancel
        Expectation& Fail(uint32_t error); // a common dialog's failure with an extended error

        ModalKind kind() const { return kind_; }
        const std::string& key() const { return key_; }
        bool used() const { return used_; }

    private:
        friend class ScriptedUser;
        ModalKind kind_ = ModalKind::Dialog;
        std::string key_;
        std::vector<UserAction> actions_;
        std::optional<int> answer_;
        CommonDialogAnswer common_;
        bool used_ = false;
    };

    explicit ScriptedUser(Mode mode = Mode::Strict, bool install = true);
    ~ScriptedUser() override;
    ScriptedUser(const ScriptedUser&) = delete;
    ScriptedUser& operator=(const ScriptedUser&) = delete;

    // Queues an expectation. The key selects which modal it answers: a message box by its caption
    // (equal) or its text (contained); a dialog by its template ("PROPEDIT", "#112"); a sheet or
    // wizard by its caption or any of its pages' templates; a popup menu by its resource name; a
    // file dialog by its title. An empty key matches any modal of the kind. Expectations are
    // taken in the order they were queued (the first pending one that matches).
    Expectation& ExpectMessageBox(std::string key = {});
    Expectation& ExpectDialog(std::string key = {});
    Expectation& ExpectDialog(int number) { return ExpectDialog("#" + std::to_string(number)); }
    Expectation& ExpectSheet(std::string key = {});
    Expectation& ExpectWizard(std::string key = {});
    Expectation& ExpectPopupMenu(std::string key = {});
    Expectation& ExpectOpenFile(std::string key = {});
    Expectation& ExpectSaveFile(std::string key = {});
    Expectation& ExpectPrint(std::string key = {});
    Expectation& ExpectColor(std::string key = {});

    // Where failures go (strict mode). Without a handler they are written to standard error.
    void SetFailureHandler(std::function<void(const std::string&)> handler);
    // Reports every expectation not yet used as a failure; true when nothing failed so far.
    bool Verify();
    // Forgets pending expectations, failures and the transcript.
    void Reset();

    const std::vector<std::string>& Failures() const { return failures_; }
    const std::vector<TranscriptEntry>& Entries() const { return transcript_; }
    std::string Transcript() const;
    size_t Pending() const;
    Mode mode() const { return mode_; }

    // User.
    int MessageBoxAnswer(const MessageBoxRequest& box) override;
    void ModalBegin(const ModalRequest& request, ModalTarget& target) override;
    void ModalIdle(ModalTarget& target) override;
    bool HasActionsFor(ModalTarget& target) override;
    void ModalEnd(ModalTarget& target, intptr_t result) override;
    int PopupChoice(const PopupRequest& menu) override;
    CommonDialogAnswer CommonDialog(const ModalRequest& request) override;

    // Idle visits a modal may spend with no action left before it counts as not ending.
    static constexpr int kGraceIdles = 2;
    // Transcript lines kept (a long-running kexhost drops the oldest half past it).
    static constexpr size_t kTranscriptCap = 20000;

private:
    struct Session {
        ModalTarget* target = nullptr;
        ModalRequest request;
        Expectation* expectation = nullptr; // null: unexpected, to be cancelled
        bool messageBox = false;
        size_t next_action = 0;
        int idle_without_action = 0;
        int cancel_attempts = 0;
    };

    Expectation& Queue(ModalKind kind, std::string key);
    Expectation* Take(const ModalRequest& request);
    Session* Find(ModalTarget& target);
    void Log(std::string line);
    void Trim();
    void Failure(std::string what, const ModalTarget* target = nullptr);
    void Notice(const std::string& line); // lenient-mode log to standard error
    int depth() const { return static_cast<int>(sessions_.size()); }

    Mode mode_;
    bool installed_ = false;
    User* previous_ = nullptr;
    std::deque<Expectation> expectations_;
    std::deque<Expectation> defaults_; // lenient answers made up for boxes nobody expected
    std::vector<Session> sessions_;
    std::vector<TranscriptEntry> transcript_;
    std::vector<std::string> failures_;
    std::function<void(const std::string&)> on_failure_;
};

// Quotes a text for a transcript line, showing line breaks and tabs as \r \n \t.
KEXPLAT_API std::string QuoteForTranscript(const std::string& text);

} // namespace kexplat
