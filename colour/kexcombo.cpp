/*
 * Finds a dialog's combo box, fills it and reads its selection back, either with plain texts or
 * with the ICC profiles that pass a class and colour space filter. For profiles, names are
 * gathered first, then each is read, checked by header, parsed for its display name and added with
 * a pointer to its stored file name as item data. That pointer is the link back: the selection and
 * the information text are found through it, not through the item's position. The stored names
 * must therefore outlive the items, so the list is emptied before they are.
 */
#include "colour/kexcombo.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

#include "colour/kexcatalog.h"
#include "colour/kexlcms.h"
#include "colour/kexlcms1.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/kexplat.h"

using namespace kexplat;

namespace {

// Profiles larger than this are not listed (a 65-point output table is a few megabytes).
constexpr uint64_t kMaxProfileBytes = uint64_t { 64 } << 20;

// The ICC header fields the listing filters on, read before the colour library parses anything:
// most files of a directory that do not match are never parsed.
struct Header {
    uint32_t deviceClass = 0;
    uint32_t colorSpace = 0;
};
bool ReadHeader(const std::string& bytes, Header& header)
{
    // An ICC header is 128 bytes, so this one check covers the reads below, the last of which ends
    // at byte 40.
    if (bytes.size() < 128)
        return false;
    // ICC numbers are big-endian: bytes 52 47 42 20 give 0x52474220, 'RGB '. Each byte is widened
    // to unsigned before the shift, because a byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    auto field = [&](size_t at) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    };
    if (field(36) != 0x61637370) // 'acsp'
        return false;
    header.deviceClass = field(12);
    header.colorSpace = field(16);
    return true;
}

bool Matches(const Header& header, int classMask, int32_t colorSpace)
{
    // Mask 14 is 2 + 4 + 8, so a display profile (2) passes and an input profile (1) does not. A
    // class without a bit gives 0 and fails even against mask -1.
    if ((ProfileClassBit(header.deviceClass) & classMask) == 0)
        return false;
    return colorSpace == -1 || header.colorSpace == static_cast<uint32_t>(colorSpace);
}

// Gives an empty pointer when the colour library refuses the data. The size fits 32 bits for a
// directory file, since the reader's cap is 67,108,864 bytes.
kexlcms::ProfilePtr OpenBytes(const void* data, size_t size)
{
    return kexlcms::ProfilePtr(
        cmsOpenProfileFromMemTHR(kexlcms::Context(), data, static_cast<cmsUInt32Number>(size)));
}

// The bytes of a listed profile: a regular file of the colour directory, read whole through the
// size-capped reader (a FIFO or a device in its place is refused at once instead of blocking),
// or a built-in profile.
bool ListedBytes(const std::string& file, bool builtIn, std::string& bytes)
{
    if (builtIn) {
        BuiltInProfileBytes b = FindBuiltInProfile(file);
        if (!b.data)
            return false;
        bytes.assign(reinterpret_cast<const char*>(b.data), b.size);
        return true;
    }
    // The name is appended without a separator, so ColorDirectory() has to end in one.
    return ReadRegularFile(ColorDirectory() + file, kMaxProfileBytes, bytes) == ReadResult::Ok;
}

bool SameName(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

} // namespace

// Reports no errors: a directory that cannot be opened gives an empty list, and a failure midway
// ends the walk with the names found so far.
std::vector<std::string> ListDirectoryFiles(const std::string& directory, const std::string& pattern)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory.empty() ? "." : directory, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // The query has its own error code, so an entry whose type cannot be read, such as a
        // dangling link, neither throws nor ends the loop. It counts as no directory and may be
        // listed.
        if (it->is_directory(kind))
            continue;
        std::string name = it->path().filename().string();
        if (MatchFilePattern(pattern, name))
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(),
        [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    return names;
}

// ---- KEXCombo -----------------------------------------------------------------------------

KEXCombo::KEXCombo(HWND dialog, int id)
    : dialog_(dialog)
    , id_(id)
{
    // Raising in the constructor means no object exists without its control, which is why the
    // other methods use combo_ unchecked.
    combo_ = dialog ? GetDlgItem(dialog, id) : 0;
    if (!combo_)
        KEX_RAISE(-1, "KEXCombo: Combo not found");
}

KEXCombo::~KEXCombo() = default;

// A failed addition leaves the earlier items in place: if the third text fails, two remain and the
// result is 0. A count of 0 just empties the list and returns 1.
int KEXCombo::Fill(const char* const* texts, int count)
{
    SendMessage(combo_, CB_RESETCONTENT, 0, 0);
    for (int i = 0; i < count; ++i) {
        LRESULT r = SendMessage(combo_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(texts[i]));
        if (r == CB_ERR || r == CB_ERRSPACE)
            return 0;
    }
    return 1;
}

int KEXCombo::Fill(const std::vector<std::string>& texts)
{
    // The pointers borrow from the caller's strings and are used only during the call below.
    std::vector<const char*> p;
    p.reserve(texts.size());
    for (const std::string& t : texts)
        p.push_back(t.c_str());
    return Fill(p.data(), static_cast<int>(p.size()));
}

bool KEXCombo::SelectedText(std::string& text) const
{
    text.clear();
    LRESULT sel = SendMessage(combo_, CB_GETCURSEL, 0, 0);
    if (sel < 0)
        return false;
    LRESULT len = SendMessage(combo_, CB_GETLBTEXTLEN, WPARAM(sel), 0);
    if (len < 0)
        return false;
    // One extra byte takes the terminator the control writes: "cubic" has length 5, is fetched
    // into 6 bytes and cut back to 5.
    std::string buffer(static_cast<size_t>(len) + 1, '\0');
    SendMessage(combo_, CB_GETLBTEXT, WPARAM(sel), reinterpret_cast<LPARAM>(buffer.data()));
    buffer.resize(static_cast<size_t>(len));
    text = std::move(buffer);
    return true;
}

// An item with empty text and no selection both give "" here; the other overload tells them apart.
std::string KEXCombo::SelectedText() const
{
    std::string t;
    SelectedText(t);
    return t;
}

int KEXCombo::SelectText(const std::string& text)
{
    // The control's own search ignores letter case; the selection wants the exact text.
    LRESULT count = SendMessage(combo_, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        LRESULT len = SendMessage(combo_, CB_GETLBTEXTLEN, WPARAM(i), 0);
        // Comparing lengths first avoids fetching texts that cannot match. "Lanczos" passes this
        // test against "lanczos" and is then rejected by the exact comparison.
        if (len != static_cast<LRESULT>(text.size()))
            continue;
        std::string item(static_cast<size_t>(len) + 1, '\0');
        SendMessage(combo_, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(item.data()));
        item.resize(static_cast<size_t>(len));
        if (item == text) {
            SendMessage(combo_, CB_SETCURSEL, WPARAM(i), 0);
            return 1;
        }
    }
    SendMessage(combo_, CB_SETCURSEL, WPARAM(-1), 0);
    return 0;
}

// Compares addresses, not characters, so the caller must pass the very pointer that was stored
// with the item; an equal string elsewhere is not found.
int KEXCombo::ItemOfData(const void* data) const
{
    LRESULT count = SendMessage(combo_, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i)
        if (reinterpret_cast<const void*>(SendMessage(combo_, CB_GETITEMDATA, WPARAM(i), 0)) == data)
            return static_cast<int>(i);
    return -1;
}

// ---- KEXFilterCombo ---------------------------------------------------------------------------

const std::vector<std::string>& KEXFilterCombo::FilterNames()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The order here is the order in which the items are added.
    static const std::vector<std::string> names
        = { "point", "box", "triangle", "quadratic", "cubic", "catrom", "mitchell", "gaussian", "sinc",
              "bessel", "hanning", "hamming", "blackman", "kaiser", "hermite", "lanczos" };
    return names;
}

