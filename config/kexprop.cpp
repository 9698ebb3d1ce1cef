/*
 * Implements the property tree and the store-independent half of its bank. A bank turns a slash
 * path into a KEXProp by walking sub-nodes from its root; a getter on that property first lets the
 * bank refresh the value held in memory, then converts it, while a setter changes memory and
 * passes the property to the bank. Parents own their sub-nodes, whereas the links to parent and
 * bank are plain pointers, so destructors, Attach and AddSubNode keep these in step. A tree must
 * be attached before Find can resolve anything. The text helpers at the top fix the number formats
 * and parsing independently of the process locale.
 */
#include "config/kexprop.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <new>

#include "config/kexprop_pvt.h"
#include "foundation/kexerror.h"

namespace kexprop {

// Folds only A to Z, so the result doesn't depend on a locale; bytes outside ASCII must match
// exactly.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

static std::string_view SkipSpace(std::string_view s)
{
    while (!s.empty()
        && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'
            || s.front() == '\f' || s.front() == '\v'))
        s.remove_prefix(1);
    return s;
}

int32_t ParseInt(std::string_view text)
{
    // The classic atoi: leading space, a sign, the leading digits; 0 if there are none. Values
    // beyond 32 bits saturate instead of wrapping.
    std::string_view s = SkipSpace(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + (c - '0');
        // Stopping here keeps the next multiplication far inside 64 bits however many digits
        // follow, and 2^32 is already beyond both limits below. "3000000000" doesn't reach the
        // stop, but is still clamped to 2147483647.
        if (v > int64_t { 1 } << 32)
            break;
    }
    // The sign is applied before clamping because the negative range is one larger: "-2147483648"
    // comes through unchanged.
    if (negative)
        v = -v;
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

double ParseReal(std::string_view text)
{
    // The classic atof, read in the "C" locale whatever the process's locale is.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // strtod needs a terminated string, which a string_view doesn't promise. Parsing ends at the
    // first character that doesn't fit, so "1,5" gives 1.
    std::string copy(text);
    return c_locale ? strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
}

std::string FormatInt(int32_t v)
{
    // The longest result, "-2147483648", has 11 characters. to_chars adds no terminator, hence the
    // string is built from the end pointer.
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

static std::string FormatWith(double v, std::chars_format fmt, int precision)
{
    if (std::isnan(v))
        return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    // Room for the longest fixed output: a sign, 309 integer digits, the point and 6 decimals make
    // 317 characters.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, fmt, precision);
    return std::string(buf, r.ptr);
}

// Six significant digits: 0.29711 gives "0.29711", 1234567.0 gives "1.23457e+06". The INI bank
// stores reals in this form, so that is the precision a refreshed value has.
std::string FormatG(double v)
{
    return FormatWith(v, std::chars_format::general, 6);
}

// Six decimals, used by GetString: 2.4 gives "2.400000", where the stored text is "2.4".
std::string FormatF(double v)
{
    return FormatWith(v, std::chars_format::fixed, 6);
}

} // namespace kexprop

using kexprop::EqualNoCase;

static std::string Cut(std::string_view s, size_t max)
{
    return std::string(s.substr(0, max));
}

// ---- construction -------------------------------------------------------------------------

KEXProp::KEXProp(int32_t tag, std::string_view name, std::string_view description, int32_t value)
    : tag_(tag)
    , kind_(kSimple)
    , type_(kInteger)
    , description_(Cut(description, kNameMax))
    , name_(Cut(name, kNameMax))
    , ivalue_(value)
{
}

KEXProp::KEXProp(int32_t tag, std::string_view name, std::string_view description, double value)
    : tag_(tag)
    , kind_(kSimple)
    , type_(kReal)
    , description_(Cut(description, kNameMax))
    , name_(Cut(name, kNameMax))
    , dvalue_(value)
{
}

KEXProp::KEXProp(int32_t tag, std::string_view name, std::string_view description, std::string_view text)
    : tag_(tag)
    , kind_(kSimple)
    , type_(kText)
    , description_(Cut(description, kNameMax))
    , name_(Cut(name, kNameMax))
    , svalue_(Cut(text, kTextMax))
{
}

// Only the pointer to the name table is kept, so the table must outlive this leaf and its copies.
KEXProp::KEXProp(int32_t tag, std::string_view name, std::string_view description, int32_t lowest,
    int32_t highest, int32_t current, const char* const* choice_names)
    : tag_(tag)
    , kind_(kChoice)
    , type_(kInteger)
    , description_(Cut(description, kNameMax))
    , name_(Cut(name, kNameMax))
    , ivalue_(current)
    , lowest_(lowest)
    , highest_(highest)
    , choices_(choice_names)
{
}

KEXProp::KEXProp(std::string_view name, std::string_view description, SubNodes subnodes)
    : kind_(kNode)
    , type_(kNone)
    , description_(Cut(description, kNameMax))
    , name_(Cut(name, kNameMax))
{
    // Reserving for the count itself leaves one spare place: five sub-nodes give a capacity of 6,
    // and the additions below never regrow the array. Null entries are skipped, so later sub-nodes
    // move down an index.
    Reserve(static_cast<int32_t>(subnodes.size()));
    for (auto& p : subnodes)
        if (p)
            AddSubNode(SubNodeCount(), std::move(p));
}

// Copies what is in memory without asking the store. parent_ stays null until AddSubNode sets it,
// so until then GetPath on the copy starts at its own name.
KEXProp::KEXProp(const KEXProp& other)
    : bank_(other.bank_)
    , tag_(other.tag_)
    , kind_(other.kind_)
    , type_(other.type_)
    , description_(other.description_)
    , name_(other.name_)
    , icon_(other.icon_)
{
    switch (kind_) {
    case kSimple:
        // Just the field matching the current type is taken over; the others keep their zero or
        // empty defaults.
        if (type_ == kInteger)
            ivalue_ = other.ivalue_;
        else if (type_ == kReal)
            dvalue_ = other.dvalue_;
        else if (type_ == kText)
            svalue_ = other.svalue_;
        break;
    case kChoice:
        ivalue_ = other.ivalue_;
        lowest_ = other.lowest_;
        highest_ = other.highest_;
        choices_ = other.choices_;
        break;
    case kNode:
        // The copy's default sub-node starts at the first, as a freshly built node's does.
        for (const auto& sub : other.subnodes_)
            AddSubNode(SubNodeCount(), std::make_unique<KEXProp>(*sub));
        break;
    }
}

KEXProp::~KEXProp()
{
    // Only a parentless property can be the root. A tree that has been replaced as root fails the
    // last test and leaves the new root in place.
    if (!parent_ && bank_ && bank_->root_ == this)
        bank_->root_ = nullptr;
}

// Changes memory only. The INI section and key are derived from the path, so later reads and
// writes of this property, and of everything below it, use the new name.
void KEXProp::SetName(std::string_view name)
{
    name_ = Cut(name, kNameMax);
}

void KEXProp::SetDescription(std::string_view description)
{
    description_ = Cut(description, kNameMax);
}

void KEXProp::StoreRawText(std::string_view v)
{
    svalue_ = Cut(v, kTextMax);
}

void KEXProp::Bind(KEXPropBank* bank)
{
    bank_ = bank;
    for (auto& sub : subnodes_)
        sub->Bind(bank);
}

// ---- values -------------------------------------------------------------------------------

void KEXProp::Refresh()
{
    if (bank_)
        bank_->Get(*this);
}

int32_t KEXProp::GetInt()
{
    // On a node the result is 0, but the refresh still matters: it is where the INI bank takes
    // over a stored default index.
    Refresh();
    switch (type_) {
    case kInteger:
        return ivalue_;
    case kReal: {
        // Halves round upwards: 2.5 gives 3, while -2.5 gives -2.
        double r = std::floor(dvalue_ + 0.5);
        // NaN and values outside 32 bits must be sorted out before the cast, whose result would be
        // undefined for them. Infinities end at the limits.
        if (std::isnan(r))
            return 0;
        if (r >= 2147483647.0)
            return std::numeric_limits<int32_t>::max();
        if (r <= -2147483648.0)
            return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(r);
    }
    case kText:
        return kexprop::ParseInt(svalue_);
    default:
        return 0;
    }
}

double KEXProp::GetDouble()
{
    Refresh();
    switch (type_) {
    case kInteger:
        return ivalue_;
    case kReal:
        return dvalue_;
    case kText:
        return kexprop::ParseReal(svalue_);
    default:
        return 0.0;
    }
}

std::string KEXProp::GetString()
{
    Refresh();
    switch (type_) {
    case kInteger:
        return kexprop::FormatInt(ivalue_);
    case kReal:
        return kexprop::FormatF(dvalue_);
    case kText:
        return svalue_;
    default:
        return {};
    }
}

void KEXProp::WriteThrough()
{
    // The bank reads type and raw value back from this property, so setters must assign both
    // before calling here. An unbound property simply keeps its value in memory.
    if (bank_)
        bank_->Set(*this);
}

// A node never holds a value: the store refuses it (with its own message), and the node is
// left as it was rather than carrying a value type that would make every later write fail.
void KEXProp::RefuseNodeValue(ValueType type)
{
    ValueType old = type_;
    // The INI bank recognises the misuse by a node whose value type isn't kNone, so the type is
    // set just for the call and put back on both ways out. Without a bank nothing raises.
    type_ = type;
    try {
        WriteThrough();
    } catch (...) {
        type_ = old;
        throw;
    }
    type_ = old;
}

int32_t KEXProp::SetInt(int32_t value)
{
    if (IsNode()) {
        RefuseNodeValue(kInteger);
        return value;
    }
    ivalue_ = value;
    type_ = kInteger;
    WriteThrough();
    return value;
}

double KEXProp::SetDouble(double value)
{
    if (IsNode()) {
        RefuseNodeValue(kReal);
        return value;
    }
    dvalue_ = value;
    type_ = kReal;
    WriteThrough();
    return value;
}

std::string KEXProp::SetString(std::string_view value)
{
    if (IsNode()) {
        RefuseNodeValue(kText);
        return std::string(value);
    }
    // Cut before checking, so a line break beyond the first kTextMax characters doesn't cause a
    // refusal.
    std::string_view kept = value.substr(0, kTextMax);
    if (bank_)
        bank_->CheckText(*this, kept);
    svalue_ = std::string(kept);
    type_ = kText;
    WriteThrough();
    // Returns the caller's whole text, even when a shortened one was kept.
    return std::string(value);
}

// ---- sub-nodes ----------------------------------------------------------------------------

KEXProp& KEXProp::GetSubNode(int32_t index)
{
    if (kind_ != kNode)
        KEX_RAISE(-1, "GetSubNode: This is a leaf, not a node!");
    if (index < 0 || index >= SubNodeCount())
        KEX_RAISE(-1, "GetSubNode: node %d is out of range (node has %d nodes)", index, SubNodeCount());
    return *subnodes_[static_cast<size_t>(index)];
}

// Uses the index in memory without a refresh. On a node without sub-nodes, index 0 is out of range
// and GetSubNode raises.
KEXProp& KEXProp::GetDefaultSubNode()
{
    return GetSubNode(default_index_);
}

void KEXProp::SetDefaultSubNode(std::string_view name)
{
    if (kind_ != kNode)
        KEX_RAISE(-1, "SetDefaultSubNode: This is a leaf, not a node!");
    for (size_t i = 0; i < subnodes_.size(); ++i) {
        if (EqualNoCase(subnodes_[i]->name_, name)) {
            default_index_ = static_cast<int32_t>(i);
            return;
        }
    }
}

KEXProp* KEXProp::FindSubNode(std::string_view name) const
{
    for (const auto& sub : subnodes_)
        if (EqualNoCase(sub->name_, name))
            return sub.get();
    return nullptr;
}

void KEXProp::Reserve(int32_t index)
{
    if (index < capacity_)
        return;
    // The limit keeps the doubling below within int32_t: the largest accepted index, 2^30 - 1,
    // grows to exactly 2^30.
    if (index < 0 || index >= (1 << 30))
        KEX_RAISE_OOM("KEXProp: Out of memory");
    int32_t grown;
    if (capacity_ == 0) {
        grown = index + 1;
    } else {
        // With a capacity of 6, index 6 tries 2, 4 and 8 and settles on 8.
        grown = 2;
        while (grown <= index)
            grown *= 2;
    }
    try {
        subnodes_.reserve(static_cast<size_t>(grown));
    } catch (const std::bad_alloc&) {
        KEX_RAISE_OOM("KEXProp: Out of memory");
    }
    // Recorded only once the reservation has succeeded, so a failure leaves the old capacity
    // standing.
    capacity_ = grown;
}

// An index below the count replaces that sub-node and destroys the old branch, so references into
// it become invalid. Names aren't compared with those already present; among equal names
// FindSubNode returns the first.
void KEXProp::AddSubNode(int32_t index, std::unique_ptr<KEXProp> property)
{
    if (kind_ != kNode)
        KEX_RAISE(-1, "AddSubNode: This is a leaf, not a node!");
    if (!property)
        return;
    if (index < 0 || index > SubNodeCount())
        KEX_RAISE(-1, "AddSubNode: node %d is out of range (node has %d nodes)", index, SubNodeCount());
    // Grows before linking anything, so running out of memory leaves this node's list as it was.
    Reserve(index);
    property->parent_ = this;
    property->Bind(bank_);
    if (index == SubNodeCount())
        subnodes_.push_back(std::move(property));
    else
        subnodes_[static_cast<size_t>(index)] = std::move(property);
}

std::string KEXProp::GetPath() const
{
    // Builds from the root downwards. An empty name adds no component, which is why paths begin
    // with "/sys" and not "//sys".
    std::string path = parent_ ? parent_->GetPath() : std::string();
    if (!name_.empty()) {
        path += '/';
        path += name_;
    }
    return path;
}

// ---- the bank -----------------------------------------------------------------------------

KEXPropBank::KEXPropBank() = default;

// This body runs before owned_root_ is freed, so a tree owned by the bank is unbound too and its
// destructor no longer looks at the bank.
KEXPropBank::~KEXPropBank()
{
    // The tree usually outlives its bank (its owner deletes the bank first): leave it unbound
    // so that nothing reaches the deleted bank.
    if (root_ && root_->Bank() == this)
        root_->Bind(nullptr);
}

// With "/sys/cms" current, "flags" becomes "/sys/cms/flags". An empty path yields "/sys/cms/",
// which Find treats like "/sys/cms". ".." has no special meaning and is looked up as a name.
std::string KEXPropBank::MakeAbsolute(std::string_view path) const
{
    if (!path.empty() && path.front() == '/')
        return std::string(path);
    std::string abs = current_;
    if (abs.empty() || abs.back() != '/')
        abs += '/';
    abs.append(path);
    return abs;
}

int KEXPropBank::ChangeDirectory(std::string_view path)
{
    // The target isn't looked up here; a directory that doesn't exist shows at the next relative
    // Find.
    current_ = MakeAbsolute(path);
    return 1;
}

KEXProp& KEXPropBank::Find(std::string_view path) const
{
    std::string shown(path);
    if (!root_)
        KEX_RAISE(-1, "No tree attached on prop '%s'", shown.c_str());
    if ((path.empty() || path.front() != '/') && current_.empty())
        KEX_RAISE(-1, "No current directory on '%s'", shown.c_str());
    std::string abs = MakeAbsolute(path);

    KEXProp* at = root_;
    // The loop cuts views out of abs, which must stay alive and unchanged until it ends.
    std::string_view rest(abs);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        // Leading, doubled and trailing slashes give empty parts, so "/" is the root itself.
        if (part.empty())
            continue;
        // Tested only when another component follows, so "/sys/cms/flags/" still finds the leaf.
        if (!at->IsNode())
            KEX_RAISE(-1, "Property '%s' is not a node", at->Name().c_str());
        KEXProp* next;
        if (part == ".") {
            // A node without sub-nodes, or with a default index from a damaged store, has no
            // default to move to.
            int32_t d = at->DefaultSubNodeIndex();
            next = (d >= 0 && d < at->SubNodeCount()) ? &at->GetSubNode(d) : nullptr;
        } else {
            next = at->FindSubNode(part);
        }
        if (!next)
            KEX_RAISE(-1, "Property '%s' not found", shown.c_str());
        at = next;
    }
    return *at;
}

