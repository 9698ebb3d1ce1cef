#include "imagefiles/internal/kexpngshim.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <lcms2.h>

#include "foundation/kexerror.h"
#include "imagefiles/internal/kexdecode.h"

namespace kexpng {

// Plain data only: longjmp may leave any of the functions below that use it.
struct ShimState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop end = nullptr;
    KEXByteSource* source = nullptr;
    char error[512] = {};
};

namespace {

// What a file may make libpng allocate. Ancillary chunks (text, profiles, unknown chunks) are
// small in every real file; a chunk declaring more is refused before anything is allocated,
// and a compressed chunk (zTXt, iTXt, iCCP) may not inflate past the same bound.
constexpr png_alloc_size_t kChunkMallocMax = png_alloc_size_t(16) << 20;
// The number of ancillary chunks kept (text, sPLT, unknown): a file of a million empty tEXt
// chunks would otherwise cost a record each.
constexpr png_uint_32 kChunkCacheMax = 1000;
// Width and height as libpng's own default bounds them: the rows are decoded as they are asked
// for, so the size itself costs no memory, but a size beyond this is no picture.
constexpr png_uint_32 kMaxWidth = 1000000, kMaxHeight = 1000000;

void OnError(png_structp png, png_const_charp msg)
{
    auto* s = static_cast<ShimState*>(png_get_error_ptr(png));
    std::snprintf(s->error, sizeof s->error, "%s", msg ? msg : "error");
    png_longjmp(png, 1);
}

// libpng reports a chunk longer than the bound as a benign error, which reading turns into a
// warning, and then allocates the chunk all the same (2 GB for a tEXt chunk that says so). The
// bound is meant to hold: that warning fails the file.
bool IsOverLimit(png_const_charp msg)
{
    static const char kTooLarge[] = "chunk data is too large";
    const size_t n = msg ? std::strlen(msg) : 0, k = sizeof kTooLarge - 1;
    return n >= k && std::strcmp(msg + n - k, kTooLarge) == 0;
}

void OnWarning(png_structp png, png_const_charp msg)
{
    if (IsOverLimit(msg))
        png_error(png, msg);
    TraceWarning("PNG", "%s", msg ? msg : "");
}

void OnRead(png_structp png, png_bytep data, size_t n)
{
    auto* s = static_cast<ShimState*>(png_get_io_ptr(png));
    if (s->source->Read(data, n) != n)
        png_error(png, "Read Error: unexpected end of data");
}

// ---- the setjmp functions: C data only, no destructors in their frames ----

int ShimReadInfo(
    ShimState* s, png_uint_32* w, png_uint_32* h, int* depth, int* type, int* interlace, int* trns)
{
    if (setjmp(png_jmpbuf(s->png)))
        return 0;
    png_read_info(s->png, s->info);
    png_get_IHDR(s->png, s->info, w, h, depth, type, interlace, nullptr, nullptr);
    *trns = png_get_valid(s->png, s->info, PNG_INFO_tRNS) ? 1 : 0;
    return 1;
}

// kind: 0 grey, 2 RGB, 3 palette (the colour types that need transforms)
int ShimSetTransforms(ShimState* s, int color_type, int depth, int trns)
{
    if (setjmp(png_jmpbuf(s->png)))
        return 0;
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
        if (depth < 8)
            png_set_expand_gray_1_2_4_to_8(s->png);
        break;
    case PNG_COLOR_TYPE_RGB:
        if (depth < 8)
            png_set_packing(s->png);
        if (trns)
            png_set_tRNS_to_alpha(s->png);
        break;
    case PNG_COLOR_TYPE_PALETTE:
        png_set_palette_to_rgb(s->png);
        if (trns)
            png_set_tRNS_to_alpha(s->png);
        break;
    default:
        break;
    }
    // A grey image with tRNS keeps its transparency out: the reader's grey types have no alpha.
    if (depth == 16)
        png_set_swap(s->png); // big-endian in the file, native in the pipe
    png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    return 1;
}

int ShimReadImage(ShimState* s, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(s->png)))
        return 0;
    png_read_image(s->png, rows);
    return 1;
}

int ShimReadRows(ShimState* s, png_bytepp rows, png_uint_32 n)
{
    if (setjmp(png_jmpbuf(s->png)))
        return 0;
    png_read_rows(s->png, rows, nullptr, n);
    return 1;
}

int ShimReadEnd(ShimState* s)
{
    if (setjmp(png_jmpbuf(s->png)))
        return 0;
    png_read_end(s->png, s->end);
    return 1;
}

} // namespace

