// Property sheets and wizards.
#include "platform/dlg/kexpsheet.h"

#include <algorithm>
#include <memory>

#include "platform/dlg/kexctl_pvt.h"
#include "platform/dlg/kexdlg_pvt2.h"
#include "platform/handles.h"
#include "platform/win/kexres.h"

namespace kexplat {

namespace {

constexpr int kMargin = 7;
constexpr int kTabHeight = 22;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kButtonGap = 6;
constexpr int kMinPageWidth = 200, kMinPageHeight = 80;

// What a page handle stands for. The pointers in psp lead into the strings beside it, so a record
// must stay at its address: it is held by pointer and not copied.
struct PageRecord {
    PROPSHEETPAGE psp;
    std::string templateName; // copies: the record's pointers need not outlive the call
    std::string icon;
    std::string title;
    bool templateIsNumber = false;
    int templateNumber = 0;
    // Gives the template in the form that resource lookups take, a number packed into a pointer or
    // a name. The name belongs to the record and lives as long as it does.
    const char* TemplateRef() const
    {
        return templateIsNumber ? MAKEINTRESOURCE(templateNumber) : templateName.c_str();
    }
};

HandleTable<PageRecord>& Pages()
{
    // Allocated on first use and not deleted, so the table can still be used while other static
    // objects are destroyed at exit.
    static auto* table = new HandleTable<PageRecord>(0x52000);
    return *table;
}

std::string Copy(const char* p)
{
    // An integer resource id is not an address and must not be read as a string; like null it
    // gives an empty string.
    return p && !IS_INTRESOURCE(p) ? std::string(p) : std::string();
}

class Sheet;

// Lets the user act on a running sheet. It holds only a reference, so the sheet must outlive it;
// Run keeps both alive for the length of its loop.
class SheetTarget : public ModalTarget {
public:
    explicit SheetTarget(Sheet& sheet)
        : sheet_(sheet)
    {
    }
    uint32_t Window() const override;
    uint32_t Page() const override;
    std::string Perform(const UserAction& action) override;
    void Cancel(bool force) override;
    std::string Describe() const override;

private:
    Sheet& sheet_;
};

// One run of a property sheet or wizard. Run builds the frame, activates the first page and loops
// until ForceEnd sets ended_ or the window is gone. Button presses, tab clicks and PSM_ messages
// arrive in Proc and reach the pages as PSN_ notifications, whose results decide whether the sheet
// may move on.
class Sheet {
public:
    // A page of this sheet. Its window is created on first activation, so hwnd stays 0 for a page
    // not yet visited.
    struct Page {
        PageRecord* record = nullptr;
        HPROPSHEETPAGE handle = 0;
        HWND hwnd = 0;
        std::string caption;
        int cx = 0, cy = 0;
        HICON icon = 0;
    };

    explicit Sheet(const PROPSHEETHEADER& h)
        : header_(h)
        , wizard_((h.dwFlags & PSH_WIZARD) != 0)
    {
    }

