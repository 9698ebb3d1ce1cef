#include "colour/kexcolor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "colour/kexcatalog.h"
#include "colour/kexlcms1.h"
#include "foundation/kexerror.h"
#include "foundation/kexthreads.h"
#include "pipes/kexformat.h"
#include "pipes/kexguard.h"
#include "pipes/kexmemp.h"

// Rows are converted by several threads at once through one transform. Since lcms 2.8 a call
// works on its own copy of the transform's one-pixel cache and writes nothing to the transform,
// so one transform serves every thread, and each call's results are those of a call alone.
static_assert(LCMS_VERSION >= 2080, "concurrent cmsDoTransform calls need lcms 2.8 or later");

namespace {

constexpr uint32_t kGreyColorSpace = 3;

kexlcms::SharedProfile Hold(cmsHPROFILE profile, bool shared)
{
    if (!profile)
        return nullptr;
    if (shared)
        return kexlcms::SharedProfile(profile, [](void*) {});
    return kexlcms::SharedProfile(profile, kexlcms::ProfileCloser {});
}

kexlcms::SharedProfile OpenShared(const std::string& name)
{
    return kexlcms::Share(OpenProfileByName(name));
}

// ApplyCMS without a transform stands for a transform without profiles and the null-transform
// flag. Between two colourspaces that both have a built-in profile (neither grey) that is a
// real conversion through the built-in profiles; every other pair only changes the format,
// which the pipes' format-only transform does for all pixel types (also those the colour
// library cannot take, such as bilevel rows and palette indexes).
class DefaultTransform : public KEXPipeTransform {
public:
    int Convert(KEXPipe& in, KEXPipe& out) override
    {
        if (Bridges(in.RowType(), out.RowType())) {
            KEXColorTransform t;
            t.SetFlags(kexlcms::kFlagNullTransform);
            return t.Convert(in, out);
        }
        KEXFormatTransform format;
        return format.Convert(in, out);
    }

private:
    // The colour channels of the built-in profile of each colourspace code (0: none to bridge
    // with): a pixel type with another count cannot go through that profile.
    static uint32_t BuiltInChannels(uint32_t cs)
    {
        constexpr uint32_t kChannels[16] = { 0, 0, 0, 0, 3, 3, 4, 3, 3, 3, 3, 4, 3, 3, 0, 6 };
        return cs < 16 ? kChannels[cs] : 0;
    }
    static bool Managed(KEXPixelType t)
    {
        const uint32_t cs = PixelColorSpace(t), bytes = PixelBytes(t);
        return (bytes == 1 || bytes == 2) && BuiltInChannels(cs) != 0
            && PixelChannels(t) == BuiltInChannels(cs) && BuiltInProfileName(cs) != nullptr;
    }
    static bool Bridges(KEXPixelType a, KEXPixelType b)
    {
        return PixelColorSpace(a) != PixelColorSpace(b) && Managed(a) && Managed(b);
    }
};

std::unique_ptr<KEXPipeTransform> MakeDefaultTransform()
{
    return std::make_unique<DefaultTransform>();
}

// Installed when the colour library is linked, so that every ApplyCMS and ConvertTo without a
// transform in a program with colour management gets it.
[[maybe_unused]] const bool g_default_installed = (SetDefaultTransformMaker(&MakeDefaultTransform), true);

} // namespace

