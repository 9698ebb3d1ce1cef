// kexsane.so: SANE devices for the virtual DSM. Every failure of SANE is turned into a result
// code and the status text here; nothing of SANE leaks beyond these entry points.
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/twain/sane/kexsanebridge.h"

// C linkage keeps the names unmangled, and the visibility attribute exports them even when the
// module is built with hidden symbols.
#define KEXSANE_API extern "C" __attribute__((visibility("default")))

namespace {

// The device list belongs to SANE and holds until the next listing or sane_exit, so the pointer
// and its count are reset together with the flag.
bool g_initialised = false;
const SANE_Device** g_devices = nullptr;
int g_count = 0;

struct Handle {
    SANE_Handle sane = nullptr;
    std::vector<std::string> modes;
};

// Cuts text that is too long but still terminates it, and writes an empty string for a null text.
void Copy(char* dest, size_t size, const char* text)
{
    if (!dest || !size)
        return;
    std::snprintf(dest, size, "%s", text ? text : "");
}

// Option 0 of a SANE device holds the number of options, itself included, so the search starts at
// 1. Returns -1 when the name isn't found.
int FindOption(SANE_Handle h, const char* name)
{
    SANE_Int count = 0;
    if (sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
        return -1;
    for (SANE_Int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
        if (d && d->name && std::strcmp(d->name, name) == 0)
            return i;
    }
    return -1;
}

// A fixed-point word counts in 1/65536: 150.0 is stored as 9830400.
double AsDouble(const SANE_Option_Descriptor* d, SANE_Word w)
{
    return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : double(w);
}

// Cancels a scan without racing the reader thread of a backend that reads in a thread of its
// own (SANE's test backend among them). Such a backend closes the read end of its pipe and then
// cancels the thread asynchronously; the thread, woken by the closed pipe, may be freeing memory
// or leaving just then, and a thread cancelled while it holds the allocator's lock never ends,
// so the join in sane_cancel waits for ever. Here the pipe's read end is held open across the
// cancel (a duplicate of the select descriptor), so the thread stays blocked in its write and is
// cancelled there; before that the reader is given time to get past its start (its first bytes
// in the pipe). A backend without a select descriptor gets a short wait only.
void SafeCancel(SANE_Handle h)
{
    SANE_Int fd = -1;
    int held = -1;
    // The duplicate refers to the same pipe, so the read end survives when the backend closes its
    // own descriptor.
    if (sane_get_select_fd(h, &fd) == SANE_STATUS_GOOD && fd >= 0)
        held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held >= 0) {
        pollfd p { held, POLLIN, 0 };
        // Waits for the first bytes, at most half a second; the cancel follows whatever the
        // outcome.
        poll(&p, 1, 500);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sane_cancel(h);
    if (held >= 0)
        close(held);
}

// Sets an option that is there and active; a missing one is left (not every device has it).
bool SetString(SANE_Handle h, const char* name, const char* value)
{
    int i = FindOption(h, name);
    if (i < 0)
        return false;
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (!d || !SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap)
        || d->type != SANE_TYPE_STRING)
        return false;
    // The backend may access d->size bytes, so the buffer has at least that many, and the zero
    // fill terminates the text. "Gray" with an option size of 10 gets 10 bytes, with a size of 3
    // it gets 5.
    std::vector<char> buffer(size_t(std::max<SANE_Int>(d->size, SANE_Int(std::strlen(value) + 1))), 0);
    std::memcpy(buffer.data(), value, std::strlen(value));
    return sane_control_option(h, i, SANE_ACTION_SET_VALUE, buffer.data(), nullptr) == SANE_STATUS_GOOD;
}

bool SetNumber(SANE_Handle h, const char* name, double value)
{
    int i = FindOption(h, name);
    if (i < 0)
        return false;
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (!d || !SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap))
        return false;
    // The word must be coded in the option's own type: 300 is sent as 19660800 to a fixed-point
    // option and as 300 to an integer one, which drops any fraction.
    SANE_Word w = d->type == SANE_TYPE_FIXED ? SANE_FIX(value) : SANE_Word(value);
    return sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, nullptr) == SANE_STATUS_GOOD;
}

