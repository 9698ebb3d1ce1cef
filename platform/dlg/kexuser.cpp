// The scripted user: expectations, the session stack of running modals, and the transcript.
#include "platform/dlg/kexuser.h"

#include <cstdio>
#include <sstream>

#include "platform/dlg/kexdlg_pvt.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexpresenter.h"
#include "platform/win/kexres.h"

namespace kexplat {

User::~User() = default;

const char* ModalKindName(ModalKind kind)
{
    switch (kind) {
    case ModalKind::MessageBox:
        return "message box";
    case ModalKind::Dialog:
        return "dialog";
    case ModalKind::PropertySheet:
        return "property sheet";
    case ModalKind::Wizard:
        return "wizard";
    case ModalKind::PopupMenu:
        return "popup menu";
    case ModalKind::OpenFile:
        return "open-file dialog";
    case ModalKind::SaveFile:
        return "save-file dialog";
    case ModalKind::Print:
        return "print dialog";
    case ModalKind::ChooseColor:
        return "colour dialog";
    }
    // Reached only by a value outside the listed kinds. The switch has no default label, so a
    // compiler can warn when a new kind is added without a name here.
    return "modal";
}

// Escapes line breaks, tabs and quotes so that a text of several lines still takes one transcript
// line: Save, a newline and Exit come out as "Save\nExit" within quotes. A backslash is passed
// through unchanged, so the result is meant for reading and not for parsing back.
std::string QuoteForTranscript(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        default:
            out += c;
            break;
        }
    }
    out += '"';
    return out;
}

// Takes an int because UserAction carries the button in its value field, where Expectation::Press
// stored it with a cast. The cast here reverses that one.
static const char* ButtonName(int b)
{
    switch (static_cast<SheetButton>(b)) {
    case SheetButton::Ok:
        return "OK";
    case SheetButton::Cancel:
        return "Cancel";
    case SheetButton::Back:
        return "Back";
    case SheetButton::Next:
        return "Next";
    case SheetButton::Finish:
        return "Finish";
    case SheetButton::Apply:
        return "Apply";
    }
    return "?";
}

// Choose and Select decide by whether text is empty: index 2 on control 5 gives choose 5 #2, while
// the text Red gives choose 5 "Red". The result goes into the transcript and into failure
// messages, so changing the wording changes both.
std::string UserAction::Describe() const
{
    std::string id = std::to_string(control);
    switch (kind) {
    case Kind::SetText:
        return "set " + id + " " + QuoteForTranscript(text);
    case Kind::Click:
        return "click " + id;
    case Kind::Check:
        return std::string(value ? "check " : "uncheck ") + id;
    case Kind::Choose:
        return "choose " + id + " " + (text.empty() ? "#" + std::to_string(value) : QuoteForTranscript(text));
    case Kind::Select:
        return "select " + id + " " + (text.empty() ? "#" + std::to_string(value) : QuoteForTranscript(text));
    case Kind::Trackbar:
        return "trackbar " + id + " to " + std::to_string(value);
    case Kind::Key: {
        std::string k = "key ";
        if (value & kWithControl)
            k += "Ctrl+";
        if (value & kWithAlt)
            k += "Alt+";
        if (value & kWithShift)
            k += "Shift+";
        // The low 16 bits hold the virtual key, and the modifier flags are tested on the whole
        // value. Letters and digits have virtual keys equal to their ASCII codes and print as
        // themselves, as in key Ctrl+S; others print as numbers, so F5 (0x74) gives key 116.
        int vk = value & 0xFFFF;
        if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9'))
            return k + char(vk);
        return k + std::to_string(vk);
    }
    case Kind::Press:
        return std::string("press ") + ButtonName(value);
    case Kind::Page:
        return "page " + (text.empty() ? std::to_string(value) : text);
    case Kind::Call:
        return "call";
    case Kind::Snapshot:
        return "snapshot " + QuoteForTranscript(text);
    }
    return "?";
}