PngReader::PngReader(KEXByteSource& source)
    : s_(std::make_unique<ShimState>())
{
    png_byte sig[8];
    size_t got = source.Read(sig, sizeof sig);
    if (got < 6 || png_sig_cmp(sig, 0, got) != 0)
        KEX_RAISE(-1, "File '%s' is not a PNG file", source.Name().c_str());
    s_->source = &source;
    s_->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s_.get(), OnError, OnWarning);
    if (!s_->png)
        KEX_RAISE(-1, "Unable to create PNG struct");
    s_->info = png_create_info_struct(s_->png);
    if (!s_->info) {
        png_destroy_read_struct(&s_->png, nullptr, nullptr);
        KEX_RAISE(-1, "Unable to create PNG info struct");
    }
    s_->end = png_create_info_struct(s_->png);
    if (!s_->end) {
        png_destroy_read_struct(&s_->png, &s_->info, nullptr);
        KEX_RAISE(-1, "Unable to create PNG end info struct");
    }
    png_set_read_fn(s_->png, s_.get(), OnRead);
    png_set_sig_bytes(s_->png, int(got));
    png_set_chunk_malloc_max(s_->png, kChunkMallocMax);
    png_set_chunk_cache_max(s_->png, kChunkCacheMax);
    png_set_user_limits(s_->png, kMaxWidth, kMaxHeight);
}

PngReader::~PngReader()
{
    if (s_->png)
        png_destroy_read_struct(&s_->png, &s_->info, &s_->end);
}

void PngReader::RaiseFromShim()
{
    KEX_RAISE(-1, "PNG reported: %s", s_->error);
}

const PngHeader& PngReader::ReadHeader()
{
    if (header_read_)
        return header_;
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0, trns = 0;
    if (!ShimReadInfo(s_.get(), &w, &h, &depth, &type, &interlace, &trns))
        RaiseFromShim();
    PngHeader hd;
    hd.width = w;
    hd.height = h;
    hd.bit_depth = depth;
    hd.color_type = type;
    hd.interlaced = interlace != PNG_INTERLACE_NONE;
    hd.trns = trns != 0;
    uint32_t bytes = depth / 8 < 1 ? 1 : uint32_t(depth / 8);
    uint32_t cs = 0, channels = 0, extra = 0;
    switch (type) {
    case PNG_COLOR_TYPE_GRAY:
        cs = PT_GRAY;
        channels = 1;
        break;
    case PNG_COLOR_TYPE_RGB:
        cs = PT_RGB;
        channels = 3;
        extra = hd.trns ? 1 : 0;
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        cs = PT_RGB;
        channels = 3;
        extra = 1;
        break;
    case PNG_COLOR_TYPE_PALETTE:
        cs = PT_RGB;
        channels = 3;
        extra = hd.trns ? 1 : 0;
        bytes = 1;
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        cs = PT_GRAY;
        channels = 1;
        extra = 1;
        break;
    default:
        KEX_RAISE(-1, "Unsupported color space");
    }
    hd.pixel_type = COLORSPACE_SH(cs) | EXTRA_SH(extra) | CHANNELS_SH(channels) | BYTES_SH(bytes);
    if (kexdecode::CheckedImageBytes(w, h, (channels + extra) * bytes) == 0)
        KEX_RAISE(-1, "PNG reported: Image too large (%u x %u)", w, h);
    if (!ShimSetTransforms(s_.get(), type, depth, hd.trns))
        RaiseFromShim();
    // libpng's own row size after the transforms must agree with the pixel type, or the rows
    // the caller gives would be overrun.
    size_t rowbytes = png_get_rowbytes(s_->png, s_->info);
    if (rowbytes != size_t(w) * (channels + extra) * bytes)
        KEX_RAISE(-1, "PNG reported: unexpected row size %zu", rowbytes);
    header_ = hd;
    header_read_ = true;
    return header_;
}

void PngReader::ReadImage(uint8_t* const* rows)
{
    if (!header_read_ || image_read_)
        return;
    image_read_ = true;
    if (!ShimReadImage(s_.get(), const_cast<png_bytepp>(rows)))
        RaiseFromShim();
}

void PngReader::ReadRows(uint8_t* const* rows, uint32_t n)
{
    if (!header_read_ || n == 0)
        return;
    image_read_ = true;
    if (!ShimReadRows(s_.get(), const_cast<png_bytepp>(rows), n))
        RaiseFromShim();
}

void PngReader::ReadEnd()
{
    if (!ShimReadEnd(s_.get()))
        RaiseFromShim();
}

bool PngReader::HasIccProfile(std::vector<uint8_t>* profile) const
{
    png_charp name = nullptr;
    int comp = 0;
    png_bytep data = nullptr;
    png_uint_32 len = 0;
    if (!png_get_valid(s_->png, s_->info, PNG_INFO_iCCP)
        || !png_get_iCCP(s_->png, s_->info, &name, &comp, &data, &len) || !data || len == 0)
        return false;
    if (profile)
        profile->assign(data, data + len);
    return true;
}

bool PngReader::HasSrgb() const
{
    int intent = 0;
    return png_get_valid(s_->png, s_->info, PNG_INFO_sRGB) && png_get_sRGB(s_->png, s_->info, &intent);
}

} // namespace kexpng
