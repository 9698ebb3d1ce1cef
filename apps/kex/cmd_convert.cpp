// kex convert IN OUT.tif: read any supported file, optionally colour-convert and resample it,
// and write it through the library's TIFF writer.
#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <vector>

#include "colour/kexcatalog.h"
#include "colour/kexcolor.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "foundation/kexthreads.h"
#include "imagefiles/keximage.h"
#include "imagefiles/kextiff.h"
#include "imagefiles/kextiffwriter.h"
#include "kexcli.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexguard.h"
#include "pipes/kexpipe.h"
#include "pipes/kexreadahead.h"

namespace {

struct ConvertOptions {
    std::string input, output;
    std::string write_to; // the file written: the output, or the file its symbolic link names
    int page = 0; // 0: not given (page 1)
    bool all = false;
    std::string compression;
    std::string resize;
    double scale = 0;
    std::string filter = "mitchell";
    std::string input_profile, output_profile;
    int intent = -1;
};

uint32_t CompressionCode(const std::string& name)
{
    if (name == "none")
        return COMPRESSION_NONE;
    if (name == "lzw")
        return COMPRESSION_LZW;
    if (name == "deflate")
        return COMPRESSION_ADOBE_DEFLATE;
    if (name == "jpeg")
        return COMPRESSION_JPEG;
    if (name == "g3")
        return COMPRESSION_CCITTFAX3;
    if (name == "g4")
        return COMPRESSION_CCITTFAX4;
    return 0;
}

kexlcms::ProfilePtr ProfileByName(const std::string& name)
{
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    kexlcms::ProfilePtr p = OpenProfileByName(name);
    if (!p)
        KEX_RAISE(-1, "cannot open profile '%s'", name.c_str());
    return p;
}

std::vector<uint8_t> ProfileBytes(cmsHPROFILE p)
{
    cmsUInt32Number n = 0;
    if (!cmsSaveProfileToMem(p, nullptr, &n) || n == 0)
        return {};
    std::vector<uint8_t> b(n);
    if (!cmsSaveProfileToMem(p, b.data(), &n))
        return {};
    return b;
}

// The pixel type of rows in the output profile's colour space, at the source's depth.
KEXPixelType TypeForProfile(cmsHPROFILE p, KEXPixelType source)
{
    const uint32_t bytes = PixelBytes(source) == 2 ? 2 : 1;
    switch (cmsGetColorSpace(p)) {
    case cmsSigRgbData:
        return MakePixelType(KEX_CS_RGB, 3, bytes);
    case cmsSigGrayData:
        return MakePixelType(KEX_CS_GRAY, 1, bytes);
    case cmsSigCmykData:
        return MakePixelType(KEX_CS_CMYK, 4, bytes);
    case cmsSigLabData:
        return MakePixelType(KEX_CS_LAB, 3, bytes);
    case cmsSigCmyData:
        return MakePixelType(KEX_CS_CMY, 3, bytes);
    default:
        KEX_RAISE(-1, "the output profile's colour space is not one the TIFF writer takes");
    }
}

void ParseSize(const std::string& text, int32_t* w, int32_t* h)
{
    unsigned long a = 0, b = 0;
    char x = 0, extra = 0;
    if (std::sscanf(text.c_str(), "%lu%c%lu%c", &a, &x, &b, &extra) != 3 || (x != 'x' && x != 'X') || a == 0
        || b == 0 || a > 1000000 || b > 1000000)
        throw kexcli::UsageError("--resize wants WIDTHxHEIGHT, such as 1024x768");
    *w = int32_t(a);
    *h = int32_t(b);
}

// The colour conversion of a page that keeps its size, streamed: blocks of rows go from the
// source's strips or tiles through the transform (split by rows over the thread pool) into the
// writer, so no copy of the page is ever held.
void StreamConverted(KEXPipe& src, KEXColorTransform& transform, KEXPixelType dtype, double xr, double yr,
    const KEXTiffWriteOptions& wo, KEXTiffWriter& writer)
{
    const int32_t w = src.Width(), h = src.Height();
    const KEXPixelType in = src.RowType();
    const int64_t in_bytes = src.GetBytesPerRow();
    // The whole page's size decides the transform's precalculation, as for a page at once.
    transform.BindFormats(in, dtype, in_bytes > 0 && h > INT64_MAX / in_bytes ? -1 : in_bytes * h);
    KEXTiffPage page;
    page.width = w;
    page.height = h;
    page.type = dtype;
    page.options = wo;
    page.x_resolution = xr;
    page.y_resolution = yr;
    page.document_name = src.DocumentName();
    page.page_name = src.PageName();
    page.description = src.ImageDescription();
    page.date_time = src.DateTime();
    page.model = src.Model();
    writer.BeginPage(page);

    const size_t in_row = KEXScanLine(in, w).Size(), out_row = KEXScanLine(dtype, w).Size();
    // Blocks of about 4 MiB of source rows: enough to split, small beside the tile cache. Each
    // row of a block is read into its own line, which the transform reads from where it lies;
    // the next block is read meanwhile.
    const int32_t block
        = int32_t(std::clamp<size_t>((size_t(4) << 20) / std::max<size_t>(in_row, 1), 16, 256));
    std::vector<uint8_t> rows_out(out_row * size_t(block));
    KEXReadGuard reading(src);
    src.ProgressBegin();
    try {
        KEXRowReadAhead lines(src, block);
        while (const int32_t n = lines.Next()) {
            for (int32_t i = 0; i < n; ++i)
                src.ProgressStep(h, lines.First() + i);
            ParallelFor(n, 4, [&](int64_t a, int64_t b) {
                for (int64_t i = a; i < b; ++i)
                    transform.TransformPixels(
                        lines.Line(int32_t(i)).Data(), rows_out.data() + size_t(i) * out_row, uint32_t(w));
            });
            writer.WriteRows(rows_out.data(), n, out_row);
        }
    } catch (...) {
        src.ProgressEnd();
        transform.UnbindFormats();
        throw;
    }
    src.ProgressEnd();
    reading.Done();
    transform.UnbindFormats();
    writer.EndPage();
}

// The uncompressed size of a page of this type, which decides whether the file must be BigTIFF.
uint64_t RawBytes(KEXPixelType type, int32_t w, int32_t h)
{
    return uint64_t(w) * uint64_t(h) * std::max<uint64_t>(1, PixelSamples(type) * PixelBytes(type));
}

int ConvertPage(KEXImageFile& file, int page, const ConvertOptions& o, std::unique_ptr<KEXTiffWriter>& writer,
    int pages_to_write, kexcli::Context& ctx)
{
    const int errors_before = ctx.traced_errors;
    file.SelectPage(page);
    KEXPipe* src = file.GetPipe();
    if (!src)
        KEX_RAISE(-1, "page %d has no image", page);
    const int32_t sw = src->Width(), sh = src->Height();
    int32_t dw = sw, dh = sh;
    if (!o.resize.empty()) {
        int32_t bw = 0, bh = 0;
        ParseSize(o.resize, &bw, &bh);
        // The image fits inside the box, keeping its aspect.
        double f = std::min(double(bw) / sw, double(bh) / sh);
        dw = std::max<int32_t>(1, int32_t(std::lround(sw * f)));
        dh = std::max<int32_t>(1, int32_t(std::lround(sh * f)));
    } else if (o.scale > 0) {
        dw = std::max<int32_t>(1, int32_t(std::lround(sw * o.scale)));
        dh = std::max<int32_t>(1, int32_t(std::lround(sh * o.scale)));
    }
    const bool resample = dw != sw || dh != sh;

    KEXTiffWriteOptions wo;
    wo.replace = true;
    // Premultiplied alpha stays premultiplied: the written page means what the read one meant.
    wo.associated_alpha = file.HasAssociatedAlpha();
    if (!o.compression.empty()) {
        wo.compression = CompressionCode(o.compression);
    } else {
        // The library's default table, but never lossy unless asked for.
        wo.compression_level = 2;
        if ((TiffCompressionFor(2, PixelColorSpace(src->GetPixelType())) & 0xFFFF) == COMPRESSION_JPEG)
            wo.compression = COMPRESSION_ADOBE_DEFLATE;
    }

    std::unique_ptr<KEXColorTransform> transform;
    KEXPixelType dtype = src->GetPixelType();
    if (!o.output_profile.empty()) {
        kexlcms::ProfilePtr in;
        if (!o.input_profile.empty()) {
            in = ProfileByName(o.input_profile);
        } else {
            kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
            in = file.GetProfile();
        }
        if (!in)
            KEX_RAISE(-1, "page %d has no input profile; give one with --input-profile", page);
        kexlcms::ProfilePtr out = ProfileByName(o.output_profile);
        wo.icc_profile = ProfileBytes(out.get());
        dtype = TypeForProfile(
            out.get(), src->StorageKind() == KEX_STORAGE_BITMAPPED ? KEX_PT_GRAY_8 : src->RowType());
        transform = std::make_unique<KEXColorTransform>();
        transform->SetIntent(o.intent >= 0 ? o.intent : file.GetRenderingIntent());
        transform->SetInputProfile(kexlcms::Share(std::move(in)));
        transform->SetOutputProfile(kexlcms::Share(std::move(out)));
    } else if (!o.input_profile.empty()) {
        // Assigning a profile: the pixels stay, the file says what they mean.
        wo.icc_profile = ProfileBytes(ProfileByName(o.input_profile).get());
    } else {
        // The page keeps the profile it came with.
        file.GetEmbeddedProfile(&wo.icc_profile);
    }

    auto progress = ctx.Progress().Callback(KexFormat("page %d", page));
    src->SetProgress(progress);
    const std::string label = KexFormat("%s page %d", o.input.c_str(), page);
    if (!writer) {
        // All pages go into one file beside the output, which replaces it only when every page
        // is whole: a failure leaves an existing output as it was and no part of a new one.
        const uint64_t raw = RawBytes(resample || transform ? dtype : src->GetPixelType(), dw, dh);
        try {
            writer = std::make_unique<KEXTiffWriter>(
                o.write_to.empty() ? o.output : o.write_to, false, raw * uint64_t(pages_to_write));
        } catch (const KEXError& e) {
            KEX_RAISE(-1, "cannot write '%s': %s", o.output.c_str(), e.Message().c_str());
        }
    }
    const bool palette = PixelColorSpace(src->GetPixelType()) == KEX_CS_PALETTE;
    // Rows stored in another order than the file's (B, G, R of a BMP) are put in order first.
    const KEXPixelType st = src->GetPixelType();
    const bool reordered = !transform && (PixelDoSwap(st) || PixelSwapFirst(st));
    if (reordered)
        dtype = MakePixelType(PixelColorSpace(st), PixelChannels(st), PixelBytes(st));
    if (!transform && !resample && !reordered) {
        // Straight from the file's strips or tiles to the writer, row by row.
        WriteTiffPage(*writer, *src, wo);
    } else if (transform && !resample && !palette) {
        double xr = 96, yr = 96;
        if (!src->GetResolution(&xr, &yr) || !(xr > 0) || !(yr > 0)) {
            yr = xr > 0 && yr > 0 ? 96.0 * yr / xr : 96.0; // an aspect ratio only
            xr = 96.0;
        }
        StreamConverted(*src, *transform, dtype, xr, yr, wo, *writer);
    } else {
        if (src->StorageKind() == KEX_STORAGE_BITMAPPED && !transform)
            dtype = KEX_PT_GRAY_8; // resampled bilevel pages become grey
        if (PixelColorSpace(dtype) == KEX_CS_PALETTE)
            dtype = KEX_PT_RGB_8; // palette pages are expanded to resample
        if (resample && PixelBytes(dtype) == 2)
            dtype = WithPixelBytes(dtype, 1); // the resampler works on 8-bit samples
        auto dest = CreatePipe(dtype, dw, dh);
        double xr = 96, yr = 96;
        if (!src->GetResolution(&xr, &yr) || !(xr > 0) || !(yr > 0)) {
            yr = xr > 0 && yr > 0 ? 96.0 * yr / xr : 96.0; // an aspect ratio only
            xr = 96.0;
        }
        // The same physical size at the new pixel count.
        dest->SetResolution(xr * dw / sw, yr * dh / sh);
        const KEXFilter* f = nullptr;
        SetFilterByName(f, o.filter.c_str());
        const bool shrink = int64_t(dw) * dh < int64_t(sw) * sh;
        const uint32_t scs = PixelColorSpace(src->GetPixelType());
        if (transform && shrink && scs != KEX_CS_PALETTE && src->StorageKind() != KEX_STORAGE_BITMAPPED
            && PixelBytes(src->RowType()) == 1) {
            // Reduce first, in the source's own samples (a pyramid page reads its best level),
            // then convert only the reduced pixels.
            auto small = CreatePipe(src->RowType(), dw, dh);
            small->SetResolution(xr * dw / sw, yr * dh / sh);
            src->ResizeTo(*small, f, f, 1.0, 0.0, 0.0, -1.0, 0);
            small->SetProgress(progress);
            small->ApplyCMS(*dest, transform.get());
            src->CopyTextsTo(*dest);
        } else {
            src->ConvertTo(*dest, transform.get(), f, f, 1.0, 0.0, 0.0, -1.0, 0);
        }
        dest->SetProgress(progress);
        WriteTiffPage(*writer, *dest, wo);
        dtype = dest->GetPixelType();
    }
    ctx.Progress().Finish();
    if (ctx.traced_errors != errors_before)
        KEX_RAISE(-1, "%s page %d is damaged: %s", o.input.c_str(), page, ctx.last_traced_error.c_str());
    if (!ctx.quiet)
        ctx.out << label << " -> " << o.output << ": " << dw << " x " << dh << ", "
                << DescribePixelType(dtype) << "\n";
    return 0;
}

kexcli::Runner SetupConvert(CLI::App& sub, kexcli::Context& ctx)
{
    auto o = std::make_shared<ConvertOptions>();
    sub.add_option("input", o->input, "Image file to read (TIFF, PNG or JPEG)")->required();
    sub.add_option("output", o->output, "TIFF file to write (replaced when it exists)")->required();
    auto* page = sub.add_option("--page", o->page, "Page to convert (from 1; default 1)")
                     ->check(CLI::PositiveNumber);
    sub.add_flag("--all", o->all, "Convert every page (one output page each)")->excludes(page);
    sub.add_option("--compression", o->compression,
           "none, lzw, deflate, jpeg, g3 or g4 (default: deflate, G4 for bilevel)")
        ->check(CLI::IsMember({ "none", "lzw", "deflate", "jpeg", "g3", "g4" }));
    auto* resize
        = sub.add_option("--resize", o->resize, "Fit the image inside WIDTHxHEIGHT, keeping its aspect");
    sub.add_option("--scale", o->scale, "Scale both sides by a factor")
        ->check(CLI::Range(1e-6, 1e6))
        ->excludes(resize);
    sub.add_option("--filter", o->filter, "Resize filter (default mitchell; box, triangle, lanczos, ...)");
    sub.add_option("--input-profile", o->input_profile,
        "ICC profile of the input (file or built-in name); without --output-profile it is assigned");
    sub.add_option(
        "--output-profile", o->output_profile, "Convert the colours to this ICC profile and embed it");
    sub.add_option(
           "--intent", o->intent, "Rendering intent: 0 perceptual, 1 relative, 2 saturation, 3 absolute")
        ->check(CLI::Range(0, 3));
    return [o, &ctx]() {
        if (!o->resize.empty()) {
            int32_t w, h;
            ParseSize(o->resize, &w, &h);
        }
        try {
            const KEXFilter* f = nullptr;
            SetFilterByName(f, o->filter.c_str());
        } catch (const KEXError& e) {
            throw kexcli::UsageError(e.Message());
        }
        auto file = OpenImageFile(nullptr, o->input);
        if (!file)
            file = OpenBmpFile(nullptr, o->input);
        if (!file)
            KEX_RAISE(-1, "%s: not an image file (or cannot be read)", o->input.c_str());
        const int pages = file->GetPageCount();
        if (o->page > pages)
            throw kexcli::UsageError(KexFormat(
                "--page %d: %s has %d page%s", o->page, o->input.c_str(), pages, pages == 1 ? "" : "s"));
        // A symbolic link as the output is written through: the file it names is replaced (as
        // a whole, once written), and the link stays.
        std::error_code ec;
        o->write_to = o->output;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(o->output, ec))) {
            const std::filesystem::path target = std::filesystem::canonical(o->output, ec);
            if (ec)
                KEX_RAISE(-1, "cannot write '%s': it is a symbolic link to a file that does not exist",
                    o->output.c_str());
            o->write_to = target.string();
        }
        std::unique_ptr<KEXTiffWriter> writer;
        if (o->all) {
            for (int p = 1; p <= pages; ++p)
                ConvertPage(*file, p, *o, writer, pages, ctx);
        } else {
            ConvertPage(*file, o->page ? o->page : 1, *o, writer, 1, ctx);
        }
        if (writer)
            writer->Commit();
        return 0;
    };
}

kexcli::Registration reg { { "convert", "Convert an image into a TIFF file, colour managed and resampled", 20,
    SetupConvert } };

} // namespace
