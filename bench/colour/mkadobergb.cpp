// Writes an RGB profile with the primaries, white point and 563/256 gamma of Adobe RGB (1998),
// the target of the conversion benchmarks (the built-in profiles have no such space).
// Usage: kex_mkadobergb FILE
#include <lcms2.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const cmsCIExyY white { 0.3127, 0.3290, 1.0 };
    const cmsCIExyYTRIPLE primaries { { 0.64, 0.33, 1.0 }, { 0.21, 0.71, 1.0 }, { 0.15, 0.06, 1.0 } };
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
    cmsToneCurve* curves[3] = { gamma, gamma, gamma };
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    if (!p)
        return 1;
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", "Adobe RGB (1998) primaries, gamma 2.2 (KEX benchmarks)");
    cmsWriteTag(p, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    const bool ok = cmsSaveProfileToFile(p, argv[1]);
    cmsCloseProfile(p);
    return ok ? 0 : 1;
}
