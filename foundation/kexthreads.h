#pragma once
// A small pool of worker threads for the inner loops that split by rows or strips: colour
// transforms, resampling, format conversion and compression. The library's interface stays
// single-threaded; only a loop inside one call fans out and is complete when the call returns.
// Work is split into ranges that each write their own part of the result, so a loop gives the
// same bytes for every thread count.
#include <cstdint>
#include <functional>
#include <memory>

// Threads a loop may use, the caller's included: KEX_THREADS when it holds a number of 1 or
// more (1 runs every loop on the caller's thread), else the number of cores.
unsigned ThreadCount();
// Overrides ThreadCount for this process (tests, tools with a --threads option); 0 goes back to
// KEX_THREADS or the number of cores.
void SetThreadCount(unsigned threads);

// Calls body(begin, end) on consecutive ranges that together cover [0, count), each of at least
// `grain` items (the last may be shorter), on up to ThreadCount() threads, the caller's included,
// and returns when every range is done. If ranges throw, the exception of the lowest range is
// rethrown here once all ranges have finished or been skipped. A loop started from inside a
// range, or while another thread's loop runs, runs on its own thread alone.
void ParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t begin, int64_t end)>& body);

// Tasks that run on the pool's workers while the caller goes on with other work (reading the
// next rows while the last ones are compressed and written, say). With one thread, or when run
// from inside a loop or a task, a task runs at once on the caller. Run never throws what a task
// throws: Wait rethrows the error of the earliest task that failed, once every task run so far
// has ended. The destructor waits for the tasks and drops their errors.
class KEXTaskGroup {
public:
    // Tasks of an `urgent` group go to the workers before those already queued: work that
    // others wait for (reading the rows the next tasks are made of) does not queue behind them.
    explicit KEXTaskGroup(bool urgent = false);
    ~KEXTaskGroup();
    KEXTaskGroup(const KEXTaskGroup&) = delete;
    KEXTaskGroup& operator=(const KEXTaskGroup&) = delete;

    void Run(std::function<void()> task);
    void Wait();
    // Waits without rethrowing (for paths that are already unwinding).
    void WaitQuietly() noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
    bool urgent_;
};
