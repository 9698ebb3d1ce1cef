// kexdsm.so: the virtual TWAIN data source manager. It answers the triplets of the protocol for
// its sources (the built-ins or those of the sources file), keeps each source's state of the
// protocol (a call out of order gives TWCC_SEQERROR), shows the source's dialog "KEXVSOURCE" and
// serves the chart through the native, file and memory transfers. Every call is logged to
// $KEX_TWAIN_LOG when it is set.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dlg/kexdlg.h"
#include "platform/ini/kexini.h"
#include "platform/kexmodule.h"
#include "platform/kexplat.h"
#include "platform/mem/kexmem.h"
#include "platform/twain/dsm/kexdsmsane.h"
#include "platform/twain/dsm/kexvsource.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

using namespace twain;
using namespace kexdsm;

namespace {

// The message a source posts to the application's window: wParam MSG_XFERREADY or
// MSG_CLOSEDSREQ, lParam the source's Id.
constexpr uint32_t kNotify = kexplat::WM_APP + 0x3A1;

struct Image {
    TW_IMAGEINFO info {};
    uint32_t row_bytes = 0; // packed
    TW_UINT16 compression = TWCP_NONE;
    std::vector<uint8_t> encoded; // a compressed image, whole
    size_t sent = 0; // bytes of `encoded` sent
    int32_t next_row = 0; // rows sent
    int block = 0;
    int64_t blocks_after_end = 0;
};

struct Source {
    SourceDef def;
    std::map<TW_UINT16, CapDef> caps; // the working table
    int state = 3;
    TW_UINT32 id = 0;
    TW_UINT16 condition = TWCC_SUCCESS;
    uint32_t parent = 0;
    int pending = 0;
    int images_done = 0;
    bool feeder_done = false;
    Image image;
    std::string file_name;
    TW_UINT16 file_format = TWFF_TIFF;
    std::unique_ptr<SaneScan> sane; // a SANE device's source
};

struct Dsm {
    bool open = false;
    int state = 2;
    TW_UINT16 condition = TWCC_SUCCESS;
    DsmConfig config;
    size_t next = 0;
    TW_UINT32 next_id = 1;
    std::vector<std::unique_ptr<Source>> open_sources;
    uint32_t parent = 0;
    kexplat::HINSTANCE instance = 0;
};

Dsm& TheDsm()
{
    static Dsm dsm;
    return dsm;
}

const char* Name(TW_UINT16 dat)
{
    switch (dat) {
    case DAT_CAPABILITY:
        return "DAT_CAPABILITY";
    case DAT_EVENT:
        return "DAT_EVENT";
    case DAT_IDENTITY:
        return "DAT_IDENTITY";
    case DAT_PARENT:
        return "DAT_PARENT";
    case DAT_PENDINGXFERS:
        return "DAT_PENDINGXFERS";
    case DAT_SETUPMEMXFER:
        return "DAT_SETUPMEMXFER";
    case DAT_SETUPFILEXFER:
        return "DAT_SETUPFILEXFER";
    case DAT_STATUS:
        return "DAT_STATUS";
    case DAT_USERINTERFACE:
        return "DAT_USERINTERFACE";
    case DAT_TWUNKIDENTITY:
        return "DAT_TWUNKIDENTITY";
    case DAT_IMAGEINFO:
        return "DAT_IMAGEINFO";
    case DAT_IMAGELAYOUT:
        return "DAT_IMAGELAYOUT";
    case DAT_IMAGEMEMXFER:
        return "DAT_IMAGEMEMXFER";
    case DAT_IMAGENATIVEXFER:
        return "DAT_IMAGENATIVEXFER";
    case DAT_IMAGEFILEXFER:
        return "DAT_IMAGEFILEXFER";
    default:
        return "DAT_?";
    }
}

const char* MsgName(TW_UINT16 msg)
{
    switch (msg) {
    case MSG_GET:
        return "MSG_GET";
    case MSG_GETCURRENT:
        return "MSG_GETCURRENT";
    case MSG_GETDEFAULT:
        return "MSG_GETDEFAULT";
    case MSG_GETFIRST:
        return "MSG_GETFIRST";
    case MSG_GETNEXT:
        return "MSG_GETNEXT";
    case MSG_SET:
        return "MSG_SET";
    case MSG_RESET:
        return "MSG_RESET";
    case MSG_OPENDSM:
        return "MSG_OPENDSM";
    case MSG_CLOSEDSM:
        return "MSG_CLOSEDSM";
    case MSG_OPENDS:
        return "MSG_OPENDS";
    case MSG_CLOSEDS:
        return "MSG_CLOSEDS";
    case MSG_DISABLEDS:
        return "MSG_DISABLEDS";
    case MSG_ENABLEDS:
        return "MSG_ENABLEDS";
    case MSG_PROCESSEVENT:
        return "MSG_PROCESSEVENT";
    case MSG_ENDXFER:
        return "MSG_ENDXFER";
    default:
        return "MSG_?";
    }
}

void Log(const std::string& line)
{
    const char* path = std::getenv("KEX_TWAIN_LOG");
    if (!path || !*path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::string Text(const char* s, size_t n)
{
    return std::string(s, strnlen(s, n));
}

// ---- capabilities ------------------------------------------------------------------------------
size_t ItemSize(TW_UINT16 type)
{
    switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8:
        return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
        return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32:
        return 4;
    case TWTY_FRAME:
        return 16;
    case TWTY_STR32:
        return 34;
    case TWTY_STR64:
        return 66;
    case TWTY_STR128:
        return 130;
    case TWTY_STR255:
        return 256;
    default:
        return 0;
    }
}

void PutItem(uint8_t* p, TW_UINT16 type, int32_t v, const std::string& text = {})
{
    switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8:
        *p = uint8_t(v);
        break;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL: {
        uint16_t x = uint16_t(v);
        std::memcpy(p, &x, 2);
        break;
    }
    case TWTY_FIX32: {
        TW_FIX32 f { int16_t(v), 0 };
        std::memcpy(p, &f, 4);
        break;
    }
    case TWTY_INT32:
    case TWTY_UINT32:
        std::memcpy(p, &v, 4);
        break;
    default:
        std::memcpy(p, text.data(), std::min(text.size(), ItemSize(type) - 1));
        break;
    }
}

int32_t GetItem(const uint8_t* p, TW_UINT16 type)
{
    switch (type) {
    case TWTY_INT8:
        return int8_t(*p);
    case TWTY_UINT8:
        return *p;
    case TWTY_INT16: {
        int16_t x;
        std::memcpy(&x, p, 2);
        return x;
    }
    case TWTY_UINT16:
    case TWTY_BOOL: {
        uint16_t x;
        std::memcpy(&x, p, 2);
        return x;
    }
    case TWTY_FIX32: {
        TW_FIX32 f;
        std::memcpy(&f, p, 4);
        return int32_t(std::floor(f.Whole + f.Frac / 65536.0 + 0.5));
    }
    default: {
        int32_t x;
        std::memcpy(&x, p, 4);
        return x;
    }
    }
}

std::string CapText(const Source& s, TW_UINT16 cap)
{
    switch (cap) {
    case CAP_AUTHOR:
        return "KEX virtual operator";
    case CAP_SERIALNUMBER:
        return "KEXVS-" + std::to_string(s.id);
    case CAP_TIMEDATE: {
        kexplat::LocalDateTime t = kexplat::CurrentLocalDateTime();
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d.000", t.year, t.month, t.day,
            t.hour, t.minute, t.second);
        return buffer;
    }
    default:
        return {};
    }
}

