#pragma once
// KEXFormatTransform: the format-only conversion between two pixel types (the colour engine's
// null transform): each pixel's samples are unpacked by the input pixel-type word into 16-bit
// values in logical channel order and repacked by the output word. No colour is converted.
//
// Rules, in the order applied:
//   - storage order: doswap, swapfirst, planar and endian16 are undone on input and applied
//     on output; 8-bit values widen by × 257 and narrow with rounding;
//   - flavor (min is white) inverts the values of the side that has it;
//   - colour channels: equal counts copy one to one; one channel into several replicates
//     the grey value; RGB (colourspace 4) into one channel gives the Rec. 601 luma
//     (0.299 R + 0.587 G + 0.114 B); otherwise the first channels are copied and missing
//     ones are 0;
//   - extra channels are copied when both sides have them; an output extra channel without an
//     input one is filled with the maximum (opaque alpha).
//
// It is what ApplyCMS uses without a transform and what the colour library's 0x200 flag
// selects. Palette, bilevel and 4-byte accumulator types are refused with KEXError -1.
#include "pipes/kexpipe.h"

class KEXFormatTransform : public KEXPipeTransform, public KEXRowTransform {
public:
    KEXFormatTransform() = default;
    int Convert(KEXPipe& in, KEXPipe& out) override;
    void Bind(KEXPixelType in, KEXPixelType out) override;
    void ConvertRow(const void* in, void* out, uint32_t pixels) override;

private:
    KEXPixelType in_ = 0, out_ = 0;
    bool bound_ = false;
};

// One-shot helper: converts `pixels` pixels of a row of type `in_type` into `out_type`.
void ConvertRowFormat(
    const void* in, KEXPixelType in_type, void* out, KEXPixelType out_type, uint32_t pixels);
