/*
 * Writes one page as PNG through libpng or as JPEG through libjpeg, behind the same RasterWriter
 * calls: Begin sends the header and metadata, Rows the pixels, End closes the image stream, and
 * Commit puts the finished file in place. Both libraries report errors by a long jump, so each
 * library step sits in a small function with its own setjmp that returns false. The writer then
 * raises the error from Fail, with the message the error callback left in the shared state.
 * Callers ask Refusal first, as Begin does not check the pixel type itself.
 */
#include "kexoutput.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "foundation/kexatomicfile.h"
#include "foundation/kexerror.h"

namespace kexcli {

namespace {

// Pixels per inch as pixels per metre, for pHYs.
uint32_t PerMetre(double ppi)
{
    // 300 pixels per inch give 300 / 0.0254 = 11811.02, stored as 11811. The result is held
    // between 1 and 2000000000, which fits the 31 bits PNG allows for its numbers.
    const double m = std::lround(ppi / 0.0254);
    return m < 1 ? 1 : m > 2e9 ? 2000000000u : uint32_t(m);
}

bool LittleEndianHost()
{
    const uint16_t one = 1;
    uint8_t b;
    // The first byte in memory of the 16-bit value 1 is 1 only where the low byte is stored first.
    std::memcpy(&b, &one, 1);
    return b == 1;
}

// ---- PNG -------------------------------------------------------------------------------------

struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[256] = {};
};

// libpng requires that an error callback does not return. The message is copied before the jump,
// because the text may not outlive it.
void PngError(png_structp png, png_const_charp text)
{
    auto* s = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", text ? text : "");
    png_longjmp(png, 1);
}

// Warnings are dropped, so libpng prints nothing of its own to the error stream.
void PngWarning(png_structp, png_const_charp)
{
}

// The setjmp frames hold C data only.
bool PngHeader(PngState* s, FILE* f, const RasterPage* p, bool swap)
{
    // The jump target has to belong to a function that is still running, so every step sets it
    // anew instead of relying on the one set here.
    if (setjmp(png_jmpbuf(s->png)))
        return false;
    png_init_io(s->png, f);
    const uint32_t ch = PixelChannels(p->type), extra = PixelExtra(p->type);
    // One channel means grey and any other count is written as RGB, which holds because Refusal
    // turns away the other colour spaces.
    const int colour = ch == 1 ? (extra ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                               : (extra ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    // The bit depth follows from the sample size: 1 byte gives 8 bits, 2 bytes give 16.
    png_set_IHDR(s->png, s->info, png_uint_32(p->width), png_uint_32(p->height), int(PixelBytes(p->type) * 8),
        colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!p->icc.empty())
        png_set_iCCP(s->png, s->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, p->icc.data(),
            png_uint_32(p->icc.size()));
    // A resolution counts as stated only when both axes are above zero. Without a known unit the
    // two numbers express just the shape of a pixel, so they are rounded but not converted.
    if (p->x_resolution > 0 && p->y_resolution > 0) {
        if (p->resolution_known)
            png_set_pHYs(
                s->png, s->info, PerMetre(p->x_resolution), PerMetre(p->y_resolution), PNG_RESOLUTION_METER);
        else
            png_set_pHYs(s->png, s->info, png_uint_32(std::lround(p->x_resolution)),
                png_uint_32(std::lround(p->y_resolution)), PNG_RESOLUTION_UNKNOWN);
    }
    if (!p->exif.empty())
        png_set_eXIf_1(s->png, s->info, png_uint_32(p->exif.size()), const_cast<png_bytep>(p->exif.data()));
    png_text text {};
    if (!p->xmp.empty()) {
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        // This is the keyword under which PNG readers look for an XMP packet.
        text.key = const_cast<char*>("XML:com.adobe.xmp");
        text.text = const_cast<char*>(reinterpret_cast<const char*>(p->xmp.data()));
        text.itxt_length = p->xmp.size() - 1; // the packet ends in the zero Begin added
        text.lang = const_cast<char*>("");
        text.lang_key = const_cast<char*>("");
        png_set_text(s->png, s->info, &text, 1);
    }
    // Deflate level 6 with the adaptive filters, as most writers use: a balance of size and time.
    png_set_compression_level(s->png, 6);
    png_write_info(s->png, s->info);
    // PNG stores 16-bit samples high byte first. The swap affects the pixel rows and is set once
    // the header is out.
    if (swap)
        png_set_swap(s->png);
    return true;
}

bool PngRows(PngState* s, png_bytep* rows, png_uint_32 n)
{
    if (setjmp(png_jmpbuf(s->png)))
        return false;
    png_write_rows(s->png, rows, n);
    return true;
}

bool PngEnd(PngState* s)
{
    if (setjmp(png_jmpbuf(s->png)))
        return false;
    // Nothing after the image: every chunk was written ahead of it, and the info given again
    // here would write its eXIf a second time.
    png_write_end(s->png, nullptr);
    return true;
}

// Owns the libpng structures and the atomic file for one page. s_ is handed to libpng by address
// as its error pointer, so the object has to stay where it was built.
class PngWriter : public RasterWriter {
public:
    PngWriter(const std::string& path, const std::string& shown)
        : shown_(shown)
        , file_(SaveAtomically(path))
    {
        if (!file_)
            KEX_RAISE(-1, "cannot write '%s': %s", shown.c_str(), file_.ErrorText().c_str());
        s_.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s_, PngError, PngWarning);
        if (s_.png)
            s_.info = png_create_info_struct(s_.png);
        if (!s_.png || !s_.info)
            KEX_RAISE(-1, "cannot write '%s': libpng could not be set up", shown.c_str());
    }
    // libpng accepts null pointers here, and this also clears up after a page that was abandoned
    // halfway.
    ~PngWriter() override { png_destroy_write_struct(&s_.png, &s_.info); }

    std::string Refusal(KEXPixelType t) const override
    {
        // More than one extra channel and planar layouts are refused along with foreign colour
        // spaces, since the header knows at most one alpha and Rows passes interleaved rows.
        const uint32_t cs = PixelColorSpace(t);
        if ((cs != KEX_CS_GRAY && cs != KEX_CS_RGB) || PixelExtra(t) > 1 || PixelPlanar(t))
            return KexFormat("PNG cannot hold %s pixels (only grey or RGB, with or without alpha); "
                             "convert them with --output-profile",
                DescribePixelType(t).c_str());
        return "";
    }

    void Begin(const RasterPage& p) override
    {
        // The page is copied because the XMP text gets a terminating zero, which must not appear
        // in the caller's data.
        page_ = p;
        if (!page_.xmp.empty())
            page_.xmp.push_back(0); // libpng takes the text as a C string
        FILE* f = file_.Stream();
        if (!f)
            KEX_RAISE(-1, "cannot write '%s': %s", shown_.c_str(), file_.ErrorText().c_str());
        // Swapping is needed only for two-byte samples that lie low byte first. A type already
        // marked as byte-swapped on such a host has the order PNG wants.
        const bool swap = PixelBytes(p.type) == 2 && !PixelEndian16(p.type) && LittleEndianHost();
        if (!PngHeader(&s_, f, &page_, swap))
            Fail();
    }

    void Rows(const uint8_t* rows, int32_t count, size_t stride) override
    {
        ptrs_.resize(size_t(count));
        // libpng takes an array of row pointers without const. Stepping by stride lets the
        // caller's rows carry padding that does not reach the file.
        for (int32_t i = 0; i < count; ++i)
            ptrs_[size_t(i)] = const_cast<png_bytep>(rows + size_t(i) * stride);
        if (!PngRows(&s_, ptrs_.data(), png_uint_32(count)))
            Fail();
    }

    void End() override
    {
        if (!PngEnd(&s_))
            Fail();
    }

    void Commit() override
    {
        if (!file_.Commit())
            KEX_RAISE(-1, "cannot write '%s': %s", shown_.c_str(), file_.ErrorText().c_str());
    }

private:
    [[noreturn]] void Fail()
    {
        // An error libpng reported itself comes first. If it left no text, the file's own error
        // has to explain the failure.
        const std::string why = s_.message[0] ? s_.message : file_.ErrorText();
        KEX_RAISE(-1, "cannot write '%s': %s", shown_.c_str(), why.c_str());
    }
    std::string shown_;
    AtomicFile file_;
    PngState s_;
    RasterPage page_;
    std::vector<png_bytep> ptrs_;
};

// ---- JPEG ------------------------------------------------------------------------------------

struct JpegState {
    jpeg_compress_struct c {};
    jpeg_error_mgr err {};
    jmp_buf jump {};
    char message[JMSG_LENGTH_MAX] = {};
    // Tells the destructor that the compressor exists and has to be destroyed.
    bool created = false;
};

// The stock libjpeg handler ends the process. This one formats the message into the state found
// through client_data and jumps back to the step that was running.
void JpegErrorExit(j_common_ptr c)
{
    auto* s = reinterpret_cast<JpegState*>(c->client_data);
    (*c->err->format_message)(c, s->message);
    std::longjmp(s->jump, 1);
}

void JpegQuiet(j_common_ptr)
{
}

bool JpegStart(JpegState* s, FILE* f, const RasterPage* p)
{
    if (setjmp(s->jump))
        return false;
    jpeg_stdio_dest(&s->c, f);
    s->c.image_width = JDIMENSION(p->width);
    s->c.image_height = JDIMENSION(p->height);
    const uint32_t ch = PixelChannels(p->type);
    s->c.input_components = int(ch);
    // Grey, RGB or, for any other count, CMYK. The colour space and component count have to be set
    // before jpeg_set_defaults, which derives the coding from them, and the quality after it, as
    // the defaults overwrite the tables.
    s->c.in_color_space = ch == 1 ? JCS_GRAYSCALE : ch == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&s->c);
    // RGB is coded as YCbCr, chroma halved across and down (libjpeg's default).
    jpeg_set_quality(&s->c, p->quality, TRUE);
    // Standard Huffman tables are used, which spares the extra pass that computing tables for this
    // image would take.
    s->c.optimize_coding = FALSE;
    if (p->x_resolution > 0 && p->y_resolution > 0) {
        // JFIF densities are whole numbers: dots per inch, or only the aspect.
        s->c.write_JFIF_header = TRUE;
        // Unit 1 is dots per inch and 0 an aspect only. The JFIF field has 16 bits, so 299.6 is
        // stored as 300 and 70000 as 65535. The header is switched on explicitly because libjpeg
        // leaves it off for CMYK.
        s->c.density_unit = p->resolution_known ? 1 : 0;
        s->c.X_density = UINT16(std::clamp<long>(std::lround(p->x_resolution), 1, 65535));
        s->c.Y_density = UINT16(std::clamp<long>(std::lround(p->y_resolution), 1, 65535));
    }
    // Extra markers may be written only between this call and the first scanline, so all the
    // metadata follows here.
    jpeg_start_compress(&s->c, TRUE);
    // A marker's length field counts its own 2 bytes, which leaves 65533 for data. With the 6
    // bytes of the prefix, EXIF of up to 65527 bytes fits, and a larger block is left out.
    if (!p->exif.empty() && p->exif.size() + 6 <= 65533) {
        std::vector<uint8_t> m { 'E', 'x', 'i', 'f', 0, 0 };
        m.insert(m.end(), p->exif.begin(), p->exif.end());
        jpeg_write_marker(&s->c, JPEG_APP0 + 1, m.data(), unsigned(m.size()));
    }
    if (!p->xmp.empty()) {
        static const char kNs[] = "http://ns.adobe.com/xap/1.0/";
        // sizeof counts the zero that ends the name, and that zero belongs to the marker. The name
        // takes 29 bytes, so a packet of up to 65504 bytes is written and a larger one is left
        // out.
        if (p->xmp.size() + sizeof kNs <= 65533) {
            std::vector<uint8_t> m(kNs, kNs + sizeof kNs);
            m.insert(m.end(), p->xmp.begin(), p->xmp.end());
            jpeg_write_marker(&s->c, JPEG_APP0 + 1, m.data(), unsigned(m.size()));
        }
    }
    // libjpeg splits the profile over several APP2 markers when it is too long for one.
    if (!p->icc.empty())
        jpeg_write_icc_profile(&s->c, p->icc.data(), unsigned(p->icc.size()));
    return true;
}

bool JpegRows(JpegState* s, JSAMPARRAY rows, JDIMENSION n)
{
    if (setjmp(s->jump))
        return false;
    // Nothing the jump returns to changes after the setjmp.
    for (JDIMENSION at = 0; at < n;) {
        // libjpeg may take fewer rows than offered, so the loop goes on from where it stopped.
        // Zero rows taken would repeat for ever and counts as a failure.
        const JDIMENSION done = jpeg_write_scanlines(&s->c, rows + at, n - at);
        if (done == 0)
            return false;
        at += done;
    }
    return true;
}

bool JpegFinish(JpegState* s)
{
    if (setjmp(s->jump))
        return false;
    jpeg_finish_compress(&s->c);
    return true;
}

// The JPEG counterpart of PngWriter, with the same order of calls and the same handling of errors.
class JpegWriter : public RasterWriter {
public:
    JpegWriter(const std::string& path, const std::string& shown)
        : shown_(shown)
        , file_(SaveAtomically(path))
    {
        if (!file_)
            KEX_RAISE(-1, "cannot write '%s': %s", shown.c_str(), file_.ErrorText().c_str());
        s_.c.err = jpeg_std_error(&s_.err);
        s_.err.error_exit = JpegErrorExit;
        s_.err.output_message = JpegQuiet;
        // libjpeg keeps err and client_data when jpeg_create_compress clears the rest of the
        // structure, so both can be set ahead of it.
        s_.c.client_data = &s_;
        jpeg_create_compress(&s_.c);
        s_.created = true;
    }
    ~JpegWriter() override
    {
        if (s_.created)
            jpeg_destroy_compress(&s_.c);
    }

