#pragma once
// The private messages of the thumbnail browser (class KEXTHUMB): their numbers and the packing
// of their parameters. The viewport forwards several of them unchanged from its own callers.
#include <cstdint>

#include "platform/win/kexwindow.h"

class KEXPropBank;
struct PageRecord;

enum THM : uint32_t {
    THM_GETSELECTED = 4597,
    THM_ISSELECTED = 4598,
    THM_SELECT = 4600,
    THM_ADDFILE = 4796,
    THM_DELETEPAGE = 4797,
    THM_SETLAYOUT = 4799,
    THM_SETFILTER = 4800,
    THM_SETMONITORPROFILE = 4801,
    THM_SETINTENT = 4804,
    THM_SETFILEPARTS = 4806,
    THM_ADDTHUMB = 4807,
    THM_GETRECORD = 4808,
    THM_RENDERPENDING = 4810,
    THM_RERENDERALL = 4811,
    THM_ARRANGE = 4812,
    THM_PROPERTIES = 4813,
    THM_SETMENU = 4814,
    THM_SETICONSIZE = 4815,
    THM_LOADSETTINGS = 4816,
};

namespace thm {

using kexplat::KEXMessage;
using kexplat::LPARAM;
using kexplat::WPARAM;

inline KEXMessage GetSelected()
{
    return { THM_GETSELECTED, 0, 0 };
}

inline KEXMessage IsSelected(int index)
{
    return { THM_ISSELECTED, WPARAM(index), 0 };
}
inline int UnpackIsSelected(WPARAM w, LPARAM)
{
    return int(w);
}

inline KEXMessage Select(int index)
{
    return { THM_SELECT, WPARAM(index), 0 };
}
inline int UnpackSelect(WPARAM w, LPARAM)
{
    return int(w);
}

// THM_ADDFILE: one page (1-based) or every page (0) of each file matching a name or pattern.
struct AddFileArgs {
    int page;
    const char* pattern;
};
inline KEXMessage AddFile(int page, const char* pattern)
{
    return { THM_ADDFILE, WPARAM(page), kexplat::PointerLParam(pattern) };
}
inline AddFileArgs UnpackAddFile(WPARAM w, LPARAM l)
{
    return { int(w), kexplat::LParamPointer<const char>(l) };
}

// THM_DELETEPAGE: the page index + 1, or 0 for all pages.
inline KEXMessage DeletePage(int index_plus_one)
{
    return { THM_DELETEPAGE, WPARAM(index_plus_one), 0 };
}
inline int UnpackDeletePage(WPARAM w, LPARAM)
{
    return int(w);
}

// THM_SETLAYOUT: 1 (top alignment) or 2 (left alignment).
inline KEXMessage SetLayout(int layout)
{
    return { THM_SETLAYOUT, WPARAM(layout), 0 };
}
inline int UnpackSetLayout(WPARAM w, LPARAM)
{
    return int(w);
}

// THM_SETFILTER: bit 0 the x filter, bit 1 the y filter, bit 8 no re-render; the filter's name.
inline constexpr uint32_t kFilterX = 0x1, kFilterY = 0x2, kFilterNoRender = 0x100;
struct SetFilterArgs {
    uint32_t bits;
    const char* name;
};
inline KEXMessage SetFilter(uint32_t bits, const char* name)
{
    return { THM_SETFILTER, WPARAM(bits), kexplat::PointerLParam(name) };
}
inline SetFilterArgs UnpackSetFilter(WPARAM w, LPARAM l)
{
    return { uint32_t(w), kexplat::LParamPointer<const char>(l) };
}

// THM_SETMONITORPROFILE: kind 1 with the address of a kexlcms::SharedProfile, which the browser
// copies (SetThumbMonitorProfile in kexthumb.h sends it); 0 (by name) is refused by the browser.
struct MonitorProfileArgs {
    int kind;
    void* profile;
};
inline KEXMessage SetMonitorProfile(int kind, void* profile)
{
    return { THM_SETMONITORPROFILE, WPARAM(kind), kexplat::PointerLParam(profile) };
}
inline MonitorProfileArgs UnpackSetMonitorProfile(WPARAM w, LPARAM l)
{
    return { int(w), kexplat::LParamPointer<void>(l) };
}

// THM_SETINTENT: -2 no colour management, -1 the page's own, 0-3 the intent to use.
inline KEXMessage SetIntent(int intent)
{
    return { THM_SETINTENT, WPARAM(intent), 0 };
}
inline int UnpackSetIntent(WPARAM w, LPARAM)
{
    return int(intptr_t(w));
}

// THM_SETFILEPARTS: the title parts (bits 0x01 file ... 0x20 date and time).
inline KEXMessage SetFileParts(uint32_t parts)
{
    return { THM_SETFILEPARTS, WPARAM(parts), 0 };
}
inline uint32_t UnpackSetFileParts(WPARAM w, LPARAM)
{
    return uint32_t(w);
}

// THM_ADDTHUMB: render the thumbnail now (or leave it pending) for a page record.
struct AddThumbArgs {
    bool render_now;
    const PageRecord* record;
};
inline KEXMessage AddThumb(bool render_now, const PageRecord* record)
{
    return { THM_ADDTHUMB, WPARAM(render_now ? 1 : 0), kexplat::PointerLParam(record) };
}
inline AddThumbArgs UnpackAddThumb(WPARAM w, LPARAM l)
{
    return { w != 0, kexplat::LParamPointer<const PageRecord>(l) };
}

// THM_GETRECORD: an index and where to store the address of its record.
struct GetRecordArgs {
    int index;
    PageRecord** record;
};
inline KEXMessage GetRecord(int index, PageRecord** record)
{
    return { THM_GETRECORD, WPARAM(index), kexplat::PointerLParam(record) };
}
inline GetRecordArgs UnpackGetRecord(WPARAM w, LPARAM l)
{
    return { int(intptr_t(w)), kexplat::LParamPointer<PageRecord*>(l) };
}

inline KEXMessage RenderPending()
{
    return { THM_RENDERPENDING, 0, 0 };
}
inline KEXMessage RerenderAll()
{
    return { THM_RERENDERALL, 0, 0 };
}

// THM_ARRANGE: a list-view arrangement code.
inline KEXMessage Arrange(int code)
{
    return { THM_ARRANGE, WPARAM(code), 0 };
}
inline int UnpackArrange(WPARAM w, LPARAM)
{
    return int(w);
}

inline KEXMessage Properties()
{
    return { THM_PROPERTIES, 0, 0 };
}

// THM_SETMENU: the popup menu the browser keeps (and destroys).
inline KEXMessage SetMenu(kexplat::HMENU menu)
{
    return { THM_SETMENU, 0, LPARAM(menu) };
}
inline kexplat::HMENU UnpackSetMenu(WPARAM, LPARAM l)
{
    return kexplat::HMENU(l);
}

// THM_SETICONSIZE: height x 65536 + width.
struct IconSizeArgs {
    int width;
    int height;
};
inline KEXMessage SetIconSize(int width, int height)
{
    return { THM_SETICONSIZE, WPARAM(kexplat::MAKELONG(uint32_t(width), uint32_t(height))), 0 };
}
inline IconSizeArgs UnpackSetIconSize(WPARAM w, LPARAM)
{
    return { kexplat::LOWORD(w), kexplat::HIWORD(w) };
}

// THM_LOADSETTINGS: lParam the property tree to read them from.
inline KEXMessage LoadSettings(KEXPropBank* tree)
{
    return { THM_LOADSETTINGS, 0, kexplat::PointerLParam(tree) };
}
inline KEXPropBank* UnpackLoadSettings(WPARAM, LPARAM l)
{
    return kexplat::LParamPointer<KEXPropBank>(l);
}

} // namespace thm
