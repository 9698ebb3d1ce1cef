// `kex profile scanner|monitor`: builds an input profile from a scanned target's measurement and
// the target's reference, or a display profile from colorimeter measurements, printing the
// engine's reports and a progress bar.
#include <ostream>
#include <string>

#include "engine/kexengine.h"
#include "foundation/kexatomicfile.h"
#include "kexcli.h"

namespace {

struct ProfileOptions {
    std::string measurement, reference, preset, output, model, description;
    std::string fit = "smooth";
    bool force = false;
};

// The warning of a scanner build whose target contradicts itself.
constexpr const char* kInconsistence = "Inconsistence found";

// The engine's reports: informational texts as lines (unless quiet), percentages on the bar.
// The last informational text is kept in `last`: when the build fails it says why.
KEXProfilerProgress Reporter(kexcli::Context& ctx, const char* label, std::string& last, bool& inconsistent,
    const std::string& staged, const std::string& output)
{
    return [&ctx, label, &last, &inconsistent, staged, output, started = false](
               const std::string& text, int low, int high, int value) mutable {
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
        // The engine writes the staged file; the user named the output.
        for (size_t at; !staged.empty() && (at = line.find(staged)) != std::string::npos;)
            line.replace(at, staged.size(), output);
        if (line.find(kInconsistence) != std::string::npos)
            inconsistent = true;
        // A line is shown once the next one comes: the last one may be the failure, which is
        // said once, as the error.
        if (!last.empty() && !ctx.quiet) {
            if (started) {
                ctx.Progress().Finish();
                started = false;
            }
            ctx.out << last << "\n";
        }
        last = line;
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
    scanner->add_flag("--force", opt->force, "Write the profile even when the target is found inconsistent");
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
        for (const std::string* sheet : { &opt->measurement, &opt->reference }) {
            if ((scanner->parsed() || sheet == &opt->measurement) && kexcli::SameFile(opt->output, *sheet)) {
                ctx.err << "kex: no profile was built: the output profile " << opt->output << " is the sheet "
                        << *sheet << "\n";
                return 1;
            }
        }
        int ok;
        std::string last;
        bool inconsistent = false;
        // The profile is built beside the output and takes its place only when it is sound: a
        // scanner target found inconsistent leaves an existing profile as it was.
        AtomicFile staged = SaveAtomically(opt->output);
        if (!staged) {
            ctx.err << "kex: no profile was built: The profile cannot be written: " << opt->output << ": "
                    << staged.ErrorText() << "\n";
            return 1;
        }
        const std::string building = staged.TempPath();
        if (scanner->parsed())
            ok = BuildScannerProfile(opt->measurement, opt->reference, opt->preset, building, model,
                description, Reporter(ctx, "profile", last, inconsistent, building, opt->output),
                opt->fit == "regression" ? KEXFitModel::Regression : KEXFitModel::Smooth);
        else
            ok = BuildMonitorProfile(opt->measurement, opt->preset.empty() ? nullptr : opt->preset.c_str(),
                building, model, description,
                Reporter(ctx, "profile", last, inconsistent, building, opt->output));
        ctx.Progress().Finish();
        if (ok && inconsistent && !opt->force) {
            ctx.err << "kex: no profile was built: the target was found inconsistent (" << kInconsistence
                    << "); --force writes the profile anyway\n";
            return 1;
        }
        if (ok && !staged.Commit()) {
            ctx.err << "kex: no profile was built: The profile cannot be written: " << opt->output << ": "
                    << staged.ErrorText() << "\n";
            return 1;
        }
        if (!ok) {
            ctx.err << "kex: no profile was built" << (last.empty() ? "" : ": " + last) << "\n";
            return 1;
        }
        if (!ctx.quiet && !last.empty())
            ctx.out << last << "\n";
        if (!ctx.quiet)
            ctx.out << "Wrote " << opt->output << "\n";
        return 0;
    };
}

kexcli::Registration registration { { "profile", "Build scanner or monitor profiles from measurements", 60,
    SetupProfile } };

} // namespace