    std::string Refusal(KEXPixelType t) const override
    {
        const uint32_t cs = PixelColorSpace(t);
        // Alpha is tested first so that such a page gets the advice to choose another format, as
        // converting its colours would not help.
        if (PixelExtra(t))
            return KexFormat(
                "JPEG cannot hold an alpha channel (%s); write PNG or TIFF", DescribePixelType(t).c_str());
        if ((cs != KEX_CS_GRAY && cs != KEX_CS_RGB && cs != KEX_CS_CMYK) || PixelPlanar(t))
            return KexFormat("JPEG cannot hold %s pixels (only grey, RGB or CMYK); convert them with "
                             "--output-profile",
                DescribePixelType(t).c_str());
        return "";
    }

    void Begin(const RasterPage& p) override
    {
        page_ = p;
        FILE* f = file_.Stream();
        if (!f)
            KEX_RAISE(-1, "cannot write '%s': %s", shown_.c_str(), file_.ErrorText().c_str());
        if (!JpegStart(&s_, f, &page_))
            Fail();
    }

    void Rows(const uint8_t* rows, int32_t count, size_t stride) override
    {
        ptrs_.resize(size_t(count));
        // The caller's rows are const, so the inverted samples go to a buffer of the writer's own:
        // 255 becomes 0 and 0 becomes 255. Its rows are packed at width * 4 bytes, whatever the
        // stride of the input.
        if (PixelChannels(page_.type) == 4) {
            // libjpeg marks CMYK with an Adobe APP14 marker, and the readers of such files
            // (this library's among them) take its samples as stored inverted, 0 being full
            // ink: store them so.
            const size_t row = size_t(page_.width) * 4;
            inverted_.resize(row * size_t(count));
            for (int32_t i = 0; i < count; ++i) {
                const uint8_t* from = rows + size_t(i) * stride;
                uint8_t* to = inverted_.data() + size_t(i) * row;
                for (size_t k = 0; k < row; ++k)
                    to[k] = uint8_t(255 - from[k]);
                ptrs_[size_t(i)] = to;
            }
        } else {
            for (int32_t i = 0; i < count; ++i)
                ptrs_[size_t(i)] = const_cast<JSAMPROW>(rows + size_t(i) * stride);
        }
        if (!JpegRows(&s_, ptrs_.data(), JDIMENSION(count)))
            Fail();
    }

    void End() override
    {
        // This flushes the last coded data. The target is still untouched until Commit.
        if (!JpegFinish(&s_))
            Fail();
    }

    void Commit() override
    {
        if (!file_.Commit())
            KEX_RAISE(-1, "cannot write '%s': %s", shown_.c_str(), file_.ErrorText().c_str());
    }

private:
    [[noreturn]] void Fail()
    {
        const std::string why = s_.message[0] ? s_.message : file_.ErrorText();
        KEX_RAISE(-1, "cannot write '%s': %s", shown_.c_str(), why.c_str());
    }
    std::string shown_;
    AtomicFile file_;
    JpegState s_;
    RasterPage page_;
    std::vector<JSAMPROW> ptrs_;
    // Kept between calls of Rows so that equal batches reuse the same memory.
    std::vector<uint8_t> inverted_;
};

} // namespace

std::unique_ptr<RasterWriter> MakePngWriter(const std::string& path, const std::string& shown_name)
{
    return std::make_unique<PngWriter>(path, shown_name);
}

std::unique_ptr<RasterWriter> MakeJpegWriter(const std::string& path, const std::string& shown_name)
{
    return std::make_unique<JpegWriter>(path, shown_name);
}

} // namespace kexcli
