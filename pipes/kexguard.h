#pragma once
// KEXReadGuard and KEXWriteGuard: a pipe's read (BeginRead ... EndRead) or write
// (BeginWrite ... EndWrite) bracket held over a scope.
//
// The constructor opens the bracket; the end call runs on every way out of the scope. The
// normal path calls Done(), whose end call may raise like any other step of the work. When an
// error unwinds the scope instead, the destructor still makes the end call and drops the end
// call's own errors, so that the first error is the one reported. A guard whose Begin call
// raises holds nothing and makes no end call.
//
// Several guards in one scope close in the reverse order of their opening; code that ends
// them by hand calls Done() in that same reverse order.
#include "pipes/kexpipe.h"

template <int (KEXPipe::*Begin)(), int (KEXPipe::*End)()> class KEXPipeBracket {
public:
    explicit KEXPipeBracket(KEXPipe& pipe)
        : pipe_(pipe)
    {
        (pipe_.*Begin)();
    }
    ~KEXPipeBracket()
    {
        if (!done_) {
            try {
                (pipe_.*End)();
            } catch (...) {
            }
        }
    }
    KEXPipeBracket(const KEXPipeBracket&) = delete;
    KEXPipeBracket& operator=(const KEXPipeBracket&) = delete;

    // Ends the bracket now; its errors reach the caller. A second call does nothing.
    void Done()
    {
        if (done_)
            return;
        done_ = true;
        (pipe_.*End)();
    }

private:
    KEXPipe& pipe_;
    bool done_ = false;
};

using KEXReadGuard = KEXPipeBracket<&KEXPipe::BeginRead, &KEXPipe::EndRead>;
using KEXWriteGuard = KEXPipeBracket<&KEXPipe::BeginWrite, &KEXPipe::EndWrite>;