int32_t CurrentValue(const Source& s, TW_UINT16 cap, int32_t fallback)
{
    auto it = s.caps.find(cap);
    if (it == s.caps.end())
        return fallback;
    const CapDef& c = it->second;
    if (c.form == TWON_ENUMERATION || c.form == TWON_ARRAY) {
        const std::vector<int32_t>& v = c.allowed.empty() ? c.values : c.allowed;
        if (v.empty())
            return fallback;
        return v[size_t(std::clamp<int32_t>(c.current, 0, int32_t(v.size()) - 1))];
    }
    return c.current;
}

// The depths and compressions follow the pixel type: 1 bit and the fax codecs for bilevel only.
std::vector<int32_t> AllowedFor(const Source& s, TW_UINT16 cap, const std::vector<int32_t>& values)
{
    int32_t pt = CurrentValue(s, ICAP_PIXELTYPE, TWPT_RGB);
    std::vector<int32_t> out;
    for (int32_t v : values) {
        if (cap == ICAP_BITDEPTH && ((pt == TWPT_BW) != (v == 1)))
            continue;
        if (cap == ICAP_COMPRESSION && pt != TWPT_BW && v >= TWCP_GROUP31D && v <= TWCP_GROUP4)
            continue;
        out.push_back(v);
    }
    return out;
}

void Refit(Source& s, TW_UINT16 cap)
{
    auto it = s.caps.find(cap);
    if (it == s.caps.end() || it->second.form != TWON_ENUMERATION)
        return;
    CapDef& c = it->second;
    int32_t was = CurrentValue(s, cap, 0);
    c.allowed = AllowedFor(s, cap, c.values);
    auto pos = std::find(c.allowed.begin(), c.allowed.end(), was);
    c.current = pos == c.allowed.end() ? 0 : int32_t(pos - c.allowed.begin());
    c.def = std::clamp<int32_t>(c.def, 0, std::max<int32_t>(0, int32_t(c.allowed.size()) - 1));
}

void ResetCaps(Source& s)
{
    s.caps = s.def.caps;
    std::vector<int32_t> ids;
    for (auto& [id, c] : s.caps)
        ids.push_back(id);
    if (auto it = s.caps.find(CAP_SUPPORTEDCAPS); it != s.caps.end() && it->second.values.empty())
        it->second.values = ids;
    for (auto& [id, c] : s.caps)
        if (c.form == TWON_ENUMERATION) {
            c.allowed = c.values;
            auto pos = std::find(c.values.begin(), c.values.end(), c.current);
            // A current given as a value (as the built-ins do) becomes its index.
            if (pos != c.values.end()
                && (c.current >= int32_t(c.values.size()) || id == ICAP_PIXELTYPE || id == ICAP_BITDEPTH))
                c.current = int32_t(pos - c.values.begin());
            c.current = std::clamp<int32_t>(c.current, 0, std::max<int32_t>(0, int32_t(c.values.size()) - 1));
            c.def = std::clamp<int32_t>(c.def, 0, std::max<int32_t>(0, int32_t(c.values.size()) - 1));
        }
    if (s.def.faults.offline)
        s.caps[CAP_DEVICEONLINE].current = 0;
    Refit(s, ICAP_BITDEPTH);
    Refit(s, ICAP_COMPRESSION);
}

TW_HANDLE BuildContainer(const Source& s, TW_UINT16 cap, const CapDef& c, TW_UINT16 form, bool current)
{
    size_t size = ItemSize(c.type);
    const std::vector<int32_t>& values = c.allowed.empty() ? c.values : c.allowed;
    std::string text = CapText(s, cap);
    TW_HANDLE h = nullptr;
    uint8_t* p = nullptr;
    auto alloc = [&](uint64_t bytes) {
        h = kexplat::GlobalAlloc(kexplat::GHND, bytes);
        p = h ? static_cast<uint8_t*>(kexplat::GlobalLock(h)) : nullptr;
    };
    uint16_t type = c.type;
    if (form == TWON_ONEVALUE) {
        alloc(2 + std::max<size_t>(size, 4));
        if (!p)
            return nullptr;
        std::memcpy(p, &type, 2);
        int32_t v = c.current;
        if (c.form == TWON_ENUMERATION || c.form == TWON_ARRAY) {
            int32_t index = current ? c.current : c.def;
            v = values.empty() ? 0
                               : values[size_t(std::clamp<int32_t>(index, 0, int32_t(values.size()) - 1))];
        } else if (!current)
            v = c.def;
        PutItem(p + 2, c.type, v, text);
    } else if (form == TWON_RANGE) {
        alloc(22);
        if (!p)
            return nullptr;
        std::memcpy(p, &type, 2);
        for (int i = 0; i < 3; ++i)
            PutItem(p + 2 + 4 * i, c.type, c.values[size_t(i)]);
        PutItem(p + 14, c.type, c.def);
        PutItem(p + 18, c.type, c.current);
    } else {
        uint32_t n = uint32_t(values.size());
        size_t header = form == TWON_ARRAY ? 6 : 14;
        alloc(header + uint64_t(n) * size);
        if (!p)
            return nullptr;
        std::memcpy(p, &type, 2);
        std::memcpy(p + 2, &n, 4);
        if (form == TWON_ENUMERATION) {
            uint32_t cur = uint32_t(c.current), def = uint32_t(c.def);
            std::memcpy(p + 6, &cur, 4);
            std::memcpy(p + 10, &def, 4);
        }
        for (uint32_t i = 0; i < n; ++i)
            PutItem(p + header + i * size, c.type, values[i]);
    }
    kexplat::GlobalUnlock(h);
    return h;
}

TW_UINT16 Fail(Source& s, TW_UINT16 cc)
{
    s.condition = cc;
    return TWRC_FAILURE;
}

