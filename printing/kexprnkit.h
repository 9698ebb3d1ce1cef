#pragma once
// The banded DIB print: fits a device-independent bitmap onto a printer's page, keeping its
// aspect ratio, and sends it to the printer in bands small enough for any device.
//
// Page geometry: the physical page (the printable size when the device reports none), the
// printable area at the physical offsets, and a uniform margin m, the largest unprintable edge,
// that leaves the usable area (physical size - 2 m) centred on the paper. Each band of the
// destination is sampled to the nearest source pixel and sent 1:1 with StretchDIBits; when the
// device reports fewer scan lines than sent, this band and every later one go through a device
// bitmap and BitBlt instead, and a failure there stops the job.
#include <cstdint>

#include "platform/win/kexgdi.h"

// Results of PrintDIBBanded.
enum : int {
    KEX_PRN_PRINTED = 1,
    KEX_PRN_NOTHING = 0, // nothing of the image falls into the target area
    KEX_PRN_BADPARAM = -1,
    KEX_PRN_NOMEMORY = -2,
    KEX_PRN_BADHEADER = -3, // the bitmap could not be brought to a printable header form
    KEX_PRN_STOPPED = -5, // a band could not be transferred on either path
};

// Printable sizes above this are reduced to it, with the physical size.
inline constexpr int kKexMaxPrintable = 32000;
// The largest band of a device without the 64K-bitmap capability, in bytes.
inline constexpr int64_t kKexSmallBandBytes = 65503;

struct KEXPageGeometry {
    int offset_x = 0, offset_y = 0;
    int physical_width = 0, physical_height = 0;
    int printable_width = 0, printable_height = 0;
    int right_margin = 0, bottom_margin = 0;
    int margin = 0; // uniform margin m
    int usable_width = 0, usable_height = 0;
    int origin_x = 0, origin_y = 0; // of the usable area, relative to the printable area
    int dpi_x = 0, dpi_y = 0;
};
// False when the device gives no printable size.
bool ComputePageGeometry(uint32_t printer_dc, KEXPageGeometry* geometry);
// The same from a device's capabilities (widthPixels/heightPixels are the printable size).
bool PageGeometryFromCaps(const kexplat::DeviceCaps& caps, KEXPageGeometry* geometry);

// Where a bitmap of this size lands in the target area of the page (area coordinates, relative
// to the printable area), and the band size used for it.
struct KEXPrintPlacement {
    int area_x = 0, area_y = 0, area_width = 0, area_height = 0; // the target area
    int x = 0, y = 0, width = 0, height = 0; // the image in the area
    int band_width = 0, band_height = 0;
};
// The same decisions PrintDIBBanded makes; false when nothing of the image would be printed.
bool PlaceOnPage(const KEXPageGeometry& geometry, int image_width, int image_height, int bits_per_pixel,
    bool centre, bool margins, bool bitmap64, KEXPrintPlacement* placement);

// Prints the bitmap (a 40-byte information header or a 12-byte core header, its colour table,
// and the bits). Returns one of the KEX_PRN_* results.
int PrintDIBBanded(uint32_t printer_dc, const void* header, const void* bits, bool centre, bool margins);
