#pragma once
// KEXTiffSaveSession: pages of image files (or pipes) saved together into one new TIFF file.
//
// Every page goes through one open KEXTiffWriter, so a save of n pages writes each page once
// (appending page by page would copy the growing file at every page). The file is written
// under the first free safe temporary name beside the target (".~%02x", created exclusively)
// and one checked rename(2) puts it in place at Commit; a session that fails or is dropped
// before Commit leaves the target as it was and removes its temporary file.
//
//     KEXTiffSaveSession save(bank, "out.tif");   // raises when no safe name is free
//     save.AddFilePage(*file, 2);
//     save.AddPipe(pipe, profile_bytes);
//     save.Commit();                               // false when no page was added
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/kextiffwriter.h"

class KEXImageFile;
class KEXPipe;
class KEXPropBank;

class KEXTiffSaveSession {
public:
    // The compression and the other write settings come from the property tree (may be null).
    // Raises "Couldn't guess a safe name for '%s'" when all 256 safe temporary names beside the
    // target are taken. Nothing is created until the first page arrives. `expected_bytes` is
    // what the pages will hold uncompressed (above 3 GiB the file is BigTIFF).
    KEXTiffSaveSession(KEXPropBank* owner, std::string target, uint64_t expected_bytes = 0);
    ~KEXTiffSaveSession();
    KEXTiffSaveSession(const KEXTiffSaveSession&) = delete;
    KEXTiffSaveSession& operator=(const KEXTiffSaveSession&) = delete;

    // Page `page` (1-based) of an open image file, with its embedded profile and alpha kind.
    void AddFilePage(KEXImageFile& file, int page);
    // A pipe (an in-memory page), with the profile bytes to embed (empty: none).
    void AddPipe(KEXPipe& pipe, const std::vector<uint8_t>& icc_profile = {});
    // Puts the file in place of the target. False, with nothing touched, when no page was added.
    bool Commit();

    int Pages() const { return pages_; }
    const std::string& Target() const { return target_; }

private:
    void Write(KEXPipe& pipe, KEXTiffWriteOptions options);

    KEXPropBank* owner_;
    std::string target_;
    uint64_t expected_bytes_;
    std::unique_ptr<KEXTiffWriter> writer_;
    int pages_ = 0;
};

// Bytes of pixel data of a pipe (bytes per row x rows, 64 bits): what the display mode and the
// BigTIFF decision are taken on.
uint64_t PipeDataBytes(const KEXPipe& pipe);
