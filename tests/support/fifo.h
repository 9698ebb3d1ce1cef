#pragma once
// Tests of code that must not block on a FIFO given in place of a file.
#include <chrono>
#include <fcntl.h>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

namespace kextest {

// Runs `call` on a thread of its own and tells whether it returned without waiting for a
// writer of the FIFO at `fifo`. A call that waits is released by opening the FIFO for writing
// and closing it again, so that a failing test still ends.
template <typename F> bool ReturnsWithoutWaitingOnFifo(const std::string& fifo, F call)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        call();
        done.set_value();
    });
    bool in_time = finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            close(writer);
    }
    worker.join();
    return in_time;
}

} // namespace kextest
