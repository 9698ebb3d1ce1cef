#pragma once
// The configuration tree: typed properties addressed by slash paths ("/sys/cms/flags",
// "/sys/dev/monitor/./Calibrated"), bound to a bank that resolves paths, keeps a current directory
// for relative ones, and writes every change to a store and refreshes every read from it.
//
// Names compare without regard to case. The path component "." selects a node's default
// sub-node (how the current monitor or scanner branch is addressed). Every failure raises a
// KEXError with code -1.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class KEXPropBank;

class KEXProp {
public:
    enum Kind : int32_t { kSimple = 1, kChoice = 3, kNode = 4 };
    enum ValueType : int32_t { kNone = 0, kInteger = 1, kReal = 2, kText = 3 };
    using SubNodes = std::vector<std::unique_ptr<KEXProp>>;

    // Names and descriptions keep their first kNameMax characters, text values their first
    // kTextMax (the longest value the INI store reads back whole).
    static constexpr size_t kNameMax = 255;
    static constexpr size_t kTextMax = 4095;

    // Leaves: integer, real, text.
    KEXProp(int32_t tag, std::string_view name, std::string_view description, int32_t value);
    KEXProp(int32_t tag, std::string_view name, std::string_view description, double value);
    KEXProp(int32_t tag, std::string_view name, std::string_view description, std::string_view text);
    KEXProp(int32_t tag, std::string_view name, std::string_view description, const char* text)
        : KEXProp(tag, name, description, std::string_view(text))
    {
    }
    // Choice leaf: an integer between lowest and highest (inclusive); names[v] names the value v.
    // The name table is shared, never copied or freed.
    KEXProp(int32_t tag, std::string_view name, std::string_view description, int32_t lowest, int32_t highest,
        int32_t current, const char* const* choice_names);
    // Node owning the given sub-nodes, in index order; its default sub-node is the first.
    KEXProp(std::string_view name, std::string_view description, SubNodes subnodes = {});
    // Deep copy without parent, bound to the same bank.
    KEXProp(const KEXProp& other);
    KEXProp& operator=(const KEXProp&) = delete;
    virtual ~KEXProp();

    // Reads refresh the value from the bank's store first, then convert: GetInt rounds a real
    // (floor of v + 0.5) and parses a text's leading digits; GetString formats "%d" or "%f".
    // A property without a value gives 0 or "".
    int32_t GetInt();
    double GetDouble();
    std::string GetString();
    // Setters change the value type to theirs and write through to the store. On a node they
    // raise the bank's error and leave the node unchanged.
    int32_t SetInt(int32_t value);
    double SetDouble(double value);
    std::string SetString(std::string_view value);

    // Nodes.
    KEXProp& GetSubNode(int32_t index);
    KEXProp& GetDefaultSubNode();
    // Makes the sub-node of that name (ignoring case) the default; does nothing if none is.
    // Not written to the store.
    void SetDefaultSubNode(std::string_view name);
    // Stores the property at the index (index == count appends, raising the count), setting its
    // parent to this node and binding it to this node's bank.
    void AddSubNode(int32_t index, std::unique_ptr<KEXProp> property);
    // Grows the sub-node array so that the index fits: to index + 1 from empty, otherwise to
    // the smallest power of two above the index.
    void Reserve(int32_t index);
    // The first sub-node named so (ignoring case), or null.
    KEXProp* FindSubNode(std::string_view name) const;

    // "/sys/dev/monitor/default/Calibrated"; the root gives "".
    std::string GetPath() const;

    Kind GetKind() const { return kind_; }
    ValueType GetValueType() const { return type_; }
    bool IsNode() const { return kind_ == kNode; }
    int32_t Tag() const { return tag_; }
    int32_t Icon() const { return icon_; }
    const std::string& Name() const { return name_; }
    const std::string& Description() const { return description_; }
    void SetName(std::string_view name);
    void SetDescription(std::string_view description);
    KEXProp* Parent() const { return parent_; }
    KEXPropBank* Bank() const { return bank_; }
    int32_t SubNodeCount() const { return static_cast<int32_t>(subnodes_.size()); }
    int32_t DefaultSubNodeIndex() const { return default_index_; }
    void SetDefaultSubNodeIndex(int32_t index) { default_index_ = index; }
    int32_t Capacity() const { return capacity_; }
    // Choice leaves.
    int32_t Lowest() const { return lowest_; }
    int32_t Highest() const { return highest_; }
    const char* const* ChoiceNames() const { return choices_; }

