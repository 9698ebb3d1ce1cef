// Module resources and popup menus.
#include <gtest/gtest.h>

#include "platform/win/kexgdi.h"
#include "platform/win/kexres.h"
#include "platform/win/kexwin.h"

using namespace kexplat;

namespace {

// Every test starts from a reset window system with one registered module, and most tests add
// their resources to that module before looking them up again.
class ResourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetWindowSystem();
        module = RegisterModule("KEXSYS.DLL");
    }
    void TearDown() override
    {
        // One test installs a handler that captures a local by reference. Clearing it here keeps
        // it from being called after that local is gone, even when an ASSERT ended the test early.
        SetMenuChoiceHandler(nullptr);
        ResetWindowSystem();
    }
    HINSTANCE module = 0;
};

// Pixels are stored row by row, so (x, y) sits at y * w + x. Cells with odd x + y get 0xFF0000,
// the others ten times their row: 0, 10, 20, 30, 40 for five rows. With an odd height a plain
// two-value checker looks the same upside down; the row values make a vertical flip show.
Picture Checker(int w, int h)
{
    Picture p;
    p.width = w;
    p.height = h;
    p.pixels.resize(size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.pixels[size_t(y * w + x)] = ((x + y) & 1) ? 0xFF0000 : uint32_t(y * 10);
    return p;
}

TEST_F(ResourceTest, ModulesAreFoundByFileNameWithoutCase)
{
    EXPECT_EQ(GetModuleHandle("kexsys.dll"), module);
    // Registering a known name again hands back the existing handle instead of a second module.
    EXPECT_EQ(RegisterModule("KEXSYS.DLL"), module);
    EXPECT_EQ(GetModuleHandle("OTHER.DLL"), 0u);
}

TEST_F(ResourceTest, ResourcesAreFoundByNameOrNumberAndType)
{
    ASSERT_TRUE(AddResource(module, MAKEINTRESOURCE(RT_RCDATA), "Data", { 1, 2, 3 }));
    ASSERT_TRUE(AddResource(module, MAKEINTRESOURCE(RT_RCDATA), MAKEINTRESOURCE(112), { 9 }));
    // The name was added as "Data", so this lookup also shows that case is ignored.
    const auto* byName = FindResource(module, "DATA", MAKEINTRESOURCE(RT_RCDATA));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(*byName, (std::vector<uint8_t> { 1, 2, 3 }));
    // A number can be written as "#112" or passed through MAKEINTRESOURCE; both reach the same
    // entry.
    EXPECT_NE(FindResource(module, "#112", MAKEINTRESOURCE(RT_RCDATA)), nullptr);
    EXPECT_NE(FindResource(module, MAKEINTRESOURCE(112), MAKEINTRESOURCE(RT_RCDATA)), nullptr);
    EXPECT_EQ(FindResource(module, "Data", MAKEINTRESOURCE(RT_BITMAP)), nullptr);
    // The error must be read right after the failed lookup, before another call can change it.
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_RESOURCE_NAME_NOT_FOUND));
    // The module is part of the key as well: the same name and type are not found in another
    // module.
    EXPECT_EQ(FindResource(RegisterModule("OTHER.DLL"), "Data", MAKEINTRESOURCE(RT_RCDATA)), nullptr);
    ASSERT_TRUE(AddString(module, 7, "seven"));
    EXPECT_EQ(LoadString(module, 7), std::optional<std::string>("seven"));
    EXPECT_EQ(LoadString(module, 8), std::nullopt);
}