TW_UINT16 Capability(Source& s, TW_UINT16 msg, TW_CAPABILITY* cap)
{
    if (!cap)
        return Fail(s, TWCC_BADVALUE);
    auto it = s.caps.find(cap->Cap);
    if (it == s.caps.end())
        return Fail(s, TWCC_CAPUNSUPPORTED);
    CapDef& c = it->second;
    switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT: {
        if (c.unreadable)
            return Fail(s, TWCC_CAPUNSUPPORTED);
        TW_UINT16 form = msg == MSG_GET ? c.form : TW_UINT16(TWON_ONEVALUE);
        if (c.form == TWON_RANGE && msg != MSG_GET)
            form = TWON_ONEVALUE;
        TW_HANDLE h = BuildContainer(s, cap->Cap, c, form, msg != MSG_GETDEFAULT);
        if (!h)
            return Fail(s, TWCC_LOWMEMORY);
        cap->ConType = form;
        cap->hContainer = h;
        return TWRC_SUCCESS;
    }
    case MSG_RESET: {
        if (s.state != 4)
            return Fail(s, TWCC_SEQERROR);
        CapDef original = s.def.caps[cap->Cap];
        c.allowed = original.values;
        c.current = c.form == TWON_ENUMERATION ? c.def : original.def;
        if (cap->Cap == ICAP_PIXELTYPE) {
            Refit(s, ICAP_BITDEPTH);
            Refit(s, ICAP_COMPRESSION);
        } else
            Refit(s, cap->Cap);
        if (c.unreadable)
            return TWRC_SUCCESS;
        TW_HANDLE h = BuildContainer(s, cap->Cap, c, TWON_ONEVALUE, true);
        cap->ConType = TWON_ONEVALUE;
        cap->hContainer = h;
        return TWRC_SUCCESS;
    }
    case MSG_SET: {
        if (s.state != 4)
            return Fail(s, TWCC_SEQERROR);
        if (!c.settable)
            return Fail(s, TWCC_CAPBADOPERATION);
        auto* p = static_cast<const uint8_t*>(kexplat::GlobalLock(cap->hContainer));
        uint64_t have = kexplat::GlobalSize(cap->hContainer);
        if (!p)
            return Fail(s, TWCC_BADVALUE);
        struct Unlock {
            TW_HANDLE h;
            ~Unlock() { kexplat::GlobalUnlock(h); }
        } unlock { cap->hContainer };
        if (have < 2)
            return Fail(s, TWCC_BADVALUE);
        uint16_t type;
        std::memcpy(&type, p, 2);
        size_t size = ItemSize(type);
        if (!size)
            return Fail(s, TWCC_BADVALUE);
        const std::vector<int32_t> all = AllowedFor(s, cap->Cap, s.def.caps[cap->Cap].values);
        if (cap->ConType == TWON_ONEVALUE) {
            if (have < 2 + size)
                return Fail(s, TWCC_BADVALUE);
            int32_t v = GetItem(p + 2, type);
            if (c.form == TWON_ENUMERATION) {
                const std::vector<int32_t>& allowed = c.allowed.empty() ? c.values : c.allowed;
                auto pos = std::find(allowed.begin(), allowed.end(), v);
                if (pos == allowed.end())
                    return Fail(s, TWCC_BADVALUE);
                c.current = int32_t(pos - allowed.begin());
            } else if (c.form == TWON_RANGE) {
                if (v < c.values[0] || v > c.values[1])
                    return Fail(s, TWCC_BADVALUE);
                c.current = v;
            } else
                c.current = v;
        } else if (cap->ConType == TWON_ENUMERATION || cap->ConType == TWON_ARRAY) {
            size_t header = cap->ConType == TWON_ARRAY ? 6 : 14;
            if (have < header || c.form != TWON_ENUMERATION)
                return Fail(s, TWCC_BADVALUE);
            uint32_t n;
            std::memcpy(&n, p + 2, 4);
            if (uint64_t(n) * size + header > have || n == 0)
                return Fail(s, TWCC_BADVALUE);
            std::vector<int32_t> chosen;
            for (uint32_t i = 0; i < n; ++i) {
                int32_t v = GetItem(p + header + i * size, type);
                if (std::find(all.begin(), all.end(), v) != all.end()
                    && std::find(chosen.begin(), chosen.end(), v) == chosen.end())
                    chosen.push_back(v);
            }
            if (chosen.empty())
                return Fail(s, TWCC_BADVALUE);
            int32_t was = CurrentValue(s, cap->Cap, chosen[0]);
            c.allowed = chosen;
            auto pos = std::find(chosen.begin(), chosen.end(), was);
            c.current = pos == chosen.end() ? 0 : int32_t(pos - chosen.begin());
        } else
            return Fail(s, TWCC_BADVALUE);
        if (cap->Cap == ICAP_PIXELTYPE) {
            Refit(s, ICAP_BITDEPTH);
            Refit(s, ICAP_COMPRESSION);
        }
        return TWRC_SUCCESS;
    }
    default:
        return Fail(s, TWCC_BADPROTOCOL);
    }
}

// ---- images ---------------------------------------------------------------------------------------
struct Geometry {
    int32_t width, height;
    int pixel_type, depth, samples;
    double resolution;
};

Geometry CurrentGeometry(const Source& s)
{
    Geometry g;
    if (s.sane && s.sane->Started()) {
        const KexSaneFrame& f = s.sane->Frame();
        g.width = f.pixels_per_line;
        g.height = s.sane->Lines();
        g.samples = f.color ? 3 : 1;
        g.depth = f.depth;
        g.pixel_type = f.color ? TWPT_RGB : f.depth == 1 ? TWPT_BW : TWPT_GRAY;
        g.resolution = CurrentValue(s, ICAP_XRESOLUTION, 75);
        return g;
    }
    g.pixel_type = CurrentValue(s, ICAP_PIXELTYPE, TWPT_RGB);
    g.depth = CurrentValue(s, ICAP_BITDEPTH, g.pixel_type == TWPT_BW ? 1 : 8);
    if (g.pixel_type == TWPT_BW)
        g.depth = 1;
    if (g.depth == 16 && CurrentValue(s, ICAP_XFERMECH, TWSX_NATIVE) == TWSX_NATIVE)
        g.depth = 8; // bitmaps have no 16-bit samples
    g.samples = g.pixel_type == TWPT_RGB ? 3 : 1;
    g.resolution = CurrentValue(s, ICAP_XRESOLUTION, 75);
    if (s.def.width > 0 && s.def.height > 0) {
        g.width = s.def.width;
        g.height = s.def.height;
    } else {
        // An A4 page.
        g.width = int32_t(std::lround(8.27 * g.resolution));
        g.height = int32_t(std::lround(11.69 * g.resolution));
    }
    return g;
}

// One row of the current image, packed (1-bit rows MSB first, 16-bit samples little-endian).
void PackRow(Source& s, const Geometry& g, int32_t y, uint8_t* out, std::vector<uint16_t>& rgb)
{
    PictureSpec picture { g.width, g.height, s.def.rotation, s.def.keystone, uint32_t(s.images_done + 1) };
    rgb.resize(size_t(g.width) * 3);
    RenderRow(picture, y, rgb.data());
    int flavor = CurrentValue(s, ICAP_PIXELFLAVOR, TWPF_CHOCOLATE);
    if (g.pixel_type == TWPT_BW) {
        size_t bytes = (size_t(g.width) + 7) / 8;
        std::memset(out, 0, bytes);
        for (int32_t x = 0; x < g.width; ++x) {
            uint32_t grey
                = (rgb[size_t(x) * 3] * 299u + rgb[size_t(x) * 3 + 1] * 587u + rgb[size_t(x) * 3 + 2] * 114u)
                / 1000u;
            bool white = grey >= 32768;
            // Chocolate: a 0 bit is the darkest shade; vanilla: the lightest.
            bool bit = flavor == TWPF_CHOCOLATE ? white : !white;
            if (bit)
                out[x / 8] |= uint8_t(0x80 >> (x % 8));
        }
        return;
    }
    for (int32_t x = 0; x < g.width; ++x) {
        for (int c = 0; c < g.samples; ++c) {
            uint32_t v = g.samples == 3
                ? rgb[size_t(x) * 3 + size_t(c)]
                : (rgb[size_t(x) * 3] * 299u + rgb[size_t(x) * 3 + 1] * 587u + rgb[size_t(x) * 3 + 2] * 114u)
                    / 1000u;
            if (flavor == TWPF_VANILLA && g.pixel_type == TWPT_GRAY)
                v = 65535 - v;
            size_t i = size_t(x) * size_t(g.samples) + size_t(c);
            if (g.depth == 16) {
                uint16_t w = uint16_t(v);
                std::memcpy(out + i * 2, &w, 2);
            } else
                out[i] = uint8_t(v >> 8);
        }
    }
}

uint32_t PackedRowBytes(const Geometry& g)
{
    return uint32_t((uint64_t(g.width) * uint64_t(g.samples) * uint64_t(g.depth) + 7) / 8);
}

// The page a source that renders once keeps, for as long as the DSM is loaded: one page, of the
// source and layout it was rendered for.
struct PageCache {
    std::string key;
    std::vector<uint8_t> rows;
};
PageCache& RenderedPage()
{
    static PageCache cache;
    return cache;
}

