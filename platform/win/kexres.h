#pragma once
// Resources of a module and menus for the window system of libkexplat.so.
//
// A module's resources (string table, menus, cursors, icons, bitmaps, dialog templates of the
// dialogs layer) are defined in code: each subsystem adds its own to the library's module
// instance (see RegisterModule in kexwin.h). Pictures are generated, never read from files of
// another program. Names are texts compared without regard to case, or numbers passed through
// MAKEINTRESOURCE.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/kexwin.h"

namespace kexplat {

struct Picture; // kexgdi.h

// ---- resources ---------------------------------------------------------------------------
enum : int {
    RT_CURSOR = 1,
    RT_BITMAP = 2,
    RT_ICON = 3,
    RT_MENU = 4,
    RT_DIALOG = 5,
    RT_STRING = 6,
    RT_ACCELERATOR = 9,
    RT_RCDATA = 10,
};
// Adds (or replaces) a resource: type and name are texts or MAKEINTRESOURCE numbers.
KEXPLAT_API bool AddResource(HINSTANCE module, const char* type, const char* name, std::vector<uint8_t> data);
// The data of a resource, or null with ERROR_RESOURCE_NAME_NOT_FOUND (the pointer stays valid
// until the resource is replaced or the window system is reset).
KEXPLAT_API const std::vector<uint8_t>* FindResource(HINSTANCE module, const char* name, const char* type);
// Every resource name of a type ("#12" for numbers), for tests and listings.
KEXPLAT_API std::vector<std::string> ResourceNames(HINSTANCE module, const char* type);

// The string table: numbered texts.
KEXPLAT_API bool AddString(HINSTANCE module, int id, std::string_view text);
// The text of a string resource; std::nullopt when the table has no such number.
KEXPLAT_API std::optional<std::string> LoadString(HINSTANCE module, int id);

// A packed device-independent bitmap (info header, colour table, pixels; bottom-up) of a picture,
// in 24 or 32 bits: the form of bitmap resources and of BMP files without their file header.
KEXPLAT_API std::vector<uint8_t> MakePackedDib(const Picture& picture, int bitCount = 24);
// Cursors and icons are stored as a 4-byte hot spot (x, y as 16-bit values) and a packed DIB.
KEXPLAT_API bool AddCursorResource(HINSTANCE module, const char* name, const Picture& picture, POINT hotspot);
KEXPLAT_API bool AddIconResource(HINSTANCE module, const char* name, const Picture& picture);
KEXPLAT_API HICON LoadIcon(HINSTANCE module, const char* name);
// A bitmap resource as a DIB section (its own format), or 0.
KEXPLAT_API uint32_t LoadBitmap(HINSTANCE module, const char* name);
// The picture of a cursor or icon (empty for system cursors, which have no picture here).
KEXPLAT_API Picture CursorPicture(HCURSOR cursor);

// ---- menus -------------------------------------------------------------------------------
enum : uint32_t {
    MF_STRING = 0x0,
    MF_ENABLED = 0x0,
    MF_UNCHECKED = 0x0,
    MF_BYCOMMAND = 0x0,
    MF_GRAYED = 0x1,
    MF_DISABLED = 0x2,
    MF_CHECKED = 0x8,
    MF_POPUP = 0x10,
    MF_MENUBARBREAK = 0x20,
    MF_MENUBREAK = 0x40,
    MF_HILITE = 0x80,
    MFT_RADIOCHECK = 0x200,
    MF_BYPOSITION = 0x400,
    MF_SEPARATOR = 0x800,
    MF_DEFAULT = 0x1000,
};
enum : uint32_t {
    TPM_LEFTALIGN = 0x0,
    TPM_CENTERALIGN = 0x4,
    TPM_RIGHTALIGN = 0x8,
    TPM_TOPALIGN = 0x0,
    TPM_LEFTBUTTON = 0x0,
    TPM_RIGHTBUTTON = 0x2,
    TPM_NONOTIFY = 0x80,
    TPM_RETURNCMD = 0x100,
};
KEXPLAT_API HMENU CreateMenu();
KEXPLAT_API HMENU CreatePopupMenu();
KEXPLAT_API bool DestroyMenu(HMENU menu); // and its submenus
KEXPLAT_API bool IsMenu(HMENU menu);
// idOrPopup is the command identifier, or the submenu handle with MF_POPUP.
KEXPLAT_API bool AppendMenu(HMENU menu, uint32_t flags, uintptr_t idOrPopup, std::string_view text);
KEXPLAT_API bool InsertMenu(
    HMENU menu, uint32_t position, uint32_t flags, uintptr_t idOrPopup, std::string_view text);
KEXPLAT_API bool ModifyMenu(
    HMENU menu, uint32_t position, uint32_t flags, uintptr_t idOrPopup, std::string_view text);
KEXPLAT_API bool DeleteMenu(HMENU menu, uint32_t position, uint32_t flags); // destroys a submenu
KEXPLAT_API bool RemoveMenu(HMENU menu, uint32_t position, uint32_t flags); // keeps it
KEXPLAT_API int GetMenuItemCount(HMENU menu);
KEXPLAT_API uint32_t GetMenuItemID(HMENU menu, int position); // 0xFFFFFFFF for a submenu
KEXPLAT_API HMENU GetSubMenu(HMENU menu, int position);
// The previous state (MF_GRAYED | MF_DISABLED bits), or -1 when the item does not exist.
KEXPLAT_API int EnableMenuItem(HMENU menu, uint32_t item, uint32_t flags);
KEXPLAT_API int CheckMenuItem(HMENU menu, uint32_t item, uint32_t flags);
// Checks one item of a range with a radio mark and clears the others.
KEXPLAT_API bool CheckMenuRadioItem(
    HMENU menu, uint32_t first, uint32_t last, uint32_t check, uint32_t flags);
KEXPLAT_API int GetMenuState(HMENU menu, uint32_t item, uint32_t flags); // -1 when absent
KEXPLAT_API std::string GetMenuString(HMENU menu, uint32_t item, uint32_t flags);
KEXPLAT_API bool SetMenu(HWND hwnd, HMENU menu);
KEXPLAT_API HMENU GetMenu(HWND hwnd);

// A menu resource is a text, one entry per line (indentation is free):
//   POPUP "&Zoom"          a submenu, up to its END
//   ITEM "Fit &page", 101  a command, optionally followed by GRAYED, CHECKED, RADIO, DEFAULT
//   SEPARATOR
//   END
// A popup menu resource ("ZOOMPOPUP") is usually one POPUP whose submenu is tracked.
KEXPLAT_API bool AddMenuResource(HINSTANCE module, const char* name, std::string_view text);
KEXPLAT_API HMENU LoadMenu(HINSTANCE module, const char* name);
// The resource a menu (or a submenu of it) was loaded from ("#12" for a number); "" for a menu
// built in code.
KEXPLAT_API std::string MenuResourceName(HMENU menu);
// Parses the text form directly (0 with ERROR_INVALID_PARAMETER on a malformed text).
KEXPLAT_API HMENU LoadMenuFromText(std::string_view text);

// Popup menus are tracked by asking the choice handler which command the user picks. The
// default handler picks nothing. The dialogs layer routes it to the scripted user.
struct MenuEntry {
    int position = 0;
    uint32_t id = 0; // 0 for separators and submenus
    uint32_t flags = 0; // MF_* bits
    std::string text; // as given, with '&' marks
    HMENU submenu = 0;
};
struct MenuRequest {
    HMENU menu = 0;
    HWND owner = 0;
    POINT screen;
    uint32_t flags = 0;
    std::vector<MenuEntry> entries; // the items of the menu, in order
    std::string resource; // the menu resource it came from ("ZOOMPOPUP"), or ""
};
// Returns the chosen command identifier, or 0 for none; kMenuChoiceByPerson leaves the choice to
// the person in front of the screen: while a presenter shows the windows, TrackPopupMenu then
// shows the menu window (RunMenuWindow) and waits for a click or Esc (without one it is none).
inline constexpr uint32_t kMenuChoiceByPerson = 0xFFFFFFFF;
using MenuChoiceHandler = std::function<uint32_t(const MenuRequest&)>;
KEXPLAT_API MenuChoiceHandler SetMenuChoiceHandler(MenuChoiceHandler handler);
KEXPLAT_API std::vector<MenuEntry> DescribeMenu(HMENU menu);
// The command of the first enabled item (submenus searched too) whose text, with '&' marks
// removed, equals text without regard to case; 0 when there is none.
KEXPLAT_API uint32_t FindMenuCommand(HMENU menu, std::string_view text);
// Shows the popup menu: WM_INITMENUPOPUP to the owner, then the choice. A choice of a greyed,
// disabled or unknown command counts as none. With TPM_RETURNCMD the command is returned;
// otherwise WM_COMMAND (command in the low word) is posted to the owner and the result is
// whether a command was chosen.
// The menu window: the menu drawn by the window layer at a screen point in a popup window owned by
// owner's top-level window, with the mouse captured until a command is clicked (its identifier),
// or the person clicks elsewhere or presses Esc (0). Submenus open beside their items; Up, Down,
// Left, Right and Enter work as in a menu.
KEXPLAT_API uint32_t RunMenuWindow(HMENU menu, HWND owner, POINT screen);
KEXPLAT_API int TrackPopupMenu(
    HMENU menu, uint32_t flags, int x, int y, int reserved, HWND owner, const RECT* rect);

} // namespace kexplat
