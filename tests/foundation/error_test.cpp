/*
 * Checks how errors are worded, cut to length and delivered, and how trace lines are laid out.
 * Most error tests raise through one helper that sets the system's last error first, because the
 * text depends on both the error's code and that value. Delivery is observed through a
 * debug-output capture and a replaced message box handler, so no real box is needed. Both the last
 * error and the handler are global state, which tests set for themselves.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "foundation/kexerror.h"
#include "platform/kexplat.h"
#include "support/capture.h"

namespace {

// The last error is set just before the raise, so nothing in between can change it. KEX_RAISE
// throws, so the final return only satisfies the compiler.
KEXError RaiseWith(int code, uint32_t last_error)
{
    kexplat::SetLastError(last_error);
    try {
        KEX_RAISE(code, "Bad thing %d", 7);
    } catch (const KEXError& e) {
        return e;
    }
    return KEXError("none", 0, 0, "unreachable");
}

TEST(ErrorText, NegativeCodeWithSystemErrorHasTwoLines)
{
    KEXError e = RaiseWith(-1, ENOENT);
    // The system's wording differs between platforms, so the expected text asks for it; only the
    // number, 2 for ENOENT, is fixed.
    std::string sys = *kexplat::SystemErrorText(ENOENT);
    std::string expected = std::string(e.SourceFile()) + "(" + std::to_string(e.Line())
        + "): #-1 - Bad thing 7\r\nLast error 2 [0x2] - " + sys + "\r\n";
    EXPECT_EQ(e.ErrorText(), expected);
    EXPECT_STREQ(e.SourceFile(), "error_test.cpp");
}

TEST(ErrorText, OneLineFormWithoutSystemError)
{
    struct Case {
        int code;
        uint32_t last;
    };
    // The second line needs both a negative code and a pending system error. The first case lacks
    // the error; the second and third have one, but their codes are 3 and 0.
    for (Case c : { Case { -1, 0 }, Case { 3, ENOENT }, Case { 0, 5 }, Case { 1, 0 } }) {
        KEXError e = RaiseWith(c.code, c.last);
        std::string expected = std::string(e.SourceFile()) + "(" + std::to_string(e.Line()) + "): #"
            + std::to_string(c.code) + " - Bad thing 7";
        EXPECT_EQ(e.ErrorText(), expected) << "code " << c.code;
    }
}

TEST(ErrorText, UnknownSystemCodeGivesFormatMessageError)
{
    KEXError e = RaiseWith(-1, 99999);
    // When the system has no text for the number, this replaces the whole message, file and line
    // included. Building it must also leave the last error as it was.
    EXPECT_EQ(e.ErrorText(), "FormatMessage error");
    EXPECT_EQ(kexplat::GetLastError(), 99999u);
}

TEST(ErrorText, LongMessagesAreCut)
{
    std::string big(5000, 'x');
    // A value left by an earlier test, such as 99999, could replace the text with a short one, and
    // the length check below would then prove nothing.
    kexplat::SetLastError(0);
    KEXError e("m", 1, -1, "%s", big.c_str());
    EXPECT_EQ(e.Message().size(), 1023u);
    // The limit covers the whole text, so the file and line prefix takes room from the message.
    EXPECT_LE(e.ErrorText().size(), 1023u);
}

TEST(ErrorTypes, OutOfMemoryIsAnError)
{
    try {
        KEX_RAISE_OOM("KEXList: Out of memory");
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Code(), -1);
        EXPECT_EQ(e.Message(), "KEXList: Out of memory");
        return;
    }
    FAIL() << "not caught as KEXError";
}

TEST(Reporter, ModesDeliverToTheirTargets)
{
    kextest::DebugCapture cap;
    std::vector<kexplat::MessageBoxRequest> boxes;
    auto prev = kexplat::SetMessageBoxHandler([&](const kexplat::MessageBoxRequest& r) {
        boxes.push_back(r);
        return kexplat::IDOK;
    });
    KEXError e = RaiseWith(-1, 0);
    {
        KEXErrorReporter r(KEXErrorReporter::DebugOutput, 0);
        r.Report(e);
    }
    EXPECT_EQ(cap.Text(), e.ErrorText());
    EXPECT_TRUE(boxes.empty());
    {
        KEXErrorReporter r(KEXErrorReporter::MessageBox, 77);
        r.Report(e);
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, 77u);
    EXPECT_EQ(boxes[0].caption, "KEX 6.0");
    EXPECT_EQ(boxes[0].text, e.ErrorText());
    EXPECT_TRUE(boxes[0].flags & kexplat::MB_ICONERROR);
    EXPECT_TRUE(boxes[0].flags & kexplat::MB_TASKMODAL);
    // A nonzero value is needed here, or the check for 0 below would pass without any clearing.
    // Mode 9 is none of the named modes.
    kexplat::SetLastError(5);
    {
        KEXErrorReporter r(9, 0);
        r.Report(e);
    }
    EXPECT_EQ(kexplat::GetLastError(), 0u); // destructor clears it
    kexplat::SetMessageBoxHandler(prev);
}

TEST(ReporterDeathTest, FatalModeEndsTheProcess)
{
    KEXError e = RaiseWith(3, 0);
    // The block runs in a child process, so the test program survives the exit; the expected text
    // is matched against the child's stderr.
    EXPECT_EXIT(
        {
            KEXErrorReporter r(KEXErrorReporter::FatalExit, 0);
            r.Report(e);
        },
        ::testing::ExitedWithCode(3), "FATAL APPLICATION EXIT");
}

TEST(Trace, WritesPrefixMessageAndLineFeed)
{
    kextest::DebugCapture cap;
    TraceWarning("TileCache", "CheckLinkedNext Failed!");
    EXPECT_EQ(cap.Text(), "[TileCache] - *** WARNING : CheckLinkedNext Failed!\n");
    cap.Clear();
    TraceInfo("PNG", "%d rows", 3);
    EXPECT_EQ(cap.Text(), "[PNG] - info : 3 rows\n");
    cap.Clear();
    // Trace takes the label first and the area second, but prints the area first.
    Trace("*** ERROR", "TIFF", "%s", "bad");
    EXPECT_EQ(cap.Text(), "[TIFF] - *** ERROR : bad\n");
}

TEST(ErrorBox, ShowsCutTextWithoutOwner)
{
    std::vector<kexplat::MessageBoxRequest> boxes;
    auto prev = kexplat::SetMessageBoxHandler([&](const kexplat::MessageBoxRequest& r) {
        boxes.push_back(r);
        return kexplat::IDOK;
    });
    std::string big(3000, 'y');
    ErrorBox("%s", big.c_str());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, 0u);
    // The box cuts at 2047 characters, not at the 1023 of an error's message.
    EXPECT_EQ(boxes[0].text.size(), 2047u);
    kexplat::SetMessageBoxHandler(prev);
}

} // namespace