// The whole page, packed; kept when the source renders once.
const std::vector<uint8_t>& Page(Source& s, const Geometry& g, std::vector<uint8_t>& scratch)
{
    std::string key = s.def.section + ":" + std::to_string(g.width) + "x" + std::to_string(g.height) + ":"
        + std::to_string(g.pixel_type) + ":" + std::to_string(g.depth) + ":"
        + std::to_string(CurrentValue(s, ICAP_PIXELFLAVOR, 0));
    PageCache& cache = RenderedPage();
    std::vector<uint8_t>& page = s.def.render_once ? cache.rows : scratch;
    if (s.def.render_once && cache.key == key)
        return page;
    uint32_t row = PackedRowBytes(g);
    page.assign(size_t(row) * size_t(g.height), 0);
    std::vector<uint16_t> rgb;
    for (int32_t y = 0; y < g.height; ++y)
        PackRow(s, g, y, page.data() + size_t(y) * row, rgb);
    if (s.def.render_once)
        cache.key = key;
    return page;
}

// Writes the image through libtiff: a file of the given name (file transfers), or, for a
// compressed memory transfer, a temporary file whose one strip is then taken.
bool WriteTiff(Source& s, const Geometry& g, const std::string& path, TW_UINT16 compression, bool multi)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    uint32_t row = PackedRowBytes(g);
    uint16_t tiff_compression = COMPRESSION_NONE;
    uint32_t t4 = 0;
    switch (compression) {
    case TWCP_GROUP31D:
        tiff_compression = COMPRESSION_CCITTRLE;
        break;
    case TWCP_GROUP31DEOL:
        tiff_compression = COMPRESSION_CCITTFAX3;
        break;
    case TWCP_GROUP32D:
        tiff_compression = COMPRESSION_CCITTFAX3;
        t4 = GROUP3OPT_2DENCODING;
        break;
    case TWCP_GROUP4:
        tiff_compression = COMPRESSION_CCITTFAX4;
        break;
    case TWCP_LZW:
        tiff_compression = COMPRESSION_LZW;
        break;
    default:
        break;
    }
    bool bilevel = g.pixel_type == TWPT_BW;
    bool fax = tiff_compression == COMPRESSION_CCITTRLE || tiff_compression == COMPRESSION_CCITTFAX3
        || tiff_compression == COMPRESSION_CCITTFAX4;
    int flavor = CurrentValue(s, ICAP_PIXELFLAVOR, TWPF_CHOCOLATE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(g.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(g.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(g.depth));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(g.samples));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Fax data are min-is-white (1 is black); other bilevel data follow the flavor.
    uint16_t photometric = g.samples == 3 ? PHOTOMETRIC_RGB
        : bilevel ? ((fax || flavor == TWPF_CHOCOLATE) ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK)
                  : PHOTOMETRIC_MINISBLACK;
    bool invert = bilevel && (fax || flavor == TWPF_CHOCOLATE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, tiff_compression);
    if (tiff_compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, t4);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(g.height));
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(g.resolution));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(g.resolution));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (multi)
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    std::vector<uint8_t> scratch;
    const std::vector<uint8_t>& page = Page(s, g, scratch);
    std::vector<uint8_t> line(row);
    bool ok = true;
    for (int32_t y = 0; y < g.height && ok; ++y) {
        std::memcpy(line.data(), page.data() + size_t(y) * row, row);
        if (invert)
            for (uint8_t& b : line)
                b = uint8_t(~b);
        ok = TIFFWriteScanline(tif, line.data(), uint32_t(y), 0) >= 0;
    }
    ok = ok && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    return ok;
}

bool EncodeImage(Source& s, const Geometry& g, TW_UINT16 compression, std::vector<uint8_t>& out)
{
    char name[] = "/tmp/kexdsm-XXXXXX";
    std::string dir = kexplat::TempDirectoryPath() + "/kexdsm-XXXXXX";
    std::vector<char> templ(dir.begin(), dir.end());
    templ.push_back(0);
    int fd = mkstemp(templ.data());
    (void)name;
    if (fd < 0)
        return false;
    close(fd);
    std::string path(templ.data());
    bool ok = WriteTiff(s, g, path, compression, false);
    if (ok) {
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ok = tif != nullptr;
        if (tif) {
            uint64_t* counts = nullptr;
            ok = TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts;
            if (ok) {
                out.resize(size_t(counts[0]));
                ok = TIFFReadRawStrip(tif, 0, out.data(), tmsize_t(out.size())) == tmsize_t(out.size());
            }
            TIFFClose(tif);
        }
    }
    unlink(path.c_str());
    return ok;
}

bool StartSaneFrame(Source& s)
{
    if (!s.sane || s.sane->Started())
        return true;
    int pixel_type = CurrentValue(s, ICAP_PIXELTYPE, TWPT_RGB);
    int depth = CurrentValue(s, ICAP_BITDEPTH, 8);
    double dpi = CurrentValue(s, ICAP_XRESOLUTION, 75);
    bool feeder = CurrentValue(s, CAP_FEEDERENABLED, 0) != 0;
    std::string why;
    int r = s.sane->Start(pixel_type, depth, dpi, feeder, &why);
    if (r != 0)
        Log("SANE: " + (r == 1 ? std::string("no documents") : why));
    return r == 0;
}

bool FillInfo(Source& s)
{
    if (!StartSaneFrame(s))
        return false;
    Geometry g = CurrentGeometry(s);
    Image& im = s.image;
    im = Image {};
    im.info.XResolution = { int16_t(g.resolution), 0 };
    im.info.YResolution = { int16_t(g.resolution), 0 };
    im.info.ImageWidth = s.def.faults.zero_width ? 0 : g.width;
    im.info.ImageLength = g.height;
    im.info.SamplesPerPixel = int16_t(g.samples);
    for (int i = 0; i < 8; ++i)
        im.info.BitsPerSample[i] = i < g.samples ? int16_t(g.depth) : 0;
    im.info.BitsPerPixel = int16_t(g.samples * g.depth);
    im.info.Planar = 0;
    im.info.PixelType = int16_t(g.pixel_type);
    im.compression = TW_UINT16(CurrentValue(s, ICAP_COMPRESSION, TWCP_NONE));
    im.info.Compression = im.compression;
    im.row_bytes = PackedRowBytes(g);
    return true;
}

// A memory block of a SANE frame: whole rows as SANE reads them, 1-bit rows turned to the
// chocolate flavor (SANE's 1 is black).
TW_UINT16 SaneMemoryBlock(Source& s, TW_IMAGEMEMXFER* b)
{
    if (!b || !b->Memory.TheMem || (b->Memory.Flags & TWMF_HANDLE))
        return Fail(s, TWCC_BADVALUE);
    Image& im = s.image;
    Geometry g = CurrentGeometry(s);
    uint32_t stride = (im.row_bytes + 3) / 4 * 4;
    uint32_t fit = b->Memory.Length / stride;
    if (fit == 0)
        return Fail(s, TWCC_LOWMEMORY);
    uint32_t rows = std::min<uint32_t>(fit, uint32_t(g.height - im.next_row));
    auto* mem = static_cast<uint8_t*>(b->Memory.TheMem);
    std::vector<uint8_t> row;
    for (uint32_t r = 0; r < rows; ++r) {
        if (!s.sane->NextRow(row) || row.size() < im.row_bytes)
            return Fail(s, TWCC_OPERATIONERROR);
        uint8_t* dest = mem + size_t(r) * stride;
        std::memset(dest, 0, stride);
        std::memcpy(dest, row.data(), im.row_bytes);
        if (g.depth == 1)
            for (uint32_t i = 0; i < im.row_bytes; ++i)
                dest[i] = uint8_t(~dest[i]);
    }
    b->Compression = TWCP_NONE;
    b->BytesPerRow = stride;
    b->Columns = uint32_t(g.width);
    b->Rows = rows;
    b->XOffset = 0;
    b->YOffset = uint32_t(im.next_row);
    b->BytesWritten = rows * stride;
    im.next_row += int32_t(rows);
    return im.next_row >= g.height ? TWRC_XFERDONE : TWRC_SUCCESS;
}

