#include "engine/kexpatches.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "colour/kexlcms.h"
#include "foundation/kexerror.h"
#include "measurements/kexit8.h"

namespace kexengine {

namespace {

struct Group {
    const char* fields[3];
    int count;
    uint32_t flag;
};

constexpr Group kLab { { "LAB_L", "LAB_A", "LAB_B" }, 3, kPatchLab };
constexpr Group kXYZ { { "XYZ_X", "XYZ_Y", "XYZ_Z" }, 3, kPatchXYZ };
constexpr Group kRGB { { "RGB_R", "RGB_G", "RGB_B" }, 3, kPatchRGB };
constexpr Group kStdDE { { "STDEV_DE", nullptr, nullptr }, 1, kPatchStdDE };
constexpr Group kChiSq { { "CHI_SQD_PAR", nullptr, nullptr }, 1, kPatchChiSq };

bool HasFormat(cmsHANDLE it8, const Group& g)
{
    for (int i = 0; i < g.count; ++i)
        if (cmsIT8FindDataFormat(it8, g.fields[i]) < 0)
            return false;
    return true;
}

// Reads the group of one patch from its row; false when any field is missing from the row.
bool ReadGroup(cmsHANDLE it8, int row, const Group& g, double* out)
{
    double v[3];
    for (int i = 0; i < g.count; ++i) {
        int col = cmsIT8FindDataFormat(it8, g.fields[i]);
        const char* s = col < 0 ? nullptr : cmsIT8GetDataRowCol(it8, row, col);
        if (!s || !*s)
            return false;
        v[i] = cmsIT8GetDataRowColDbl(it8, row, col);
        if (!std::isfinite(v[i]))
            return false;
    }
    std::copy(v, v + g.count, out);
    return true;
}

} // namespace

std::string HeaderValue(const std::string& text)
{
    std::string v;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"')
            v += '\'';
        else if (u < 0x20 || u == 0x7F)
            v += ' ';
        else
            v += c;
    }
    if (v.size() > KEXIT8Data::kMaxValueLength)
        v.resize(KEXIT8Data::kMaxValueLength);
    return v;
}

namespace {

// Patch names compare as the colour library compares them: without regard to case.
std::string Folded(const char* name)
{
    std::string f(name);
    for (char& c : f)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return f;
}

} // namespace

void KEXPatchCollection::Clear()
{
    patches_.clear();
    selected_.clear();
    firstNames_.clear();
    firstDuplicate_.clear();
    notes_.clear();
    problem_.clear();
}

bool KEXPatchCollection::AddSheet(void* handle)
{
    cmsHANDLE it8 = handle;
    // Real targets have a few hundred to a few thousand patches; the cap keeps a hostile
    // sheet from making the hull and the regression search run for minutes.
    double sets = cmsIT8GetPropertyDbl(it8, "NUMBER_OF_SETS");
    const bool first = patches_.empty();
    if (sets > kMaxPatches || (first && !(sets > 0)))
        return false;
    const int n = sets > 0 ? static_cast<int>(sets) : 0;
    // The row of every name, found once: the colour library looks a name up by walking the
    // table, which for every patch and field of a 20000-patch sheet took half a minute.
    problem_.clear();
    std::unordered_map<std::string, int> rowOf;
    rowOf.reserve(static_cast<size_t>(n));
    std::vector<std::string> names; // this sheet's names, folded, in row order
    std::string duplicate;
    char buffer[1024];
    for (int i = 0; i < n; ++i) {
        const char* name = cmsIT8GetPatchName(it8, i, buffer);
        if (!name) {
            // The first sheet's list of patches ends at its first row without a name.
            if (first)
                break;
            names.emplace_back();
            continue;
        }
        names.push_back(Folded(name));
        if (!rowOf.emplace(names.back(), i).second && duplicate.empty())
            duplicate = name;
        if (first) {
            KEXPatch p;
            p.name = name;
            patches_.push_back(std::move(p));
        }
    }
    if (patches_.empty())
        return false;
    // A name the first sheet gives twice cannot pair by name: both patches of that name would take
    // the first row's values, one patch used twice and the other never. Sheets that list the same
    // names in the same order pair by position instead; others are refused.
    std::vector<int> rowOfPatch;
    if (first) {
        firstNames_ = names;
        firstDuplicate_ = duplicate;
        if (!duplicate.empty())
            notes_.push_back(KexFormat("Sample name \"%s\" is given twice", duplicate.c_str()));
    } else if (!firstDuplicate_.empty()) {
        const std::string& twice = firstDuplicate_;
        if (names != firstNames_) {
            problem_ = KexFormat("Sample name \"%s\" is given twice, and the sheets do not list the same "
                                 "names in the same order",
                twice.c_str());
            return false;
        }
        notes_.push_back(KexFormat(
            "Sample name \"%s\" is given twice: the patches are paired by position", twice.c_str()));
        rowOfPatch.resize(patches_.size());
        for (size_t i = 0; i < patches_.size(); ++i)
            rowOfPatch[i] = static_cast<int>(i);
    } else if (!duplicate.empty()) {
        // Every patch still gets one row: the first of the name, as in the colour library's own
        // lookup; the later row is left out like a row of a name the first sheet does not list.
        notes_.push_back(KexFormat(
            "Sample name \"%s\" is given twice in a sheet: its first row is used", duplicate.c_str()));
    }
    if (rowOfPatch.empty()) {
        rowOfPatch.assign(patches_.size(), -1);
        for (size_t i = 0; i < patches_.size(); ++i) {
            auto row = rowOf.find(Folded(patches_[i].name.c_str()));
            if (row != rowOf.end())
                rowOfPatch[i] = row->second;
        }
        // In the first sheet itself every row is its own patch.
        if (first)
            for (size_t i = 0; i < patches_.size(); ++i)
                rowOfPatch[i] = static_cast<int>(i);
    }
    for (const Group* g : { &kLab, &kXYZ, &kRGB, &kStdDE, &kChiSq }) {
        if (!HasFormat(it8, *g))
            continue;
        for (size_t i = 0; i < patches_.size(); ++i) {
            KEXPatch& p = patches_[i];
            if (rowOfPatch[i] < 0)
                continue;
            double* dest = g == &kLab ? p.lab
                : g == &kXYZ          ? p.xyz
                : g == &kRGB          ? p.colorant
                : g == &kStdDE        ? &p.stdevDE
                                      : &p.chiSq;
            if (ReadGroup(it8, rowOfPatch[i], *g, dest))
                p.flags |= g->flag;
        }
    }
    return true;
}

