// The scanner service: sources, their settings nodes and acquisition into TIFF files.
#include "devices/kextwain.h"

#include <cctype>
#include <cstring>

#include "config/kexprop.h"
#include "devices/twtiff.h"
#include "foundation/kexerror.h"
#include "platform/dlg/kexctl.h"
#include "platform/win/kexwin.h"

using namespace twain;

namespace {
// Not an owning pointer. The destructor clears it only while it still names the object being
// destroyed, so a newer scanner registered in the meantime stays current.
KEXScanner* g_scanner = nullptr;
constexpr const char* kScannerBranch = "/sys/dev/scanner";

// TWAIN identity strings sit in fixed-size arrays; bounding the length by the array size keeps the
// read inside the field even when no terminator fits.
std::string Text(const char* s, size_t n)
{
    return std::string(s, strnlen(s, n));
}
} // namespace

KEXScanner* CurrentScanner()
{
    return g_scanner;
}

void SetCurrentScanner(KEXScanner* scanner)
{
    g_scanner = scanner;
}

KEXScanner::KEXScanner(KEXPropBank* bank, uint32_t parent_window, const std::string& version_text,
    const std::string& manufacturer, const std::string& product_name, const std::string& product_family,
    int version_number, int language, int country)
    : bank_(bank)
    , parent_(parent_window)
{
    // The proxy has to exist before the manager is built, because Window() hands its handle to the
    // manager, and Window() prefers the proxy over the parent.
    if (!parent_window) {
        kexplat::InitCommonControls();
        proxy_ = kexplat::CreateWindowEx(0, "STATIC", "Acquire hidden proxy", kexplat::WS_POPUP,
            kexplat::CW_USEDEFAULT, kexplat::CW_USEDEFAULT, kexplat::CW_USEDEFAULT, kexplat::CW_USEDEFAULT, 0,
            0, 0, nullptr);
    }
    try {
        manager_ = std::make_unique<TWSourceManager>(Window(), version_text, manufacturer, product_name,
            product_family, version_number, language, country);
        manager_->EnumerateSources();
        // Without a bank the scanner can still list sources; SelectSourceNode would raise, so it
        // is skipped.
        if (bank_)
            SelectSourceNode();
    } catch (...) {
        // A constructor that throws never reaches the destructor, so the proxy window must be
        // released here, after the manager that was given its handle.
        manager_.reset();
        if (proxy_)
            kexplat::DestroyWindow(proxy_);
        throw;
    }
}

KEXScanner::~KEXScanner()
{
    if (g_scanner == this)
        g_scanner = nullptr;
    // Reset by hand because members are destroyed only after the destructor body, which would be
    // too late: the window would go before the manager using it.
    manager_.reset();
    if (proxy_)
        kexplat::DestroyWindow(proxy_);
}

int KEXScanner::SourceCount() const
{
    return manager_->SourceCount();
}

std::string KEXScanner::SourceName(int i) const
{
    if (i < 0 || i >= SourceCount())
        return {};
    const TW_IDENTITY& id = manager_->SourceIdentity(i);
    return Text(id.ProductName, sizeof id.ProductName);
}

int KEXScanner::DefaultSourceIndex()
{
    return manager_->DefaultSourceIndex();
}

std::string KEXScanner::SourceDescription(int i) const
{
    if (i < 0 || i >= SourceCount())
        return {};
    const TW_IDENTITY& id = manager_->SourceIdentity(i);
    return KexFormat(
        "\r\n%s\r\nVersi\xc3\xb3n: %d.%d [%s]\r\nTWAIN soportado %d.%d\r\nFabricante: %s\r\nFamilia: %s",
        Text(id.ProductName, sizeof id.ProductName).c_str(), id.Version.MajorNum, id.Version.MinorNum,
        Text(id.Version.Info, sizeof id.Version.Info).c_str(), id.ProtocolMajor, id.ProtocolMinor,
        Text(id.Manufacturer, sizeof id.Manufacturer).c_str(),
        Text(id.ProductFamily, sizeof id.ProductFamily).c_str());
}