// Writes only what the device reports, so the caller's preset values stay for a missing or
// unconstrained option. lo and hi must be given; step and current may be null.
void NumberRange(SANE_Handle h, const char* name, double* lo, double* hi, double* step, double* current)
{
    int i = FindOption(h, name);
    if (i < 0)
        return;
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (!d || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED))
        return;
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
        *lo = AsDouble(d, d->constraint.range->min);
        *hi = AsDouble(d, d->constraint.range->max);
        // A quantum of 0 means no fixed step in SANE, and fractions are too fine here, so the step
        // is at least 1.
        if (step)
            *step = std::max(1.0, AsDouble(d, d->constraint.range->quant));
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) {
        // The first word is the count and the values follow it. The list {4, 75, 150, 300, 600}
        // gives 75 and 600, taken as the first and last entries rather than by searching.
        SANE_Int n = d->constraint.word_list[0];
        if (n > 0) {
            *lo = AsDouble(d, d->constraint.word_list[1]);
            *hi = AsDouble(d, d->constraint.word_list[n]);
        }
        if (step)
            *step = 1;
    }
    // Reading writes d->size bytes, and only the first value matters here.
    if (current && d->size >= SANE_Int(sizeof(SANE_Word))) {
        SANE_Word w = 0;
        if (sane_control_option(h, i, SANE_ACTION_GET_VALUE, &w, nullptr) == SANE_STATUS_GOOD)
            *current = AsDouble(d, w);
    }
}

} // namespace

// Returns the number of devices, or -1 with SANE's message in error. Call it before kexsane_device
// and kexsane_open.
KEXSANE_API int kexsane_init(char* error, int size)
{
    // Every listing reads the configuration afresh.
    if (g_initialised) {
        // This also closes devices that are still open, so handles from kexsane_open must not be
        // used after another call of kexsane_init.
        sane_exit();
        g_initialised = false;
        g_devices = nullptr;
        g_count = 0;
    }
    {
        SANE_Int version = 0;
        SANE_Status st = sane_init(&version, nullptr);
        if (st != SANE_STATUS_GOOD) {
            Copy(error, size_t(size), sane_strstatus(st));
            return -1;
        }
        g_initialised = true;
    }
    // SANE_TRUE limits the list to devices attached to this machine. If the listing fails, SANE
    // stays initialised with a count of 0.
    SANE_Status st = sane_get_devices(&g_devices, SANE_TRUE);
    if (st != SANE_STATUS_GOOD) {
        Copy(error, size_t(size), sane_strstatus(st));
        return -1;
    }
    g_count = 0;
    // The list ends with a null pointer and carries no count of its own.
    while (g_devices && g_devices[g_count])
        ++g_count;
    return g_count;
}

// Copies the strings into the caller's record, so they outlast SANE's list; index refers to the
// latest kexsane_init.
KEXSANE_API int kexsane_device(int index, KexSaneDevice* out)
{
    if (!out || index < 0 || index >= g_count)
        return -1;
    const SANE_Device* d = g_devices[index];
    Copy(out->name, sizeof out->name, d->name);
    Copy(out->vendor, sizeof out->vendor, d->vendor);
    Copy(out->model, sizeof out->model, d->model);
    return 0;
}