// The transform's results for the 2^24 input values b0 b1 b2 (as stored), at index
// b0 << 16 | b1 << 8 | b2, each evaluated the first time a row holds it: an image meets only a
// part of the cube, and only that part is ever evaluated (or brought into memory). A bit per
// value tells whether its result is there, so the results' pages are first touched by the
// write of a result, never by a lookup (a page first read and then written costs every thread
// of the process a flush of its address translations). Rows are looked up from several threads
// at once; a value missing from the table is claimed by the first thread that meets it, which
// evaluates it, stores it and then sets its bit. Another thread that needs it meanwhile waits
// for the bit; every thread stores what it claimed before it waits for anything, so no two
// threads wait for each other. The results are the transform's own, whichever thread evaluates
// them.
class KEXColorTable {
public:
    KEXColorTable(kexlcms::SharedTransform transform, uint32_t step)
        : transform_(std::move(transform))
        , step_(step)
        , memory_(Bytes(step))
    {
        values_ = memory_.get();
        ready_ = reinterpret_cast<uint64_t*>(values_ + ValueBytes(step));
        claimed_ = ready_ + kWords;
        // Written now, so that setting a bit never faults a page in (the system's zero pages are
        // read until then).
        std::memset(ready_, 0, 2 * kWords * sizeof(uint64_t));
    }

    void LookUp(const void* in, void* out, uint32_t count) const
    {
        const auto* src = static_cast<const uint8_t*>(in);
        auto* dst = static_cast<uint8_t*>(out);
        switch (step_) {
        case 1:
            Run<1>(src, dst, count);
            break;
        case 2:
            Run<2>(src, dst, count);
            break;
        case 3:
            Run<3>(src, dst, count);
            break;
        default:
            Run<4>(src, dst, count);
            break;
        }
    }

private:
    static constexpr size_t kValues = size_t(1) << 24;
    static constexpr size_t kWords = kValues / 64;
    static constexpr uint32_t kChunk = 1024;
    static constexpr size_t kLargePage = size_t(2) << 20;

    // The results, then the two bit sets, in one mapping of whole large pages.
    static size_t ValueBytes(uint32_t step) { return (kValues * step + kLargePage - 1) & ~(kLargePage - 1); }
    static size_t Bytes(uint32_t step) { return ValueBytes(step) + 2 * kWords * sizeof(uint64_t); }

    // Anonymous memory in large pages where the system gives them to memory that asks: a row's
    // values lie far apart in the table (a step of one in the first sample is 64 Ki values),
    // and in small pages nearly every lookup missed the processor's address translations.
    // Untouched pages cost nothing, large or small.
    class Mapping {
    public:
        explicit Mapping(size_t bytes)
            : bytes_(bytes + kLargePage)
        {
            void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                throw std::bad_alloc();
            base_ = static_cast<uint8_t*>(p);
            // Aligned to a large page inside the mapping; the spare part is never touched.
            data_ = reinterpret_cast<uint8_t*>(
                (reinterpret_cast<uintptr_t>(base_) + kLargePage - 1) & ~uintptr_t(kLargePage - 1));
#ifdef MADV_HUGEPAGE
            madvise(data_, bytes, MADV_HUGEPAGE); // only a hint: small pages work alike
#endif
        }
        ~Mapping()
        {
            munmap(base_, bytes_);
        }
        Mapping(const Mapping&) = delete;
        Mapping& operator=(const Mapping&) = delete;
        uint8_t* get() const
        {
            return data_;
        }

    private:
        size_t bytes_;
        uint8_t* base_ = nullptr;
        uint8_t* data_ = nullptr;
    };

    static uint32_t Key(const uint8_t* p)
    {
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    }
    bool Ready(uint32_t key) const
    {
        return (std::atomic_ref<uint64_t>(ready_[key >> 6]).load(std::memory_order_acquire) >> (key & 63))
            & 1;
    }
    template <uint32_t Step> void Put(uint8_t* out, uint32_t key) const
    {
        const uint8_t* r = values_ + size_t(key) * Step;
        for (uint32_t k = 0; k < Step; ++k)
            out[k] = r[k];
    }

