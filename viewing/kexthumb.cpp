// The thumbnail browser window (KEXTHUMB): page records, the icon list and its image list, lazy
// rendering through the monitor transform, drag and drop, the popup menu and the settings.
#include "viewing/kexthumb.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "colour/kexcolor.h"
#include "config/kexprop.h"
#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "pipes/kexdib.h"
#include "pipes/kexfilter.h"
#include "platform/dlg/kexctl.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexres.h"
#include "platform/win/kexwindow.h"
#include "viewing/kexdisplay.h"
#include "viewing/kexthumbdlg.h"

using namespace kexplat;

// ---- in-memory pages --------------------------------------------------------------------------

namespace {

// Pages that live only in memory, shared by the whole process and keyed by a number that a page
// record can carry. Numbers start at 1 and are not used twice, so a record whose page was released
// finds nothing rather than a different page. Hold the lock for every access to the two other
// fields.
struct PageTable {
    std::mutex lock;
    uint32_t next = 1;
    std::map<uint32_t, std::shared_ptr<KEXPipe>> pages;
};
PageTable& Pages()
{
    // Built on the first call, so it can be used from other static initialisers; the language
    // makes that first construction thread-safe, but the contents still need the lock.
    static PageTable table;
    return table;
}

} // namespace

// Returns the number under which the pipe can be found, or 0 for a null pipe. The table shares
// ownership, so the pipe lives at least until ReleaseMemoryPage is called with that number.
uint32_t RegisterMemoryPage(std::shared_ptr<KEXPipe> pipe)
{
    if (!pipe)
        return 0;
    PageTable& t = Pages();
    std::lock_guard<std::mutex> hold(t.lock);
    // After 4294967295 has been given out the counter wraps to 0. From then on registration raises
    // an error, because 0 means "no page" and starting again at 1 could collide with numbers still
    // in use.
    if (t.next == 0)
        KEX_RAISE(-1, "RegisterMemoryPage: no page identifiers left");
    const uint32_t id = t.next++;
    t.pages.emplace(id, std::move(pipe));
    return id;
}

// The caller gets its own shared reference, so a rendering in progress keeps the pipe alive even
// if another thread releases the page meanwhile. An unknown number gives null.
std::shared_ptr<KEXPipe> FindMemoryPage(uint32_t id)
{
    PageTable& t = Pages();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.pages.find(id);
    return it == t.pages.end() ? nullptr : it->second;
}

// An unknown number is ignored. If the table held the last reference, the pipe is destroyed while
// the lock is held, so a pipe's destructor must not call these three functions.
void ReleaseMemoryPage(uint32_t id)
{
    PageTable& t = Pages();
    std::lock_guard<std::mutex> hold(t.lock);
    t.pages.erase(id);
}

// ---- the browser ---------------------------------------------------------------------------------

namespace {

constexpr int kListId = 100;
constexpr uint32_t kTipParts = KEX_DESCRIBE_NAME | KEX_DESCRIBE_PIXELTYPE | KEX_DESCRIBE_DESCRIPTION;

// Cuts the text to fit and always terminates it: with a capacity of 8, a text of 10 bytes leaves 7
// bytes and the terminator. The capacity must be at least 1, since 0 would wrap around in the
// subtraction.
void CopyText(char* dest, size_t capacity, const std::string& text)
{
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

bool SameFileName(const char* a, const char* b)
{
    return strcasecmp(a, b) == 0;
}

// The pixel type of bitmaps in the screen's format.
KEXPixelType ScreenDibType()
{
    HDC screen = GetDC(0);
    const int bits = GetDeviceCaps(screen, BITSPIXEL);
    ReleaseDC(0, screen);
    return bits == 32 ? KEXPixelType(0x44499) : KEXPixelType(0x40419);
}

// The files a name or pattern names, in name order, directories left out. A pattern's
// wildcards are those of the name part only; they match without regard to case, as the scripts
// written for the original system expect ("*.TIF"), and leave hidden files alone.
std::vector<std::string> MatchingFiles(const std::string& pattern)
{
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    const fs::path path(pattern);
    const std::string name = path.filename().string();
    std::string dir = pattern.substr(0, pattern.size() - name.size());
    std::error_code ec;
    // Without a wildcard there is nothing to search: the name itself is the answer if it is a
    // regular file, otherwise the result is empty. An empty pattern ends here too.
    if (name.find_first_of("*?[") == std::string::npos) {
        if (fs::is_regular_file(path, ec))
            out.push_back(pattern);
        return out;
    }
    // Only the search uses "."; the results of a pattern without a directory stay bare names.
    const fs::path where = dir.empty() ? fs::path(".") : fs::path(dir);
    std::vector<std::string> names;
    // The error-code forms are used so that a missing or unreadable directory ends the loop and
    // gives no files instead of throwing.
    for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string found = it->path().filename().string();
        if (fnmatch(name.c_str(), found.c_str(), FNM_PERIOD | FNM_CASEFOLD) == 0)
            names.push_back(found);
    }
    // Name order as the original's file system gave it: without regard to case.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int c = strcasecmp(a.c_str(), b.c_str());
        // Names that differ only in case fall back to an exact comparison, so "A.tif" comes before
        // "a.tif" whatever order the directory lists them in.
        return c != 0 ? c < 0 : a < b;
    });
    for (const std::string& found : names) {
        std::string full = dir + found;
        if (fs::is_regular_file(fs::path(full), ec))
            out.push_back(std::move(full));
    }
    return out;
}

