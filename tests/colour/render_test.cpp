/*
 * Checks the viewport settings in KEXRenderParams: their defaults, what CopyFrom takes over, and
 * the template held by KEXSystem. A template is filled in and copied into a view, which must then
 * work without it. The copy is proved by its fields and also by rendering a small white image
 * through the copied transform.
 */
#include <gtest/gtest.h>

#include <memory>

#include "colour/kexcatalog.h"
#include "colour/kexrender.h"
#include "host/kexsystem.h"
#include "pipes/kexmemp.h"

namespace {

// Allocate gives the pipe its storage, so callers can write and read rows at once.
std::unique_ptr<KEXMemoryPipe> MakePipe(KEXPixelType type, int32_t w, int32_t h)
{
    auto p = std::make_unique<KEXMemoryPipe>(type, w, h);
    p->Allocate();
    return p;
}

TEST(RenderParams, ANewRecordHasTheDefaults)
{
    KEXRenderParams r;
    EXPECT_EQ(r.offset_x, 0.0);
    EXPECT_EQ(r.offset_y, 0.0);
    EXPECT_EQ(r.zoom, 1.0);
    EXPECT_EQ(r.intent, -1);
    EXPECT_EQ(r.base_zoom, 1.0);
    EXPECT_EQ(r.transform_active, 0);
    EXPECT_EQ(r.manage_untagged, 0);
    EXPECT_EQ(r.filter_x, PointFilter());
    EXPECT_EQ(r.filter_y, PointFilter());
    EXPECT_EQ(r.transform.Flags(), 0u);
    EXPECT_TRUE(r.transform.InputProfileName().empty());
}

TEST(RenderParams, CopyTakesTheTemplatesViewFiltersAndTransform)
{
    // The view lives outside the inner block so that it outlives the template it copies from.
    auto view = std::make_unique<KEXRenderParams>();
    {
        KEXRenderParams templ;
        templ.zoom = 2.0;
        // 3.5, -1.25 and the zooms are exact in binary, so the copies can be compared with
        // EXPECT_EQ.
        templ.offset_x = 3.5;
        templ.offset_y = -1.25;
        templ.intent = 2;
        templ.base_zoom = 0.5;
        templ.transform_active = 1;
        templ.manage_untagged = 1;
        templ.filter_x = CreateFilter("lanczos");
        templ.filter_y = CreateFilter("mitchell");
        templ.transform.SetIntent(1);
        templ.transform.SetFlags(0x2000);
        // The false marks the handle as not shared: release() gives it up and the transform
        // becomes its owner. The copy must still be able to use it once the template is destroyed.
        templ.transform.SetInputProfile(OpenProfileByName("sRGB.ICM").release(), false);
        templ.transform.SetOutputProfileName("LCMSLABI.ICM");
        // Bound before the copy, for the same two row types as the pipes rendered below.
        templ.transform.BindFormats(0x40019, 0xA001A);
        view->CopyFrom(templ);
        EXPECT_EQ(view->zoom, 2.0);
        EXPECT_EQ(view->filter_x, templ.filter_x);
        EXPECT_EQ(view->filter_y, templ.filter_y);
        EXPECT_EQ(view->manage_untagged, 0) << "a setting of each viewport, not copied";
    } // the template goes first: the copy keeps what it shares
    EXPECT_EQ(view->offset_x, 3.5);
    EXPECT_EQ(view->offset_y, -1.25);
    EXPECT_EQ(view->intent, 2);
    EXPECT_EQ(view->base_zoom, 0.5);
    EXPECT_EQ(view->transform_active, 1);
    EXPECT_EQ(view->transform.Intent(), 1);
    EXPECT_EQ(view->transform.Flags(), 0x2000u);
    EXPECT_EQ(view->transform.OutputProfileName(), "LCMSLABI.ICM");
    // Fatal on null, because the next line hands the profile to lcms.
    ASSERT_NE(view->transform.InputProfile(), nullptr);
    EXPECT_EQ(cmsGetColorSpace(view->transform.InputProfile()), cmsSigRgbData);

    // And it renders through the copied transform: white RGB becomes L* 100.
    auto src = MakePipe(0x40019, 4, 4);
    auto dst = MakePipe(0xA001A, 4, 4);
    KEXScanLine white(0x40019, 4);
    std::fill(white.Data(), white.Data() + white.Size(), 255);
    for (int y = 0; y < 4; ++y)
        src->Write(white, 0, y);
    // The copied zoom and offsets would scale and shift the 4 x 4 image, so they are reset before
    // rendering.
    view->zoom = -1.0; // fit
    view->offset_x = view->offset_y = 0.0;
    EXPECT_EQ(view->RenderTo(*src, *dst), 1);
    KEXScanLine out(0xA001A, 4);
    dst->Read(out, 0, 2);
    // The first sample of a Lab pixel is L*, and 100 is 0xFF00 in the version 1 encoding; one step
    // is allowed for rounding.
    EXPECT_NEAR(reinterpret_cast<uint16_t*>(out.Data())[0], 0xFF00, 1);
}

TEST(RenderParams, TheSystemInstanceHoldsTheTemplate)
{
    KEXSystem system(0, 0, "render-test.ini");
    KEXRenderParams* templ = system.RenderParams();
    ASSERT_NE(templ, nullptr);
    EXPECT_EQ(templ->filter_x, PointFilter());
    EXPECT_EQ(templ->intent, -1);
    // Changed through the pointer and then read from a copy, which shows that the pointer gives
    // the live template.
    templ->zoom = 2.0;
    KEXRenderParams view;
    view.CopyFrom(*templ);
    EXPECT_EQ(view.zoom, 2.0);
    EXPECT_EQ(view.filter_y, templ->filter_y);
}

} // namespace