bool KEXPatchCollection::AddSheetFile(const std::string& file)
{
    // Through the IT8 facility: it reads only regular files (a FIFO is not waited on) and refuses
    // texts that the colour library's reader would take in and then read outside its table.
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    std::unique_ptr<KEXIT8Data> it8 = KEXIT8Data::LoadFile(file);
    return it8 && AddSheet(it8->Handle());
}

bool KEXPatchCollection::AddSheetText(const std::string& text)
{
    if (text.empty() || text.size() > 0x7fffffffu)
        return false;
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    std::unique_ptr<KEXIT8Data> it8 = KEXIT8Data::LoadMemory(text.data(), text.size());
    return it8 && AddSheet(it8->Handle());
}

void KEXPatchCollection::Finish()
{
    // Device values may come on the 0 ... 1, 0 ... 100, 0 ... 255 or 0 ... 65535 scale; the
    // largest one tells which.
    double maxRgb = 0.0;
    for (const KEXPatch& p : patches_)
        if (p.flags & kPatchRGB)
            for (int i = 0; i < 3; ++i)
                maxRgb = std::max(maxRgb, p.colorant[i]);
    double scale = 1.0;
    if (maxRgb < 2.0)
        scale = 255.0;
    else if (maxRgb < 102.0)
        scale = 2.55;
    else if (maxRgb > 300.0)
        scale = 255.0 / 65535.0;
    if (scale != 1.0)
        for (KEXPatch& p : patches_)
            if (p.flags & kPatchRGB)
                for (int i = 0; i < 3; ++i)
                    p.colorant[i] *= scale;

    for (KEXPatch& p : patches_) {
        if ((p.flags & kPatchLab) && !(p.flags & kPatchXYZ)) {
            cmsCIELab lab { p.lab[0], p.lab[1], p.lab[2] };
            cmsCIEXYZ xyz;
            cmsLab2XYZ(cmsD50_XYZ(), &xyz, &lab);
            p.xyz[0] = xyz.X * 100.0;
            p.xyz[1] = xyz.Y * 100.0;
            p.xyz[2] = xyz.Z * 100.0;
            p.flags |= kPatchXYZ;
        } else if ((p.flags & kPatchXYZ) && !(p.flags & kPatchLab)) {
            cmsCIEXYZ xyz { p.xyz[0] / 100.0, p.xyz[1] / 100.0, p.xyz[2] / 100.0 };
            cmsCIELab lab;
            cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
            p.lab[0] = lab.L;
            p.lab[1] = lab.a;
            p.lab[2] = lab.b;
            p.flags |= kPatchLab;
        }
    }
    selected_.assign(patches_.size(), 0);
}

bool KEXPatchCollection::Load(const std::string& reference, const std::string& measurement, uint32_t mask)
{
    Clear();
    if (!reference.empty() && !AddSheetFile(reference))
        return false;
    if (!measurement.empty() && !AddSheetFile(measurement))
        return false;
    if (patches_.empty())
        return false;
    Finish();
    Select(mask);
    return true;
}