// Picks the answer that refuses, for a box that a strict script did not expect. The low four bits
// of the flags select the button set, so icon bits must be masked off: MB_YESNO with
// MB_ICONQUESTION is 0x24, the mask leaves 4, and the answer is IDNO. A box with only an OK button
// can answer nothing but IDOK.
int CancelMessageBoxAnswer(uint32_t flags)
{
    switch (flags & 0xF) {
    case MB_OKCANCEL:
        return IDCANCEL;
    case MB_ABORTRETRYIGNORE:
        return IDABORT;
    case MB_YESNOCANCEL:
        return IDCANCEL;
    case MB_YESNO:
        return IDNO;
    case MB_RETRYCANCEL:
        return IDCANCEL;
    default:
        return IDOK;
    }
}

const char* MessageBoxAnswerName(int answer)
{
    switch (answer) {
    case IDOK:
        return "OK";
    case IDCANCEL:
        return "Cancel";
    case IDABORT:
        return "Abort";
    case IDRETRY:
        return "Retry";
    case IDIGNORE:
        return "Ignore";
    case IDYES:
        return "Yes";
    case IDNO:
        return "No";
    default:
        return "?";
    }
}

// ---- the current user -----------------------------------------------------------------------

static ScriptedUser& DefaultUser()
{
    // Never destroyed: modal loops may still ask for the user while statics are torn down.
    static ScriptedUser* user = new ScriptedUser(ScriptedUser::Mode::Lenient, false);
    return *user;
}

ScriptedUser& DefaultScriptedUser()
{
    return DefaultUser();
}

// Not owned: nothing here deletes it. Null means that the default user answers, and creating the
// default user leaves it null because that one is built with install set to false.
static User* g_user = nullptr;

User& CurrentUser()
{
    return g_user ? *g_user : DefaultUser();
}

void InstallUserHandlers()
{
    dlg::RouteMessageBoxes();
}

// Returns the raw previous pointer so that the caller can put it back later. That pointer may be
// null, and passing null in is valid too: it brings the default user back.
User* SetUser(User* user)
{
    User* previous = g_user;
    g_user = user;
    dlg::RouteMessageBoxes();
    return previous;
}

// ---- expectations -----------------------------------------------------------------------------

using Expectation = ScriptedUser::Expectation;

static UserAction MakeAction(UserAction::Kind kind, int control, int value = 0, std::string text = {})
{
    UserAction a;
    a.kind = kind;
    a.control = control;
    a.value = value;
    a.text = std::move(text);
    return a;
}

