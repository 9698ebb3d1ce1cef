#pragma once
// The one boundary to Little CMS 2: the library's context, its error action and RAII owners of
// the colour library's handles. Every call into lcms that can fail uses Context() (the *THR
// functions or the IT8 functions that take a context), so that its errors arrive here.
//
// Errors of the colour library are not exceptions: the failing call returns its failure value
// and the message is either shown in the error message box ("show", the default) or dropped
// ("ignore", while profiles are probed or built). The handler never throws.
#include <lcms2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace kexlcms {

// The library's own lcms context with its log handler installed (made on first use).
cmsContext Context();

enum class ErrorAction { Show, Ignore };
ErrorAction GetErrorAction();
// Returns the previous action.
ErrorAction SetErrorAction(ErrorAction action);

// Switches the action for a scope and restores the previous one.
class ScopedErrorAction {
public:
    explicit ScopedErrorAction(ErrorAction action)
        : previous_(SetErrorAction(action))
    {
    }
    ~ScopedErrorAction() { SetErrorAction(previous_); }
    ScopedErrorAction(const ScopedErrorAction&) = delete;
    ScopedErrorAction& operator=(const ScopedErrorAction&) = delete;

private:
    ErrorAction previous_;
};

// Reports an error as the colour library's own (the same action applies); the text is data.
void ReportError(const std::string& text);
// The last message the colour library reported (shown or ignored) and how many there were;
// for tests and for callers that add the text to a report of their own.
std::string LastErrorText();
uint64_t ErrorCount();

struct ProfileCloser {
    void operator()(void* p) const
    {
        if (p)
            cmsCloseProfile(p);
    }
};
struct TransformDeleter {
    void operator()(void* t) const
    {
        if (t)
            cmsDeleteTransform(t);
    }
};
struct ContextDeleter {
    void operator()(cmsContext c) const
    {
        if (c)
            cmsDeleteContext(c);
    }
};
struct IT8Deleter {
    void operator()(void* h) const
    {
        if (h)
            cmsIT8Free(h);
    }
};
struct ToneCurveDeleter {
    void operator()(cmsToneCurve* c) const
    {
        if (c)
            cmsFreeToneCurve(c);
    }
};
struct PipelineDeleter {
    void operator()(cmsPipeline* p) const
    {
        if (p)
            cmsPipelineFree(p);
    }
};

struct StageDeleter {
    void operator()(cmsStage* s) const
    {
        if (s)
            cmsStageFree(s);
    }
};
struct MLUDeleter {
    void operator()(cmsMLU* m) const
    {
        if (m)
            cmsMLUfree(m);
    }
};

using ProfilePtr = std::unique_ptr<void, ProfileCloser>;
using TransformPtr = std::unique_ptr<void, TransformDeleter>;
using ContextPtr = std::unique_ptr<std::remove_pointer_t<cmsContext>, ContextDeleter>;
using IT8Ptr = std::unique_ptr<void, IT8Deleter>;
using ToneCurvePtr = std::unique_ptr<cmsToneCurve, ToneCurveDeleter>;
using PipelinePtr = std::unique_ptr<cmsPipeline, PipelineDeleter>;
using StagePtr = std::unique_ptr<cmsStage, StageDeleter>;
using MLUPtr = std::unique_ptr<cmsMLU, MLUDeleter>;
// Profiles and transforms that several owners use (copies of a transform object) are shared.
using SharedProfile = std::shared_ptr<void>;
using SharedTransform = std::shared_ptr<void>;
// Appends the stage to the end of the pipeline, which then owns it (also when the colour
// library refuses the link); without a pipeline or a stage nothing is taken and the result is
// false.
inline bool AppendStage(const PipelinePtr& lut, StagePtr stage)
{
    if (!lut || !stage)
        return false;
    return cmsPipelineInsertStage(lut.get(), cmsAT_END, stage.release()) != 0;
}

inline SharedProfile Share(ProfilePtr p)
{
    return SharedProfile(p.release(), ProfileCloser {});
}
inline SharedTransform Share(TransformPtr t)
{
    return SharedTransform(t.release(), TransformDeleter {});
}
// A transform made in a context of its own, shared with that context: the last owner deletes
// the transform, then the context.
SharedTransform Share(TransformPtr t, ContextPtr context);

// A context of its own for transforms that need other settings than the library's: a copy of
// Context() (its log handler and plugins) whose absolute colorimetric adaptation state is
// `state` (0 to 1; see kexlcms1.h for the library's 0). Returns null when the colour library
// cannot make one (its error is reported).
ContextPtr ContextWithAdaptationState(double state);

} // namespace kexlcms
