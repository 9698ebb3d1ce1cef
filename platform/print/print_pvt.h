#pragma once
// Internals of the printer registry shared by the sources of platform/print.
#include <cstdint>
#include <string>

#include "platform/print/kexprint.h"

namespace kexplat::print {

// The whole text of a small regular file (at most `limit` bytes); false for anything else.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* text);
// Keeps a finished PDF as "<directory>/<document>-<n>.pdf" (the first n free, claimed with
// O_EXCL), creating the directory when it is missing; false with the reason in *message and no
// file left behind.
bool KeepPdf(const std::string& directory, const std::string& pdf, const std::string& title,
    std::string* path, std::string* message);
// The section "[KEX PDF]" of WIN.INI: paper by name and resolution.
PrinterMedia KexPdfMedia();
// A paper by name ("A4", "Letter", ...; ignoring case), or false.
bool PaperByName(const std::string& name, double* widthPt, double* heightPt);

} // namespace kexplat::print
