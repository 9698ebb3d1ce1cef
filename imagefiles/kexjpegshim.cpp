#include "imagefiles/internal/kexjpegshim.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>
#include <lcms2.h>

#include <csetjmp>
#include <cstring>

#include "foundation/kexerror.h"
#include "imagefiles/internal/kexdecode.h"

namespace kexjpeg {

namespace {
constexpr size_t kSourceBuffer = 65536;
}

// Plain data only: longjmp may leave any of the functions below that use it.
struct ShimState {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    jpeg_source_mgr src;
    jmp_buf jump;
    KEXByteSource* source = nullptr;
    JOCTET buffer[kSourceBuffer];
    bool created = false;
    bool in_scanlines = false; // inside the loop reading rows: the entropy data must be there
    bool eof_faked = false; // the data ended without an EOI marker, and one was put in
    char error[JMSG_LENGTH_MAX + 8] = {};
    char eof_warning[JMSG_LENGTH_MAX] = {};
};

namespace {

ShimState* StateOf(j_common_ptr c)
{
    return reinterpret_cast<ShimState*>(c->client_data);
}

void OnErrorExit(j_common_ptr c)
{
    ShimState* s = StateOf(c);
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    std::snprintf(s->error, sizeof s->error, "%s", text);
    longjmp(s->jump, 1);
}

void OnOutputMessage(j_common_ptr c)
{
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    TraceWarning("JPEG", "%s", text);
}

// Rows before the last row group of the picture remain to be decoded.
bool RowsMissing(const ShimState* s, j_decompress_ptr d)
{
    const JDIMENSION group = JDIMENSION(d->max_v_samp_factor) * JDIMENSION(d->min_DCT_scaled_size);
    return s->in_scanlines && d->output_scanline + group < d->output_height;
}

void OnEmitMessage(j_common_ptr c, int level)
{
    // The entropy data ran into a marker (the end of the file) with rows still to come: the
    // header claims more picture than the file holds. Padding it with grey would pass a
    // damaged picture off as whole, and lets a few bytes claiming a huge size cost gigabytes.
    if (level < 0 && c->err->msg_code == JWRN_HIT_MARKER && c->is_decompressor
        && RowsMissing(StateOf(c), reinterpret_cast<j_decompress_ptr>(c)))
        ERREXIT(c, JERR_INPUT_EOF);
    // The entropy decoder needed data past the end of a segment (a file cut short, or damaged):
    // the rest of the picture would be made up. The warning is the error.
    if (level < 0 && c->err->msg_code == JWRN_HIT_MARKER && c->is_decompressor) {
        ShimState* s = StateOf(c);
        (*c->err->format_message)(c, s->error);
        longjmp(s->jump, 1);
    }
    // Corrupt-data warnings (level -1) are reported once per image, trace messages never.
    if (level < 0 && c->err->num_warnings++ == 0)
        (*c->err->output_message)(c);
}

void SrcInit(j_decompress_ptr)
{
}

boolean SrcFill(j_decompress_ptr d)
{
    ShimState* s = StateOf(reinterpret_cast<j_common_ptr>(d));
    size_t got = s->source->Read(s->buffer, kSourceBuffer);
    if (got == 0) {
        // Data missing before the last row group: the file is cut short (see OnEmitMessage).
        if (RowsMissing(s, d))
            ERREXIT(d, JERR_INPUT_EOF);
        // As libjpeg's own file source: warn and insert a fake EOI marker.
        WARNMS(d, JWRN_JPEG_EOF);
        if (!s->eof_faked) {
            s->eof_faked = true;
            d->err->msg_code = JWRN_JPEG_EOF;
            (*d->err->format_message)(reinterpret_cast<j_common_ptr>(d), s->eof_warning);
        }
        s->buffer[0] = 0xFF;
        s->buffer[1] = JPEG_EOI;
        got = 2;
    }
    s->src.next_input_byte = s->buffer;
    s->src.bytes_in_buffer = got;
    return TRUE;
}

void SrcSkip(j_decompress_ptr d, long n)
{
    ShimState* s = StateOf(reinterpret_cast<j_common_ptr>(d));
    if (n <= 0)
        return;
    while (n > long(s->src.bytes_in_buffer)) {
        n -= long(s->src.bytes_in_buffer);
        SrcFill(d);
    }
    s->src.next_input_byte += n;
    s->src.bytes_in_buffer -= size_t(n);
}

void SrcTerm(j_decompress_ptr)
{
}

int ShimCreate(ShimState* s)
{
    s->cinfo.err = jpeg_std_error(&s->jerr);
    s->jerr.error_exit = OnErrorExit;
    s->jerr.output_message = OnOutputMessage;
    s->jerr.emit_message = OnEmitMessage;
    s->cinfo.client_data = s;
    if (setjmp(s->jump))
        return 0;
    jpeg_create_decompress(&s->cinfo);
    s->created = true;
    s->src.init_source = SrcInit;
    s->src.fill_input_buffer = SrcFill;
    s->src.skip_input_data = SrcSkip;
    s->src.resync_to_restart = jpeg_resync_to_restart;
    s->src.term_source = SrcTerm;
    s->src.bytes_in_buffer = 0;
    s->src.next_input_byte = nullptr;
    s->cinfo.src = &s->src;
    jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&s->cinfo, JPEG_APP0 + 2, 0xFFFF);
    // libjpeg's own bound for its working memory (coefficient buffers of progressive files).
    s->cinfo.mem->max_memory_to_use = long(512) << 20;
    return 1;
}

int ShimReadHeader(ShimState* s)
{
    if (setjmp(s->jump))
        return 0;
    jpeg_abort_decompress(&s->cinfo);
    s->src.bytes_in_buffer = 0;
    s->src.next_input_byte = nullptr;
    s->jerr.num_warnings = 0;
    s->in_scanlines = false;
    jpeg_read_header(&s->cinfo, TRUE);
    return 1;
}

// Every coefficient of every component reached its final precision: a progressive file whose
// scans all arrived.
bool ProgressionComplete(const jpeg_decompress_struct& c)
{
    if (!c.progressive_mode || !c.coef_bits)
        return true;
    for (int ci = 0; ci < c.num_components; ++ci)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (c.coef_bits[ci][k] != 0)
                return false;
    return true;
}

// Reads the header again from the start of the data and starts decompression with the output
// colour space chosen at the first reading.
int ShimStart(ShimState* s, int out_color_space, unsigned denom, JDIMENSION width, JDIMENSION height)
{
    if (setjmp(s->jump))
        return 0;
    jpeg_abort_decompress(&s->cinfo);
    s->src.bytes_in_buffer = 0;
    s->src.next_input_byte = nullptr;
    s->jerr.num_warnings = 0;
    s->in_scanlines = false;
    s->eof_faked = false;
    jpeg_read_header(&s->cinfo, TRUE);
    s->cinfo.out_color_space = J_COLOR_SPACE(out_color_space);
    s->cinfo.scale_num = 1;
    s->cinfo.scale_denom = denom;
    jpeg_start_decompress(&s->cinfo);
    if (s->cinfo.output_height != height || s->cinfo.output_width != width) {
        // The header promised another size; stop rather than overrun the rows.
        ERREXIT(&s->cinfo, JERR_IMAGE_TOO_BIG);
    }
    // A progressive file is read whole by now: when it ended early between two scans, the
    // picture lacks the detail (or whole components) of the scans that never came.
    if (s->eof_faked && !ProgressionComplete(s->cinfo)) {
        std::snprintf(s->error, sizeof s->error, "%s", s->eof_warning);
        return 0;
    }
    s->in_scanlines = true;
    return 1;
}

int ShimRows(ShimState* s, JSAMPROW* rows, JDIMENSION n)
{
    if (setjmp(s->jump))
        return 0;
    JDIMENSION done = 0;
    while (done < n) {
        JDIMENSION got = jpeg_read_scanlines(&s->cinfo, rows + done, n - done);
        if (got == 0)
            ERREXIT(&s->cinfo, JERR_INPUT_EOF);
        done += got;
    }
    return 1;
}

int ShimFinish(ShimState* s)
{
    if (setjmp(s->jump))
        return 0;
    s->in_scanlines = false;
    jpeg_finish_decompress(&s->cinfo);
    return 1;
}

int ShimDecode(ShimState* s, JSAMPROW* rows, JDIMENSION height)
{
    if (setjmp(s->jump))
        return 0;
    jpeg_start_decompress(&s->cinfo);
    if (s->cinfo.output_height != height) {
        // The header promised another size; stop rather than overrun the rows.
        ERREXIT(&s->cinfo, JERR_IMAGE_TOO_BIG);
    }
    // All remaining rows at once: libjpeg then writes whole row groups straight into them.
    s->in_scanlines = true;
    while (s->cinfo.output_scanline < s->cinfo.output_height) {
        JDIMENSION at = s->cinfo.output_scanline;
        if (jpeg_read_scanlines(&s->cinfo, rows + at, s->cinfo.output_height - at) == 0)
            break;
    }
    s->in_scanlines = false;
    jpeg_finish_decompress(&s->cinfo);
    return 1;
}

} // namespace

