#pragma once
// Pictures the right way up: the tool reads every page as its rows are stored (the library's
// reader takes orientations 1 and 4 only) and turns it by the orientation its file states
// (TIFF tag or EXIF, 1 to 8). `kex convert --auto-orient` turns what it writes; `kex print` and
// `kex view` show every page upright through the opener below.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/keximage.h"

class KEXPipe;
class KEXPropBank;

namespace kexcli {

// The whole page, top row first, in its row type.
std::vector<uint8_t> TopDownRows(KEXPipe& pipe, size_t* row_bytes);
// Stores rows given top row first into the pipe.
void StoreTopDown(KEXPipe& pipe, const std::vector<uint8_t>& all, size_t row_bytes);

// The page turned the right way up by its orientation (2 to 8, as TIFF and EXIF number them).
std::unique_ptr<KEXPipe> Orient(KEXPipe& src, uint16_t orientation);

// The image file with every page the right way up (pages of orientation 1 as they are); null
// for a file that cannot be opened or is not an image file, as OpenImageFile.
std::unique_ptr<KEXImageFile> OpenUpright(KEXPropBank* owner, const std::string& path);

// While it lives, every file the library opens by name (the viewer's, the printer's) is opened
// by OpenUpright.
class UprightFiles {
public:
    UprightFiles();
    ~UprightFiles();
    UprightFiles(const UprightFiles&) = delete;
    UprightFiles& operator=(const UprightFiles&) = delete;

private:
    KEXImageFileOpener previous_;
};

} // namespace kexcli
