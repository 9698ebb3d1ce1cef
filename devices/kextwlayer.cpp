// The TWAIN object layer: containers, capabilities, the DSM connection and the transfer loops.
#include "devices/kextwlayer.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "foundation/kexerror.h"
#include "platform/ini/kexini.h"
#include "platform/kexmodule.h"
#include "platform/mem/kexmem.h"
#include "platform/win/kexwin.h"

using namespace twain;

namespace {

// The process-wide records of the layer.
struct TWState {
    TW_IDENTITY app {};
    TW_IDENTITY source {};
    // Null means no manager is loaded, and both call wrappers then answer TWRC_FAILURE. The
    // pointer leads into the library held by module, so it is cleared before that library is let
    // go.
    DSMENTRYPROC entry = nullptr;
    std::unique_ptr<kexplat::DeviceModule> module;
    bool dsm_open = false;
    bool source_open = false;
    bool source_enabled = false;
    // Kept between calls because Disable hands the source the same record that Enable filled in.
    TW_USERINTERFACE ui {};
    uint32_t parent = 0;
};

// The record is built on the first call, with its flags false and its pointers null, and lives
// until the process ends.
TWState& State()
{
    static TWState state;
    return state;
}

struct ConditionEntry {
    int code;
    const char* name;
};
// The list has gaps: codes 7 and 8 have no entry, so TWConditionName answers "(unknown)" for them,
// as it does for codes above 23.
constexpr ConditionEntry kConditions[] = {
    { 0, "TWCC_SUCCESS" },
    { 1, "TWCC_BUMMER" },
    { 2, "TWCC_LOWMEMORY" },
    { 3, "TWCC_NODS" },
    { 4, "TWCC_MAXCONNECTIONS" },
    { 5, "TWCC_OPERATIONERROR" },
    { 6, "TWCC_BADCAP" },
    { 9, "TWCC_BADPROTOCOL" },
    { 10, "TWCC_BADVALUE" },
    { 11, "TWCC_SEQERROR" },
    { 12, "TWCC_BADDEST" },
    { 13, "TWCC_CAPUNSUPPORTED" },
    { 14, "TWCC_CAPBADOPERATION" },
    { 15, "TWCC_CAPSEQERROR" },
    { 16, "TWCC_DENIED" },
    { 17, "TWCC_FILEEXISTS" },
    { 18, "TWCC_FILENOTFOUND" },
    { 19, "TWCC_NOTEMPTY" },
    { 20, "TWCC_PAPERJAM" },
    { 21, "TWCC_PAPERDOUBLEFEED" },
    { 22, "TWCC_FILEWRITEERROR" },
    { 23, "TWCC_CHECKDEVICEONLINE" },
};

// Cuts the text to size - 1 bytes and fills the rest with zeros, so the field ends in a NUL: a
// 34-byte field keeps at most 33 characters. The size must be at least 1, since size - 1 would
// wrap around at 0.
void CopyText(char* dest, size_t size, const std::string& text)
{
    std::memset(dest, 0, size);
    std::memcpy(dest, text.data(), std::min(text.size(), size - 1));
}

// The four helpers copy with memcpy because container fields lie at unaligned offsets, such as a
// 32-bit count at offset 2, where a plain pointer cast would be undefined.
uint16_t Get16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t Get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void Put16(uint8_t* p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}
void Put32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// A locked container block, unlocked when it goes.
class LockedBlock {
public:
    // A failed lock leaves a null pointer, which the user of the block has to test. The handle is
    // not freed here; it stays with whoever owns it.
    explicit LockedBlock(TW_HANDLE h)
        : h_(h)
        , p_(static_cast<uint8_t*>(kexplat::GlobalLock(h)))
        , size_(kexplat::GlobalSize(h))
    {
    }
    ~LockedBlock()
    {
        if (p_)
            kexplat::GlobalUnlock(h_);
    }
    uint8_t* get() const { return p_; }
    uint64_t size() const { return size_; }

private:
    TW_HANDLE h_;
    uint8_t* p_;
    uint64_t size_;
};

} // namespace

const char* TWConditionName(int code)
{
    for (const ConditionEntry& e : kConditions)
        if (e.code == code)
            return e.name;
    return "(unknown)";
}

TWException::TWException(std::string message)
    : message_(std::move(message))
{
}

// Building this exception may call into the source: after a failure or check-status code it asks
// for the condition code behind it. It should therefore be built right after the failed call,
// before another operation changes the source's status. Other return codes keep condition code 0.
TWException::TWException(int return_code, std::string message)
    : return_code_(return_code)
    , condition_code_(0)
    , message_(std::move(message))
    , condition_name_("(unknown)")
{
    if (return_code == TWRC_FAILURE || return_code == TWRC_CHECKSTATUS) {
        TWState& s = State();
        // This code stands when no source is open to ask, or when the status query itself fails.
        condition_code_ = TWCC_BUMMER;
        if (s.source_open && s.entry) {
            TW_STATUS status {};
            if (s.entry(&s.app, &s.source, DG_CONTROL, DAT_STATUS, MSG_GET, &status) != TWRC_FAILURE)
                condition_code_ = status.ConditionCode;
        }
    }
    condition_name_ = TWConditionName(condition_code_);
}

// ---- values ------------------------------------------------------------------------------
size_t TWValue::SizeOf(TW_UINT16 type)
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
    case TWTY_STR1024:
        return 1026;
    case TWTY_UNI512:
        return 1024;
    default:
        throw TWTypeMismatchException();
    }
}

size_t TWValue::size() const
{
    return SizeOf(type_);
}

namespace {
// Relies on the string type codes being consecutive from STR32 to STR1024. UNI512 lies outside
// that range, so AsString has a case of its own for it while the numeric readers throw.
bool IsString(TW_UINT16 t)
{
    return t >= TWTY_STR32 && t <= TWTY_STR1024;
}
std::string StringOf(const uint8_t* v, size_t size)
{
    // Stops at the first NUL, or at the limit if there is none, so an unterminated field is not
    // read past its end.
    size_t n = 0;
    size_t limit = std::min<size_t>(size, 1024);
    while (n < limit && v[n])
        ++n;
    return std::string(reinterpret_cast<const char*>(v), n);
}
} // namespace

double TWValue::AsDouble() const
{
    switch (type_) {
    case TWTY_INT8:
        return int8_t(value_[0]);
    case TWTY_INT16:
        return int16_t(Get16(value_));
    case TWTY_INT32:
        return int32_t(Get32(value_));
    case TWTY_UINT8:
        return value_[0];
    case TWTY_UINT16:
    case TWTY_BOOL:
        return Get16(value_);
    case TWTY_UINT32:
        return Get32(value_);
    case TWTY_FIX32:
        // The whole part is signed and the fraction is an unsigned count of 1/65536 that is added
        // to it. So -1.5 is held as whole -2 and fraction 32768: -2 + 0.5.
        return int16_t(Get16(value_)) + Get16(value_ + 2) / 65536.0;
    default:
        if (IsString(type_))
            return std::strtod(StringOf(value_, SizeOf(type_)).c_str(), nullptr);
        throw TWTypeMismatchException();
    }
}