    template <uint32_t Step> void Run(const uint8_t* in, uint8_t* out, uint32_t count) const
    {
        uint16_t pending[kChunk]; // pixels of the chunk whose value was not there
        while (count > 0) {
            const uint32_t n = std::min(count, kChunk);
            uint32_t waiting = 0;
            // Neighbouring pixels often hold the same value: its check is not repeated, and its
            // result is copied from where it was found.
            uint32_t last = ~0u;
            uint8_t result[Step] = {};
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t key = Key(in + size_t(i) * 3);
                if (key != last) {
                    if (!Ready(key)) {
                        pending[waiting++] = uint16_t(i);
                        continue;
                    }
                    last = key;
                    std::memcpy(result, values_ + size_t(key) * Step, Step);
                }
                std::memcpy(out + size_t(i) * Step, result, Step);
            }
            if (waiting > 0)
                Fill<Step>(in, out, pending, waiting);
            in += size_t(n) * 3;
            out += size_t(n) * Step;
            count -= n;
        }
    }

    template <uint32_t Step>
    void Fill(const uint8_t* in, uint8_t* out, const uint16_t* pending, uint32_t waiting) const
    {
        uint32_t mine[kChunk]; // values this call claimed
        uint8_t inputs[kChunk * 3];
        uint8_t results[kChunk * Step];
        uint32_t claimed = 0;
        for (uint32_t j = 0; j < waiting; ++j) {
            const uint8_t* p = in + size_t(pending[j]) * 3;
            const uint32_t key = Key(p);
            const uint64_t bit = uint64_t(1) << (key & 63);
            std::atomic_ref<uint64_t> word(claimed_[key >> 6]);
            // Claimed before, by this call or another thread: only waited for.
            if ((word.load(std::memory_order_relaxed) & bit)
                || (word.fetch_or(bit, std::memory_order_relaxed) & bit))
                continue;
            mine[claimed] = key;
            std::memcpy(inputs + size_t(claimed) * 3, p, 3);
            ++claimed;
        }
        if (claimed > 0) {
            cmsDoTransform(transform_.get(), inputs, results, claimed);
            uint8_t* values = values_;
            for (uint32_t m = 0; m < claimed; ++m)
                std::memcpy(values + size_t(mine[m]) * Step, results + size_t(m) * Step, Step);
            for (uint32_t m = 0; m < claimed; ++m)
                std::atomic_ref<uint64_t>(ready_[mine[m] >> 6])
                    .fetch_or(uint64_t(1) << (mine[m] & 63), std::memory_order_release);
        }
        for (uint32_t j = 0; j < waiting; ++j) {
            const uint32_t key = Key(in + size_t(pending[j]) * 3);
            // A value another thread claimed is being evaluated there now.
            while (!Ready(key))
                std::this_thread::yield();
            Put<Step>(out + size_t(pending[j]) * Step, key);
        }
    }

    kexlcms::SharedTransform transform_;
    uint32_t step_;
    Mapping memory_;
    uint8_t* values_ = nullptr;
    uint64_t* ready_ = nullptr;
    uint64_t* claimed_ = nullptr;
};

bool IsSmallImage(KEXPixelType input, int64_t bytes_per_row, int64_t height)
{
    if (bytes_per_row < 0 || height < 0)
        return false;
    if (bytes_per_row > 0 && height > std::numeric_limits<int64_t>::max() / bytes_per_row)
        return false;
    const int64_t size = bytes_per_row * height;
    const uint32_t channels = PixelChannels(input);
    if (channels == 3)
        return size < 215622;
    if (channels == 4)
        return size < 668168;
    if (channels > 4)
        return size < 559872;
    return false;
}

KEXColorTransform::KEXColorTransform() = default;
KEXColorTransform::~KEXColorTransform() = default;

void KEXColorTransform::ReleaseParts(uint32_t parts)
{
    if (parts & kPartTransform) {
        transform_.reset();
        table_.reset();
        table_step_ = 0;
        bound_ = false;
    }
    if (parts & kPartInput)
        input_.reset();
    if (parts & kPartOutput)
        output_.reset();
    if (parts & kPartProofing)
        proofing_.reset();
    kept_ &= ~parts;
}

void KEXColorTransform::SetInputProfileName(const std::string& name)
{
    ReleaseParts(kPartTransform | kPartInput);
    input_.reset();
    input_name_ = name;
    input_shared_ = false;
}

