// `kex check`: how well an input profile reproduces a measured target, written as an IT8 report
// ("LCMS_ERROR_REPORT") and summarised on the standard output.
#include <cstdio>
#include <ostream>
#include <string>

#include "kexcli.h"
#include "profiling/kexcheck.h"
#include "profiling/kexdemap.h"

namespace {

struct CheckOptions {
    std::string profile, measurement, reference, report, picture, chart;
    std::string intent = "absolute";
};

kexcli::Runner SetupCheck(CLI::App& sub, kexcli::Context& ctx)
{
    // Shared ownership because the options hold references to these strings and the runner reads
    // them after this function has returned; a local struct would leave both dangling.
    auto opt = std::make_shared<CheckOptions>();
    sub.add_option("--profile", opt->profile, "Input profile to check")->required();
    sub.add_option("--measurement", opt->measurement, "Measurement sheet (device RGB per patch)");
    sub.add_option("--reference", opt->reference, "Reference sheet of the target (Lab or XYZ)");
    sub.add_option("--report", opt->report, "Report to write (IT8)")->required();
    sub.add_option("--picture", opt->picture, "Also draw the error map of the patches (PNG)");
    sub.add_option("--chart", opt->chart, "Chart template (.itx) placing the patches on the map");
    sub.add_option("--intent", opt->intent,
           "How the profile converts: absolute (the default) or relative (for a reference relative to "
           "the device's white, adapted to D50)")
        ->check(CLI::IsMember({ "absolute", "relative" }));
    return [&ctx, opt]() {
        // Has to come before CheckProfile, since a report or picture path that clashes with an
        // input could otherwise overwrite that input.
        const std::string clash
            = kexcli::OutputClash({ { "report", opt->report }, { "picture", opt->picture } },
                { { "profile", opt->profile }, { "measurement", opt->measurement },
                    { "reference", opt->reference }, { "chart", opt->chart } });
        if (!clash.empty()) {
            ctx.err << "kex check: no report was written: " << clash << "\n";
            return 1;
        }
        KEXCheckSummary s;
        int ok = CheckProfile(
            opt->profile, opt->measurement, opt->reference, opt->report, &s, opt->intent == "relative");
        // Printed before ok is tested, so the notes of a failed check are shown as well.
        for (const std::string& note : s.notes)
            ctx.err << "kex check: " << note << "\n";
        if (!ok) {
            ctx.err << "kex: no report was written" << (s.failure.empty() ? "" : ": " + s.failure) << "\n";
            return 1;
        }
        if (!ctx.quiet) {
            // snprintf cuts an overlong line to 255 characters and a terminator, so extreme values
            // cannot overrun the buffer.
            char line[256];
            std::snprintf(line, sizeof line,
                "%d patches: dE76 mean %.2f max %.2f min %.2f std %.2f; dE2000 mean %.2f max %.2f\n",
                s.patches, s.meanDE, s.maxDE, s.minDE, s.stdDE, s.meanDE2000, s.maxDE2000);
            ctx.out << line;
        }
        if (!opt->picture.empty()) {
            KEXErrorMapSummary m;
            std::string why;
            // A failure here still returns 1, although the report is already written and its
            // summary may have been printed.
            if (!DrawErrorMap(opt->report, opt->chart, opt->picture, &m, &why)) {
                ctx.err << "kex: " << why << "\n";
                return 1;
            }
            if (!ctx.quiet)
                ctx.out << "error map: " << opt->picture << " (" << m.width << " x " << m.height << ", "
                        << m.patches << " patches"
                        << (m.missing ? ", " + std::to_string(m.missing) + " missing" : "") << ")\n";
        }
        return 0;
    };
}

kexcli::Registration registration { { "check", "Check an input profile against a measured target", 61,
    SetupCheck } };

} // namespace