// The answer is read for message boxes, as the button id, and for popup menus, as the command id.
// Without it a message box takes its default button and a popup menu is dismissed. Command writes
// the same field, so the later call of the two wins.
Expectation& Expectation::Answer(int button)
{
    answer_ = button;
    return *this;
}
Expectation& Expectation::SetText(int control, std::string text)
{
    actions_.push_back(MakeAction(UserAction::Kind::SetText, control, 0, std::move(text)));
    return *this;
}
Expectation& Expectation::Click(int control)
{
    actions_.push_back(MakeAction(UserAction::Kind::Click, control));
    return *this;
}
Expectation& Expectation::Check(int control, bool checked)
{
    actions_.push_back(MakeAction(UserAction::Kind::Check, control, checked ? 1 : 0));
    return *this;
}
Expectation& Expectation::Choose(int control, int index)
{
    actions_.push_back(MakeAction(UserAction::Kind::Choose, control, index));
    return *this;
}
Expectation& Expectation::Choose(int control, std::string text)
{
    // The index -1 goes with a choice by text. Describe looks only at whether the text is empty,
    // so the overload by index leaves the text empty.
    actions_.push_back(MakeAction(UserAction::Kind::Choose, control, -1, std::move(text)));
    return *this;
}
Expectation& Expectation::Select(int control, std::string text)
{
    actions_.push_back(MakeAction(UserAction::Kind::Select, control, -1, std::move(text)));
    return *this;
}
Expectation& Expectation::SelectIndex(int control, int index)
{
    actions_.push_back(MakeAction(UserAction::Kind::Select, control, index));
    return *this;
}
Expectation& Expectation::Trackbar(int control, int position)
{
    actions_.push_back(MakeAction(UserAction::Kind::Trackbar, control, position));
    return *this;
}
Expectation& Expectation::Key(int virtual_key)
{
    actions_.push_back(MakeAction(UserAction::Kind::Key, 0, virtual_key));
    return *this;
}
Expectation& Expectation::Press(SheetButton button)
{
    actions_.push_back(MakeAction(UserAction::Kind::Press, 0, static_cast<int>(button)));
    return *this;
}
Expectation& Expectation::Page(int index)
{
    actions_.push_back(MakeAction(UserAction::Kind::Page, 0, index));
    return *this;
}
Expectation& Expectation::Page(std::string resource)
{
    actions_.push_back(MakeAction(UserAction::Kind::Page, 0, -1, std::move(resource)));
    return *this;
}
// The function runs inside ModalIdle when its turn comes and receives the modal's window and page.
// It may open further modals; ModalIdle is written to survive a session list that changes
// meanwhile.
Expectation& Expectation::Call(std::function<void(uint32_t, uint32_t)> fn)
{
    UserAction a = MakeAction(UserAction::Kind::Call, 0);
    a.call = std::move(fn);
    actions_.push_back(std::move(a));
    return *this;
}
Expectation& Expectation::Snapshot(std::string path)
{
    actions_.push_back(MakeAction(UserAction::Kind::Snapshot, 0, 0, std::move(path)));
    return *this;
}
Expectation& Expectation::Command(int command)
{
    answer_ = command;
    return *this;
}
// File, Color, Printer, Dismiss and Fail all write to the one common_ record that CommonDialog
// returns. The last call decides the outcome, while fields set by earlier calls keep their values.
Expectation& Expectation::File(std::string path)
{
    common_.outcome = CommonDialogAnswer::Outcome::Accept;
    common_.file = std::move(path);
    return *this;
}
Expectation& Expectation::Color(uint32_t colorref)
{
    common_.outcome = CommonDialogAnswer::Outcome::Accept;
    common_.color = colorref;
    return *this;
}
Expectation& Expectation::Printer(std::string name, int from_page, int to_page, int copies, bool selection)
{
    common_.outcome = CommonDialogAnswer::Outcome::Accept;
    common_.printer = std::move(name);
    common_.from_page = from_page;
    common_.to_page = to_page;
    common_.copies = copies;
    common_.selection = selection;
    return *this;
}
Expectation& Expectation::Dismiss()
{
    common_.outcome = CommonDialogAnswer::Outcome::Cancel;
    return *this;
}
Expectation& Expectation::Fail(uint32_t error)
{
    common_.outcome = CommonDialogAnswer::Outcome::Fail;
    common_.error = error;
    return *this;
}

// ---- the scripted user ------------------------------------------------------------------------

ScriptedUser::ScriptedUser(Mode mode, bool install)
    : mode_(mode)
{
    // Without install the object can be filled with expectations but CurrentUser does not return
    // it until someone passes it to SetUser. In that case the destructor does not restore anything
    // either.
    if (install) {
        previous_ = SetUser(this);
        installed_ = true;
    }
}

// Restores the previous user only while this one is still current, so a user installed later by
// someone else is not pushed aside. Nested users must be destroyed in reverse order of
// installation, because the inner one holds a raw pointer to the outer one in previous_.
ScriptedUser::~ScriptedUser()
{
    if (installed_ && g_user == this)
        SetUser(previous_);
}

Expectation& ScriptedUser::Queue(ModalKind kind, std::string key)
{
    // The reference is used for chaining calls, and sessions keep a pointer to the element while
    // their modal runs. The container must therefore not move its elements when more expectations
    // are queued.
    Expectation& e = expectations_.emplace_back();
    e.kind_ = kind;
    e.key_ = std::move(key);
    return e;
}

