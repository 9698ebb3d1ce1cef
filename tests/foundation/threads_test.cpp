#include "foundation/kexthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ThreadsFixture : ::testing::TestWithParam<unsigned> {
    void SetUp() override { SetThreadCount(GetParam()); }
    void TearDown() override { SetThreadCount(0); }
};

TEST_P(ThreadsFixture, RangesCoverEveryItemOnceAndRespectTheGrain)
{
    for (int64_t count : { 1, 7, 64, 1000, 100003 }) {
        for (int64_t grain : { 1, 5, 64, 200000 }) {
            std::vector<std::atomic<int>> hits(count);
            std::atomic<bool> shortRange { false };
            ParallelFor(count, grain, [&](int64_t begin, int64_t end) {
                if (end - begin < grain && end != count)
                    shortRange = true;
                for (int64_t i = begin; i < end; ++i)
                    hits[i]++;
            });
            for (int64_t i = 0; i < count; ++i)
                ASSERT_EQ(hits[i].load(), 1) << "item " << i << " of " << count << ", grain " << grain;
            EXPECT_FALSE(shortRange) << count << " items, grain " << grain;
        }
    }
}

TEST_P(ThreadsFixture, TheLowestFailingRangeIsRethrownAfterAllRangesEnd)
{
    try {
        ParallelFor(1000, 10, [&](int64_t begin, int64_t end) {
            for (int64_t bad : { 500, 900 })
                if (begin <= bad && bad < end)
                    throw std::runtime_error("item " + std::to_string(bad));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 500");
    }
    // Pointer exceptions (the library's own) cross threads as they are.
    int code = 42;
    try {
        ParallelFor(100, 1, [&](int64_t, int64_t end) {
            if (end == 100)
                throw &code;
        });
        FAIL() << "no exception";
    } catch (int* p) {
        EXPECT_EQ(p, &code);
    }
    // The pool is usable after a failed loop.
    std::atomic<int64_t> sum { 0 };
    ParallelFor(100, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i)
            sum += i;
    });
    EXPECT_EQ(sum.load(), 4950);
}

TEST_P(ThreadsFixture, NestedAndConcurrentLoopsRunInline)
{
    std::atomic<int64_t> inner { 0 };
    ParallelFor(16, 1, [&](int64_t begin, int64_t end) {
        std::thread::id me = std::this_thread::get_id();
        for (int64_t i = begin; i < end; ++i)
            ParallelFor(100, 1, [&](int64_t b, int64_t e) {
                EXPECT_EQ(std::this_thread::get_id(), me);
                inner += e - b;
            });
    });
    EXPECT_EQ(inner.load(), 1600);

    // Two threads of the caller's own start loops at once: both complete.
    std::atomic<int64_t> total { 0 };
    auto run = [&] {
        for (int k = 0; k < 50; ++k)
            ParallelFor(1000, 10, [&](int64_t b, int64_t e) { total += e - b; });
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_EQ(total.load(), 100000);
}

// Tasks run beside the caller: all of them, each once, also while the caller runs loops of its
// own; Wait rethrows the error of the earliest failing task after all have ended, and the group
// is usable again afterwards.
TEST_P(ThreadsFixture, TasksRunBesideTheCallerAndWaitRethrowsTheEarliestError)
{
    std::vector<std::atomic<int>> hits(200);
    std::atomic<int64_t> looped { 0 };
    {
        KEXTaskGroup group;
        for (int i = 0; i < 200; ++i) {
            group.Run([&, i] {
                // A loop inside a task runs on the task's thread alone.
                std::thread::id me = std::this_thread::get_id();
                ParallelFor(10, 1, [&](int64_t, int64_t) { EXPECT_EQ(std::this_thread::get_id(), me); });
                hits[size_t(i)]++;
            });
            if (i % 50 == 0)
                ParallelFor(1000, 10, [&](int64_t b, int64_t e) { looped += e - b; });
        }
        group.Wait();
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(hits[size_t(i)].load(), 1) << "task " << i;
        EXPECT_EQ(looped.load(), 4000);

        std::atomic<int> ended { 0 };
        for (int i = 0; i < 40; ++i)
            group.Run([&, i] {
                ended++;
                if (i == 7 || i == 30)
                    throw std::runtime_error("task " + std::to_string(i));
            });
        try {
            group.Wait();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task 7");
        }
        EXPECT_EQ(ended.load(), 40);
        // The error was handed on once; the group goes on.
        std::atomic<int> more { 0 };
        group.Run([&] { more++; });
        group.Wait();
        EXPECT_EQ(more.load(), 1);
        // Left running: the destructor waits for it.
        group.Run([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            more++;
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadsFixture, ::testing::Values(1u, 2u, 8u));

// An urgent group's task goes to the workers before the tasks queued earlier: with more tasks
// queued than there are workers (each worker holds one of them until they are let go), the
// urgent task queued last starts before the ordinary one queued just before it.
TEST(Threads, AnUrgentTaskOvertakesTheQueuedOnes)
{
    SetThreadCount(4);
    std::mutex gate_lock;
    std::condition_variable gate;
    bool open = false;
    std::atomic<int> ticket { 0 };
    int ordinary_at = -1, urgent_at = -1;
    {
        KEXTaskGroup queued, urgent(true);
        const int blockers = int(std::thread::hardware_concurrency()) * 4 + 64;
        for (int i = 0; i < blockers; ++i)
            queued.Run([&] {
                std::unique_lock<std::mutex> g(gate_lock);
                gate.wait(g, [&] { return open; });
                g.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        queued.Run([&] { ordinary_at = ticket++; });
        urgent.Run([&] { urgent_at = ticket++; });
        {
            std::lock_guard<std::mutex> g(gate_lock);
            open = true;
        }
        gate.notify_all();
        urgent.Wait();
        queued.Wait();
    }
    EXPECT_EQ(urgent_at, 0);
    EXPECT_EQ(ordinary_at, 1);
    SetThreadCount(0);
}

TEST(Threads, OneThreadRunsEverythingOnTheCaller)
{
    SetThreadCount(1);
    std::thread::id me = std::this_thread::get_id();
    int calls = 0;
    ParallelFor(1000, 1, [&](int64_t b, int64_t e) {
        EXPECT_EQ(std::this_thread::get_id(), me);
        EXPECT_EQ(b, 0);
        EXPECT_EQ(e, 1000);
        calls++;
    });
    EXPECT_EQ(calls, 1);
    // A task runs at once, on the caller.
    KEXTaskGroup group;
    int ran = 0;
    group.Run([&] {
        EXPECT_EQ(std::this_thread::get_id(), me);
        ran++;
    });
    EXPECT_EQ(ran, 1);
    group.Wait();
    EXPECT_EQ(ThreadCount(), 1u);
    SetThreadCount(0);
    EXPECT_GE(ThreadCount(), 1u);
}

} // namespace