// The browser proper. Its central rule is that record i, list item i and image i belong to the
// same page; adding, deleting, moving and rendering all rely on it, so a change to one of the
// three must be matched in the others. New pages get a blank image and a pending flag, and
// RenderPending draws them when asked.
class KEXThumbBrowser : public KEXWindow {
public:
    // The creation parameter may be null, in which case the flags stay 0 and there is no property
    // tree until THM_LOADSETTINGS brings one. The tree is borrowed and must outlive the window.
    explicit KEXThumbBrowser(const CREATESTRUCT& cs)
    {
        if (const auto* p = static_cast<const KEXThumbCreate*>(cs.lpCreateParams)) {
            flags_ = p->flags;
            tree_ = p->tree;
        }
    }
    ~KEXThumbBrowser() override { Release(); }

protected:
    bool OnCreate(const CREATESTRUCT& cs) override
    {
        InitCommonControls();
        RECT rc;
        GetClientRect(Handle(), &rc);
        // LVS_SHAREIMAGELISTS leaves the image list in the browser's ownership: the list view does
        // not destroy it, so Release and MakeImageList must.
        list_ = CreateWindowEx(0, WC_LISTVIEW, "",
            WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | LVS_SHAREIMAGELISTS | LVS_SHOWSELALWAYS | LVS_ICON,
            0, 0, std::max(0, int(rc.right - rc.left) - 1), std::max(0, int(rc.bottom - rc.top) - 1),
            Handle(), kListId, cs.hInstance, nullptr);
        if (!list_)
            return false;
        SendMessage(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_INFOTIP);
        SendMessage(list_, LVM_SETWORKAREAS, 0, 0);
        SendMessage(list_, LVM_SETBKCOLOR, 0, LPARAM(kDefaultBack));
        SendMessage(list_, LVM_SETTEXTBKCOLOR, 0, LPARAM(kDefaultBack));
        SendMessage(list_, LVM_SETTEXTCOLOR, 0, LPARAM(kDefaultText));
        ShowWindow(list_, SW_SHOW);
        // The list view must exist first, because MakeImageList hands the images to it. Without
        // images no page could be added, so creation fails as a whole.
        if (!MakeImageList()) {
            DestroyWindow(list_);
            list_ = 0;
            return false;
        }
        return true;
    }

    void OnDestroy() override { Release(); }

    bool OnSize(uint32_t, int width, int height) override
    {
        if (list_)
            MoveWindow(list_, 0, 0, width, height, true);
        return true;
    }

    // OnSize stretches the list over the whole client area, so the background is reported as
    // erased without painting; painting it would flicker behind the list.
    bool OnEraseBackground(HDC) override { return true; }

    // During a drag the browser has the mouse capture, so moves arrive here and not at the list.
    // Outside a drag they are left to the default handling.
    bool OnMouseMove(const MouseEvent& e) override
    {
        if (!dragging_)
            return false;
        POINT pt = e.point;
        ImageList_DragMove(pt.x, pt.y);
        return true;
    }

    bool OnMouseUp(const MouseEvent& e) override
    {
        if (!dragging_ || e.button != MouseEvent::Button::Left)
            return false;
        EndDrag(e.point);
        return true;
    }

    std::optional<LRESULT> OnOtherMessage(uint32_t msg, WPARAM, LPARAM) override
    {
        if (msg == WM_CTLCOLORLISTBOX)
            return LRESULT(GetStockObject(GRAY_BRUSH));
        if (msg == WM_CAPTURECHANGED && dragging_) {
            // The capture was taken away: the drag ends without a move.
            dragging_ = false;
            ImageList_DragLeave(list_);
            ImageList_EndDrag();
            DestroyDragImage();
            drag_source_ = -1;
            return LRESULT(0);
        }
        return std::nullopt;
    }