TW_UINT16 MemoryBlock(Source& s, TW_IMAGEMEMXFER* b)
{
    if (!b || !b->Memory.TheMem || b->Memory.Length == 0)
        return Fail(s, TWCC_BADVALUE);
    Image& im = s.image;
    Geometry g = CurrentGeometry(s);
    uint8_t* mem = static_cast<uint8_t*>(b->Memory.TheMem);
    if (b->Memory.Flags & TWMF_HANDLE)
        return Fail(s, TWCC_BADVALUE);
    const Faults& f = s.def.faults;
    if (f.endless_blocks && im.next_row >= g.height) {
        // A broken source: full blocks for ever.
        b->Compression = TWCP_NONE;
        b->BytesPerRow = im.row_bytes;
        b->Columns = uint32_t(g.width);
        b->Rows = 1;
        b->XOffset = 0;
        b->YOffset = uint32_t(g.height - 1);
        b->BytesWritten = std::min<uint32_t>(uint32_t(b->Memory.Length), im.row_bytes);
        return TWRC_SUCCESS;
    }
    if (im.compression != TWCP_NONE) {
        if (f.fail_after_rows >= 0 && f.fail_after_rows < g.height)
            return Fail(s, TWCC_OPERATIONERROR);
        if (im.encoded.empty() && !EncodeImage(s, g, im.compression, im.encoded))
            return Fail(s, TWCC_LOWMEMORY);
        size_t n = std::min<size_t>(b->Memory.Length, im.encoded.size() - im.sent);
        std::memcpy(mem, im.encoded.data() + im.sent, n);
        b->Compression = im.compression;
        b->BytesPerRow = im.row_bytes;
        b->Columns = uint32_t(g.width);
        b->Rows = uint32_t(g.height);
        b->XOffset = 0;
        b->YOffset = 0;
        b->BytesWritten = uint32_t(n);
        im.sent += n;
        return im.sent >= im.encoded.size() ? TWRC_XFERDONE : TWRC_SUCCESS;
    }
    uint32_t stride = (im.row_bytes + 3) / 4 * 4 + f.padded_rows;
    uint32_t fit = b->Memory.Length / stride;
    if (fit == 0)
        return Fail(s, TWCC_LOWMEMORY);
    uint32_t rows = std::min<uint32_t>(fit, uint32_t(g.height - im.next_row));
    if (f.varying_rows)
        rows = std::min<uint32_t>(rows, uint32_t(im.block % 3 + 1));
    if (f.fail_after_rows >= 0 && im.next_row + int64_t(rows) > f.fail_after_rows) {
        if (im.next_row >= f.fail_after_rows)
            return Fail(s, TWCC_OPERATIONERROR);
        rows = uint32_t(f.fail_after_rows - im.next_row);
    }
    std::vector<uint8_t> scratch;
    const std::vector<uint8_t>* page = s.def.render_once ? &Page(s, g, scratch) : nullptr;
    std::vector<uint16_t> rgb;
    for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* dest = mem + size_t(r) * stride;
        std::memset(dest, 0, stride);
        if (page)
            std::memcpy(dest, page->data() + size_t(im.next_row + int32_t(r)) * im.row_bytes, im.row_bytes);
        else
            PackRow(s, g, im.next_row + int32_t(r), dest, rgb);
    }
    b->Compression = TWCP_NONE;
    b->BytesPerRow = stride;
    b->Columns = uint32_t(g.width);
    b->Rows = rows;
    b->XOffset = 0;
    b->YOffset = uint32_t(im.next_row);
    b->BytesWritten = rows * stride;
    im.next_row += int32_t(rows);
    ++im.block;
    return im.next_row >= g.height && !f.endless_blocks ? TWRC_XFERDONE : TWRC_SUCCESS;
}

// A packed device-independent bitmap of the image (bottom-up rows of whole 32-bit words).
TW_UINT16 NativeImage(Source& s, TW_HANDLE* out)
{
    if (!out)
        return Fail(s, TWCC_BADVALUE);
    Geometry g = CurrentGeometry(s);
    if (g.depth == 16)
        g.depth = 8; // bitmaps have no 16-bit samples
    if (s.def.faults.fail_after_rows >= 0)
        return Fail(s, TWCC_OPERATIONERROR);
    int bits = g.samples * g.depth;
    uint32_t stride = uint32_t((uint64_t(g.width) * uint64_t(bits) + 31) / 32 * 4);
    uint32_t colours = bits <= 8 ? (1u << bits) : 0;
    uint64_t size = 40 + colours * 4 + uint64_t(stride) * uint64_t(g.height);
    TW_HANDLE h = kexplat::GlobalAlloc(kexplat::GHND, size);
    auto* p = h ? static_cast<uint8_t*>(kexplat::GlobalLock(h)) : nullptr;
    if (!p) {
        if (h)
            kexplat::GlobalFree(h);
        return Fail(s, TWCC_LOWMEMORY);
    }
    auto put32 = [](uint8_t* d, uint32_t v) { std::memcpy(d, &v, 4); };
    auto put16 = [](uint8_t* d, uint16_t v) { std::memcpy(d, &v, 2); };
    put32(p, 40);
    put32(p + 4, uint32_t(g.width));
    put32(p + 8, uint32_t(g.height));
    put16(p + 12, 1);
    put16(p + 14, uint16_t(bits));
    put32(p + 20, stride * uint32_t(g.height));
    uint32_t ppm = uint32_t(std::lround(g.resolution / 0.0254));
    put32(p + 24, ppm);
    put32(p + 28, ppm);
    put32(p + 32, colours);
    int flavor = CurrentValue(s, ICAP_PIXELFLAVOR, TWPF_CHOCOLATE);
    for (uint32_t i = 0; i < colours; ++i) {
        uint8_t v = uint8_t(colours == 2 ? i * 255 : i);
        if (g.pixel_type == TWPT_BW && flavor == TWPF_VANILLA)
            v = uint8_t(255 - v);
        p[40 + i * 4] = p[40 + i * 4 + 1] = p[40 + i * 4 + 2] = v;
    }
    uint8_t* pixels = p + 40 + colours * 4;
    uint32_t packed_row = PackedRowBytes(g);
    std::vector<uint8_t> line(packed_row);
    std::vector<uint16_t> rgb;
    std::vector<uint8_t> scratch;
    // A source that renders once serves the page it keeps; the others render row by row.
    const std::vector<uint8_t>* page = s.def.render_once ? &Page(s, g, scratch) : nullptr;
    for (int32_t y = 0; y < g.height; ++y) {
        uint8_t* dest = pixels + size_t(g.height - 1 - y) * stride;
        if (page)
            std::memcpy(dest, page->data() + size_t(y) * packed_row, packed_row);
        else {
            PackRow(s, g, y, line.data(), rgb);
            std::memcpy(dest, line.data(), line.size());
        }
        if (g.samples == 3)
            for (int32_t x = 0; x < g.width; ++x)
                std::swap(dest[size_t(x) * 3], dest[size_t(x) * 3 + 2]); // BGR
    }
    kexplat::GlobalUnlock(h);
    *out = h;
    return TWRC_XFERDONE;
}

// ---- the dialog "KEXVSOURCE" ---------------------------------------------------------------------------
enum : int { kPixelTypeCombo = 1010, kResolutionEdit = 1011, kPreview = 1012 };

