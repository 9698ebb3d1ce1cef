/*
 * Spreads work over a shared pool of worker threads, either as a blocking loop cut into index
 * ranges or as separate tasks tied to a group. ParallelFor builds a Loop on its own stack, and the
 * caller and the workers draw ranges from it until none is left. KEXTaskGroup queues tasks that
 * share its State, whose pending count Wait blocks on. With one thread, or inside pool work, both
 * run inline. Pooled loops and groups hold exceptions back until the work is over, then rethrow
 * that of the lowest-numbered range or task that failed.
 */
#include "foundation/kexthreads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

unsigned DefaultThreads()
{
    if (const char* env = std::getenv("KEX_THREADS")) {
        char* end = nullptr;
        long n = std::strtol(env, &end, 10);
        // The whole text must be a number of at least 1; "8x", "0" and an empty value fall through
        // to the core count.
        if (end != env && *end == '\0' && n >= 1)
            return static_cast<unsigned>(std::min(n, 1024L));
    }
    unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 1;
}

std::atomic<unsigned> overrideThreads { 0 };
// True in workers for their whole life and in a caller while it runs ranges. Nested loops and
// tasks then run inline instead of waiting for workers that may all be busy.
thread_local bool insideLoop = false;

// One loop being run: ranges are handed out by an atomic counter, so whichever thread is free
// takes the next one; each range writes its own part of the result.
struct Loop {
    const std::function<void(int64_t, int64_t)>* body = nullptr;
    int64_t count = 0;
    int64_t rangeSize = 0;
    int64_t ranges = 0;
    std::atomic<int64_t> next { 0 };
    std::atomic<int64_t> done { 0 };
    std::mutex errorLock;
    int64_t errorRange = -1;
    std::exception_ptr error;

    // Runs ranges until none is left; returns after this thread's last range.
    void Work()
    {
        for (;;) {
            int64_t r = next.fetch_add(1);
            if (r >= ranges)
                return;
            int64_t begin = r * rangeSize;
            int64_t end = std::min(count, begin + rangeSize);
            bool skip;
            {
                std::lock_guard<std::mutex> g(errorLock);
                // Ranges before the failed one still run, since one of them may fail too and its
                // exception takes precedence. The lowest failing range thus decides, whatever the
                // timing.
                skip = error && errorRange < r;
            }
            if (!skip) {
                try {
                    (*body)(begin, end);
                } catch (...) {
                    std::lock_guard<std::mutex> g(errorLock);
                    if (!error || r < errorRange) {
                        error = std::current_exception();
                        errorRange = r;
                    }
                }
            }
            // Skipped and failed ranges count as well, or Pool::Run would wait forever for done to
            // reach ranges.
            done.fetch_add(1);
        }
    }
};

} // namespace

struct KEXTaskGroup::State {
    std::mutex lock;
    std::condition_variable idle;
    int64_t pending = 0;
    int64_t next = 0; // the number of the next task run
    int64_t errorTask = -1;
    std::exception_ptr error;

    void Execute(const std::function<void()>& task, int64_t number)
    {
        std::exception_ptr failed;
        try {
            task();
        } catch (...) {
            failed = std::current_exception();
        }
        std::lock_guard<std::mutex> g(lock);
        if (failed && (!error || number < errorTask)) {
            error = failed;
            errorTask = number;
        }
        if (--pending == 0)
            idle.notify_all();
    }
};

namespace {

struct Task {
    std::function<void()> body;
    std::shared_ptr<KEXTaskGroup::State> group;
    int64_t number = 0;
};

// The workers live as long as the library; they sleep between loops and are joined when the
// library is unloaded or the process exits.
class Pool {
public:
    ~Pool()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            // Set under the lock, so a worker about to sleep cannot miss the change.
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_)
            t.join();
    }

    std::mutex& RunLock() { return runLock_; }

    // Queues a task for the workers (first in line when `urgent`), making sure that `helpers`
    // of them exist.
    void Submit(Task task, unsigned helpers, bool urgent)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            while (workers_.size() < helpers)
                workers_.emplace_back([this] { WorkerMain(); });
            if (urgent)
                tasks_.push_front(std::move(task));
            else
                tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    // Runs `loop` on the caller and up to `helpers` workers; the caller holds RunLock.
    void Run(Loop& loop, unsigned helpers)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            while (workers_.size() < helpers)
                workers_.emplace_back([this] { WorkerMain(); });
            current_ = &loop;
            wanted_ = helpers;
            // The new number lets a worker join this loop once: after its Work returns, its seen
            // equals the number and it stays out.
            ++generation_;
        }
        wake_.notify_all();
        insideLoop = true;
        loop.Work();
        insideLoop = false;
        std::unique_lock<std::mutex> g(lock_);
        // Every helper that joined must have left the loop before it goes out of scope.
        finished_.wait(g, [&] { return loop.done.load() == loop.ranges && busy_ == 0; });
        // Cleared under the lock the wait returned with, so a worker waking late cannot pick up a
        // loop that is gone.
        current_ = nullptr;
        wanted_ = 0;
    }

