#pragma once
// The combo of IT8 files that the profiling dialogs choose references, templates and presets
// with, and the short description each file is listed under.
#include <deque>
#include <string>

#include "colour/kexcombo.h"
#include "measurements/kexit8.h"

// Mode non-zero: the "DESCRIPTOR" property, or "ORIGINATOR" when the descriptor is empty. Mode
// 0: "PROD_DATE MANUFACTURER" (or "MANUFACTURE" when "MANUFACTURER" is missing or empty) when a
// production date is given, else "ORIGINATOR", else "(unrecognized)".
std::string IT8Description(const KEXIT8Data& data, int mode);

class KEXSelectIT8Combo : public KEXCombo {
public:
    // extension: the files listed ("*", "ITT", "itx"); at most 9 characters are kept.
    KEXSelectIT8Combo(kexplat::HWND dialog, int id, const char* extension);

    // Lists the IT8 files "*.<extension>" of the current path's directory whose sheet type is
    // sheetType (ignoring case; null lists every data set), each under IT8Description(mode). The
    // file equal to the current path (ignoring case) becomes the selection; with no current path
    // (or one that ends in its directory, "refs/") the first item does. Files that are not IT8 data, and
    // FIFOs or devices, are skipped silently. Returns the number listed.
    int Fill(const char* currentPath, int mode, const char* sheetType);

    // The full path of the selected item; "" when none.
    std::string SelectedFile() const;
    // The selected file's "INFO" property; without one, its "SERIAL" followed by "\r\n" (when
    // present) and its "DESCRIPTOR". "" when nothing is selected or the file cannot be loaded.
    std::string IT8Info() const;
    // Asks for a new reference file ("Especify new reference") in the directory last listed;
    // the chosen path, or "" on cancel.
    std::string ChooseReferenceFile(kexplat::HWND owner) const;

    const std::string& Directory() const { return directory_; }
    const std::string& Extension() const { return extension_; }
    const std::deque<std::string>& Files() const { return files_; }

private:
    int FillList(const char* currentPath, int mode, const char* sheetType);
    std::string extension_;
    std::string directory_; // with a trailing "/", or "" for the current directory
    std::deque<std::string> files_; // stable addresses: the items' data point into it
};