void RegisterDialog(kexplat::HINSTANCE instance)
{
    using namespace kexplat;
    if (FindDialogTemplate(instance, "KEXVSOURCE"))
        return;
    DialogTemplate t;
    t.caption = "KEX Virtual Scanner";
    t.cx = 360;
    t.cy = 220;
    t.items = {
        Label(-1, "Pixel type:", 12, 14, 90, 20),
        ComboList(kPixelTypeCombo, 110, 10, 120, 120),
        Label(-1, "Resolution (dpi):", 12, 48, 140, 20),
        EditBox(kResolutionEdit, 156, 44, 70, 22),
        Control("STATIC", kPreview, "", SS_BITMAP | SS_CENTERIMAGE | 0x00800000 /* WS_BORDER */, 250, 10, 96,
            136),
        DefPushButton(IDOK, "&Scan", 176, 180, 80, 26),
        PushButton(IDCANCEL, "Cancel", 266, 180, 80, 26),
    };
    RegisterDialogTemplate(instance, "KEXVSOURCE", std::move(t));
}

constexpr const char* kPixelTypeNames[] = { "Black and white", "Grey", "Colour" };

// The preview: the page the source scans, small, in a 24-bit bitmap the caller deletes; 0 for a
// SANE device (it is not scanned until asked).
kexplat::HBITMAP PreviewBitmap(const Source& s, int max_width, int max_height)
{
    using namespace kexplat;
    if (s.sane)
        return 0;
    Geometry g = CurrentGeometry(s);
    double aspect = g.height > 0 ? double(g.width) / double(g.height) : 210.0 / 297.0;
    int h = max_height, w = int(std::lround(h * aspect));
    if (w > max_width) {
        w = max_width;
        h = std::max(1, int(std::lround(w / aspect)));
    }
    w = std::max(1, w);
    BITMAPINFO info {};
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(0, &info, DIB_RGB_COLORS, &bits);
    if (!bitmap || !bits)
        return bitmap;
    PictureSpec picture { w, h, s.def.rotation, s.def.keystone, 1 };
    std::vector<uint16_t> rgb(size_t(w) * 3);
    uint64_t stride = DibStride(w, 24);
    for (int y = 0; y < h; ++y) {
        RenderRow(picture, y, rgb.data());
        uint8_t* row = static_cast<uint8_t*>(bits) + uint64_t(y) * stride;
        for (int x = 0; x < w; ++x) {
            row[x * 3] = uint8_t(rgb[size_t(x) * 3 + 2] >> 8);
            row[x * 3 + 1] = uint8_t(rgb[size_t(x) * 3 + 1] >> 8);
            row[x * 3 + 2] = uint8_t(rgb[size_t(x) * 3] >> 8);
        }
    }
    return bitmap;
}

// Runs the dialog; true when the user pressed Scan.
bool RunSourceDialog(Source& s)
{
    using namespace kexplat;
    Dsm& dsm = TheDsm();
    dsm.instance = GetModuleHandle("kexdsm.so");
    if (!dsm.instance)
        dsm.instance = RegisterModule("kexdsm.so");
    RegisterDialog(dsm.instance);
    const CapDef* pt = s.caps.count(ICAP_PIXELTYPE) ? &s.caps.at(ICAP_PIXELTYPE) : nullptr;
    std::vector<int32_t> types
        = pt ? (pt->allowed.empty() ? pt->values : pt->allowed) : std::vector<int32_t> { 2 };
    struct Preview {
        HBITMAP bitmap = 0;
        ~Preview()
        {
            if (bitmap)
                DeleteObject(bitmap);
        }
    } preview;
    intptr_t result = DialogBoxParam(
        dsm.instance, "KEXVSOURCE", HWND(s.parent),
        [&](HWND dlg, uint32_t msg, WPARAM w, LPARAM) -> intptr_t {
            if (msg == WM_INITDIALOG) {
                int32_t current = CurrentValue(s, ICAP_PIXELTYPE, 2);
                int index = 0;
                for (size_t i = 0; i < types.size(); ++i) {
                    int32_t t = types[i];
                    SendDlgItemMessage(dlg, kPixelTypeCombo, CB_ADDSTRING, 0,
                        LPARAM(t >= 0 && t < 3 ? kPixelTypeNames[t] : "Other"));
                    if (t == current)
                        index = int(i);
                }
                SendDlgItemMessage(dlg, kPixelTypeCombo, CB_SETCURSEL, WPARAM(index), 0);
                SetDlgItemInt(dlg, kResolutionEdit, CurrentValue(s, ICAP_XRESOLUTION, 75), false);
                // The frame is 96 x 136 with its border.
                preview.bitmap = PreviewBitmap(s, 92, 132);
                if (preview.bitmap)
                    SendDlgItemMessage(dlg, kPreview, STM_SETIMAGE, IMAGE_BITMAP, LPARAM(preview.bitmap));
                return 1;
            }
            if (msg == WM_COMMAND) {
                int id = int(w & 0xffff);
                if (id == IDOK) {
                    LRESULT sel = SendDlgItemMessage(dlg, kPixelTypeCombo, CB_GETCURSEL, 0, 0);
                    if (pt && sel >= 0 && size_t(sel) < types.size()) {
                        CapDef& c = s.caps[ICAP_PIXELTYPE];
                        const std::vector<int32_t>& allowed = c.allowed.empty() ? c.values : c.allowed;
                        auto pos = std::find(allowed.begin(), allowed.end(), types[size_t(sel)]);
                        if (pos != allowed.end())
                            c.current = int32_t(pos - allowed.begin());
                        Refit(s, ICAP_BITDEPTH);
                        Refit(s, ICAP_COMPRESSION);
                    }
                    bool ok = false;
                    int32_t dpi = GetDlgItemInt(dlg, kResolutionEdit, &ok, false);
                    for (TW_UINT16 cap : { ICAP_XRESOLUTION, ICAP_YRESOLUTION }) {
                        auto it = s.caps.find(cap);
                        if (ok && it != s.caps.end() && dpi >= it->second.values[0]
                            && dpi <= it->second.values[1])
                            it->second.current = dpi;
                    }
                    EndDialog(dlg, IDOK);
                    return 1;
                }
                if (id == IDCANCEL) {
                    EndDialog(dlg, IDCANCEL);
                    return 1;
                }
            }
            return 0;
        },
        0);
    return result == IDOK;
}

void Notify(Source& s, TW_UINT16 msg)
{
    kexplat::PostMessage(kexplat::HWND(s.parent), kNotify, msg, kexplat::LPARAM(s.id));
}

// ---- the entry -----------------------------------------------------------------------------------------
std::string DsPath(const SourceDef& s)
{
    return "kexdsm:" + s.section;
}

Source* FindOpen(TW_IDENTITY* dest)
{
    if (!dest)
        return nullptr;
    for (auto& s : TheDsm().open_sources)
        if (s->id == dest->Id)
            return s.get();
    return nullptr;
}

TW_UINT16 DsmFail(TW_UINT16 cc)
{
    TheDsm().condition = cc;
    return TWRC_FAILURE;
}