Expectation& ScriptedUser::ExpectMessageBox(std::string key)
{
    return Queue(ModalKind::MessageBox, std::move(key));
}
Expectation& ScriptedUser::ExpectDialog(std::string key)
{
    return Queue(ModalKind::Dialog, std::move(key));
}
Expectation& ScriptedUser::ExpectSheet(std::string key)
{
    return Queue(ModalKind::PropertySheet, std::move(key));
}
Expectation& ScriptedUser::ExpectWizard(std::string key)
{
    return Queue(ModalKind::Wizard, std::move(key));
}
Expectation& ScriptedUser::ExpectPopupMenu(std::string key)
{
    return Queue(ModalKind::PopupMenu, std::move(key));
}
Expectation& ScriptedUser::ExpectOpenFile(std::string key)
{
    return Queue(ModalKind::OpenFile, std::move(key));
}
Expectation& ScriptedUser::ExpectSaveFile(std::string key)
{
    return Queue(ModalKind::SaveFile, std::move(key));
}
Expectation& ScriptedUser::ExpectPrint(std::string key)
{
    return Queue(ModalKind::Print, std::move(key));
}
Expectation& ScriptedUser::ExpectColor(std::string key)
{
    return Queue(ModalKind::ChooseColor, std::move(key));
}

void ScriptedUser::SetFailureHandler(std::function<void(const std::string&)> handler)
{
    on_failure_ = std::move(handler);
}

// Counts expectations that no modal has taken yet. One that was taken counts as done here even if
// its actions are still running.
size_t ScriptedUser::Pending() const
{
    size_t n = 0;
    for (const Expectation& e : expectations_)
        n += e.used_ ? 0 : 1;
    return n;
}

// Reports each expectation that was not taken, once: a second call adds no new failures but still
// returns false, because failures_ keeps the first reports until Reset. The result also covers
// failures recorded earlier, not just missing modals.
bool ScriptedUser::Verify()
{
    for (Expectation& e : expectations_) {
        if (!e.used_) {
            e.used_ = true; // reported once
            Failure(std::string("expected ") + ModalKindName(e.kind_)
                + (e.key_.empty() ? std::string() : " " + QuoteForTranscript(e.key_)) + " was never shown");
        }
    }
    return failures_.empty();
}

// Must not be called while a modal is running: sessions_ is left as it is, and its entries point
// into expectations_ and defaults_. The mode, the failure handler and the installation stay
// unchanged.
void ScriptedUser::Reset()
{
    expectations_.clear();
    defaults_.clear();
    transcript_.clear();
    failures_.clear();
}

std::string ScriptedUser::Transcript() const
{
    std::string out;
    for (const TranscriptEntry& e : transcript_) {
        out.append(static_cast<size_t>(e.depth) * 2, ' ');
        out += e.line;
        out += '\n';
    }
    return out;
}

// Records the line at the current depth, which Transcript turns into two blanks per level. Outcome
// lines are pushed directly with depth() + 1 instead, and so wait for the next Log call to be
// trimmed.
void ScriptedUser::Log(std::string line)
{
    transcript_.push_back({ depth(), std::move(line) });
    Trim();
}

void ScriptedUser::Trim()
{
    // A long-running host keeps the recent past: the oldest half goes when the cap is reached.
    if (transcript_.size() > kTranscriptCap)
        transcript_.erase(transcript_.begin(), transcript_.begin() + ptrdiff_t(kTranscriptCap / 2));
}

void ScriptedUser::Notice(const std::string& line)
{
    std::fprintf(stderr, "USER: %s\n", line.c_str());
}

