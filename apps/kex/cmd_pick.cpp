// `kex pick`: reads the patches of a scanned chart through a template and writes the measurement
// set that `kex profile scanner` takes, without a window: the grid is given by its corners (or is
// the picker's first grid), the figures and verdict of the picker are printed, and a misplaced
// grid or a patch not taken writes nothing unless forced.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>

#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "kexcli.h"
#include "pipes/kexpipe.h"
#include "profiling/kexmp.h"

namespace {

// Samples a scanned chart's patches through a template grid, prints the statistics and writes a
// measurement set if the result is acceptable. SetupPick binds the options and returns the runner,
// which checks paths and inputs, fixes the four grid corners, builds a KEXPickerGrid and then
// samples it. Statistics, the list of missed patches, the optional picture and the measurement all
// come from that one grid, so sampling precedes them. Each failure handled in the runner prints a
// message and returns 1.
struct PickOptions {
    std::string templ, corners, output, picture, image;
    int safeFrame = 50;
    bool mode = false, force = false;
};

// "x1,y1,...,x4,y4" clockwise from the top-left corner.
bool ParseCorners(const std::string& text, std::array<KEXPickerPoint, 4>* out)
{
    std::stringstream s(text);
    std::string item;
    double v[8];
    int n = 0;
    while (std::getline(s, item, ',')) {
        // Tested before storing, so a ninth item is refused instead of being written past the end
        // of v.
        if (n == 8)
            return false;
        char* end = nullptr;
        v[n] = std::strtod(item.c_str(), &end);
        // strtod stops at the first character it cannot use, so "12px" leaves end on 'p' and is
        // refused. It also accepts "inf" and "nan", which is why isfinite is needed.
        if (item.empty() || !end || *end != '\0' || !std::isfinite(v[n]))
            return false;
        ++n;
    }
    if (n != 8)
        return false;
    for (int i = 0; i < 4; ++i)
        (*out)[size_t(i)] = { v[2 * i], v[2 * i + 1] };
    return true;
}

kexcli::Runner SetupPick(CLI::App& sub, kexcli::Context& ctx)
{
    // Parsing fills these fields after SetupPick has returned; the copy of the pointer in the
    // runner keeps them alive until then.
    auto opt = std::make_shared<PickOptions>();
    sub.add_option("--template", opt->templ, "Chart template (.itx: POS_X, POS_Y, SIZE_X, SIZE_Y per patch)")
        ->required();
    sub.add_option("--corners", opt->corners,
        "Grid corners x1,y1,...,x4,y4 in pixels from the image's top left, clockwise from top-left "
        "(default: inset by a tenth of each side)");
    sub.add_option("--safe-frame", opt->safeFrame, "Margin of each patch left out, in percent (0 ... 99)")
        ->check(CLI::Range(0, 99));
    sub.add_flag("--mode", opt->mode, "Take the most frequent value of each patch instead of the mean");
    sub.add_flag("--force", opt->force, "Write the measurement even when the grid looks misplaced");
    sub.add_option("-o,--output", opt->output, "Measurement set to write (IT8)")->required();
    sub.add_option("--picture", opt->picture, "Also draw the grid over the image (PNG, at most 1600 wide)");
    sub.add_option("image", opt->image, "Scanned chart")->required();
    return [&ctx, opt]() {
        // Both possible outputs are compared with the inputs before any file is opened, so a clash
        // stops the run while nothing has been touched.
        const std::string clash
            = kexcli::OutputClash({ { "measurement", opt->output }, { "picture", opt->picture } },
                { { "image", opt->image }, { "template", opt->templ } });
        if (!clash.empty()) {
            ctx.err << "kex pick: " << clash << "; nothing written\n";
            return 1;
        }
        try {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(opt->templ, ec)) {
                // With ec set, the system's own reason is shown. With ec clear, the path exists
                // but is not a regular file, and the text for a directory is used.
                ctx.err << "kex: " << opt->templ << ": the template cannot be read ("
                        << (ec ? ec.message() : std::string(std::strerror(EISDIR))) << ")\n";
                return 1;
            }
            auto file = kexcli::OpenInput(ctx, opt->image, true);
            if (file->SelectPage(1) != 1 || !file->GetPipe()) {
                ctx.err << "kex: " << opt->image << ": its first page cannot be read\n";
                return 1;
            }
            KEXPipe& pipe = *file->GetPipe();
            std::array<KEXPickerPoint, 4> corners = KEXPickerGrid::FirstCorners(pipe.Width(), pipe.Height());
            // The default corners are already in place and are replaced only by a successful
            // parse.
            if (!opt->corners.empty() && !ParseCorners(opt->corners, &corners)) {
                ctx.err << "kex: --corners wants eight numbers x1,y1,...,x4,y4\n";
                return 1;
            }
            KEXPickerGrid grid(opt->templ, opt->safeFrame, corners);
            if (grid.Patches().empty()) {
                ctx.err << "kex: " << opt->templ << ": the template places no patch\n";
                return 1;
            }
            // Only the file name is handed on, so "scans/chart.tif" is passed as "chart.tif".
            grid.Sample(pipe, std::filesystem::path(opt->image).filename().string());
            KEXPickerFigures f = grid.Statistics(opt->mode ? 1 : 0, false, 0);
            std::string missed;
            int missing = 0;
            for (const KEXPickerPatch& p : grid.Patches())
                if (!p.taken) {
                    // The post-increment counts the patch and also tells whether it is the first,
                    // which gets no comma: "A1, B3". The count is needed in quiet mode too, as it
                    // decides below whether to write.
                    missed += (missing++ ? ", " : "") + p.name;
                }
            if (!ctx.quiet) {
                char line[512];
                std::snprintf(line, sizeof line,
                    "Patches taken: %d of %zu\nImage depth: %d\nMax/Min: %g / %g\nMean: %g   STD: %g\n"
                    "Signal-to-noise depth bits: %g %g %g\n",
                    f.taken, grid.Patches().size(), grid.BytesPerSample() * 8, f.dMax, f.dMin, f.dMean,
                    f.dStd, f.snr[0], f.snr[1], f.snr[2]);
                ctx.out << line;
                std::string text = f.text;
                // Turns CRLF line ends into plain newlines for the console; the loop ends when no
                // pair is left.
                for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
                    text.replace(at, 2, "\n");
                ctx.out << text << "\n";
            }
            // Drawn before the verdict is acted on, so a refused grid can still be inspected in
            // the picture. If the picture fails, the run ends before the measurement is written.
            if (!opt->picture.empty()) {
                std::string why;
                if (!WritePickerPicture(grid, pipe, opt->picture, 1600, &why)) {
                    ctx.err << "kex: " << why << "\n";
                    return 1;
                }
            }
            // A good verdict is not enough: a single patch not taken also blocks the write unless
            // --force is given.
            bool bad = f.verdict != KEXPickerFigures::Verdict::Ok || missing > 0;
            if (bad && !opt->force) {
                if (missing)
                    ctx.err << "kex: " << missing << " template patches were not taken (" << missed << ")";
                else
                    ctx.err << "kex: the grid is not on the chart's patches";
                ctx.err << "; nothing written (--force writes it anyway)\n";
                return 1;
            }
            std::string why;
            if (!grid.WriteMeasurement(opt->output, &why)) {
                ctx.err << "kex: " << why << "\n";
                return 1;
            }
            if (!ctx.quiet)
                ctx.out << "Wrote " << opt->output << "\n";
            return 0;
        } catch (const KEXError& e) {
            // The messages of opening name the file already.
            const std::string& m = e.Message();
            // rfind with position 0 tests for a prefix: for image "a.tif", the message "a.tif: no
            // such file" is printed as it is, while others get "a.tif: " put in front.
            ctx.err << "kex: " << (m.rfind(opt->image + ": ", 0) == 0 ? "" : opt->image + ": ")
                    << kexcli::Tidy(m) << "\n";
            return 1;
        }
    };
}

// Built at program start-up like any namespace-scope object, carrying the command's name, help
// text and SetupPick.
kexcli::Registration registration { { "pick", "Read a scanned chart's patches into a measurement set", 58,
    SetupPick } };

} // namespace
