#pragma once
// The image viewer window (class KEXVIW): one DIB section of its own client size, painted on
// WM_PAINT with the annotation marks drawn over it. It knows no files, zoom or colour: its
// current tool (an applier of kextools.h) renders into the DIB and asks it to refresh
// (VWM_REFRESH), and every mouse and scroll-bar event goes to that tool. Without a tool the
// viewer tells its parent of its mouse events instead.
//
// How an owner (the viewport, a settings page, a preview) drives it:
//
//   RegisterViewerClass(module);                   // once per process, at initialisation
//   HWND v = CreateViewerWindow(parent, 0, 0, w, h, module, 100, 0);
//   vwm::SetMarks(&marks).Send(v);                 // the marks to draw (optional)
//   KEXHandApplier hand(v, &params, bank);         // tools take the viewer's DIB at each render
//   hand.SetSource(pipe);                          // the displayed pipe
//   vwm::SetTool(&hand).Send(v);                   // the tool now handles the mouse
//   vwm::Render(3, &params).Send(v);               // the tool renders; the viewer repaints
//
// The owner builds the colour transform to the display (from the monitor profile) into the
// render parameters: copy mode converts the page once into a working pipe of the DIB's type and
// renders with the transform inactive; direct mode keeps the file's page pipe and renders with
// the transform active, each view from the nearest pyramid level (the tools, kextools.h).
//
// Notifications go to the parent as WM_NOTIFY with an NMHDR {viewer, low word of the
// identifier, code}; a viewer with identifier 0 sends none. Codes: 1 resized, 2 left down, 3
// move, 4 then -2 left up, -3 double click, -5 right down, 5 / 6 / 7 scrolling (all without a
// tool), 8 a refresh with render flag 8, and any code a tool sends (VWM_NOTIFY).
//
// VWM_GETDIB hands the DIB out for drawing: the viewer then forgets what it shows, and the next
// render is a whole one (a pan cannot reuse it). To learn the DIB's size, GetClientRect does.
//
// Loading a new page without losing the shown one: make the new DIB first (MakeViewerDib),
// build the page's pipe, and only then install both (InstallViewerDib, then the tools'
// SetSource). A failure before the swap leaves the viewer as it was.
#include <cstdint>
#include <memory>

#include "pipes/kexdib.h"
#include "platform/win/kexwin.h"
#include "viewing/kexvwm.h"

// Creation flags.
enum : uint32_t {
    KEX_VIEWER_SCROLLBARS = 0x1,
    KEX_VIEWER_BORDER = 0x2,
    KEX_VIEWER_POPUP = 0x4,
    KEX_VIEWER_GREY = 0x10,
    KEX_VIEWER_BGR = 0x20,
    KEX_VIEWER_BGRA = 0x40,
};

// Notification codes the viewer itself sends.
enum : int {
    KEX_VWN_RESIZED = 1,
    KEX_VWN_LDOWN = 2,
    KEX_VWN_MOVE = 3,
    KEX_VWN_LUP = 4,
    KEX_VWN_SCROLLBEGIN = 5,
    KEX_VWN_SCROLL = 6,
    KEX_VWN_SCROLLEND = 7,
    KEX_VWN_RENDERED = 8,
    KEX_VWN_CLICK = -2,
    KEX_VWN_DBLCLK = -3,
    KEX_VWN_RDOWN = -5,
};

// Registers KEXVIW with the module (once; a second call does nothing) and fixes the process
// default DIB type: 8-bit BGRA when a memory device context compatible with the screen has 32
// bits per pixel, else 8-bit BGR.
void RegisterViewerClass(kexplat::HINSTANCE module);
// The process default DIB type (KEX_PT_BGRX_8 or KEX_PT_BGR_8).
KEXPixelType ViewerDefaultDibType();

// A KEXVIW window: WS_CHILD | WS_CLIPCHILDREN (WS_POPUP for flag 4), scroll bars for flag 1, a
// border for flag 2. Null when the window cannot be made.
kexplat::HWND CreateViewerWindow(kexplat::HWND parent, int32_t x, int32_t y, int32_t width, int32_t height,
    kexplat::HINSTANCE module, int32_t id, uint32_t flags);

// A DIB of the viewer's size, allocated, of 8-bit grey or of the process default type; not yet
// the viewer's. Raises KEXError when the window is no viewer or the DIB cannot be made.
std::unique_ptr<KEXDIBSectionPipe> MakeViewerDib(kexplat::HWND viewer, bool grey);
// Makes the DIB the viewer's (the old one is released; the tools take the new one at their next
// render). Does nothing for a window that is no viewer or a null DIB.
void InstallViewerDib(kexplat::HWND viewer, std::unique_ptr<KEXDIBSectionPipe> dib);