void ScriptedUser::Failure(std::string what, const ModalTarget* target)
{
    // Logged before the report is built, so that the transcript inside the report ends with this
    // failure.
    Log("FAILED: " + what);
    std::string report = "scripted user: " + what;
    if (target) {
        std::string state = target->Describe();
        if (!state.empty())
            report += "\nstate of the modal:\n" + state;
    }
    report += "\ntranscript:\n" + Transcript();
    // Keeps only the short message; the state of the modal and the transcript go into the report.
    // Lenient mode records the failure too, so Verify returns false there as well, but it prints
    // just the short line and does not call the handler.
    failures_.push_back(what);
    if (mode_ == Mode::Lenient)
        Notice(what);
    else if (on_failure_)
        on_failure_(report);
    else
        std::fprintf(stderr, "%s", report.c_str());
}

static bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // The casts are needed because std::tolower is undefined for negative values other than EOF,
    // and a plain char above 127 may be negative. The comparison goes byte by byte.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether an expectation's key selects this modal.
static bool KeyMatches(const Expectation& e, const ModalRequest& r)
{
    // An empty key accepts any modal; Take has already compared the kind.
    if (e.key().empty())
        return true;
    switch (r.kind) {
    case ModalKind::MessageBox:
        // The caption must match exactly, while the text needs only to contain the key, with case
        // respected: overwrite matches "Do you want to overwrite it?" but Overwrite does not.
        return e.key() == r.caption || r.text.find(e.key()) != std::string::npos;
    case ModalKind::PropertySheet:
    case ModalKind::Wizard: {
        if (e.key() == r.caption)
            return true;
        // The resource of a sheet lists its pages' templates, separated by blanks.
        std::istringstream pages(r.resource);
        std::string page;
        // A sheet is selected by any one of its pages: with the resource "PAGE_A PAGE_B" the key
        // page_b matches at the second word.
        while (pages >> page)
            if (EqualNoCase(page, e.key()))
                return true;
        return false;
    }
    case ModalKind::PopupMenu: {
        if (EqualNoCase(e.key(), r.resource))
            return true;
        // PopupChoice writes one item per line, already without ampersands and accelerators, so a
        // key is the visible name of an item. It has to match the whole name, not a part of it.
        std::istringstream items(r.text);
        std::string item;
        while (std::getline(items, item))
            if (EqualNoCase(item, e.key()))
                return true;
        return false;
    }
    case ModalKind::Dialog:
        return EqualNoCase(e.key(), r.resource) || e.key() == r.caption;
    default:
        return e.key() == r.caption || EqualNoCase(e.key(), r.resource);
    }
}

// Takes the first unused expectation in queue order that fits, and marks it so that it serves one
// modal only. Earlier ones that do not fit are passed over rather than blocking. Queue specific
// keys before an empty one of the same kind, or the empty one takes the modal first.
Expectation* ScriptedUser::Take(const ModalRequest& request)
{
    for (Expectation& e : expectations_) {
        if (!e.used_ && e.kind_ == request.kind && KeyMatches(e, request)) {
            e.used_ = true;
            return &e;
        }
    }
    return nullptr;
}

static std::string Headline(const ModalRequest& r)
{
    std::string line = ModalKindName(r.kind);
    if (!r.resource.empty() && r.kind != ModalKind::MessageBox)
        line += " " + r.resource;
    if (!r.caption.empty())
        line += " " + QuoteForTranscript(r.caption);
    if (!r.text.empty())
        line += " " + QuoteForTranscript(r.text);
    if (r.flags) {
        char buf[24];
        std::snprintf(buf, sizeof buf, " flags=0x%X", r.flags);
        line += buf;
    }
    return line;
}

