#pragma once
// The schema: every setting of the library with its path, type, built-in value and description.
#include <memory>

#include "config/kexprop.h"

// Builds the whole tree (root "" with "usr" and "sys") and returns its root, which owns it.
// An allocation failure raises KEXOutOfMemory and leaves nothing allocated.
std::unique_ptr<KEXProp> BuildSystemSchema();

// The names of the choice leaves' values, indexed by value.
extern const char* const kAverageMethodNames[];
extern const char* const kPixelTypeNames[];
