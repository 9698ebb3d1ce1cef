// The BMP reader (packed device-independent bitmaps, with or without the file header) on
// arbitrary bytes: headers, colour tables and rows checked against the data.
#include <cstddef>
#include <cstdint>

#include "foundation/kexerror.h"
#include "pipes/kexdib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        KEXDIBSectionPipe pipe(0, KEX_PT_BGR_8, 0, 0);
        if (pipe.LoadFromPackedDIB(data, size)) {
            // Every row must be readable where the loader says it put it.
            KEXScanLine line(pipe.RowType(), pipe.Width());
            uint32_t sum = 0;
            for (int32_t y = 0; y < pipe.Height(); ++y) {
                pipe.Read(line, 0, y);
                sum += line.Data()[0];
            }
            (void)sum;
        }
    } catch (const KEXError&) {
        // Malformed input is refused with an error: the outcome we want.
    }
    return 0;
}
