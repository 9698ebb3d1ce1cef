#include "colour/kexlcms.h"

#include <mutex>

#include "colour/kexlcms1.h"
#include "foundation/kexerror.h"

namespace kexlcms {

namespace {

ErrorAction g_action = ErrorAction::Show;
std::string g_last_text;
uint64_t g_count = 0;

// Transforms run on worker threads too (rows fan out): the record of the last error is kept
// under a lock, and reports are shown one at a time.
std::recursive_mutex g_lock;

void Deliver(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_last_text = text;
    ++g_count;
    if (g_action == ErrorAction::Ignore)
        return;
    // Never let anything escape into the colour library's C frames.
    try {
        ShowErrorMessageBox(0, text);
    } catch (...) {
    }
}

void LogHandler(cmsContext, cmsUInt32Number, const char* text)
{
    try {
        Deliver(text ? std::string(text) : std::string("Unknown colour library error"));
    } catch (...) {
    }
}

} // namespace

cmsContext Context()
{
    static cmsContext context = [] {
        cmsContext c = cmsCreateContext(nullptr, nullptr);
        cmsSetLogErrorHandlerTHR(c, LogHandler);
        // Calls made without a context (a few lcms entry points have no THR form) land here too.
        cmsSetLogErrorHandler(LogHandler);
        ConfigureContext(c);
        return c;
    }();
    return context;
}

SharedTransform Share(TransformPtr t, ContextPtr context)
{
    // Should the shared owner fail to be made, it calls the deleter, which releases both.
    return SharedTransform(t.release(), [c = context.release()](void* transform) {
        if (transform)
            cmsDeleteTransform(transform);
        if (c)
            cmsDeleteContext(c);
    });
}

ContextPtr ContextWithAdaptationState(double state)
{
    ContextPtr c(cmsDupContext(Context(), nullptr));
    if (!c) {
        ReportError("Unable to create a colour context");
        return nullptr;
    }
    cmsSetAdaptationStateTHR(c.get(), state);
    return c;
}

ErrorAction GetErrorAction()
{
    return g_action;
}

ErrorAction SetErrorAction(ErrorAction action)
{
    Context();
    ErrorAction previous = g_action;
    g_action = action;
    return previous;
}

void ReportError(const std::string& text)
{
    Deliver(text);
}

std::string LastErrorText()
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    return g_last_text;
}
uint64_t ErrorCount()
{
    std::lock_guard<std::recursive_mutex> g(g_lock);
    return g_count;
}

} // namespace kexlcms
