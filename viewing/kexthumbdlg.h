#pragma once
// Dialog 112, "Thumbnails - properties": the settings of the thumbnail browser under
// "/sys/thumbnails/" (size, title parts, colours, resize filter, intent, "Page adjust") with a
// live preview browser (control 8000) of three sample pages. OK writes the settings; Cancel
// writes nothing. Sizes are kept within 32-200 x 32-180.
#include <cstdint>

#include "platform/win/kexwin.h"

class KEXPropBank;

// Runs the dialog modally over the owner; IDOK after "&Ok", otherwise the cancel result.
intptr_t RunThumbPropertiesDialog(kexplat::HINSTANCE module, KEXPropBank& tree, kexplat::HWND owner);

// Adds the browser's resources to the module (done on demand by the dialog and the pages): the
// templates 112, 10030 and 10040, the bitmap "ZOOMTEST" and the icons of the pages.
void AddBrowserResources(kexplat::HINSTANCE module);

// The intent list of combo 1040, in order; the stored value is the index - 2. Windows-1252.
inline constexpr const char* kThumbIntentNames[] = { "Desactivar", "Usar ajustes globales",
    "Perceptual (im\xE1"
    "genes)",
    "Colorimetr\xED"
    "a relativa",
    "Saturaci\xF3n (logos)",
    "Colorimetr\xED"
    "a absoluta" };
