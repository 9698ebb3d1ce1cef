#pragma once
// A table of 32-bit handles. Scripts, window messages and file structures carry handles as
// 32-bit values; we never truncate pointers into them. Ids start at a non-zero base, are never
// reused while the table lives (so a stale handle finds nothing), and 0 is never a handle.
//
// The table owns what it holds: each entry is a `Holder` (a std::unique_ptr by default; a
// std::shared_ptr where callers keep an object alive over a call that may remove it). Remove
// takes the entry out of the table before the object is destroyed, so that while it is being
// destroyed its handle already finds nothing; Take hands the object back to the caller instead.
#include <concepts>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

namespace kexplat {

template <typename T, typename Holder = std::unique_ptr<T>> class HandleTable {
public:
    explicit HandleTable(uint32_t base = 0x1000)
        : next_(base)
    {
    }
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // Takes the object and returns its new handle; an empty holder gets no handle (0).
    uint32_t Add(Holder object)
    {
        if (!object)
            return 0;
        uint32_t id = next_++;
        if (next_ == 0)
            next_ = 1;
        map_[id] = std::move(object);
        return id;
    }
    T* Find(uint32_t id) const
    {
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : it->second.get();
    }
    // Another owner of a shared entry (empty when the handle finds nothing).
    Holder Keep(uint32_t id) const requires std::copy_constructible<Holder>
    {
        auto it = map_.find(id);
        return it == map_.end() ? Holder() : it->second;
    }
    // Takes the entry out and gives the object to the caller (empty when the handle finds
    // nothing).
    Holder Take(uint32_t id)
    {
        auto it = map_.find(id);
        if (it == map_.end())
            return Holder();
        Holder object = std::move(it->second);
        map_.erase(it);
        return object;
    }
    // Takes the entry out and drops the table's ownership of the object (which a unique owner
    // destroys at once); false when the handle finds nothing.
    bool Remove(uint32_t id) { return Take(id) != nullptr; }
    size_t Size() const { return map_.size(); }
    template <typename F> void ForEach(F&& f) const
    {
        for (auto& [id, obj] : map_)
            f(id, obj.get());
    }

private:
    uint32_t next_;
    std::unordered_map<uint32_t, Holder> map_;
};

} // namespace kexplat