int32_t TWValue::AsInt() const
{
    switch (type_) {
    case TWTY_INT8:
    case TWTY_INT16:
    case TWTY_INT32:
    case TWTY_UINT8:
    case TWTY_UINT16:
    case TWTY_BOOL:
    case TWTY_UINT32:
        // The detour through 64 bits matters for UINT32: converting a double above 2147483647
        // straight to int32_t would be undefined. With it, 4294967295 comes out as -1.
        return int32_t(int64_t(AsDouble()));
    case TWTY_FIX32:
        // Rounds to the nearest whole number with halves going up: 2.5 gives 3 and -2.5 gives -2.
        return int32_t(std::floor(AsDouble() + 0.5));
    default:
        // Text is read as leading decimal digits: "12 dpi" gives 12, and text without a number
        // gives 0.
        if (IsString(type_))
            return int32_t(std::strtol(StringOf(value_, SizeOf(type_)).c_str(), nullptr, 10));
        throw TWTypeMismatchException();
    }
}

std::string TWValue::AsString() const
{
    switch (type_) {
    case TWTY_INT8:
    case TWTY_INT16:
    case TWTY_INT32:
    case TWTY_UINT8:
    case TWTY_UINT16:
    case TWTY_UINT32:
    case TWTY_BOOL:
        return KexFormat("%d", AsInt());
    case TWTY_FIX32:
        return KexFormat("%f", AsDouble());
    case TWTY_UNI512:
        return StringOf(value_, 1024);
    default:
        if (IsString(type_))
            return StringOf(value_, SizeOf(type_));
        throw TWTypeMismatchException();
    }
}

// Changes the value's type to INT32, whatever it was before. Encode sets the type back to the
// container's item type before it copies the bytes out, so a container may be filled with SetInt
// and still be sent as UINT16.
void TWValue::SetInt(int32_t v)
{
    type_ = TWTY_INT32;
    std::memset(value_, 0, sizeof value_);
    Put32(value_, uint32_t(v));
}

// ---- containers -------------------------------------------------------------------------------
void TWContainer::Reset(TW_UINT16 container_type, TW_UINT16 item_type, int32_t count)
{
    // Both lists are emptied whichever type comes next, so references obtained from Item before
    // this call are no longer valid for list items.
    enumeration_.clear();
    array_.clear();
    container_type_ = container_type;
    item_type_ = item_type;
    count_ = count;
    one_ = TWValue(item_type);
    // Only arrays and enumerations get list items. A one-value container uses one_, and a range
    // uses its five separate words, so neither needs anything built here.
    if ((container_type == TWON_ARRAY || container_type == TWON_ENUMERATION) && count > 0) {
        auto& list = container_type == TWON_ARRAY ? array_ : enumeration_;
        try {
            list.reserve(size_t(count));
            for (int32_t i = 0; i < count; ++i)
                list.push_back(std::make_unique<TWValue>(item_type));
        } catch (const std::bad_alloc&) {
            // Running out of memory part way leaves an empty container with a matching count, not
            // a half-filled one.
            list.clear();
            count_ = 0;
            throw TWOutOfMemory();
        }
    }
}

// Gives a reference into the container, so callers can write through it. An index outside the list
// throws, and so does a range container, which has no items. A one-value container accepts index 0
// alone.
TWValue& TWContainer::Item(int32_t index)
{
    switch (container_type_) {
    case TWON_ARRAY:
    case TWON_ENUMERATION: {
        auto& list = container_type_ == TWON_ARRAY ? array_ : enumeration_;
        if (index < 0 || size_t(index) >= list.size())
            throw TWOutOfRange();
        return *list[size_t(index)];
    }
    case TWON_ONEVALUE:
        if (index != 0)
            throw TWOutOfRange();
        return one_;
    default:
        throw TWException("Bogus contype");
    }
}

// Turns each set bit into an item holding the bit's number: mask 0x5 gives two items, 0 and 2. The
// current and default indexes keep their earlier values. A mask of 0 gives an empty enumeration,
// which Encode refuses by throwing.
int32_t TWContainer::FromBitMask(uint32_t mask)
{
    uint32_t current = current_, def = default_;
    int32_t n = 0;
    for (int b = 0; b < 32; ++b)
        if (mask & (1u << b))
            ++n;
    Reset(TWON_ENUMERATION, TWTY_UINT16, n);
    int32_t i = 0;
    for (int b = 0; b < 32; ++b)
        if (mask & (1u << b))
            Item(i++).SetInt(b);
    current_ = current;
    default_ = def;
    return n;
}

// The reverse of FromBitMask: items 0 and 2 give 1 | 4 = 5. The result has 16 bits, so items 16 to
// 31 leave no trace in it.
uint16_t TWContainer::Mask()
{
    uint16_t mask = 0;
    // Masking with 31 keeps the shift below the width of the integer, since a larger shift would
    // be undefined; an item of 33 thus sets bit 1.
    for (int32_t i = 0; i < count_; ++i)
        mask = uint16_t(mask | (1u << (unsigned(Item(i).AsInt()) & 31)));
    return mask;
}