JpegReader::JpegReader(KEXByteSource& source)
    : s_(std::make_unique<ShimState>())
{
    s_->source = &source;
    if (!ShimCreate(s_.get()))
        RaiseFromShim();
}

JpegReader::~JpegReader()
{
    if (s_->created)
        jpeg_destroy_decompress(&s_->cinfo);
}

void JpegReader::RaiseFromShim()
{
    KEX_RAISE(-1, "JPEG: %s'", s_->error);
}

const JpegHeader& JpegReader::ReadHeader(uint64_t start)
{
    if (!s_->source->Seek(start))
        KEX_RAISE(-1, "JPEG: Cannot seek in '%s'", s_->source->Name().c_str());
    if (!ShimReadHeader(s_.get()))
        RaiseFromShim();
    jpeg_decompress_struct& c = s_->cinfo;
    JpegHeader h;
    h.width = c.image_width;
    h.height = c.image_height;
    h.components = c.num_components;
    h.jpeg_color_space = c.jpeg_color_space;
    h.saw_jfif = c.saw_JFIF_marker;
    h.density_unit = c.density_unit;
    h.x_density = c.X_density;
    h.y_density = c.Y_density;
    h.adobe = c.saw_Adobe_marker;
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) {
        JpegMarker km;
        km.code = m->marker;
        km.data.assign(m->data, m->data + m->data_length);
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 5 && std::memcmp(m->data, "G3FAX", 5) == 0)
            h.fax = true;
        h.markers.push_back(std::move(km));
    }
    uint32_t cs = 0;
    if (h.fax) {
        c.out_color_space = JCS_YCbCr; // the samples unconverted: L*, a*, b*
        cs = PT_Lab;
    } else {
        switch (c.jpeg_color_space) {
        case JCS_GRAYSCALE:
            c.out_color_space = JCS_GRAYSCALE;
            cs = PT_GRAY;
            break;
        case JCS_RGB:
        case JCS_YCbCr:
            c.out_color_space = JCS_RGB;
            cs = PT_RGB;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            c.out_color_space = JCS_CMYK;
            cs = PT_CMYK;
            break;
        default:
            KEX_RAISE(-1, "JPEG: Unsupported color space");
        }
    }
    out_color_space_ = int(c.out_color_space);
    start_ = start;
    jpeg_calc_output_dimensions(&c);
    // The output has as many samples as the chosen colour space, whatever the file claims.
    const int out_components = c.out_color_components;
    if (out_components < 1 || out_components > 4)
        KEX_RAISE(-1, "JPEG: Unsupported color space");
    h.components = out_components;
    h.pixel_type = COLORSPACE_SH(cs) | CHANNELS_SH(uint32_t(out_components)) | BYTES_SH(1);
    if (kexdecode::CheckedImageBytes(h.width, h.height, uint64_t(out_components)) == 0)
        KEX_RAISE(-1, "JPEG: Image too large (%u x %u)'", h.width, h.height);
    header_ = std::move(h);
    header_read_ = true;
    return header_;
}

