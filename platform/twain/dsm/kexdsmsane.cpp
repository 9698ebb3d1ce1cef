// SANE sources of the virtual DSM.
#include "platform/twain/dsm/kexdsmsane.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/kexmodule.h"

using namespace twain;

namespace kexdsm {

namespace {

// Lists the scanners behind the SANE bridge module as TWAIN source definitions and reads their
// frames row by row. TheBridge loads the module on first use and shares one table of its functions
// with the rest of the code. SaneSources opens each device briefly to turn its abilities into
// capabilities. A SaneScan then holds its own handle: Open comes first, then Start for a frame,
// then NextRow until it returns false. NextRow takes its bytes either from a spool that Start
// filled or from the device directly.
struct Bridge {
    std::unique_ptr<kexplat::DeviceModule> module;
    KexSaneInitFn init = nullptr;
    KexSaneDeviceFn device = nullptr;
    KexSaneOpenFn open = nullptr;
    KexSaneConfigureFn configure = nullptr;
    KexSaneStartFn start = nullptr;
    KexSaneReadFn read = nullptr;
    KexSaneHandleFn cancel = nullptr;
    KexSaneHandleFn close = nullptr;
    KexSaneExitFn exit = nullptr;
};

Bridge* TheBridge(std::string* error)
{
    // The statics make the load a single attempt per process. A failed load is not tried again;
    // its reason is kept in failure and handed to each later caller that passes an error string.
    static Bridge bridge;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        // The address of this very function identifies the binary it was linked into, so
        // kexsane.so is looked up beside that binary and not in the working directory.
        std::string self = kexplat::AbsoluteModulePathOf(reinterpret_cast<const void*>(&TheBridge));
        std::string path = self.substr(0, self.rfind('/')) + "/kexsane.so";
        std::string reason;
        bridge.module = kexplat::LoadDeviceModule(path,
            { "kexsane_init", "kexsane_device", "kexsane_open", "kexsane_configure", "kexsane_start",
                "kexsane_read", "kexsane_cancel", "kexsane_close", "kexsane_exit" },
            &reason);
        if (!bridge.module) {
            failure = path + ": " + reason;
        } else {
            auto sym = [&](const char* n) { return bridge.module->Symbol(n); };
            bridge.init = reinterpret_cast<KexSaneInitFn>(sym("kexsane_init"));
            bridge.device = reinterpret_cast<KexSaneDeviceFn>(sym("kexsane_device"));
            bridge.open = reinterpret_cast<KexSaneOpenFn>(sym("kexsane_open"));
            bridge.configure = reinterpret_cast<KexSaneConfigureFn>(sym("kexsane_configure"));
            bridge.start = reinterpret_cast<KexSaneStartFn>(sym("kexsane_start"));
            bridge.read = reinterpret_cast<KexSaneReadFn>(sym("kexsane_read"));
            bridge.cancel = reinterpret_cast<KexSaneHandleFn>(sym("kexsane_cancel"));
            bridge.close = reinterpret_cast<KexSaneHandleFn>(sym("kexsane_close"));
            bridge.exit = reinterpret_cast<KexSaneExitFn>(sym("kexsane_exit"));
        }
    }
    if (!bridge.module) {
        if (error)
            *error = failure;
        return nullptr;
    }
    return &bridge;
}

void SetText(char* dest, size_t size, const std::string& text)
{
    // Clearing the whole field first and copying at most size - 1 bytes keeps a terminating zero,
    // so size must be at least 1.
    std::memset(dest, 0, size);
    std::memcpy(dest, text.data(), std::min(text.size(), size - 1));
}

CapDef Enum(std::vector<int32_t> values, int32_t current)
{
    CapDef c;
    c.form = TWON_ENUMERATION;
    c.type = TWTY_UINT16;
    c.values = std::move(values);
    c.current = current;
    c.def = current;
    return c;
}

CapDef One(TW_UINT16 type, int32_t value, bool settable)
{
    CapDef c;
    c.form = TWON_ONEVALUE;
    c.type = type;
    c.values = { value };
    c.current = c.def = value;
    c.settable = settable;
    return c;
}

// "vendor model (device)", cut in the vendor and model so that the device's name stays whole.
std::string ProductName(const KexSaneDevice& d)
{
    std::string tail = std::string(" (") + d.name + ")";
    std::string head = std::string(d.vendor) + " " + d.model;
    const size_t max = sizeof(TW_STR32) - 1;
    // The device name tells two equal models apart, so the head gives way. With 33 usable
    // characters and a tail of " (test:0)", which is 9 long, the head keeps 24. A tail that fills
    // the field alone leaves no head, and the final substr cuts the tail itself.
    if (head.size() + tail.size() > max)
        head = head.substr(0, max > tail.size() ? max - tail.size() : 0);
    return (head + tail).substr(0, max);
}

} // namespace