void TWContainer::Decode(const TW_CAPABILITY& cap)
{
    // Picking the message first also means that an unknown container type is refused before its
    // handle is locked.
    const char* lock_failure = nullptr;
    switch (cap.ConType) {
    case TWON_ONEVALUE:
        lock_failure = "Couldn't lock container for OneValue";
        break;
    case TWON_ARRAY:
        lock_failure = "Couldn't lock container for Array";
        break;
    case TWON_RANGE:
        lock_failure = "Couldn't lock container for Range";
        break;
    case TWON_ENUMERATION:
        lock_failure = "Couldn't lock container for Enumeration";
        break;
    default:
        throw TWException("Bogus contype on Decode");
    }
    LockedBlock block(cap.hContainer);
    const uint8_t* p = block.get();
    if (!p)
        throw TWException(lock_failure);
    const uint64_t have = block.size();
    // The counts and types come from the source, so each read below is preceded by a check against
    // the real size of the block. The sums are done in 64 bits, where a 31-bit count times an item
    // size cannot wrap.
    auto need = [&](uint64_t bytes) {
        if (bytes > have)
            throw TWException("bad container");
    };
    need(2);
    TW_UINT16 type = Get16(p);
    switch (cap.ConType) {
    // Layout: the type in 2 bytes, then the item. A UINT16 value needs 4 bytes in all.
    case TWON_ONEVALUE: {
        size_t size = TWValue::SizeOf(type);
        need(2 + uint64_t(size));
        Reset(TWON_ONEVALUE, type, 1);
        std::memcpy(one_.data(), p + 2, size);
        count_ = 1;
        break;
    }
    // Layout: the type at 0, the count at 2, the items from 6 on. Three UINT16 items need 6 + 3 *
    // 2 = 12 bytes.
    case TWON_ARRAY: {
        need(6);
        size_t size = TWValue::SizeOf(type);
        int32_t count = int32_t(Get32(p + 2));
        if (count > 0)
            need(6 + uint64_t(uint32_t(count)) * size);
        // A count of zero or less is no error for an array: the list stays empty and the copy loop
        // does not run.
        Reset(TWON_ARRAY, type, count > 0 ? count : 0);
        count_ = count;
        for (int32_t i = 0; i < count; ++i)
            std::memcpy(array_[size_t(i)]->data(), p + 6 + size_t(i) * size, size);
        break;
    }
    // Layout: the type at 0, the count at 2, the current index at 6, the default index at 10, the
    // items from 14 on. Four UINT16 items need 14 + 4 * 2 = 22 bytes. Unlike an array, an
    // enumeration without items is refused.
    case TWON_ENUMERATION: {
        need(14);
        size_t size = TWValue::SizeOf(type);
        int32_t count = int32_t(Get32(p + 2));
        if (count <= 0)
            throw TWException("Enumeration size is 0 or less");
        need(14 + uint64_t(uint32_t(count)) * size);
        Reset(TWON_ENUMERATION, type, count);
        // The two indexes are stored unchecked; one that points past the list shows up later, when
        // Item throws on it.
        current_ = Get32(p + 6);
        default_ = Get32(p + 10);
        for (int32_t i = 0; i < count; ++i)
            std::memcpy(enumeration_[size_t(i)]->data(), p + 14 + size_t(i) * size, size);
        break;
    }
    case TWON_RANGE:
        // A range is the type plus five 32-bit words: 2 + 5 * 4 = 22 bytes. The words are kept
        // raw, and their meaning depends on the item type; ReduceToOne puts one into a typed value
        // to read it.
        need(22);
        Reset(TWON_RANGE, type, 1);
        min_ = Get32(p + 2);
        max_ = Get32(p + 6);
        step_ = Get32(p + 10);
        default_ = Get32(p + 14);
        current_ = Get32(p + 18);
        count_ = 1;
        break;
    }
}

// Works out the size of the block, then allocates and fills it in the layout Decode reads. On
// success the handle in cap belongs to the caller, who frees it with TWReleaseContainer. On a
// throw cap.hContainer is not set.
void TWContainer::Encode(TW_CAPABILITY& cap)
{
    cap.ConType = container_type_;
    uint64_t bytes = 0;
    size_t size = 0;
    switch (container_type_) {
    case TWON_ONEVALUE:
        // SetInt may have left the value typed INT32; the size and the bytes copied must follow
        // the container's own item type.
        one_.SetType(item_type_);
        size = one_.size();
        // The fixed part of 6 bytes already has room for a 4-byte item, so only larger items add
        // to it. UINT16 takes 6 bytes; STR32 takes 34 - 4 + 6 = 36, which is the 2 type bytes plus
        // the item.
        bytes = uint64_t(std::max<int64_t>(int64_t(size) - 4, 0)) + 6;
        break;
    case TWON_ARRAY:
    case TWON_ENUMERATION: {
        auto& list = container_type_ == TWON_ARRAY ? array_ : enumeration_;
        if (list.empty())
            throw TWException(container_type_ == TWON_ARRAY ? "Array is empty!" : "Enumeration is empty!");
        for (auto& v : list)
            v->SetType(item_type_);
        size = TWValue::SizeOf(item_type_);
        int64_t items = int64_t(list.size()) * int64_t(size);
        // The fixed part counts one item byte and a byte of padding, hence the - 1. Three UINT16
        // items in an array give 5 + 8 = 13 bytes, of which 12 are written; four in an enumeration
        // give 7 + 16 = 23, of which 22 are written.
        bytes = uint64_t(std::max<int64_t>(items - 1, 0)) + (container_type_ == TWON_ARRAY ? 8 : 16);
        break;
    }
    case TWON_RANGE:
        bytes = 22;
        break;
    default:
        throw TWException("Bogus contype on Encode");
    }
    // The block is zeroed, so bytes that no field covers reach the source as zeros.
    TW_HANDLE h = kexplat::GlobalAlloc(kexplat::GMEM_MOVEABLE | kexplat::GMEM_ZEROINIT, bytes);
    if (!h)
        throw TWOutOfMemory();
    uint8_t* p = static_cast<uint8_t*>(kexplat::GlobalLock(h));
    if (!p) {
        kexplat::GlobalFree(h);
        throw TWOutOfMemory();
    }
    Put16(p, item_type_);
    switch (container_type_) {
    case TWON_ONEVALUE:
        std::memcpy(p + 2, one_.data(), size);
        break;
    case TWON_ARRAY:
        Put32(p + 2, uint32_t(array_.size()));
        for (size_t i = 0; i < array_.size(); ++i)
            std::memcpy(p + 6 + i * size, array_[i]->data(), size);
        break;
    case TWON_ENUMERATION:
        Put32(p + 2, uint32_t(enumeration_.size()));
        Put32(p + 6, current_);
        Put32(p + 10, default_);
        for (size_t i = 0; i < enumeration_.size(); ++i)
            std::memcpy(p + 14 + i * size, enumeration_[i]->data(), size);
        break;
    case TWON_RANGE:
        Put32(p + 2, min_);
        Put32(p + 6, max_);
        Put32(p + 10, step_);
        Put32(p + 14, default_);
        Put32(p + 18, current_);
        break;
    }
    // The source locks the block itself through the handle, so this lock is given back before the
    // handle is passed on.
    kexplat::GlobalUnlock(h);
    cap.hContainer = h;
}

// Frees a container whether this layer or the source allocated it. A null handle or one that is
// already invalid is ignored, so a container the source has freed itself is not freed twice.
void TWReleaseContainer(TW_HANDLE handle)
{
    if (!handle)
        return;
    uint32_t flags = kexplat::GlobalFlags(handle);
    if (flags & kexplat::GMEM_INVALID_HANDLE)
        return;
    // The low byte of the flags is the lock count, read again after each unlock. A block the
    // source left locked twice is unlocked twice and then freed; with a count of 10 or more no
    // unlocking is tried.
    for (uint32_t locks = flags & 0xff; locks >= 1 && locks <= 9; locks = kexplat::GlobalFlags(handle) & 0xff)
        kexplat::GlobalUnlock(handle);
    if (kexplat::GlobalSize(handle) != 0)
        kexplat::GlobalFree(handle);
}

// ---- capabilities ------------------------------------------------------------------------------
std::unique_ptr<TWCapability> TWCapability::Create(TW_UINT16 cap, const char* name)
{
    // Capabilities can be exchanged only with an open source. Callers must test for null, as
    // Guarded does.
    if (!State().source_open)
        return nullptr;
    return std::unique_ptr<TWCapability>(new TWCapability(cap, name));
}

