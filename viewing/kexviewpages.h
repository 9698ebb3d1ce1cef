#pragma once
// The viewing pages of the configuration dialog: "&Storage" (dialog 10040, the compression of
// saved images, "/sys/desktop/compressionLevel") and "&Layout" (dialog 10030: the thumbnail
// strip's place "/sys/thumbnails/Layout", "/sys/desktop/autoadjust" and the zoom filter
// "/sys/process/resizefilter/x" and "y" with a live preview in a viewer window).
//
// The configuration dialog makes them (page bits 8 and 16), shows them in its sheet and deletes
// them after the sheet has ended:
//
//     auto storage = CreateStoragePage(module, tree);
//     auto layout = CreateLayoutPage(module, tree);
//     KEXPropertyPage* pages[] = { storage.get(), layout.get() };
//     RunPropertySheet(module, owner, "Configuration", 2, pages);
//
// Every choice is written to the tree at once; viewports apply it at their next configuration.
#include <memory>

#include "config/kexgwiz.h"

class KEXPropBank;

std::unique_ptr<KEXPropertyPage> CreateStoragePage(kexplat::HINSTANCE module, KEXPropBank& tree);
std::unique_ptr<KEXPropertyPage> CreateLayoutPage(kexplat::HINSTANCE module, KEXPropBank& tree);

// Registers the templates 10030 and 10040 in the module (the page functions do it on demand).
void RegisterViewingPageTemplates(kexplat::HINSTANCE module);