TEST_F(ResourceTest, GeneratedCursorsIconsAndBitmapsLoadBack)
{
    // A width of 7 makes the 24-bit rows need padding: 7 * 3 = 21 bytes, rounded up to 24 in a
    // DIB. A loader that ignored the padding would shift every row after the first.
    Picture pic = Checker(7, 5);
    ASSERT_TRUE(AddCursorResource(module, "SPLITH", pic, { 3, 2 }));
    HCURSOR c = LoadCursor(module, "splith");
    ASSERT_NE(c, 0u);
    EXPECT_EQ(LoadCursor(module, "SPLITH"), c); // loaded once, shared
    // The cursor keeps the spelling of the load that made it, not that of the resource or of the
    // second load.
    EXPECT_EQ(CursorName(c), "splith");
    Picture back = CursorPicture(c);
    EXPECT_EQ(back.width, 7);
    EXPECT_EQ(back.pixels, pic.pixels);
    EXPECT_EQ(LoadCursor(module, "NONE"), 0u);
    ASSERT_TRUE(AddIconResource(module, MAKEINTRESOURCE(5), pic));
    EXPECT_EQ(CursorPicture(LoadIcon(module, MAKEINTRESOURCE(5))).pixels, pic.pixels);

    ASSERT_TRUE(AddResource(module, MAKEINTRESOURCE(RT_BITMAP), "CHECKER", MakePackedDib(pic, 24)));
    HBITMAP bm = LoadBitmap(module, "CHECKER");
    ASSERT_NE(bm, 0u);
    HDC mem = CreateCompatibleDC(0);
    HGDIOBJ old = SelectObject(mem, bm);
    Picture drawn = GetDCPicture(mem);
    EXPECT_EQ(drawn.pixels, pic.pixels);
    // GDI does not delete a bitmap that is still selected into a DC, so the old one goes back
    // first.
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(bm);
    // A bitmap resource shorter than its header says is refused.
    std::vector<uint8_t> cut = MakePackedDib(pic, 24);
    // One missing byte at the end is enough for the size check to refuse the bitmap.
    cut.resize(cut.size() - 1);
    AddResource(module, MAKEINTRESOURCE(RT_BITMAP), "CUT", cut);
    EXPECT_EQ(LoadBitmap(module, "CUT"), 0u);
}

// The bar has one popup with five entries, at positions 0 to 4: two items, the separator, the
// greyed item and the nested popup. The tests below rely on these positions. The text starts with
// an empty line, which the parser has to accept.
const char* const kMenu = R"(
POPUP "Zoom"
  ITEM "Fit &page", 101
  ITEM "&Actual size", 102 CHECKED
  SEPARATOR
  ITEM "Grey", 103 GRAYED
  POPUP "More"
    ITEM "Deep", 201
  END
END
)";

TEST_F(ResourceTest, MenusLoadFromTheirTextAndKeepTheirState)
{
    ASSERT_TRUE(AddMenuResource(module, "ZOOMPOPUP", kMenu));
    HMENU bar = LoadMenu(module, "zoompopup");
    ASSERT_NE(bar, 0u);
    HMENU m = GetSubMenu(bar, 0);
    ASSERT_NE(m, 0u);
    EXPECT_EQ(GetMenuItemCount(m), 5);
    EXPECT_EQ(GetMenuItemID(m, 0), 101u);
    // A popup entry has no command number and answers with all bits set.
    EXPECT_EQ(GetMenuItemID(m, 4), 0xFFFFFFFFu);
    EXPECT_EQ(GetMenuState(m, 102, MF_BYCOMMAND) & MF_CHECKED, int(MF_CHECKED));
    EXPECT_EQ(GetMenuState(m, 2, MF_BYPOSITION) & MF_SEPARATOR, int(MF_SEPARATOR));
    EXPECT_EQ(GetMenuString(m, 201, MF_BYCOMMAND), "Deep"); // found in the submenu
    // EnableMenuItem returns the state before the change: greyed here, enabled (0) for the next
    // call, and -1 when there is no such item.
    EXPECT_EQ(EnableMenuItem(m, 103, MF_ENABLED), int(MF_GRAYED));
    EXPECT_EQ(EnableMenuItem(m, 0, MF_BYPOSITION | MF_GRAYED), 0);
    EXPECT_EQ(EnableMenuItem(m, 999, MF_GRAYED), -1);
    // The radio check clears the rest of the range 101 to 103, so 102 loses the check it was
    // loaded with.
    EXPECT_TRUE(CheckMenuRadioItem(m, 101, 103, 101, MF_BYCOMMAND));
    EXPECT_EQ(
        GetMenuState(m, 101, MF_BYCOMMAND) & (MF_CHECKED | MFT_RADIOCHECK), int(MF_CHECKED | MFT_RADIOCHECK));
    EXPECT_EQ(GetMenuState(m, 102, MF_BYCOMMAND) & MF_CHECKED, 0);
    // The search ignores case and the & marks, and it passes over greyed items.
    EXPECT_EQ(FindMenuCommand(m, "actual size"), 102u);
    EXPECT_EQ(FindMenuCommand(m, "fit page"), 0u); // greyed just above
    EXPECT_TRUE(DeleteMenu(m, 4, MF_BYPOSITION));
    EXPECT_EQ(GetMenuItemCount(m), 4);
    EXPECT_TRUE(DestroyMenu(bar));
    // Destroying the bar destroys its submenus too, so m is no longer a menu.
    EXPECT_FALSE(IsMenu(m));
    // In order: a popup without END, an item without a number, an unknown flag, an END with
    // nothing open, and an unclosed quote.
    for (const char* bad :
        { "POPUP \"x\"\n ITEM \"a\", 1\n", "ITEM \"a\"\n", "ITEM \"a\", 1 BOLD\n", "END\n", "ITEM \"a, 1\n" })
        EXPECT_EQ(LoadMenuFromText(bad), 0u) << bad;
}