// The one path by which capability messages reach the source. A set encodes container_ and sends
// it; the other messages start from a blank container and, except for a reset, decode the answer
// into it. Failures are thrown as TWException carrying the given text.
void TWCapability::Exchange(TW_UINT16 msg, const char* failure)
{
    record_.Cap = id_;
    record_.ConType = TWON_DONTCARE16;
    record_.hContainer = nullptr;
    if (msg == MSG_SET) {
        container_.Encode(record_);
        TW_UINT16 rc = TWCallSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &record_);
        // The container is released before the result is looked at, so a refused set does not leak
        // it.
        TWReleaseContainer(record_.hContainer);
        record_.hContainer = nullptr;
        // TWRC_CHECKSTATUS counts as a failure here, so a value that the source accepted only
        // after adjusting it is reported as not set.
        if (rc != TWRC_SUCCESS)
            throw TWException(rc, failure);
        return;
    }
    // Cleared before the call, so a failed get does not leave the values of an earlier one to be
    // read by mistake.
    container_.Reset(TWON_ONEVALUE, TWTY_UINT16, 1);
    TW_UINT16 rc = TWCallSource(DG_CONTROL, DAT_CAPABILITY, msg, &record_);
    // Whatever the source answered is freed on the way out, decoded or not.
    struct Release {
        TW_CAPABILITY& r;
        ~Release()
        {
            TWReleaseContainer(r.hContainer);
            r.hContainer = nullptr;
        }
    } release { record_ };
    // What comes back with a reset is not decoded; after it container_ is the blank value made
    // above. Call Get to learn what the source went back to.
    if (msg == MSG_RESET) {
        if (rc != TWRC_SUCCESS)
            throw TWException(rc, failure);
        return;
    }
    if (rc != TWRC_SUCCESS)
        throw TWException(rc, failure);
    // A source may report success and still deliver nothing; without this check Decode would work
    // on a missing container.
    if (record_.ConType == TWON_DONTCARE16 || !record_.hContainer)
        throw TWException(0, failure);
    container_.Decode(record_);
}

void TWCapability::Reset()
{
    Exchange(MSG_RESET, "Reset capability failed");
}
void TWCapability::Set()
{
    Exchange(MSG_SET, "Set capability failed");
}
void TWCapability::Get()
{
    Exchange(MSG_GET, "Get capability failed");
}

namespace {
// Sources may answer a query for one value with a whole enumeration or range. This picks the
// current or default entry and leaves a single UINT16 container, so callers can read Item(0): an
// enumeration of 1, 2, 4 with current index 2 becomes the value 4. An index outside the list
// throws.
void ReduceToOne(TWContainer& c, bool current)
{
    if (c.Count() <= 1 || c.ContainerType() == TWON_ONEVALUE || c.ContainerType() == TWON_RANGE) {
        if (c.ContainerType() == TWON_RANGE) {
            // A range's current or default value stands for the whole.
            TWValue v(c.ItemType());
            Put32(v.data(), current ? c.Current() : c.Default());
            // Read before the Reset on the next line, which discards the container's contents.
            int32_t value = v.AsInt();
            c.Reset(TWON_ONEVALUE, TWTY_UINT16, 1);
            c.OneValue().SetInt(value);
        }
        return;
    }
    int32_t value = c.Item(int32_t(current ? c.Current() : c.Default())).AsInt();
    c.Reset(TWON_ONEVALUE, TWTY_UINT16, 1);
    c.OneValue().SetInt(value);
}
} // namespace

void TWCapability::GetCurrent()
{
    Exchange(MSG_GETCURRENT, "GetCurrent capability failed");
    ReduceToOne(container_, true);
}
void TWCapability::GetDefault()
{
    Exchange(MSG_GETDEFAULT, "GetDefault capability failed");
    ReduceToOne(container_, false);
}

// ---- calls ---------------------------------------------------------------------------------------
namespace {

// Calls the manager's entry. What the manager and its sources do inside (settings files they
// look for, windows they probe) is reported by return and condition codes, so the caller's
// last-error code is left as it was.
TW_UINT16 CallEntry(TWState& s, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    const uint32_t last_error = kexplat::GetLastError();
    TW_UINT16 rc = s.entry(&s.app, dest, dg, dat, msg, data);
    kexplat::SetLastError(last_error);
    return rc;
}

} // namespace

TW_UINT16 TWCallSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    TWState& s = State();
    if (!s.entry)
        return TWRC_FAILURE;
    // Without an open source the destination is null, which addresses the manager itself.
    return CallEntry(s, s.source_open ? &s.source : nullptr, dg, dat, msg, data);
}

// For messages meant for the manager even while a source is open, such as opening, closing and
// listing sources; the destination is null in either case.
TW_UINT16 TWCallDSM(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    TWState& s = State();
    if (!s.entry)
        return TWRC_FAILURE;
    return CallEntry(s, nullptr, dg, dat, msg, data);
}

bool TWSourceIsOpen()
{
    return State().source_open;
}
bool TWSourceIsEnabled()
{
    return State().source_enabled;
}
bool TWDSMIsOpen()
{
    return State().dsm_open;
}
// Refers to the live process-wide record. The manager receives a pointer to it with each call and
// may fill in fields such as Id, so the contents can change after the constructor has run.
const TW_IDENTITY& TWApplicationIdentity()
{
    return State().app;
}

// ---- the DSM connection ---------------------------------------------------------------------------
std::string TWSourceManager::DSMPath()
{
    // A non-empty KEX_TWAIN_DSM takes precedence. Otherwise the path is derived from the module
    // that contains this very function: for /opt/app/libx.so it is /opt/app/kex/kexdsm.so.
    if (const char* env = std::getenv("KEX_TWAIN_DSM"); env && *env)
        return env;
    std::string self
        = kexplat::AbsoluteModulePathOf(reinterpret_cast<const void*>(&TWSourceManager::DSMPath));
    std::string dir = self.substr(0, self.rfind('/'));
    return dir + "/kex/kexdsm.so";
}

