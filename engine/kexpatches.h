#pragma once
// The measurement collection: the patches of a target with the values that its reference sheet
// and its measurement sheet give them, paired by sample name, and a selection flag per patch.
// The engine builds profiles from it and the profile checker compares a profile with it.
#include <cstdint>
#include <string>
#include <vector>

namespace kexengine {

enum KEXPatchFlags : uint32_t {
    kPatchLab = 0x1,
    kPatchXYZ = 0x2,
    kPatchRGB = 0x4,
    kPatchStdDE = 0x2000000,
    kPatchChiSq = 0x4000000,
};

// The most patches a sheet may hold.
inline constexpr int kMaxPatches = 20000;

// Selection masks the engine uses.
inline constexpr uint32_t kSelectLabRGB = kPatchLab | kPatchRGB; // 5
inline constexpr uint32_t kSelectXYZRGB = kPatchXYZ | kPatchRGB; // 6

struct KEXPatch {
    uint32_t flags = 0;
    std::string name;
    double lab[3] = { 0, 0, 0 }; // L 0 ... 100
    double xyz[3] = { 0, 0, 0 }; // 0 ... 100 scale
    double colorant[4] = { 0, 0, 0, 0 }; // R, G, B on the 0 ... 255 scale
    double stdevDE = 0;
    double chiSq = 0;
};

// A header value as the IT8 text can hold it: one line (control characters become blanks), no
// double quote (it becomes a single one), at most 1022 characters. Identification texts and file
// names may hold anything; written as they are, they would make the whole sheet unwritable.
std::string HeaderValue(const std::string& text);

class KEXPatchCollection {
public:
    // Empties the collection and loads the reference sheet, then the measurement sheet (an empty
    // name is skipped), then selects with the mask. False when a named sheet cannot be read or
    // neither supplies a patch.
    bool Load(const std::string& reference, const std::string& measurement, uint32_t mask);
    // The same from IT8 texts in memory (the profile checker's embedded target).
    bool LoadText(const std::string& text, uint32_t mask);

    // Steps of Load, for callers that go on when one sheet is unreadable: empties the collection;
    // adds one sheet (false when it cannot be read); finishes (RGB scaling, Lab / XYZ completion).
    void Clear();
    bool AddSheetFile(const std::string& file);
    bool AddSheetText(const std::string& text);
    void Finish();

    // What loading found worth telling: a sample name given twice ("Sample name \"X\" is given
    // twice: ..."). `Problem` says why the last sheet was refused ("" when it was not).
    const std::vector<std::string>& Notes() const { return notes_; }
    const std::string& Problem() const { return problem_; }

    // Selects the patches whose flags hold every bit of the mask; returns their number.
    size_t Select(uint32_t mask);

    std::vector<KEXPatch>& Patches() { return patches_; }
    const std::vector<KEXPatch>& Patches() const { return patches_; }
    std::vector<char>& Selected() { return selected_; }
    const std::vector<char>& Selected() const { return selected_; }
    size_t SelectedCount() const;

    // The selected patches as an IT8 text: NUMBER_OF_SETS, SAMPLE_ID, RGB when any selected patch
    // has it, XYZ and Lab when any has XYZ; with the given sheet type and header properties
    // (pairs of key and value, written in order). "" when the IT8 facility fails or when the text
    // would not load back with the same patch names.
    std::string SaveText(const std::string& sheetType,
        const std::vector<std::pair<std::string, std::string>>& properties) const;

private:
    bool AddSheet(void* it8);
    std::vector<KEXPatch> patches_;
    std::vector<char> selected_;
    std::vector<std::string> firstNames_; // the first sheet's names, folded, in row order
    std::string firstDuplicate_; // a name the first sheet gives twice ("" when none)
    std::vector<std::string> notes_;
    std::string problem_;
};

} // namespace kexengine