// Answers a box at once, without a window or a session, so only the answer of the expectation is
// used and its queued actions do not run. A windowed box goes through ModalBegin instead.
int ScriptedUser::MessageBoxAnswer(const MessageBoxRequest& box)
{
    ModalRequest r;
    r.kind = ModalKind::MessageBox;
    r.caption = box.caption;
    r.text = box.text;
    r.flags = box.flags;
    r.owner = box.owner;
    Log(Headline(r));
    int answer;
    Expectation* e = Take(r);
    if (e && e->answer_) {
        answer = *e->answer_;
    } else if (e) {
        answer = DefaultMessageBoxAnswer(box.flags);
    } else if (mode_ == Mode::Lenient) {
        answer = DefaultMessageBoxAnswer(box.flags);
        Notice("message box " + QuoteForTranscript(box.caption) + " " + QuoteForTranscript(box.text) + " -> "
            + MessageBoxAnswerName(answer) + " (default button)");
    } else {
        answer = CancelMessageBoxAnswer(box.flags);
        Failure("unexpected " + Headline(r) + "; cancelled");
    }
    transcript_.push_back({ depth() + 1, std::string("-> ") + MessageBoxAnswerName(answer) });
    return answer;
}

// Searches from the innermost modal outwards. The pointer refers into sessions_ and is valid only
// until a session is added or removed, so look it up again after anything that may run a modal.
ScriptedUser::Session* ScriptedUser::Find(ModalTarget& target)
{
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
        if (it->target == &target)
            return &*it;
    return nullptr;
}

void ScriptedUser::ModalBegin(const ModalRequest& request, ModalTarget& target)
{
    Log(Headline(request));
    Session s;
    s.target = &target;
    s.request = request;
    s.expectation = Take(request);
    if (s.expectation && request.kind == ModalKind::MessageBox) {
        // A windowed message box is answered by clicking the button of its answer.
        // (after any Call actions queued to look at it first).
        Expectation& e = *s.expectation;
        // Appended last, so it runs after the actions the script queued. It becomes part of the
        // expectation itself, and ModalEnd therefore reports it as left over if the box closes
        // before the click was made.
        e.actions_.push_back(MakeAction(
            UserAction::Kind::Click, e.answer_ ? *e.answer_ : DefaultMessageBoxAnswer(request.flags)));
    }
    s.messageBox = request.kind == ModalKind::MessageBox;
    if (!s.expectation && mode_ == Mode::Lenient && GetPresenter()) {
        // Nothing queued while the windows are on screen: the person answers (HasActionsFor).
        Log("left to the person");
        // The session is still recorded so that ModalEnd can log the result. It has no
        // expectation, so HasActionsFor returns false, and a ModalIdle visit would cancel it at
        // once. Such a modal must get no idle visits if the person is to answer.
        sessions_.push_back(s);
        return;
    }
    if (!s.expectation && s.messageBox && mode_ == Mode::Lenient) {
        // Nothing queued: the box takes its default button.
        Expectation& e = defaults_.emplace_back();
        e.kind_ = ModalKind::MessageBox;
        e.used_ = true;
        int answer = DefaultMessageBoxAnswer(request.flags);
        e.actions_.push_back(MakeAction(UserAction::Kind::Click, answer));
        s.expectation = &e;
        Notice("message box " + QuoteForTranscript(request.caption) + " " + QuoteForTranscript(request.text)
            + " -> " + MessageBoxAnswerName(answer) + " (default button)");
    }
    // A session pushed without an expectation is cancelled on its first ModalIdle visit. Both
    // modes do this and differ only in whether it counts as a failure.
    if (!s.expectation) {
        if (mode_ == Mode::Lenient) {
            Notice(Headline(request) + " -> cancelled (nothing queued)");
        } else {
            sessions_.push_back(s);
            Failure("unexpected " + Headline(request) + "; cancelled", &target);
            return;
        }
    }
    sessions_.push_back(s);
}

