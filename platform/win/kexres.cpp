// Module resources, the string table, cursors, icons, bitmap resources and menus.
#include "platform/win/kexres.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <strings.h>
#include <tuple>

#include "platform/win/kexgdi.h"
#include "platform/win/kexpresenter.h"
#include "platform/win/win_pvt.h"

namespace kexplat {
using namespace win;

namespace {

// A resource key: a number, or a name folded to upper case (names ignore case).
std::string KeyOf(const char* name)
{
    if (!name)
        return "#0";
    // The number 12 becomes "#12", the same key as the string "#12". A null name shares "#0" with
    // the number 0.
    if (IS_INTRESOURCE(name))
        return "#" + std::to_string(unsigned(reinterpret_cast<uintptr_t>(name)));
    std::string k(name);
    if (!k.empty() && k[0] == '#')
        return k; // "#12" names the number 12, as in the classic resource calls
    // The cast matters: toupper is undefined for the negative values a plain char can have.
    for (auto& c : k)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return k;
}

using ResourceMap = std::map<std::tuple<HINSTANCE, std::string, std::string>, std::vector<uint8_t>>;
// Made on first use and never destroyed, so it can be used while static objects are being set up
// or torn down.
ResourceMap& Resources()
{
    static ResourceMap* map = new ResourceMap();
    return *map;
}

// The pointer is borrowed from the handle table and must not be used after the menu is destroyed.
// A failed lookup sets the last error, which IsMenu avoids.
Menu* GetMenuObj(HMENU h)
{
    Menu* m = Sys().Get<Menu>(h, Kind::Menu);
    if (!m)
        SetLastError(ERROR_INVALID_MENU_HANDLE);
    return m;
}

// Finds an item by command (searching submenus) or by position.
MenuItem* FindItem(HMENU h, uint32_t item, uint32_t flags, Menu** owner = nullptr, size_t* index = nullptr)
{
    // A position is looked up in this menu alone, while a command is searched depth first and the
    // first match wins. owner and index tell which menu really holds the item, since that may be a
    // submenu.
    Menu* m = GetMenuObj(h);
    if (!m)
        return nullptr;
    if (flags & MF_BYPOSITION) {
        if (item >= m->items.size())
            return nullptr;
        if (owner)
            *owner = m;
        if (index)
            *index = item;
        return &m->items[item];
    }
    for (size_t i = 0; i < m->items.size(); ++i) {
        MenuItem& it = m->items[i];
        // Popups and separators carry no command of their own, so they must not match an id, not
        // even 0.
        if (!(it.flags & MF_POPUP) && !(it.flags & MF_SEPARATOR) && it.id == item) {
            if (owner)
                *owner = m;
            if (index)
                *index = i;
            return &it;
        }
        // A submenu that has been destroyed yields null here, and the search goes on with the next
        // item.
        if (it.flags & MF_POPUP)
            if (MenuItem* sub = FindItem(it.submenu, item, flags, owner, index))
                return sub;
    }
    return nullptr;
}

// "&Open" becomes "Open" and "A && B" becomes "A & B"; a single ampersand at the very end is kept.
std::string StripAmpersands(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&' && i + 1 < s.size())
            ++i;
        out.push_back(s[i]);
    }
    return out;
}

// The lengths are compared first because a string_view need not end in a zero byte and strncasecmp
// takes just one length.
bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

// ---- resources ---------------------------------------------------------------------------------

bool AddResource(HINSTANCE module, const char* type, const char* name, std::vector<uint8_t> data)
{
    if (!module || !type || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A resource with the same key is replaced. Map entries do not move, so a pointer from
    // FindResource survives the adding of other resources, but its contents change when its own
    // key is added again.
    Resources()[{ module, KeyOf(type), KeyOf(name) }] = std::move(data);
    return true;
}

// Arguments come as name, then type, while the key holds type, then name. The result points into
// the map and belongs to it.
const std::vector<uint8_t>* FindResource(HINSTANCE module, const char* name, const char* type)
{
    auto& map = Resources();
    auto it = map.find({ module, KeyOf(type), KeyOf(name) });
    if (it == map.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return &it->second;
}

// Names come back in key form, as "#12" or in upper case, and in string order, so "#10" stands
// before "#2".
std::vector<std::string> ResourceNames(HINSTANCE module, const char* type)
{
    std::vector<std::string> out;
    std::string t = KeyOf(type);
    for (auto& [key, data] : Resources())
        if (std::get<0>(key) == module && std::get<1>(key) == t)
            out.push_back(std::get<2>(key));
    return out;
}

// The text is stored as bare bytes without a closing zero; LoadString rebuilds it from the stored
// length.
bool AddString(HINSTANCE module, int id, std::string_view text)
{
    return AddResource(module, MAKEINTRESOURCE(RT_STRING), MAKEINTRESOURCE(id),
        std::vector<uint8_t>(text.begin(), text.end()));
}

// nullopt means that there is no such string, which keeps it apart from a string that is empty.
std::optional<std::string> LoadString(HINSTANCE module, int id)
{
    const auto* r = FindResource(module, MAKEINTRESOURCE(id), MAKEINTRESOURCE(RT_STRING));
    if (!r)
        return std::nullopt;
    return std::string(r->begin(), r->end());
}

// Builds a header followed directly by the pixel rows, without a colour table. A depth other than
// 24 or 32 becomes 24, and a picture without area gives an empty vector.
std::vector<uint8_t> MakePackedDib(const Picture& picture, int bitCount)
{
    if (bitCount != 24 && bitCount != 32)
        bitCount = 24;
    if (picture.width <= 0 || picture.height <= 0)
        return {};
    BITMAPINFOHEADER h;
    h.biWidth = picture.width;
    h.biHeight = picture.height;
    h.biBitCount = uint16_t(bitCount);
    // DIB rows are padded to four bytes: three 24-bit pixels take 9 bytes and a stride of 12.
    uint64_t stride = DibStride(picture.width, bitCount);
    h.biSizeImage = uint32_t(stride * uint64_t(picture.height));
    // The zero fill also supplies the row padding and the fourth byte of 32-bit pixels, which the
    // loop does not write.
    std::vector<uint8_t> out(sizeof h + h.biSizeImage, 0);
    std::memcpy(out.data(), &h, sizeof h);
    for (int y = 0; y < picture.height; ++y) {
        // Bottom-up: the file's first row is the picture's last.
        uint8_t* row = out.data() + sizeof h + stride * uint64_t(picture.height - 1 - y);
        for (int x = 0; x < picture.width; ++x) {
            uint32_t p = picture.At(x, y);
            uint8_t* d = row + size_t(x) * size_t(bitCount / 8);
            // DIB pixels are stored blue, green, red.
            d[0] = uint8_t(p);
            d[1] = uint8_t(p >> 8);
            d[2] = uint8_t(p >> 16);
        }
    }
    return out;
}

// Puts the hotspot before the DIB as two 16-bit numbers, x then y; LoadCursorLike takes the same
// layout apart. An empty picture leaves just these four bytes, which then fail to load.
static std::vector<uint8_t> CursorData(const Picture& picture, POINT hotspot)
{
    std::vector<uint8_t> dib = MakePackedDib(picture, 32);
    std::vector<uint8_t> out(4 + dib.size());
    uint16_t hx = uint16_t(hotspot.x), hy = uint16_t(hotspot.y);
    std::memcpy(out.data(), &hx, 2);
    std::memcpy(out.data() + 2, &hy, 2);
    if (!dib.empty())
        std::memcpy(out.data() + 4, dib.data(), dib.size());
    return out;
}

bool AddCursorResource(HINSTANCE module, const char* name, const Picture& picture, POINT hotspot)
{
    return AddResource(module, MAKEINTRESOURCE(RT_CURSOR), name, CursorData(picture, hotspot));
}

// Icons use the cursor layout with a zero hotspot, so that one loader reads both.
bool AddIconResource(HINSTANCE module, const char* name, const Picture& picture)
{
    return AddResource(module, MAKEINTRESOURCE(RT_ICON), name, CursorData(picture, { 0, 0 }));
}

// Reads the picture of a 24- or 32-bit packed DIB made by MakePackedDib, checking its sizes.
static bool PictureFromDib(const uint8_t* data, size_t size, Picture* out)
{
    // This has to precede the copy of the header, and it keeps the subtraction in the size test
    // further down from wrapping.
    if (size < sizeof(BITMAPINFOHEADER))
        return false;
    BITMAPINFOHEADER h;
    // Copied rather than cast, since the data starts at an offset within a byte vector and need
    // not be aligned.
    std::memcpy(&h, data, sizeof h);
    // INT32_MIN is refused before std::abs, which cannot represent its positive value. The limit
    // of 4096 on each side keeps the allocation bounded.
    if (h.biSize != 40 || (h.biBitCount != 24 && h.biBitCount != 32) || h.biWidth <= 0 || h.biHeight == 0
        || h.biHeight == INT32_MIN || h.biWidth > 4096 || std::abs(h.biHeight) > 4096)
        return false;
    int w = h.biWidth, hh = std::abs(h.biHeight);
    uint64_t stride = DibStride(w, h.biBitCount);
    if (size - sizeof h < stride * uint64_t(hh))
        return false;
    out->width = w;
    out->height = hh;
    out->pixels.assign(size_t(w) * size_t(hh), 0);
    for (int y = 0; y < hh; ++y) {
        // A positive height means bottom-up rows: with a height of 3, picture row 0 is read from
        // stored row 2. A negative height means that the rows are already top-down.
        const uint8_t* row = data + sizeof h + stride * uint64_t(h.biHeight > 0 ? hh - 1 - y : y);
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = row + size_t(x) * size_t(h.biBitCount / 8);
            out->pixels[size_t(y) * size_t(w) + size_t(x)]
                = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
    }
    return true;
}

// Makes a new object at each call; sharing is up to LoadCursor. A missing resource, one under four
// bytes or an unreadable DIB gives 0.
static HCURSOR LoadCursorLike(HINSTANCE module, const char* name, int type, Kind kind)
{
    const auto* r = FindResource(module, name, MAKEINTRESOURCE(type));
    if (!r || r->size() < 4)
        return 0;
    auto c = std::make_shared<Cursor>();
    c->kind = kind;
    // A string name keeps its spelling here, although the lookup ignores case.
    c->name = IS_INTRESOURCE(name) ? KeyOf(name) : std::string(name);
    uint16_t hx, hy;
    std::memcpy(&hx, r->data(), 2);
    std::memcpy(&hy, r->data() + 2, 2);
    c->hotspot = { hx, hy };
    if (!PictureFromDib(r->data() + 4, r->size() - 4, &c->picture))
        return 0;
    c->stock = true; // shared resources, as loaded cursors and icons are
    return Sys().Add(c);
}

HCURSOR LoadCursor(HINSTANCE instance, const char* name)
{
    // Without a module the name must be the number of a system cursor; a string gives 0.
    if (!instance) {
        if (!IS_INTRESOURCE(name))
            return 0;
        return LoadSystemCursor(int(reinterpret_cast<uintptr_t>(name)));
    }
    // A module's cursor is loaded once and shared by every caller.
    static std::map<std::pair<HINSTANCE, std::string>, HCURSOR>* loaded
        = new std::map<std::pair<HINSTANCE, std::string>, HCURSOR>();
    // The folded key makes spellings that differ in case share one cursor.
    auto key = std::make_pair(instance, KeyOf(name));
    auto it = loaded->find(key);
    // The remembered handle may have been destroyed since, so it counts only while the object
    // table still knows it; otherwise the cursor is loaded again and the entry replaced.
    if (it != loaded->end() && Sys().table.Find(it->second))
        return it->second;
    HCURSOR h = LoadCursorLike(instance, name, RT_CURSOR, Kind::Cursor);
    // A failure is not remembered, so a resource added later can still be found.
    if (h)
        (*loaded)[key] = h;
    return h;
}

// Unlike LoadCursor this keeps no record, so two calls give two handles.
HICON LoadIcon(HINSTANCE module, const char* name)
{
    return LoadCursorLike(module, name, RT_ICON, Kind::Icon);
}

// Takes a handle of either kind, hence the direct table lookup. The cast holds for both, since
// LoadCursorLike builds icons as Cursor objects too.
Picture CursorPicture(HCURSOR cursor)
{
    Object* o = Sys().table.Find(cursor);
    if (!o || (o->kind != Kind::Cursor && o->kind != Kind::Icon))
        return {};
    return static_cast<Cursor*>(o)->picture;
}

// The resource is a header, a colour table and the pixels, one after the other. The sizes are
// worked out and checked against the data before anything past the header is copied.
uint32_t LoadBitmap(HINSTANCE module, const char* name)
{
    const auto* r = FindResource(module, name, MAKEINTRESOURCE(RT_BITMAP));
    if (!r || r->size() < sizeof(BITMAPINFOHEADER))
        return 0;
    BITMAPINFOHEADER h;
    std::memcpy(&h, r->data(), sizeof h);
    if (h.biSize != 40 || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN)
        return 0;
    // Colour table entries actually present, then the pixels.
    uint64_t colours = 0;
    // biClrUsed of 0 means a full table, and a larger count is held to what the depth can address.
    // An 8-bit bitmap of 10 x 10 with biClrUsed 0 has 256 entries, so the pixels start at 40 +
    // 1024 = 1064 and, with a stride of 12, end at 1184.
    if (h.biBitCount <= 8)
        colours = h.biClrUsed ? std::min<uint64_t>(h.biClrUsed, 1u << h.biBitCount) : (1u << h.biBitCount);
    // With BI_BITFIELDS three 32-bit colour masks stand where the table would be.
    if (h.biCompression == BI_BITFIELDS)
        colours = 3;
    uint64_t offset = sizeof h + colours * 4;
    uint64_t need = offset + DibStride(h.biWidth, h.biBitCount) * uint64_t(std::abs(h.biHeight));
    if (h.biBitCount == 0 || need > r->size())
        return 0;
    BITMAPINFO info {};
    info.bmiHeader = h;
    std::memcpy(info.bmiColors, r->data() + sizeof h, size_t(colours) * 4);
    void* bits = nullptr;
    HBITMAP bm = CreateDIBSection(0, &info, DIB_RGB_COLORS, &bits);
    if (!bm)
        return 0;
    // The section was made from the same header, so row order and stride agree and the pixels can
    // go over in one block. Bytes after the last row are ignored.
    std::memcpy(bits, r->data() + offset, size_t(need - offset));
    return bm;
}

// ---- menus -------------------------------------------------------------------------------------

static HMENU NewMenu(bool popup)
{
    auto m = std::make_shared<Menu>();
    m->popup = popup;
    return Sys().Add(m);
}

HMENU CreateMenu()
{
    return NewMenu(false);
}
HMENU CreatePopupMenu()
{
    return NewMenu(true);
}

// Destroys the submenus as well, at any depth.
bool DestroyMenu(HMENU menu)
{
    Menu* m = GetMenuObj(menu);
    if (!m)
        return false;
    // The handles are collected first because m must not be used once the menu has been removed.
    std::vector<HMENU> subs;
    for (auto& it : m->items)
        if (it.flags & MF_POPUP)
            subs.push_back(it.submenu);
    // Removing the menu before its submenus also ends the recursion if a submenu leads back to it,
    // since its handle is then unknown.
    Sys().Remove(menu);
    for (HMENU s : subs)
        DestroyMenu(s);
    return true;
}

// Leaves the last error alone, so callers can use it as a plain question.
bool IsMenu(HMENU menu)
{
    return Sys().Get<Menu>(menu, Kind::Menu) != nullptr;
}

// idOrPopup is a submenu handle with MF_POPUP and a command id without it. MF_BYPOSITION tells how
// to find an item and is not kept as part of its state; a separator gets no text.
static MenuItem MakeItem(uint32_t flags, uintptr_t idOrPopup, std::string_view text)
{
    MenuItem it;
    it.flags = flags & ~MF_BYPOSITION;
    if (flags & MF_POPUP)
        it.submenu = HMENU(idOrPopup);
    else
        it.id = uint32_t(idOrPopup);
    if (!(flags & MF_SEPARATOR))
        it.text = std::string(text);
    return it;
}

// A popup item is taken only if its submenu exists at that moment.
bool AppendMenu(HMENU menu, uint32_t flags, uintptr_t idOrPopup, std::string_view text)
{
    Menu* m = GetMenuObj(menu);
    if (!m || ((flags & MF_POPUP) && !IsMenu(HMENU(idOrPopup))))
        return false;
    m->items.push_back(MakeItem(flags, idOrPopup, text));
    return true;
}

// The new item goes before the one found. With a command id that may be inside a submenu, which is
// why owner is used and not menu.
bool InsertMenu(HMENU menu, uint32_t position, uint32_t flags, uintptr_t idOrPopup, std::string_view text)
{
    Menu* owner = nullptr;
    size_t index = 0;
    if (!FindItem(menu, position, flags & MF_BYPOSITION, &owner, &index)) {
        // Past the end by position appends, as the classic call does.
        if ((flags & MF_BYPOSITION))
            return AppendMenu(menu, flags, idOrPopup, text);
        return false;
    }
    // Inserting can move the items in memory, so MenuItem pointers obtained earlier are no longer
    // valid.
    owner->items.insert(owner->items.begin() + ptrdiff_t(index), MakeItem(flags, idOrPopup, text));
    return true;
}

// The item is replaced as a whole: a check mark or grey state is lost unless flags brings it
// again.
bool ModifyMenu(HMENU menu, uint32_t position, uint32_t flags, uintptr_t idOrPopup, std::string_view text)
{
    MenuItem* it = FindItem(menu, position, flags & MF_BYPOSITION);
    if (!it)
        return false;
    *it = MakeItem(flags, idOrPopup, text);
    return true;
}

// Serves DeleteMenu, which destroys the submenu of the removed item, and RemoveMenu, which leaves
// it alive for the caller.
static bool RemoveItem(HMENU menu, uint32_t position, uint32_t flags, bool destroy)
{
    Menu* owner = nullptr;
    size_t index = 0;
    MenuItem* it = FindItem(menu, position, flags & MF_BYPOSITION, &owner, &index);
    if (!it)
        return false;
    // Read before the erase, after which it no longer points to this item.
    HMENU sub = (it->flags & MF_POPUP) ? it->submenu : 0;
    owner->items.erase(owner->items.begin() + ptrdiff_t(index));
    if (destroy && sub)
        DestroyMenu(sub);
    return true;
}

bool DeleteMenu(HMENU menu, uint32_t position, uint32_t flags)
{
    return RemoveItem(menu, position, flags, true);
}
bool RemoveMenu(HMENU menu, uint32_t position, uint32_t flags)
{
    return RemoveItem(menu, position, flags, false);
}

int GetMenuItemCount(HMENU menu)
{
    Menu* m = GetMenuObj(menu);
    return m ? int(m->items.size()) : -1;
}

// 0xFFFFFFFF stands for a popup as well as for a bad menu or position. The sign is tested before
// the cast, which would turn -1 into a huge index.
uint32_t GetMenuItemID(HMENU menu, int position)
{
    Menu* m = GetMenuObj(menu);
    if (!m || position < 0 || size_t(position) >= m->items.size())
        return 0xFFFFFFFF;
    const MenuItem& it = m->items[size_t(position)];
    return (it.flags & MF_POPUP) ? 0xFFFFFFFF : it.id;
}

HMENU GetSubMenu(HMENU menu, int position)
{
    Menu* m = GetMenuObj(menu);
    if (!m || position < 0 || size_t(position) >= m->items.size())
        return 0;
    const MenuItem& it = m->items[size_t(position)];
    return (it.flags & MF_POPUP) ? it.submenu : 0;
}

// Returns the previous grey and disabled bits, or -1 if there is no such item. Both bits are
// replaced together, so flags without either of them enables the item.
int EnableMenuItem(HMENU menu, uint32_t item, uint32_t flags)
{
    MenuItem* it = FindItem(menu, item, flags & MF_BYPOSITION);
    if (!it)
        return -1;
    int old = int(it->flags & (MF_GRAYED | MF_DISABLED));
    it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    return old;
}

// Changes the check bit alone and returns its previous value; -1 means that the item was not
// found.
int CheckMenuItem(HMENU menu, uint32_t item, uint32_t flags)
{
    MenuItem* it = FindItem(menu, item, flags & MF_BYPOSITION);
    if (!it)
        return -1;
    int old = int(it->flags & MF_CHECKED);
    it->flags = (it->flags & ~MF_CHECKED) | (flags & MF_CHECKED);
    return old;
}

bool CheckMenuRadioItem(HMENU menu, uint32_t first, uint32_t last, uint32_t check, uint32_t flags)
{
    Menu* m = GetMenuObj(menu);
    if (!m)
        return false;
    bool found = false;
    if (flags & MF_BYPOSITION) {
        // The range must lie inside the menu and contain check, otherwise nothing is changed.
        if (last >= m->items.size() || first > last || check < first || check > last)
            return false;
        for (uint32_t i = first; i <= last; ++i) {
            MenuItem& it = m->items[i];
            it.flags &= ~(MF_CHECKED | MFT_RADIOCHECK);
            if (i == check)
                it.flags |= MF_CHECKED | MFT_RADIOCHECK;
        }
        return true;
    }
    // By command the items may stand in any order, but submenus are not entered. Marks in the
    // range are cleared even if check itself is not found, and the result then is false.
    for (auto& it : m->items) {
        if ((it.flags & (MF_POPUP | MF_SEPARATOR)) || it.id < first || it.id > last)
            continue;
        it.flags &= ~(MF_CHECKED | MFT_RADIOCHECK);
        if (it.id == check) {
            it.flags |= MF_CHECKED | MFT_RADIOCHECK;
            found = true;
        }
    }
    return found;
}

int GetMenuState(HMENU menu, uint32_t item, uint32_t flags)
{
    MenuItem* it = FindItem(menu, item, flags & MF_BYPOSITION);
    if (!it)
        return -1;
    int state = int(it->flags
        & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_POPUP | MFT_RADIOCHECK | MF_DEFAULT));
    // For a popup the number of its items goes above the low eight bits: three items add 0x300.
    if (it->flags & MF_POPUP)
        state |= GetMenuItemCount(it->submenu) << 8;
    return state;
}

// An empty string can mean a missing item or one without text, such as a separator.
std::string GetMenuString(HMENU menu, uint32_t item, uint32_t flags)
{
    MenuItem* it = FindItem(menu, item, flags & MF_BYPOSITION);
    return it ? it->text : std::string();
}

// A child window cannot have a menu, and 0 takes the menu away. The handle is kept as a window
// property that GetMenu reads under the same name; the menu set before is not destroyed.
bool SetMenu(HWND hwnd, HMENU menu)
{
    Window* w = GetWin(hwnd);
    if (!w || (w->style & WS_CHILD) || (menu && !IsMenu(menu)))
        return false;
    SetProp(hwnd, "\x01menu", intptr_t(menu));
    return true;
}

HMENU GetMenu(HWND hwnd)
{
    return HMENU(GetProp(hwnd, "\x01menu"));
}

// ---- menu texts --------------------------------------------------------------------------------

namespace {

// Reads a menu text in one pass, with pos as the shared reading position. Entries are SEPARATOR,
// ITEM with a label, an id and flags, as in ITEM "&Open", 101 GRAYED, and POPUP with a label,
// flags and its own entries up to END. Once ok is false, the loops stop.
struct MenuParser {
    std::string_view text;
    size_t pos = 0;
    bool ok = true;

    // Skips blanks, line ends and commas, then returns the next word. A quoted word keeps its
    // quotes, so the label "END" is not taken for the keyword and an empty label differs from the
    // end of the text. An empty result means the end or, with ok false, an open quote.
    std::string_view Word()
    {
        while (pos < text.size() && (std::isspace(static_cast<unsigned char>(text[pos])) || text[pos] == ','))
            ++pos;
        size_t start = pos;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            // A label must close on its own line and cannot contain a quote, since there is no
            // escape.
            while (pos < text.size() && text[pos] != '"' && text[pos] != '\n')
                ++pos;
            if (pos >= text.size() || text[pos] != '"') {
                ok = false;
                return {};
            }
            ++pos;
            return text.substr(start, pos - start);
        }
        while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos])) && text[pos] != ',')
            ++pos;
        return text.substr(start, pos - start);
    }
    // Looks ahead without moving pos. Word runs over line ends, so without this test Flags would
    // take the next entry's keyword for a flag.
    bool AtLineEnd()
    {
        size_t p = pos;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == ',' || text[p] == '\r'))
            ++p;
        return p >= text.size() || text[p] == '\n';
    }
    // Word returns a quoted word with both quotes or fails, so one character can be cut from each
    // end.
    static std::string Unquote(std::string_view w)
    {
        if (w.size() >= 2 && w.front() == '"')
            return std::string(w.substr(1, w.size() - 2));
        return std::string(w);
    }
    // Reads flags up to the end of the line; an unknown word makes the whole text invalid.
    uint32_t Flags()
    {
        uint32_t f = 0;
        while (ok && !AtLineEnd()) {
            std::string_view w = Word();
            if (w == "GRAYED")
                f |= MF_GRAYED;
            else if (w == "DISABLED")
                f |= MF_DISABLED;
            else if (w == "CHECKED")
                f |= MF_CHECKED;
            else if (w == "RADIO")
                f |= MFT_RADIOCHECK;
            else if (w == "DEFAULT")
                f |= MF_DEFAULT;
            else
                ok = false;
        }
        return f;
    }
    // Reads entries into menu until END (or the end of the text at the top level).
    void Entries(HMENU menu, bool nested)
    {
        while (ok) {
            std::string_view w = Word();
            if (w.empty()) {
                if (nested)
                    ok = false; // a POPUP without its END
                return;
            }
            if (w == "END") {
                if (!nested)
                    ok = false;
                return;
            }
            if (w == "SEPARATOR") {
                AppendMenu(menu, MF_SEPARATOR, 0, "");
            } else if (w == "ITEM") {
                std::string label = Unquote(Word());
                std::string_view idw = Word();
                char* end = nullptr;
                std::string ids(idw);
                unsigned long id = std::strtoul(ids.c_str(), &end, 10);
                // The id must be a decimal number to its last character: "12x" stops strtoul at
                // the x and is refused.
                if (ids.empty() || !end || *end)
                    ok = false;
                uint32_t f = Flags();
                if (ok)
                    AppendMenu(menu, MF_STRING | f, id, label);
            } else if (w == "POPUP") {
                std::string label = Unquote(Word());
                uint32_t f = Flags();
                HMENU sub = CreatePopupMenu();
                // The nested call consumes the END that belongs to this popup.
                Entries(sub, true);
                // The submenu is attached even if its entries failed to parse, so that
                // LoadMenuFromText reaches it when it destroys the unfinished menu.
                AppendMenu(menu, MF_POPUP | f, sub, label);
            } else {
                ok = false;
            }
        }
    }
};

} // namespace

