#pragma once
// KEXDIBSectionPipe: a memory pipe whose rows are the pixels of a DIB section, so that an image
// converted into it is drawn at once (SetDIBitsToDevice, StretchDIBits, BitBlt from a memory
// DC). It is the display and print surface of the viewers, and it loads packed
// device-independent bitmaps: BMP files and the library's bitmap resources.
//
// The section is created bottom-up with the width rounded up to a multiple of 4, so that its
// rows have exactly the memory pipe's stride; row 0 is the bottom of the picture (orientation 2).
// Pixel types: 0x10000 and 0x12000 (1 bit), 0x20009 (8-bit palette, the palette of pixel type
// 0x40419), 0x30009 (8-bit grey), 0x40419 (24 bits) and 0x44499 (32 bits with bit fields).
#include <cstddef>
#include <cstdint>
#include <string>

#include "pipes/kexmemp.h"
#include "platform/win/kexgdi.h"

class KEXDIBSectionPipe : public KEXMemoryPipe {
public:
    // No section yet; Allocate (directly, through SetSize or through a load) makes it. The
    // device context gives the resolution of the section (0: the screen).
    KEXDIBSectionPipe(uint32_t device_context, KEXPixelType type, int32_t width, int32_t height);
    ~KEXDIBSectionPipe() override;

    // Creates the section for the pipe's type and size; raises KEXError (code -1) for a type
    // outside the table, a palette pipe without a BGR palette, or a section that cannot be made.
    int Allocate() override;
    // Deletes the section, sets the size to 0 x 0 and releases rows and palette.
    int Free() override;

    uint32_t Bitmap() const { return bitmap_; }
    void* Bits() const { return bits_; }
    const kexplat::BITMAPINFO& Info() const { return info_; }
    uint32_t DeviceContext() const { return device_context_; }
    // Whether the section lives in an anonymous mapping (sections above 10 MiB).
    bool Mapped() const { return mapped_; }

    // Replaces the pipe's contents with a packed bitmap (an info or core header, the colour
    // table, the pixels; an optional 14-byte "BM" file header first). Returns 0 for no data,
    // 1 when loaded; malformed data raises KEXError and leaves the pipe without a section.
    int LoadFromPackedDIB(const void* data, size_t size);
    // The bitmap resource of that name in the module; a missing resource changes nothing.
    // Returns whether it loaded.
    int LoadBitmapResource(kexplat::HINSTANCE module, const char* name);
    // A BMP file. A file that cannot be read raises KEXError "KEXDIBSection: cannot read %s".
    int LoadFromFile(const std::string& path);

    // The rows are the section's pixels, read and written by plain copies.
    KEXRowBlock RowBlock(int32_t first, int32_t count) override;

private:
    uint32_t device_context_;
    kexplat::BITMAPINFO info_ {};
    void* bits_ = nullptr;
    uint32_t bitmap_ = 0;
    bool mapped_ = false;
};
