// The read and write guards: every way out of a bracketed scope ends the bracket once, and the
// first error is the one the caller sees.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/kexerror.h"
#include "pipes/kexguard.h"
#include "pipes/kexmemp.h"

namespace {

constexpr KEXPixelType kGrey8 = 0x30009;

// A memory pipe that logs its bracket calls and raises at the step named by `fail`.
class ScriptedPipe : public KEXMemoryPipe {
public:
    ScriptedPipe(std::string name, std::vector<std::string>& log, std::string fail = "")
        : KEXMemoryPipe(kGrey8, 4, 3)
        , name_(std::move(name))
        , log_(log)
        , fail_(std::move(fail))
    {
        Allocate();
    }
    int BeginRead() override { return Step("BeginRead"); }
    int EndRead() override { return Step("EndRead"); }
    int BeginWrite() override { return Step("BeginWrite"); }
    int EndWrite() override { return Step("EndWrite"); }
    int Read(KEXScanLine& line, int32_t x, int32_t y) override
    {
        if (fail_ == "Read" && y == 1)
            Step("Read");
        return KEXMemoryPipe::Read(line, x, y);
    }
    // Rows move through Read and Write, not by a copy of the storage.
    KEXRowBlock RowBlock(int32_t, int32_t) override { return {}; }

private:
    int Step(const std::string& what)
    {
        log_.push_back(name_ + "." + what);
        if (what == fail_)
            KEX_RAISE(-1, "%s: %s failed", name_.c_str(), what.c_str());
        return 1;
    }
    std::string name_;
    std::vector<std::string>& log_;
    std::string fail_;
};

std::string Raised(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KEXError& e) {
        return e.Message();
    }
    return "";
}

struct GuardCase {
    const char* fail; // the pipe step that raises ("" none, "work" the guarded work)
    bool done; // the normal path ends the bracket with Done()
    const char* raised;
    std::vector<std::string> log;
};

class ReadGuardCases : public ::testing::TestWithParam<GuardCase> { };

TEST_P(ReadGuardCases, EndsOnceAndReportsTheFirstError)
{
    const GuardCase& c = GetParam();
    std::vector<std::string> log;
    ScriptedPipe pipe("in", log, c.fail);
    const std::string raised = Raised([&] {
        KEXReadGuard reading(pipe);
        if (std::string(c.fail) == "work")
            KEX_RAISE(-1, "work failed");
        if (c.done) {
            reading.Done();
            reading.Done(); // a second Done ends nothing more
        }
    });
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(log, c.log);
}

INSTANTIATE_TEST_SUITE_P(Guard, ReadGuardCases,
    ::testing::Values(GuardCase { "", true, "", { "in.BeginRead", "in.EndRead" } },
        GuardCase { "", false, "", { "in.BeginRead", "in.EndRead" } },
        GuardCase { "work", true, "work failed", { "in.BeginRead", "in.EndRead" } },
        // An end that fails while the work's error unwinds gives way to it.
        GuardCase { "EndRead", false, "", { "in.BeginRead", "in.EndRead" } },
        // An end that fails on the normal path reaches the caller, and is not called again.
        GuardCase { "EndRead", true, "in: EndRead failed", { "in.BeginRead", "in.EndRead" } },
        GuardCase { "BeginRead", true, "in: BeginRead failed", { "in.BeginRead" } }));

TEST(Guard, ErrorsWhileEndingGiveWayToTheWorksError)
{
    std::vector<std::string> log;
    ScriptedPipe pipe("in", log, "EndRead");
    EXPECT_EQ(Raised([&] {
        KEXReadGuard reading(pipe);
        KEX_RAISE(-1, "work failed");
    }),
        "work failed");
    EXPECT_EQ(log, (std::vector<std::string> { "in.BeginRead", "in.EndRead" }));
}

// The pipe operations that hold both brackets: a failure anywhere ends the brackets already
// open, the write bracket first.
TEST(Guard, CopyEndsTheBracketsItOpened)
{
    struct {
        const char* in_fail;
        const char* out_fail;
        const char* raised;
        std::vector<std::string> log;
    } cases[] = {
        { "", "", "", { "in.BeginRead", "out.BeginWrite", "out.EndWrite", "in.EndRead" } },
        { "", "BeginWrite", "out: BeginWrite failed", { "in.BeginRead", "out.BeginWrite", "in.EndRead" } },
        { "Read", "", "in: Read failed",
            { "in.BeginRead", "out.BeginWrite", "in.Read", "out.EndWrite", "in.EndRead" } },
        { "", "EndWrite", "out: EndWrite failed",
            { "in.BeginRead", "out.BeginWrite", "out.EndWrite", "in.EndRead" } },
        { "EndRead", "", "in: EndRead failed",
            { "in.BeginRead", "out.BeginWrite", "out.EndWrite", "in.EndRead" } },
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        ScriptedPipe in("in", log, c.in_fail), out("out", log, c.out_fail);
        EXPECT_EQ(Raised([&] { in.Copy(out); }), c.raised) << c.in_fail << c.out_fail;
        EXPECT_EQ(log, c.log) << c.in_fail << c.out_fail;
    }
}

} // namespace
