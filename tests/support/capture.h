#pragma once
// Captures the debugger output for the lifetime of the object.
#include <string>

#include "platform/kexplat.h"

namespace kextest {

class DebugCapture {
public:
    DebugCapture()
    {
        previous_ = kexplat::SetDebugSink([this](std::string_view s) { text_.append(s); });
    }
    ~DebugCapture() { kexplat::SetDebugSink(previous_); }
    const std::string& Text() const { return text_; }
    void Clear() { text_.clear(); }

private:
    std::string text_;
    kexplat::DebugSink previous_;
};

} // namespace kextest
