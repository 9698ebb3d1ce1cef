#pragma once
// KEXScanner: the library's scanner service over the TWAIN layer. It owns the DSM connection and
// the list of sources, keeps one settings branch per source under "/sys/dev/scanner" (created from
// the node "default" on first use; the current source's node is the default sub-node, so
// "/sys/dev/scanner/./" addresses it) and acquires images from the current source into a TIFF
// file through TWTiffSink.
#include <cstdint>
#include <memory>
#include <string>

#include "devices/kextwlayer.h"

class KEXPropBank;

class KEXScanner {
public:
    // Without a parent window a hidden proxy window is made ("STATIC", "Acquire hidden proxy").
    // TWAIN failures leave as TWException.
    KEXScanner(KEXPropBank* bank, uint32_t parent_window, const std::string& version_text,
        const std::string& manufacturer, const std::string& product_name, const std::string& product_family,
        int version_number, int language, int country);
    ~KEXScanner();
    KEXScanner(const KEXScanner&) = delete;
    KEXScanner& operator=(const KEXScanner&) = delete;

    int SourceCount() const;
    std::string SourceName(int i) const;
    int DefaultSourceIndex();
    std::string SourceDescription(int i) const;
    // SetDefaultSource, then SelectSourceNode; failures are dropped.
    void SelectDefaultSource(int i);
    // Selects (and creates from "default" on first use) the current source's settings node; with
    // no current source, the node "default" itself, which nothing then writes.
    void SelectSourceNode();
    // The settings node of a product name: every character outside [A-Za-z0-9 _-], and leading
    // dots, become "_"; a name that would be "default" (or nothing) gets a "_" in front.
    static std::string NodeName(const std::string& product_name);

    int32_t GetFromProfile(const std::string& path);
    std::string GetFromProfileC(const std::string& path);
    void PutToProfile(const std::string& path, int32_t value);

    // A source is listed, selected, and the capability wizard has explored it.
    bool CanScan();
    int ConfigurePixelTypes(TWSource& source);
    // 1 when every image arrived (the file then holds them after its earlier pages), 0 when a
    // transfer failed or the source refused (the file is as it was), -1 when the user closed the
    // source without scanning.
    int Acquire(const std::string& file_name, bool multi);

    // The capability wizard; its result, or 0 when there is nothing to explore.
    int RunScannerWizard(uint32_t owner_window);

    TWSourceManager& Manager() { return *manager_; }
    KEXPropBank* Bank() const { return bank_; }
    uint32_t Window() const { return proxy_ ? proxy_ : parent_; }
    // The current source's node, or "" when there is none ("default" is then selected).
    const std::string& CurrentNode() const { return node_; }

private:
    KEXPropBank* bank_;
    uint32_t parent_ = 0;
    uint32_t proxy_ = 0;
    std::unique_ptr<TWSourceManager> manager_;
    std::string node_;
};

// The scanner the system object made ("INITTWAIN"), or null.
KEXScanner* CurrentScanner();
void SetCurrentScanner(KEXScanner* scanner);