void JpegReader::Uninvert(uint8_t* const* rows, uint32_t n, uint32_t width) const
{
    // CMYK with an Adobe marker is stored inverted (0 is full ink) by the applications that
    // write it; TIFF and the colour transforms take 0 as no ink, so turn it round here.
    if (header_.adobe && !header_.fax && T_COLORSPACE(header_.pixel_type) == PT_CMYK) {
        const size_t k = size_t(width) * size_t(header_.components);
        for (uint32_t y = 0; y < n; ++y)
            for (size_t i = 0; i < k; ++i)
                rows[y][i] = uint8_t(255 - rows[y][i]);
    }
}

void JpegReader::ReadImage(uint8_t* const* rows)
{
    if (!header_read_)
        return;
    if (!ShimDecode(s_.get(), const_cast<JSAMPROW*>(rows), header_.height))
        RaiseFromShim();
    Uninvert(rows, header_.height, header_.width);
}

void JpegReader::ScaledSize(int denom, uint32_t* width, uint32_t* height) const
{
    // libjpeg's reduced output: each side divided by the denominator, rounded up.
    *width = uint32_t((uint64_t(header_.width) + unsigned(denom) - 1) / unsigned(denom));
    *height = uint32_t((uint64_t(header_.height) + unsigned(denom) - 1) / unsigned(denom));
}