TW_UINT16 DsmCall(TW_IDENTITY* origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    Dsm& dsm = TheDsm();
    if (dat == DAT_STATUS && msg == MSG_GET) {
        if (!data)
            return TWRC_FAILURE;
        static_cast<TW_STATUS*>(data)->ConditionCode = dsm.condition;
        static_cast<TW_STATUS*>(data)->Reserved = 0;
        dsm.condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    if (dat == DAT_PARENT && msg == MSG_OPENDSM) {
        if (dsm.open)
            return DsmFail(TWCC_SEQERROR);
        std::string path = SourcesFilePath();
        if (path.empty()) {
            dsm.config = DsmConfig {};
            dsm.config.sources = BuiltinSources();
        } else {
            dsm.config = ReadSourcesFile(path);
        }
        const char* sane = std::getenv("KEX_TWAIN_SANE");
        if (dsm.config.sane || (sane && std::strcmp(sane, "1") == 0)) {
            std::string why;
            for (SourceDef& d : SaneSources(dsm.config.sane_feeder, &why))
                dsm.config.sources.push_back(std::move(d));
            if (!why.empty())
                Log("SANE: " + why);
        }
        if (!dsm.config.error.empty())
            Log("sources file: " + dsm.config.error);
        dsm.parent = data ? uint32_t(*static_cast<uintptr_t*>(data)) : 0;
        dsm.open = true;
        dsm.state = 3;
        (void)origin;
        return TWRC_SUCCESS;
    }
    if (!dsm.open)
        return DsmFail(TWCC_SEQERROR);
    if (dat == DAT_PARENT && msg == MSG_CLOSEDSM) {
        if (!dsm.open_sources.empty())
            return DsmFail(TWCC_SEQERROR);
        dsm.open = false;
        dsm.state = 2;
        if (dsm.config.sane || std::getenv("KEX_TWAIN_SANE"))
            SaneShutdown();
        return TWRC_SUCCESS;
    }
    if (dat == DAT_IDENTITY) {
        auto* id = static_cast<TW_IDENTITY*>(data);
        if (!id)
            return DsmFail(TWCC_BADVALUE);
        auto& list = dsm.config.sources;
        switch (msg) {
        case MSG_GETFIRST:
            dsm.next = 0;
            [[fallthrough]];
        case MSG_GETNEXT:
            if (dsm.config.getnext_fails_forever && msg == MSG_GETNEXT)
                return DsmFail(TWCC_BUMMER); // never the end of the list
            if (dsm.next >= list.size())
                return TWRC_ENDOFLIST;
            *id = list[dsm.next++].identity;
            id->Id = 0;
            return TWRC_SUCCESS;
        case MSG_GETDEFAULT: {
            if (list.empty())
                return DsmFail(TWCC_NODS);
            std::string want = kexplat::GetPrivateProfileString("TWAIN", "Default source", "", "WIN.INI");
            for (const SourceDef& s : list)
                if (DsPath(s) == want) {
                    *id = s.identity;
                    return TWRC_SUCCESS;
                }
            *id = list[0].identity;
            return TWRC_SUCCESS;
        }
        case MSG_OPENDS: {
            for (const SourceDef& s : list) {
                if (strncmp(s.identity.ProductName, id->ProductName, sizeof id->ProductName) != 0)
                    continue;
                for (auto& o : dsm.open_sources)
                    if (o->def.section == s.section)
                        return DsmFail(TWCC_MAXCONNECTIONS);
                if (s.faults.refuse_open)
                    return DsmFail(TWCC_OPERATIONERROR);
                auto src = std::make_unique<Source>();
                src->def = s;
                src->id = dsm.next_id++;
                src->state = 4;
                src->parent = dsm.parent;
                src->pending = s.pages;
                ResetCaps(*src);
                if (!s.sane_device.empty()) {
                    src->sane = std::make_unique<SaneScan>();
                    std::string why;
                    if (!src->sane->Open(s.sane_device, &why)) {
                        Log("SANE: " + s.sane_device + ": " + why);
                        return DsmFail(TWCC_OPERATIONERROR);
                    }
                }
                id->Id = src->id;
                dsm.open_sources.push_back(std::move(src));
                return TWRC_SUCCESS;
            }
            return DsmFail(TWCC_NODS);
        }
        case MSG_CLOSEDS: {
            for (auto it = dsm.open_sources.begin(); it != dsm.open_sources.end(); ++it)
                if ((*it)->id == id->Id) {
                    if ((*it)->state != 4)
                        return DsmFail(TWCC_SEQERROR);
                    dsm.open_sources.erase(it);
                    return TWRC_SUCCESS;
                }
            return DsmFail(TWCC_NODS);
        }
        default:
            return DsmFail(TWCC_BADPROTOCOL);
        }
    }
    if (dat == DAT_TWUNKIDENTITY && msg == MSG_GET) {
        auto* unk = static_cast<TW_TWUNKIDENTITY*>(data);
        if (!unk)
            return DsmFail(TWCC_BADVALUE);
        for (const SourceDef& s : dsm.config.sources)
            if (strncmp(s.identity.ProductName, unk->identity.ProductName, sizeof s.identity.ProductName)
                == 0) {
                std::string p = DsPath(s);
                std::memset(unk->dsPath, 0, sizeof unk->dsPath);
                std::memcpy(unk->dsPath, p.data(), std::min(p.size(), sizeof unk->dsPath - 1));
                return TWRC_SUCCESS;
            }
        return DsmFail(TWCC_NODS);
    }
    return DsmFail(TWCC_BADPROTOCOL);
}

bool In(int state, int lo, int hi)
{
    return state >= lo && state <= hi;
}

TW_UINT16 SourceCall(Source& s, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    if (dat == DAT_STATUS && msg == MSG_GET) {
        if (!data)
            return TWRC_FAILURE;
        static_cast<TW_STATUS*>(data)->ConditionCode = s.condition;
        s.condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    switch (dat) {
    case DAT_CAPABILITY:
        if (msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT) {
            if (!In(s.state, 4, 7))
                return Fail(s, TWCC_SEQERROR);
        }
        return Capability(s, msg, static_cast<TW_CAPABILITY*>(data));
    case DAT_USERINTERFACE: {
        auto* ui = static_cast<TW_USERINTERFACE*>(data);
        if (msg == MSG_ENABLEDS) {
            if (s.state != 4 || !ui)
                return Fail(s, TWCC_SEQERROR);
            s.state = 5;
            s.parent = uint32_t(reinterpret_cast<uintptr_t>(ui->hParent));
            s.feeder_done = false;
            s.images_done = 0;
            s.pending = std::max(1, s.def.pages);
            if (s.def.faults.silent)
                return TWRC_SUCCESS;
            if (s.def.faults.close_request) {
                Notify(s, MSG_CLOSEDSREQ);
                return TWRC_SUCCESS;
            }
            if (ui->ShowUI || s.def.faults.show_dialog) {
                bool scan = RunSourceDialog(s);
                Notify(s, scan ? MSG_XFERREADY : MSG_CLOSEDSREQ);
            } else
                Notify(s, MSG_XFERREADY);
            return TWRC_SUCCESS;
        }
        if (msg == MSG_DISABLEDS) {
            if (s.state != 5)
                return Fail(s, TWCC_SEQERROR);
            s.state = 4;
            return TWRC_SUCCESS;
        }
        return Fail(s, TWCC_BADPROTOCOL);
    }
    case DAT_EVENT: {
        auto* ev = static_cast<TW_EVENT*>(data);
        if (!ev || !In(s.state, 5, 7))
            return Fail(s, TWCC_SEQERROR);
        auto* m = static_cast<const kexplat::MSG*>(ev->pEvent);
        ev->TWMessage = MSG_NULL;
        if (m && m->message == kNotify && TW_UINT32(m->lParam) == s.id) {
            ev->TWMessage = TW_UINT16(m->wParam);
            if (ev->TWMessage == MSG_XFERREADY)
                s.state = 6;
            return TWRC_DSEVENT;
        }
        return TWRC_NOTDSEVENT;
    }
    case DAT_SETUPMEMXFER: {
        auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
        if (!setup || !In(s.state, 4, 6))
            return Fail(s, TWCC_SEQERROR);
        const Faults& f = s.def.faults;
        auto value = [](int64_t v, uint32_t fallback) { return v < 0 ? fallback : uint32_t(v); };
        Geometry g = CurrentGeometry(s);
        uint32_t row = (PackedRowBytes(g) + 3) / 4 * 4 + f.padded_rows;
        setup->MinBufSize = value(f.min_buf, row);
        setup->MaxBufSize = value(f.max_buf, 0xFFFFFFFF);
        setup->Preferred = value(f.preferred, std::max<uint32_t>(row, 1024 * 1024) / row * row);
        return TWRC_SUCCESS;
    }
    case DAT_SETUPFILEXFER: {
        auto* setup = static_cast<TW_SETUPFILEXFER*>(data);
        if (!setup || !In(s.state, 4, 6))
            return Fail(s, TWCC_SEQERROR);
        if (msg == MSG_SET) {
            s.file_name = Text(setup->FileName, sizeof setup->FileName);
            s.file_format = setup->Format;
            if (s.file_format != TWFF_TIFF && s.file_format != TWFF_TIFFMULTI)
                return Fail(s, TWCC_BADVALUE);
            return TWRC_SUCCESS;
        }
        return Fail(s, TWCC_BADPROTOCOL);
    }
    case DAT_IMAGEINFO: {
        if (dg != DG_IMAGE || !data || !In(s.state, 6, 7))
            return Fail(s, TWCC_SEQERROR);
        if (s.state == 6 && !FillInfo(s))
            return Fail(s, TWCC_OPERATIONERROR);
        *static_cast<TW_IMAGEINFO*>(data) = s.image.info;
        return TWRC_SUCCESS;
    }
    case DAT_IMAGELAYOUT: {
        auto* layout = static_cast<TW_IMAGELAYOUT*>(data);
        if (!layout || !In(s.state, 4, 6))
            return Fail(s, TWCC_SEQERROR);
        Geometry g = CurrentGeometry(s);
        *layout = TW_IMAGELAYOUT {};
        layout->Frame.Right = { int16_t(g.width / std::max(1.0, g.resolution)), 0 };
        layout->Frame.Bottom = { int16_t(g.height / std::max(1.0, g.resolution)), 0 };
        layout->DocumentNumber = 1;
        layout->PageNumber = uint32_t(s.images_done + 1);
        layout->FrameNumber = 1;
        return TWRC_SUCCESS;
    }
    case DAT_IMAGEMEMXFER: {
        if (!In(s.state, 6, 7))
            return Fail(s, TWCC_SEQERROR);
        if (s.state == 6 && !FillInfo(s))
            return Fail(s, TWCC_OPERATIONERROR);
        s.state = 7;
        if (s.image.info.ImageWidth == 0)
            return Fail(s, TWCC_BADVALUE);
        if (s.sane)
            return SaneMemoryBlock(s, static_cast<TW_IMAGEMEMXFER*>(data));
        return MemoryBlock(s, static_cast<TW_IMAGEMEMXFER*>(data));
    }
    case DAT_IMAGENATIVEXFER: {
        if (s.state != 6)
            return Fail(s, TWCC_SEQERROR);
        if (s.sane)
            return Fail(s, TWCC_BADPROTOCOL);
        FillInfo(s);
        s.state = 7;
        return NativeImage(s, static_cast<TW_HANDLE*>(data));
    }
    case DAT_IMAGEFILEXFER: {
        if (s.state != 6)
            return Fail(s, TWCC_SEQERROR);
        if (s.sane)
            return Fail(s, TWCC_BADPROTOCOL);
        FillInfo(s);
        s.state = 7;
        if (s.file_name.empty() || s.def.faults.fail_after_rows >= 0)
            return Fail(s, TWCC_OPERATIONERROR);
        Geometry g = CurrentGeometry(s);
        TW_UINT16 c = s.image.compression;
        if (!WriteTiff(s, g, s.file_name, c, s.file_format == TWFF_TIFFMULTI))
            return Fail(s, TWCC_FILEWRITEERROR);
        return TWRC_XFERDONE;
    }
    case DAT_PENDINGXFERS: {
        auto* p = static_cast<TW_PENDINGXFERS*>(data);
        if (!p)
            return Fail(s, TWCC_BADVALUE);
        if (msg == MSG_GET) {
            if (!In(s.state, 4, 7))
                return Fail(s, TWCC_SEQERROR);
            p->Count = uint16_t(s.pending);
            return TWRC_SUCCESS;
        }
        if (msg == MSG_ENDXFER) {
            if (!In(s.state, 6, 7))
                return Fail(s, TWCC_SEQERROR);
            ++s.images_done;
            if (s.sane) {
                // A feeder goes on while SANE has documents; the next frame is begun now.
                bool more = false;
                bool whole = s.image.next_row >= s.sane->Lines();
                if (s.sane->Started() && whole && CurrentValue(s, CAP_FEEDERENABLED, 0)) {
                    s.sane->FrameDone();
                    more = StartSaneFrame(s);
                }
                if (!more)
                    s.sane->Cancel();
                s.pending = more ? 1 : 0;
            } else if (s.def.faults.pending >= 0)
                s.pending = s.def.faults.pending;
            else
                s.pending = std::max(0, s.pending - 1);
            p->Count = uint16_t(s.pending);
            p->EOJ = 0;
            s.state = s.pending ? 6 : 5;
            return TWRC_SUCCESS;
        }
        if (msg == MSG_RESET) {
            if (!In(s.state, 6, 7))
                return Fail(s, TWCC_SEQERROR);
            s.pending = 0;
            p->Count = 0;
            s.state = 5;
            if (s.sane)
                s.sane->Cancel();
            return TWRC_SUCCESS;
        }
        return Fail(s, TWCC_BADPROTOCOL);
    }
    default:
        return Fail(s, TWCC_BADPROTOCOL);
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DSM_Entry(
    TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData)
{
    TW_UINT16 rc;
    std::string who = "DSM";
    int state = 0;
    if (!pDest) {
        rc = DsmCall(pOrigin, DAT, MSG, pData);
        state = TheDsm().open ? 3 : 2;
    } else if (Source* s = FindOpen(pDest)) {
        rc = SourceCall(*s, DG, DAT, MSG, pData);
        who = Text(s->def.identity.ProductName, sizeof s->def.identity.ProductName);
        state = s->state;
    } else {
        rc = DsmFail(TWCC_BADDEST);
    }
    if (DAT != DAT_EVENT || rc == TWRC_DSEVENT) {
        char line[512];
        std::snprintf(
            line, sizeof line, "%s %s %s rc=%u state=%d", who.c_str(), Name(DAT), MsgName(MSG), rc, state);
        std::string text = line;
        if (DAT == DAT_CAPABILITY && pData) {
            // Which capability, and the value a one-value MSG_SET asked for.
            auto* cap = static_cast<TW_CAPABILITY*>(pData);
            char more[64];
            std::snprintf(more, sizeof more, " cap=0x%04x", cap->Cap);
            text += more;
            uint64_t size = kexplat::GlobalSize(cap->hContainer);
            if (MSG == MSG_SET && cap->ConType == TWON_ONEVALUE && size >= 3) {
                if (auto* p = static_cast<const uint8_t*>(kexplat::GlobalLock(cap->hContainer))) {
                    uint16_t type;
                    std::memcpy(&type, p, 2);
                    size_t item = ItemSize(type);
                    if (item && item <= 4 && size >= 2 + item) {
                        std::snprintf(more, sizeof more, " value=%d", GetItem(p + 2, type));
                        text += more;
                    }
                    kexplat::GlobalUnlock(cap->hContainer);
                }
            }
        }
        Log(text);
    }
    return rc;
}
