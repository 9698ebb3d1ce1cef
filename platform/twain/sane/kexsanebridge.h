#pragma once
// The C interface of kexsane.so, the bridge from the virtual DSM to SANE: every SANE device
// becomes a TWAIN source of the DSM. The DSM loads the bridge from its own directory and resolves
// these entry points by name; everything crosses as plain records.
#include <cstdint>

extern "C" {

struct KexSaneDevice {
    char name[128]; // "test:0"
    char vendor[64];
    char model[64];
};

struct KexSaneCaps {
    int lineart, gray, color; // the modes the device has (lineart also as 1-bit grey)
    int depths; // bit 0: 1 bit, bit 1: 8 bits, bit 2: 16 bits
    double resolution_min, resolution_max, resolution_step, resolution_default; // dpi
    double width_mm, height_mm; // the largest scan area
    int feeder; // a document feeder can be chosen
};

struct KexSaneFrame {
    int color; // 1: RGB samples, 0: grey
    int depth; // 1, 8 or 16
    int pixels_per_line;
    int bytes_per_line;
    int lines; // -1 when the height is not known before the end
};

typedef int (*KexSaneInitFn)(char* error, int size);
typedef int (*KexSaneDeviceFn)(int index, KexSaneDevice* out);
typedef void* (*KexSaneOpenFn)(const char* name, KexSaneCaps* caps, char* error, int size);
// pixel_type: 0 bilevel, 1 grey, 2 colour; feeder 1 takes the pages from the feeder.
typedef int (*KexSaneConfigureFn)(void* handle, int pixel_type, int depth, double dpi, int feeder);
// 0: a frame began; 1: the feeder has no more documents; -1: failure (text in error).
typedef int (*KexSaneStartFn)(void* handle, KexSaneFrame* frame, char* error, int size);
// 0: bytes in *length; 1: the frame ended; -1: failure.
typedef int (*KexSaneReadFn)(void* handle, unsigned char* buffer, int max, int* length);
typedef void (*KexSaneHandleFn)(void* handle); // cancel, close
typedef void (*KexSaneExitFn)(void);
}