void KEXScanner::SelectDefaultSource(int i)
{
    try {
        // The order matters: SelectSourceNode asks the manager for the default index, so the new
        // source must already be set for its node to be chosen.
        manager_->SetDefaultSource(i);
        SelectSourceNode();
    } catch (...) {
    }
}

std::string KEXScanner::NodeName(const std::string& product)
{
    std::string name = product;
    // Works byte by byte, so "Scan 3.0/A" becomes "Scan 3_0_A" and a two-byte UTF-8 letter becomes
    // two underscores. A slash in a product name therefore cannot split the settings path.
    for (char& c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) && u < 0x80) && c != ' ' && c != '_' && c != '-')
            c = '_';
    }
    for (char& c : name) {
        if (c != '.')
            break;
        c = '_';
    }
    // Compared without regard to case: "Default" becomes "_Default" and an empty name "_".
    // Otherwise a source could take the template node as its own.
    if (name.empty() || strcasecmp(name.c_str(), "default") == 0)
        name = "_" + name;
    return name;
}

void KEXScanner::SelectSourceNode()
{
    if (!bank_)
        KEX_RAISE(-1, "SelectSourceNode: Profile not opened");
    int index = DefaultSourceIndex();
    // The calls below that pass a bare node name rely on this being the current directory.
    bank_->ChangeDirectory(kScannerBranch);
    KEXProp& branch = bank_->Find(kScannerBranch);
    if (index < 0) {
        // No current source: the template is selected, and nothing may write into it.
        node_.clear();
        branch.SetDefaultSubNode("default");
        bank_->ChangeDirectory("default");
        return;
    }
    std::string name = NodeName(SourceName(index));
    // Cloned only when missing, so settings already stored for this source survive later
    // selections.
    if (!bank_->Exists(name))
        bank_->CloneBranch(name, name, "default");
    branch.SetDefaultSubNode(name);
    bank_->ChangeDirectory(name);
    // Assigned last: if a bank call above throws, the previous node name is kept.
    node_ = name;
}

int32_t KEXScanner::GetFromProfile(const std::string& path)
{
    if (!bank_)
        KEX_RAISE(-1, "GetFromProfile: Profile not opened");
    return bank_->Find(path).GetInt();
}

std::string KEXScanner::GetFromProfileC(const std::string& path)
{
    if (!bank_)
        KEX_RAISE(-1, "GetFromProfileC: Profile not opened");
    return bank_->Find(path).GetString();
}

void KEXScanner::PutToProfile(const std::string& path, int32_t value)
{
    if (!bank_)
        KEX_RAISE(-1, "Put to Profile: Profile not opened");
    bank_->Find(path).SetInt(value);
}

bool KEXScanner::CanScan()
{
    if (SourceCount() < 1 || !bank_)
        return false;
    // Selecting again makes "/./" address the source that is current now, not the one selected
    // earlier. An empty node means the template is selected, and its ProfilingStage must not
    // count.
    SelectSourceNode();
    if (node_.empty())
        return false;
    return GetFromProfile("/sys/dev/scanner/./SupportedCaps/ProfilingStage") == -1;
}

// Each return gives 1, also the early ones, which merely skip settings the source was found not to
// support; Acquire starts the transfer only on 1.
int KEXScanner::ConfigurePixelTypes(TWSource& source)
{
    source.SetTransferMechanism(GetFromProfile("/sys/dev/scanner/./CurrentTransferMode"));
    if (GetFromProfile("/sys/dev/scanner/./SupportedCaps/CanRestrictPixelTypeSet") == 0)
        return 1;
    uint32_t mask = uint32_t(GetFromProfile("/sys/dev/scanner/./SupportedCaps/SupportedPixelTypes"));
    source.RestrictPixelTypes(mask);
    if (GetFromProfile("/sys/dev/scanner/./SupportedCaps/CanSetDefaultPixeltype") == 0)
        return 1;
    // Bit n of the mask stands for pixel type n: 0x5 covers TWPT_BW (0) and TWPT_RGB (2). In
    // TWAIN, depths and compressions depend on the current pixel type, so the type is set first in
    // each block.
    if (mask & (1u << TWPT_BW)) {
        source.SetPixelType(TWPT_BW);
        source.SetBitDepths(0x2);
        source.SetCompressions(0x13F);
    }
    if (mask & (1u << TWPT_RGB)) {
        source.SetPixelType(TWPT_RGB);
        source.SetBitDepths(0x10100);
        source.SetCompressions(0xC3);
    }
    if (mask & (1u << TWPT_CMYK)) {
        source.SetPixelType(TWPT_CMYK);
        source.SetBitDepths(0x10100);
        source.SetCompressions(0xC3);
    }
    return 1;
}