bool KEXPropBank::Exists(std::string_view path) const
{
    // False also covers a bank without a tree and a path that leads through a leaf.
    try {
        Find(path);
        return true;
    } catch (const KEXError&) {
        return false;
    }
}

void KEXPropBank::Attach(KEXProp& root)
{
    // root_ must change before the owned tree is freed: that tree's destructor clears root_ if it
    // still points to it, which would lose the new root.
    root_ = &root;
    owned_root_.reset();
    root_->Bind(this);
}

void KEXPropBank::Attach(std::string_view path, std::unique_ptr<KEXProp> tree)
{
    if (!tree)
        return;
    // The first tree becomes the root whatever the path says; the path counts only from the second
    // call on.
    if (!root_) {
        owned_root_ = std::move(tree);
        root_ = owned_root_.get();
    } else {
        KEXProp& base = Find(path);
        base.AddSubNode(base.SubNodeCount(), std::move(tree));
    }
    root_->Bind(this);
}

KEXProp& KEXPropBank::CloneBranch(
    std::string_view destination, std::string_view description, std::string_view origin)
{
    KEXProp& source = Find(origin);
    std::string dest = MakeAbsolute(destination);
    if (Exists(dest))
        KEX_RAISE(-1, "CloneBranch: Destination '%s' already exists", std::string(destination).c_str());
    // Trailing slashes name the same destination.
    while (dest.size() > 1 && dest.back() == '/')
        dest.pop_back();
    // "/usr/a" splits into "/usr" and "a". For "/a" the base is empty and stands for the root.
    size_t slash = dest.find_last_of('/');
    std::string base_path = dest.substr(0, slash);
    std::string name = dest.substr(slash + 1);
    KEXProp& base = Find(base_path.empty() ? std::string("/") : base_path);
    if (!base.IsNode())
        KEX_RAISE(-1, "CloneBranch: Destination base '%s' is not a node", base_path.c_str());
    // "." gets this far when the base has no default sub-node; it is refused because a branch of
    // that name could never be addressed.
    if (name.empty() || name == ".")
        KEX_RAISE(-1, "CloneBranch: Destination '%s' already exists", std::string(destination).c_str());
    // The copy is complete before it is attached, so a branch can be cloned to a place below
    // itself. Nothing is written to the store here.
    auto copy = std::make_unique<KEXProp>(source);
    copy->SetName(name);
    copy->SetDescription(description);
    // Moving the unique_ptr doesn't move the property, so this reference stays valid after
    // AddSubNode.
    KEXProp& result = *copy;
    base.AddSubNode(base.SubNodeCount(), std::move(copy));
    return result;
}

// ---- the INI bank -------------------------------------------------------------------------

KEXPropKey SplitPropPath(std::string_view path)
{
    // "/sys/cms/flags" gives section "/sys/cms" and key "flags"; text without a slash becomes the
    // key alone.
    size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos)
        return { std::string(), std::string(path) };
    return { std::string(path.substr(0, slash)), std::string(path.substr(slash + 1)) };
}
