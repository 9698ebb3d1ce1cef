#pragma once
// The filter pool behind CreateFilter, visible to tests so that they can fill a pool of their
// own without touching the process-wide one.
#include <memory>
#include <string_view>
#include <vector>

#include "pipes/kexfilter.h"

namespace kexpipes {

class FilterPool {
public:
    static constexpr size_t kCapacity = 32;
    // The pooled filter of that name (case-insensitive), or null.
    const KEXFilter* Find(std::string_view name) const;
    // Adds a filter; a 33rd raises "CreateFilter: Pool overflow".
    const KEXFilter* Add(std::unique_ptr<KEXFilter> filter);
    // Find, else make the table's filter of that name and Add it; null for unknown names.
    const KEXFilter* Create(std::string_view name);
    size_t Size() const { return filters_.size(); }

private:
    std::vector<std::unique_ptr<KEXFilter>> filters_;
};

FilterPool& GlobalFilterPool();
// A new filter of the table, or null for a name not in it.
std::unique_ptr<KEXFilter> MakeTableFilter(std::string_view name);
bool SameName(std::string_view a, std::string_view b);

} // namespace kexpipes