TWSourceManager::TWSourceManager(uint32_t parent_window, const std::string& version_text,
    const std::string& manufacturer, const std::string& product_name, const std::string& product_family,
    int version_number, int language, int country)
{
    TWState& s = State();
    std::memset(&s.app, 0, sizeof s.app);
    s.app.Id = 0;
    // The version packs two bytes: 0x0203 becomes major 2, minor 3. Bits above the low 16 are
    // dropped.
    s.app.Version.MajorNum = TW_UINT16((version_number >> 8) & 0xff);
    s.app.Version.MinorNum = TW_UINT16(version_number & 0xff);
    // A negative language or country selects the US default.
    s.app.Version.Language = language < 0 ? TWLG_USA : TW_UINT16(language);
    s.app.Version.Country = country < 0 ? TWCY_USA : TW_UINT16(country);
    CopyText(s.app.Version.Info, sizeof s.app.Version.Info, version_text);
    s.app.ProtocolMajor = 1;
    s.app.ProtocolMinor = 9;
    s.app.SupportedGroups = DG_CONTROL | DG_IMAGE;
    CopyText(s.app.Manufacturer, sizeof s.app.Manufacturer, manufacturer);
    CopyText(s.app.ProductFamily, sizeof s.app.ProductFamily, product_family);
    CopyText(s.app.ProductName, sizeof s.app.ProductName, product_name);

    // One DSM per process: a manager made while another lives shares its connection.
    if (!s.entry) {
        std::string path = DSMPath();
        std::string reason;
        // An empty answer means that the path passed the check; any other text is the reason for
        // refusing it and goes into the message.
        std::string check = kexplat::CheckDeviceModulePath(path);
        if (!check.empty())
            throw TWExceptionDSM("Cannot load TWAIN_32.DLL (" + path + ": " + check + ")");
        auto module = kexplat::LoadDeviceModule(path, {}, &reason);
        if (!module)
            throw TWExceptionDSM("Cannot load TWAIN_32.DLL (" + path + ": " + reason + ")");
        // The state is filled in only once the symbol is found. If it is missing, the local module
        // goes out of scope and the process-wide record is as it was.
        auto entry = reinterpret_cast<DSMENTRYPROC>(module->Symbol("DSM_Entry"));
        if (!entry)
            throw TWExceptionDSM("TWAIN_32.DLL is corrupted (" + path + ": missing symbol DSM_Entry)");
        s.module = std::move(module);
        s.entry = entry;
    }
    parent_ = parent_window;
    s.parent = parent_window;
    try {
        OpenDSM();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the library is
        // let go here. With a connection already open OpenDSM returns at once, so this path cannot
        // pull the library from under a working connection.
        s.entry = nullptr;
        s.module.reset();
        throw;
    }
}

// Takes things down in the reverse order of opening: the source, the manager's connection, then
// the library, because the first two steps still call through entry.
TWSourceManager::~TWSourceManager()
{
    TWState& s = State();
    if (s.source_open) {
        TW_IDENTITY id = s.source;
        if (s.entry(&s.app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &id) == TWRC_SUCCESS)
            s.source_open = false;
    }
    CloseDSM();
    s.entry = nullptr;
    s.module.reset();
    // The flags are cleared even if the manager refused to close, since nothing is left to call. A
    // TWSource that outlives this object then finds no open source and makes no call.
    s.dsm_open = false;
    s.source_open = false;
    s.source_enabled = false;
}

void TWSourceManager::OpenDSM()
{
    TWState& s = State();
    if (s.dsm_open)
        return;
    // The manager reads a pointer-sized handle through this address, so the 32-bit window number
    // is widened first; passing the address of parent_ itself would let it read past the field.
    uintptr_t window = parent_;
    if (TWCallDSM(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window) != TWRC_SUCCESS)
        throw TWExceptionDSM("Cannot open DSM");
    s.dsm_open = true;
    // A fresh connection starts with an empty source list; EnumerateSources has to run before
    // sources can be chosen by index.
    count_ = 0;
}

void TWSourceManager::CloseDSM()
{
    TWState& s = State();
    if (!s.dsm_open)
        return;
    uintptr_t window = parent_;
    // If the manager refuses, the connection still counts as open, so a later call tries again.
    if (TWCallDSM(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window) == TWRC_SUCCESS)
        s.dsm_open = false;
}

// Fills sources_, whose positions are the indexes that DefaultSourceIndex, SetDefaultSource and
// CreateSource work with. A new enumeration may therefore change what an index means.
bool TWSourceManager::EnumerateSources()
{
    // Listing may load sources, and code run that way can change the process's working directory,
    // so it is saved here and restored after the loop. Called like this, getcwd allocates the
    // buffer, which is freed below.
    char* cwd = getcwd(nullptr, 0);
    count_ = 0;
    // A manager that answers neither an end of the list nor a failure is asked at most 1000 times.
    constexpr int kMaxCalls = 1000;
    for (int call = 0; call < kMaxCalls; ++call) {
        TW_IDENTITY id {};
        TW_UINT16 rc = TWCallDSM(DG_CONTROL, DAT_IDENTITY, call == 0 ? MSG_GETFIRST : MSG_GETNEXT, &id);
        if (rc == TWRC_ENDOFLIST || rc == TWRC_FAILURE)
            break;
        // Sources beyond kMaxSources are still walked through but not stored.
        if (count_ < kMaxSources)
            sources_[count_++] = id;
    }
    if (cwd) {
        if (chdir(cwd) != 0) {
            // The directory went away meanwhile; there is nothing to go back to.
        }
        std::free(cwd);
    }
    return count_ > 0;
}

// Needs the list from EnumerateSources. The manager must name a default; if just one source is
// listed, that one is taken whatever its name. Otherwise product names are compared without regard
// to case, and -1 means no match.
int TWSourceManager::DefaultSourceIndex()
{
    TW_IDENTITY id {};
    if (TWCallDSM(DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id) != TWRC_SUCCESS)
        return -1;
    if (count_ == 1)
        return 0;
    if (count_ == 0)
        return -1;
    for (int i = 0; i < count_; ++i)
        if (strncasecmp(sources_[i].ProductName, id.ProductName, sizeof id.ProductName) == 0)
            return i;
    return -1;
}

// The default is recorded by file path, not by name: the manager is asked for the path of the
// chosen source, which is then written under two keys in the [TWAIN] section of WIN.INI. If the
// first write fails the second is not tried.
void TWSourceManager::SetDefaultSource(int i)
{
    if (i < 0 || i >= count_)
        throw TWException("SetDefaultSource: out of range");
    TW_TWUNKIDENTITY unk {};
    unk.identity = sources_[i];
    if (TWCallDSM(DG_CONTROL, DAT_TWUNKIDENTITY, MSG_GET, &unk) != TWRC_SUCCESS)
        throw TWException("Couldn't get source path");
    // The length is bounded by the field, as a path that fills it completely would have no
    // terminating NUL.
    std::string path(unk.dsPath, strnlen(unk.dsPath, sizeof unk.dsPath));
    if (!kexplat::WritePrivateProfileString("TWAIN", "Origen Predeterminado", path, "WIN.INI")
        || !kexplat::WritePrivateProfileString("TWAIN", "Default source", path, "WIN.INI"))
        throw TWException("SetDefaultSource: couldn't set default source");
}

// A negative index means the first source, so the -1 from DefaultSourceIndex can be passed
// straight in. An empty list gives null. The source returned is not open yet.
std::unique_ptr<TWSource> TWSourceManager::CreateSource(int i)
{
    if (i < 0)
        i = 0;
    if (i >= count_)
        return nullptr;
    return std::make_unique<TWSource>(parent_, sources_[i]);
}

// ---- the source --------------------------------------------------------------------------------------
TWSource::~TWSource()
{
    // A destructor must not let an exception escape. The source is disabled before it is closed,
    // because the protocol does not allow closing an enabled source.
    try {
        if (State().source_enabled && State().source_open)
            Disable();
        Close();
    } catch (...) {
    }
}

