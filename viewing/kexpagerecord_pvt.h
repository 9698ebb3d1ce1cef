#pragma once
// The page record the thumbnail browser keeps per listed page (784 bytes, as the browser's
// records are laid out): file name, page number, title, tool tip, the id of an in-memory page's
// pipe and the flags.
#include <cstdint>

struct PageRecord {
    char file[260] = {};
    int32_t page = 0;
    char title[256] = {};
    char tooltip[256] = {};
    uint32_t pipe = 0; // the handle-table id of an in-memory page's pipe, or 0
    uint32_t flags = 0;
};
static_assert(sizeof(PageRecord) == 784);

enum : uint32_t { kPageInMemory = 0x1, kPagePending = 0x2 };