    std::optional<LRESULT> OnNotify(const NMHDR& h) override
    {
        if (h.hwndFrom != list_)
            return std::nullopt;
        switch (h.code) {
        case LVN_GETINFOTIPA: {
            auto& tip = const_cast<NMLVGETINFOTIP&>(reinterpret_cast<const NMLVGETINFOTIP&>(h));
            // The item index is checked against the records before use. A page with an empty tip
            // leaves the list's buffer untouched, and a long tip is cut to the size the list
            // offers.
            if (tip.iItem >= 0 && tip.iItem < Count() && records_[size_t(tip.iItem)].tip[0] && tip.pszText
                && tip.cchTextMax > 0)
                CopyText(tip.pszText, size_t(tip.cchTextMax), records_[size_t(tip.iItem)].tip);
            return LRESULT(0);
        }
        case LVN_BEGINDRAG:
            if (flags_ & kThumbDragDrop)
                BeginDrag(reinterpret_cast<const NMLISTVIEW&>(h));
            return LRESULT(0);
        case NM_RCLICK:
            RightClick();
            return LRESULT(0);
        // The list's notifications stop at this window, so the double click is sent on to the
        // parent under the browser's own identifier.
        case NM_DBLCLK:
            Notify(NM_DBLCLK);
            return LRESULT(0);
        default:
            return std::nullopt;
        }
    }

    std::optional<LRESULT> OnPrivateMessage(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case LVM_SETBKCOLOR:
            SendMessage(list_, LVM_SETBKCOLOR, 0, l);
            InvalidateRect(list_, nullptr, false);
            // The titles have their own background colour; giving them the same one keeps them
            // from standing out as boxes.
            return SendMessage(list_, LVM_SETTEXTBKCOLOR, 0, l);
        case LVM_GETITEMCOUNT:
        case LVM_GETTOPINDEX:
        case LVM_SETITEMCOUNT:
        case LVM_GETSELECTEDCOUNT:
        case LVM_SETTEXTCOLOR:
            return SendMessage(list_, msg, w, l);
        case LVM_DELETEALLITEMS:
            return DeleteAll();
        case THM_GETSELECTED:
            // Searching from -1 starts before the first item, so the answer is the lowest selected
            // index, or -1 when nothing is selected.
            return SendMessage(list_, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED);
        case THM_ISSELECTED:
            return (SendMessage(list_, LVM_GETITEMSTATE, w, LVIS_SELECTED) & LVIS_SELECTED) ? 1 : 0;
        case THM_SELECT:
            return Select(thm::UnpackSelect(w, l));
        case THM_ADDFILE: {
            auto a = thm::UnpackAddFile(w, l);
            // A null pattern becomes an empty one, which matches no file. The answer is 1 however
            // many pages were added, so a caller that needs the number must ask for the item
            // count.
            AddFile(a.page, a.pattern ? a.pattern : "");
            return 1;
        }
        case THM_DELETEPAGE: {
            const int which = thm::UnpackDeletePage(w, l);
            if (which == 0)
                DeleteAll();
            else
                DeletePage(which - 1);
            return 1;
        }
        case THM_SETLAYOUT:
            return SetLayout(thm::UnpackSetLayout(w, l));
        case THM_SETFILTER: {
            auto a = thm::UnpackSetFilter(w, l);
            if (a.bits & thm::kFilterX)
                SetFilterByName(filter_x_, a.name);
            if (a.bits & thm::kFilterY)
                SetFilterByName(filter_y_, a.name);
            // Unless told otherwise, every thumbnail is drawn again at once. A caller that changes
            // several settings sets bit 8 (0x100) each time and sends THM_RERENDERALL at the end:
            // 0x101 changes the x filter only and draws nothing.
            if (!(a.bits & thm::kFilterNoRender))
                RerenderAll();
            return (a.bits & (thm::kFilterX | thm::kFilterY)) ? 1 : 0;
        }
        case THM_SETMONITORPROFILE: {
            auto a = thm::UnpackSetMonitorProfile(w, l);
            if (a.kind == 0)
                KEX_RAISE(-1, "Set monitor profile by name unsupported by thumbnailer");
            if (a.kind == 1 && a.profile) {
                // The shared pointer is copied, so the sender's may go after the call. Thumbnails
                // already drawn keep their colours until they are rendered again; the same holds
                // for a new intent.
                monitor_ = *static_cast<const kexlcms::SharedProfile*>(a.profile);
                return monitor_ ? 1 : 0;
            }
            monitor_.reset();
            return 0;
        }
        case THM_SETINTENT:
            intent_ = thm::UnpackSetIntent(w, l);
            return 1;
        case THM_SETFILEPARTS:
            // The parts are used when a file's pages are added, so titles already in the list do
            // not change.
            title_parts_ = thm::UnpackSetFileParts(w, l);
            return 1;
        case THM_ADDTHUMB: {
            auto a = thm::UnpackAddThumb(w, l);
            if (!a.record)
                return -1;
            return AddUserThumb(a.render_now, *a.record);
        }
        // The address points into the record vector. It is valid only until a page is added,
        // deleted or moved, so use it at once and do not store it.
        case THM_GETRECORD: {
            auto a = thm::UnpackGetRecord(w, l);
            if (a.index < 0 || a.index >= Count() || !a.record)
                return 0;
            *a.record = &records_[size_t(a.index)];
            return 1;
        }
        case THM_RENDERPENDING:
            RenderPending();
            return 1;
        case THM_RERENDERALL:
            RerenderAll();
            return 1;
        case THM_ARRANGE:
            SendMessage(list_, LVM_ARRANGE, WPARAM(thm::UnpackArrange(w, l)), 0);
            return 1;
        case THM_PROPERTIES: {
            if (!tree_)
                return 0;
            const intptr_t result = RunThumbPropertiesDialog(GetWindowInstance(Handle()), *tree_, Handle());
            // The tree is read again only after OK; any other result leaves the browser as it was.
            if (result == IDOK)
                LoadSettings(tree_);
            return LRESULT(result);
        }
        // The browser takes over the new menu and destroys the one it held, so the caller must
        // neither destroy a menu it has sent nor use one it has replaced. Sending 0 removes the
        // menu.
        case THM_SETMENU:
            if (menu_)
                DestroyMenu(menu_);
            menu_ = thm::UnpackSetMenu(w, l);
            return 1;
        case THM_SETICONSIZE: {
            auto a = thm::UnpackSetIconSize(w, l);
            SetIconSize(a.width, a.height);
            return 1;
        }
        case THM_LOADSETTINGS:
            return LoadSettings(thm::UnpackLoadSettings(w, l)) ? 1 : 0;
        default:
            return std::nullopt;
        }
    }