    // The value as held in memory, without asking the store (for the store itself and dumps).
    int32_t RawInt() const { return ivalue_; }
    double RawDouble() const { return dvalue_; }
    const std::string& RawText() const { return svalue_; }
    // Replaces the value in memory without changing its type or writing it (the store's refresh).
    void StoreRawInt(int32_t v) { ivalue_ = v; }
    void StoreRawDouble(double v) { dvalue_ = v; }
    void StoreRawText(std::string_view v);

    // Binds this property and everything below it to the bank (depth first, in index order).
    void Bind(KEXPropBank* bank);

private:
    void Refresh();
    void WriteThrough();
    void RefuseNodeValue(ValueType type);

    KEXPropBank* bank_ = nullptr;
    KEXProp* parent_ = nullptr;
    int32_t tag_ = 0;
    Kind kind_ = kSimple;
    ValueType type_ = kNone;
    std::string description_;
    std::string name_;
    int32_t icon_ = 0;
    int32_t ivalue_ = 0;
    double dvalue_ = 0.0;
    std::string svalue_;
    int32_t lowest_ = 0;
    int32_t highest_ = 0;
    const char* const* choices_ = nullptr;
    int32_t default_index_ = 0;
    int32_t capacity_ = 0;
    SubNodes subnodes_;
};

// Abstract store of a configuration tree.
class KEXPropBank {
public:
    KEXPropBank();
    virtual ~KEXPropBank();
    KEXPropBank(const KEXPropBank&) = delete;
    KEXPropBank& operator=(const KEXPropBank&) = delete;

    // Writes the property's value to the store.
    virtual void Set(KEXProp& property) = 0;
    // Refreshes the property's value from the store.
    virtual void Get(KEXProp& property) = 0;
    // Raises if the store cannot hold this text for the property; SetString asks before it
    // changes anything, so a refused text leaves the property as it was.
    virtual void CheckText(const KEXProp& property, std::string_view text) const { }

    // An absolute path unchanged; otherwise completed with the current directory.
    std::string MakeAbsolute(std::string_view path) const;
    // The current directory becomes MakeAbsolute(path). A "." in it is resolved at each lookup.
    int ChangeDirectory(std::string_view path);
    const std::string& CurrentDirectory() const { return current_; }

    // Resolves a path (absolute, or relative to the current directory).
    KEXProp& Find(std::string_view path) const;
    // Find without the error.
    bool Exists(std::string_view path) const;

    // Makes the tree the root; the caller keeps ownership. Either may be deleted first: a bank
    // leaves its tree unbound, a root leaves its bank without a tree.
    void Attach(KEXProp& root);
    // With no root yet, the tree becomes the root (owned by the bank); otherwise it is appended
    // as the last sub-node of the node the path names. Either way the whole tree is then bound.
    void Attach(std::string_view path, std::unique_ptr<KEXProp> tree);
    KEXProp* Root() const { return root_; }

    // Copies the branch at origin to a new branch at destination, named after destination's
    // last component and carrying the description; returns the copy.
    KEXProp& CloneBranch(std::string_view destination, std::string_view description, std::string_view origin);

    // Conveniences: Find, then read or write.
    int32_t GetInt(std::string_view path) { return Find(path).GetInt(); }
    double GetDouble(std::string_view path) { return Find(path).GetDouble(); }
    std::string GetString(std::string_view path) { return Find(path).GetString(); }
    int32_t SetInt(std::string_view path, int32_t v) { return Find(path).SetInt(v); }
    double SetDouble(std::string_view path, double v) { return Find(path).SetDouble(v); }
    std::string SetString(std::string_view path, std::string_view v) { return Find(path).SetString(v); }

private:
    friend class KEXProp; // a root deleted before its bank detaches itself
    std::string current_ = "/";
    KEXProp* root_ = nullptr;
    std::unique_ptr<KEXProp> owned_root_;
};

// The bank that persists the tree in a private INI file: one section per node path, one key per
// property. Writes go to the file at once; every read is refreshed from it, with the value in
// memory as the fallback.
class KEXINIPropBank : public KEXPropBank {
public:
    // A bare file name ("KEX32.INI") lives in the configuration directory.
    explicit KEXINIPropBank(std::string file_name);
    ~KEXINIPropBank() override;
    void Set(KEXProp& property) override;
    void Get(KEXProp& property) override;
    // A line break cannot be stored in an INI line.
    void CheckText(const KEXProp& property, std::string_view text) const override;
    const std::string& FileName() const { return file_; }

private:
    std::string file_;
};

// Splits a property path at its last "/" into the INI section and key ("/sys" → "", "sys").
struct KEXPropKey {
    std::string section;
    std::string key;
};
KEXPropKey SplitPropPath(std::string_view path);
