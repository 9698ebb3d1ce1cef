/*
 * Takes the EXIF, GPS and interoperability directories out of a block with a TIFF header and lays
 * them out again as bytes for a classic TIFF or BigTIFF file. Reader checks the block and parses a
 * directory into a list of Entry, LayOutExifDirectories follows the pointers from the first
 * directory to the others, and Writer serialises the lists in the target byte order. Values stay
 * in the block's byte order until Writer swaps them. Offsets in the output are absolute, so the
 * bytes are right only when placed at the given base.
 */
#include "imagefiles/internal/kexexifdirs.h"

#include <cstring>

namespace kextiff {

namespace {

// The first two pointers are looked for in the block's first directory, the third in the EXIF
// directory.
constexpr uint16_t kExifIfd = 0x8769, kGpsIfd = 0x8825, kInteropIfd = 0xA005;
constexpr int kMaxEntries = 1000;

// Bytes of one value of a TIFF field type and the size of the units byte order swaps within
// it; 0 for types this layout does not know.
void TypeSizes(uint16_t type, uint32_t* size, uint32_t* unit)
{
    switch (type) {
    case 1: // BYTE
    case 2: // ASCII
    case 6: // SBYTE
    case 7: // UNDEFINED
        *size = *unit = 1;
        return;
    case 3: // SHORT
    case 8: // SSHORT
        *size = *unit = 2;
        return;
    case 4: // LONG
    case 9: // SLONG
    case 11: // FLOAT
    case 13: // IFD
        *size = *unit = 4;
        return;
    // Two 4-byte halves, each swapped on its own; swapping all 8 bytes together would exchange
    // numerator and denominator.
    case 5: // RATIONAL
    case 10: // SRATIONAL
        *size = 8;
        *unit = 4;
        return;
    case 12: // DOUBLE
    case 16: // LONG8
    case 17: // SLONG8
    case 18: // IFD8
        *size = *unit = 8;
        return;
    default:
        *size = *unit = 0;
    }
}

// A directory entry detached from its position: value holds the bytes alike whether they were
// inline or elsewhere in the block.
struct Entry {
    uint16_t tag = 0, type = 0;
    uint64_t count = 0;
    std::vector<uint8_t> value; // in the machine-independent order of the block
    uint32_t unit = 1;
    bool sub = false; // the interoperability pointer
    uint64_t sub_offset = 0; // in the block
};

// Keeps a reference, so the block must outlive it. Header must succeed first, because it finds the
// byte order used by every later read.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& b)
        : b_(b)
    {
    }
    bool Header(uint64_t* ifd0)
    {
        // U16 and U32 do not check bounds, so the eight header bytes must be known to exist before
        // they are read.
        if (b_.size() < 8)
            return false;
        if (b_[0] == 'I' && b_[1] == 'I')
            big_ = false;
        else if (b_[0] == 'M' && b_[1] == 'M')
            big_ = true;
        else
            return false;
        // Version 42 is classic TIFF. The block must have this form even when the output is
        // BigTIFF.
        if (U16(2) != 42)
            return false;
        *ifd0 = U32(4);
        return true;
    }
    bool BigEndian() const { return big_; }
    bool Directory(uint64_t at, std::vector<Entry>* out) const
    {
        // The first 8 bytes are the header, so no directory can start there. This also turns away
        // a zero offset.
        if (at < 8 || at + 2 > b_.size())
            return false;
        const uint32_t n = U16(at);
        // Checks the whole table once, so the loop can read entries freely: 3 entries at offset 8
        // need 8 + 2 + 36 = 46 bytes.
        if (n == 0 || n > kMaxEntries || at + 2 + uint64_t(n) * 12 > b_.size())
            return false;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t e = at + 2 + uint64_t(i) * 12;
            Entry en;
            en.tag = U16(e);
            en.type = U16(e + 2);
            en.count = U32(e + 4);
            uint32_t size = 0;
            TypeSizes(en.type, &size, &en.unit);
            // An unusable entry is dropped and the rest are kept. Bounding the count by the block
            // size also keeps the multiplication below from overflowing.
            if (size == 0 || en.count == 0 || en.count > b_.size())
                continue;
            const uint64_t bytes = en.count * size;
            // Values of up to 4 bytes sit in the entry itself: two SHORTs are inline, while one
            // RATIONAL (8 bytes) is reached through an offset.
            const uint64_t where = bytes <= 4 ? e + 8 : U32(e + 8);
            if (where + bytes > b_.size())
                continue;
            en.value.assign(b_.begin() + long(where), b_.begin() + long(where + bytes));
            out->push_back(std::move(en));
        }
        // A directory that lost all its entries counts as unreadable, so the caller does not write
        // an empty one.
        return !out->empty();
    }
    // Decodes the first four value bytes, still in the block's order. A shorter value gives 0,
    // which the callers take as no directory.
    uint64_t Pointer(const Entry& e) const
    {
        if (e.value.size() < 4)
            return 0;
        return big_ ? (uint64_t(e.value[0]) << 24 | uint64_t(e.value[1]) << 16 | uint64_t(e.value[2]) << 8
                   | e.value[3])
                    : (uint64_t(e.value[3]) << 24 | uint64_t(e.value[2]) << 16 | uint64_t(e.value[1]) << 8
                        | e.value[0]);
    }

private:
    uint32_t U16(uint64_t at) const
    {
        return big_ ? uint32_t(b_[at]) << 8 | b_[at + 1] : uint32_t(b_[at + 1]) << 8 | b_[at];
    }
    uint32_t U32(uint64_t at) const
    {
        return big_
            ? uint32_t(b_[at]) << 24 | uint32_t(b_[at + 1]) << 16 | uint32_t(b_[at + 2]) << 8 | b_[at + 3]
            : uint32_t(b_[at + 3]) << 24 | uint32_t(b_[at + 2]) << 16 | uint32_t(b_[at + 1]) << 8 | b_[at];
    }
    const std::vector<uint8_t>& b_;
    bool big_ = false;
};