private:
    static constexpr COLORREF kDefaultBack = 0x02808080, kDefaultText = 0x02000000;

    int Count() const { return int(records_.size()); }

    // Runs from OnDestroy and again from the destructor, so each handle is set to 0 once it is
    // dealt with and the second run finds nothing to do. The list goes before the images because
    // it draws from them.
    void Release()
    {
        if (dragging_) {
            dragging_ = false;
            ImageList_EndDrag();
        }
        DestroyDragImage();
        if (list_ && IsWindow(list_))
            DestroyWindow(list_);
        list_ = 0;
        if (images_)
            ImageList_Destroy(images_);
        images_ = 0;
        if (menu_)
            DestroyMenu(menu_);
        menu_ = 0;
        records_.clear();
    }

    // The new list is made before the old one is destroyed, so a failure leaves the browser with
    // its old images. The new list is empty: if there are pages, all of them must be rendered
    // afterwards to fill it. When both colour flags are set, the 8-bit one wins.
    bool MakeImageList()
    {
        const uint32_t colour = (flags_ & kThumbImages8) ? ILC_COLOR8
            : (flags_ & kThumbImages24)                  ? ILC_COLOR24
                                                         : ILC_COLOR32;
        HIMAGELIST made = ImageList_Create(width_, height_, colour, 0, 512);
        if (!made)
            return false;
        if (images_)
            ImageList_Destroy(images_);
        images_ = made;
        SendMessage(list_, LVM_SETIMAGELIST, LVSIL_NORMAL, LPARAM(images_));
        return true;
    }

    // Sends WM_NOTIFY to the parent in the form a common control uses. A browser without an
    // identifier or a parent stays silent, as the receiver could not tell who is speaking.
    void Notify(int code)
    {
        const int id = GetDlgCtrlID(Handle());
        HWND parent = GetParent(Handle());
        if (id == 0 || !parent)
            return;
        NMHDR nm;
        nm.hwndFrom = Handle();
        nm.idFrom = uintptr_t(id);
        nm.code = code;
        SendMessage(parent, WM_NOTIFY, WPARAM(id), LPARAM(&nm));
    }

    LRESULT Select(int index)
    {
        if (index < 0 || index >= Count())
            return 0;
        LVITEM none;
        none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        none.state = 0;
        // Index -1 addresses all items. The list allows several selected items, so the old
        // selection has to be cleared before one item is selected.
        SendMessage(list_, LVM_SETITEMSTATE, WPARAM(-1), LPARAM(&none));
        LVITEM it;
        it.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        it.state = LVIS_SELECTED | LVIS_FOCUSED;
        return SendMessage(list_, LVM_SETITEMSTATE, WPARAM(index), LPARAM(&it)) ? 1 : 0;
    }

    LRESULT SetLayout(int layout)
    {
        if (layout == 1) {
            SendMessage(list_, LVM_ARRANGE, LVA_ALIGNTOP, 0);
            flags_ &= ~kThumbColumns;
            return 1;
        }
        if (layout == 2) {
            SendMessage(list_, LVM_ARRANGE, LVA_ALIGNLEFT, 0);
            flags_ |= kThumbColumns;
            return 1;
        }
        return 0;
    }

    // ---- adding pages ----

    void AddFile(int page, const std::string& pattern)
    {
        const int before = Count();
        for (const std::string& file : MatchingFiles(pattern)) {
            // The record's field must also hold the terminator, so a path as long as the field is
            // already too long. It is refused because a cut path would name another file. Pages of
            // files handled earlier in the loop stay in the list.
            if (file.size() >= sizeof(PageRecord::file))
                KEX_RAISE(-1, "Cannot add thumbnail: path too long '%s'", file.c_str());
            AddPagesOf(file, page);
        }
        // Only the step from empty to filled selects a page and tells the parent, with code 1.
        // Adding a three-page file to an empty browser gives one notification; adding more files
        // later gives none. The selection comes first, so the parent can ask for it while handling
        // the notification.
        if (before == 0 && Count() > 0) {
            Select(0);
            Notify(1);
        }
    }

    void AddPagesOf(const std::string& file, int page)
    {
        std::unique_ptr<KEXImageFile> image;
        try {
            image = OpenImageFile(tree_, file);
        } catch (const KEXError&) {
            return; // a damaged file is skipped like one that is no image
        }
        if (!image)
            return;
        const int count = image->GetPageCount();
        const int first = page == 0 ? 1 : page, last = page == 0 ? count : page;
        // A page number outside the file adds nothing and is no error, so a pattern with page 5
        // picks up just those files that have a fifth page.
        if (page != 0 && (page < 1 || page > count))
            return;
        for (int p = first; p <= last; ++p) {
            image->SelectPage(p);
            PageRecord r;
            // Zeroing clears the flags too, so Render takes this page from its file and not from
            // the table of memory pages.
            std::memset(&r, 0, sizeof r);
            CopyText(r.file, sizeof r.file, file);
            r.page = p;
            CopyText(r.title, sizeof r.title, image->Describe(int(title_parts_)));
            CopyText(r.tip, sizeof r.tip, image->Describe(int(kTipParts)));
            // The page is added with a blank image and marked as pending; its pixels are not read
            // until THM_RENDERPENDING arrives.
            if (AddUserThumb(false, r) < 0)
                KEX_RAISE(-1, "Cannot add thumbnail");
        }
    }

    // The bitmap must have exactly the size the image list was made with, since ImageList_Add
    // works out the number of images from the bitmap's width. Cleared, it also serves as the
    // picture of a page that is pending or cannot be read.
    std::unique_ptr<KEXDIBSectionPipe> MakeThumbDib() const
    {
        auto dib = std::make_unique<KEXDIBSectionPipe>(0, ScreenDibType(), width_, height_);
        dib->Allocate();
        dib->Clear();
        return dib;
    }

    // Adds image, item and record in that order and returns the page's index. The record is
    // copied, so the caller's may go afterwards. Failure raises an error instead of returning a
    // negative index.
    LRESULT AddUserThumb(bool render_now, const PageRecord& record)
    {
        auto dib = MakeThumbDib();
        if (render_now)
            Render(record, *dib, nullptr);
        // The image list copies the pixels, so the bitmap may be freed on return.
        const int image = ImageList_Add(images_, HBITMAP(dib->Bitmap()), 0);
        if (image < 0)
            KEX_RAISE(-1, "AddUserThumb: Cannot add to imageList");
        LVITEM it;
        it.mask = LVIF_TEXT | LVIF_IMAGE;
        // The item is asked for at the new image's index, which keeps the three collections in
        // step: with four pages present the new image, item and record all get index 4.
        it.iItem = image;
        it.pszText = const_cast<char*>(record.title);
        it.iImage = image;
        const int index = int(SendMessage(list_, LVM_INSERTITEM, 0, LPARAM(&it)));
        if (index < 0) {
            // Takes the image out again, since an image without an item would shift the pairing of
            // every later page.
            ImageList_Remove(images_, image);
            KEX_RAISE(-1, "AddUserThumb: Cannot insert item");
        }
        InvalidateRect(list_, nullptr, false);
        PageRecord copy = record;
        // A record from another window's message need not be terminated, while later code reads
        // these fields as C strings.
        copy.file[sizeof copy.file - 1] = '\0';
        copy.title[sizeof copy.title - 1] = '\0';
        copy.tip[sizeof copy.tip - 1] = '\0';
        // The pending flag follows what was done here, whatever the sender's record said.
        if (!render_now)
            copy.flags |= kPageRenderPending;
        else
            copy.flags &= ~kPageRenderPending;
        records_.insert(records_.begin() + std::min(index, Count()), copy);
        return index;
    }

    // ---- deleting pages ----

    LRESULT DeleteAll()
    {
        const LRESULT result = SendMessage(list_, LVM_DELETEALLITEMS, 0, 0);
        // Index -1 removes every image. Pages registered in memory stay in their table, here and
        // in DeletePage; whoever registered them must release them.
        ImageList_Remove(images_, -1);
        records_.clear();
        return result;
    }

    void DeletePage(int index)
    {
        if (index < 0 || index >= Count())
            return;
        SendMessage(list_, LVM_DELETEITEM, WPARAM(index), 0);
        records_.erase(records_.begin() + index);
        // The page's image goes with it, and the items after it take the images one lower.
        if (ImageList_GetImageCount(images_) > index)
            ImageList_Remove(images_, index);
        // Items remember their image number, which removal does not update. After page 1 of pages
        // 0 to 3 is deleted, the items now at 1 and 2 still name images 2 and 3 and are set to 1
        // and 2.
        for (int k = index; k < Count(); ++k) {
            LVITEM it;
            it.mask = LVIF_IMAGE;
            it.iItem = k;
            it.iImage = k;
            SendMessage(list_, LVM_SETITEM, 0, LPARAM(&it));
        }
        SendMessage(list_, LVM_ARRANGE, LVA_ALIGNTOP, 0);
    }

    // ---- rendering ----

    // Renders a record into a thumbnail bitmap; `open` is a file object already open on the
    // record's file (or null). A file that is gone or damaged leaves the thumbnail blank.
    void Render(const PageRecord& r, KEXPipe& dib, KEXImageFile* open)
    {
        // A filter that was never set falls back to point sampling.
        const KEXFilter* fx = filter_x_ ? filter_x_ : PointFilter();
        const KEXFilter* fy = filter_y_ ? filter_y_ : PointFilter();
        // Pages in memory are converted without colour management. If the page has been released,
        // the bitmap stays blank.
        if (r.flags & kPageInMemory) {
            std::shared_ptr<KEXPipe> pipe = FindMemoryPage(r.pipe);
            if (pipe)
                pipe->ConvertTo(dib, nullptr, fx, fy, 1.0, 0.0, 0.0, -1.0, 0);
            return;
        }
        // Owns a file opened here until the conversion is finished; a file passed in remains the
        // caller's.
        std::unique_ptr<KEXImageFile> mine;
        KEXImageFile* file = open;
        try {
            if (!file) {
                mine = OpenImageFile(tree_, r.file);
                file = mine.get();
            }
            if (!file || !file->SelectPage(r.page) || !file->GetPipe())
                return;
            KEXPipe& page = *file->GetPipe();
            if (PageNeedsColourManagement(*file, (flags_ & kThumbManageAll) != 0)) {
                // With -1 the page's own intent is used. With -2 the value stays negative, the
                // block below is skipped and the page is converted without a transform.
                const int intent = intent_ == -1 ? file->GetRenderingIntent() : intent_;
                if (intent >= 0) {
                    KEXColorTransform transform;
                    UseMonitorProfile(transform, monitor_);
                    kexlcms::ProfilePtr input = file->GetProfile();
                    if (input)
                        transform.SetInputProfile(kexlcms::Share(std::move(input)));
                    transform.SetIntent(intent);
                    transform.SetFlags(0x100);
                    page.ConvertTo(dib, &transform, fx, fy, 1.0, 0.0, 0.0, -1.0, 0);
                    return;
                }
            }
            page.ConvertTo(dib, nullptr, fx, fy, 1.0, 0.0, 0.0, -1.0, 0);
        } catch (const KEXError& e) {
            TraceWarning("Thumbnails", "%s: %s", r.file, e.what());
            // The conversion may have failed half way, so whatever it had written is wiped.
            dib.Clear();
        }
    }

    void RenderPending()
    {
        // The last file stays open across the loop, so neighbouring pages of one file open it
        // once: 40 pages of one file need one opening, while files in the order A, B, A need
        // three.
        std::unique_ptr<KEXImageFile> file;
        std::string file_name;
        for (int i = 0; i < Count(); ++i) {
            if (!(records_[size_t(i)].flags & kPageRenderPending))
                continue;
            const PageRecord r = records_[size_t(i)];
            auto dib = MakeThumbDib();
            KEXImageFile* open = nullptr;
            if (!(r.flags & kPageInMemory)) {
                if (!file || !SameFileName(file_name.c_str(), r.file)) {
                    file.reset();
                    file_name = r.file;
                    try {
                        file = OpenImageFile(tree_, r.file);
                    } catch (const KEXError&) {
                        file.reset();
                    }
                }
                open = file.get();
            }
            // Render opens the file itself when given none, so a file that has just failed to open
            // is not passed on; the page simply gets the blank bitmap.
            if (open || (r.flags & kPageInMemory))
                Render(r, *dib, open);
            // Normally there is one image per page and this one is replaced. After MakeImageList
            // the list is empty: with three pages the counts 0, 1 and 2 each differ from 3, so the
            // images are appended in index order and match the items again. That works only if all
            // pages are pending.
            if (ImageList_GetImageCount(images_) == Count())
                ImageList_Replace(images_, i, HBITMAP(dib->Bitmap()), 0);
            else
                ImageList_Add(images_, HBITMAP(dib->Bitmap()), 0);
            // Cleared for unreadable pages too, so they are not tried again until RerenderAll
            // marks them.
            records_[size_t(i)].flags &= ~kPageRenderPending;
            InvalidateRect(list_, nullptr, false);
            // Paints now, because no messages are handled during the loop; the thumbnails appear
            // one by one instead of all at the end.
            UpdateWindow(list_);
        }
    }

    void RerenderAll()
    {
        for (PageRecord& r : records_)
            r.flags |= kPageRenderPending;
        RenderPending();
        InvalidateRect(Handle(), nullptr, false);
    }

    void SetIconSize(int width, int height)
    {
        // Sizes out of range are moved to the nearest limit. The comparison follows, so a request
        // that ends at the current size costs nothing.
        width = std::clamp(width, kThumbMinWidth, kThumbMaxWidth);
        height = std::clamp(height, kThumbMinHeight, kThumbMaxHeight);
        if (width == width_ && height == height_)
            return;
        width_ = width;
        height_ = height;
        // Needs the new width and height already stored, and leaves an empty image list that
        // RerenderAll below must fill.
        MakeImageList();
        // Each icon gets 32 pixels of extra room both ways for the gap and the title: the initial
        // 85 by 110 gives a spacing of 117 by 142.
        SendMessage(
            list_, LVM_SETICONSPACING, 0, LPARAM(MAKELONG(uint32_t(width + 32), uint32_t(height + 32))));
        SendMessage(list_, LVM_ARRANGE, LVA_ALIGNTOP, 0);
        RerenderAll();
    }

    bool LoadSettings(KEXPropBank* tree)
    {
        // The tree is remembered for opening files and for the properties dialog; null means
        // reading the known one again. It must outlive the browser.
        if (tree)
            tree_ = tree;
        if (!tree_)
            return false;
        KEXPropBank& t = *tree_;
        // The names below are relative to this directory. The tree's current directory stays
        // changed afterwards, so other users of the tree must set their own.
        t.ChangeDirectory("/sys/thumbnails/");
        intent_ = t.GetInt("intent");
        const LPARAM back = LPARAM(uint32_t(t.GetInt("BkColor")));
        OnPrivateMessage(LVM_SETBKCOLOR, 0, back);
        SendMessage(list_, LVM_SETTEXTCOLOR, 0, LPARAM(uint32_t(t.GetInt("TxtColor"))));
        title_parts_ = uint32_t(t.GetInt("FileParts"));
        const std::string fx = t.GetString("resizefilter/x"), fy = t.GetString("resizefilter/y");
        // Both filters are set without rendering, so that a new icon size causes one pass and not
        // three. If the size stays the same nothing is drawn here, and the sender decides when to
        // send THM_RERENDERALL.
        OnPrivateMessage(THM_SETFILTER, thm::kFilterX | thm::kFilterNoRender, LPARAM(fx.c_str()));
        OnPrivateMessage(THM_SETFILTER, thm::kFilterY | thm::kFilterNoRender, LPARAM(fy.c_str()));
        const int w = t.GetInt("iconsize/x"), h = t.GetInt("iconsize/y");
        SetIconSize(w, h);
        return true;
    }

    // ---- mouse ----

    void RightClick()
    {
        // Without a menu of its own the browser leaves the click to its parent. With one, the
        // chosen command also goes to the parent, or to the browser if it has none.
        if (!menu_) {
            Notify(NM_RCLICK);
            return;
        }
        // Menus loaded from resources usually hold the popup as the first entry of a bar; a menu
        // without such an entry is shown itself.
        HMENU sub = GetSubMenu(menu_, 0);
        POINT at;
        GetCursorPos(&at);
        TrackPopupMenu(sub ? sub : menu_, TPM_LEFTALIGN | TPM_LEFTBUTTON, at.x, at.y, 0,
            GetParent(Handle()) ? GetParent(Handle()) : Handle(), nullptr);
    }

    void BeginDrag(const NMLISTVIEW& nm)
    {
        drag_source_ = -1;
        if (nm.iItem < 0 || nm.iItem >= Count())
            return;
        POINT origin;
        DestroyDragImage();
        // The list makes a new image list for the drag, which the browser must destroy, and stores
        // the picture's top left corner in origin.
        drag_images_ = HIMAGELIST(SendMessage(list_, LVM_CREATEDRAGIMAGE, WPARAM(nm.iItem), LPARAM(&origin)));
        if (!drag_images_)
            return;
        // The hot spot is the grabbed point within the picture: a drag begun at (130, 60) on a
        // picture at (100, 20) gives (30, 40), so the picture does not jump to the cursor.
        ImageList_BeginDrag(drag_images_, 0, nm.ptAction.x - origin.x, nm.ptAction.y - origin.y);
        POINT at = nm.ptAction;
        MapWindowPoints(list_, Handle(), &at, 1);
        ImageList_DragEnter(Handle(), at.x, at.y);
        dragging_ = true;
        drag_source_ = nm.iItem;
        // From here on moves and the button release come to this window, even outside its area;
        // OnMouseMove and OnMouseUp depend on it.
        SetCapture(Handle());
    }

    void EndDrag(POINT at)
    {
        // Kept in a local variable because the member is reset before the move is made.
        const int source = drag_source_;
        dragging_ = false; // before the capture goes, so that WM_CAPTURECHANGED does nothing
        ImageList_DragLeave(Handle());
        ImageList_EndDrag();
        DestroyDragImage();
        drag_source_ = -1;
        ReleaseCapture();
        LVHITTESTINFO ht;
        ht.pt = at;
        MapWindowPoints(Handle(), list_, &ht.pt, 1);
        const int target = int(SendMessage(list_, LVM_HITTEST, 0, LPARAM(&ht)));
        // A drop on empty space changes nothing. The source is checked again because pages may
        // have been deleted while the drag was going on.
        if (target < 0 || !(ht.flags & LVHT_ONITEM) || source < 0 || source >= Count() || target >= Count())
            return;
        MovePage(source, target);
    }

    // Record `from` takes index `to`; the records between shift by one. The item texts follow
    // their records, the images are drawn again in the new order.
    void MovePage(int from, int to)
    {
        if (from == to)
            return;
        PageRecord moved = records_[size_t(from)];
        records_.erase(records_.begin() + from);
        // Inserting at the target after the removal is right in both directions: in A B C D,
        // moving 0 to 2 gives B C A D, and moving 3 to 1 gives A D B C.
        records_.insert(records_.begin() + to, moved);
        // Only the items between the two places have a new title. The selection stays at its index
        // and does not follow the page.
        for (int k = std::min(from, to); k <= std::max(from, to); ++k) {
            LVITEM it;
            it.pszText = records_[size_t(k)].title;
            SendMessage(list_, LVM_SETITEMTEXT, WPARAM(k), LPARAM(&it));
        }
        RerenderAll();
    }

    void DestroyDragImage()
    {
        if (drag_images_)
            ImageList_Destroy(drag_images_);
        drag_images_ = 0;
    }

    KEXPropBank* tree_ = nullptr;
    HWND list_ = 0;
    HIMAGELIST images_ = 0;
    uint32_t flags_ = 0;
    int width_ = 85, height_ = 110;
    uint32_t title_parts_ = 0;
    // Null in either filter means point sampling.
    const KEXFilter* filter_x_ = nullptr;
    const KEXFilter* filter_y_ = nullptr;
    kexlcms::SharedProfile monitor_; // shared with the viewport's transform
    int intent_ = -1;
    // Indexed like the list's items and images.
    std::vector<PageRecord> records_;
    HIMAGELIST drag_images_ = 0;
    bool dragging_ = false;
    // Index of the dragged page, or -1 when there is none.
    int drag_source_ = -1;
    HMENU menu_ = 0;
};

} // namespace