bool KEXPatchCollection::LoadText(const std::string& text, uint32_t mask)
{
    Clear();
    if (!AddSheetText(text))
        return false;
    Finish();
    Select(mask);
    return true;
}

size_t KEXPatchCollection::Select(uint32_t mask)
{
    selected_.assign(patches_.size(), 0);
    size_t n = 0;
    for (size_t i = 0; i < patches_.size(); ++i)
        if ((patches_[i].flags & mask) == mask) {
            selected_[i] = 1;
            ++n;
        }
    return n;
}

size_t KEXPatchCollection::SelectedCount() const
{
    return static_cast<size_t>(std::count(selected_.begin(), selected_.end(), 1));
}

std::string KEXPatchCollection::SaveText(
    const std::string& sheetType, const std::vector<std::pair<std::string, std::string>>& properties) const
{
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    kexlcms::IT8Ptr it8(cmsIT8Alloc(kexlcms::Context()));
    if (!it8)
        return "";
    cmsHANDLE h = it8.get();
    cmsIT8SetSheetType(h, sheetType.c_str());
    for (const auto& [key, value] : properties)
        cmsIT8SetPropertyStr(h, key.c_str(), HeaderValue(value).c_str());

    bool anyRgb = false, anyXyz = false;
    size_t count = 0;
    for (size_t i = 0; i < patches_.size(); ++i) {
        if (!selected_[i])
            continue;
        ++count;
        anyRgb |= (patches_[i].flags & kPatchRGB) != 0;
        anyXyz |= (patches_[i].flags & kPatchXYZ) != 0;
    }
    std::vector<const char*> fields { "SAMPLE_ID" };
    if (anyRgb)
        fields.insert(fields.end(), { "RGB_R", "RGB_G", "RGB_B" });
    if (anyXyz)
        fields.insert(fields.end(), { "XYZ_X", "XYZ_Y", "XYZ_Z", "LAB_L", "LAB_A", "LAB_B" });
    cmsIT8SetPropertyDbl(h, "NUMBER_OF_FIELDS", static_cast<double>(fields.size()));
    for (size_t f = 0; f < fields.size(); ++f)
        cmsIT8SetDataFormat(h, static_cast<int>(f), fields[f]);
    cmsIT8SetPropertyDbl(h, "NUMBER_OF_SETS", static_cast<double>(count));

    int row = 0;
    for (size_t i = 0; i < patches_.size(); ++i) {
        if (!selected_[i])
            continue;
        const KEXPatch& p = patches_[i];
        int col = 0;
        cmsIT8SetDataRowCol(h, row, col++, p.name.c_str());
        if (anyRgb)
            for (int k = 0; k < 3; ++k)
                cmsIT8SetDataRowColDbl(h, row, col++, p.colorant[k]);
        if (anyXyz) {
            for (int k = 0; k < 3; ++k)
                cmsIT8SetDataRowColDbl(h, row, col++, p.xyz[k]);
            for (int k = 0; k < 3; ++k)
                cmsIT8SetDataRowColDbl(h, row, col++, p.lab[k]);
        }
        ++row;
    }
    cmsUInt32Number bytes = 0;
    if (!cmsIT8SaveToMem(h, nullptr, &bytes) || bytes == 0)
        return "";
    std::string text(bytes, '\0');
    if (!cmsIT8SaveToMem(h, text.data(), &bytes))
        return "";
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    // The colour library's writer leaves data values unquoted, so a name such as "1A" would be
    // read back as a number and a name; the IT8 facility writes the same data set with every
    // such value quoted.
    std::unique_ptr<KEXIT8Data> written = KEXIT8Data::LoadMemory(text.data(), text.size());
    std::optional<std::string> quoted = written ? written->ToText() : std::nullopt;
    if (!quoted)
        return "";
    text = std::move(*quoted);
    // A name that the format cannot hold (a stray control or high byte that lcms accepted on
    // reading) is written as a sheet that no longer loads, or loads with other names: give
    // nothing rather than a broken embedded target.
    std::unique_ptr<KEXIT8Data> check = KEXIT8Data::LoadMemory(text.data(), text.size());
    if (!check || cmsIT8GetPropertyDbl(check->Handle(), "NUMBER_OF_SETS") != static_cast<double>(count))
        return "";
    char buffer[1024];
    row = 0;
    for (size_t i = 0; i < patches_.size(); ++i) {
        if (!selected_[i])
            continue;
        const char* name = cmsIT8GetPatchName(check->Handle(), row++, buffer);
        if (!name || patches_[i].name != name)
            return "";
    }
    return text;
}

} // namespace kexengine
