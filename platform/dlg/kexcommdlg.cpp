// The common dialogs, answered by the user.
#include "platform/dlg/kexcommdlg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kexplat {

namespace {

// A dialog asks again after a refused answer (a missing file, an overwrite declined, a bad page
// range); a script that keeps answering wrongly still ends.
constexpr int kMaxAsks = 16;

// Shared by all the dialogs here. Each clears it on entry, so a false result with a value of 0
// means the user cancelled, and any other value gives the reason for the failure.
uint32_t g_error = 0;
// Made at first use: the printer registry installs its provider while the library loads.
PrinterProvider& Printers()
{
    static PrinterProvider printers;
    return printers;
}

// Returns false so that a caller can record the code and leave in one statement.
bool Fail(uint32_t code)
{
    g_error = code;
    return false;
}

std::string FirstFilter(const char* filter)
{
    if (!filter || !*filter)
        return {};
    std::string description = filter;
    // The filter is a run of strings, each ended by a NUL, in pairs of description and patterns.
    // Stepping past the first NUL reaches the patterns, so "Text\0*.txt\0" gives "Text (*.txt)".
    // The second string must be present; later pairs are not used.
    const char* patterns = filter + description.size() + 1;
    return description + " (" + std::string(patterns) + ")";
}

// Common body of the open and save dialogs. In the loop, continue asks the user again, while
// return ends the dialog. The output fields are filled after an answer has passed all the checks.
bool FileDialog(OPENFILENAME* ofn, bool save)
{
    g_error = 0;
    if (!ofn || ofn->lStructSize != sizeof(OPENFILENAME))
        return Fail(CDERR_STRUCTSIZE);
    if (!ofn->lpstrFile || ofn->nMaxFile == 0)
        return Fail(CDERR_INITIALIZATION);
    ModalRequest r;
    r.kind = save ? ModalKind::SaveFile : ModalKind::OpenFile;
    r.caption = ofn->lpstrTitle ? ofn->lpstrTitle : (save ? "Save As" : "Open");
    r.text = FirstFilter(ofn->lpstrFilter);
    r.resource = ofn->lpstrInitialDir ? ofn->lpstrInitialDir : "";
    r.flags = ofn->Flags;
    r.owner = ofn->hwndOwner;
    for (int ask = 0; ask < kMaxAsks; ++ask) {
        CommonDialogAnswer a = CurrentUser().CommonDialog(r);
        if (a.outcome == CommonDialogAnswer::Outcome::Cancel)
            return false;
        // A failure without a code of its own still gets a non-zero one, or the caller would take
        // it for a cancel.
        if (a.outcome == CommonDialogAnswer::Outcome::Fail)
            return Fail(a.error ? a.error : CDERR_DIALOGFAILURE);
        std::string path = NormalizeSlashes(a.file);
        if (path.empty())
            return Fail(FNERR_INVALIDFILENAME);
        // A relative answer is placed under the initial directory: "a.txt" with "/docs" becomes
        // "/docs/a.txt".
        if (path[0] != '/' && ofn->lpstrInitialDir && *ofn->lpstrInitialDir) {
            std::string dir = NormalizeSlashes(ofn->lpstrInitialDir);
            path = dir + (dir.back() == '/' ? "" : "/") + path;
        }
        size_t slash = path.rfind('/');
        // Index where the file name starts, 6 for "/docs/a.txt". A path that ends in a slash has
        // no name and is refused.
        size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
        if (nameAt >= path.size())
            return Fail(FNERR_INVALIDFILENAME);
        // Searching from nameAt ignores dots in directory names: "/v1.2/notes" with "txt" becomes
        // "/v1.2/notes.txt". Appending at the end leaves nameAt valid.
        if (ofn->lpstrDefExt && *ofn->lpstrDefExt && path.find('.', nameAt) == std::string::npos)
            path += std::string(".") + ofn->lpstrDefExt;
        // Passing an error code keeps the filesystem queries from throwing. If one fails it
        // reports false, which counts as not found.
        std::error_code ec;
        std::filesystem::path fs(path);
        std::string caption = r.caption;
        if (!save && (ofn->Flags & OFN_FILEMUSTEXIST) && !std::filesystem::is_regular_file(fs, ec)) {
            MessageBox(ofn->hwndOwner, path + "\nFile not found.\nCheck the file name and try again.",
                caption, MB_OK | MB_ICONWARNING);
            continue;
        }
        // A bare file name has no parent path to test, so it skips this check.
        if ((ofn->Flags & OFN_PATHMUSTEXIST) && fs.has_parent_path()
            && !std::filesystem::is_directory(fs.parent_path(), ec)) {
            MessageBox(ofn->hwndOwner, path + "\nPath does not exist.\nCheck the path and try again.",
                caption, MB_OK | MB_ICONWARNING);
            continue;
        }
        if (save && (ofn->Flags & OFN_OVERWRITEPROMPT) && std::filesystem::exists(fs, ec)) {
            if (MessageBox(ofn->hwndOwner, path + " already exists.\nDo you want to replace it?", caption,
                    MB_YESNO | MB_ICONWARNING)
                != IDYES)
                continue;
        }
        // The extra 1 is for the ending NUL: the 11 characters of "/docs/a.txt" need nMaxFile of
        // at least 12. Paths beyond 0xFFFF are refused too, because the offsets below are stored
        // in 16 bits.
        if (path.size() + 1 > ofn->nMaxFile || path.size() > 0xFFFF) {
            // The classic answer: the size needed, in the first two bytes of the buffer.
            if (ofn->nMaxFile >= 2) {
                uint16_t need = uint16_t(std::min<size_t>(path.size() + 1, 0xFFFF));
                std::memcpy(ofn->lpstrFile, &need, 2);
            }
            return Fail(FNERR_BUFFERTOOSMALL);
        }
        std::memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
        ofn->nFileOffset = uint16_t(nameAt);
        size_t dot = path.rfind('.');
        // For "/docs/a.txt" the dot is at 7, so the extension offset is 8. A dot in a directory,
        // or one that starts the name as in ".profile", gives 0.
        ofn->nFileExtension = dot != std::string::npos && dot > nameAt ? uint16_t(dot + 1) : 0;
        if (ofn->lpstrFileTitle && ofn->nMaxFileTitle > 0) {
            std::string name = path.substr(nameAt);
            // A long title is cut to fit instead of failing, with one byte kept for the NUL.
            size_t n = std::min<size_t>(name.size(), ofn->nMaxFileTitle - 1);
            std::memcpy(ofn->lpstrFileTitle, name.data(), n);
            ofn->lpstrFileTitle[n] = '\0';
        }
        return true;
    }
    return false; // asked too often: as a cancel
}

} // namespace

