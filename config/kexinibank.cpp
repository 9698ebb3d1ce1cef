// KEXINIPropBank: the property tree persisted in a private INI file, one section per node path
// and one key per property, written through and read through.
#include "config/kexprop.h"
#include "config/kexprop_pvt.h"
#include "foundation/kexerror.h"
#include "platform/ini/kexini.h"

namespace {

// The text a property is stored as: a node's default index, a leaf's value.
std::string ValueText(const KEXProp& p)
{
    if (p.IsNode())
        return kexprop::FormatInt(p.DefaultSubNodeIndex());
    switch (p.GetValueType()) {
    case KEXProp::kInteger:
        return kexprop::FormatInt(p.RawInt());
    case KEXProp::kReal:
        return kexprop::FormatG(p.RawDouble());
    case KEXProp::kText:
        return p.RawText();
    default:
        KEX_RAISE(-1, "Property: Type mismatch in '%s'", p.GetPath().c_str());
    }
}

} // namespace

KEXINIPropBank::KEXINIPropBank(std::string file_name)
    : file_(std::move(file_name))
{
}

KEXINIPropBank::~KEXINIPropBank() = default;

void KEXINIPropBank::Set(KEXProp& p)
{
    std::string path = p.GetPath();
    KEXPropKey where = SplitPropPath(path);
    if (p.IsNode() && p.GetValueType() != KEXProp::kNone)
        KEX_RAISE(-1, "KEXINIPropBank.Set: Mismatched node type '%s'", where.key.c_str());
    // The root has no place in the file.
    if (path.empty())
        return;
    std::string text = ValueText(p);
    CheckText(p, text);
    if (!kexplat::WritePrivateProfileString(where.section, where.key, text, file_))
        KEX_RAISE(
            -1, "INI writting failed on Key='%s', Section='%s'", where.key.c_str(), where.section.c_str());
}

void KEXINIPropBank::CheckText(const KEXProp& p, std::string_view text) const
{
    // Refused before anything changes rather than stored as a value that would read back as
    // something else (the rest of the line, or another key).
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        KEXPropKey where = SplitPropPath(p.GetPath());
        KEX_RAISE(-1, "INI value of Key='%s', Section='%s' holds a line break and cannot be stored",
            where.key.c_str(), where.section.c_str());
    }
}

void KEXINIPropBank::Get(KEXProp& p)
{
    std::string path = p.GetPath();
    if (path.empty())
        return;
    std::string fallback = ValueText(p);
    KEXPropKey where = SplitPropPath(path);
    std::string text = kexplat::GetPrivateProfileString(where.section, where.key, fallback, file_);
    if (p.IsNode()) {
        // A default index that names no sub-node (a damaged or hand-edited file) is ignored:
        // following it would leave "." pointing nowhere.
        int32_t index = kexprop::ParseInt(text);
        if (index >= 0 && index < p.SubNodeCount())
            p.SetDefaultSubNodeIndex(index);
        return;
    }
    switch (p.GetValueType()) {
    case KEXProp::kInteger:
        p.StoreRawInt(kexprop::ParseInt(text));
        break;
    case KEXProp::kReal:
        p.StoreRawDouble(kexprop::ParseReal(text));
        break;
    case KEXProp::kText:
        p.StoreRawText(text);
        break;
    default:
        break;
    }
}
