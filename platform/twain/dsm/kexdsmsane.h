#pragma once
// The virtual DSM's SANE sources: kexsane.so loaded from the DSM's own directory through the
// device module loader, its devices listed as sources, and their frames read into TWAIN images.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/twain/dsm/kexvsource.h"
#include "platform/twain/sane/kexsanebridge.h"

namespace kexdsm {

// The SANE devices as sources (feeder: their pages come from the feeder when they have one).
// Empty, with the reason in *error, when the bridge or SANE cannot be had.
std::vector<SourceDef> SaneSources(bool feeder, std::string* error);
// Ends SANE when it was started (the manager is closing).
void SaneShutdown();

// One open SANE device and the frame being read.
class SaneScan {
public:
    SaneScan() = default;
    ~SaneScan();
    SaneScan(const SaneScan&) = delete;
    SaneScan& operator=(const SaneScan&) = delete;

    bool Open(const std::string& device, std::string* error);
    // Sets the mode, depth, resolution and source, then starts a frame: 0 begun, 1 no more
    // documents, -1 failure. A frame of unknown height is read whole first.
    int Start(int pixel_type, int depth, double dpi, bool feeder, std::string* error);
    // The next row's bytes (bytes_per_line of them); false at the end of the frame or on failure.
    bool NextRow(std::vector<uint8_t>& row);
    void Cancel();
    // The frame was read to its end; the next Start begins the feeder's next page.
    void FrameDone() { started_ = false; }
    bool Started() const { return started_; }
    const KexSaneFrame& Frame() const { return frame_; }
    int Lines() const { return lines_; }

private:
    void* handle_ = nullptr;
    KexSaneFrame frame_ {};
    int lines_ = 0;
    bool started_ = false;
    bool spooled_ = false;
    std::vector<uint8_t> spool_;
    size_t spool_pos_ = 0;
    std::vector<uint8_t> carry_;
    bool eof_ = false;
    uint64_t received_ = 0; // bytes of the frame read so far
    bool waited_ = false; // the pause before the frame's last bytes was made
};

} // namespace kexdsm
