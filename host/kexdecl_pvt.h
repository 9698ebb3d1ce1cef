#pragma once
// The declaration table that the host reads through __ZQdecl32: 200 entries, each a 104-byte
// record and the declared name in its own spelling beside it.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "host/kexhostproto.h"

namespace kexhost {

class DeclarationTable {
public:
    static constexpr int32_t kCapacity = 200;
    // Names are stored whole; the host's name buffer bounds them.
    static constexpr size_t kMaxNameLength = KEX_DECL_NAME_BUFFER - 1;

    void Clear();
    int32_t Count() const { return count_; }
    // A function entry: the record's name is the first 31 characters in upper case.
    void AddFunction(
        const std::string& name, int32_t result_type, std::initializer_list<int32_t> argument_types);
    // A global-object entry: the record's name field stays empty.
    void AddGlobal(const std::string& name, uint32_t flags);
    // 1 and copies the record and the name (with its NUL), or -1 for an index outside the table.
    int32_t Copy(int32_t index, KexDeclarationRecord* record, char* name) const;

    const KexDeclarationRecord& Record(int32_t index) const
    {
        return records_.at(static_cast<size_t>(index));
    }
    const std::string& Name(int32_t index) const { return names_.at(static_cast<size_t>(index)); }

private:
    void Added();
    std::array<KexDeclarationRecord, kCapacity> records_ {};
    std::array<std::string, kCapacity> names_;
    int32_t count_ = 0;
};

// The process-wide table that __ZQinit32 fills.
DeclarationTable& Declarations();

} // namespace kexhost
