#pragma once
// Helpers of the printing tests: small TIFF files, test profiles made with lcms2, and printed
// PDF pages read back through pdftoppm.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/kexgdi.h"

namespace printtest {

// An 8-bit TIFF of `samples` channels (1 grey, 3 RGB, 4 CMYK) from top-down interleaved pixels,
// with an embedded ICC profile when given.
void WriteTiff(const std::filesystem::path& path, int width, int height, int samples,
    const std::vector<uint8_t>& pixels, const std::vector<uint8_t>& icc = {});
// A chart of patches of `size` pixels: colours[row][column] as samples.
std::vector<uint8_t> Chart(
    const std::vector<std::vector<std::vector<uint8_t>>>& colours, int size, int samples);

// Profiles written as files. An RGB display profile with sRGB's curves whose red and blue
// primaries are exchanged: sRGB red is (0, 0, 255) in it.
void WriteSwapProfile(const std::filesystem::path& path);
// An RGB output profile whose perceptual table is sRGB's and whose relative colorimetric table
// exchanges red and blue.
void WriteIntentProfile(const std::filesystem::path& path);
// lcms2's conversion of 8-bit pixels between two profiles (files, or "" for sRGB).
std::vector<uint8_t> Convert(const std::string& from, uint32_t from_format, const std::string& to,
    const std::vector<uint8_t>& pixels, int intent = 0);
std::vector<uint8_t> ConvertFromProfileBytes(const std::vector<uint8_t>& from, uint32_t from_format,
    const std::string& to, const std::vector<uint8_t>& pixels, int intent = 0);

// Renders page `page` of a PDF at `dpi` with pdftoppm into a picture; false when it fails.
bool RenderPdf(const std::filesystem::path& pdf, int dpi, kexplat::Picture* picture, int page = 1);
// Runs a shell command; its exit status.
int Run(const std::string& command);
// The standard output of a shell command.
std::string Capture(const std::string& command);
// A path quoted for the shell.
std::string Quote(const std::string& text);
// The PDF files of a directory, sorted.
std::vector<std::filesystem::path> PdfFiles(const std::filesystem::path& dir);

// Channels of a picture's pixel.
inline int R(uint32_t p)
{
    return int((p >> 16) & 0xFF);
}
inline int G(uint32_t p)
{
    return int((p >> 8) & 0xFF);
}
inline int B(uint32_t p)
{
    return int(p & 0xFF);
}

} // namespace printtest
