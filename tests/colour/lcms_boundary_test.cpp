/*
 * Checks that errors raised inside lcms reach the user as message boxes or are silenced by the
 * current error action, while the failing call itself just returns null.
 */
#include <gtest/gtest.h>

#include <vector>

#include "colour/kexlcms.h"
#include "platform/kexplat.h"

namespace {

// Collects message boxes instead of showing them. The handler captures this, so the destructor
// must put the previous one back before the object goes.
class BoxRecorder {
public:
    BoxRecorder()
    {
        previous_ = kexplat::SetMessageBoxHandler([this](const kexplat::MessageBoxRequest& r) {
            boxes.push_back(r);
            return kexplat::IDOK;
        });
    }
    ~BoxRecorder() { kexplat::SetMessageBoxHandler(previous_); }
    std::vector<kexplat::MessageBoxRequest> boxes;

private:
    kexplat::MessageBoxHandler previous_;
};

TEST(LcmsBoundary, CorruptProfileIsShownNotThrown)
{
    BoxRecorder rec;
    const char junk[] = "this is not an ICC profile at all, just text of some length....";
    // The counter may already hold errors of earlier tests, so only its growth is checked.
    uint64_t before = kexlcms::ErrorCount();
    kexlcms::ProfilePtr p(cmsOpenProfileFromMemTHR(kexlcms::Context(), junk, sizeof junk));
    EXPECT_EQ(p, nullptr);
    EXPECT_GT(kexlcms::ErrorCount(), before);
    ASSERT_FALSE(rec.boxes.empty());
    EXPECT_EQ(rec.boxes.back().caption, "KEX 6.0");
    EXPECT_FALSE(rec.boxes.back().text.empty());
}

TEST(LcmsBoundary, IgnoreActionIsScopedAndRestored)
{
    BoxRecorder rec;
    EXPECT_EQ(kexlcms::GetErrorAction(), kexlcms::ErrorAction::Show);
    {
        kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
        kexlcms::IT8Ptr it8(cmsIT8LoadFromFile(kexlcms::Context(), "/nonexistent/file.it8"));
        EXPECT_EQ(it8, nullptr);
        // Ignore suppresses the box only; the text of the error is still kept.
        EXPECT_TRUE(rec.boxes.empty());
        EXPECT_FALSE(kexlcms::LastErrorText().empty());
    }
    EXPECT_EQ(kexlcms::GetErrorAction(), kexlcms::ErrorAction::Show);
}

TEST(LcmsBoundary, ReportedTextIsDataNotAFormat)
{
    BoxRecorder rec;
    // Used as a format, this text would make %s and %n access arguments that do not exist.
    kexlcms::ReportError("duplicate key <%s%n%d>");
    ASSERT_EQ(rec.boxes.size(), 1u);
    EXPECT_EQ(rec.boxes[0].text, "duplicate key <%s%n%d>");
}

} // namespace