// Gives a complete menu or none: after an error, what had been built is destroyed and 0 returned.
HMENU LoadMenuFromText(std::string_view text)
{
    HMENU m = CreateMenu();
    MenuParser p { text };
    p.Entries(m, false);
    if (!p.ok) {
        DestroyMenu(m);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return m;
}

// The text is stored unparsed, so an error in it shows at LoadMenu and not here.
bool AddMenuResource(HINSTANCE module, const char* name, std::string_view text)
{
    return AddResource(
        module, MAKEINTRESOURCE(RT_MENU), name, std::vector<uint8_t>(text.begin(), text.end()));
}

HMENU LoadMenu(HINSTANCE module, const char* name)
{
    const auto* r = FindResource(module, name, MAKEINTRESOURCE(RT_MENU));
    if (!r)
        return 0;
    // Each call parses the text anew and returns a menu of its own. If the text is invalid, the
    // walk below finds no menu to mark and 0 is returned.
    HMENU menu = LoadMenuFromText(std::string_view(reinterpret_cast<const char*>(r->data()), r->size()));
    // The menu and its submenus remember the resource, so that a choice can be asked by its name.
    const std::string resource
        = IS_INTRESOURCE(name) ? "#" + std::to_string(uintptr_t(name)) : std::string(name);
    // A work list takes the place of recursion. Handles are looked up one by one, and one without
    // a menu is passed over.
    std::vector<HMENU> todo { menu };
    while (!todo.empty()) {
        Menu* m = GetMenuObj(todo.back());
        todo.pop_back();
        if (!m)
            continue;
        m->resource = resource;
        for (const MenuItem& item : m->items)
            if (item.submenu)
                todo.push_back(item.submenu);
    }
    return menu;
}

std::string MenuResourceName(HMENU menu)
{
    Menu* m = GetMenuObj(menu);
    return m ? m->resource : std::string();
}

// ---- tracking ----------------------------------------------------------------------------------

MenuChoiceHandler SetMenuChoiceHandler(MenuChoiceHandler handler)
{
    // Moved out before the new handler is stored, so the caller can put it back afterwards.
    MenuChoiceHandler old = std::move(Sys().menuHandler);
    Sys().menuHandler = std::move(handler);
    return old;
}

// A copy of one level of the menu, which stays as it is when the menu changes later. Submenus
// appear as handles that can be described in turn.
std::vector<MenuEntry> DescribeMenu(HMENU menu)
{
    std::vector<MenuEntry> out;
    Menu* m = GetMenuObj(menu);
    if (!m)
        return out;
    for (size_t i = 0; i < m->items.size(); ++i) {
        const MenuItem& it = m->items[i];
        MenuEntry e;
        e.position = int(i);
        e.flags = it.flags;
        e.text = it.text;
        if (it.flags & MF_POPUP)
            e.submenu = it.submenu;
        else if (!(it.flags & MF_SEPARATOR))
            e.id = it.id;
        out.push_back(std::move(e));
    }
    return out;
}

// Finds a command by its label, ignoring case and ampersand marks, so "open" finds "&Open". A
// greyed or disabled popup hides all that is under it. The result 0 means not found, so an item
// with id 0 cannot be told from that.
uint32_t FindMenuCommand(HMENU menu, std::string_view text)
{
    for (const MenuEntry& e : DescribeMenu(menu)) {
        if (e.flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR))
            continue;
        if (e.submenu) {
            if (uint32_t id = FindMenuCommand(e.submenu, text))
                return id;
            continue;
        }
        if (SameText(StripAmpersands(e.text), text))
            return e.id;
    }
    return 0;
}

