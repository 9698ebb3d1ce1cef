/*
 * Provides the fixture on which the browser tests run, with a parent window, a settings tree and
 * TIFF files made on demand. SetUp builds these in order: directory, INI path, schema, bank, then
 * the parent window, which MakeBrowser needs as the owner of each browser. What a browser sends to
 * that parent ends up in the recorder, while the static helpers read the browser's state back
 * through window messages.
 */
#pragma once
// What the browser, dialog and colour tests share: a fresh desktop with a strict scripted user,
// the schema over an INI file of the test's own, a parent window that records what the browser
// tells it, and small TIFF pages of one colour.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/kexprop.h"
#include "config/kexschema.h"
#include "imagefiles/fixtures.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg_support.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"
#include "support/testenv.h"
#include "viewing/kexthumb.h"

namespace kextest {

// A window that records the WM_NOTIFY codes and WM_COMMAND identifiers it receives.
struct Recorder {
    std::vector<int> notes;
    std::vector<int> commands;
};

class BrowserTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        dir = FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ini = (dir / "KEX32.INI").string();
        root = BuildSystemSchema();
        bank = std::make_unique<KEXINIPropBank>(ini);
        // The schema tree must exist before the bank is attached to it, and MakeBrowser later
        // hands this bank to the browser.
        bank->Attach(*root);
        kexplat::WNDCLASS wc;
        wc.lpszClassName = "BROWSERTESTPARENT";
        wc.hInstance = instance;
        Recorder* rec = &recorder;
        // The procedure holds a plain pointer to the fixture's recorder, so messages may reach the
        // parent only while the fixture lives.
        wc.lpfnWndProc = [rec](kexplat::HWND h, uint32_t msg, kexplat::WPARAM w, kexplat::LPARAM l) {
            // For WM_NOTIFY the LPARAM is the address of an NMHDR, so a zero value is passed over
            // and not dereferenced.
            if (msg == kexplat::WM_NOTIFY && l)
                rec->notes.push_back(reinterpret_cast<const kexplat::NMHDR*>(l)->code);
            // The low word of the WPARAM is the command identifier; the high word carries a
            // notification code.
            if (msg == kexplat::WM_COMMAND)
                rec->commands.push_back(int(kexplat::LOWORD(w)));
            return kexplat::DefWindowProc(h, msg, w, l);
        };
        kexplat::RegisterClass(wc);
        parent = kexplat::CreateWindowEx(0, "BROWSERTESTPARENT", "parent",
            kexplat::WS_OVERLAPPEDWINDOW | kexplat::WS_VISIBLE, 0, 0, 700, 500, 0, 0, instance, nullptr);
    }

    // Browsers made in one test share the parent and therefore the recorder, so their
    // notifications mix in one list.
    kexplat::HWND MakeBrowser(uint32_t flags = kThumbDragDrop, int id = 110)
    {
        kexplat::HWND b = CreateThumbBrowserWindow(parent, 0, 0, 600, 400, instance, id, flags, bank.get());
        kexplat::ShowWindow(b, kexplat::SW_SHOW);
        return b;
    }
    static kexplat::HWND List(kexplat::HWND browser) { return kexplat::GetDlgItem(browser, 100); }
    static std::vector<std::string> Texts(kexplat::HWND browser)
    {
        auto s = kexplat::GetControlState(browser, 100);
        return s ? s->items : std::vector<std::string> {};
    }
    // A failed lookup is reported as a test failure and yields an empty static record, so the
    // caller can go on reading fields.
    static const PageRecord& Record(kexplat::HWND browser, int index)
    {
        PageRecord* r = nullptr;
        EXPECT_EQ(thm::GetRecord(index, &r).Send(browser), 1);
        static PageRecord none {};
        return r ? *r : none;
    }
    static kexplat::HIMAGELIST Images(kexplat::HWND browser)
    {
        return kexplat::HIMAGELIST(
            kexplat::SendMessage(List(browser), kexplat::LVM_GETIMAGELIST, kexplat::LVSIL_NORMAL, 0));
    }
    // The image of item `index` as top-down 0x00RRGGBB pixels.
    static kexplat::Picture Thumbnail(kexplat::HWND browser, int index)
    {
        using namespace kexplat;
        HIMAGELIST list = Images(browser);
        LVITEM it;
        it.mask = LVIF_IMAGE;
        it.iItem = index;
        SendMessage(List(browser), LVM_GETITEM, 0, LPARAM(&it));
        int w = 0, h = 0;
        ImageList_GetIconSize(list, &w, &h);
        BITMAPINFO bi {};
        bi.bmiHeader.biWidth = w;
        // A negative height makes the bitmap top-down, with row 0 at the top.
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP bm = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &bits);
        HDC dc = CreateCompatibleDC(0);
        HGDIOBJ old = SelectObject(dc, bm);
        ImageList_Draw(list, it.iImage, dc, 0, 0, ILD_NORMAL);
        Picture p = GetDCPicture(dc);
        // The bitmap has to be selected out of the DC before it can be deleted, and the picture is
        // taken while it is still selected.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bm);
        return p;
    }
    // Pages of one colour each (0xRRGGBB), 16 x 12 unless given.
    static kexfix::TiffPage SolidPage(uint32_t rgb, uint32_t w = 16, uint32_t h = 12)
    {
        kexfix::TiffPage p;
        p.width = w;
        p.height = h;
        // The whole page is one strip of three bytes a pixel: 16 x 12 gives 576 bytes.
        p.rows_per_strip = h;
        p.data.resize(size_t(w) * h * 3);
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            p.data[i * 3] = uint8_t(rgb >> 16);
            p.data[i * 3 + 1] = uint8_t(rgb >> 8);
            p.data[i * 3 + 2] = uint8_t(rgb);
        }
        return p;
    }
    std::string WriteTiff(const std::string& name, const std::vector<kexfix::TiffPage>& pages)
    {
        std::string path = (dir / name).string();
        EXPECT_TRUE(kexfix::WriteTiffFile(path, pages)) << path;
        return path;
    }

    std::filesystem::path dir;
    std::string ini;
    std::unique_ptr<KEXProp> root;
    // Declared after root, so it is destroyed first, while the tree it is attached to still
    // exists.
    std::unique_ptr<KEXINIPropBank> bank;
    Recorder recorder;
    kexplat::HWND parent = 0;
};

} // namespace kextest