// The open source is a process-wide record, so while one is open a further Open returns without
// making a call.
void TWSource::Open()
{
    TWState& s = State();
    if (s.source_open)
        return;
    std::memset(&s.source, 0, sizeof s.source);
    // The manager gets the member itself and may complete it, for instance with an Id. It is
    // copied to the shared record only after success, and later calls address the source through
    // that copy.
    TW_UINT16 rc = TWCallDSM(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &identity_);
    if (rc != TWRC_SUCCESS) {
        // With the flag false the exception built next does not query the source, which never
        // opened; a plain failure is then reported with TWCC_BUMMER.
        s.source_open = false;
        throw TWException(rc, "Couldn't open source");
    }
    s.source_open = true;
    s.source = identity_;
}

void TWSource::Close()
{
    TWState& s = State();
    if (!s.source_open)
        return;
    // A refused close leaves the source marked open, so the manager's destructor will try once
    // more.
    if (TWCallDSM(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &s.source) == TWRC_SUCCESS)
        s.source_open = false;
}

bool TWSource::Enable(bool show_ui)
{
    TWState& s = State();
    if (!s.source_open)
        return false;
    s.ui.ShowUI = show_ui ? 1 : 0;
    s.ui.ModalUI = 1;
    s.ui.hParent = reinterpret_cast<TW_HANDLE>(uintptr_t(parent_));
    if (TWCallSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &s.ui) != TWRC_SUCCESS)
        return false;
    s.source_enabled = true;
    return true;
}

bool TWSource::Disable()
{
    TWState& s = State();
    if (!s.source_open)
        return false;
    TW_UINT16 rc = TWCallSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &s.ui);
    // Cleared whatever the source answered, so the destructor does not disable it a second time.
    s.source_enabled = false;
    return rc == TWRC_SUCCESS;
}

namespace {
// Runs the steps on a fresh capability and turns a missing source, a refused exchange or any
// exception into false. The setters built on it can thus be called without a try block, and a
// false return means that the source may still use its old setting.
template <typename F> bool Guarded(TW_UINT16 id, const char* name, F&& steps)
{
    try {
        auto cap = TWCapability::Create(id, name);
        if (!cap)
            return false;
        return steps(*cap);
    } catch (...) {
        return false;
    }
}
} // namespace

bool TWSource::SetTransferMechanism(int mode)
{
    return Guarded(ICAP_XFERMECH, "XFerMeCh", [&](TWCapability& c) {
        c.Container().Reset(TWON_ONEVALUE, TWTY_UINT16, 1);
        if (mode < 0 || mode > 2)
            throw TWException("Unknown transfer mode");
        TWValue& v = c.Container().OneValue();
        // Written as raw bytes so that the value keeps its UINT16 type; SetInt would make it
        // INT32.
        Put16(v.data(), uint16_t(mode));
        c.Set();
        return true;
    });
}

bool TWSource::SetTransferCount(int n)
{
    return Guarded(CAP_XFERCOUNT, "XFERCount", [&](TWCapability& c) {
        // Asking first makes a source that lacks the capability fail here, before anything is set.
        c.GetCurrent();
        // The count is signed because -1 asks for no limit; it travels as 0xFFFF.
        c.Container().Reset(TWON_ONEVALUE, TWTY_INT16, 1);
        Put16(c.Container().OneValue().data(), uint16_t(int16_t(n)));
        c.Set();
        c.GetCurrent();
        return true;
    });
}

bool TWSource::SetPixelType(int t)
{
    return Guarded(ICAP_PIXELTYPE, "PixelType", [&](TWCapability& c) {
        c.GetCurrent();
        c.Container().Reset(TWON_ONEVALUE, TWTY_UINT16, 1);
        Put16(c.Container().OneValue().data(), uint16_t(t));
        c.Set();
        return true;
    });
}

// Offers the source a choice of types instead of one: mask 0x5 allows types 0 and 2. A mask of 0
// yields an empty enumeration and so returns false.
bool TWSource::RestrictPixelTypes(uint32_t mask)
{
    return Guarded(ICAP_PIXELTYPE, "PixelType", [&](TWCapability& c) {
        c.Container().FromBitMask(mask);
        c.Set();
        return true;
    });
}

// Bit numbers are the depths themselves: 0x102 has bits 1 and 8 set and asks for depths 1 and 8.
bool TWSource::SetBitDepths(uint32_t mask)
{
    return Guarded(ICAP_BITDEPTH, "BitDepth", [&](TWCapability& c) {
        c.Container().FromBitMask(mask);
        c.Set();
        return true;
    });
}

bool TWSource::SetCompressions(uint32_t mask)
{
    return Guarded(ICAP_COMPRESSION, "Compression", [&](TWCapability& c) {
        c.Container().FromBitMask(mask);
        c.Set();
        return true;
    });
}

bool TWSource::SetCompression(int value)
{
    return Guarded(ICAP_COMPRESSION, "Compression", [&](TWCapability& c) {
        c.GetCurrent();
        c.Container().Reset(TWON_ONEVALUE, TWTY_UINT16, 1);
        Put16(c.Container().OneValue().data(), uint16_t(value));
        c.Set();
        c.GetCurrent();
        // A source may accept the set and still keep another value, so the value is read back and
        // must match for this to return true.
        return c.Container().Item(0).AsInt() == value;
    });
}

// Yields 0 when the source cannot be asked, which cannot be told apart from a source that answers
// 0.
int TWSource::GetPixelFlavor()
{
    int flavor = 0;
    Guarded(ICAP_PIXELFLAVOR, "PixelFlavour", [&](TWCapability& c) {
        c.GetCurrent();
        flavor = c.Container().Item(0).AsInt();
        return true;
    });
    return flavor;
}

// ---- acquisition --------------------------------------------------------------------------------------
uint16_t TWSource::EndTransfer()
{
    TW_PENDINGXFERS pending {};
    if (TWCallSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending) != TWRC_SUCCESS)
        return 0;
    return pending.Count;
}

// Brings the source out of a transfer in two steps: end the current image, then discard those
// still waiting. A source with pending images cannot be disabled.
void TWSource::EndAndDrop()
{
    if (EndTransfer())
        ResetPending();
}

void TWSource::ResetPending()
{
    TW_PENDINGXFERS pending {};
    TWCallSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
}

namespace {
// Ends the transfer under way when the sink throws: the source goes back to state 5.
struct TransferGuard {
    TWSource* source;
    // Code that cleans up for itself clears this first, so the transfer is not ended a second
    // time, not even if the sink throws while being closed.
    bool active = true;
    std::function<void()> unwind;
    ~TransferGuard()
    {
        if (active && unwind)
            unwind();
    }
};
// The bytes an image of this description holds uncompressed (rows of whole bytes).
uint64_t ImageBytes(const TW_IMAGEINFO& info)
{
    if (info.ImageWidth <= 0 || info.ImageLength <= 0)
        return 0;
    // A missing bit count is taken as 64 so that the estimate errs on the large side.
    uint64_t bpp = info.BitsPerPixel > 0 ? uint64_t(info.BitsPerPixel) : 64;
    // Rows are rounded up to a multiple of 4 bytes: 100 pixels of 1 bit give (100 + 31) / 32 * 4 =
    // 16.
    uint64_t row = (uint64_t(info.ImageWidth) * bpp + 31) / 32 * 4;
    return row * uint64_t(info.ImageLength);
}
} // namespace

