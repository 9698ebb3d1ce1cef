// The TIFF reader over the process-wide tile store and the pool of open files: the level
// choice, tiles shared by pipes of one file, files reopened on demand and checked, and results
// that do not depend on the budget or the number of open files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/kexprop.h"
#include "config/kexschema.h"
#include "foundation/kexerror.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/internal/kextiffdir.h"
#include "imagefiles/internal/kextiffio.h"
#include "imagefiles/keximage.h"
#include "imagefiles/readhelp.h"
#include "pipes/kexcache.h"
#include "pipes/kexpipe.h"
#include "support/testenv.h"

namespace {

using kexfix::TiffPage;
namespace fs = std::filesystem;

KEXTileStore& Store()
{
    return KEXTileStore::Instance();
}

class BudgetGuard {
public:
    explicit BudgetGuard(size_t bytes) { Store().SetBudget(bytes); }
    ~BudgetGuard() { Store().SetBudget(0); }
};

class OpenFilesGuard {
public:
    explicit OpenFilesGuard(int files)
        : old_(kextiff::OpenFileLimit())
    {
        kextiff::SetOpenFileLimit(files);
    }
    ~OpenFilesGuard() { kextiff::SetOpenFileLimit(old_); }

private:
    int old_;
};

TEST(TiffLevelChoice, TheSmallestLevelStillLargeEnough)
{
    using kextiff::KEXPyramid;
    const std::vector<KEXPyramid> levels = { { 130, 100, 500 }, { 1000, 770, 300 }, { 4000, 3080, 8 } };
    struct Case {
        uint64_t own;
        int32_t own_width;
        double scale;
        int64_t level; // offset chosen, -1 for none
    };
    const Case cases[] = {
        { 8, 4000, 0.01, 500 }, // 130 / 4000 = 0.0325 > 0.01
        { 8, 4000, 0.0325, 300 }, // not strictly greater: the next one
        { 8, 4000, 0.2, 300 }, // 0.25 > 0.2
        { 8, 4000, 0.25, -1 }, // only the full image is large enough
        { 8, 4000, 1.0, -1 },
        { 8, 4000, 3.0, -1 },
        { 300, 1000, 0.01, -1 }, // a level's own pipe never chooses
        { 500, 130, 0.01, -1 },
    };
    for (const Case& c : cases) {
        const KEXPyramid* p = kextiff::ChooseLevel(levels, c.own, c.own_width, c.scale);
        EXPECT_EQ(p ? int64_t(p->offset) : -1, c.level) << "own " << c.own << " scale " << c.scale;
    }
    EXPECT_EQ(kextiff::ChooseLevel({}, 8, 4000, 0.01), nullptr);
    EXPECT_TRUE(kextiff::ChoosesLevels(levels, 8));
    EXPECT_FALSE(kextiff::ChoosesLevels(levels, 300));
    EXPECT_FALSE(kextiff::ChoosesLevels({}, 8));
}

// Tiled and stripped pages of several layouts, big enough for many tiles.
std::vector<TiffPage> Layouts()
{
    std::vector<TiffPage> pages;
    TiffPage tiled;
    tiled.width = 200;
    tiled.height = 150;
    tiled.tile_w = tiled.tile_h = 32;
    tiled.compression = 8;
    pages.push_back(tiled);
    TiffPage strips = tiled;
    strips.tile_w = strips.tile_h = 0;
    strips.rows_per_strip = 7;
    strips.compression = 5;
    pages.push_back(strips);
    TiffPage planar = tiled;
    planar.planar = 2;
    planar.bps = 16;
    pages.push_back(planar);
    TiffPage grey = strips;
    grey.spp = 1;
    grey.photometric = 1;
    pages.push_back(grey);
    return pages;
}

std::string WriteFixture(const std::string& name, const std::vector<TiffPage>& pages)
{
    const fs::path dir = kextest::FreshDir("tiffcache-" + name);
    const std::string path = (dir / (name + ".tif")).string();
    EXPECT_TRUE(kexfix::WriteTiffFile(path, pages));
    return path;
}

std::vector<uint8_t> ReadAllPages(const std::string& path)
{
    auto f = OpenImageFile(nullptr, path);
    EXPECT_TRUE(f);
    std::vector<uint8_t> out;
    for (int p = 1; f && p <= f->GetPageCount(); ++p) {
        f->SelectPage(p);
        auto rows = kexfix::TopDownSamples(*f->GetPipe());
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

TEST(TiffTileStore, ResultsAreTheSameWithOneTileAndWithRoomForAll)
{
    const std::vector<TiffPage> pages = Layouts();
    const std::string path = WriteFixture("budget", pages);
    std::vector<uint8_t> expected;
    for (const TiffPage& p : pages) {
        auto e = kexfix::ExpectedSamples(p);
        expected.insert(expected.end(), e.begin(), e.end());
    }
    {
        BudgetGuard roomy(size_t(1) << 30);
        EXPECT_EQ(ReadAllPages(path), expected);
    }
    {
        BudgetGuard tight(1);
        const int64_t before = Store().Evictions();
        EXPECT_EQ(ReadAllPages(path), expected);
        EXPECT_GT(Store().Evictions(), before);
    }
}

TEST(TiffTileStore, TwoPipesOfOneFileShareTheirTiles)
{
    TiffPage page = Layouts()[0];
    const std::string path = WriteFixture("share", { page });
    BudgetGuard roomy(size_t(1) << 30);
    auto a = OpenImageFile(nullptr, path);
    auto b = OpenImageFile(nullptr, path);
    ASSERT_TRUE(a && b);
    a->SelectPage(1);
    b->SelectPage(1);
    const size_t before = Store().BlockCount();
    const auto rows_a = kexfix::TopDownSamples(*a->GetPipe());
    const size_t after_a = Store().BlockCount();
    EXPECT_EQ(after_a - before, size_t(7 * 5)); // 200 × 150 in tiles of 32
    const auto rows_b = kexfix::TopDownSamples(*b->GetPipe());
    EXPECT_EQ(Store().BlockCount(), after_a); // b found a's tiles
    EXPECT_EQ(rows_a, rows_b);
    EXPECT_EQ(rows_a, kexfix::ExpectedSamples(page));

    // The same bytes from memory are not the file: their tiles are their own.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto m = OpenImageFile(nullptr, MemorySource(bytes, "share.tif"));
    ASSERT_TRUE(m);
    m->SelectPage(1);
    EXPECT_EQ(kexfix::TopDownSamples(*m->GetPipe()), rows_a);
    EXPECT_EQ(Store().BlockCount(), after_a + size_t(7 * 5));

    // A closed pipe drops its tiles; those the other pipe holds stay.
    m.reset();
    a.reset();
    EXPECT_EQ(Store().BlockCount(), after_a);
    b.reset();
    EXPECT_EQ(Store().BlockCount(), before);
}

TEST(TiffFilePool, FilesAreClosedBeyondTheLimitAndReopenedOnDemand)
{
    OpenFilesGuard limit(2);
    BudgetGuard tight(1); // every row goes back to the file
    const TiffPage page = Layouts()[1];
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<KEXImageFile>> files;
    for (int i = 0; i < 5; ++i) {
        paths.push_back(WriteFixture("pool" + std::to_string(i), { page }));
        files.push_back(OpenImageFile(nullptr, paths.back()));
        ASSERT_TRUE(files.back());
        files.back()->SelectPage(1);
    }
    EXPECT_LE(kextiff::OpenPooledFiles(), 2);
    // Rows of all files read in turn: each read may reopen its file.
    const auto expected = kexfix::ExpectedSamples(page);
    const size_t row = expected.size() / page.height;
    KEXScanLine line(files[0]->GetPipe()->RowType(), int32_t(page.width));
    for (int32_t k = 0; k < int32_t(page.height); ++k) {
        for (auto& f : files) {
            KEXPipe& p = *f->GetPipe();
            p.Read(line, 0, p.Height() - 1 - k);
            ASSERT_EQ(0, std::memcmp(line.Data(), expected.data() + row * size_t(k), row)) << "row " << k;
            ASSERT_LE(kextiff::OpenPooledFiles(), 2);
        }
    }
}

TEST(TiffFilePool, AFileChangedWhileClosedIsRefused)
{
    OpenFilesGuard limit(1);
    BudgetGuard tight(1);
    const TiffPage page = Layouts()[0];
    const std::string changed = WriteFixture("changed", { page });
    const std::string other = WriteFixture("other", { page });
    auto f = OpenImageFile(nullptr, changed);
    ASSERT_TRUE(f);
    f->SelectPage(1);
    auto g = OpenImageFile(nullptr, other); // closes f's file
    ASSERT_TRUE(g);
    g->SelectPage(1);
    // Another picture of the same name, written while the reader had the file closed.
    TiffPage second = page;
    second.width = 180;
    ASSERT_TRUE(kexfix::WriteTiffFile(changed, { second }));
    KEXScanLine line(f->GetPipe()->RowType(), f->GetPipe()->Width());
    std::string message;
    try {
        f->GetPipe()->Read(line, 0, 0);
    } catch (const KEXError& e) {
        message = e.Message();
    }
    EXPECT_EQ(message, "File '" + changed + "' changed since it was opened");
    // The other file reads on, and so does a fresh open of the new file.
    EXPECT_EQ(kexfix::TopDownSamples(*g->GetPipe()), kexfix::ExpectedSamples(page));
    EXPECT_EQ(ReadAllPages(changed), kexfix::ExpectedSamples(second));
    // A file removed while closed is refused too.
    f.reset();
    f = OpenImageFile(nullptr, other);
    ASSERT_TRUE(f);
    f->SelectPage(1);
    auto h = OpenImageFile(nullptr, changed); // closes the second open of `other`
    fs::remove(other);
    message.clear();
    try {
        f->GetPipe()->Read(line, 0, 0);
    } catch (const KEXError& e) {
        message = e.Message();
    }
    EXPECT_EQ(message, "File '" + other + "' cannot be opened again");
}

TEST(TiffFilePool, ThreadsReadingFilesThatCloseEachOther)
{
    // One open file and a budget of one tile for four threads on six files: every block read
    // reopens a file that another thread's read has just closed.
    OpenFilesGuard limit(1);
    BudgetGuard tight(1);
    const TiffPage page = Layouts()[0];
    const auto expected = kexfix::ExpectedSamples(page);
    std::vector<std::unique_ptr<KEXImageFile>> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(OpenImageFile(nullptr, WriteFixture("threads" + std::to_string(i), { page })));
        ASSERT_TRUE(files.back());
        files.back()->SelectPage(1);
    }
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const size_t row = expected.size() / page.height;
            KEXScanLine line(files[0]->GetPipe()->RowType(), int32_t(page.width));
            for (int round = 0; round < 3; ++round) {
                for (int32_t k = 0; k < int32_t(page.height); ++k) {
                    // Threads 0 and 1 share files 0-2, threads 2 and 3 files 3-5, so that
                    // pipes are read from two threads at once as well.
                    KEXPipe& p = *files[size_t((t / 2) * 3 + (k + round) % 3)]->GetPipe();
                    try {
                        p.Read(line, 0, p.Height() - 1 - k);
                        wrong[size_t(t)]
                            += std::memcmp(line.Data(), expected.data() + row * size_t(k), row) != 0;
                    } catch (const KEXError&) {
                        ++wrong[size_t(t)];
                    }
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(wrong[size_t(t)], 0) << "thread " << t;
    EXPECT_LE(kextiff::OpenPooledFiles(), 1);
}

TEST(TiffTileStore, TheBudgetSettingIsTakenWhenAFileIsOpened)
{
    const char* env = std::getenv("KEX_TILE_CACHE");
    if (env && *env)
        GTEST_SKIP() << "KEX_TILE_CACHE is set";
    const std::string path = WriteFixture("setting", { Layouts()[0] });
    KEXINIPropBank bank((kextest::FreshDir("tiffcache-ini") / "KEX32.INI").string());
    auto tree = BuildSystemSchema();
    bank.Attach(*tree);
    const size_t automatic = Store().DefaultBudget();
    bank.SetInt("/sys/process/TileCache", 48);
    EXPECT_TRUE(OpenImageFile(&bank, path));
    EXPECT_EQ(Store().Budget(), size_t(48) << 20);
    bank.SetInt("/sys/process/TileCache", 0);
    EXPECT_TRUE(OpenImageFile(&bank, path));
    EXPECT_EQ(Store().Budget(), automatic);
}

} // namespace