// Performs at most one action per visit, which lets the modal's loop handle the resulting messages
// before the next one. Once the actions are used up, later visits wait out the grace period and
// then cancel, first gently and then with force.
void ScriptedUser::ModalIdle(ModalTarget& target)
{
    Session* s = Find(target);
    if (!s) {
        // A modal that began before this user was installed: not ours to drive, but it must end.
        target.Cancel(true);
        return;
    }
    if (s->expectation && s->next_action < s->expectation->actions_.size()) {
        // Copy: the action may run a nested modal that changes the session list.
        UserAction action = s->expectation->actions_[s->next_action++];
        // Any action starts the grace count afresh, so only idle visits after the last action
        // count.
        s->idle_without_action = 0;
        if (!s->messageBox
            || action.kind == UserAction::Kind::Snapshot) // a box's answer is logged when it ends
            Log(action.Describe());
        std::string error;
        if (action.kind == UserAction::Kind::Call) {
            if (action.call)
                action.call(target.Window(), target.Page());
        } else if (action.kind == UserAction::Kind::Snapshot) {
            if (!SnapshotWindow(target.Window(), action.text))
                error = "the picture was not written (error " + std::to_string(GetLastError()) + ")";
        } else {
            error = target.Perform(action);
        }
        if (!error.empty()) {
            // The action may have run nested modals or ended this one, so the old pointer cannot
            // be used. Dropping the expectation discards the remaining actions, makes the next
            // visit cancel the modal, and keeps ModalEnd from reporting the discarded actions as a
            // second failure.
            s = Find(target);
            if (s)
                s->expectation = nullptr; // the script no longer fits: cancel the modal
            Failure("cannot " + action.Describe() + ": " + error, &target);
        }
        return;
    }
    // Nothing left to do. An unexpected modal is cancelled at once; one whose actions ran out
    // gets a few idle visits (posted messages may still end it) and then counts as not ending.
    if (s->expectation && s->idle_without_action++ < kGraceIdles)
        return;
    // Reported on the first cancel only, and only for a modal that still has its script; for the
    // others the cause was already reported. The first kGraceIdles idle visits return above, so
    // the next one is the first to arrive here.
    if (s->cancel_attempts == 0 && s->expectation) {
        if (mode_ == Mode::Lenient)
            Notice(Headline(s->request) + " did not end after its actions; cancelled");
        else
            Failure(Headline(s->request) + " did not end after its actions; cancelled", &target);
    }
    Log(s->cancel_attempts == 0 ? "cancel" : "cancel (forced)");
    // The first attempt passes false and later ones true. The counter is raised before Cancel is
    // entered, which matters because Cancel may end the modal and remove the session that s points
    // to.
    target.Cancel(s->cancel_attempts++ > 0);
}

bool ScriptedUser::HasActionsFor(ModalTarget& target)
{
    Session* s = Find(target);
    // A modal that is not ours is ended by ModalIdle; one of ours while its actions last.
    return !s || (s->expectation && s->next_action < s->expectation->actions_.size());
}

void ScriptedUser::ModalEnd(ModalTarget& target, intptr_t result)
{
    Session* s = Find(target);
    if (!s)
        return;
    // Copied because the erase below destroys the entry, while its request and expectation are
    // still needed for the log and the check for leftovers.
    Session ended = *s;
    // Removed before the result is logged, so the stack is as it was when ModalBegin logged the
    // headline, and the result line lands one level below it.
    sessions_.erase(sessions_.begin() + (s - sessions_.data()));
    transcript_.push_back({ depth() + 1,
        ended.messageBox ? std::string("-> ") + MessageBoxAnswerName(int(result))
                         : "-> ended " + std::to_string(result) });
    if (ended.expectation && ended.next_action < ended.expectation->actions_.size()) {
        std::string left;
        for (size_t i = ended.next_action; i < ended.expectation->actions_.size(); ++i)
            left += (left.empty() ? "" : "; ") + ended.expectation->actions_[i].Describe();
        Failure(Headline(ended.request) + " ended before these actions: " + left);
    }
    if (sessions_.empty())
        defaults_.clear(); // made-up answers are only referenced by running sessions
}