// Builds the output in bytes_, whose first byte will lie at file offset base_. Values are swapped
// only when the block and the target differ in byte order.
class Writer {
public:
    Writer(uint64_t base, bool big_endian, bool bigtiff, bool from_big)
        : base_(base)
        , big_(big_endian)
        , bigtiff_(bigtiff)
        , swap_(big_endian != from_big)
    {
    }
    // Appends a directory of the entries; returns its file offset. `patch` gets, for the entry
    // of `sub_tag`, where its value field lies in the bytes (to point it later).
    uint64_t Directory(std::vector<Entry>& entries, uint16_t sub_tag, size_t* patch)
    {
        // Keeps directories on even positions within bytes_; the file offset is even only if base
        // is even too.
        Align();
        const uint64_t at = base_ + bytes_.size();
        const size_t entry_size = bigtiff_ ? 20 : 12, inline_size = bigtiff_ ? 8 : 4;
        const size_t head = bigtiff_ ? 8 : 2, tail = bigtiff_ ? 8 : 4;
        const size_t start = bytes_.size();
        // Reserves the whole zeroed table first, so that longer values can be appended behind it.
        // The zeros left over pad short inline values and, in the tail, say that no directory
        // follows. Three classic entries take 2 + 36 + 4 = 42 bytes.
        bytes_.resize(start + head + entries.size() * entry_size + tail, 0);
        Put(start, entries.size(), bigtiff_ ? 8 : 2);
        for (size_t i = 0; i < entries.size(); ++i) {
            Entry& e = entries[i];
            const size_t p = start + head + i * entry_size;
            // A sub_tag of 0 means there is no pointer to fill in later. The patch position is an
            // index, not an address, because bytes_ may move as it grows.
            if (e.tag == sub_tag && sub_tag) {
                // The pointer: a LONG (IFD8 in BigTIFF), filled in once its directory is laid out.
                Put(p, e.tag, 2);
                Put(p + 2, bigtiff_ ? 18 : 4, 2);
                Put(p + 4, 1, bigtiff_ ? 8 : 4);
                *patch = p + 4 + (bigtiff_ ? 8 : 4);
                continue;
            }
            Put(p, e.tag, 2);
            Put(p + 2, e.type, 2);
            Put(p + 4, e.count, bigtiff_ ? 8 : 4);
            // Reverses each unit in place, so the caller's entries are changed: writing the same
            // list again would swap the bytes back.
            if (swap_ && e.unit > 1)
                for (size_t j = 0; j + e.unit <= e.value.size(); j += e.unit)
                    for (size_t a = 0, b = e.unit - 1; a < b; ++a, --b)
                        std::swap(e.value[j + a], e.value[j + b]);
            const size_t value_at = p + 4 + (bigtiff_ ? 8 : 4);
            // The limit is the target's, not the block's: a RATIONAL stored by offset in the block
            // becomes inline in BigTIFF.
            if (e.value.size() <= inline_size) {
                std::memcpy(bytes_.data() + value_at, e.value.data(), e.value.size());
            } else {
                Align();
                const uint64_t where = base_ + bytes_.size();
                bytes_.insert(bytes_.end(), e.value.begin(), e.value.end());
                Put(value_at, where, bigtiff_ ? 8 : 4);
            }
        }
        return at;
    }
    void Point(size_t patch, uint64_t offset) { Put(patch, offset, bigtiff_ ? 8 : 4); }
    std::vector<uint8_t>& Bytes() { return bytes_; }

private:
    void Align()
    {
        if (bytes_.size() % 2)
            bytes_.push_back(0);
    }
    // Writes the low n bytes of v over bytes that must already exist: 0x0102 in two bytes is 01 02
    // big-endian and 02 01 little-endian.
    void Put(size_t at, uint64_t v, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            bytes_[at + (big_ ? n - 1 - i : i)] = uint8_t(v >> (8 * i));
    }
    uint64_t base_;
    bool big_, bigtiff_, swap_;
    std::vector<uint8_t> bytes_;
};

} // namespace

