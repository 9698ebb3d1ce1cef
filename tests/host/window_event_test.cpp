// The event callback of objects that own a window: the control identifier comes from the
// object's window (its "_H"), and an identifier of 0 fires nothing.
#include <gtest/gtest.h>

#include "fakehost.h"
#include "host/kexhostapi.h"
#include "platform/win/kexwin.h"

extern "C" int32_t __ZQinit32(const uintptr_t* table);

namespace {

using namespace kexplat;

class WindowEvent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetWindowSystem();
        ASSERT_EQ(__ZQinit32(host.Table()), 3);
    }
    void TearDown() override
    {
        kexhost::AttachHost(nullptr);
        ResetWindowSystem();
    }
    // What a window procedure does on a command: the object's window gives the identifier.
    int32_t Fire(KexObject object, int32_t first, int32_t second, int32_t third)
    {
        HWND hwnd = HWND(kexhost::NativeHandle(object));
        return kexhost::CommandEvent(object, GetDlgCtrlID(hwnd), first, second, third);
    }
    kextest::FakeHost host;
};

TEST_F(WindowEvent, TheWindowsControlIdentifierLeadsTheEvent)
{
    // A FORM-like owner with a hidden top-level window, and a child control of it.
    HWND form = CreateHiddenHostWindow("FORM", 0);
    ASSERT_NE(form, 0u);
    EXPECT_FALSE(IsWindowVisible(form));
    WNDCLASS wc;
    wc.lpszClassName = "CTRL";
    wc.lpfnWndProc = DefWindowProc;
    RegisterClass(wc);
    HWND viewport = CreateWindowEx(0, "CTRL", "", WS_CHILD, 0, 0, 10, 10, form, 1234, 0, nullptr);
    host.properties[42]["_H"] = viewport;
    host.properties[43]["_H"] = form;
    host.next_event_result = 9;
    EXPECT_EQ(Fire(42, 5, 0x1FF, 0x2AB), 9);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].name, "WMCOMMAND");
    EXPECT_EQ(host.events[0].values, (std::vector<int32_t> { 1234, 5, 0xABFF }));
    // The form's window has identifier 0: no event, result 0.
    EXPECT_EQ(Fire(43, 5, 6, 7), 0);
    EXPECT_EQ(host.events.size(), 1u);
    // A popup keeps its identifier too.
    HWND popup = CreateWindowEx(0, "CTRL", "", WS_POPUP, 0, 0, 10, 10, form, 77, 0, nullptr);
    host.properties[44]["_H"] = popup;
    Fire(44, 1, 2, 3);
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[1].values, (std::vector<int32_t> { 77, 1, 0x0302 }));
}

} // namespace