bool RegisterThumbBrowserClass(HINSTANCE module)
{
    // Looking for the class must not leave its "does not exist" as the thread's last error,
    // which the next error report would take for its cause.
    const uint32_t last_error = GetLastError();
    WNDCLASS existing;
    const bool known = GetClassInfo(module, "KEXTHUMB", &existing);
    SetLastError(last_error);
    if (known)
        return true;
    WNDCLASS wc;
    wc.style = CS_OWNDC;
    wc.cbWndExtra = 4;
    wc.hInstance = module;
    wc.hCursor = LoadCursor(0, MAKEINTRESOURCE(IDC_ARROW));
    wc.lpszClassName = "KEXTHUMB";
    return RegisterWindowClass<KEXThumbBrowser>(wc) != 0;
}

// Creates the browser with its built-in defaults and hidden: the caller must show it and send
// THM_LOADSETTINGS to apply the tree's settings. Returns 0 if the class cannot be registered.
HWND CreateThumbBrowserWindow(HWND parent, int x, int y, int width, int height, HINSTANCE module, int id,
    uint32_t flags, KEXPropBank* tree)
{
    if (!RegisterThumbBrowserClass(module))
        return 0;
    uint32_t style = (flags & kThumbPopup) ? WS_POPUP : WS_CHILD;
    if (flags & kThumbBorder)
        style |= WS_BORDER;
    // A local is enough, because the window's constructor copies both values before CreateWindowEx
    // returns.
    KEXThumbCreate create;
    create.flags = flags;
    create.tree = tree;
    return CreateWindowEx(
        0, "KEXTHUMB", "", style, x, y, width, height, parent, uint32_t(id), module, &create);
}

// Returns 1 when the browser now holds a profile and 0 when an empty one cleared it. The const is
// cast away only because the message carries a plain pointer; the handler just reads it. Send
// THM_RERENDERALL afterwards to see the change.
intptr_t SetThumbMonitorProfile(HWND browser, const kexlcms::SharedProfile& profile)
{
    return thm::SetMonitorProfile(1, const_cast<kexlcms::SharedProfile*>(&profile)).Send(browser);
}