std::vector<SourceDef> SaneSources(bool feeder, std::string* error)
{
    std::vector<SourceDef> out;
    Bridge* b = TheBridge(error);
    if (!b)
        return out;
    char text[256] = {};
    int count = b->init(text, sizeof text);
    // A negative count means failure, with the reason in text; zero is a valid answer and gives an
    // empty list.
    if (count < 0) {
        if (error)
            *error = std::string("SANE: ") + text;
        return out;
    }
    for (int i = 0; i < count; ++i) {
        KexSaneDevice d {};
        if (b->device(i, &d) != 0)
            continue;
        KexSaneCaps caps {};
        // The abilities come only with an open device, so each one is opened for the query and
        // closed again below. A device that will not open is left out and its reason appended, so
        // *error can hold text although other sources are returned.
        void* h = b->open(d.name, &caps, text, sizeof text);
        if (!h) {
            if (error)
                *error += std::string(d.name) + ": " + text + "\n";
            continue;
        }
        b->close(h);
        SourceDef s;
        s.section = std::string("sane ") + d.name;
        s.sane_device = d.name;
        TW_IDENTITY& id = s.identity;
        id.Version.MajorNum = 1;
        id.Version.Language = TWLG_USA;
        id.Version.Country = TWCY_USA;
        SetText(id.Version.Info, sizeof id.Version.Info, "SANE");
        id.ProtocolMajor = 1;
        id.ProtocolMinor = 9;
        id.SupportedGroups = DG_CONTROL | DG_IMAGE;
        SetText(id.Manufacturer, sizeof id.Manufacturer, d.vendor);
        SetText(id.ProductFamily, sizeof id.ProductFamily, "SANE");
        SetText(id.ProductName, sizeof id.ProductName, ProductName(d));
        std::vector<int32_t> types;
        // Bits 1, 2 and 4 of caps.depths stand for 1, 8 and 16 bits per sample. Gray at one bit
        // counts as black and white, so gray with depths 3 gives the types BW and GRAY and the
        // depths 1 and 8. The push order matters: the test of types[0] below relies on BW coming
        // first.
        if (caps.lineart || (caps.gray && (caps.depths & 1)))
            types.push_back(TWPT_BW);
        if (caps.gray)
            types.push_back(TWPT_GRAY);
        if (caps.color)
            types.push_back(TWPT_RGB);
        if (types.empty())
            continue;
        std::vector<int32_t> depths;
        if (types[0] == TWPT_BW)
            depths.push_back(1);
        if (caps.depths & 2)
            depths.push_back(8);
        if (caps.depths & 4)
            depths.push_back(16);
        s.caps[ICAP_XFERMECH] = Enum({ TWSX_MEMORY }, 0);
        s.caps[ICAP_PIXELTYPE] = Enum(types, types.back());
        s.caps[ICAP_BITDEPTH] = Enum(depths, depths.back() == 16 && depths.size() > 1 ? 8 : depths.back());
        s.caps[ICAP_COMPRESSION] = Enum({ TWCP_NONE }, 0);
        s.caps[ICAP_PIXELFLAVOR] = Enum({ TWPF_CHOCOLATE }, 0);
        CapDef res;
        res.form = TWON_RANGE;
        res.type = TWTY_FIX32;
        // Rounding inwards keeps whole resolutions within the device's limits. Raising hi to lo
        // covers a span without a whole number, since std::clamp needs lo <= hi.
        int32_t lo = int32_t(std::ceil(caps.resolution_min)), hi = int32_t(std::floor(caps.resolution_max));
        hi = std::max(lo, hi);
        // A step below 1 would truncate to 0, so it becomes 1.
        res.values = { lo, hi, std::max<int32_t>(1, int32_t(caps.resolution_step)) };
        // The starting value is the nearest to 75 that the device allows: a range of 100 to 600
        // starts at 100.
        res.current = res.def = std::clamp<int32_t>(75, lo, hi);
        s.caps[ICAP_XRESOLUTION] = res;
        s.caps[ICAP_YRESOLUTION] = res;
        // Millimetres become whole inches: 297 mm is 11.69 inches and is stored as 12.
        s.caps[ICAP_PHYSICALWIDTH] = One(TWTY_FIX32, int32_t(std::lround(caps.width_mm / 25.4)), false);
        s.caps[ICAP_PHYSICALHEIGHT] = One(TWTY_FIX32, int32_t(std::lround(caps.height_mm / 25.4)), false);
        s.caps[CAP_UICONTROLLABLE] = One(TWTY_BOOL, 1, false);
        if (caps.feeder)
            s.caps[CAP_FEEDERENABLED] = One(TWTY_BOOL, feeder ? 1 : 0, true);
        CapDef supported = Enum({}, 0);
        supported.form = TWON_ARRAY;
        supported.settable = false;
        s.caps[CAP_SUPPORTEDCAPS] = supported;
        s.width = 0;
        s.height = 0;
        out.push_back(s);
    }
    return out;
}

void SaneShutdown()
{
    std::string ignored;
    if (Bridge* b = TheBridge(&ignored))
        b->exit();
}

