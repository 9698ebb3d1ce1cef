/*
 * Fills and serves the table of functions and global objects that the library declares to its
 * host. An addition checks its input, writes the record and the full name at index count_ of two
 * parallel arrays, and then moves the count on. Copy hands entries out by that index, so the order
 * of additions is the order the host sees. Additions only append, so a refill starts with Clear.
 */
#include "host/kexdecl_pvt.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/kexerror.h"
#include "host/kexhostapi.h"

namespace kexhost {

void DeclarationTable::Clear()
{
    records_ = {};
    for (auto& n : names_)
        n.clear();
    count_ = 0;
}

// Runs once the entry is complete: the 200th is stored and counted before the host is told, and
// the next addition throws at its capacity check.
void DeclarationTable::Added()
{
    ++count_;
    // The table has no room beyond its capacity: the host learns of it, and later additions
    // are refused rather than written past the end.
    if (count_ >= kCapacity)
        RaiseError("Demasiadas funciones!");
}

void DeclarationTable::AddFunction(
    const std::string& name, int32_t result_type, std::initializer_list<int32_t> argument_types)
{
    if (count_ >= kCapacity)
        KEX_RAISE(-1, "Declarations: table full, %s not declared", name.c_str());
    if (name.empty() || name.size() > kMaxNameLength)
        KEX_RAISE(-1, "Declarations: bad function name length %zu", name.size());
    if (argument_types.size() > KEX_DECL_MAX_ARGS)
        KEX_RAISE(-1, "Declarations: %s has %zu arguments (at most %d)", name.c_str(), argument_types.size(),
            KEX_DECL_MAX_ARGS);
    KexDeclarationRecord& r = records_[static_cast<size_t>(count_)];
    names_[static_cast<size_t>(count_)] = name;
    // A 40-character name keeps 31 characters here and leaves a byte for the NUL; names_ holds it
    // whole.
    size_t n = std::min(name.size(), sizeof r.name - 1);
    for (size_t i = 0; i < n; ++i)
        r.name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    r.name[n] = '\0';
    // An integer result (1) gives 0x101, a string result (3) gives 0x103.
    r.flags = (static_cast<uint32_t>(result_type) & 0xFFu) | KEX_DECL_FUNCTION;
    r.argument_count = static_cast<int32_t>(argument_types.size());
    int i = 0;
    for (int32_t t : argument_types)
        r.argument_types[i++] = t;
    Added();
}

void DeclarationTable::AddGlobal(const std::string& name, uint32_t flags)
{
    if (count_ >= kCapacity)
        KEX_RAISE(-1, "Declarations: table full, %s not declared", name.c_str());
    if (name.empty() || name.size() > kMaxNameLength)
        KEX_RAISE(-1, "Declarations: bad global name length %zu", name.size());
    KexDeclarationRecord& r = records_[static_cast<size_t>(count_)];
    names_[static_cast<size_t>(count_)] = name;
    r.name[0] = '\0';
    r.flags = flags;
    r.argument_count = 0;
    Added();
}

int32_t DeclarationTable::Copy(int32_t index, KexDeclarationRecord* record, char* name) const
{
    if (index < 0 || index >= count_)
        return -1;
    const std::string& n = names_[static_cast<size_t>(index)];
    if (record)
        std::memcpy(record, &records_[static_cast<size_t>(index)], sizeof *record);
    // Names have at most 255 characters, so with the NUL they fit the host's 256-byte buffer.
    if (name)
        std::memcpy(name, n.c_str(), n.size() + 1);
    return 1;
}

DeclarationTable& Declarations()
{
    static DeclarationTable table;
    return table;
}

} // namespace kexhost
