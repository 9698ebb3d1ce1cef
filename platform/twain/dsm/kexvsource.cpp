// The virtual sources: the built-ins, the sources file and the chart they scan.
#include "platform/twain/dsm/kexvsource.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/kexplat.h"
#include "platform/twain/kexchart.h"
#include "platform/twain/kexknowndevice.h"

using namespace twain;

namespace kexdsm {

namespace {

// Defines the virtual sources and draws the page they scan. The definitions are two built-in ones
// or come from a sources file, where ReadSourcesFile walks the lines, ApplyKey sets one property
// at a time and ParseCap reads a capability. Faulty lines add to an error text and reading goes
// on, so one mistake does not lose the other sources. RenderRow draws a row by tracing each output
// pixel back to the upright chart page, and its result depends only on the picture settings and
// the row number, so rows can be drawn in any order.
void SetText(char* dest, size_t size, const std::string& text)
{
    std::memset(dest, 0, size);
    std::memcpy(dest, text.data(), std::min(text.size(), size - 1));
}

TW_IDENTITY Identity(const std::string& product, const std::string& family)
{
    // The braces zero the fields that are not set below.
    TW_IDENTITY id {};
    id.Version.MajorNum = 1;
    id.Version.MinorNum = 0;
    id.Version.Language = TWLG_USA;
    id.Version.Country = TWCY_USA;
    SetText(id.Version.Info, sizeof id.Version.Info, "1.0 virtual");
    id.ProtocolMajor = 1;
    id.ProtocolMinor = 9;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE;
    SetText(id.Manufacturer, sizeof id.Manufacturer, "KEX");
    SetText(id.ProductFamily, sizeof id.ProductFamily, family);
    SetText(id.ProductName, sizeof id.ProductName, product);
    return id;
}

CapDef Enum(TW_UINT16 type, std::vector<int32_t> values, int32_t current, int32_t def, bool settable = true)
{
    CapDef c;
    c.form = TWON_ENUMERATION;
    c.type = type;
    c.values = std::move(values);
    c.current = current;
    c.def = def;
    c.settable = settable;
    return c;
}
CapDef One(TW_UINT16 type, int32_t value, bool settable)
{
    CapDef c;
    c.form = TWON_ONEVALUE;
    c.type = type;
    c.values = { value };
    c.current = value;
    c.def = value;
    c.settable = settable;
    return c;
}
CapDef Range(TW_UINT16 type, int32_t min, int32_t max, int32_t step, int32_t current)
{
    CapDef c;
    c.form = TWON_RANGE;
    c.type = type;
    // Consumers of a range find its numbers in the order min, max, step; ParseCap expects the same
    // order from the file.
    c.values = { min, max, step };
    c.current = current;
    c.def = current;
    return c;
}

// Links a name in the sources file to its capability. Names are compared without regard to case,
// and a capability absent from the table can still be given by number as 0x followed by hex
// digits.
struct CapName {
    const char* name;
    TW_UINT16 id;
};
constexpr CapName kCapNames[] = {
    { "CAP_XFERCOUNT", CAP_XFERCOUNT },
    { "ICAP_COMPRESSION", ICAP_COMPRESSION },
    { "ICAP_PIXELTYPE", ICAP_PIXELTYPE },
    { "ICAP_UNITS", ICAP_UNITS },
    { "ICAP_XFERMECH", ICAP_XFERMECH },
    { "CAP_AUTHOR", CAP_AUTHOR },
    { "CAP_TIMEDATE", CAP_TIMEDATE },
    { "CAP_SUPPORTEDCAPS", CAP_SUPPORTEDCAPS },
    { "CAP_INDICATORS", CAP_INDICATORS },
    { "CAP_UICONTROLLABLE", CAP_UICONTROLLABLE },
    { "CAP_DEVICEONLINE", CAP_DEVICEONLINE },
    { "CAP_SERIALNUMBER", CAP_SERIALNUMBER },
    { "CAP_FEEDERENABLED", CAP_FEEDERENABLED },
    { "CAP_FEEDERLOADED", CAP_FEEDERLOADED },
    { "ICAP_XRESOLUTION", ICAP_XRESOLUTION },
    { "ICAP_YRESOLUTION", ICAP_YRESOLUTION },
    { "ICAP_PIXELFLAVOR", ICAP_PIXELFLAVOR },
    { "ICAP_BITDEPTH", ICAP_BITDEPTH },
    { "ICAP_PLANARCHUNKY", ICAP_PLANARCHUNKY },
    { "ICAP_UNDEFINEDIMAGESIZE", ICAP_UNDEFINEDIMAGESIZE },
};

struct TypeName {
    const char* name;
    TW_UINT16 type;
};
// These names must stay in lower case: ParseCap lowers only the word from the file before
// comparing.
constexpr TypeName kTypeNames[] = {
    { "int8", TWTY_INT8 },
    { "int16", TWTY_INT16 },
    { "int32", TWTY_INT32 },
    { "uint8", TWTY_UINT8 },
    { "uint16", TWTY_UINT16 },
    { "uint32", TWTY_UINT32 },
    { "bool", TWTY_BOOL },
    { "fix32", TWTY_FIX32 },
    { "str32", TWTY_STR32 },
    { "str64", TWTY_STR64 },
    { "str128", TWTY_STR128 },
    { "str255", TWTY_STR255 },
};

std::string Trim(std::string s)
{
    // Stripping "\r" lets files with Windows line ends read the same. A blank string has no first
    // character to find and returns empty.
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "\n", "\t", "\\" and "\xHH" in a value.
std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        // A character without a special meaning stands for itself, which is also how a doubled
        // backslash becomes a single one.
        char c = s[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < s.size()) {
            // At this point i is on the x, and both digits must be present: "\x41" gives "A",
            // while the shorter "\x4" falls through and gives "x4". Adding 2 leaves i on the last
            // digit for the loop to step past.
            out += char(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

int64_t Number(const std::string& s)
{
    // Base 0 accepts decimal, hex with 0x and octal with a leading 0, so "010" is 8. Text that is
    // no number gives 0, which turns a flag off.
    return std::strtoll(s.c_str(), nullptr, 0);
}

// Reads "form type values" and then optional words. "enum uint16 0,1,2 current=2 fixed" gives the
// values 0, 1 and 2, current 2, default 0, and not settable. The values are a single word, so they
// take no spaces around the commas, and they must come before the optional words. *out is written
// only on success.
bool ParseCap(const std::string& value, CapDef* out, std::string* why)
{
    std::istringstream in(value);
    std::string form, type, values;
    in >> form;
    form = Lower(form);
    CapDef c;
    if (form == "onevalue")
        c.form = TWON_ONEVALUE;
    else if (form == "enum" || form == "enumeration")
        c.form = TWON_ENUMERATION;
    else if (form == "array")
        c.form = TWON_ARRAY;
    else if (form == "range")
        c.form = TWON_RANGE;
    else {
        *why = "unknown form " + form;
        return false;
    }
    in >> type;
    bool found = false;
    for (const TypeName& t : kTypeNames)
        if (Lower(type) == t.name) {
            c.type = t.type;
            found = true;
        }
    if (!found) {
        *why = "unknown type " + type;
        return false;
    }
    in >> values;
    std::stringstream vs(values);
    std::string item;
    while (std::getline(vs, item, ','))
        if (!item.empty())
            c.values.push_back(int32_t(Number(item)));
    // A lone 0 stands in for a missing list, so values[0] below exists. A range still fails its
    // check for three numbers.
    if (c.values.empty()) {
        c.values.push_back(0);
    }
    // Enumerations and arrays start at 0, whatever their first value is; a single value or a range
    // starts at its first number.
    c.current = c.form == TWON_ENUMERATION || c.form == TWON_ARRAY ? 0 : c.values[0];
    c.def = c.current;
    if (c.form == TWON_RANGE) {
        if (c.values.size() < 3) {
            *why = "a range takes min,max,step";
            return false;
        }
        c.current = c.def = c.values[0];
    }
    std::string word;
    while (in >> word) {
        std::string w = Lower(word);
        // rfind with position 0 tests for a prefix. Both "current=" and "default=" are 8
        // characters long, hence substr(8). Each sets its own field, so current= does not move the
        // default.
        if (w.rfind("current=", 0) == 0)
            c.current = int32_t(Number(word.substr(8)));
        else if (w.rfind("default=", 0) == 0)
            c.def = int32_t(Number(word.substr(8)));
        else if (w == "fixed")
            c.settable = false;
        else if (w == "unreadable")
            c.unreadable = true;
        else {
            *why = "unknown word " + word;
            return false;
        }
    }
    *out = c;
    return true;
}

// Applies one "key = value" line to a source. An unknown key or a capability that does not parse
// adds a line to *error and leaves the source unchanged.
void ApplyKey(SourceDef& s, const std::string& key, const std::string& raw, std::string* error)
{
    std::string k = Lower(key);
    std::string value = Unescape(raw);
    if (k == "productname")
        SetText(s.identity.ProductName, sizeof s.identity.ProductName, value);
    else if (k == "manufacturer")
        SetText(s.identity.Manufacturer, sizeof s.identity.Manufacturer, value);
    else if (k == "productfamily")
        SetText(s.identity.ProductFamily, sizeof s.identity.ProductFamily, value);
    else if (k == "info")
        SetText(s.identity.Version.Info, sizeof s.identity.Version.Info, value);
    else if (k == "version") {
        // The starting values cover a partial version: "2" gives 2.0, and text without a number
        // gives 1.0.
        int major = 1, minor = 0;
        std::sscanf(value.c_str(), "%d.%d", &major, &minor);
        s.identity.Version.MajorNum = TW_UINT16(major);
        s.identity.Version.MinorNum = TW_UINT16(minor);
    } else if (k == "width")
        s.width = int32_t(Number(value));
    else if (k == "height")
        s.height = int32_t(Number(value));
    else if (k == "pages")
        s.pages = int(Number(value));
    else if (k == "rotation")
        s.rotation = std::strtod(value.c_str(), nullptr);
    else if (k == "keystone")
        s.keystone = std::strtod(value.c_str(), nullptr);
    else if (k == "renderonce")
        s.render_once = Number(value) != 0;
    else if (k == "offline")
        s.faults.offline = Number(value) != 0;
    else if (k == "refuseopen")
        s.faults.refuse_open = Number(value) != 0;
    else if (k == "failafterrows")
        s.faults.fail_after_rows = Number(value);
    else if (k == "pending")
        s.faults.pending = int32_t(Number(value));
    else if (k == "closerequest")
        s.faults.close_request = Number(value) != 0;
    else if (k == "zerowidth")
        s.faults.zero_width = Number(value) != 0;
    else if (k == "varyingrows")
        s.faults.varying_rows = Number(value) != 0;
    else if (k == "paddedrows")
        s.faults.padded_rows = uint32_t(Number(value));
    else if (k == "showdialog")
        s.faults.show_dialog = Number(value) != 0;
    else if (k == "silent")
        s.faults.silent = Number(value) != 0;
    else if (k == "endlessblocks")
        s.faults.endless_blocks = Number(value) != 0;
    else if (k == "minbufsize")
        s.faults.min_buf = Number(value);
    else if (k == "maxbufsize")
        s.faults.max_buf = Number(value);
    else if (k == "preferred")
        s.faults.preferred = Number(value);
    else if (k.rfind("cap.", 0) == 0) {
        // The name is cut from key and not from the lowered k, so messages show it as it was
        // written.
        std::string name = key.substr(4);
        TW_UINT16 id = 0;
        for (const CapName& c : kCapNames)
            if (Lower(name) == Lower(c.name))
                id = c.id;
        // An id of 0 means the table had no match, so the number form is tried next.
        if (!id && name.rfind("0x", 0) == 0)
            id = TW_UINT16(Number(name));
        if (!id) {
            *error += "unknown capability " + name + "\n";
            return;
        }
        // This lets a source that started from a built-in drop one of its capabilities.
        if (Lower(Trim(value)) == "none") {
            s.caps.erase(id);
            return;
        }
        CapDef c;
        std::string why;
        if (!ParseCap(value, &c, &why)) {
            *error += name + ": " + why + "\n";
            return;
        }
        s.caps[id] = c;
    } else
        *error += "unknown key " + key + "\n";
}

} // namespace

std::vector<SourceDef> BuiltinSources()
{
    SourceDef full;
    full.section = "builtin 1";
    full.identity = Identity("KEX Virtual Scanner", "Virtual");
    // In TWAIN a transfer count of -1 means as many images as there are.
    full.caps[CAP_XFERCOUNT] = One(TWTY_INT16, -1, true);
    full.caps[ICAP_XFERMECH] = Enum(TWTY_UINT16, { 0, 1, 2 }, 0, 0);
    full.caps[ICAP_PIXELTYPE] = Enum(TWTY_UINT16, { 0, 1, 2 }, 2, 2);
    // For an enumeration the last two arguments are positions in the list, counted from 0, so 1
    // selects 8 bits here.
    full.caps[ICAP_BITDEPTH] = Enum(TWTY_UINT16, { 1, 8, 16 }, 1, 1);
    full.caps[ICAP_COMPRESSION] = Enum(TWTY_UINT16, { 0, 2, 4, 5, 7 }, 0, 0);
    full.caps[ICAP_PIXELFLAVOR] = Enum(TWTY_UINT16, { 0, 1 }, 0, 0);
    full.caps[ICAP_UNITS] = Enum(TWTY_UINT16, { 0, 1, 5 }, 0, 0);
    full.caps[ICAP_XRESOLUTION] = Range(TWTY_FIX32, 50, 600, 1, 75);
    full.caps[ICAP_YRESOLUTION] = Range(TWTY_FIX32, 50, 600, 1, 75);
    full.caps[CAP_UICONTROLLABLE] = One(TWTY_BOOL, 1, false);
    full.caps[CAP_DEVICEONLINE] = One(TWTY_BOOL, 1, false);
    full.caps[CAP_INDICATORS] = One(TWTY_BOOL, 1, true);
    // The numeric 0 only fills the slot for the string capabilities; the definition does not carry
    // their text.
    full.caps[CAP_AUTHOR] = One(TWTY_STR128, 0, false);
    full.caps[CAP_TIMEDATE] = One(TWTY_STR32, 0, false);
    full.caps[CAP_SERIALNUMBER] = One(TWTY_STR255, 0, false);
    full.caps[CAP_SUPPORTEDCAPS] = Enum(TWTY_UINT16, {}, 0, 0, false);
    // The helper sets the enumeration form, so the form is changed to an array afterwards. The
    // list itself stays empty here.
    full.caps[CAP_SUPPORTEDCAPS].form = TWON_ARRAY;

    SourceDef basic;
    basic.section = "builtin 2";
    basic.identity = Identity("KEX Virtual Scanner Basic", "Virtual");
    // The basic source offers one choice per enumeration, and 0 is the position of that choice,
    // not its value.
    basic.caps[ICAP_XFERMECH] = Enum(TWTY_UINT16, { 2 }, 0, 0);
    basic.caps[ICAP_PIXELTYPE] = Enum(TWTY_UINT16, { 2 }, 0, 0);
    basic.caps[ICAP_BITDEPTH] = Enum(TWTY_UINT16, { 8 }, 0, 0);
    basic.caps[ICAP_COMPRESSION] = Enum(TWTY_UINT16, { 0 }, 0, 0);
    basic.caps[ICAP_XRESOLUTION] = Range(TWTY_FIX32, 50, 600, 1, 75);
    basic.caps[ICAP_YRESOLUTION] = Range(TWTY_FIX32, 50, 600, 1, 75);
    basic.caps[CAP_UICONTROLLABLE] = One(TWTY_BOOL, 1, false);
    basic.caps[CAP_SUPPORTEDCAPS] = Enum(TWTY_UINT16, {}, 0, 0, false);
    basic.caps[CAP_SUPPORTEDCAPS].form = TWON_ARRAY;
    return { full, basic };
}

std::string SourcesFilePath()
{
    // A non-empty variable wins and is not checked for existence, so a wrong path shows up as an
    // error in ReadSourcesFile. The file in the configuration directory is optional: unless it is
    // a regular file, the result is empty.
    if (const char* env = std::getenv("KEX_TWAIN_SOURCES"); env && *env)
        return env;
    std::string p = kexplat::ConfigDirectoryPath() + "/twain-sources.ini";
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return p;
    return {};
}

DsmConfig ReadSourcesFile(const std::string& path)
{
    DsmConfig config;
    std::ifstream in(path);
    // An unreadable file still leaves usable sources, namely the built-in ones, beside the error
    // text.
    if (!in) {
        config.error = "cannot read " + path;
        config.sources = BuiltinSources();
        return config;
    }
    std::vector<SourceDef> builtins = BuiltinSources();
    // Once a file is read, it replaces the built-ins unless its dsm section sets builtins to a
    // nonzero number. They are built above in either case, because base refers to them.
    bool keep_builtins = false;
    // Points into defs, whose elements can move when it grows. It is therefore cleared at each
    // section header and set again after the insertion; do not keep it across an emplace_back.
    SourceDef* current = nullptr;
    bool in_dsm = false;
    std::vector<std::pair<SourceDef, int>> defs; // with their copy counts
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            std::string name = Trim(line.substr(1, line.size() - 2));
            in_dsm = Lower(name) == "dsm";
            current = nullptr;
            if (!in_dsm) {
                SourceDef s;
                s.section = name;
                // The section name doubles as the product name until a productname key replaces
                // it.
                s.identity = Identity(name, "Virtual");
                defs.emplace_back(s, 1);
                current = &defs.back().first;
            }
            continue;
        }
        // Only the first '=' splits the line, so a capability value can contain words such as
        // current=2.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            config.error += "no '=' in: " + line + "\n";
            continue;
        }
        std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (in_dsm) {
            if (Lower(key) == "builtins")
                keep_builtins = Number(value) != 0;
            else if (Lower(key) == "getnextforever")
                config.getnext_fails_forever = Number(value) != 0;
            else if (Lower(key) == "sane")
                config.sane = Number(value) != 0;
            else if (Lower(key) == "sanefeeder")
                config.sane_feeder = Number(value) != 0;
            else
                config.error += "unknown key " + key + "\n";
            continue;
        }
        if (!current) {
            config.error += "a key outside a section: " + key + "\n";
            continue;
        }
        if (Lower(key) == "base") {
            // A source starts from a built-in's capabilities and picture.
            for (const SourceDef& b : builtins)
                if (Lower(b.identity.ProductName) == Lower(value)) {
                    // The whole definition is overwritten, and only the identity and the section
                    // name are put back. Capabilities, sizes and faults set before the base line
                    // are lost, so base belongs at the top of its section. A name that matches no
                    // built-in changes nothing.
                    TW_IDENTITY id = current->identity;
                    std::string section = current->section;
                    *current = b;
                    current->identity = id;
                    current->section = section;
                }
            continue;
        }
        if (Lower(key) == "copies") {
            // The last entry of defs is the one current points to. The clamp keeps at least one
            // copy and at most 1000.
            defs.back().second = std::clamp(int(Number(value)), 1, 1000);
            continue;
        }
        ApplyKey(*current, key, value, &config.error);
    }
    if (keep_builtins)
        config.sources = builtins;
    for (auto& [def, copies] : defs) {
        for (int i = 0; i < copies; ++i) {
            SourceDef s = def;
            // A single source keeps its plain name. With copies=3, "Scanner" becomes "Scanner 1"
            // to "Scanner 3", in the product name and the section name alike.
            if (copies > 1) {
                std::string name = std::string(def.identity.ProductName) + " " + std::to_string(i + 1);
                SetText(s.identity.ProductName, sizeof s.identity.ProductName, name);
                s.section = def.section + " " + std::to_string(i + 1);
            }
            config.sources.push_back(s);
        }
    }
    return config;
}

// ---- the picture -----------------------------------------------------------------------------------
namespace {
uint32_t Hash(uint32_t x)
{
    // Shifts and multiplications spread each input bit over the word, so neighbouring pixels get
    // unrelated values while equal input gives equal output. Unsigned overflow wraps by definition
    // and is part of the mixing.
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

// The device values of the chart's patches: each patch's reference colour through the inverse
// of the known device (so the scan carries what the device would have seen).
const std::vector<std::array<double, 3>>& PatchValues()
{
    // Computed once, on first use, and kept in the order of ChartPatches, because PageColour looks
    // values up by a patch's index there.
    static const std::vector<std::array<double, 3>> values = [] {
        kexsynth::Device device;
        std::vector<std::array<double, 3>> v;
        for (const kexchart::Patch& p : kexchart::ChartPatches()) {
            // The reference values are divided by 100 before the device model takes them, and its
            // answer by 255 to reach the 0 to 1 scale used for drawing.
            double xyz[3] = { p.xyz[0] / 100.0, p.xyz[1] / 100.0, p.xyz[2] / 100.0 };
            auto d = device.DeviceValue(xyz);
            v.push_back({ d[0] / 255.0, d[1] / 255.0, d[2] / 255.0 });
        }
        return v;
    }();
    return values;
}

// The scanner's reading (0 ... 1) at a point of the upright page.
void PageColour(double px, double py, double w, double h, double rgb[3])
{
    // Paper is the default, and it stays wherever no patch is hit.
    const double* paper = kexchart::PaperDeviceValue();
    for (int c = 0; c < 3; ++c)
        rgb[c] = paper[c] / 255.0;
    // The chart fills the page inside a margin of one tenth on each side. On a page 850 wide, px
    // 85 gives u = 0 and px 765 gives u = 1.
    double u = (px - w / 10) / (w - w / 5), v = (py - h / 10) / (h - h / 5);
    if (const kexchart::Patch* patch = kexchart::PatchAt(u, v)) {
        // The pointer difference turns the patch into its index, which holds only while PatchAt
        // returns an element of the ChartPatches array itself.
        const auto& d = PatchValues()[size_t(patch - kexchart::ChartPatches().data())];
        for (int c = 0; c < 3; ++c)
            rgb[c] = d[size_t(c)];
    }
}
} // namespace

// Writes width * 3 samples to out, so the caller must provide that much room.
void RenderRow(const PictureSpec& picture, int32_t y, uint16_t* out)
{
    const double w = picture.width, h = picture.height;
    const double cx = w / 2, cy = h / 2;
    const double a = picture.rotation * M_PI / 180.0;
    const double ca = std::cos(a), sa = std::sin(a);
    for (int32_t x = 0; x < picture.width; ++x) {
        // Back from the scanned page to the upright one: undo the rotation about the centre and
        // the keystone (the top edge narrower by the given fraction).
        double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
        // This is the inverse rotation, from the scan to the page. At 90 degrees a point 10 below
        // the centre comes from 10 to the right of it.
        double px = ca * dx + sa * dy, py = -sa * dx + ca * dy;
        double t = (py + cy) / h;
        // With t at 0 on the top edge and 1 on the bottom, a keystone of 0.1 gives 0.9 at the top,
        // 0.95 in the middle and 1 at the bottom. Dividing by it reads further out: 90 from the
        // centre at the top edge reads the page at 100.
        double squeeze = 1.0 - picture.keystone * (1.0 - t);
        // A strong keystone, or a rotated point above the page, can bring the factor to zero or
        // below; the division is skipped there.
        if (squeeze > 0.01)
            px /= squeeze;
        // The centre is added back only now, since both corrections work on distances from it.
        px += cx;
        py += cy;
        // Four readings a quarter pixel apart: the slight blur of the optics.
        double rgb[3] = { 0, 0, 0 };
        for (int sy = 0; sy < 2; ++sy)
            for (int sx = 0; sx < 2; ++sx) {
                double q[3];
                PageColour(px + (sx ? 0.25 : -0.25), py + (sy ? 0.25 : -0.25), w, h, q);
                for (int c = 0; c < 3; ++c)
                    rgb[c] += q[c] / 4;
            }
        for (int c = 0; c < 3; ++c) {
            // Row, column, channel and seed all enter the hash, so the grain differs between the
            // three channels, and another seed gives another grain on the same page.
            uint32_t n = Hash(uint32_t(y) * 7919u + uint32_t(x) * 3u + uint32_t(c) + picture.seed * 104729u);
            // The low 16 bits become 0 to 1, then -0.005 to 0.005, which is half a percent of full
            // scale either way.
            double noise = ((n & 0xffff) / 65535.0 - 0.5) * 0.01;
            // Noise can push white above 1 or black below 0, and the clamp keeps the product
            // within 16 bits.
            double v = std::clamp(rgb[c] + noise, 0.0, 1.0);
            // Samples are interleaved by pixel: channel 1 of pixel 2 goes to index 7.
            out[size_t(x) * 3 + size_t(c)] = uint16_t(std::lround(v * 65535.0));
        }
    }
}

} // namespace kexdsm