SaneScan::~SaneScan()
{
    // A null error is fine here because TheBridge checks it. A frame still under way is cancelled
    // before its handle is closed.
    Bridge* b = TheBridge(nullptr);
    if (b && handle_) {
        if (started_)
            b->cancel(handle_);
        b->close(handle_);
    }
}

bool SaneScan::Open(const std::string& device, std::string* error)
{
    Bridge* b = TheBridge(error);
    if (!b)
        return false;
    KexSaneCaps caps {};
    char text[256] = {};
    // Call Open once per object, as handle_ is simply overwritten. The capabilities are not kept.
    handle_ = b->open(device.c_str(), &caps, text, sizeof text);
    if (!handle_ && error)
        *error = text;
    return handle_ != nullptr;
}

int SaneScan::Start(int pixel_type, int depth, double dpi, bool feeder, std::string* error)
{
    Bridge* b = TheBridge(error);
    if (!b || !handle_)
        return -1;
    // Settings go to the device only between frames. FrameDone, Cancel and a failed start clear
    // started_, so the next Start configures again.
    if (!started_)
        b->configure(handle_, pixel_type, depth, dpi, feeder ? 1 : 0);
    char text[256] = {};
    int r = b->start(handle_, &frame_, text, sizeof text);
    // A positive result means no more documents and leaves *error alone; only a negative one is a
    // failure.
    if (r != 0) {
        if (r < 0 && error)
            *error = text;
        started_ = false;
        return r;
    }
    // All reading state of the previous frame is reset here, or its leftover bytes would show up
    // in the new page.
    started_ = true;
    eof_ = false;
    received_ = 0;
    waited_ = false;
    carry_.clear();
    spool_.clear();
    spool_pos_ = 0;
    spooled_ = false;
    lines_ = frame_.lines;
    if (lines_ < 0) {
        // A hand scanner does not know its height before the end: the frame is read whole, so the
        // image information gives the real height.
        std::vector<uint8_t> buffer(64 * 1024);
        for (;;) {
            int got = 0;
            int rr = b->read(handle_, buffer.data(), int(buffer.size()), &got);
            if (rr == 1)
                break;
            // started_ stays true on this failure, so Cancel or the destructor still cancels the
            // device.
            if (rr < 0) {
                if (error)
                    *error = "reading the frame failed";
                return -1;
            }
            spool_.insert(spool_.end(), buffer.begin(), buffer.begin() + got);
        }
        spooled_ = true;
        // The division drops an incomplete last row: 1050 bytes at 100 per line give 10 lines.
        lines_ = int(spool_.size() / size_t(frame_.bytes_per_line));
    }
    return 0;
}

bool SaneScan::NextRow(std::vector<uint8_t>& row)
{
    size_t bpl = size_t(frame_.bytes_per_line);
    row.resize(bpl);
    if (spooled_) {
        if (spool_pos_ + bpl > spool_.size())
            return false;
        std::memcpy(row.data(), spool_.data() + spool_pos_, bpl);
        spool_pos_ += bpl;
        return true;
    }
    Bridge* b = TheBridge(nullptr);
    // Reads are at least 32 KB and at least one row, whatever the row length; the surplus waits in
    // carry_ for later calls.
    std::vector<uint8_t> buffer(std::max<size_t>(bpl, 32 * 1024));
    const uint64_t frame_bytes = uint64_t(lines_) * bpl;
    while (carry_.size() < bpl && !eof_) {
        // Backends that read in a thread of their own (SANE's test backend among them) cancel
        // that thread in the read that takes the frame's last bytes; a thread cancelled while it
        // still frees its buffer keeps the allocator's lock and the next page's thread hangs.
        // The read of the last bytes waits a moment, so the thread has ended by then.
        if (!waited_ && frame_bytes > received_ && frame_bytes - received_ <= buffer.size()) {
            // At 2550 bytes by 3300 rows, full 32768-byte reads leave 26392 bytes after the 256th,
            // so the pause falls before the 257th. waited_ limits it to once per frame.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            waited_ = true;
        }
        int got = 0;
        int r = b->read(handle_, buffer.data(), int(buffer.size()), &got);
        if (r == 1)
            eof_ = true;
        else if (r < 0)
            return false;
        else {
            carry_.insert(carry_.end(), buffer.begin(), buffer.begin() + got);
            received_ += uint64_t(got);
        }
    }
    // The loop can end at the end of the frame with less than a row in hand; that remainder is not
    // delivered.
    if (carry_.size() < bpl)
        return false;
    std::memcpy(row.data(), carry_.data(), bpl);
    carry_.erase(carry_.begin(), carry_.begin() + long(bpl));
    return true;
}

void SaneScan::Cancel()
{
    Bridge* b = TheBridge(nullptr);
    // The handle stays open after a cancel, so Start can be called again on the same object.
    if (b && handle_ && started_)
        b->cancel(handle_);
    started_ = false;
    spool_.clear();
    carry_.clear();
}

} // namespace kexdsm