// Agrees on a block size with the source and allocates it. On true the caller owns *handle and
// gives it back through FreeBuffer; on false *handle is untouched and nothing stays allocated.
bool TWSource::SetupBuffer(TW_IMAGEMEMXFER& block, TW_HANDLE* handle)
{
    std::memset(&block, 0, sizeof block);
    // All ones is TWAIN's mark for a field that has not been filled in.
    block.Compression = 0xFFFF;
    block.BytesPerRow = block.Columns = block.Rows = block.XOffset = block.YOffset = block.BytesWritten
        = 0xFFFFFFFF;
    TW_SETUPMEMXFER setup {};
    if (TWCallSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup) != TWRC_SUCCESS)
        return false;
    // Starts from the preferred size, or 0xFC00 (64512) bytes if there is none, then raises it to
    // the minimum and cuts it to the maximum. Preferred 16384 with minimum 32768 gives 32768.
    uint32_t size = setup.Preferred == 0xFFFFFFFF ? 0xFC00 : setup.Preferred;
    if (setup.MinBufSize != 0xFFFFFFFF && setup.MinBufSize > size)
        size = setup.MinBufSize;
    if (setup.MaxBufSize != 0xFFFFFFFF && setup.MaxBufSize < size)
        size = setup.MaxBufSize;
    // A buffer is never larger than 64 MiB; a source that needs more at least is refused.
    if (setup.MinBufSize != 0xFFFFFFFF && setup.MinBufSize > kMaxBufferSize)
        return false;
    // The minimum is known to be within the cap at this point, so this cut cannot push the size
    // below what the source needs.
    size = std::min(size, kMaxBufferSize);
    if (size == 0)
        return false;
    TW_HANDLE h = kexplat::GlobalAlloc(
        kexplat::GMEM_MOVEABLE | kexplat::GMEM_ZEROINIT | kexplat::GMEM_NOT_BANKED, size);
    if (!h)
        return false;
    void* p = kexplat::GlobalLock(h);
    if (!p) {
        kexplat::GlobalFree(h);
        return false;
    }
    // The source gets a raw pointer, so the block has to stay locked for as long as it is in use;
    // FreeBuffer unlocks it.
    block.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    block.Memory.Length = size;
    block.Memory.TheMem = p;
    *handle = h;
    return true;
}

namespace {
void FreeBuffer(TW_HANDLE& h)
{
    if (h) {
        kexplat::GlobalUnlock(h);
        kexplat::GlobalFree(h);
        // Cleared so that a second call, for example from the guard after a normal release, does
        // nothing.
        h = nullptr;
    }
}
} // namespace

// Fetches each image in blocks and passes them to the sink, until nothing is pending or the sink's
// count is reached. Returns 1 after closing the sink with true, or 0 after closing it with false;
// an exception of the sink passes through once the guard has cleaned up.
int TWSource::MemoryTransfer(TWImageSink& sink)
{
    TW_HANDLE buffer = nullptr;
    // Set up before the sink is opened, so that a throw from its Open also ends the transfer. It
    // holds the buffer by reference and so frees whichever one is current.
    TransferGuard guard { this, true, [&] {
                             FreeBuffer(buffer);
                             EndAndDrop();
                         } };
    sink.Open();
    int images = 0;
    for (;;) {
        sink.BeginImage();
        TW_IMAGEMEMXFER block;
        if (!SetupBuffer(block, &buffer)) {
            guard.active = false;
            EndAndDrop();
            sink.Close(false);
            return 0;
        }
        TW_IMAGEINFO info {};
        bool have_info = TWCallSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) == TWRC_SUCCESS;
        // An image without width or height is the source's failure, not the sink's.
        if (have_info && (info.ImageWidth <= 0 || info.ImageLength == 0)) {
            guard.active = false;
            FreeBuffer(buffer);
            EndAndDrop();
            sink.Close(false);
            return 0;
        }
        if (have_info)
            sink.ImageInfo(info, *this);
        TW_IMAGELAYOUT layout {};
        if (TWCallSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout) == TWRC_SUCCESS)
            sink.ImageLayout(layout);
        // The image ends at TWRC_XFERDONE; a source that goes on past the image's bytes (or sends
        // nothing, block after block) has failed.
        uint64_t limit = have_info ? ImageBytes(info) * 2 + (1u << 20) : (uint64_t(1) << 40);
        // Bytes are summed over the whole image and held against the limit: twice its computed
        // size plus 1 MiB. For 1700 by 2200 pixels of 24 bits that is 2 * 11220000 + 1048576 =
        // 23488576 bytes. Without image information the limit is 2 to the 40th.
        uint64_t received = 0;
        int idle = 0;
        uint64_t rows_seen = 0;
        bool done = false;
        for (;;) {
            // The source overwrites the record with what it delivered, so each request starts from
            // a fresh copy with the original buffer pointer and length.
            TW_IMAGEMEMXFER b = block;
            b.Compression = 0xFFFF;
            b.BytesPerRow = b.Columns = b.Rows = b.XOffset = b.YOffset = b.BytesWritten = 0xFFFFFFFF;
            TW_UINT16 rc = TWCallSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &b);
            if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE)
                break;
            // A field still all ones was not filled in by the source and counts as no data.
            uint32_t written = b.BytesWritten == 0xFFFFFFFF ? 0 : b.BytesWritten;
            received += written;
            // Counts empty blocks in a row; one block with data starts the count again.
            idle = written ? 0 : idle + 1;
            if (received > limit || idle > kMaxIdleBlocks)
                break;
            // Bytes after the image's last row: the source goes on past its image.
            if (written && have_info && info.ImageLength > 0 && rows_seen >= uint64_t(info.ImageLength))
                break;
            sink.PutMemStrip(b);
            // Updated after the check above, so the strip that reaches the last row is still
            // accepted. In a 100-row image a strip at row 90 with 10 rows brings this to 100, and
            // a further strip with data ends the transfer as failed.
            if (b.YOffset != 0xFFFFFFFF && b.Rows != 0xFFFFFFFF)
                rows_seen = std::max<uint64_t>(rows_seen, uint64_t(b.YOffset) + b.Rows);
            // The block that comes with TWRC_XFERDONE can carry data too, so it went to the sink
            // before the image is closed.
            if (rc == TWRC_XFERDONE) {
                sink.EndImage();
                done = true;
                break;
            }
        }
        if (!done) {
            // A failed or cancelled image: the acquisition ends, and nothing of it is kept.
            guard.active = false;
            FreeBuffer(buffer);
            EndAndDrop();
            sink.Close(false);
            return 0;
        }
        // Each image is ended on its own, and the next round asks for a new buffer, since the
        // preferred size may differ from image to image.
        uint16_t pending = EndTransfer();
        FreeBuffer(buffer);
        ++images;
        if (pending == 0)
            break;
        // A count of zero or less sets no limit. With a count of 2 and three images waiting, the
        // third is dropped here.
        if (sink.transfer_count > 0 && images >= sink.transfer_count) {
            ResetPending();
            break;
        }
        if (images >= kMaxImages)
            return EndlessFeed(guard.active, sink);
    }
    guard.active = false;
    sink.Close(true);
    return 1;
}

