/*
 * Keeps plain elements back to back in one byte buffer, and looks up numbered interface texts. At
 * is the centre of the list: Append and InsertAt grow through it, and MoveTo is built from
 * InsertAt and RemoveAt. Growth can replace the buffer, so an address obtained earlier must not be
 * used after a call that extends the list.
 */
#include "foundation/kexlist.h"

#include <cstring>
#include <new>

#include "foundation/kexerror.h"

KEXList::KEXList(uint32_t element_size)
    : element_size_(element_size)
{
    // The upper limit ensures that a block holds at least one element, so the division in At has
    // no zero divisor.
    if (element_size == 0 || element_size > kBlockSize)
        KEX_RAISE(-1, "KEXList: element size %u out of range", element_size);
}

KEXList::~KEXList() = default;

void* KEXList::At(int32_t i)
{
    if (i < 0)
        KEX_RAISE(-1, "List out of bounds (%d)", i);
    if (i <= last_)
        return data_.get() + static_cast<size_t>(i) * element_size_;
    // Whole elements per block decide the block count: with 8-byte elements a block holds 2048, so
    // index 5000 gives 5000 / 2048 + 1 = 3 blocks, 49152 bytes.
    int64_t needed = static_cast<int64_t>(i) / (kBlockSize / element_size_) + 1;
    if (needed > blocks_) {
        size_t bytes = static_cast<size_t>(needed) * kBlockSize;
        uint8_t* grown = new (std::nothrow) uint8_t[bytes];
        if (!grown)
            KEX_RAISE_OOM("KEXList: Out of memory");
        if (data_)
            std::memcpy(grown, data_.get(), static_cast<size_t>(last_ + 1) * element_size_);
        data_.reset(grown);
        blocks_ = static_cast<int32_t>(needed);
    }
    // Set after the allocation, so a failed one leaves the list as it was. Touching index 9 of an
    // empty list makes Count() 10.
    last_ = i;
    return data_.get() + static_cast<size_t>(i) * element_size_;
}

uintptr_t KEXList::Append(uintptr_t value)
{
    void* slot = At(Count());
    std::memcpy(slot, &value, element_size_ < sizeof value ? element_size_ : sizeof value);
    return value;
}

void* KEXList::InsertAt(int32_t index)
{
    if (index < 0 || index >= Count())
        return nullptr;
    At(Count()); // grow by one
    // Fetched after growing, because At may have replaced the buffer.
    uint8_t* base = data_.get();
    // last_ already counts the new slot. Inserting at 2 in five elements makes it 5, so three
    // elements move up; the slot keeps its old bytes until the caller overwrites them.
    std::memmove(base + static_cast<size_t>(index + 1) * element_size_,
        base + static_cast<size_t>(index) * element_size_,
        static_cast<size_t>(last_ - index) * element_size_);
    return base + static_cast<size_t>(index) * element_size_;
}

int KEXList::RemoveAt(int32_t index)
{
    if (index < 0 || index >= Count())
        return 0;
    uint8_t* base = data_.get();
    std::memmove(base + static_cast<size_t>(index) * element_size_,
        base + static_cast<size_t>(index + 1) * element_size_,
        static_cast<size_t>(last_ - index) * element_size_);
    --last_;
    return 1;
}

void KEXList::MoveTo(int32_t a, int32_t b)
{
    if (a == b || b < 0 || b >= Count())
        return;
    uint8_t* slot = static_cast<uint8_t*>(InsertAt(a));
    if (!slot)
        return;
    auto element = [this](int32_t i) { return data_.get() + static_cast<size_t>(i) * element_size_; };
    if (b > a) {
        // The insertion moved the source up by one.
        std::memcpy(slot, element(b + 1), element_size_);
        // With A B C D E and MoveTo(1, 3), the list is now A D B C D E; removing index 4 leaves A
        // D B C E.
        RemoveAt(b + 1);
    } else {
        // The removal below shifts what follows b down by one, so the copy goes to a + 1 to end at
        // a. MoveTo(3, 1) turns A B C D E into A C D B E.
        std::memcpy(element(a + 1), element(b), element_size_);
        RemoveAt(b);
    }
}

void KEXList::Clear()
{
    data_.reset();
    last_ = -1;
    blocks_ = 0;
}

// ---- string table ----------------------------------------------------------------------------

static const char* const kStrings[] = {
    "6.1",
    "Exploring scanner capabilities.\r\n\nPlease wait...",
    "Exploring ...",
    "There is an error on inizialiting TWAIN driver.\r\n\n\nCouldn't calibrate this scanner - check "
    "connections.",
    "Test in progress...",
    "Finished.",
    "This device is already calibrated.\r\n\nDo you want to repeat calibration process?",
    "Scanner calibration wizard",
    "Move slider until you see equal tones.",
    "Set CONTRAST at least to 80%. If the image is stable, set it to maximum.\nRise BRIGHT until you can "
    "differentiate blacks.\nThe central patch should appair almost completely black.",
    "Move slider until obtain most NEUTRAL gray.\n\nIf you know temperature of your monitor, set the slider "
    "to "
    "that temperature.",
    "Adjust MONITOR controls to obtain squares and circles.\nUse this software control if your monitor "
    "doesn't "
    "support that or to obtain more precission.",
    "Set hardware device over the patch. Press Ok to begin the process.",
    "Put hardware device on a FLAT SURFACE.\nPress OK to calibrate the sensor.",
    "Install new color profile",
    "'%s' already exists.\nDo you want to reinstall anyway?",
    "Especify new reference",
    "\r\nDefault colorspaces",
    "Especify color profile",
    "Select new template",
    "Error identifying printer",
    "No active printers",
    "Welcome to this monitor calibration wizard.\n\nYou will be asked to perform a few visual "
    "adjusts.\nPlease, "
    "take a few minutes to complete all tests to obtain better color reproduction.",
    "Next step would be to adjust aspect ratio. For a precisse adjust you could use a ruler\n\nPress button "
    "to "
    "access calibration screen.",
    "Geometry adjust >>",
    "\r\nScanner is uncalibrated.  Press  <Scanner calibration> to proceed to calibration.",
    "No scanner detected",
    "Imaging options",
    "The monitor is not profiled...\r\nDo you want to profile it now?",
    "Hardware calibration device detected:",
    "Select screen type and press 'calibrate'.",
    "Data has been acquired. Press 'Next' to begin profiling.",
};

// Numbers count from 1 by position in the table, so an entry put in the middle would renumber
// those after it. The result points to a string literal and must not be freed.
const char* LoadText(int number)
{
    constexpr int count = static_cast<int>(sizeof kStrings / sizeof kStrings[0]);
    if (number < 1 || number > count)
        KEX_RAISE(-1, "String %d not found", number);
    return kStrings[number - 1];
}
