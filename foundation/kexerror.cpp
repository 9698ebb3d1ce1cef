/*
 * Formats printf-style text into strings, fills error objects with it, and hands their report to
 * the debugger, a message box or the fatal exit. Raising and reporting are separate steps: Init
 * snapshots message, place, code and system error when the object is built, and ErrorText turns
 * that snapshot into a report when a reporter asks. The platform's last-error code is shared
 * state: the reporter zeroes it when created, reset and destroyed, so a code left from earlier
 * work is not recorded by a later error.
 */
#include "foundation/kexerror.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/kexplat.h"

// Formats into a stack buffer first and allocates when the text does not fit. A 600-character
// result makes the first pass return 600, so a second pass fills a buffer of 601 bytes, which is
// cut back to 600. A formatting error gives an empty string.
std::string KexVFormat(const char* format, va_list args)
{
    // vsnprintf uses up the list it is given, so the first pass works on a copy and args stays
    // fresh for the second.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string KexFormat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string s = KexVFormat(format, args);
    va_end(args);
    return s;
}

// ---- KEXError ------------------------------------------------------------------------------

// Messages and reports keep to 1023 characters, as the texts that callers show were sized.
static constexpr size_t kMaxMessage = 1023;

void KEXError::Init(const char* source_file, int line, int code, const char* format, va_list args)
{
    // Read before the formatting below, which could otherwise change the code being recorded.
    last_error_ = kexplat::GetLastError();
    // Just the pointer is kept, so the name must outlive the error; the raising macros pass part
    // of a string literal.
    source_ = source_file ? source_file : "";
    line_ = line;
    code_ = code;
    message_ = KexVFormat(format, args);
    if (message_.size() > kMaxMessage)
        message_.resize(kMaxMessage);
}

KEXError::KEXError(const char* source_file, int line, int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Init(source_file, line, code, format, args);
    va_end(args);
}

KEXOutOfMemory::KEXOutOfMemory(const char* source_file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Init(source_file, line, -1, format, args);
    va_end(args);
}

std::string KEXError::ErrorText() const
{
    // Codes of zero and up count as having no system cause, so the recorded last error is left out
    // of their report.
    uint32_t sys = code_ < 0 ? last_error_ : 0;
    std::optional<std::string> text = kexplat::SystemErrorText(sys);
    if (!text) {
        kexplat::SetLastError(sys);
        return "FormatMessage error";
    }
    if (text->size() >= 1024)
        return "Error message overflow!";
    std::string report;
    if (sys != 0)
        report = KexFormat("%s(%d): #%d - %s\r\nLast error %d [0x%x] - %s\r\n", source_, line_, code_,
            message_.c_str(), static_cast<int>(sys), sys,
            text->empty() ? "UNKNOWN LASTERROR" : text->c_str());
    else
        report = KexFormat(
            "%s(%lu): #%d - %s", source_, static_cast<unsigned long>(line_), code_, message_.c_str());
    if (report.size() > kMaxMessage)
        report.resize(kMaxMessage);
    return report;
}

// ---- reporter -------------------------------------------------------------------------------

KEXErrorReporter::KEXErrorReporter(int32_t mode, uint32_t owner_window)
    : mode_(mode)
    , owner_(owner_window)
{
    kexplat::SetLastError(0);
}

KEXErrorReporter::~KEXErrorReporter()
{
    kexplat::SetLastError(0);
}

void KEXErrorReporter::Reset()
{
    kexplat::SetLastError(0);
}

void KEXErrorReporter::Report(const KEXError& error)
{
    switch (mode_) {
    case DebugOutput:
        kexplat::DebugOutput(error.ErrorText());
        break;
    case MessageBox:
        ShowErrorMessageBox(owner_, error.ErrorText());
        break;
    // No break is needed: if the call came back, control would just reach the default's break.
    case FatalExit:
        kexplat::FatalAppExit(error.ErrorText());
    default:
        break;
    }
}

// ---- message box and traces -----------------------------------------------------------------

void ShowErrorMessageBox(uint32_t owner, const std::string& text)
{
    using namespace kexplat;
    kexplat::MessageBox(
        owner, text, kErrorBoxCaption, MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST);
}

void ErrorBox(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = KexVFormat(format, args);
    va_end(args);
    if (text.size() > 2047)
        text.resize(2047);
    ShowErrorMessageBox(0, text);
}

static void VTrace(const char* kind, const char* name, const char* format, va_list args)
{
    kexplat::DebugOutput(KexFormat("[%s] - %s : ", name, kind));
    kexplat::DebugOutput(KexVFormat(format, args));
    kexplat::DebugOutput("\n");
}

void Trace(const char* kind, const char* name, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VTrace(kind, name, format, args);
    va_end(args);
}

void TraceInfo(const char* name, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VTrace("info", name, format, args);
    va_end(args);
}

void TraceWarning(const char* name, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VTrace("*** WARNING", name, format, args);
    va_end(args);
}
