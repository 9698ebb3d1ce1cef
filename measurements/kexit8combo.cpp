/*
 * Fills a combo with the IT8 files of one directory and maps the selected item back to its path.
 * Fill wraps FillList, which loads each candidate, describes it with IT8Description and ties the
 * new item to the path stored in files_. SelectedFile reads that pointer back, and IT8Info loads
 * the file again from it. The item pointers hold only while files_ keeps its strings, so the items
 * and files_ are cleared together.
 */
#include "measurements/kexit8combo.h"

#include <strings.h>

#include <new>

#include "colour/kexcmmdlg.h"
#include "colour/kexlcms.h"
#include "foundation/kexerror.h"
#include "foundation/kexlist.h"
#include "platform/dlg/kexctl.h"
#include "platform/kexplat.h"

using namespace kexplat;

std::string IT8Description(const KEXIT8Data& data, int mode)
{
    if (mode != 0) {
        std::string descriptor = data.Property("DESCRIPTOR");
        return descriptor.empty() ? data.Property("ORIGINATOR") : descriptor;
    }
    const std::string date = data.Property("PROD_DATE");
    if (!date.empty()) {
        std::string maker = data.Property("MANUFACTURER");
        if (maker.empty())
            maker = data.Property("MANUFACTURE");
        return date + " " + maker;
    }
    std::string originator = data.Property("ORIGINATOR");
    return originator.empty() ? "(unrecognized)" : originator;
}

KEXSelectIT8Combo::KEXSelectIT8Combo(HWND dialog, int id, const char* extension)
    : KEXCombo(dialog, id)
    , extension_(std::string(extension ? extension : "*").substr(0, 9))
{
}

int KEXSelectIT8Combo::Fill(const char* currentPath, int mode, const char* sheetType)
{
    // The names live in growing storage; running out of memory for them is the combo's own error.
    try {
        return FillList(currentPath, mode, sheetType);
    } catch (const std::bad_alloc&) {
        // The items go before files_, because their data point at its strings.
        SendMessage(combo_, CB_RESETCONTENT, 0, 0);
        files_.clear();
        KEX_RAISE_OOM("KEXSelectIT8Combo: Out of memory");
    }
}

int KEXSelectIT8Combo::FillList(const char* currentPath, int mode, const char* sheetType)
{
    const std::string current = NormalizeSlashes(currentPath ? currentPath : "");
    const size_t slash = current.rfind('/');
    // The slash stays, so that directory_ + name is a whole path: "refs/a.it8" gives "refs/".
    directory_ = slash == std::string::npos ? "" : current.substr(0, slash + 1);

    SendMessage(combo_, CB_RESETCONTENT, 0, 0);
    files_.clear();
    int chosen = -1; // index into files_

    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    std::vector<std::string> names = ListDirectoryFiles(directory_, "*." + extension_);
    for (const std::string& name : names) {
        const std::string path = directory_ + name;
        // Through the size-capped reader: a FIFO in the directory is refused, never waited on.
        std::unique_ptr<KEXIT8Data> data = KEXIT8Data::LoadFile(path);
        if (!data)
            continue;
        if (sheetType && strcasecmp(sheetType, data->SheetType().c_str()) != 0)
            continue;
        const std::string text = IT8Description(*data, mode);
        LRESULT item = SendMessage(combo_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // A failed insertion ends the listing; the items added so far stay and are counted.
        if (item < 0)
            break;
        // Stored before its address is taken. push_back on a deque leaves the earlier strings
        // where they are, so the pointers in older items stay good.
        files_.push_back(path);
        SendMessage(combo_, CB_SETITEMDATA, WPARAM(item), reinterpret_cast<LPARAM>(files_.back().c_str()));
        if (chosen < 0 && !current.empty() && strcasecmp(path.c_str(), current.c_str()) == 0)
            chosen = static_cast<int>(files_.size()) - 1;
    }
    // A path that names only a directory ("refs/") names no file either: the first item then.
    // The list may sort its items, so the chosen file's item is found by its data.
    int selection = current.size() == directory_.size() && !files_.empty() ? 0 : -1;
    if (chosen >= 0)
        selection = ItemOfData(files_[static_cast<size_t>(chosen)].c_str());
    // -1 clears the selection: a current path such as "refs/gone.it8" that matched no listed file
    // selects nothing rather than the first item.
    SendMessage(combo_, CB_SETCURSEL, WPARAM(selection), 0);
    return static_cast<int>(files_.size());
}

std::string KEXSelectIT8Combo::SelectedFile() const
{
    LRESULT sel = SendMessage(combo_, CB_GETCURSEL, 0, 0);
    if (sel < 0)
        return "";
    LRESULT data = SendMessage(combo_, CB_GETITEMDATA, WPARAM(sel), 0);
    // Both a zero pointer and CB_ERR must be stopped here, since the value is read as a C string
    // next.
    if (data == 0 || data == CB_ERR)
        return "";
    return reinterpret_cast<const char*>(data);
}

std::string KEXSelectIT8Combo::IT8Info() const
{
    const std::string path = SelectedFile();
    if (path.empty())
        return "";
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    std::unique_ptr<KEXIT8Data> data = KEXIT8Data::LoadFile(path);
    if (!data)
        return "";
    std::string info = data->Property("INFO");
    if (!info.empty())
        return info;
    // SERIAL "123" and DESCRIPTOR "Q60" give "123\r\nQ60"; without a serial the descriptor stands
    // alone, with no blank line before it.
    std::string serial = data->Property("SERIAL");
    if (!serial.empty())
        serial += "\r\n";
    return serial + data->Property("DESCRIPTOR");
}

std::string KEXSelectIT8Combo::ChooseReferenceFile(HWND owner) const
{
    // Each label and its patterns are separate NUL-ended strings; the literal's own final NUL
    // follows the last \0 and so ends the list.
    static constexpr char kFilter[] = "Target reference files\0*.it?;*.Q60;*.txt;*.\0All files\0*.*\0";
    return OpenFileDialog(owner, LoadText(17), kFilter, directory_.empty() ? nullptr : directory_.c_str());
}
