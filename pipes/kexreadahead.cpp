/*
 * Reads a pipe from the top down through two sets of lines: a task fills coming_ while the caller
 * uses current_. Next waits for that task, swaps the sets and starts the following block.
 */
#include "pipes/kexreadahead.h"

#include <algorithm>
#include <utility>

KEXRowReadAhead::KEXRowReadAhead(KEXPipe& pipe, int32_t block_rows)
    : pipe_(pipe)
    , block_(std::max<int32_t>(1, std::min(block_rows, std::max<int32_t>(pipe.Height(), 1))))
    , height_(pipe.Height())
    , reading_(true) // the caller waits for it
{
    current_.resize(size_t(block_));
    coming_.resize(size_t(block_));
    for (auto* lines : { &current_, &coming_ })
        for (auto& l : *lines)
            l = std::make_unique<KEXScanLine>(pipe.RowType(), pipe.Width());
}

KEXRowReadAhead::~KEXRowReadAhead()
{
    reading_.WaitQuietly();
}

void KEXRowReadAhead::Start(int32_t first)
{
    // With height 10 and blocks of 4, starts 0, 4 and 8 give 4, 4 and 2 rows; start 10 gives 0,
    // the end.
    ahead_ = std::min(block_, height_ - first);
    next_ = first + ahead_;
    if (ahead_ <= 0) {
        ahead_ = 0;
        return;
    }
    const int32_t n = ahead_;
    reading_.Run([this, first, n] {
        for (int32_t i = 0; i < n; ++i)
            pipe_.Read(*coming_[size_t(i)], 0, height_ - 1 - (first + i));
    });
}

int32_t KEXRowReadAhead::Next()
{
    if (ahead_ == 0 && next_ == 0 && height_ > 0)
        Start(0); // the first block
    if (ahead_ == 0) {
        first_ += count_;
        count_ = 0;
        return 0;
    }
    // Cleared before Wait can raise, so a call after a failed read returns 0 rows.
    const int32_t n = std::exchange(ahead_, 0);
    reading_.Wait();
    first_ = next_ - n;
    count_ = n;
    std::swap(current_, coming_);
    // The block after this one is read while the caller works on this one.
    Start(next_);
    return count_;
}
