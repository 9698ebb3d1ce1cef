#pragma once
// KEXList: a growable array of fixed-size plain elements. It grows in blocks of 16 KiB and
// extends itself when an index past its end is touched. Elements are bytes: the list never
// constructs or destroys them.
#include <cstdint>
#include <memory>

class KEXList {
public:
    static constexpr uint32_t kBlockSize = 16384;

    explicit KEXList(uint32_t element_size);
    virtual ~KEXList();
    KEXList(const KEXList&) = delete;
    KEXList& operator=(const KEXList&) = delete;

    int32_t Count() const { return last_ + 1; }
    // Address of element i; an index past the end extends the list (new elements uninitialised).
    void* At(int32_t index);
    template <typename T> T& Item(int32_t index) { return *static_cast<T*>(At(index)); }
    // Stores a pointer-sized value at index Count() and returns it.
    uintptr_t Append(uintptr_t value);
    // Opens a slot at index (< Count()) and returns it, or null.
    void* InsertAt(int32_t index);
    // 1 on success, 0 when index is out of range.
    int RemoveAt(int32_t index);
    // Moves element b so that it ends at index a.
    void MoveTo(int32_t a, int32_t b);
    void Clear();

    uint32_t ElementSize() const { return element_size_; }
    int32_t Blocks() const { return blocks_; }

private:
    uint32_t element_size_;
    std::unique_ptr<uint8_t[]> data_;
    int32_t last_ = -1;
    int32_t blocks_ = 0;
};

// The text of numbered string resource 1 to 32 of the library; raises "String %d not found".
const char* LoadText(int number);