int ScriptedUser::PopupChoice(const PopupRequest& menu)
{
    ModalRequest r;
    r.kind = ModalKind::PopupMenu;
    r.resource = menu.menu;
    r.owner = menu.owner;
    for (auto& [id, text] : menu.items) {
        std::string plain;
        // Drops the ampersand that marks an access key and turns a doubled one into a single
        // character: "E&xit" becomes "Exit", and "A && B" becomes "A & B" because the ++i inside
        // the condition steps to the second ampersand, which is then appended.
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] != '&' || (i + 1 < text.size() && text[i + 1] == '&' && ++i))
                plain += text[i];
        // The accelerator part after a tab (or a written "\t") is not part of the name.
        plain = plain.substr(0, std::min(plain.find('\t'), plain.find("\\t")));
        r.text += (r.text.empty() ? "" : "\n") + plain;
    }
    Log(Headline(r));
    Expectation* e = Take(r);
    int command = 0;
    if (e && e->answer_) {
        command = *e->answer_;
        // A script may only choose what the menu offers. A command that is not among the items is
        // reported and turned into 0, which means dismissed.
        bool offered = false;
        for (auto& [id, text] : menu.items)
            offered = offered || id == command;
        if (!offered) {
            Failure("popup menu " + QuoteForTranscript(menu.menu) + " offers no enabled command "
                + std::to_string(command));
            command = 0;
        }
    } else if (!e && mode_ == Mode::Lenient && GetPresenter()) {
        // Nothing queued while the windows are on screen: the person chooses in the menu window.
        Log("left to the person");
        // A marker value and not a command id. No outcome line is written, since the choice has
        // not been made yet.
        return int(kMenuChoiceByPerson);
    } else if (!e) {
        if (mode_ == Mode::Lenient)
            Notice("popup menu " + QuoteForTranscript(menu.menu) + " -> dismissed (nothing queued)");
        else
            Failure("unexpected " + Headline(r) + "; dismissed");
    }
    // Stays like this for command 0. The loop tests for 0 as well, so an item whose id is 0 is not
    // logged as chosen.
    std::string chosen = "-> dismissed";
    for (auto& [id, text] : menu.items)
        if (id == command && command != 0)
            chosen = "-> " + std::to_string(id) + " " + QuoteForTranscript(text);
    transcript_.push_back({ depth() + 1, chosen });
    return command;
}

CommonDialogAnswer ScriptedUser::CommonDialog(const ModalRequest& request)
{
    Log(Headline(request));
    Expectation* e = Take(request);
    // Returned as it stands when nothing was queued, so its default outcome has to be Cancel to
    // agree with the messages below. An expectation without File, Color, Printer, Dismiss or Fail
    // gives the same default.
    CommonDialogAnswer answer;
    if (e) {
        answer = e->common_;
    } else if (mode_ == Mode::Lenient) {
        Notice(Headline(request) + " -> cancelled (nothing queued)");
    } else {
        Failure("unexpected " + Headline(request) + "; cancelled");
    }
    std::string line = "-> ";
    switch (answer.outcome) {
    case CommonDialogAnswer::Outcome::Cancel:
        line += "cancelled";
        break;
    case CommonDialogAnswer::Outcome::Fail: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "failed 0x%X", answer.error);
        line += buf;
        break;
    }
    case CommonDialogAnswer::Outcome::Accept:
        if (request.kind == ModalKind::ChooseColor) {
            char buf[32];
            // A COLORREF keeps red in the lowest byte, so pure red prints as 0x0000FF and not as
            // 0xFF0000.
            std::snprintf(buf, sizeof buf, "colour 0x%06X", answer.color);
            line += buf;
        } else if (request.kind == ModalKind::Print) {
            line += "printer " + QuoteForTranscript(answer.printer);
            // A first page of 0 means that no range was given, and the range is left out. Pages 2
            // to 5 in one copy on a printer P give: printer "P" pages 2-5 copies 1.
            if (answer.from_page)
                line += " pages " + std::to_string(answer.from_page) + "-" + std::to_string(answer.to_page);
            if (answer.selection)
                line += " selection";
            line += " copies " + std::to_string(answer.copies);
        } else {
            line += QuoteForTranscript(answer.file);
        }
        break;
    }
    transcript_.push_back({ depth() + 1, line });
    return answer;
}

} // namespace kexplat
