#pragma once
// KEXColorTransform: input, output and proofing profiles with intents and flags, converting the
// rows of one pipe into another. It is the colour half of KEXPipe::ApplyCMS and ConvertTo
// (the pipes call it through KEXPipeTransform) and is embedded in the render parameters.
//
// Life cycle: unbound, a transform is made and released in every Convert; after BindFormats it
// is held (bound) until UnbindFormats, a profile change or destruction. Profiles and the
// transform are held by shared ownership, so a copy made by CopyTo shares them safely and the
// objects may be destroyed in any order.
//
// Flags are the library's Little CMS 1 flag word ("/sys/cms/flags"); kexlcms1.h maps it to
// lcms2. Bits with a meaning of their own here:
//   0x100   no precalculation; added automatically for small images (IsSmallImage)
//   0x200   null transform: only the format is converted (channels unpacked and repacked);
//           between two different colourspaces, neither grey, the built-in profiles of both
//           are used so that the colours stay right
//   0x1000  gamut check; with a proofing profile 0x100 is added too
//   0x20000 the library's own bit: use the proofing profile
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "colour/kexlcms.h"
#include "pipes/kexpipe.h"

// True when the colour library's device-link precalculation costs more than it saves: an input
// of 3 channels and fewer than 215622 bytes, 4 channels and fewer than 668168, more than 4
// and fewer than 559872. The size (bytes per row × height) is computed in 64 bits.
bool IsSmallImage(KEXPixelType input, int64_t bytes_per_row, int64_t height);

class KEXColorTable;

class KEXColorTransform : public KEXPipeTransform {
public:
    // Parts that the last BindFormats (or the transform of one Convert) created.
    enum Part : uint32_t {
        kPartTransform = 1,
        kPartInput = 2,
        kPartOutput = 4,
        kPartProofing = 8,
    };

    KEXColorTransform();
    ~KEXColorTransform() override;
    // Copies go through CopyTo, which says what is shared.
    KEXColorTransform(const KEXColorTransform&) = delete;
    KEXColorTransform& operator=(const KEXColorTransform&) = delete;

    int32_t Intent() const { return intent_; }
    void SetIntent(int32_t intent) { intent_ = intent; }
    int32_t ProofingIntent() const { return proofing_intent_; }
    void SetProofingIntent(int32_t intent) { proofing_intent_ = intent; }
    uint32_t Flags() const { return flags_; }
    void SetFlags(uint32_t flags) { flags_ = flags; }
    // The observer's adaptation state of absolute colorimetric intents (also the proofing
    // intent's), 0 to 1: at 1 the eye adapts fully to each medium's light, so only the difference
    // of the media whites shows; at 0 not at all, the colours are those measured. Negative, the default: the
    // library's context, which keeps Little CMS 1's 0. A state of its own makes each transform in a colour
    // library context of its own, so no other transform or thread sees it. Values above 1 act as 1. Like the
    // intent, it takes effect when the transform is next made.
    double AdaptationState() const { return adaptation_state_; }
    void SetAdaptationState(double state) { adaptation_state_ = state > 1 ? 1.0 : state; }
    // Whether every transform is precalculated as the colour library does by default (off,
    // the default: neither for small images, see IsSmallImage, nor for a gamut check). On, the
    // results are those of tools that always precalculate, such as tificc; the no-precalculation
    // flag 0x100 still holds when it is set.
    bool AlwaysPrecalculate() const { return always_precalculate_; }
    void SetAlwaysPrecalculate(bool on) { always_precalculate_ = on; }

    // Releases the transform and the input profile, stores the name (at most 259 characters;
    // empty means the built-in profile of the input colourspace), input not shared.
    void SetInputProfileName(const std::string& name);
    // Releases the transform and the input profile, clears the name and holds the handle. A
    // shared handle belongs to the caller, who keeps it open while this object and its copies
    // use it; an unshared one is closed by the last of them. The SharedProfile form shares
    // ownership with the caller.
    void SetInputProfile(cmsHPROFILE profile, bool shared);
    void SetInputProfile(kexlcms::SharedProfile profile);
    void SetOutputProfileName(const std::string& name);
    void SetOutputProfile(cmsHPROFILE profile, bool shared);
    void SetOutputProfile(kexlcms::SharedProfile profile);
    // Releases the transform and the proofing profile; empty means no proofing.
    void SetProofingProfileName(const std::string& name);

