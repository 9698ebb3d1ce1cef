// `kex profile scanner|monitor`: builds an input profile from a scanned target's measurement and
// the target's reference, or a display profile from colorimeter measurements, printing the
// engine's reports and a progress bar.
#include <ostream>
#include <string>

#include "engine/kexengine.h"
#include "kexcli.h"

namespace {

struct ProfileOptions {
    std::string measurement, reference, preset, output, model, description;
    std::string fit = "smooth";
};

// The engine's reports: informational texts as lines (unless quiet), percentages on the bar.
// The last informational text is kept in `last`: when the build fails it says why.
KEXProfilerProgress Reporter(kexcli::Context& ctx, const char* label, std::string& last)
{
    return
        [&ctx, label, &last, started = false](const std::string& text, int low, int high, int value) mutable {
            if (text.empty() && low == 0 && high == 100) {
                if (!started) {
                    ctx.Progress().Start(label);
                    started = true;
                }
                ctx.Progress().Update(value / 100.0);
                if (value >= 100) {
                    ctx.Progress().Finish();
                    started = false;
                }
                return;
            }
            if (text == "Trying regression")
                return;
            std::string line = text;
            while (!line.empty() && line.back() == '\n')
                line.pop_back();
            last = line;
            if (ctx.quiet)
                return;
            if (started) {
                ctx.Progress().Finish();
                started = false;
            }
            ctx.out << line << "\n";
        };
}

kexcli::Runner SetupProfile(CLI::App& sub, kexcli::Context& ctx)
{
    auto opt = std::make_shared<ProfileOptions>();
    sub.require_subcommand(1, 1);
    CLI::App* scanner = sub.add_subcommand("scanner", "Build an input profile from a scanned target");
    scanner->add_option("--measurement", opt->measurement, "Measurement sheet (device RGB per patch)")
        ->required();
    scanner->add_option("--reference", opt->reference, "Reference sheet of the target (Lab or XYZ)")
        ->required();
    scanner->add_option("--preset", opt->preset, "Preset files, comma-separated");
    scanner->add_option("--model", opt->model, "Model text of the profile");
    scanner->add_option("--description", opt->description, "Description of the profile");
    scanner->add_option("-o,--output", opt->output, "Profile to write")->required();
    scanner
        ->add_option("--fit", opt->fit,
            "Table model unless a preset's FITMODEL chooses: smooth (a smooth fit over the whole grid) or "
            "regression (the polynomial regressions of SCANNERPROFILER)")
        ->check(CLI::IsMember({ "smooth", "regression" }))
        ->capture_default_str();
    CLI::App* monitor
        = sub.add_subcommand("monitor", "Build a display profile from colorimeter measurements");
    monitor->add_option("--measurement", opt->measurement, "Measurement sheet (RGB and XYZ per patch)")
        ->required();
    monitor->add_option("--preset", opt->preset, "Preset files, comma-separated");
    monitor->add_option("--model", opt->model, "Model text of the profile");
    monitor->add_option("--description", opt->description, "Description of the profile");
    monitor->add_option("-o,--output", opt->output, "Profile to write")->required();

    return [&ctx, opt, scanner]() {
        const char* model = opt->model.empty() ? nullptr : opt->model.c_str();
        const char* description = opt->description.empty() ? nullptr : opt->description.c_str();
        int ok;
        std::string last;
        if (scanner->parsed())
            ok = BuildScannerProfile(opt->measurement, opt->reference, opt->preset, opt->output, model,
                description, Reporter(ctx, "profile", last),
                opt->fit == "regression" ? KEXFitModel::Regression : KEXFitModel::Smooth);
        else
            ok = BuildMonitorProfile(opt->measurement, opt->preset.empty() ? nullptr : opt->preset.c_str(),
                opt->output, model, description, Reporter(ctx, "profile", last));
        ctx.Progress().Finish();
        if (!ok) {
            ctx.err << "kex profile: no profile was built" << (last.empty() ? "" : ": " + last) << "\n";
            return 1;
        }
        if (!ctx.quiet)
            ctx.out << "Wrote " << opt->output << "\n";
        return 0;
    };
}

kexcli::Registration registration { { "profile", "Build scanner or monitor profiles from measurements", 60,
    SetupProfile } };

} // namespace