    // Blocks until the sheet is closed. Returns the result given to ForceEnd, 0 if the window
    // vanished without one, or -1 with the last error set if the sheet could not be shown.
    intptr_t Run()
    {
        for (uint32_t i = 0; i < header_.nPages; ++i) {
            Page p;
            p.handle = header_.phpage[i];
            p.record = Pages().Find(p.handle);
            if (!p.record) {
                SetLastError(ERROR_INVALID_HANDLE);
                return -1;
            }
            // Looking up each template before any window exists makes a bad page fail early, and
            // gives the size the frame has to hold.
            const DialogTemplate* t = FindDialogTemplate(p.record->psp.hInstance, p.record->TemplateRef());
            if (!t) {
                SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
                return -1;
            }
            p.caption = (p.record->psp.dwFlags & PSP_USETITLE) ? p.record->title : t->caption;
            p.cx = t->cx;
            p.cy = t->cy;
            if ((p.record->psp.dwFlags & PSP_USEICONID) && !p.record->icon.empty())
                p.icon = LoadIcon(p.record->psp.hInstance, p.record->icon.c_str());
            pages_.push_back(p);
            // The frame is sized for the widest and the highest page, which need not be the same
            // one.
            pageW_ = std::max(pageW_, t->cx);
            pageH_ = std::max(pageH_, t->cy);
        }
        pageW_ = std::max(pageW_, kMinPageWidth);
        pageH_ = std::max(pageH_, kMinPageHeight);
        // The window does not exist yet, hence the zero handle.
        if (header_.dwFlags & PSH_USECALLBACK && header_.pfnCallback)
            header_.pfnCallback(0, PSCB_PRECREATE, 0);

        DialogTemplate t;
        t.caption = header_.pszCaption ? header_.pszCaption : "";
        if (header_.dwFlags & PSH_PROPTITLE)
            t.caption = "Properties for " + t.caption;
        t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
        // A wizard page starts at the corner of the window. A tabbed page starts at (9, 31):
        // margin and edge from the left, margin, tab row and edge from the top.
        pageArea_ = wizard_ ? RECT { 0, 0, pageW_, pageH_ }
                            : RECT { kMargin + 2, kMargin + kTabHeight + 2, kMargin + 2 + pageW_,
                                  kMargin + kTabHeight + 2 + pageH_ };
        int width = wizard_ ? pageW_ : pageW_ + 2 * kMargin + 4;
        // The tabs fit in one row: the sheet is as wide as their labels need.
        if (!wizard_) {
            if (HDC measure = CreateCompatibleDC(0)) {
                int tabs = 0;
                for (const Page& page : pages_)
                    tabs += TabWidth(measure, page);
                DeleteDC(measure);
                // Example: pages 200 wide give a width of 218. Tabs of 300 need 314, so the page
                // area grows by 96 to 296 and the width becomes 314.
                if (tabs + 2 * kMargin > width) {
                    pageW_ += tabs + 2 * kMargin - width;
                    pageArea_.right = pageArea_.left + pageW_;
                    width = tabs + 2 * kMargin;
                }
            }
        }
        int buttonsTop = pageArea_.bottom + (wizard_ ? kMargin + 2 : kMargin + 2);
        // Leaves room for four buttons, 4 * 81 + 7 = 331, even when the pages are narrower.
        t.cx = std::max(width, 4 * (kButtonWidth + kButtonGap) + kMargin);
        t.cy = buttonsTop + kButtonHeight + kMargin;
        width = t.cx;
        int x = width - kMargin - kButtonWidth;
        // Places one button at x and moves x left for the next, so calls go from right to left. A
        // hidden button still takes its place.
        auto add = [&](int id, const char* text, bool def, bool visible) {
            DialogItemTemplate b = def ? DefPushButton(id, text, x, buttonsTop, kButtonWidth, kButtonHeight)
                                       : PushButton(id, text, x, buttonsTop, kButtonWidth, kButtonHeight);
            if (!visible)
                b.style &= ~uint32_t(WS_VISIBLE);
            t.items.push_back(b);
            x -= kButtonWidth + kButtonGap;
        };
        if (wizard_) {
            // Right to left: Cancel, then Next and Finish sharing one place, then Back.
            if (header_.dwFlags & PSH_HASHELP)
                add(IDHELP, "&Help", false, true);
            add(IDCANCEL, "Cancel", false, true);
            // Remembering this place puts Finish exactly over Next. Back then touches Next without
            // a gap: at width 331 without Help, Cancel is at 249, Next and Finish at 168 and Back
            // at 93.
            int nextX = x;
            add(ID_WIZNEXT, "&Next >", true, true);
            x = nextX;
            add(ID_WIZFINISH, "Finish", false, false);
            x = nextX - kButtonWidth;
            add(ID_WIZBACK, "< &Back", false, true);
        } else {
            if (header_.dwFlags & PSH_HASHELP)
                add(IDHELP, "&Help", false, true);
            add(ID_APPLY_NOW, "&Apply", false, !(header_.dwFlags & PSH_NOAPPLYNOW));
            add(IDCANCEL, "Cancel", false, true);
            add(IDOK, "OK", true, true);
        }
        // The buttons come after the pages in tab order only in spirit: they are created first
        // here, the pages below them; IsDialogMessage walks the visible page first.
        HWND owner = header_.hwndParent;
        // The procedure captures this object, so the window must be gone before the sheet is
        // destroyed; the normal end and the unwinding below both see to that.
        hwnd_ = dlg::CreateDialogFrom(
            header_.hInstance, t, Resource(), owner, false,
            [this](HWND h, uint32_t m, WPARAM w, LPARAM l) { return Proc(h, m, w, l); }, 0, true);
        if (!hwnd_) {
            if (!GetLastError())
                SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        bool begun = false, finished = false;
        SheetTarget target(*this);
        // Runs on the way out if the function is left before finished is set, for example by an
        // exception. It pairs ModalBegin with ModalEnd and removes the window. Declared after
        // target, it is destroyed first and can still pass it on.
        dlg::ScopeExit unwind([&] {
            if (finished)
                return;
            if (begun)
                CurrentUser().ModalEnd(target, 0);
            if (IsWindow(hwnd_))
                DestroyWindow(hwnd_);
        });
        if (wizard_)
            EnableButton(ID_WIZBACK, false);
        else
            EnableButton(ID_APPLY_NOW, false); // until a page reports a change (PSM_CHANGED)
        // Enter follows defId, so it has to agree with the button created as the default.
        if (dlg::DialogState* st = dlg::FindDialog(hwnd_))
            st->defId = wizard_ ? int(ID_WIZNEXT) : int(IDOK);
        if (header_.dwFlags & PSH_USECALLBACK && header_.pfnCallback)
            header_.pfnCallback(hwnd_, PSCB_INITIALIZED, 0);
        // A start page out of range falls back to the first page.
        int start = (header_.nStartPage < pages_.size()) ? int(header_.nStartPage) : 0;
        Activate(start, +1);
        // current_ stays -1 when no page accepted. If a page ended the sheet during its
        // activation, that is a result and not a failure, and the loop below finds its end
        // condition already met.
        if (current_ < 0 && !ended_) {
            // No page would become active: the sheet cannot be shown.
            finished = true;
            DestroyWindow(hwnd_);
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }

        // The owner is disabled only now, when a page is known to be active, so the failures above
        // leave it untouched.
        dlg::ModalDisabler disabler(owner, false, hwnd_);
        // The frame was created without WS_VISIBLE, so it first appears with its page in place.
        ShowWindow(hwnd_, SW_SHOW);
        ModalRequest request;
        request.kind = wizard_ ? ModalKind::Wizard : ModalKind::PropertySheet;
        request.resource = Resource();
        request.caption = GetWindowText(hwnd_);
        request.owner = owner;
        CurrentUser().ModalBegin(request, target);
        begun = true;
        dlg::RunLoop(
            target, [this] { return ended_ || !IsWindow(hwnd_); }, [this] { return hwnd_; });
        // A window destroyed without an answer counts as cancelled.
        intptr_t result = ended_ ? result_ : 0;
        // Set before ModalEnd so that the unwinding code does not report the end a second time.
        finished = true;
        CurrentUser().ModalEnd(target, result);
        if (IsWindow(hwnd_))
            DestroyWindow(hwnd_);
        return result;
    }

    ~Sheet()
    {
        // A sheet owns its pages once it has run: their handles end with it.
        for (Page& p : pages_)
            Pages().Remove(p.handle);
    }

    HWND hwnd() const { return hwnd_; }
    HWND CurrentPage() const { return current_ >= 0 ? pages_[size_t(current_)].hwnd : 0; }
    bool Wizard() const { return wizard_; }

    // A button as the user presses it: only when it is shown and enabled.
    std::string UserPress(int id)
    {
        HWND b = GetDlgItem(hwnd_, id);
        if (!b)
            return "the sheet has no button " + std::to_string(id);
        std::string name = dlg::StripMnemonic(GetWindowText(b));
        if (!IsWindowVisible(b))
            return "button \"" + name + "\" is hidden";
        if (!IsWindowEnabled(b))
            return "button \"" + name + "\" is disabled";
        SetFocus(b);
        SendMessage(b, BM_CLICK, 0, 0);
        return {};
    }
    // Success means that the tab was clicked, not that the page changed: the current page may
    // refuse to be left.
    std::string UserTab(int index)
    {
        if (wizard_)
            return "a wizard has no tabs";
        if (index < 0 || index >= int(pages_.size()))
            return "the sheet has no page " + std::to_string(index);
        ChangeTab(index);
        return {};
    }
    // Compares without regard to case and returns -1 for an unknown page, which UserTab then
    // reports as a missing page.
    int IndexOfResource(const std::string& resource) const
    {
        for (size_t i = 0; i < pages_.size(); ++i)
            if (dlg::EqualNoCase(ResourceIdText(pages_[i].record->TemplateRef()), resource))
                return int(i);
        return -1;
    }
    // Only marks the end and hides the window. Run destroys it after the loop, since a page's
    // handler may still be on the stack here. The posted WM_NULL wakes the loop so that it checks
    // ended_ again.
    void ForceEnd(intptr_t result)
    {
        ended_ = true;
        result_ = result;
        if (IsWindow(hwnd_))
            ShowWindow(hwnd_, SW_HIDE);
        PostMessage(0, WM_NULL, 0, 0);
    }

private:
    // Names the sheet by the templates of its pages, in page order and separated by spaces.
    std::string Resource() const
    {
        std::string r;
        for (const Page& p : pages_)
            r += (r.empty() ? "" : " ") + ResourceIdText(p.record->TemplateRef());
        return r;
    }

    // Sends a PSN_ notification and returns the page's answer. A page without a window gives 0,
    // which the callers take as consent. The structure can live on the stack because SendMessage
    // returns only after the page has handled it.
    LRESULT Notify(int index, int code, LPARAM param = 0)
    {
        Page& p = pages_[size_t(index)];
        if (!p.hwnd || !IsWindow(p.hwnd))
            return 0;
        PSHNOTIFY nm;
        nm.hdr.hwndFrom = hwnd_;
        nm.hdr.idFrom = 0;
        nm.hdr.code = code;
        nm.lParam = param;
        return SendMessage(p.hwnd, WM_NOTIFY, 0, LPARAM(&nm));
    }

    // Finds only pages whose template is a number. Pages known by name cannot be the target of a
    // numeric jump.
    int IndexOfTemplate(intptr_t id) const
    {
        for (size_t i = 0; i < pages_.size(); ++i) {
            const PageRecord* r = pages_[i].record;
            if ((r->templateIsNumber && r->templateNumber == id))
                return int(i);
        }
        return -1;
    }

    // Creates the page window on first use and keeps it for later visits, so its controls hold
    // their state while another page is in front.
    bool Create(int index)
    {
        Page& p = pages_[size_t(index)];
        if (p.hwnd && IsWindow(p.hwnd))
            return true;
        const DialogTemplate* t = FindDialogTemplate(p.record->psp.hInstance, p.record->TemplateRef());
        if (!t)
            return false;
        // Works on a copy because the registered template is shared. Without WS_VISIBLE the page
        // stays hidden until it has accepted PSN_SETACTIVE.
        DialogTemplate copy = *t;
        copy.x = pageArea_.left;
        copy.y = pageArea_.top;
        copy.style = (copy.style & ~uint32_t(WS_VISIBLE));
        // The page's dialog procedure receives its PROPSHEETPAGE as the creation parameter; it
        // points into the record, which lasts until the sheet is destroyed.
        p.hwnd = dlg::CreateDialogFrom(p.record->psp.hInstance, copy, ResourceIdText(p.record->TemplateRef()),
            hwnd_, true, p.record->psp.pfnDlgProc, LPARAM(&p.record->psp), false);
        return p.hwnd != 0;
    }

    // Makes a page current, following the SETACTIVE results: -1 moves on in the direction of
    // travel, a template number jumps there. Returns whether a page became current.
    bool Activate(int index, int direction)
    {
        // The guard ends a chain of pages that send each other round in a circle: three pages get
        // at most four tries. Stepping past either end also stops the loop.
        for (int guard = 0; guard <= int(pages_.size()) && index >= 0 && index < int(pages_.size());
             ++guard) {
            if (!Create(index))
                return false;
            HWND self = hwnd_;
            LRESULT r = Notify(index, PSN_SETACTIVE);
            // The handler may have closed the sheet or destroyed its window, so neither may be
            // assumed after the notification.
            if (!IsWindow(self) || ended_)
                return false;
            // Moving right from page 1, a refusal by page 2 tries page 3; moving left from page 3,
            // it tries page 1.
            if (r == -1) {
                index += direction;
                continue;
            }
            // A number that matches no other page is taken as acceptance of this one.
            if (r != 0) {
                int jump = IndexOfTemplate(r);
                if (jump >= 0 && jump != index) {
                    index = jump;
                    continue;
                }
            }
            // The old page is hidden only after the new one has accepted, so a failed change
            // leaves it on screen.
            if (current_ >= 0 && current_ != index && IsWindow(pages_[size_t(current_)].hwnd))
                ShowWindow(pages_[size_t(current_)].hwnd, SW_HIDE);
            current_ = index;
            HWND page = pages_[size_t(index)].hwnd;
            // A wizard without a caption of its own is captioned by the page in front.
            if (wizard_ && !(header_.pszCaption && *header_.pszCaption))
                SetWindowText(hwnd_, dlg::StripMnemonic(pages_[size_t(index)].caption));
            ShowWindow(page, SW_SHOW);
            // The first control of the page that takes the focus; the check keeps the focus where
            // it is if the search leads outside the page.
            HWND focus = GetNextDlgTabItem(page, 0, false);
            if (focus && IsChild(page, focus))
                SetFocus(focus);
            InvalidateRect(hwnd_, nullptr, true);
            return true;
        }
        return false;
    }

    // Asks the current page whether it may be left; a nonzero answer refuses. Call it before
    // Activate, which does not ask.
    bool KillActive()
    {
        if (current_ < 0)
            return true;
        return Notify(current_, PSN_KILLACTIVE) == 0;
    }

    void ChangeTab(int index)
    {
        // A click on the current tab must not make the page validate and activate itself again.
        if (index == current_)
            return;
        if (!KillActive())
            return;
        int old = current_;
        // The old page has already been told that it loses activation. If no page takes over, it
        // is activated again so that it learns it is still in front. The direction follows the
        // click: going from tab 0 to 2, a refusal leads on to 3.
        if (!Activate(index, index > old ? 1 : -1) && old >= 0 && !ended_)
            Activate(old, 1);
    }

    // Sends PSN_APPLY to every created page in order; false when a page refused.
    bool ApplyAll(bool closing)
    {
        for (int i = 0; i < int(pages_.size()); ++i) {
            // A page that was not visited has no window and so no edits to apply.
            if (!pages_[size_t(i)].hwnd)
                continue;
            // The parameter tells the page whether the sheet closes afterwards (1 for OK) or stays
            // open (0 for Apply).
            LRESULT r = Notify(i, PSN_APPLY, closing ? 1 : 0);
            if (ended_)
                return false;
            // Brings the refusing page to the front so that the user sees what to correct. Pages
            // earlier in the order have applied by then and are not undone.
            if (r == PSNRET_INVALID) {
                if (i != current_)
                    Activate(i, 1);
                return false;
            }
            if (r == PSNRET_INVALID_NOCHANGEPAGE)
                return false;
        }
        // Reached only when no page refused, so nothing is left to apply.
        EnableButton(ID_APPLY_NOW, false);
        return true;
    }

    // Moves a wizard by one page. The page answers the button first: -1 stays, 0 goes to the
    // neighbour, and a template number jumps. If the page at index 1 answers 105 and index 3 has
    // template 105, the wizard goes to index 3.
    void Step(int direction)
    {
        if (current_ < 0)
            return;
        LRESULT r = Notify(current_, direction < 0 ? PSN_WIZBACK : PSN_WIZNEXT);
        if (ended_ || r == -1)
            return;
        int target = current_ + direction;
        if (r != 0) {
            int jump = IndexOfTemplate(r);
            if (jump >= 0)
                target = jump;
        }
        // Checked before KillActive, so a step past either end does not tell the page that it is
        // being left.
        if (target < 0 || target >= int(pages_.size()))
            return;
        if (!KillActive())
            return;
        int old = current_;
        // No page took over, so the one just left is activated again.
        if (!Activate(target, direction) && !ended_)
            Activate(old, direction);
    }

    // Carries out a button whether it was clicked or named by PSM_PRESSBUTTON. It does not look at
    // the state of the control.
    void Press(int id)
    {
        switch (id) {
        case IDOK:
            // The current page has to consent before any page is asked to apply. A requested
            // restart replaces the plain result 1.
            if (KillActive() && ApplyAll(true))
                ForceEnd(restart_ ? restart_ : 1);
            break;
        case ID_APPLY_NOW:
            if (KillActive())
                ApplyAll(false);
            break;
        case IDCANCEL:
            // Only the page in front can veto a cancel. After that the created pages are told to
            // discard their edits.
            if (current_ >= 0 && Notify(current_, PSN_QUERYCANCEL) != 0)
                break;
            for (int i = 0; i < int(pages_.size()) && !ended_; ++i)
                Notify(i, PSN_RESET);
            ForceEnd(0);
            break;
        case ID_WIZBACK:
            Step(-1);
            break;
        case ID_WIZNEXT:
            Step(+1);
            break;
        case ID_WIZFINISH:
            if (current_ >= 0 && Notify(current_, PSN_WIZFINISH) != 0)
                break;
            // A page may already have ended the sheet while handling PSN_WIZFINISH; its result
            // must stay.
            if (!ended_)
                ForceEnd(1);
            break;
        case IDHELP:
            if (current_ >= 0)
                Notify(current_, PSN_HELP);
            break;
        default:
            break;
        }
    }

    void EnableButton(int id, bool on)
    {
        if (HWND b = GetDlgItem(hwnd_, id))
            EnableWindow(b, on);
    }
    void ShowButton(int id, bool on)
    {
        if (HWND b = GetDlgItem(hwnd_, id))
            ShowWindow(b, on ? SW_SHOW : SW_HIDE);
    }

    void SetWizardButtons(uint32_t flags)
    {
        if (!wizard_)
            return;
        EnableButton(ID_WIZBACK, (flags & PSWIZB_BACK) != 0);
        // Either finish flag swaps Finish into the place of Next. PSWIZB_DISABLEDFINISH alone
        // shows it greyed, since only PSWIZB_FINISH enables it.
        bool finish = (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
        ShowButton(ID_WIZNEXT, !finish);
        ShowButton(ID_WIZFINISH, finish);
        EnableButton(ID_WIZNEXT, (flags & PSWIZB_NEXT) != 0);
        EnableButton(ID_WIZFINISH, (flags & PSWIZB_FINISH) != 0);
        // Enter presses the button in the shared place.
        if (dlg::DialogState* st = dlg::FindDialog(hwnd_))
            st->defId = finish ? ID_WIZFINISH : ID_WIZNEXT;
        // The default border has to move together with defId, or Enter would press a button other
        // than the one that looks like the default.
        if (HWND n = GetDlgItem(hwnd_, ID_WIZNEXT))
            SendMessage(n, BM_SETSTYLE, finish ? BS_PUSHBUTTON : BS_DEFPUSHBUTTON, 1);
        if (HWND f = GetDlgItem(hwnd_, ID_WIZFINISH))
            SendMessage(f, BM_SETSTYLE, finish ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, 1);
    }

    // Tests against the rectangles recorded by the last paint, so nothing is hit before the first
    // one. Left edges count as inside and right edges do not, so neighbouring tabs do not overlap.
    int TabAt(POINT pt) const
    {
        if (wizard_ || pt.y < kMargin || pt.y >= kMargin + kTabHeight)
            return -1;
        for (size_t i = 0; i < tabs_.size(); ++i)
            if (pt.x >= tabs_[i].left && pt.x < tabs_[i].right)
                return int(i);
        return -1;
    }

    // A tab's width: its label with 8 pixels each side, and its icon.
    static int TabWidth(HDC dc, const Page& page)
    {
        SIZE ext {};
        GetTextExtentPoint32(dc, dlg::StripMnemonic(page.caption), &ext);
        // A label of 40 pixels with an icon needs 40 + 16 + 20 = 76. Run uses the same measure for
        // the frame as PaintTabs does for the row, so the two must stay in step.
        return int(ext.cx) + 16 + (page.icon ? 20 : 0);
    }

    void PaintTabs(HDC dc)
    {
        RECT client;
        GetClientRect(hwnd_, &client);
        FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
        // A wizard has no tabs; a dark line above a light one sets the buttons apart from the
        // page.
        if (wizard_) {
            int y = pageArea_.bottom + kMargin / 2;
            dlg::Line(dc, 0, y, client.right, y, GetSysColor(COLOR_BTNSHADOW));
            dlg::Line(dc, 0, y + 1, client.right, y + 1, GetSysColor(COLOR_3DHILIGHT));
            return;
        }
        RECT body { kMargin, kMargin + kTabHeight, client.right - kMargin, pageArea_.bottom + 2 };
        DrawEdge(dc, &body, EDGE_RAISED, BF_RECT);
        // Rebuilt on each paint, so a caption or icon is matched by the area that answers to the
        // mouse.
        tabs_.clear();
        int x = kMargin;
        for (size_t i = 0; i < pages_.size(); ++i) {
            int w = TabWidth(dc, pages_[i]);
            bool on = int(i) == current_;
            // The current tab is two pixels taller and reaches one pixel into the body, covering
            // its upper edge so that the two look joined. The recorded rectangle below leaves this
            // out, so the mouse areas do not shift with the selection.
            RECT tab { x, kMargin + (on ? 0 : 2), x + w, kMargin + kTabHeight + (on ? 1 : 0) };
            tabs_.push_back(RECT { x, kMargin, x + w, kMargin + kTabHeight });
            FillRect(dc, &tab, GetSysColorBrush(COLOR_BTNFACE));
            COLORREF hi = GetSysColor(COLOR_3DHILIGHT), sh = GetSysColor(COLOR_BTNSHADOW);
            dlg::Line(dc, tab.left, tab.bottom - 1, tab.left, tab.top, hi);
            dlg::Line(dc, tab.left, tab.top, tab.right - 1, tab.top, hi);
            dlg::Line(dc, tab.right - 1, tab.top, tab.right - 1, tab.bottom, sh);
            int tx = tab.left + 8;
            if (pages_[i].icon) {
                Picture pic = CursorPicture(pages_[i].icon);
                if (pic.width > 0 && pic.height > 0) {
                    BITMAPINFO info {};
                    info.bmiHeader.biWidth = pic.width;
                    // A negative height means that the rows run from top to bottom.
                    info.bmiHeader.biHeight = -pic.height;
                    info.bmiHeader.biBitCount = 32;
                    StretchDIBits(dc, tx, tab.top + (tab.Height() - 16) / 2, 16, 16, 0, 0, pic.width,
                        pic.height, pic.pixels.data(), &info, DIB_RGB_COLORS, SRCCOPY);
                }
                // Advances even when the picture is empty, because TabWidth has counted the icon.
                tx += 20;
            }
            dlg::Text(dc, pages_[i].caption, RECT { tx, tab.top, tab.right, tab.bottom },
                DT_SINGLELINE | DT_VCENTER, GetSysColor(COLOR_BTNTEXT));
            x += w;
        }
    }

    // Returns 1 for a handled message and 0 to leave it to the default. Where the sender expects a
    // value, it is passed through SetDialogMsgResult and not through the return value.
    intptr_t Proc(HWND h, uint32_t msg, WPARAM w, LPARAM l)
    {
        // Messages arrive while CreateDialogFrom is still running, before Run can store its
        // result, and the handlers work with hwnd_.
        if (!hwnd_)
            hwnd_ = h;
        switch (msg) {
        case WM_INITDIALOG:
            return 0;
        case WM_COMMAND:
            if (l && HWND(l) != 0 && GetParent(HWND(l)) != h)
                return 0; // a page's control; the page handles it
            Press(int(LOWORD(w)));
            return 1;
        case PSM_SETWIZBUTTONS:
            SetWizardButtons(uint32_t(l));
            return 1;
        case PSM_PRESSBUTTON: {
            // The order is that of the PSBTN_ values, from PSBTN_BACK = 0 to PSBTN_HELP = 6, which
            // arrive in w.
            static const int ids[]
                = { ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDOK, ID_APPLY_NOW, IDCANCEL, IDHELP };
            if (w < 7)
                Press(ids[w]);
            return 1;
        }
        case PSM_SETCURSEL: {
            int index = int(w);
            // A page handle in l takes precedence over the index in w; if it is not found, the
            // index stands.
            if (l)
                for (size_t i = 0; i < pages_.size(); ++i)
                    if (pages_[i].handle == HPROPSHEETPAGE(l))
                        index = int(i);
            if (index >= 0 && index < int(pages_.size()) && KillActive())
                Activate(index, index >= current_ ? 1 : -1);
            SetDialogMsgResult(h, 1);
            return 1;
        }
        case PSM_SETCURSELID: {
            int index = IndexOfTemplate(intptr_t(l));
            if (index >= 0 && KillActive())
                Activate(index, index >= current_ ? 1 : -1);
            SetDialogMsgResult(h, index >= 0);
            return 1;
        }
        case PSM_CHANGED:
            EnableButton(ID_APPLY_NOW, true);
            return 1;
        case PSM_UNCHANGED:
            EnableButton(ID_APPLY_NOW, false);
            return 1;
        // For a page that has made a change which a cancel cannot take back: closing is all that
        // remains to offer.
        case PSM_CANCELTOCLOSE:
            if (HWND ok = GetDlgItem(h, IDOK))
                SetWindowText(ok, "Close");
            EnableButton(IDCANCEL, false);
            return 1;
        case PSM_RESTARTWINDOWS:
            // A request for a restart must not weaken an earlier one for a reboot, which has the
            // higher value.
            restart_ = std::max<intptr_t>(restart_, ID_PSRESTARTWINDOWS);
            return 1;
        case PSM_REBOOTSYSTEM:
            restart_ = ID_PSREBOOTSYSTEM;
            return 1;
        // Asks the created pages in order and stops at the first nonzero answer, which becomes the
        // result.
        case PSM_QUERYSIBLINGS: {
            for (Page& p : pages_)
                if (p.hwnd && IsWindow(p.hwnd))
                    if (LRESULT r = SendMessage(p.hwnd, PSM_QUERYSIBLINGS, w, l)) {
                        SetDialogMsgResult(h, r);
                        return 1;
                    }
            return 1;
        }
        case PSM_APPLY:
            // The same steps as the Apply button, but the sender learns whether the pages
            // accepted.
            SetDialogMsgResult(h, KillActive() && ApplyAll(false));
            return 1;
        case PSM_SETTITLE: {
            std::string title = l && !IS_INTRESOURCE(reinterpret_cast<const char*>(l))
                ? reinterpret_cast<const char*>(l)
                : "";
            SetWindowText(h, (w & PSH_PROPTITLE) ? "Properties for " + title : title);
            return 1;
        }
        // Leaves the wizard with no way back or forward, only to its end, by putting Finish in
        // place of Next.
        case PSM_SETFINISHTEXT:
            if (wizard_) {
                ShowButton(ID_WIZBACK, false);
                ShowButton(ID_WIZNEXT, false);
                ShowButton(ID_WIZFINISH, true);
                EnableButton(ID_WIZFINISH, true);
                if (l)
                    SetWindowText(GetDlgItem(h, ID_WIZFINISH), reinterpret_cast<const char*>(l));
            }
            return 1;
        case PSM_GETTABCONTROL:
            SetDialogMsgResult(h, 0);
            return 1;
        case PSM_ISDIALOGMESSAGE:
            SetDialogMsgResult(h, IsDialogMessage(h, reinterpret_cast<MSG*>(l)) ? 1 : 0);
            return 1;
        case PSM_GETCURRENTPAGEHWND:
            SetDialogMsgResult(h, LRESULT(CurrentPage()));
            return 1;
        case WM_LBUTTONDOWN: {
            int tab = TabAt(POINT { GET_X_LPARAM(l), GET_Y_LPARAM(l) });
            if (tab >= 0)
                ChangeTab(tab);
            return 1;
        }
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(h, &ps);
            if (dc)
                PaintTabs(dc);
            EndPaint(h, &ps);
            return 1;
        }
        case WM_ERASEBKGND:
            // Reports the background as erased, because PaintTabs fills the whole client area
            // itself; erasing first would only add flicker.
            SetDialogMsgResult(h, 1);
            return 1;
        default:
            return 0;
        }
    }

    // A shallow copy: the strings and the page array still belong to the caller and must stay
    // valid until Run returns.
    PROPSHEETHEADER header_;
    bool wizard_;
    // Filled at the start of Run and not resized afterwards, so references to a page survive the
    // messages sent to it.
    std::vector<Page> pages_;
    // The mouse areas of the tabs, in client coordinates as last painted.
    std::vector<RECT> tabs_;
    RECT pageArea_;
    int pageW_ = 0, pageH_ = 0;
    HWND hwnd_ = 0;
    // Index into pages_, or -1 until a page has accepted activation.
    int current_ = -1;
    bool ended_ = false;
    intptr_t result_ = 0;
    // 0, or the restart code a page asked for, which OK returns in place of 1.
    intptr_t restart_ = 0;
};

uint32_t SheetTarget::Window() const
{
    return sheet_.hwnd();
}
uint32_t SheetTarget::Page() const
{
    // Before a page is active the sheet itself stands in for it.
    return sheet_.CurrentPage() ? sheet_.CurrentPage() : sheet_.hwnd();
}

// Returns an empty string on success, otherwise the reason for the user. Presses go to the sheet's
// buttons and page actions to its tabs; the rest goes to the controls of the page in front.
std::string SheetTarget::Perform(const UserAction& a)
{
    if (a.kind == UserAction::Kind::Press) {
        switch (static_cast<SheetButton>(a.value)) {
        case SheetButton::Ok:
            return sheet_.Wizard() ? "a wizard has no OK button" : sheet_.UserPress(IDOK);
        case SheetButton::Cancel:
            return sheet_.UserPress(IDCANCEL);
        case SheetButton::Apply:
            return sheet_.Wizard() ? "a wizard has no Apply button" : sheet_.UserPress(ID_APPLY_NOW);
        case SheetButton::Back:
            return sheet_.Wizard() ? sheet_.UserPress(ID_WIZBACK) : "a property sheet has no Back button";
        case SheetButton::Next:
            return sheet_.Wizard() ? sheet_.UserPress(ID_WIZNEXT) : "a property sheet has no Next button";
        case SheetButton::Finish:
            return sheet_.Wizard() ? sheet_.UserPress(ID_WIZFINISH) : "a property sheet has no Finish button";
        }
        return "no such button";
    }
    // A page can be named by its template resource; without a name the value is its index.
    if (a.kind == UserAction::Kind::Page)
        return a.text.empty() ? sheet_.UserTab(a.value) : sheet_.UserTab(sheet_.IndexOfResource(a.text));
    HWND page = sheet_.CurrentPage();
    if (!page)
        return "the sheet shows no page";
    return dlg::PerformOnControls(page, a);
}

void SheetTarget::Cancel(bool force)
{
    if (!IsWindow(sheet_.hwnd()))
        return;
    // Force skips PSN_QUERYCANCEL and PSN_RESET. The other way presses Cancel, and the page in
    // front may refuse.
    if (force)
        sheet_.ForceEnd(0);
    else
        SendMessage(sheet_.hwnd(), PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
}

std::string SheetTarget::Describe() const
{
    if (!IsWindow(sheet_.hwnd()))
        return "(window gone)\n";
    return DescribeControls(sheet_.hwnd());
}

} // namespace

// Copies the strings it needs, so the caller may release them after the call. The handle stays
// valid until DestroyPropertySheetPage or the end of a sheet that took the page over.
HPROPSHEETPAGE CreatePropertySheetPage(const PROPSHEETPAGE* page)
{
    if (!page || !page->pszTemplate) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto record = std::make_unique<PageRecord>();
    PageRecord* r = record.get();
    r->psp = *page;
    if (IS_INTRESOURCE(page->pszTemplate)) {
        r->templateIsNumber = true;
        r->templateNumber = int(reinterpret_cast<uintptr_t>(page->pszTemplate));
    } else {
        r->templateName = page->pszTemplate;
        // A name "#123" is the number 123.
        if (r->templateName.size() > 1 && r->templateName[0] == '#'
            && r->templateName.find_first_not_of("0123456789", 1) == std::string::npos) {
            r->templateIsNumber = true;
            r->templateNumber = std::stoi(r->templateName.substr(1));
        }
    }
    r->icon = Copy(page->pszIcon);
    r->title = Copy(page->pszTitle);
    // The copied structure still holds the caller's pointers; from here on they lead to the
    // record's own copies. Moving the unique_ptr below does not move the record, so they stay
    // valid.
    r->psp.pszTemplate = nullptr;
    r->psp.pszIcon = r->icon.empty() ? nullptr : r->icon.c_str();
    r->psp.pszTitle = r->title.empty() ? nullptr : r->title.c_str();
    r->psp.pszTemplate = r->TemplateRef();
    return Pages().Add(std::move(record));
}

bool DestroyPropertySheetPage(HPROPSHEETPAGE page)
{
    return Pages().Remove(page);
}

size_t LivePropertySheetPageCount()
{
    return Pages().Size();
}

intptr_t PropertySheet(const PROPSHEETHEADER* header)
{
    dlg::EnsureDialogClass();
    if (!header || header->nPages == 0 || !header->phpage) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // Cleared so that Run can tell whether creating the window set an error of its own, and supply
    // one if not.
    SetLastError(0);
    Sheet sheet(*header);
    return sheet.Run();
}

} // namespace kexplat
