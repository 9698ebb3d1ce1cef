#pragma once
// The library's one error type, its reporter, the error message box and debugger traces.
//
// Every failure is raised with KEX_RAISE / KEX_RAISE_OOM, which build a KEXError carrying the
// code, the formatted message, the raising module and line and the system last-error code of
// that moment, and throw it by value. Handlers catch `const KEXError&` and hand it to a
// KEXErrorReporter (or ignore it).
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <string>

#define KEX_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

class KEXError : public std::exception {
public:
    // Formats the message and records kexplat::GetLastError().
    KEXError(const char* source_file, int line, int code, const char* format, ...) KEX_PRINTF(5, 6);
    ~KEXError() override = default;

    int Code() const { return code_; }
    const std::string& Message() const { return message_; }
    const char* SourceFile() const { return source_; }
    int Line() const { return line_; }
    uint32_t LastError() const { return last_error_; }

    // The report text: one line, or two for negative codes with a system error (see .cpp).
    // Returned by value (the classic shared buffer is not needed by any caller).
    std::string ErrorText() const;
    const char* what() const noexcept override { return message_.c_str(); }

protected:
    KEXError() = default;
    void Init(const char* source_file, int line, int code, const char* format, va_list args);

private:
    int code_ = -1;
    std::string message_;
    const char* source_ = "";
    int line_ = 0;
    uint32_t last_error_ = 0;
};

// An allocation failure; always code -1.
class KEXOutOfMemory : public KEXError {
public:
    KEXOutOfMemory(const char* source_file, int line, const char* format, ...) KEX_PRINTF(4, 5);
};

// Module name for reports: the file name without directory and extension ("kexpipe").
constexpr const char* KexModuleName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

#define KEX_RAISE(code, ...) throw KEXError(KexModuleName(__FILE__), __LINE__, (code), __VA_ARGS__)
#define KEX_RAISE_OOM(...) throw KEXOutOfMemory(KexModuleName(__FILE__), __LINE__, __VA_ARGS__)

// Delivers reports: 1 debugger output, 2 error message box owned by a window, 3 fatal exit.
class KEXErrorReporter {
public:
    enum Mode : int32_t { DebugOutput = 1, MessageBox = 2, FatalExit = 3 };

    KEXErrorReporter(int32_t mode, uint32_t owner_window);
    virtual ~KEXErrorReporter();
    virtual void Reset();
    virtual void Report(const KEXError& error);

    int32_t GetMode() const { return mode_; }
    uint32_t Owner() const { return owner_; }

private:
    int32_t mode_;
    uint32_t owner_;
};

// The caption of every error message box.
inline constexpr const char* kErrorBoxCaption = "KEX 6.0";

// Formats the text (2047 characters at most) and shows it in the error message box.
void ErrorBox(const char* format, ...) KEX_PRINTF(1, 2);
// The error message box itself: error icon, task-modal, foreground and topmost.
void ShowErrorMessageBox(uint32_t owner, const std::string& text);

// Debugger traces: "[name] - kind : message\n".
void Trace(const char* kind, const char* name, const char* format, ...) KEX_PRINTF(3, 4);
void TraceInfo(const char* name, const char* format, ...) KEX_PRINTF(2, 3);
void TraceWarning(const char* name, const char* format, ...) KEX_PRINTF(2, 3);
// printf-style formatting into a std::string (no length limit).
std::string KexFormat(const char* format, ...) KEX_PRINTF(1, 2);
std::string KexVFormat(const char* format, va_list args);
