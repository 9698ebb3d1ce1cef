#include "profiling/kexcheck.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "colour/kexcatalog.h"
#include "colour/kexlcms.h"
#include "engine/kexpatches.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "measurements/kexit8.h"
#include "platform/kexplat.h"

namespace {

using kexengine::KEXPatchCollection;

constexpr const char* kFields[15]
    = { "SAMPLE_ID", "LAB_DE", "LAB_DE_94", "LAB_DE_CMC", "LAB_DE_2000", "RGB_R", "RGB_G", "RGB_B", "LAB_L",
          "LAB_A", "LAB_B", "REF_LAB_L", "REF_LAB_A", "REF_LAB_B", "CHI_SQD_PAR" };

// Profiles larger than this are not input profiles anyone checks (a 65-point table is 1.6 MB).
constexpr uint64_t kMaxProfileBytes = uint64_t { 64 } << 20;

// The sheet's name, with the system's reason when it cannot be opened.
std::string WithReason(const std::string& path)
{
    const std::string why = FileOpenFailure(path);
    return why.empty() ? path : path + ": " + why;
}

// Opens the profile from its bytes: only a regular file is read, and it is opened without
// waiting, so a FIFO or a device in its place is refused at once instead of blocking the check.
kexlcms::ProfilePtr OpenProfile(const std::string& name)
{
    std::string bytes;
    if (ReadRegularFile(name, kMaxProfileBytes, bytes) != ReadResult::Ok)
        return nullptr;
    return kexlcms::ProfilePtr(cmsOpenProfileFromMemTHR(
        kexlcms::Context(), bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
}

// The embedded characterisation target as text, or "".
std::string TargetText(cmsHPROFILE h)
{
    if (!cmsIsTag(h, cmsSigCharTargetTag))
        return "";
    auto* mlu = static_cast<cmsMLU*>(cmsReadTag(h, cmsSigCharTargetTag));
    if (!mlu)
        return "";
    cmsUInt32Number size = cmsMLUgetASCII(mlu, cmsNoLanguage, cmsNoCountry, nullptr, 0);
    if (size == 0)
        return "";
    std::string text(size, '\0');
    cmsMLUgetASCII(mlu, cmsNoLanguage, cmsNoCountry, text.data(), size);
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// Saves through the IT8 facility: the colour library's writer leaves data values unquoted, so a
// patch named "1A" came back from the report as other names and values; the facility quotes
// them, checks that the text loads back, and replaces the target through a temporary name beside
// it, so that a failed write leaves neither a partial report nor a success.
bool SaveReport(cmsHANDLE it8, const std::string& path)
{
    cmsUInt32Number bytes = 0;
    if (!cmsIT8SaveToMem(it8, nullptr, &bytes) || bytes == 0)
        return false;
    std::string text(bytes, '\0');
    if (!cmsIT8SaveToMem(it8, text.data(), &bytes))
        return false;
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    std::unique_ptr<KEXIT8Data> report = KEXIT8Data::LoadMemory(text.data(), text.size());
    return report && report->Save(path);
}

} // namespace

int CheckProfile(const std::string& profile, const std::string& measurement, const std::string& reference,
    const std::string& report, KEXCheckSummary* summary, bool relative)
{
    KEXCheckSummary unused;
    KEXCheckSummary& result = summary ? *summary : unused;
    result = KEXCheckSummary {};
    auto fail = [&](const std::string& why) {
        result.failure = why;
        return 0;
    };
    try {
        // Sums for the statistics, fresh for every check.
        double sum = 0, sum2 = 0, maxDe = 0, minDe = 1e10, sum2000 = 0, max2000 = 0;
        int n = 0;

        kexlcms::ProfilePtr h;
        {
            kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
            h = OpenProfile(profile);
        }
        if (!h)
            return fail(KexFormat("The profile cannot be read: %s: %s", profile.c_str(),
                ProfileFileFailureReason(profile).c_str()));

        KEXPatchCollection patches;
        std::string originator;
        std::string unread; // the sheets left out, for the reason of a failure
        if (!reference.empty() || !measurement.empty()) {
            originator = KexFormat("%s, %s", reference.c_str(), measurement.c_str());
            patches.Clear();
            // A sheet that cannot be read leaves its patches out; the check goes on with the rest.
            if (!reference.empty() && !patches.AddSheetFile(reference))
                unread
                    += KexFormat(" (the reference sheet cannot be read: %s)", WithReason(reference).c_str());
            if (!measurement.empty() && !patches.AddSheetFile(measurement))
                unread += patches.Problem().empty()
                    ? KexFormat(
                        " (the measurement sheet cannot be read: %s)", WithReason(measurement).c_str())
                    : KexFormat(" (the measurement sheet cannot be paired with the reference sheet: %s)",
                        patches.Problem().c_str());
            result.notes = patches.Notes();
            patches.Finish();
            patches.Select(kexengine::kSelectXYZRGB);
        } else {
            std::string target = TargetText(h.get());
            if (target.empty()) {
                kexlcms::ReportError("No measurements available");
                return fail("No measurements available");
            }
            originator = profile;
            patches.LoadText(target, kexengine::kSelectXYZRGB);
        }
        if (patches.SelectedCount() == 0) {
            // Statistics of no patch mean nothing: a report would claim a check that did not happen.
            if (reference.empty() && measurement.empty()) {
                kexlcms::ReportError("No measurements available");
                return fail("No measurements available" + unread);
            }
            // Sheets were given: the cause is in them, not a missing embedded target.
            std::string why = "No usable patch in the sheets: none has both RGB and XYZ values";
            if (reference.empty())
                why += " (no reference sheet given)";
            if (measurement.empty())
                why += " (no measurement sheet given)";
            why += unread;
            kexlcms::ReportError(why);
            return fail(why);
        }

        kexlcms::IT8Ptr it8(cmsIT8Alloc(kexlcms::Context()));
        kexlcms::ProfilePtr lab(cmsCreateLab4ProfileTHR(kexlcms::Context(), nullptr));
        if (!it8 || !lab)
            return fail("Out of memory");
        kexlcms::TransformPtr xform(
            cmsCreateTransformTHR(kexlcms::Context(), h.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL,
                relative ? INTENT_RELATIVE_COLORIMETRIC : INTENT_ABSOLUTE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE));
        if (!xform)
            return fail(KexFormat("The profile cannot convert RGB to L*a*b*: %s", profile.c_str()));
        cmsHANDLE r = it8.get();
        cmsIT8SetSheetType(r, "LCMS_ERROR_REPORT");
        cmsIT8SetPropertyStr(r, "ORIGINATOR", kexengine::HeaderValue(originator).c_str());
        cmsIT8SetPropertyDbl(r, "NUMBER_OF_FIELDS", 15);
        for (int i = 0; i < 15; ++i)
            cmsIT8SetDataFormat(r, i, kFields[i]);
        const int sets = static_cast<int>(patches.SelectedCount());
        cmsIT8SetPropertyDbl(r, "NUMBER_OF_SETS", sets);

        int row = 0;
        const auto& list = patches.Patches();
        for (size_t i = 0; i < list.size(); ++i) {
            if (!patches.Selected()[i])
                continue;
            const auto& p = list[i];
            double rgb[3] = { p.colorant[0] / 255.0, p.colorant[1] / 255.0, p.colorant[2] / 255.0 };
            double out[3];
            cmsDoTransform(xform.get(), rgb, out, 1);
            cmsCIELab computed { out[0], out[1], out[2] };
            cmsCIELab ref { p.lab[0], p.lab[1], p.lab[2] };
            double de = cmsDeltaE(&ref, &computed);
            double de94 = cmsCIE94DeltaE(&ref, &computed);
            double cmc = cmsCMCdeltaE(&ref, &computed, 2.0, 1.0);
            double de2000 = cmsCIE2000DeltaE(&ref, &computed, 1.0, 1.0, 1.0);
            sum += de;
            sum2 += de * de;
            ++n;
            maxDe = std::max(maxDe, de);
            minDe = std::min(minDe, de);
            sum2000 += de2000;
            max2000 = std::max(max2000, de2000);

            const double values[14] = { de, de94, cmc, de2000, p.colorant[0], p.colorant[1], p.colorant[2],
                out[0], out[1], out[2], p.lab[0], p.lab[1], p.lab[2], p.chiSq };
            cmsIT8SetDataRowCol(r, row, 0, p.name.c_str());
            for (int c = 0; c < 14; ++c)
                cmsIT8SetDataRowColDbl(r, row, c + 1, values[c]);
            ++row;
        }

        double mean = sum / n;
        // The sample standard deviation needs two patches; rounding can make the variance a tiny
        // negative number, which must not reach the square root.
        double std = 0.0;
        if (n >= 2)
            std = std::sqrt(std::max(0.0, (n * sum2 - sum * sum) / (static_cast<double>(n) * (n - 1))));
        cmsIT8SetPropertyDbl(r, "MEAN_DE", mean);
        cmsIT8SetPropertyDbl(r, "MAX_DE", maxDe);
        cmsIT8SetPropertyDbl(r, "MIN_DE", minDe);
        cmsIT8SetPropertyDbl(r, "STD_DE", std);
        cmsIT8SetPropertyDbl(r, "TARGET_DE_MEAN", 0.0);
        cmsIT8SetPropertyDbl(r, "TARGET_DE_MAX", 0.0);

        result.patches = n;
        result.meanDE = mean;
        result.maxDE = maxDe;
        result.minDE = minDe;
        result.stdDE = std;
        result.meanDE2000 = sum2000 / n;
        result.maxDE2000 = max2000;
        if (!SaveReport(r, report))
            return fail(KexFormat("The report cannot be written: %s", report.c_str()));
        return 1;
    } catch (...) {
        return fail("The check failed");
    }
}
