#pragma once
// Saving a file so that a failure never leaves a half-written one: kexplat::AtomicFile (one
// implementation for the platform layer and the library) and its use for the library's saved
// files, whose temporaries take the safe temporary names of SafeTempName.
#include <string>
#include <sys/types.h>

#include "platform/kexatomicfile.h"

using kexplat::AtomicFile;

// An AtomicFile for saving `path`: the temporary is the first free safe temporary name beside it
// (".~%02x", as SafeTempName gives), recorded for DeleteTempFiles for as long as it exists.
AtomicFile SaveAtomically(const std::string& path, mode_t mode = 0644);