uint32_t CommDlgExtendedError()
{
    return g_error;
}

bool GetOpenFileName(OPENFILENAME* ofn)
{
    return FileDialog(ofn, false);
}
bool GetSaveFileName(OPENFILENAME* ofn)
{
    return FileDialog(ofn, true);
}

// Returns the previous provider, so the caller can put it back later.
PrinterProvider SetPrinterProvider(PrinterProvider provider)
{
    std::swap(provider, Printers());
    return provider;
}

bool PrintDlg(PRINTDLG* pd)
{
    g_error = 0;
    if (!pd || pd->lStructSize != sizeof(PRINTDLG))
        return Fail(CDERR_STRUCTSIZE);
    std::vector<std::string> names = Printers().names ? Printers().names() : std::vector<std::string> {};
    std::string dflt = Printers().defaultName ? Printers().defaultName() : std::string();
    if (names.empty())
        return Fail(PDERR_NODEFAULTPRN);
    // From here on dflt is a name from the list, even if the provider reported none or an unknown
    // one.
    if (dflt.empty() || std::find(names.begin(), names.end(), dflt) == names.end())
        dflt = names.front();
    // Shared by the silent default path and the answered dialog. The printer name is stored before
    // the device context is tried, so it is set even when that fails.
    auto finish = [&](const std::string& name) {
        pd->printer = name;
        if (pd->Flags & (PD_RETURNDC | PD_RETURNIC)) {
            pd->hDC = Printers().createDC ? Printers().createDC(name) : 0;
            if (!pd->hDC)
                return Fail(PDERR_CREATEICFAILURE);
        }
        return true;
    };
    // Answers without asking the user and leaves the flags, page range and copies untouched.
    if (pd->Flags & PD_RETURNDEFAULT)
        return finish(dflt);
    ModalRequest r;
    r.kind = ModalKind::Print;
    r.caption = "Print";
    r.flags = pd->Flags;
    r.owner = pd->hwndOwner;
    char range[64];
    std::snprintf(range, sizeof range, "pages %u-%u", unsigned(pd->nMinPage), unsigned(pd->nMaxPage));
    r.text = range;
    for (int ask = 0; ask < kMaxAsks; ++ask) {
        CommonDialogAnswer a = CurrentUser().CommonDialog(r);
        if (a.outcome == CommonDialogAnswer::Outcome::Cancel)
            return false;
        if (a.outcome == CommonDialogAnswer::Outcome::Fail)
            return Fail(a.error ? a.error : CDERR_DIALOGFAILURE);
        std::string name = a.printer.empty() ? dflt : a.printer;
        // An unknown printer ends the dialog with an error, unlike a bad page range, which asks
        // again.
        if (std::find(names.begin(), names.end(), name) == names.end())
            return Fail(PDERR_PRINTERNOTFOUND);
        // Both pages at 0 means no range was chosen. If just one is set, as in 3 to 0, the order
        // test refuses it. The separate test against 1 matters when nMinPage is 0.
        if (a.from_page || a.to_page) {
            bool allowed = !(pd->Flags & PD_NOPAGENUMS);
            int lo = pd->nMinPage, hi = pd->nMaxPage;
            if (!allowed || a.from_page < lo || a.to_page > hi || a.from_page > a.to_page
                || a.from_page < 1) {
                MessageBox(pd->hwndOwner,
                    allowed ? "This value is not within the page range.\nEnter a number between "
                            + std::to_string(lo) + " and " + std::to_string(hi) + "."
                            : "This document has no page numbers to choose.",
                    "Print", MB_OK | MB_ICONWARNING);
                continue;
            }
        }
        if (a.selection && (pd->Flags & PD_NOSELECTION)) {
            MessageBox(pd->hwndOwner, "There is no selection to print.", "Print", MB_OK | MB_ICONWARNING);
            continue;
        }
        // The caller may have passed these flags in, so both are cleared before the user's choice
        // is recorded. A selection takes precedence over a page range.
        pd->Flags &= ~uint32_t(PD_SELECTION | PD_PAGENUMS);
        if (a.selection) {
            pd->Flags |= PD_SELECTION;
        } else if (a.from_page || a.to_page) {
            pd->Flags |= PD_PAGENUMS;
            pd->nFromPage = uint16_t(a.from_page);
            pd->nToPage = uint16_t(a.to_page);
        }
        // Keeps the count within 1 to 9999 before narrowing it: 0 becomes 1 and 12000 becomes
        // 9999.
        pd->nCopies = uint16_t(std::clamp(a.copies, 1, 9999));
        return finish(name);
    }
    return false;
}