void KEXColorTransform::SetInputProfile(cmsHPROFILE profile, bool shared)
{
    ReleaseParts(kPartTransform | kPartInput);
    input_name_.clear();
    input_ = Hold(profile, shared);
    input_shared_ = shared;
}

void KEXColorTransform::SetInputProfile(kexlcms::SharedProfile profile)
{
    ReleaseParts(kPartTransform | kPartInput);
    input_name_.clear();
    input_ = std::move(profile);
    input_shared_ = true;
}

void KEXColorTransform::SetOutputProfileName(const std::string& name)
{
    ReleaseParts(kPartTransform | kPartOutput);
    output_.reset();
    output_name_ = name;
    output_shared_ = false;
}

void KEXColorTransform::SetOutputProfile(cmsHPROFILE profile, bool shared)
{
    ReleaseParts(kPartTransform | kPartOutput);
    output_name_.clear();
    output_ = Hold(profile, shared);
    output_shared_ = shared;
}

void KEXColorTransform::SetOutputProfile(kexlcms::SharedProfile profile)
{
    ReleaseParts(kPartTransform | kPartOutput);
    output_name_.clear();
    output_ = std::move(profile);
    output_shared_ = true;
}

void KEXColorTransform::SetProofingProfileName(const std::string& name)
{
    ReleaseParts(kPartTransform | kPartProofing);
    proofing_.reset();
    proofing_name_ = name;
}