private:
    void WorkerMain()
    {
        insideLoop = true;
        uint64_t seen = 0;
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            wake_.wait(g, [&] {
                return stopping_ || (current_ && generation_ != seen && wanted_ > 0) || !tasks_.empty();
            });
            if (stopping_)
                return;
            // A loop first: its caller waits for it; tasks run beside their caller's work.
            if (!(current_ && generation_ != seen && wanted_ > 0)) {
                Task task = std::move(tasks_.front());
                tasks_.pop_front();
                g.unlock();
                task.group->Execute(task.body, task.number);
                // Releases the body and the group state before lock_ is taken again, so
                // destructors of captured objects do not run under it.
                task = Task {};
                g.lock();
                continue;
            }
            seen = generation_;
            --wanted_;
            Loop* loop = current_;
            // Raised in the same locked stretch that read current_, so Run cannot return and
            // destroy the loop in between.
            ++busy_;
            g.unlock();
            loop->Work();
            g.lock();
            --busy_;
            finished_.notify_all();
        }
    }

    std::mutex runLock_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::vector<std::thread> workers_;
    std::deque<Task> tasks_;
    Loop* current_ = nullptr;
    unsigned wanted_ = 0;
    unsigned busy_ = 0;
    uint64_t generation_ = 0;
    bool stopping_ = false;
};

Pool& ThePool()
{
    static Pool pool;
    return pool;
}

} // namespace

unsigned ThreadCount()
{
    unsigned n = overrideThreads.load();
    if (n)
        return n;
    static const unsigned fromEnvironment = DefaultThreads();
    return fromEnvironment;
}

// 0 goes back to the environment or core count. Workers already started stay; a lower count lets
// fewer of them join a loop.
void SetThreadCount(unsigned threads)
{
    overrideThreads.store(std::min(threads, 1024u));
}

void ParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body)
{
    if (count <= 0)
        return;
    grain = std::max<int64_t>(grain, 1);
    unsigned threads = ThreadCount();
    int64_t maxRanges = (count + grain - 1) / grain;
    if (threads <= 1 || maxRanges <= 1 || insideLoop) {
        body(0, count);
        return;
    }
    Pool& pool = ThePool();
    // One loop uses the pool at a time; a second caller does its own work at once rather than
    // wait.
    std::unique_lock<std::mutex> running(pool.RunLock(), std::try_to_lock);
    if (!running.owns_lock()) {
        body(0, count);
        return;
    }
    // A few ranges per thread even out rows of unequal cost.
    int64_t ranges = std::min<int64_t>(maxRanges, int64_t(threads) * 4);
    Loop loop;
    loop.body = &body;
    loop.count = count;
    loop.rangeSize = std::max(grain, (count + ranges - 1) / ranges);
    // Recomputed because rounding the size up can need fewer ranges: 10 items, grain 1 and 2
    // threads ask for 8, but size 2 gives 5. With 8, the last three would begin at or past the
    // end.
    loop.ranges = (count + loop.rangeSize - 1) / loop.rangeSize;
    unsigned helpers = static_cast<unsigned>(std::min<int64_t>(threads - 1, loop.ranges - 1));
    pool.Run(loop, helpers);
    if (loop.error)
        std::rethrow_exception(loop.error);
}

KEXTaskGroup::KEXTaskGroup(bool urgent)
    : state_(std::make_shared<State>())
    , urgent_(urgent)
{
}

// Waits for outstanding tasks; an exception that Wait has not collected is dropped, as a
// destructor must not throw.
KEXTaskGroup::~KEXTaskGroup()
{
    WaitQuietly();
}

void KEXTaskGroup::Run(std::function<void()> task)
{
    const unsigned threads = ThreadCount();
    int64_t number;
    {
        std::lock_guard<std::mutex> g(state_->lock);
        // Numbered and counted before queuing, so a Wait that follows cannot see zero while the
        // task is outstanding.
        number = state_->next++;
        ++state_->pending;
    }
    if (threads <= 1 || insideLoop) {
        // An exception is stored here too, so it surfaces in Wait whichever way the task ran.
        state_->Execute(task, number);
        return;
    }
    ThePool().Submit(Task { std::move(task), state_, number }, threads - 1, urgent_);
}

void KEXTaskGroup::WaitQuietly() noexcept
{
    std::unique_lock<std::mutex> g(state_->lock);
    state_->idle.wait(g, [&] { return state_->pending == 0; });
}

void KEXTaskGroup::Wait()
{
    WaitQuietly();
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> g(state_->lock);
        // Taken out, so a later Wait does not throw it again and the group can be used further.
        error = std::exchange(state_->error, nullptr);
        state_->errorTask = -1;
    }
    if (error)
        std::rethrow_exception(error);
}