// Opens the device and fills caps from its options. The caller owns the returned handle and gives
// it back through kexsane_close; null means failure, with the reason in error.
KEXSANE_API void* kexsane_open(const char* name, KexSaneCaps* caps, char* error, int size)
{
    if (!g_initialised || !name || !caps) {
        Copy(error, size_t(size), "SANE is not initialised");
        return nullptr;
    }
    SANE_Handle h = nullptr;
    SANE_Status st = sane_open(name, &h);
    if (st != SANE_STATUS_GOOD) {
        Copy(error, size_t(size), sane_strstatus(st));
        return nullptr;
    }
    auto* handle = new Handle;
    handle->sane = h;
    *caps = KexSaneCaps {};
    int mode = FindOption(h, SANE_NAME_SCAN_MODE);
    if (mode >= 0) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, mode);
        if (d && d->constraint_type == SANE_CONSTRAINT_STRING_LIST)
            for (const SANE_String_Const* s = d->constraint.string_list; s && *s; ++s) {
                // Copied, because SANE's option descriptors may change when options are set;
                // kexsane_configure looks for line art in this list.
                handle->modes.emplace_back(*s);
                if (std::strcmp(*s, SANE_VALUE_SCAN_MODE_LINEART) == 0)
                    caps->lineart = 1;
                else if (std::strcmp(*s, SANE_VALUE_SCAN_MODE_GRAY) == 0)
                    caps->gray = 1;
                else if (std::strcmp(*s, SANE_VALUE_SCAN_MODE_COLOR) == 0)
                    caps->color = 1;
            }
    } else {
        // A device without a mode option is offered as grey only.
        caps->gray = 1;
    }
    int depth = FindOption(h, SANE_NAME_BIT_DEPTH);
    if (depth >= 0) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, depth);
        if (d && d->constraint_type == SANE_CONSTRAINT_WORD_LIST)
            for (SANE_Int k = 1; k <= d->constraint.word_list[0]; ++k) {
                SANE_Word v = d->constraint.word_list[k];
                // One bit for each depth: 1 for 1-bit, 2 for 8-bit, 4 for 16-bit. A list of 8 and
                // 16 gives 6; other depths add nothing.
                caps->depths |= v == 1 ? 1 : v == 8 ? 2 : v == 16 ? 4 : 0;
            }
    }
    // With no recognised depth, 8 bits are assumed.
    if (!caps->depths)
        caps->depths = 2;
    // Set before the query, since NumberRange leaves them alone when the device has no resolution
    // option.
    caps->resolution_min = caps->resolution_max = caps->resolution_default = 75;
    caps->resolution_step = 1;
    NumberRange(h, SANE_NAME_SCAN_RESOLUTION, &caps->resolution_min, &caps->resolution_max,
        &caps->resolution_step, &caps->resolution_default);
    double lo = 0, hi = 0;
    // The largest position of the bottom right corner gives the scan area's extent. The lower
    // limit is discarded, and a missing option leaves the size at 0.
    NumberRange(h, SANE_NAME_SCAN_BR_X, &lo, &caps->width_mm, nullptr, nullptr);
    NumberRange(h, SANE_NAME_SCAN_BR_Y, &lo, &caps->height_mm, nullptr, nullptr);
    (void)hi;
    int source = FindOption(h, SANE_NAME_SCAN_SOURCE);
    if (source >= 0) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, source);
        if (d && d->constraint_type == SANE_CONSTRAINT_STRING_LIST)
            for (const SANE_String_Const* s = d->constraint.string_list; s && *s; ++s)
                if (std::strstr(*s, "Feeder") || std::strstr(*s, "ADF"))
                    caps->feeder = 1;
    }
    return handle;
}

// Setter results are ignored, since devices differ in the options they have. What was really
// chosen shows in the frame that kexsane_start reports, so callers must go by that and not by
// their request.
KEXSANE_API int kexsane_configure(void* p, int pixel_type, int depth, double dpi, int feeder)
{
    auto* h = static_cast<Handle*>(p);
    if (!h)
        return -1;
    // Without a line art mode, pixel type 0 falls through to grey.
    bool has_lineart
        = std::find(h->modes.begin(), h->modes.end(), SANE_VALUE_SCAN_MODE_LINEART) != h->modes.end();
    if (pixel_type == 2)
        SetString(h->sane, SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_COLOR);
    else if (pixel_type == 0 && has_lineart)
        SetString(h->sane, SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_LINEART);
    else
        SetString(h->sane, SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_GRAY);
    // The mode goes first because in SANE setting one option can activate or deactivate others,
    // and SetNumber skips an inactive one.
    SetNumber(h->sane, SANE_NAME_BIT_DEPTH, pixel_type == 0 ? 1 : depth);
    SetNumber(h->sane, SANE_NAME_SCAN_RESOLUTION, dpi);
    // The test device draws a pattern rather than black, and offers its select descriptor only
    // when asked (the cancel holds the reader's pipe open by it); any other device ignores these.
    SetString(h->sane, "test-picture", "Color pattern");
    SetNumber(h->sane, "select-fd", 1);
    int source = FindOption(h->sane, SANE_NAME_SCAN_SOURCE);
    if (source >= 0) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h->sane, source);
        if (d && d->constraint_type == SANE_CONSTRAINT_STRING_LIST)
            for (const SANE_String_Const* s = d->constraint.string_list; s && *s; ++s) {
                bool is_feeder = std::strstr(*s, "Feeder") || std::strstr(*s, "ADF");
                // Takes the first source of the wanted kind. From "Flatbed" and "Automatic
                // Document Feeder", feeder 0 picks the former and 1 the latter; with no match the
                // device keeps its setting.
                if (bool(feeder) == is_feeder) {
                    SetString(h->sane, SANE_NAME_SCAN_SOURCE, *s);
                    break;
                }
            }
    }
    return 0;
}

