#pragma once
// Internals of the property tree shared by its source files and tests.
#include <cstdint>
#include <string>
#include <string_view>

namespace kexprop {

// ASCII case-insensitive equality (names of properties, sections and keys).
bool EqualNoCase(std::string_view a, std::string_view b);
// atoi and atof as the store's texts need them, independent of the process locale: leading
// space, a sign, the longest leading number, 0 without one. Integers saturate at 32 bits.
int32_t ParseInt(std::string_view text);
double ParseReal(std::string_view text);
// "%d", "%g" and "%f", independent of the process locale.
std::string FormatInt(int32_t v);
std::string FormatG(double v);
std::string FormatF(double v);

} // namespace kexprop
