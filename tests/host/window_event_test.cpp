// The event callback of objects that own a window: the control identifier comes from the
// object's window (its "_H"), and an identifier of 0 fires nothing.
#include <gtest/gtest.h>

#include "fakehost.h"
#include "foundation/kexerror.h"
#include "host/kexhostapi.h"
#include "platform/win/kexwin.h"
#include "platform/win/kexwindow.h"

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

// A window of the base whose command handler raises, as library windows do.
class Raising : public KEXWindow {
    std::optional<LRESULT> OnCommand(int id, int, HWND) override
    {
        if (id == 1)
            KEX_RAISE(-1, "KEXViewPort: (LoadViewer) ImageNo out of range %d", 7);
        throw std::out_of_range("vector index");
    }
};

TEST_F(WindowEvent, AnErrorInAWindowIsShownByTheLibrarysReporter)
{
    std::vector<MessageBoxRequest> boxes;
    auto previous = SetMessageBoxHandler([&](const MessageBoxRequest& r) {
        boxes.push_back(r);
        return IDOK;
    });
    WNDCLASS wc;
    wc.lpszClassName = "RAISING";
    ASSERT_NE(RegisterWindowClass<Raising>(wc), 0);
    HWND form = CreateHiddenHostWindow("FORM", 0);
    HWND w = CreateWindowEx(0, "RAISING", "", WS_CHILD, 0, 0, 10, 10, form, 5, 0, nullptr);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(SendMessage(w, WM_COMMAND, 1, 0), 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, w);
    EXPECT_EQ(boxes[0].caption, "KEX 6.0");
    EXPECT_NE(boxes[0].text.find("KEXViewPort: (LoadViewer) ImageNo out of range 7"), std::string::npos)
        << boxes[0].text;
    EXPECT_NE(boxes[0].text.find("window_event_test"), std::string::npos) << boxes[0].text;
    // Any other exception is shown under its own text; the window lives on.
    EXPECT_EQ(SendMessage(w, WM_COMMAND, 2, 0), 1);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[1].text.find("vector index"), std::string::npos) << boxes[1].text;
    EXPECT_TRUE(IsWindow(w));
    SetMessageBoxHandler(previous);
}

} // namespace
