// The private message families of the viewing windows: what a sender packs is what the window's
// handler unpacks, signed values and pointers included, and each number is the family's.
#include <gtest/gtest.h>

#include <set>

#include "viewing/kexthm.h"
#include "viewing/kexvpm.h"
#include "viewing/kexvwm.h"

namespace {

using kexplat::KEXMessage;

// Event and Progress are never called; their addresses are packed, unpacked and compared, so their
// empty bodies do not matter.
int32_t Event(int32_t, int32_t, int32_t, int32_t, int32_t)
{
    return 0;
}
void Progress(int32_t, int32_t, int32_t)
{
}

TEST(MessageFamilies, WhatIsPackedUnpacksUnchanged)
{
    char buffer[vpm::kGetPropBufferSize] = "";
    auto open = vpm::Open(true, "a.tif");
    EXPECT_EQ(open.msg, VPM_OPEN);
    // Pins the raw word as well as the round trip: the replace flag travels in w as 1.
    EXPECT_EQ(open.w, 1u);
    EXPECT_TRUE(vpm::UnpackOpen(open.w, open.l).replace);
    EXPECT_STREQ(vpm::UnpackOpen(open.w, open.l).file, "a.tif");
    auto add = vpm::Open(false, "b.tif");
    EXPECT_FALSE(vpm::UnpackOpen(add.w, add.l).replace);
    // The negative intent shows that the sign survives: a 32-bit -1 widened without its sign would
    // come back as 4294967295.
    auto c = vpm::Colorimetry(2, -1);
    EXPECT_EQ(vpm::UnpackColorimetry(c.w, c.l).mode, 2);
    EXPECT_EQ(vpm::UnpackColorimetry(c.w, c.l).intent, -1);
    auto sel = vpm::SelectApplier(1, 7);
    EXPECT_EQ(vpm::UnpackSelectApplier(sel.w, sel.l).applier, 1);
    EXPECT_EQ(vpm::UnpackSelectApplier(sel.w, sel.l).render_flags, 7u);
    auto sink = vpm::SetEventSink(-5, Event);
    EXPECT_EQ(vpm::UnpackSetEventSink(sink.w, sink.l).object, -5);
    EXPECT_EQ(vpm::UnpackSetEventSink(sink.w, sink.l).callback, &Event);
    auto progress = vpm::SetProgress(Progress);
    EXPECT_EQ(vpm::UnpackSetProgress(progress.w, progress.l), &Progress);
    vpm::PropBuffer prop { buffer, sizeof buffer };
    // The path and the buffer description both have to fit into two message words, so prop is
    // passed by address and must stay alive until the handler has unpacked it.
    auto get = vpm::GetProp("/sys/desktop/autoadjust", &prop);
    EXPECT_STREQ(vpm::UnpackGetProp(get.w, get.l).path, "/sys/desktop/autoadjust");
    EXPECT_EQ(vpm::UnpackGetProp(get.w, get.l).buffer, buffer);
    EXPECT_EQ(vpm::UnpackGetProp(get.w, get.l).size, sizeof buffer);
    auto save = vpm::Save(true, "out.tif");
    EXPECT_TRUE(vpm::UnpackSave(save.w, save.l).selected_only);
    EXPECT_TRUE(vpm::UnpackReload(vpm::Reload(true).w, 0));

    EXPECT_EQ(thm::UnpackSetIntent(thm::SetIntent(-2).w, 0), -2);
    auto size = thm::SetIconSize(85, 110);
    // The height sits in the upper 16 bits and the width in the lower 16: 110 * 65536 + 85 =
    // 7209045.
    EXPECT_EQ(size.w, 110u * 65536u + 85u);
    EXPECT_EQ(thm::UnpackSetIconSize(size.w, size.l).width, 85);
    EXPECT_EQ(thm::UnpackSetIconSize(size.w, size.l).height, 110);
    PageRecord* record = nullptr;
    auto getRecord = thm::GetRecord(3, &record);
    // What travels is the address of the caller's pointer, which the receiver can fill in; record
    // itself is still null here.
    EXPECT_EQ(thm::UnpackGetRecord(getRecord.w, getRecord.l).record, &record);
    auto filter = thm::SetFilter(thm::kFilterX | thm::kFilterNoRender, "mitchell");
    EXPECT_EQ(thm::UnpackSetFilter(filter.w, filter.l).bits, 0x101u);
    EXPECT_STREQ(thm::UnpackSetFilter(filter.w, filter.l).name, "mitchell");

    EXPECT_EQ(vwm::UnpackNotify(vwm::Notify(-3).w, 0), -3);
    int32_t rect[4] = {};
    auto drag = vwm::GetDragRect(1, rect);
    EXPECT_EQ(vwm::UnpackGetDragRect(drag.w, drag.l).which, 1);
    EXPECT_EQ(vwm::UnpackGetDragRect(drag.w, drag.l).rect, rect);
    auto refresh = vwm::Refresh(vwm::kRefreshInvalidate | vwm::kRefreshNotify, nullptr);
    EXPECT_EQ(refresh.msg, VWM_REFRESH);
    // Both flags arrive in one word, and together they make 10, that is 8 + 2.
    EXPECT_EQ(vwm::UnpackRefresh(refresh.w, refresh.l).flags, 10u);
}

TEST(MessageFamilies, NumbersAreDistinctWithinEachFamilyAndPrivate)
{
    // Each call here just builds a message and nothing is sent, so null pointers and empty strings
    // serve as arguments; only the number in msg is used.
    const std::vector<std::vector<uint32_t>> families = {
        { vpm::SetSplit(0).msg, vpm::Colorimetry(0, 0).msg, vpm::SelectApplier(0, 0).msg,
            vpm::LoadViewer(1, "").msg, vpm::SetSource(nullptr).msg, vpm::SetProgress(nullptr).msg,
            vpm::Configure().msg, vpm::Reload(false).msg, vpm::Print("").msg,
            vpm::SetEventSink(0, nullptr).msg, vpm::CommandApplier(0).msg, vpm::ApplierProperties().msg,
            vpm::GetProp("", nullptr).msg, vpm::SetProp("", "").msg, vpm::PropertyDialog().msg,
            vpm::Save(false, "").msg, vpm::Open(false, "").msg },
        { thm::GetSelected().msg, thm::IsSelected(0).msg, thm::Select(0).msg, thm::AddFile(0, "").msg,
            thm::DeletePage(0).msg, thm::SetLayout(1).msg, thm::SetFilter(0, "").msg,
            thm::SetMonitorProfile(1, nullptr).msg, thm::SetIntent(0).msg, thm::SetFileParts(0).msg,
            thm::AddThumb(false, nullptr).msg, thm::GetRecord(0, nullptr).msg, thm::RenderPending().msg,
            thm::RerenderAll().msg, thm::Arrange(0).msg, thm::Properties().msg, thm::SetMenu(0).msg,
            thm::SetIconSize(1, 1).msg, thm::LoadSettings(nullptr).msg },
        { vwm::SetTool(nullptr).msg, vwm::GetDib(nullptr).msg, vwm::GetDragRect(0, nullptr).msg,
            vwm::Notify(0).msg, vwm::Render(0, nullptr).msg, vwm::GetTool(nullptr).msg,
            vwm::SetGrey(false).msg, vwm::ShowMarks(false).msg, vwm::SetMarks(nullptr).msg,
            vwm::Refresh(0, nullptr).msg },
    };
    // These are the lengths of the three lists above, counted by hand. A message added to a list
    // needs its count raised here as well.
    const size_t counts[] = { 17, 19, 10 };
    for (size_t f = 0; f < families.size(); ++f) {
        // A set drops duplicates, so two messages sharing a number make it smaller than the count.
        // Families are not compared with each other, and the same number in two of them passes.
        std::set<uint32_t> distinct(families[f].begin(), families[f].end());
        EXPECT_EQ(distinct.size(), counts[f]) << "family " << f;
        // Numbers below WM_USER are reserved for the system's own window messages.
        for (uint32_t m : families[f])
            EXPECT_GE(m, uint32_t(kexplat::WM_USER)) << m;
    }
}

} // namespace