// Asks just once, since no answer is refused here. On cancel or failure rgbResult keeps the
// caller's colour.
bool ChooseColor(CHOOSECOLOR* cc)
{
    g_error = 0;
    if (!cc || cc->lStructSize != sizeof(CHOOSECOLOR))
        return Fail(CDERR_STRUCTSIZE);
    if (!cc->lpCustColors)
        return Fail(CDERR_INITIALIZATION);
    ModalRequest r;
    r.kind = ModalKind::ChooseColor;
    r.caption = "Color";
    r.flags = cc->Flags;
    r.owner = cc->hwndOwner;
    char start[32];
    // The mask keeps the three colour bytes. A COLORREF has red in the lowest byte, so pure red is
    // shown as 0x0000FF.
    std::snprintf(start, sizeof start, "from 0x%06X", unsigned(cc->rgbResult & 0xFFFFFF));
    r.text = start;
    CommonDialogAnswer a = CurrentUser().CommonDialog(r);
    if (a.outcome == CommonDialogAnswer::Outcome::Cancel)
        return false;
    if (a.outcome == CommonDialogAnswer::Outcome::Fail)
        return Fail(a.error ? a.error : CDERR_DIALOGFAILURE);
    cc->rgbResult = a.color & 0xFFFFFF;
    return true;
}

} // namespace kexplat