void KEXColorTransform::Create(KEXPixelType in, KEXPixelType out, int64_t input_bytes)
{
    // The formats first: a pixel type lcms cannot take is refused before anything is opened.
    const cmsUInt32Number in_format = kexlcms::ToLcmsInputFormat(in);
    const cmsUInt32Number out_format = kexlcms::ToLcmsFormat(out);
    const uint32_t in_cs = PixelColorSpace(in), out_cs = PixelColorSpace(out);

    uint32_t flags = flags_;
    int32_t intent = intent_, proofing_intent = proofing_intent_;
    kexlcms::SharedProfile in_profile, out_profile, proof_profile;

    if (flags & kexlcms::kFlagNullTransform) {
        // Only the format changes, unless the colourspaces differ: then the built-in profiles
        // of both make a real conversion (grey is taken as a channel of the other side).
        intent = proofing_intent = 0;
        if (in_cs != out_cs && in_cs != kGreyColorSpace && out_cs != kGreyColorSpace) {
            const char* in_name = BuiltInProfileName(in_cs);
            const char* out_name = BuiltInProfileName(out_cs);
            kexlcms::SharedProfile a = in_name ? OpenShared(in_name) : nullptr;
            kexlcms::SharedProfile b = out_name ? OpenShared(out_name) : nullptr;
            if (a && b) {
                in_profile = a;
                out_profile = b;
                if (!input_) {
                    input_ = a;
                    kept_ |= kPartInput;
                }
                if (!output_) {
                    output_ = b;
                    kept_ |= kPartOutput;
                }
            }
        }
    } else {
        if (!input_) {
            const char* builtin = BuiltInProfileName(in_cs);
            std::string name = !input_name_.empty() ? input_name_ : std::string(builtin ? builtin : "");
            input_ = OpenShared(name);
            if (!input_)
                KEX_RAISE(0, "Unable to open input profile '%s'", name.c_str());
            kept_ |= kPartInput;
        }
        if (!kexlcms::ColorSpaceFits(cmsGetColorSpace(input_.get()), in))
            KEX_RAISE(0, "Not a valid colorspace input profile");

        if (!output_) {
            const char* builtin = BuiltInProfileName(out_cs);
            std::string name = !output_name_.empty() ? output_name_ : std::string(builtin ? builtin : "");
            output_ = OpenShared(name);
            if (!output_)
                KEX_RAISE(0, "Unable to open output profile '%s'", name.c_str());
            kept_ |= kPartOutput;
        }
        if (!kexlcms::ColorSpaceFits(cmsGetColorSpace(output_.get()), out))
            KEX_RAISE(0, "Not a valid colorspace output profile");
        in_profile = input_;
        out_profile = output_;

        if (!proofing_name_.empty() && (flags & kexlcms::kFlagUseProofing)) {
            if (!proofing_) {
                proofing_ = OpenShared(proofing_name_);
                if (proofing_)
                    kept_ |= kPartProofing;
            }
            if ((flags & kexlcms::kFlagGamutCheck) && !always_precalculate_)
                flags |= kexlcms::kFlagNoPrecalc;
            proof_profile = proofing_;
        }
    }

    if (!always_precalculate_ && IsSmallImage(in, input_bytes, 1))
        flags |= kexlcms::kFlagNoPrecalc;

    const cmsUInt32Number lcms_flags
        = kexlcms::ToLcmsFlags(flags, proof_profile != nullptr, in_profile || out_profile);
    // lcms takes the adaptation state from the context the transform is made in.
    kexlcms::ContextPtr own;
    if (adaptation_state_ >= 0) {
        own = kexlcms::ContextWithAdaptationState(adaptation_state_);
        if (!own)
            KEX_RAISE(3, "Unable to create transform!");
    }
    cmsHTRANSFORM t = cmsCreateProofingTransformTHR(own ? own.get() : kexlcms::Context(), in_profile.get(),
        in_format, out_profile.get(), out_format, proof_profile.get(), cmsUInt32Number(intent),
        cmsUInt32Number(proofing_intent), lcms_flags);
    if (!t)
        KEX_RAISE(3, "Unable to create transform!");
    transform_ = own ? kexlcms::Share(kexlcms::TransformPtr(t), std::move(own))
                     : kexlcms::Share(kexlcms::TransformPtr(t));
    kept_ |= kPartTransform;
    made_flags_ = flags;
    lab_v2_input_ = kexlcms::NeedsLabV2ToV4(in);
    table_.reset();
    table_step_ = 0;
    const uint32_t out_step = PixelBytesPerStep(out);
    // Extra channels are left out: the colour library leaves those of the output untouched.
    if (PixelBytes(in) == 1 && PixelChannels(in) == 3 && PixelExtra(in) == 0 && PixelExtra(out) == 0
        && !PixelPlanar(in) && !PixelPlanar(out) && out_step >= 1 && out_step <= 4
        && input_bytes >= 3 * kTablePixels) {
        try {
            table_ = std::make_shared<const KEXColorTable>(transform_, out_step);
            table_step_ = out_step;
        } catch (const std::bad_alloc&) {
            table_.reset(); // no room for the table: every pixel is evaluated
        }
    }
}

void KEXColorTransform::BindFormats(const KEXPipe& input, const KEXPipe& output)
{
    int64_t bytes = input.GetBytesPerRow();
    int64_t h = input.Height();
    int64_t size = (bytes > 0 && h > std::numeric_limits<int64_t>::max() / bytes) ? -1 : bytes * h;
    BindFormats(input.RowType(), output.RowType(), size);
}

void KEXColorTransform::BindFormats(KEXPixelType input, KEXPixelType output, int64_t input_bytes)
{
    UnbindFormats();
    Create(input, output, input_bytes);
    bound_ = true;
    bound_in_ = input;
    bound_out_ = output;
}

void KEXColorTransform::UnbindFormats()
{
    if (!bound_)
        return;
    ReleaseParts(kept_);
    bound_ = false;
}

void KEXColorTransform::TransformPixels(const void* in, void* out, uint32_t count) const
{
    if (!transform_)
        KEX_RAISE(-1, "KEXColorTransform: no transform bound");
    if (lab_v2_input_) {
        const size_t n = size_t(count) * PixelSamples(bound_in_);
        std::vector<uint16_t> copy(static_cast<const uint16_t*>(in), static_cast<const uint16_t*>(in) + n);
        kexlcms::LabV2ToV4(copy.data(), n, PixelEndian16(bound_in_));
        cmsDoTransform(transform_.get(), copy.data(), out, count);
        return;
    }
    if (table_) {
        table_->LookUp(in, out, count);
        return;
    }
    cmsDoTransform(transform_.get(), in, out, count);
}