// Asks the installed handler for a choice, or a person through a menu window, checks the answer
// and passes it on as a result or a WM_COMMAND message.
int TrackPopupMenu(HMENU menu, uint32_t flags, int x, int y, int, HWND owner, const RECT*)
{
    if (!IsMenu(menu) || !IsWindow(owner)) {
        SetLastError(IsMenu(menu) ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_MENU_HANDLE);
        return 0;
    }
    bool notify = !(flags & TPM_NONOTIFY);
    if (notify) {
        // Sent before the entries are described below, so the owner can still enable, check or add
        // items in its WM_INITMENUPOPUP handling.
        SendMessage(owner, WM_ENTERMENULOOP, 1, 0);
        SendMessage(owner, WM_INITMENUPOPUP, WPARAM(menu), 0);
    }
    MenuRequest req;
    req.menu = menu;
    req.owner = owner;
    req.screen = { x, y };
    req.flags = flags;
    req.entries = DescribeMenu(menu);
    req.resource = MenuResourceName(menu);
    uint32_t choice = 0;
    // The handler runs from a copy, so it may install another one while it is being called.
    // Without a handler the choice stays 0.
    if (MenuChoiceHandler h = Sys().menuHandler)
        choice = h(req);
    // A handler can pass the choice on to a person with this value. That takes a presenter to show
    // the menu; without one nothing is chosen.
    if (choice == kMenuChoiceByPerson)
        choice = GetPresenter() ? RunMenuWindow(menu, owner, req.screen) : 0;
    if (choice) {
        // Only an enabled command of this menu (or its submenus) can be chosen.
        MenuItem* it = FindItem(menu, choice, MF_BYCOMMAND);
        if (!it || (it->flags & (MF_GRAYED | MF_DISABLED)))
            choice = 0;
    }
    // The owner may have been destroyed while the menu was open, so it is tested again here and
    // before the command is posted.
    if (notify && IsWindow(owner))
        SendMessage(owner, WM_EXITMENULOOP, 1, 0);
    // With TPM_RETURNCMD the caller gets the id itself and no WM_COMMAND goes out.
    if (flags & TPM_RETURNCMD)
        return int(choice);
    // Posted and not sent, so the owner handles the command from its message loop after this call
    // has returned.
    if (choice && IsWindow(owner))
        PostMessage(owner, WM_COMMAND, MAKEWPARAM(int(choice), 0), 0);
    return choice ? 1 : 0;
}

} // namespace kexplat
