#pragma once
// An IT8.7 / CGATS.17 data set, read and written through the IT8 facility of Little CMS 2, with
// the behaviour scripts rely on where that facility differs:
//
// - positions outside the table are checked before the facility sees them;
// - a patch name is the row's SAMPLE_ID value, "" when the table has no such column;
// - a header key that is already set is refused ("duplicate key <KEY>"), and so are keys and
//   values that the text format cannot hold (they would be written into a file that no longer
//   loads);
// - a saved file loads back with every value as it was: data values that the facility would
//   write so that they read back differently (such as the patch location "2A1") are quoted, and
//   the text is checked by loading it again before it replaces the target file;
// - sheet types are compared without their trailing blanks.
//
// The methods work on the data set's current table (the first after loading).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "colour/kexlcms.h"

class KEXIT8Data {
public:
    // Files and buffers larger than this are not IT8 data sets anyone measured.
    static constexpr size_t kMaxFileBytes = size_t { 64 } << 20;
    // What the text format keeps of a header value and a key (longer ones come back cut).
    static constexpr size_t kMaxValueLength = 1022;
    static constexpr size_t kMaxKeyLength = 127;
    // SETTYPE keeps at most 254 characters of a sheet type; the text format reads back only
    // about 130, so types longer than 128 are refused.
    static constexpr size_t kMaxSheetTypeLength = 254;
    static constexpr size_t kMaxStoredSheetTypeLength = 128;

    // Null when the file cannot be read or is not an IT8/CGATS data set (the colour library's
    // error action reports why).
    static std::unique_ptr<KEXIT8Data> LoadFile(const std::string& path);
    static std::unique_ptr<KEXIT8Data> LoadMemory(const void* data, size_t size);

    // Without trailing blanks ("CTI3   " is "CTI3").
    std::string SheetType() const;
    std::string RawSheetType() const;
    // Cut to 254 characters. A type the format cannot hold (blanks inside, quotes, control or
    // non-ASCII characters) is refused and reported through the colour library's errors.
    bool SetSheetType(const std::string& type);

    // "" when the key is not set.
    std::string Property(const std::string& key) const;
    // False for an empty value, a key already set ("duplicate key <KEY>" is reported), or a key
    // or value that the format cannot hold.
    bool SetProperty(const std::string& key, const std::string& value);
    std::vector<std::string> PropertyKeys() const;

    std::vector<std::string> DataFormat() const;
    int32_t SampleCount() const;
    int32_t PatchCount() const;
    // The row's SAMPLE_ID value; "" for a row outside the table or a table without SAMPLE_ID.
    std::string PatchName(int32_t row) const;
    // "" outside the table.
    std::string Value(int32_t column, int32_t row) const;

    // The whole data set as text that loads back equal; nothing (and the reason) when the
    // data set holds something the format cannot carry.
    std::optional<std::string> ToText(std::string* why = nullptr) const;
    // Writes ToText() under a safe temporary name beside the target, then renames it over the
    // target: true only when the file is complete. A failure leaves the target as it was.
    bool Save(const std::string& path) const;

    void* Handle() const { return it8_.get(); }

private:
    explicit KEXIT8Data(kexlcms::IT8Ptr it8)
        : it8_(std::move(it8))
    {
    }
    kexlcms::IT8Ptr it8_;
};

// The names joined by ", " (no limit on the length).
std::string JoinNames(const std::vector<std::string>& names);
// Compares sheet types as the library does: trailing blanks do not count.
bool SheetTypeIs(const std::string& type, const std::string& expected);
// Whether the format can hold the key or the value (for callers that want to check first).
bool IsStorableIT8Key(const std::string& key);
bool IsStorableIT8Value(const std::string& value);
bool IsStorableSheetType(const std::string& type);

// The data sets of IT8 objects, by the 32-bit handle that "_H" holds (0 is never a handle).
uint32_t AddIT8Data(std::unique_ptr<KEXIT8Data> data);
KEXIT8Data* FindIT8Data(uint32_t handle);
// Frees the data set; false for a handle that names none.
bool RemoveIT8Data(uint32_t handle);