KEXFilterCombo::KEXFilterCombo(HWND dialog, int id)
    : KEXCombo(dialog, id)
{
    // Selects nothing, so SelectedText gives "" until a choice is made.
    Fill(FilterNames());
}

// ---- KEXSelectProfileCombo ----------------------------------------------------------------------

int ProfileClassBit(uint32_t deviceClass)
{
    switch (deviceClass) {
    case cmsSigInputClass:
        return kProfileClassInput;
    case cmsSigDisplayClass:
        return kProfileClassDisplay;
    case cmsSigColorSpaceClass:
        return kProfileClassColorSpace;
    case cmsSigOutputClass:
        return kProfileClassOutput;
    case cmsSigAbstractClass:
        return kProfileClassAbstract;
    default:
        return 0;
    }
}

KEXSelectProfileCombo::KEXSelectProfileCombo(HWND dialog, int id)
    : KEXCombo(dialog, id)
{
}

// Only running out of memory is translated; other exceptions pass through. The half-built list is
// dropped first, items before names, so that no item keeps a pointer to a freed name.
int KEXSelectProfileCombo::Fill(int classMask, int32_t colorSpace, const char* current)
{
    // The names live in growing storage; running out of memory for them is the combo's own error.
    try {
        return FillList(classMask, colorSpace, current);
    } catch (const std::bad_alloc&) {
        SendMessage(combo_, CB_RESETCONTENT, 0, 0);
        files_.clear();
        builtIn_.clear();
        KEX_RAISE_OOM("KEXSelectProfileCombo: Out of memory");
    }
}

