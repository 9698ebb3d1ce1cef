#include "engine/internal/presets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "colour/kexlcms.h"
#include "foundation/kexerror.h"
#include "measurements/kexit8.h"
#include "platform/kexplat.h"

namespace kexengine {

namespace {

// Caps on preset values that size memory or time: a lut16 table holds at most 4096 curve entries,
// and a 65-point grid (275 thousand nodes) is already far beyond what a target of a few hundred
// patches can support.
constexpr int kMaxClutPoints = 65;
constexpr int kMaxPrelinPoints = 4096;

bool Same(const char* a, const char* b)
{
    return strcasecmp(a, b) == 0;
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool ParseInt(const char* s, int& out)
{
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || !std::isfinite(v))
        return false;
    out = static_cast<int>(std::clamp(v, -1e9, 1e9));
    return true;
}

bool ParseReal(const char* s, double& out)
{
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

std::string DirectoryOf(const std::string& path)
{
    std::string p = kexplat::NormalizeSlashes(path);
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// WHITEPOINT / BLACKPOINT: "D50" or one text holding three reals; values all above 2 are
// percentages.
bool ParsePoint(const char* s, cmsCIEXYZ& out)
{
    if (Same(Trim(s).c_str(), "D50")) {
        out = *cmsD50_XYZ();
        return true;
    }
    double v[3];
    char tail;
    if (std::sscanf(s, "%lf %lf %lf %c", &v[0], &v[1], &v[2], &tail) != 3)
        return false;
    for (double x : v)
        if (!std::isfinite(x) || x < 0)
            return false;
    if (v[0] > 2 && v[1] > 2 && v[2] > 2)
        for (double& x : v)
            x /= 100.0;
    out = { v[0], v[1], v[2] };
    return true;
}

// Whether every component of an XYZ (0 ... 1 scale) fits the profile's XYZ encoding (below 2).
bool InEncoding(const cmsCIEXYZ& p)
{
    return p.X <= 2.0 && p.Y <= 2.0 && p.Z <= 2.0;
}

// Applies one preset in the fixed keyword order. False (with a report) on a refused value.
bool ApplyPreset(ProfileJob& job, cmsHANDLE it8)
{
    auto get = [&](const char* key) -> const char* { return cmsIT8GetProperty(it8, key); };
    const char* v;
    // A number keyword whose value is no number is a preset error, not a value to pass over
    // silently (the job would go on with its default and report success).
    auto integer = [&](const char* key, int& dest) {
        if (!(v = get(key)) || ParseInt(v, dest))
            return true;
        job.Report(KexFormat("%s is not a number: %s", key, v));
        return false;
    };
    if (!integer("CLUTPOINTS", job.clutPoints) || !integer("PROFILEVERBOSITY", job.verbosity)
        || !integer("LOCALCONVERGENCE", job.localConvergence) || !integer("USECIECAM", job.useCiecam))
        return false;
    if ((v = get("SURROUND"))) {
        static const std::pair<const char*, int> kSurround[]
            = { { "AVERAGE", 1 }, { "AVERAGE_4", 0 }, { "DIM", 2 }, { "DARK", 3 }, { "CUTSHEET", 4 } };
        for (const auto& [name, code] : kSurround)
            if (Same(v, name))
                job.surround = code;
    }
    // The viewing conditions divide by both (a zero gave non-finite colours, which the table
    // then silently left unadapted).
    for (auto [key, dest] : { std::pair<const char*, double*> { "Yb", &job.yb }, { "La", &job.la } }) {
        if (!(v = get(key)))
            continue;
        double x = 0;
        if (!ParseReal(v, x) || !(x > 0)) {
            job.Report(KexFormat("%s must be a positive number: %s", key, v));
            return false;
        }
        *dest = x;
    }
    if ((v = get("MANUFACTURER")))
        job.manufacturer = v;
    if ((v = get("MODEL")))
        job.model = v;
    if ((v = get("DESCRIPTION")))
        job.description = v;
    if ((v = get("COPYRIGHT")))
        job.copyright = v;
    if ((v = get("ICCPROFILE"))) {
        // A preset may rename the output, but only within the output's own directory: a path
        // from a preset file must not choose where the engine writes.
        std::string name = v;
        bool bare = !name.empty() && name.find('/') == std::string::npos
            && name.find('\\') == std::string::npos && name != "." && name != ".."
            && name.find(':') == std::string::npos;
        if (!bare) {
            job.Report(KexFormat("ICCPROFILE must be a file name without a directory: %s", name.c_str()));
            return false;
        }
        job.output = DirectoryOf(job.output) + name;
    }
    cmsCIEXYZ point;
    if ((v = get("WHITEPOINT"))) {
        if (!ParsePoint(v, point)) {
            job.Report(KexFormat("WHITEPOINT is not \"D50\" or a quoted triple: %s", v));
            return false;
        }
        // Colours are taken to D50 by dividing by the white: a white without a positive value in
        // every component gave a grey table and a success, one far above the illuminant (beyond
        // the 2.0 that the table's encoding holds) a table whose white was black.
        if (!(point.X > 0 && point.Y > 0 && point.Z > 0) || !InEncoding(point)) {
            job.Report(KexFormat("WHITEPOINT must be positive and at most 2 (200 %%) in X, Y and Z: %s", v));
            return false;
        }
        job.whitePoint = point;
    }
    if ((v = get("BLACKPOINT"))) {
        if (!ParsePoint(v, point)) {
            job.Report(KexFormat("BLACKPOINT is not \"D50\" or a quoted triple: %s", v));
            return false;
        }
        if (!InEncoding(point)) {
            job.Report(KexFormat("BLACKPOINT must be at most 2 (200 %%) in X, Y and Z: %s", v));
            return false;
        }
        job.blackPoint = point;
    }
    if ((v = get("PCS"))) {
        if (Same(v, "XYZ"))
            job.pcs = kPcsXYZ;
        else if (Same(v, "LAB"))
            job.pcs = kPcsLab;
        else if (Same(v, "AUTO"))
            job.pcs = kPcsAuto;
    }
    if (job.clutPoints <= 0)
        job.pcs = kPcsXYZ;
    if (!integer("PRELINEARIZATIONPOINTS", job.prelinPoints))
        return false;
    if ((v = get("INTENT")))
        job.intent = Same(v, "PERCEPTUAL") ? 0 : 1;
    if ((v = get("FITMODEL"))) {
        if (Same(v, "SMOOTH"))
            job.fitModel = KEXFitModel::Smooth;
        else if (Same(v, "REGRESSION"))
            job.fitModel = KEXFitModel::Regression;
        else {
            job.Report(KexFormat("FITMODEL is not \"REGRESSION\" or \"SMOOTH\": %s", v));
            return false;
        }
    }

    job.prelinPoints = std::clamp(job.prelinPoints, 2, kMaxPrelinPoints);
    if (job.clutPoints > 0)
        job.clutPoints = std::clamp(job.clutPoints, 2, kMaxClutPoints);
    return true;
}

} // namespace

bool ApplyPresets(ProfileJob& job, const std::string& presets)
{
    if (presets.empty())
        return true;
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    if (presets.find('\n') != std::string::npos) {
        // The IT8 facility refuses what the colour library's reader would mishandle.
        std::unique_ptr<KEXIT8Data> it8 = KEXIT8Data::LoadMemory(presets.data(), presets.size());
        if (!it8) {
            job.Report("The preset text cannot be read");
            return false;
        }
        return ApplyPreset(job, it8->Handle());
    }
    size_t start = 0;
    while (start <= presets.size()) {
        size_t comma = presets.find(',', start);
        std::string name
            = Trim(presets.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? presets.size() + 1 : comma + 1;
        if (name.empty())
            continue;
        std::unique_ptr<KEXIT8Data> it8 = KEXIT8Data::LoadFile(name);
        if (!it8) {
            job.Report(KexFormat("Preset cannot be read: %s", name.c_str()));
            return false;
        }
        if (!ApplyPreset(job, it8->Handle()))
            return false;
    }
    return true;
}

} // namespace kexengine