// A source that still has images pending after kMaxImages of them never ends its feed: the
// pending images are dropped, and the acquisition fails with nothing of it kept.
int TWSource::EndlessFeed(bool& guard_active, TWImageSink& sink)
{
    // The last image has already been ended by the caller, so only the waiting ones remain to be
    // dropped.
    ResetPending();
    guard_active = false;
    sink.Close(false);
    return 0;
}

// Follows the same course as MemoryTransfer, but the source delivers each image whole as a handle,
// so there is no buffer to manage.
int TWSource::NativeTransfer(TWImageSink& sink)
{
    TransferGuard guard { this, true, [&] { EndAndDrop(); } };
    sink.Open();
    int images = 0;
    for (;;) {
        sink.BeginImage();
        TW_IMAGEINFO info {};
        bool have_info = TWCallSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) == TWRC_SUCCESS;
        // A length of 0 is refused but a negative one is not, since TWAIN uses -1 for a length
        // that is not known in advance.
        if (have_info && (info.ImageWidth <= 0 || info.ImageLength == 0)) {
            guard.active = false;
            EndAndDrop();
            sink.Close(false);
            return 0;
        }
        if (have_info)
            sink.ImageInfo(info, *this);
        TW_IMAGELAYOUT layout {};
        if (TWCallSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout) == TWRC_SUCCESS)
            sink.ImageLayout(layout);
        TW_UINT16 rc = TWRC_FAILURE;
        // A source that answers success without finishing is asked again, up to kMaxIdleBlocks + 1
        // times; a cancel or failure ends the loop at once.
        for (int call = 0; call <= kMaxIdleBlocks; ++call) {
            TW_HANDLE handle = nullptr;
            rc = TWCallSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
            if (rc == TWRC_XFERDONE) {
                // The handle is passed to the sink and not freed in this function.
                sink.NativeImage(handle);
                break;
            }
            if (rc != TWRC_SUCCESS)
                break;
        }
        if (rc != TWRC_XFERDONE) {
            guard.active = false;
            EndAndDrop();
            sink.Close(false);
            return 0;
        }
        uint16_t pending = EndTransfer();
        ++images;
        if (pending == 0)
            break;
        if (sink.transfer_count > 0 && images >= sink.transfer_count) {
            ResetPending();
            break;
        }
        if (images >= kMaxImages)
            return EndlessFeed(guard.active, sink);
    }
    guard.active = false;
    sink.Close(true);
    return 1;
}

// The source writes the file itself, so the sink receives no image data, just the notice that the
// file is done. The name and format must be set before the transfer is requested.
int TWSource::FileTransfer(TWImageSink& sink)
{
    TW_SETUPFILEXFER setup {};
    // Refused before any image moves: the pending images are dropped so the source can be
    // disabled (a cut name would name another file).
    if (sink.file_name.size() > 255) {
        ResetPending();
        return 0;
    }
    CopyText(setup.FileName, sizeof setup.FileName, sink.file_name);
    setup.Format = sink.file_format;
    if (TWCallSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup) != TWRC_SUCCESS) {
        // No image has been started yet, so there is none to end and dropping the pending ones is
        // enough.
        ResetPending();
        return 0;
    }
    TransferGuard guard { this, true, [&] { EndAndDrop(); } };
    sink.Open();
    sink.BeginImage();
    TW_UINT16 rc = TWCallSource(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
    if (rc == TWRC_XFERDONE)
        sink.FileDone();
    // Done after a failed transfer too, since the source must leave the transfer state either way.
    uint16_t pending = EndTransfer();
    // One file is transferred; images still pending are dropped, so the source can be disabled.
    if (pending)
        ResetPending();
    guard.active = false;
    sink.Close(rc == TWRC_XFERDONE);
    return rc == TWRC_XFERDONE ? 1 : 0;
}

// Applies the sink's settings, enables the source and runs a message loop until images are ready
// or the source asks to be closed. Returns 1 when the transfer succeeded, 0 when it failed or the
// source could not be enabled, and -1 when it ended before any transfer. The source must already
// be open.
int TWSource::Acquire(TWImageSink* sink, bool show_ui)
{
    if (!sink)
        throw TWException("NULL interface");
    try {
        // Settings come before Enable, since a source normally accepts them only while it is not
        // enabled. Their results are ignored: a source that refuses one goes on with its own
        // value.
        SetTransferMechanism(sink->transfer_mode);
        if (sink->pixel_type != -1)
            SetPixelType(sink->pixel_type);
        if (sink->transfer_count != 0)
            SetTransferCount(sink->transfer_count);
        SetCompression(sink->compression);
    } catch (...) {
    }
    if (!Enable(show_ui))
        return 0;
    // The source is disabled however the loop ends, an exception of the sink included.
    struct DisableOnExit {
        TWSource* s;
        ~DisableOnExit() { s->Disable(); }
    } disable { this };

    int result = -1;
    kexplat::MSG msg;
    bool transferred = false;
    for (;;) {
        // GetMessage returns false for the quit message. It has been taken off the queue by then,
        // so it is posted again.
        if (!kexplat::GetMessage(&msg, 0, 0, 0)) {
            // The quit belongs to the caller's loop.
            kexplat::PostQuitMessage(int(msg.wParam));
            result = -1;
            break;
        }
        bool consumed = false;
        bool end = false;
        if (!transferred) {
            TW_EVENT event {};
            event.pEvent = &msg;
            // Preset so that a source which leaves the field alone is not taken to have sent a
            // message.
            event.TWMessage = MSG_NULL;
            // Each message is offered to the source first, because its dialogs and notices depend
            // on this loop. One that it reports as its own must not be dispatched again below.
            TW_UINT16 rc = TWCallSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
            consumed = rc == TWRC_DSEVENT;
            if (event.TWMessage == MSG_XFERREADY) {
                transferred = true;
                // The mode numbers match those SetTransferMechanism sends: 0 native, 1 file, 2
                // memory.
                switch (sink->transfer_mode) {
                case 0:
                    result = NativeTransfer(*sink);
                    break;
                case 1:
                    result = FileTransfer(*sink);
                    break;
                default:
                    result = MemoryTransfer(*sink);
                    break;
                }
                end = true;
            } else if (event.TWMessage == MSG_CLOSEDSREQ) {
                // The source asks to be closed, for instance because the user dismissed its
                // dialog; no image has been transferred.
                result = -1;
                end = true;
            }
        }
        if (!consumed) {
            kexplat::TranslateMessage(&msg);
            kexplat::DispatchMessage(&msg);
        }
        if (end)
            break;
    }
    return result;
}