TEST_F(ResourceTest, TrackPopupMenuAsksTheChoiceHandler)
{
    WNDCLASS wc;
    wc.lpszClassName = "OWNER";
    std::vector<std::pair<uint32_t, WPARAM>> got;
    wc.lpfnWndProc = [&](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_COMMAND || m == WM_INITMENUPOPUP)
            got.emplace_back(m, w);
        return DefWindowProc(h, m, w, l);
    };
    RegisterClass(wc);
    HWND owner = CreateWindowEx(0, "OWNER", "", WS_VISIBLE, 0, 0, 10, 10, 0, 0, 0, nullptr);
    HMENU bar = LoadMenuFromText(kMenu);
    HMENU m = GetSubMenu(bar, 0);
    // Nobody chooses: nothing happens.
    EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 5, 5, 0, owner, nullptr), 0);
    MenuRequest seen;
    SetMenuChoiceHandler([&](const MenuRequest& r) {
        seen = r;
        // The handler answers with a command number, just as a person picking the entry would.
        return FindMenuCommand(r.menu, "Actual size");
    });
    EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 5, 6, 0, owner, nullptr), 102);
    EXPECT_EQ(seen.owner, owner);
    EXPECT_EQ(seen.screen, (POINT { 5, 6 }));
    ASSERT_EQ(seen.entries.size(), 5u);
    EXPECT_EQ(seen.entries[3].flags & MF_GRAYED, uint32_t(MF_GRAYED));
    // Without TPM_RETURNCMD the command is posted to the owner.
    got.clear();
    // The result is now 1 for success, not the command. The owner sees WM_COMMAND once the queue
    // is pumped.
    EXPECT_EQ(TrackPopupMenu(m, 0, 5, 6, 0, owner, nullptr), 1);
    PumpMessages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, uint32_t(WM_INITMENUPOPUP));
    EXPECT_EQ(got[1].first, uint32_t(WM_COMMAND));
    EXPECT_EQ(LOWORD(got[1].second), 102);
    // A greyed or foreign command is no choice.
    SetMenuChoiceHandler([](const MenuRequest&) { return 103u; });
    EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 0, 0, 0, owner, nullptr), 0);
    SetMenuChoiceHandler([](const MenuRequest&) { return 555u; });
    EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 0, 0, 0, owner, nullptr), 0);
    DestroyMenu(bar);
}

} // namespace
