#pragma once
// KEXRowReadAhead: the rows of a pipe read top row first in blocks, one block ahead of the
// caller. While the caller works on one block (converts it, hands it to a writer), the next one
// is read by a task on the thread pool, so that reading the source and the work on its rows
// overlap. With one thread every block is read when it is asked for. The pipe is read only by
// that task while it runs, and only from inside the caller's read bracket; progress stays the
// caller's (rows arrive in order on the caller's thread).
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/kexthreads.h"
#include "pipes/kexpipe.h"
#include "pipes/kexscan.h"

class KEXRowReadAhead {
public:
    // Blocks of `block_rows` rows (at least 1) of the pipe's row type.
    KEXRowReadAhead(KEXPipe& pipe, int32_t block_rows);
    // Waits for a block still being read (its errors dropped).
    ~KEXRowReadAhead();
    KEXRowReadAhead(const KEXRowReadAhead&) = delete;
    KEXRowReadAhead& operator=(const KEXRowReadAhead&) = delete;

    // The next block: its number of rows (0 after the last), row First() + i from the top in
    // Line(i). A failed read raises here, for the block it belongs to. The lines stay as they
    // are until the next call.
    int32_t Next();
    int32_t First() const { return first_; }
    KEXScanLine& Line(int32_t i) { return *current_[size_t(i)]; }

private:
    void Start(int32_t first);

    KEXPipe& pipe_;
    int32_t block_;
    int32_t height_;
    int32_t first_ = 0; // of the current block
    int32_t count_ = 0; // rows of the current block
    int32_t next_ = 0; // the first row not yet asked to be read
    int32_t ahead_ = 0; // rows of the block being read (0: none)
    std::vector<std::unique_ptr<KEXScanLine>> current_, coming_;
    KEXTaskGroup reading_;
};