int KEXSelectProfileCombo::FillList(int classMask, int32_t colorSpace, const char* current)
{
    // Probing may meet damaged profiles, whose messages would otherwise pop up one by one. The
    // previous action returns on every way out, exceptions included.
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    // Copied before files_ is cleared, since current may point to a name held there.
    const std::string wanted = current ? FileNameWithExtension(NormalizeSlashes(current)) : "";

    SendMessage(combo_, CB_RESETCONTENT, 0, 0);
    files_.clear();
    builtIn_.clear();
    int selection = -1;

    // The directory in name order, so that the list does not depend on how the file system
    // happens to order its entries; then the built-ins that no directory file stands for.
    std::vector<std::string> names = ListDirectoryFiles(ColorDirectory(), "*.*");
    // Marks the border in names: with 3 directory files, indexes 0 to 2 are files and 3 onwards
    // are built-ins. The loop below tells the two apart by this alone.
    const size_t directoryCount = names.size();
    for (const std::string& b : BuiltInProfileNames()) {
        std::string file = b + ".ICM";
        // Only the directory part is searched, and its iterators are taken afresh on each pass
        // because push_back may move the storage.
        bool shadowed
            = std::any_of(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(directoryCount),
                [&](const std::string& n) { return SameName(n, file); });
        if (!shadowed)
            names.push_back(std::move(file));
    }

    std::string bytes;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& file = names[i];
        Header header;
        // Cheapest tests first: the colour library parses only data whose header has already
        // passed the filter.
        if (!ListedBytes(file, i >= directoryCount, bytes) || !ReadHeader(bytes, header)
            || !Matches(header, classMask, colorSpace))
            continue;
        kexlcms::ProfilePtr profile = OpenBytes(bytes.data(), bytes.size());
        if (!profile)
            continue;
        const std::string text = kexlcms::TakeProductName(profile.get());
        LRESULT item = SendMessage(combo_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        if (item < 0)
            break; // the list is full
        // Both records grow only after the item was added, so they share one index and hold one
        // entry per item. That index follows the order of adding, which a sorting list does not
        // keep.
        files_.push_back(file);
        builtIn_.push_back(i >= directoryCount);
        // Points into files_, not names, which is gone after the return. Appending to a deque
        // leaves its elements where they are; a vector could move them, and a short string's
        // characters move with it.
        SendMessage(combo_, CB_SETITEMDATA, WPARAM(item), reinterpret_cast<LPARAM>(files_.back().c_str()));
        if (selection < 0 && !wanted.empty() && SameName(file, wanted))
            selection = static_cast<int>(files_.size() - 1);
    }
    // The list may sort its items: the selection is the item whose data is the chosen file, or
    // the first item when no name was given.
    int selectedItem = wanted.empty() && !files_.empty() ? 0 : -1;
    // Turns an index of files_ into an item index: the third file added may be item 0 in a sorted
    // list. A wanted name that was filtered out leaves -1, which clears the selection.
    if (selection >= 0)
        selectedItem = ItemOfData(files_[static_cast<size_t>(selection)].c_str());
    SendMessage(combo_, CB_SETCURSEL, WPARAM(selectedItem), 0);
    return static_cast<int>(files_.size());
}

std::string KEXSelectProfileCombo::SelectedFile() const
{
    LRESULT sel = SendMessage(combo_, CB_GETCURSEL, 0, 0);
    if (sel < 0)
        return "";
    LRESULT data = SendMessage(combo_, CB_GETITEMDATA, WPARAM(sel), 0);
    if (data == 0 || data == CB_ERR)
        return "";
    // Returned as a copy, so the result survives the next Fill.
    return reinterpret_cast<const char*>(data);
}

std::string KEXSelectProfileCombo::ProfileInfo() const
{
    LRESULT sel = SendMessage(combo_, CB_GETCURSEL, 0, 0);
    if (sel < 0)
        return "";
    const auto* data = reinterpret_cast<const char*>(SendMessage(combo_, CB_GETITEMDATA, WPARAM(sel), 0));
    // The item's data names one of the listed files (the list may sort its items).
    size_t index = 0;
    // Searches by address to get the index, which also gives the matching builtIn_ entry and so
    // the source to read from.
    while (index < files_.size() && files_[index].c_str() != data)
        ++index;
    if (index == files_.size() || files_[index].empty())
        return "";
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    std::string bytes;
    // The profile is read anew, so a directory file removed since Fill gives "".
    if (!ListedBytes(files_[index], builtIn_[index], bytes))
        return "";
    kexlcms::ProfilePtr profile = OpenBytes(bytes.data(), bytes.size());
    if (!profile)
        return "";
    std::string info = kexlcms::TakeProductInfo(profile.get());
    // A text of 300 characters keeps its first 255; shorter ones are left alone.
    if (info.size() > kProfileInfoMax)
        info.resize(kProfileInfoMax);
    return info;
}