void JpegReader::StartRows(int denom)
{
    if (!header_read_)
        return;
    ++generation_;
    if (denom != 1 && denom != 2 && denom != 4 && denom != 8)
        KEX_RAISE(-1, "JPEG: Unsupported scale 1/%d'", denom);
    uint32_t w = 0, h = 0;
    ScaledSize(denom, &w, &h);
    if (!s_->source->Seek(start_))
        KEX_RAISE(-1, "JPEG: Cannot seek in '%s'", s_->source->Name().c_str());
    if (!ShimStart(s_.get(), out_color_space_, unsigned(denom), w, h))
        RaiseFromShim();
}

void JpegReader::ReadRows(uint8_t* const* rows, uint32_t n)
{
    if (!ShimRows(s_.get(), const_cast<JSAMPROW*>(rows), n))
        RaiseFromShim();
    Uninvert(rows, n, s_->cinfo.output_width);
}

void JpegReader::FinishRows()
{
    if (!ShimFinish(s_.get()))
        RaiseFromShim();
}

bool JpegReader::AssembleIccProfile(const std::vector<JpegMarker>& markers, std::vector<uint8_t>* profile)
{
    static const uint8_t kTag[12] = { 'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0 };
    int count = -1;
    std::vector<const JpegMarker*> parts;
    for (const JpegMarker& m : markers) {
        if (m.code != JPEG_APP0 + 2 || m.data.size() < 14 || std::memcmp(m.data.data(), kTag, 12) != 0)
            continue;
        int seq = m.data[12], num = m.data[13];
        if (count < 0) {
            count = num;
            if (count == 0)
                return false;
            parts.assign(size_t(count), nullptr);
        }
        if (num != count || seq == 0 || seq > count || parts[size_t(seq - 1)])
            return false;
        parts[size_t(seq - 1)] = &m;
    }
    if (count <= 0)
        return false;
    std::vector<uint8_t> out;
    for (const JpegMarker* p : parts) {
        if (!p)
            return false;
        out.insert(out.end(), p->data.begin() + 14, p->data.end());
    }
    if (out.empty())
        return false;
    if (profile)
        *profile = std::move(out);
    return true;
}

} // namespace kexjpeg