// Succeeds when at least one of the EXIF and GPS directories can be read; otherwise returns false
// with the reason in why. The block's first directory serves to find them and is not written.
bool LayOutExifDirectories(const std::vector<uint8_t>& block, uint64_t base, bool big_endian, bool bigtiff,
    ExifDirectories* out, std::string* why)
{
    *out = {};
    Reader r(block);
    uint64_t ifd0 = 0;
    std::vector<Entry> first;
    if (!r.Header(&ifd0) || !r.Directory(ifd0, &first)) {
        *why = "not a TIFF structure";
        return false;
    }
    uint64_t exif_at = 0, gps_at = 0;
    for (const Entry& e : first) {
        if (e.tag == kExifIfd)
            exif_at = r.Pointer(e);
        else if (e.tag == kGpsIfd)
            gps_at = r.Pointer(e);
    }
    std::vector<Entry> exif, gps, interop;
    const bool has_exif = exif_at && r.Directory(exif_at, &exif);
    // A pointer to the same place as EXIF is ignored, so one directory is not written twice under
    // two names.
    const bool has_gps = gps_at && gps_at != exif_at && r.Directory(gps_at, &gps);
    if (!has_exif && !has_gps) {
        *why = "no EXIF or GPS directory";
        return false;
    }
    uint64_t interop_at = 0;
    for (const Entry& e : exif)
        if (e.tag == kInteropIfd)
            interop_at = r.Pointer(e);
    // When EXIF was unreadable its list is empty, so interop_at is still 0 and nothing is read
    // here.
    const bool has_interop
        = interop_at && interop_at != exif_at && interop_at != gps_at && r.Directory(interop_at, &interop);
    // An interoperability pointer without a readable target must go: its value is an offset in the
    // old block and would point at unrelated bytes in the new file.
    if (!has_interop)
        for (auto i = exif.begin(); i != exif.end();)
            i = i->tag == kInteropIfd ? exif.erase(i) : i + 1;

    Writer w(base, big_endian, bigtiff, r.BigEndian());
    size_t patch = 0;
    if (has_exif) {
        // The interoperability directory is written after EXIF and its values, so its offset is
        // known only then and is patched into the EXIF entry.
        out->exif = w.Directory(exif, has_interop ? kInteropIfd : 0, &patch);
        if (has_interop) {
            size_t none = 0;
            w.Point(patch, w.Directory(interop, 0, &none));
        }
    }
    if (has_gps) {
        size_t none = 0;
        out->gps = w.Directory(gps, 0, &none);
    }
    out->bytes = std::move(w.Bytes());
    return true;
}

} // namespace kextiff
