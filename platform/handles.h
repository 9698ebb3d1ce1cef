#pragma once
// A table of 32-bit handles. Scripts, window messages and file structures carry handles as
// 32-bit values; we never truncate pointers into them. Ids start at a non-zero base, are never
// reused while the table lives (so a stale handle finds nothing), and 0 is never a handle.
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace kexplat {

template <typename T> class HandleTable {
public:
    explicit HandleTable(uint32_t base = 0x1000)
        : next_(base)
    {
    }

    uint32_t Add(T* object)
    {
        uint32_t id = next_++;
        if (next_ == 0)
            next_ = 1;
        map_[id] = object;
        return id;
    }
    T* Find(uint32_t id) const
    {
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : it->second;
    }
    bool Remove(uint32_t id) { return map_.erase(id) != 0; }
    size_t Size() const { return map_.size(); }
    template <typename F> void ForEach(F&& f) const
    {
        for (auto& [id, obj] : map_)
            f(id, obj);
    }

private:
    uint32_t next_;
    std::unordered_map<uint32_t, T*> map_;
};

} // namespace kexplat