int KEXColorTransform::Convert(KEXPipe& in, KEXPipe& out)
{
    if (in.Width() != out.Width() || in.Height() != out.Height())
        KEX_RAISE(-1, "ApplyCMS: Pipe size mismatch");
    const KEXPixelType in_type = in.RowType(), out_type = out.RowType();

    if (bound_ && (bound_in_ != in_type || bound_out_ != out_type)) {
        // Bound for other row types: the held transform would misread these rows. Convert
        // with a copy that makes its own transform and leave this binding as it is.
        KEXColorTransform once;
        CopyTo(once);
        once.transform_.reset();
        once.bound_ = false;
        once.kept_ = 0;
        return once.Convert(in, out);
    }

    uint32_t made = 0;
    if (!bound_) {
        const uint32_t before = kept_;
        BindFormats(in, out);
        bound_ = false;
        made = kept_ & ~before;
    }
    // Parts made for this call are released however the rows end.
    struct Release {
        KEXColorTransform& t;
        uint32_t parts;
        void Now()
        {
            t.ReleaseParts(parts);
            parts = 0;
        }
        ~Release()
        {
            if (parts)
                t.ReleaseParts(parts);
        }
    } release { *this, made };

    const int32_t h = in.Height();
    const cmsUInt32Number w = cmsUInt32Number(in.Width());
    cmsHTRANSFORM t = transform_.get();
    const bool lab_v2 = lab_v2_input_;
    const KEXColorTable* table = table_.get();
    const size_t lab_samples = size_t(w) * PixelSamples(in_type);
    KEXReadGuard reading(in);
    KEXWriteGuard writing(out);
    in.ProgressBegin();
    // Rows of plain pipes are converted where they lie, a block per thread; 16-bit L*a*b*
    // input is converted in row copies, never in the source's storage.
    ConvertRowBlocks(in, out, [&](const uint8_t* const* src, uint8_t* const* dst, int32_t count) {
        std::vector<uint16_t> lab(lab_v2 ? lab_samples : 0);
        for (int32_t i = 0; i < count; ++i) {
            if (lab_v2) {
                std::memcpy(lab.data(), src[i], lab_samples * 2);
                kexlcms::LabV2ToV4(lab.data(), lab_samples, PixelEndian16(in_type));
                cmsDoTransform(t, lab.data(), dst[i], w);
            } else if (table) {
                table->LookUp(src[i], dst[i], w);
            } else {
                cmsDoTransform(t, src[i], dst[i], w);
            }
        }
    });
    if (in.GetProgress())
        in.GetProgress()(1, h, h);
    writing.Done();
    reading.Done();
    release.Now();
    in.ProgressEnd();
    return 1;
}

void KEXColorTransform::CopyTo(KEXColorTransform& other) const
{
    if (&other == this)
        return;
    other.intent_ = intent_;
    other.proofing_intent_ = proofing_intent_;
    other.flags_ = flags_;
    other.adaptation_state_ = adaptation_state_;
    other.always_precalculate_ = always_precalculate_;
    other.input_name_ = input_name_;
    other.output_name_ = output_name_;
    other.proofing_name_ = proofing_name_;
    other.input_ = input_;
    other.output_ = output_;
    other.proofing_ = proofing_;
    other.input_shared_ = true;
    other.output_shared_ = true;
    other.transform_ = transform_;
    other.bound_ = bound_;
    other.bound_in_ = bound_in_;
    other.bound_out_ = bound_out_;
    other.kept_ = kept_;
    other.made_flags_ = made_flags_;
    other.lab_v2_input_ = lab_v2_input_;
    other.table_ = table_;
    other.table_step_ = table_step_;
}
