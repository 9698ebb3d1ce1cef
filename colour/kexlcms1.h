#pragma once
// The adapter between the library's Little CMS 1 conventions and Little CMS 2. The library's
// pixel-type words and its stored "/sys/cms/flags" words are those of version 1; every call
// that hands one of them to lcms2 goes through these functions, so that the differences
// between the two versions live here and nowhere else:
//
//  - Pixel types keep their bit layout: the low 16 bits pass unchanged and so do the
//    colourspace codes 3 to 14, which lcms2 numbers alike and by which it picks its optimised
//    paths (without them an 8-bit RGB to CMYK transform runs ten times slower). 16-bit
//    L*a*b* says PT_LabV2 (the version 1 encoding, L* 100 = 0xFF00) on output and is
//    converted to version 4 before input; the library's code 15 (HiFi) with n channels says
//    PT_MCHn (lcms2 renumbered the many-channel spaces: its code 15 is one channel); the
//    library's own codes 1 (bilevel) and 2 (palette) never reach lcms.
//  - Flag words keep only the bits whose meaning is the same in both versions. The library's
//    own bit 0x20000 ("use the proofing profile") lies in lcms2's grid-point field and is
//    always cleared; lcms2 proofs only with 0x4000 or 0x1000, so 0x4000 is added when a
//    proofing profile is used, and lcms2 makes no transform at all for 0x4000 or 0x1000
//    without one, so both are cleared then. 0x200 (null transform) makes lcms2 ignore the profiles given,
//    so it is cleared when profiles are given.
//  - The absolute colorimetric adaptation state was 0 in version 1 and defaults to 1 in lcms2;
//    the library's context sets 0 (ConfigureContext, called when the context is made).
#include <lcms2.h>

#include <cstdint>
#include <string>

namespace kexlcms {

// Version 1 flags whose meaning lcms2 kept: 0x0004 no white-on-white fix-up, 0x0020 guess
// device class, 0x0040 no cache, 0x0100 no precalculation (lcms2 "no optimize"), 0x0200 null
// transform, 0x0400 high-resolution and 0x0800 low-resolution precalculation, 0x1000 gamut
// check, 0x2000 black-point compensation, 0x4000 soft proofing. Everything else (0x0001,
// 0x0002, 0x0010 and 0x8000 changed meaning; grid points collide with the library's bit) is
// dropped.
inline constexpr uint32_t kKeptV1Flags = 0x7F64;
// The library's own bit: use the proofing profile.
inline constexpr uint32_t kFlagUseProofing = 0x20000;
inline constexpr uint32_t kFlagNoPrecalc = 0x0100;
inline constexpr uint32_t kFlagNullTransform = 0x0200;
inline constexpr uint32_t kFlagGamutCheck = 0x1000;
inline constexpr uint32_t kFlagSoftProofing = 0x4000;

// The lcms2 format word for a pixel type on the output side of a transform (16-bit L*a*b* as
// PT_LabV2, which lcms2 writes exactly). Raises KEXError (code -1) for the library's own
// colourspaces 1 and 2, for sample sizes other than 1 and 2 bytes, and for a HiFi type whose
// channel count lcms cannot name.
cmsUInt32Number ToLcmsFormat(uint32_t pixel_type);

// The same for the input side. lcms2 (2.14) reads PT_LabV2 16-bit samples with the precision
// of their high byte only (L* 90 comes back as 89.8), so 16-bit L*a*b* input goes as the
// version 4 encoding and its rows are first converted with LabV2ToV4.
cmsUInt32Number ToLcmsInputFormat(uint32_t pixel_type);
// True for the input pixel types whose rows LabV2ToV4 must convert first.
bool NeedsLabV2ToV4(uint32_t pixel_type);
// Version 1 (ICC v2) 16-bit L*a*b* samples to the version 4 encoding, in place: v × 257 / 256
// for L*, a* and b* alike (65280 becomes 65535). Extra channels are converted too, which is
// harmless: lcms does not carry them to the output. `big_endian` for the endian16 bit.
void LabV2ToV4(uint16_t* samples, size_t count, bool big_endian);

// The lcms2 flag word for a library flag word. `proofing` tells that a proofing profile is
// passed to lcms with this word; `profiles_given` that real profiles are passed.
cmsUInt32Number ToLcmsFlags(uint32_t flags, bool proofing, bool profiles_given);

// The library's colourspace code (Part of the pixel-type word) for an ICC colour-space
// signature, from the library's own table; 0 when it has none. All signatures of five to
// fifteen colours map to 15 (HiFi).
uint32_t ColorSpaceCodeOf(cmsColorSpaceSignature sig);
// The same for the colour-space field as a profile's header holds it (any 32-bit value).
uint32_t ColorSpaceCodeOfField(uint32_t field);

// True when a profile whose data colour space is `sig` fits pixels of `pixel_type`: the
// codes agree, and for HiFi the channel counts agree too.
bool ColorSpaceFits(cmsColorSpaceSignature sig, uint32_t pixel_type);

// Sets the library's context up as version 1 behaved (adaptation state 0).
void ConfigureContext(cmsContext context);

// The names Little CMS 1 gave a profile, which the profile combos show.
//
// TakeProductName (cmsTakeProductName): with neither a device manufacturer ('dmnd') nor a
// device model ('dmdd') text, the description ('desc'), else "{no name}"; with a model only, or
// a model that begins with the manufacturer's first 8 characters, or one longer than 30
// characters, the model; otherwise "model - manufacturer".
std::string TakeProductName(cmsHPROFILE profile);
// TakeProductInfo (cmsTakeProductInfo): the description, the copyright and the white point, each
// followed by "\r\n\r\n". The white point is the calibration text of the private tag 'K007'
// when the profile has one, else the media white point named: "WhitePoint : D50" for a known
// illuminant, "White point near 6504K" for one on the daylight locus, else "Unknown white point
// (X:..., Y:..., Z:...)".
std::string TakeProductInfo(cmsHPROFILE profile);
// The white point text of TakeProductInfo for a white point (without the line breaks).
std::string IdentifyWhitePoint(const cmsCIEXYZ& white);

} // namespace kexlcms