int KEXScanner::Acquire(const std::string& file_name, bool multi)
{
    // A failure reported from here carries a system code only when a call made here set it.
    kexplat::SetLastError(0);
    if (!bank_)
        KEX_RAISE(-1, "GetFromProfile: Profile not opened");
    bank_->ChangeDirectory("/sys/dev/scanner/./");
    int index = DefaultSourceIndex();
    if (index < 0)
        KEX_RAISE(-1, "Acquire: No source selected");
    // CanScan also selects the source's node, so the settings read below belong to this source.
    // The index was tested earlier to give a missing source its own message.
    if (!CanScan())
        KEX_RAISE(-1, "Source is not profiled");
    // A name the sink would have to cut names another file.
    if (file_name.empty() || file_name.size() > 259)
        KEX_RAISE(-1, "Acquire: file name of %zu characters refused", file_name.size());
    std::unique_ptr<TWSource> source = manager_->CreateSource(index);
    if (!source)
        KEX_RAISE(-1, "Acquire: No source selected");
    // ConfigurePixelTypes reads the same setting for the source, so sink and source agree on the
    // transfer mode.
    int mode = GetFromProfile("/sys/dev/scanner/./CurrentTransferMode");
    std::string profile;
    // The profile name stays empty for every other ColorMethod.
    if (GetFromProfile("/sys/dev/scanner/./ColorMethod") == 1)
        profile = GetFromProfileC("/sys/dev/scanner/./Profile");
    int level = GetFromProfile("/sys/desktop/compressionLevel");
    const TW_IDENTITY& id = source->Identity();
    try {
        // Declared after the source, so it goes first: an incomplete file is discarded before
        // the source is closed, however the acquisition ends.
        TWTiffSink sink(file_name, multi, mode, level, profile, Text(id.Manufacturer, sizeof id.Manufacturer),
            Text(id.ProductName, sizeof id.ProductName));
        // Maps the stored choice to a TWAIN pixel type, with -1 for no choice: stored 0 gives -1,
        // 1 gives 0 and 3 gives 2. Type 3 has no entry, so from 4 on the values coincide. A stored
        // value outside 0 to 7 also gives -1.
        static constexpr int kPixelTypes[] = { -1, 0, 1, 2, 4, 5, 6, 7 };
        sink.pixel_type = -1;
        if (GetFromProfile("/sys/dev/scanner/./SupportedCaps/CanSetDefaultPixeltype")) {
            int v = GetFromProfile("/sys/dev/scanner/./DefaultPixelType");
            sink.pixel_type = v >= 0 && v <= 7 ? kPixelTypes[v] : -1;
        }
        // ImageCount is used only if the source was found to accept a transfer count; otherwise
        // the sink gets 0.
        sink.transfer_count = GetFromProfile("/sys/dev/scanner/./SupportedCaps/xfercountUseable")
            ? GetFromProfile("/sys/desktop/ImageCount")
            : 0;
        // Capabilities can be negotiated only on an open source, so this precedes
        // ConfigurePixelTypes.
        source->Open();
        int result = 0;
        if (ConfigurePixelTypes(*source) == 1)
            result = source->Acquire(&sink, multi);
        return result;
    } catch (const TWException& e) {
        // The source's condition says what failed; a system code left by an earlier call does not.
        kexplat::SetLastError(0);
        // Unwinding has already destroyed the sink here, while the source, declared outside the
        // try block, still exists. Only TWException is translated; other exceptions leave
        // unchanged.
        KEX_RAISE(-1, "TWAIN reported exception: %s %s", e.Message().c_str(), e.ConditionName());
    }
}
