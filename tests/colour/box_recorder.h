#pragma once
// Records the message boxes shown while it lives (the colour library's "show" action ends there).
#include <vector>

#include "platform/kexplat.h"

namespace kextest {

class BoxRecorder {
public:
    BoxRecorder()
    {
        previous_ = kexplat::SetMessageBoxHandler([this](const kexplat::MessageBoxRequest& r) {
            boxes.push_back(r);
            return kexplat::IDOK;
        });
    }
    ~BoxRecorder() { kexplat::SetMessageBoxHandler(previous_); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;
    std::vector<kexplat::MessageBoxRequest> boxes;

private:
    kexplat::MessageBoxHandler previous_;
};

} // namespace kextest
