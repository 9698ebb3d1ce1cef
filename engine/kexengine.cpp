#include "engine/kexengine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "colour/kexlcms.h"
#include "engine/internal/charac.h"
#include "engine/internal/curves.h"
#include "engine/internal/job.h"
#include "engine/internal/presets.h"
#include "engine/kexpatches.h"
#include "foundation/kexatomicfile.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "platform/kexplat.h"

namespace kexengine {

namespace {

bool WriteText(cmsHPROFILE h, cmsTagSignature sig, const std::string& text)
{
    if (text.empty())
        return true;
    kexlcms::MLUPtr mlu(cmsMLUalloc(kexlcms::Context(), 1));
    if (!mlu)
        return false;
    return cmsMLUsetASCII(mlu.get(), "en", "US", text.c_str()) && cmsWriteTag(h, sig, mlu.get());
}

// Writes the profile to memory first and then replaces the target through a temporary name
// beside it, so a failure never leaves a half-written profile.
bool SaveProfile(cmsHPROFILE h, const std::string& name)
{
    const std::string path = kexplat::NormalizeSlashes(name);
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(h, nullptr, &size) || size == 0)
        return false;
    std::vector<char> bytes(size);
    if (!cmsSaveProfileToMem(h, bytes.data(), &size))
        return false;
    AtomicFile file = SaveAtomically(path);
    return file && file.Write(bytes.data(), size) && file.Commit();
}

// Saves the profile to the job's output; 0, with a report naming the file, when it cannot be
// written (the caller would otherwise see a failure without a reason).
int SaveOrReport(cmsHPROFILE h, ProfileJob& job)
{
    if (SaveProfile(h, job.output))
        return 1;
    job.Report(KexFormat("The profile cannot be written: %s", job.output.c_str()));
    return 0;
}

// The measurement embedded as the characterisation target, written through memory (never a
// file in the current directory).
bool EmbedMeasurement(cmsHPROFILE h, const ProfileJob& job, const KEXPatchCollection& patches)
{
    std::string text = patches.SaveText("LCMSEMBED",
        { { "ORIGINATOR", "Little cms" }, { "DESCRIPTOR", job.description },
            { "MANUFACTURER", job.manufacturer } });
    if (text.empty())
        return false;
    return WriteText(h, cmsSigCharTargetTag, text);
}

void WriteCommonTags(cmsHPROFILE h, const ProfileJob& job, const cmsCIEXYZ& wp, const cmsCIEXYZ& bp)
{
    WriteText(h, cmsSigProfileDescriptionTag, job.description);
    WriteText(h, cmsSigCopyrightTag, job.copyright);
    WriteText(h, cmsSigDeviceMfgDescTag, job.manufacturer);
    WriteText(h, cmsSigDeviceModelDescTag, job.model);
    cmsWriteTag(h, cmsSigMediaWhitePointTag, &wp);
    cmsWriteTag(h, cmsSigMediaBlackPointTag, &bp);
}

kexlcms::ProfilePtr MatrixShaper(
    const cmsCIEXYZ& wp, const cmsCIExyYTRIPLE& primaries, kexlcms::ToneCurvePtr const curves[3])
{
    cmsCIExyY w;
    cmsXYZ2xyY(&w, &wp);
    cmsToneCurve* trc[3] = { curves[0].get(), curves[1].get(), curves[2].get() };
    kexlcms::ProfilePtr h(cmsCreateRGBProfileTHR(kexlcms::Context(), &w, &primaries, trc));
    // Version 2 profiles carry the media white in 'wtpt' and no adaptation tag.
    if (h)
        cmsWriteTag(h.get(), cmsSigChromaticAdaptationTag, nullptr);
    return h;
}

int SamplerThunk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    // Exceptions never cross the colour library's frames.
    try {
        static_cast<Characterisation*>(cargo)->SampleNode(in, out);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

void ReportCharacterisation(ProfileJob& job, const Characterisation& c)
{
    job.Report(KexFormat("Primaries: R:%1.2g, %1.2g  G:%1.2g, %1.2g  B:%1.2g, %1.2g", c.primaries.Red.x,
        c.primaries.Red.y, c.primaries.Green.x, c.primaries.Green.y, c.primaries.Blue.x, c.primaries.Blue.y));
    if (c.gammaKnown)
        job.Report(KexFormat("Estimated gamma: [Red: %2.2f] [Green: %2.2f] [Blue: %2.2f]", c.gamma[0],
            c.gamma[1], c.gamma[2]));
}

// The sheet's name, with the system's reason when it cannot be opened.
std::string WithReason(const std::string& path)
{
    const std::string why = FileOpenFailure(path);
    return why.empty() ? path : path + ": " + why;
}

// Loads the sheets into the collection, saying which one failed.
bool LoadSheets(ProfileJob& job, KEXPatchCollection& patches, const std::string& reference,
    const std::string& measurement, uint32_t mask)
{
    patches.Clear();
    auto notes = [&] {
        for (const std::string& n : patches.Notes())
            job.Report(n);
    };
    if (!reference.empty() && !patches.AddSheetFile(reference)) {
        job.Report(KexFormat("The reference sheet cannot be read: %s", WithReason(reference).c_str()));
        return false;
    }
    if (measurement.empty() || !patches.AddSheetFile(measurement)) {
        notes();
        if (!patches.Problem().empty())
            job.Report(KexFormat("The measurement sheet cannot be paired with the reference sheet: %s",
                patches.Problem().c_str()));
        else
            job.Report(
                KexFormat("The measurement sheet cannot be read: %s", WithReason(measurement).c_str()));
        return false;
    }
    notes();
    patches.Finish();
    if (patches.Select(mask) == 0) {
        job.Report(mask == kSelectXYZRGB ? "No patch has both device values and XYZ"
                                         : "No patch has both device values and a reference colour");
        return false;
    }
    return true;
}

// What a sheet must hold for a profile to be made from it; false, with a report naming what is
// missing, when it does not (the characterisation would put in D50 and default primaries silently).
bool SheetsCanMakeAProfile(ProfileJob& job, const KEXPatchCollection& patches, bool display)
{
    size_t used = 0;
    bool brightness = false, differentRGB = false;
    const KEXPatch* first = nullptr;
    for (size_t i = 0; i < patches.Patches().size(); ++i) {
        if (!patches.Selected()[i])
            continue;
        const KEXPatch& p = patches.Patches()[i];
        ++used;
        if (p.xyz[0] > 0 && p.xyz[1] > 0 && p.xyz[2] > 0)
            brightness = true;
        if (!first)
            first = &p;
        else if (p.colorant[0] != first->colorant[0] || p.colorant[1] != first->colorant[1]
            || p.colorant[2] != first->colorant[2])
            differentRGB = true;
    }
    if (used < 2) {
        job.Report(KexFormat("Only %zu usable patch in the sheets: a profile needs patches of different "
                             "device values",
            used));
        return false;
    }
    if (!differentRGB) {
        job.Report("Every patch has the same device values (RGB): the sheets show no device response");
        return false;
    }
    if (display && !brightness) {
        job.Report("No patch has a positive XYZ (all are zero or negative): the measurement shows no white");
        return false;
    }
    return true;
}

// Whether two names are one file (the same device and inode, also through links).
bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb {};
    return !a.empty() && !b.empty() && stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0
        && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A profile written over a sheet it is built from would destroy the sheet.
bool OutputIsNoSheet(ProfileJob& job)
{
    for (const std::string* sheet : { &job.measurement, &job.reference }) {
        if (SameFile(job.output, *sheet)) {
            job.Report(
                KexFormat("The output profile %s is the sheet %s", job.output.c_str(), sheet->c_str()));
            return false;
        }
    }
    return true;
}

// The scanner's lookup table in the given PCS, from the pairs read again in it; null when the
// sheets cannot be read again or the table cannot be made. `patches` receives the pairs, `table`
// the characterisation that sampled it (for its clipping counts); with PROFILEVERBOSITY above 1 the
// pairs are embedded into `embedInto` (when given).
kexlcms::PipelinePtr ScannerTable(ProfileJob& job, const Characterisation& ch, const cmsCIEXYZ& wp,
    const cmsCIEXYZ& bp, bool lab, KEXPatchCollection& patches, std::unique_ptr<Characterisation>& table,
    cmsHPROFILE embedInto)
{
    if (!patches.Load(job.reference, job.measurement, lab ? kSelectLabRGB : kSelectXYZRGB)
        || patches.SelectedCount() == 0) {
        job.Report("The sheets cannot be read again");
        return nullptr;
    }
    // The measurement as read, before the table's own selection.
    if (embedInto && job.verbosity > 1 && !EmbedMeasurement(embedInto, job, patches)) {
        job.Report("The measurement cannot be embedded");
        return nullptr;
    }
    table = std::make_unique<Characterisation>(job, patches);
    table->white = wp;
    table->black = bp;
    table->primaries = ch.primaries;
    for (int k = 0; k < 3; ++k) {
        table->scaleK[k] = ch.scaleK[k];
        table->scaleO[k] = ch.scaleO[k];
    }
    if (!table->PrepareTable(lab))
        return nullptr;
    kexlcms::PipelinePtr lut(cmsPipelineAlloc(kexlcms::Context(), 3, 3));
    cmsToneCurve* pre[3] = { table->prelin[0].get(), table->prelin[1].get(), table->prelin[2].get() };
    kexlcms::StagePtr curves(cmsStageAllocToneCurves(kexlcms::Context(), 3, pre));
    kexlcms::StagePtr grid(cmsStageAllocCLut16bit(
        kexlcms::Context(), static_cast<cmsUInt32Number>(job.clutPoints), 3, 3, nullptr));
    cmsStage* clut = grid.get();
    if (!lut || !curves || !grid)
        return nullptr;
    if (!kexlcms::AppendStage(lut, std::move(curves)) || !kexlcms::AppendStage(lut, std::move(grid)))
        return nullptr;
    job.Progress(0);
    if (!cmsStageSampleCLut16bit(clut, SamplerThunk, table.get(), 0))
        return nullptr;
    job.Progress(100);
    return lut;
}

// Whether a reference colour lies beyond the Lab encoding's a* / b* range.
bool ReferenceBeyondLab(const ProfileJob& job)
{
    KEXPatchCollection refs;
    if (!refs.Load(job.reference, job.measurement, kSelectLabRGB))
        return false;
    for (size_t i = 0; i < refs.Patches().size(); ++i) {
        const KEXPatch& p = refs.Patches()[i];
        if (refs.Selected()[i] && (LabExcess(p.lab[1], p.lab[2]) > 0))
            return true;
    }
    return false;
}

int ScannerJob(ProfileJob& job, const std::string& presets, const char* model, const char* comments)
{
    if (!ApplyPresets(job, presets))
        return 0;
    if (model)
        job.model = model;
    if (comments)
        job.description = comments;
    if (job.output.empty()) {
        job.Report("No output profile is named");
        return 0;
    }

    if (!OutputIsNoSheet(job))
        return 0;
    KEXPatchCollection patches;
    if (!LoadSheets(job, patches, job.reference, job.measurement, kSelectLabRGB)
        || !SheetsCanMakeAProfile(job, patches, false))
        return 0;
    Characterisation ch(job, patches);
    // Colorimetric work keeps the device's measured black.
    ch.keepMeasuredBlack = job.intent != 0;
    if (!ch.Characterise(job.intent != 0))
        return 0;
    cmsCIEXYZ wp = job.whitePoint ? *job.whitePoint : ch.white;
    cmsCIEXYZ bp = job.blackPoint ? *job.blackPoint : ch.black;
    ch.ComputeBlackScaling(wp, bp, job.intent == 0);
    ReportCharacterisation(job, ch);

    bool beyondLab = false; // PCS "AUTO" took XYZ for colours the Lab encoding cannot hold
    if (job.pcs == kPcsAuto) {
        job.pcs = (ch.gammaKnown && ch.gamma[0] <= 1.2 && ch.gamma[1] <= 1.2 && ch.gamma[2] <= 1.2) ? kPcsXYZ
                                                                                                    : kPcsLab;
        // Lab clips a* and b* at -128 ... 127.996: XYZ when the reference colours or the table's
        // values reach beyond (the table is tried in Lab without reports first).
        if (job.pcs == kPcsLab && job.clutPoints > 0) {
            beyondLab = ReferenceBeyondLab(job);
            if (!beyondLab) {
                KEXProfilerProgress saved = std::move(job.progress);
                job.progress = nullptr;
                KEXPatchCollection trial;
                std::unique_ptr<Characterisation> table;
                kexlcms::PipelinePtr lut = ScannerTable(job, ch, wp, bp, true, trial, table, nullptr);
                job.progress = std::move(saved);
                job.lastPercent = -1;
                // Nodes far outside the target that the extrapolation takes beyond the encoding
                // are no colours of the device; those next to it are.
                beyondLab = lut && table && (table->clippedNearNodes > 0 || table->clippedPatches > 0);
            }
            if (beyondLab)
                job.pcs = kPcsXYZ;
        }
    }
    const bool lab = job.pcs == kPcsLab;
    const bool matrix = job.verbosity > 0 || job.clutPoints <= 0;

    kexlcms::ProfilePtr profile = matrix
        ? MatrixShaper(wp, ch.primaries, ch.curves)
        : kexlcms::ProfilePtr(cmsCreateProfilePlaceholder(kexlcms::Context()));
    if (!profile) {
        job.Report("No matrix-shaper profile can be made from these primaries and this white point");
        return 0;
    }
    cmsHPROFILE h = profile.get();
    cmsSetProfileVersion(h, 2.1);
    cmsSetDeviceClass(h, cmsSigInputClass);
    cmsSetColorSpace(h, cmsSigRgbData);
    cmsSetPCS(h, lab ? cmsSigLabData : cmsSigXYZData);
    cmsSetHeaderRenderingIntent(h, job.intent == 0 ? INTENT_PERCEPTUAL : INTENT_RELATIVE_COLORIMETRIC);

    if (job.clutPoints > 0) {
        if (beyondLab)
            job.Report("Colours reach beyond the Lab encoding (a*, b* -128 ... 127.996)");
        job.Report(lab ? "PCS is Lab" : "PCS is XYZ");
        job.Report(KexFormat("Reference sheet: %s", job.reference.c_str()));
        job.Report(KexFormat("Measurement sheet: %s", job.measurement.c_str()));
        KEXPatchCollection pcsPatches;
        std::unique_ptr<Characterisation> table;
        kexlcms::PipelinePtr lut = ScannerTable(job, ch, wp, bp, lab, pcsPatches, table, h);
        if (!lut)
            return 0;
        if (lab && (table->clippedPatches > 0 || table->clippedNodes > 0))
            job.Report(
                KexFormat("*** WARNING: Lab clipping: %d patches and %d grid nodes (%d next to the target) "
                          "lie beyond a*, b* -128 ... 127.996, by up to %.1f; PCS \"XYZ\" keeps them",
                    table->clippedPatches, table->clippedNodes, table->clippedNearNodes, table->clipExcess));
        if (!cmsWriteTag(h, cmsSigAToB0Tag, lut.get()))
            return 0;
        // The smooth model's black is the device's own, fitted to its darkest patches; colorimetric
        // work takes it as the black point.
        if (table->Smooth().Valid() && job.intent != 0 && !job.blackPoint) {
            auto b = table->ModelBlack();
            bp = { b[0] / 100.0, b[1] / 100.0, b[2] / 100.0 };
        }
    } else if (job.verbosity > 1) {
        KEXPatchCollection xyzPatches;
        // The matrix-shaper profile is complete without its target; it is written without one,
        // but not silently.
        if (!xyzPatches.Load(job.reference, job.measurement, kSelectXYZRGB)
            || !EmbedMeasurement(h, job, xyzPatches))
            job.Report("The measurement cannot be embedded; the profile is written without it");
    }

    WriteCommonTags(h, job, wp, bp);
    return SaveOrReport(h, job);
}

// The monitor's lookup tables (with USECIECAM): built from the same curves, white point and
// primaries as its matrix-shaper tags, so both describe one display. A2B0 linearises with the
// display curves joined with a cube root (near-uniform in L*), then a grid samples the
// matrix-shaper model into Lab; B2A0 samples the model's inverse over a Lab grid.
struct MonitorModel {
    kexlcms::TransformPtr toLab, fromLab;
    kexlcms::ToneCurvePtr cube; // y = x^3, the inverse of the cube root in the prelinearisation
    kexlcms::ToneCurvePtr curves[3];
    kexlcms::ToneCurvePtr inverse[3];
};

int MonitorA2B(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    auto* m = static_cast<MonitorModel*>(cargo);
    // The node holds cube roots of the linear channel values; the model takes device values.
    double dev[3];
    for (int k = 0; k < 3; ++k) {
        double lin = std::pow(in[k] / 65535.0, 3.0);
        dev[k] = cmsEvalToneCurveFloat(m->inverse[k].get(), static_cast<cmsFloat32Number>(lin));
    }
    double lab[3];
    cmsDoTransform(m->toLab.get(), dev, lab, 1);
    cmsCIELab l { std::clamp(lab[0], 0.0, 100.0), std::clamp(lab[1], -128.0, 127.9961),
        std::clamp(lab[2], -128.0, 127.9961) };
    cmsFloat2LabEncodedV2(out, &l);
    return TRUE;
}

int MonitorB2A(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    auto* m = static_cast<MonitorModel*>(cargo);
    cmsCIELab l;
    cmsLabEncoded2FloatV2(&l, in);
    double lab[3] = { l.L, l.a, l.b };
    double rgb[3];
    cmsDoTransform(m->fromLab.get(), lab, rgb, 1);
    for (int k = 0; k < 3; ++k)
        out[k] = static_cast<cmsUInt16Number>(std::lround(std::clamp(rgb[k], 0.0, 1.0) * 65535.0));
    return TRUE;
}

bool MonitorTables(cmsHPROFILE h, const ProfileJob& job, kexlcms::ToneCurvePtr const curves[3])
{
    MonitorModel m;
    kexlcms::ProfilePtr lab(cmsCreateLab4ProfileTHR(kexlcms::Context(), nullptr));
    // The model is the profile itself as built so far (matrix-shaper tags only).
    m.toLab.reset(cmsCreateTransformTHR(kexlcms::Context(), h, TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL,
        INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
    m.fromLab.reset(cmsCreateTransformTHR(kexlcms::Context(), lab.get(), TYPE_Lab_DBL, h, TYPE_RGB_DBL,
        INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
    if (!m.toLab || !m.fromLab)
        return false;
    kexlcms::ToneCurvePtr cube(cmsBuildGamma(kexlcms::Context(), 3.0));
    cmsToneCurve* pre[3];
    kexlcms::ToneCurvePtr joined[3];
    // CLUTPOINTS 0 or less asks for no grid of the scanner's kind; the display's tables still need
    // one, and with 2 points (as it was) they missed the model by 20 dE: the default is used.
    const int points = job.clutPoints > 0 ? std::max(job.clutPoints, 2) : 17;
    for (int k = 0; k < 3; ++k) {
        m.inverse[k].reset(cmsReverseToneCurve(curves[k].get()));
        if (!m.inverse[k])
            return false;
        kexlcms::ToneCurvePtr j(cmsJoinToneCurve(
            kexlcms::Context(), curves[k].get(), cube.get(), static_cast<cmsUInt32Number>(job.prelinPoints)));
        if (!j)
            return false;
        joined[k] = Tabulate(j.get(), job.prelinPoints);
        pre[k] = joined[k].get();
    }
    kexlcms::PipelinePtr a2b(cmsPipelineAlloc(kexlcms::Context(), 3, 3));
    kexlcms::StagePtr c1(cmsStageAllocToneCurves(kexlcms::Context(), 3, pre));
    kexlcms::StagePtr g1(
        cmsStageAllocCLut16bit(kexlcms::Context(), static_cast<cmsUInt32Number>(points), 3, 3, nullptr));
    cmsStage* a2bGrid = g1.get();
    if (!a2b || !c1 || !g1)
        return false;
    if (!kexlcms::AppendStage(a2b, std::move(c1)) || !kexlcms::AppendStage(a2b, std::move(g1)))
        return false;
    if (!cmsStageSampleCLut16bit(a2bGrid, MonitorA2B, &m, 0))
        return false;

    kexlcms::PipelinePtr b2a(cmsPipelineAlloc(kexlcms::Context(), 3, 3));
    kexlcms::StagePtr g2(
        cmsStageAllocCLut16bit(kexlcms::Context(), static_cast<cmsUInt32Number>(points), 3, 3, nullptr));
    cmsStage* b2aGrid = g2.get();
    if (!b2a || !g2)
        return false;
    if (!kexlcms::AppendStage(b2a, std::move(g2)))
        return false;
    if (!cmsStageSampleCLut16bit(b2aGrid, MonitorB2A, &m, 0))
        return false;
    return cmsWriteTag(h, cmsSigAToB0Tag, a2b.get()) && cmsWriteTag(h, cmsSigBToA0Tag, b2a.get());
}

int MonitorJob(ProfileJob& job, const char* presets)
{
    if (job.measurement.empty() || job.output.empty()) {
        job.Report(job.measurement.empty() ? "No measurement sheet is named" : "No output profile is named");
        return 0;
    }
    job.Report(KexFormat("Measurement sheet: %s", job.measurement.c_str()));
    if (!OutputIsNoSheet(job))
        return 0;
    KEXPatchCollection patches;
    if (!LoadSheets(job, patches, "", job.measurement, kSelectXYZRGB)
        || !SheetsCanMakeAProfile(job, patches, true))
        return 0;
    Characterisation ch(job, patches);
    ch.displayCurves = true;
    if (!ch.Characterise(true))
        return 0;
    // Presets come after the characterisation: the curves use the default entry count.
    if (presets && !ApplyPresets(job, presets))
        return 0;
    cmsCIEXYZ wp = job.whitePoint ? *job.whitePoint : ch.white;
    cmsCIEXYZ bp = job.blackPoint ? *job.blackPoint : ch.black;
    job.Report(KexFormat("XYZ of white (%2.2f, %2.2f, %2.2f)", wp.X, wp.Y, wp.Z));
    job.Report(KexFormat("xy of Primaries: [Red: %2.2f, %2.2f] [Green: %2.2f, %2.2f] [Blue: %2.2f, %2.2f]",
        ch.primaries.Red.x, ch.primaries.Red.y, ch.primaries.Green.x, ch.primaries.Green.y,
        ch.primaries.Blue.x, ch.primaries.Blue.y));

    kexlcms::ProfilePtr profile = MatrixShaper(wp, ch.primaries, ch.curves);
    if (!profile) {
        job.Report("No matrix-shaper profile can be made from these primaries and this white point");
        return 0;
    }
    cmsHPROFILE h = profile.get();
    cmsSetProfileVersion(h, 2.1);
    cmsSetDeviceClass(h, cmsSigDisplayClass);
    cmsSetPCS(h, job.useCiecam ? cmsSigLabData : cmsSigXYZData);
    if (job.useCiecam && !MonitorTables(h, job, ch.curves))
        return 0;
    WriteCommonTags(h, job, wp, bp);
    if (job.verbosity > 1) {
        KEXPatchCollection original;
        if (!original.Load("", job.measurement, kSelectXYZRGB) || !EmbedMeasurement(h, job, original))
            job.Report("The measurement cannot be embedded; the profile is written without it");
    }
    return SaveOrReport(h, job);
}

} // namespace

} // namespace kexengine

int BuildScannerProfile(const std::string& measurement, const std::string& reference,
    const std::string& preset, const std::string& output, const char* model, const char* comments,
    const KEXProfilerProgress& progress, KEXFitModel fitModel)
{
    using namespace kexengine;
    try {
        kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
        ProfileJob job;
        job.measurement = measurement;
        job.reference = reference;
        job.output = output;
        job.preset = preset;
        job.description = "unknown scanner";
        job.copyright = "copyright (c)";
        job.progress = progress;
        job.fitModel = fitModel;
        return ScannerJob(job, preset, model, comments);
    } catch (...) {
        return 0;
    }
}

int BuildMonitorProfile(const std::string& measurement, const char* preset, const std::string& output,
    const char* model, const char* description, const KEXProfilerProgress& progress)
{
    using namespace kexengine;
    try {
        kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
        ProfileJob job;
        job.measurement = measurement;
        job.output = output;
        job.preset = preset ? preset : "";
        job.deviceClass = cmsSigDisplayClass;
        job.model = model && *model ? model : "(unknown)";
        job.description = description && *description ? description : "unknown monitor";
        job.copyright = "No copyright, use freely";
        job.progress = progress;
        return MonitorJob(job, preset);
    } catch (...) {
        return 0;
    }
}