// Returns 0 with frame filled, 1 when the feeder has run out of pages and -1 on failure. Once
// sane_start has succeeded, the later failures cancel the scan, so the caller need not.
KEXSANE_API int kexsane_start(void* p, KexSaneFrame* frame, char* error, int size)
{
    auto* h = static_cast<Handle*>(p);
    if (!h || !frame)
        return -1;
    SANE_Status st = sane_start(h->sane);
    // An empty feeder is the normal end of a batch, so no error text is set.
    if (st == SANE_STATUS_NO_DOCS)
        return 1;
    if (st != SANE_STATUS_GOOD) {
        Copy(error, size_t(size), sane_strstatus(st));
        return -1;
    }
    // Asked after sane_start, because before it SANE gives only estimates.
    SANE_Parameters params {};
    st = sane_get_parameters(h->sane, &params);
    if (st != SANE_STATUS_GOOD) {
        Copy(error, size_t(size), sane_strstatus(st));
        SafeCancel(h->sane);
        return -1;
    }
    if (params.format != SANE_FRAME_GRAY && params.format != SANE_FRAME_RGB) {
        Copy(error, size_t(size), "three-pass frames are not supported");
        SafeCancel(h->sane);
        return -1;
    }
    // Ensures that callers get a known depth and positive row sizes.
    if ((params.depth != 1 && params.depth != 8 && params.depth != 16) || params.pixels_per_line <= 0
        || params.bytes_per_line <= 0) {
        Copy(error, size_t(size), "a frame of this layout is not supported");
        SafeCancel(h->sane);
        return -1;
    }
    frame->color = params.format == SANE_FRAME_RGB ? 1 : 0;
    frame->depth = params.depth;
    frame->pixels_per_line = params.pixels_per_line;
    frame->bytes_per_line = params.bytes_per_line;
    // SANE gives -1 when the height isn't known in advance; it is passed on, so the end of the
    // page must then be taken from kexsane_read.
    frame->lines = params.lines;
    return 0;
}

// Returns 0 for data, 1 at the end of the frame and -1 on failure. A call may deliver fewer bytes
// than max and stop in mid-row, so the caller must join the pieces. length must not be null.
KEXSANE_API int kexsane_read(void* p, unsigned char* buffer, int max, int* length)
{
    auto* h = static_cast<Handle*>(p);
    *length = 0;
    if (!h || max <= 0)
        return -1;
    SANE_Int got = 0;
    SANE_Status st = sane_read(h->sane, buffer, max, &got);
    if (st == SANE_STATUS_EOF)
        return 1;
    if (st != SANE_STATUS_GOOD)
        return -1;
    *length = got;
    return 0;
}

// SANE wants a cancel after a completed scan as well as an aborted one. The handle stays open and
// can start again.
KEXSANE_API void kexsane_cancel(void* p)
{
    if (auto* h = static_cast<Handle*>(p))
        SafeCancel(h->sane);
}

// Ends the life of the handle from kexsane_open; the pointer is invalid afterwards, and null is
// ignored.
KEXSANE_API void kexsane_close(void* p)
{
    auto* h = static_cast<Handle*>(p);
    if (!h)
        return;
    sane_close(h->sane);
    delete h;
}

// May be called repeatedly, or without a prior kexsane_init. Close the handles first, since
// sane_exit ends their SANE side but doesn't free the Handle records.
KEXSANE_API void kexsane_exit(void)
{
    if (g_initialised)
        sane_exit();
    g_initialised = false;
    g_devices = nullptr;
    g_count = 0;
}
