#pragma once
// The virtual data source manager's sources: their identity, capability table, faults and
// picture, as the built-ins give them or the sources file describes them.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/twain/kextwain.h"

namespace kexdsm {

// One capability as the source offers it.
struct CapDef {
    TW_UINT16 form = twain::TWON_ENUMERATION; // TWON_ONEVALUE, _ENUMERATION, _ARRAY, _RANGE
    TW_UINT16 type = twain::TWTY_UINT16;
    std::vector<int32_t> values; // the items (a range: min, max, step)
    int32_t current = 0; // an index for enumerations, a value for one-values and ranges
    int32_t def = 0;
    bool settable = true;
    bool unreadable = false;
    // Working state: the values allowed now (an enumeration restricted by the application).
    std::vector<int32_t> allowed;
};

struct Faults {
    bool offline = false; // CAP_DEVICEONLINE reads 0
    bool refuse_open = false; // MSG_OPENDS fails
    int64_t fail_after_rows = -1; // a memory or native transfer fails after this many rows
    int32_t pending = -1; // the count MSG_ENDXFER reports (0xFFFF: unknown, for ever)
    bool close_request = false; // MSG_CLOSEDSREQ instead of MSG_XFERREADY
    bool zero_width = false; // ImageWidth 0
    bool varying_rows = false; // memory blocks of 1, 2, 3, ... rows
    uint32_t padded_rows = 0; // extra bytes after each row of a memory block
    bool show_dialog = false; // the dialog also without ShowUI
    bool endless_blocks = false; // TWRC_SUCCESS for ever, past the image's bytes
    bool silent = false; // enabled, it never asks for a transfer nor to be closed
    int64_t min_buf = -1, max_buf = -1, preferred = -1; // DAT_SETUPMEMXFER (-1: 0xFFFFFFFF)
};

struct SourceDef {
    std::string section; // the section of the sources file, or "builtin N"
    TW_IDENTITY identity {};
    std::map<TW_UINT16, CapDef> caps;
    Faults faults;
    int32_t width = 0, height = 0; // pixels at the current resolution; 0: an A4 page
    int pages = 1; // images the feeder holds
    double rotation = 0; // degrees
    double keystone = 0;
    bool render_once = false; // keep the rendered page and serve it again
    std::string sane_device; // a SANE device served through kexsane.so ("test:0"), or ""
};

struct DsmConfig {
    std::vector<SourceDef> sources;
    bool getnext_fails_forever = false; // MSG_GETNEXT fails for ever instead of ending the list
    bool sane = false; // the SANE devices are sources too
    bool sane_feeder = false; // SANE sources with a feeder take their pages from it
    std::string error; // why the sources file could not be read
};

// The two built-in sources.
std::vector<SourceDef> BuiltinSources();
// Reads a sources file (see docs/devices.md); a malformed line is skipped with its reason kept.
DsmConfig ReadSourcesFile(const std::string& path);
// The sources file in use: $KEX_TWAIN_SOURCES, else twain-sources.ini in the configuration
// directory when it exists; empty for the built-ins.
std::string SourcesFilePath();

// The picture: the chart on paper, rendered row by row as 16-bit RGB (top row first).
struct PictureSpec {
    int32_t width = 0, height = 0;
    double rotation = 0, keystone = 0;
    uint32_t seed = 1;
};
void RenderRow(const PictureSpec& picture, int32_t y, uint16_t* rgb);

} // namespace kexdsm