    const std::string& InputProfileName() const { return input_name_; }
    const std::string& OutputProfileName() const { return output_name_; }
    const std::string& ProofingProfileName() const { return proofing_name_; }
    cmsHPROFILE InputProfile() const { return input_.get(); }
    cmsHPROFILE OutputProfile() const { return output_.get(); }
    cmsHPROFILE ProofingProfile() const { return proofing_.get(); }
    bool InputShared() const { return input_shared_; }
    bool OutputShared() const { return output_shared_; }

    // Makes and holds the transform for the two pipes' row types (their size decides the
    // small-image rule). Raises KEXError "Not a valid colorspace input profile" / "... output
    // profile" (code 0) or "Unable to create transform!" (code 3); profiles opened before a
    // failure stay in the object.
    void BindFormats(const KEXPipe& input, const KEXPipe& output);
    // The same for two pixel types; `input_bytes` is the size the small-image rule looks at
    // (negative: large).
    void BindFormats(KEXPixelType input, KEXPixelType output, int64_t input_bytes = -1);
    // When bound, releases the parts the binding created.
    void UnbindFormats();
    bool IsBound() const { return bound_; }
    uint32_t KeptParts() const { return kept_; }
    KEXPixelType BoundInput() const { return bound_in_; }
    KEXPixelType BoundOutput() const { return bound_out_; }
    // The library flag word the held transform was made with (after the small-image and
    // gamut-check additions, before the mapping to lcms2).
    uint32_t TransformFlags() const { return made_flags_; }
    cmsHTRANSFORM Transform() const { return transform_.get(); }
    // Whether the held transform answers from a table of its results for every input value:
    // made with the transform for interleaved 8-bit three-channel input into pixels of at most
    // four bytes, neither with extra channels, when the image has at least kTablePixels pixels, where
    // evaluating each of the 2^24 input values at most once costs less than evaluating every pixel.
    // A value is evaluated when a row first holds it. The results are the transform's own.
    bool HasLookupTable() const { return table_ != nullptr; }
    static constexpr int64_t kTablePixels = int64_t(1) << 25;

    // Converts every row of `in` into `out` (equal sizes), binding for the call when not
    // bound for these row types; progress goes through `in`'s callback. Returns 1.
    int Convert(KEXPipe& in, KEXPipe& out) override;
    // Converts `count` pixels laid out by the bound pixel types (planar rows plane after
    // plane). Raises KEXError when not bound.
    void TransformPixels(const void* in, void* out, uint32_t count) const;

    // Copies intents, flags, the adaptation state, the precalculation rule, the three names, the three
    // profiles and the transform into `other`, which shares them (its input and output count as shared).
    void CopyTo(KEXColorTransform& other) const;

private:
    void ReleaseParts(uint32_t parts);
    // Creates the transform for the pixel types and records the created parts in kept_.
    void Create(KEXPixelType in, KEXPixelType out, int64_t input_bytes);

    int32_t intent_ = 0;
    int32_t proofing_intent_ = 0;
    uint32_t flags_ = 0;
    double adaptation_state_ = -1;
    bool always_precalculate_ = false;
    std::string input_name_, output_name_, proofing_name_;
    kexlcms::SharedProfile input_, output_, proofing_;
    bool input_shared_ = false;
    bool output_shared_ = false;
    uint32_t kept_ = 0;
    kexlcms::SharedTransform transform_;
    bool bound_ = false;
    KEXPixelType bound_in_ = 0, bound_out_ = 0;
    uint32_t made_flags_ = 0;
    // The bound input rows are 16-bit L*a*b* that go to lcms in the version 4 encoding.
    bool lab_v2_input_ = false;
    // The results of the input values met so far (see HasLookupTable), table_step_ bytes each.
    std::shared_ptr<const KEXColorTable> table_;
    uint32_t table_step_ = 0;
};
