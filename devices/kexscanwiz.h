#pragma once
// The scanner capability wizard ("Scanner calibration wizard"): it explores the current source
// once (capabilities, transfer modes, transfer count, units, user-interface control, pixel types,
// hardware compression, 16-bit depths, indicators), stores what it found under
// "/sys/dev/scanner/./SupportedCaps/", runs a few test scans without the source's interface and
// only then marks the source usable (ProfilingStage -1). Every step goes to the status line and to
// the log "QORERROR.TXT" in the configuration directory.
#include <cstdint>
#include <string>

#include "platform/win/kexwin.h"

class KEXScanner;
class TWSource;

class KEXScannerWizard {
public:
    explicit KEXScannerWizard(KEXScanner& scanner);

    // The wizard frame's result (1 after Finish, 0 after a cancel or a refusal).
    int Run(uint32_t owner);
    // 1 when the exploration ran to its end; status texts go to the status line of `page`.
    int Explore(kexplat::HWND page);
    // Probes the chosen transfer mode; returns 1. Afterwards ProbesRun / ProbesCompleted tell how
    // many test scans there were and how many delivered an image.
    int TestScans(kexplat::HWND owner);
    bool Probe(TWSource& source, int mode, int pixel_type, int bits_per_pixel, int compression);

    int ProbesRun() const { return probes_run_; }
    int ProbesCompleted() const { return probes_completed_; }
    // What the finish page says.
    std::string Summary() const;
    void Status(kexplat::HWND page, const std::string& text);
    void Progress(kexplat::HWND page, int step);
    static std::string LogPath();

private:
    void Log(const std::string& text);
    int SingleCapTest(uint16_t cap, int first, int second);
    int UnitsTest();
    void PixelTypeTest(kexplat::HWND page, int* types, int* restrict, int* settable);
    int CompressionTest(TWSource& source, int types, int mode);
    int DepthTest(TWSource& source, int types, int mode);

    KEXScanner& scanner_;
    int probes_run_ = 0, probes_completed_ = 0;
    bool tested_ = false;
};

// The wizard's pages, its animation (7000) and the strings it shows, in the library's module.
void AddScannerWizardResources(kexplat::HINSTANCE module);
// The library's module instance ("KEXSYS.DLL"), registered on first use.
kexplat::HINSTANCE DevicesModule();
