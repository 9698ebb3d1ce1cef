// Filling a profile combo from a colour directory of 500 profiles beside a bare lcms2 loop over
// the same files (open, read class and colour space, read the description of the matching ones,
// close), alternately, best of seven each. The combo also reads each file through the size-capped
// reader, composes the Little CMS 1 name, adds the items and lists the built-in profiles.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <lcms2.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "colour/kexcombo.h"
#include "colour/kexlcms.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"

namespace {

namespace fs = std::filesystem;
constexpr int kProfiles = 500;

void Save(cmsHPROFILE h, const fs::path& path, const std::string& description, const char* maker)
{
    auto text = [&](cmsTagSignature sig, const std::string& t) {
        cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
        cmsMLUsetASCII(mlu, "en", "US", t.c_str());
        cmsWriteTag(h, sig, mlu);
        cmsMLUfree(mlu);
    };
    text(cmsSigProfileDescriptionTag, description);
    if (maker) {
        text(cmsSigDeviceMfgDescTag, maker);
        text(cmsSigDeviceModelDescTag, description);
    }
    cmsSaveProfileToFile(h, path.c_str());
    cmsCloseProfile(h);
}

// 450 display RGB profiles (matrix-shaper, as monitors have), 50 grey input profiles.
fs::path MakeDirectory()
{
    std::string base = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/kex-combo-bench-XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    char* made = mkdtemp(name.data());
    if (!made)
        return {};
    fs::path dir = made;
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    for (int i = 0; i < kProfiles; ++i) {
        char file[32];
        snprintf(file, sizeof file, "p%04d.icc", i);
        if (i % 10 == 9) {
            cmsHPROFILE h = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
            cmsSetDeviceClass(h, cmsSigInputClass);
            Save(h, dir / file, "Scanner grey " + std::to_string(i), nullptr);
        } else {
            cmsHPROFILE h = cmsCreate_sRGBProfile();
            Save(h, dir / file, "Monitor " + std::to_string(i), i % 3 ? "Acme" : nullptr);
        }
    }
    cmsFreeToneCurve(gamma);
    return dir;
}

// What a caller of lcms2 alone writes: every file opened by name, its header asked, the
// description of a matching one read.
size_t BareLoop(const fs::path& dir, std::vector<std::string>& names)
{
    names.clear();
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string path = (dir / e->d_name).string();
        cmsHPROFILE h = cmsOpenProfileFromFile(path.c_str(), "r");
        if (!h)
            continue;
        if (cmsGetDeviceClass(h) == cmsSigDisplayClass && cmsGetColorSpace(h) == cmsSigRgbData) {
            char text[256];
            cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", text, sizeof text);
            names.emplace_back(text);
        }
        cmsCloseProfile(h);
    }
    closedir(d);
    return names.size();
}

void BM_FillProfileCombo(benchmark::State& state)
{
    const fs::path dir = MakeDirectory();
    if (dir.empty()) {
        state.SkipWithError("cannot make the colour directory");
        return;
    }
    setenv("KEX_COLOR_DIR", dir.c_str(), 1);
    kexplat::HINSTANCE module = kexplat::RegisterModule("KEXBENCH.DLL");
    kexplat::DialogTemplate t;
    t.caption = "Profiles";
    t.cx = 300;
    t.cy = 60;
    t.items = { kexplat::ComboList(106, 10, 10, 280, 200, kexplat::CBS_DROPDOWNLIST) };
    kexplat::RegisterDialogTemplate(module, 900, t);
    kexplat::HWND dialog = kexplat::CreateDialogParam(
        module, kexplat::MAKEINTRESOURCE(900), 0,
        [](kexplat::HWND, uint32_t, kexplat::WPARAM, kexplat::LPARAM) { return intptr_t(0); }, 0);
    KEXSelectProfileCombo combo(dialog, 106);
    std::vector<std::string> names;
    using Clock = std::chrono::steady_clock;
    double best_ours = 1e30, best_lcms = 1e30;
    int listed = 0;
    size_t bare = 0;
    for (auto _ : state) {
        for (int round = 0; round < 7; ++round) {
            auto t0 = Clock::now();
            listed = combo.Fill(kProfileClassDisplay, int32_t(cmsSigRgbData), "p0250.icc");
            auto t1 = Clock::now();
            bare = BareLoop(dir, names);
            auto t2 = Clock::now();
            best_ours = std::min(best_ours, std::chrono::duration<double>(t1 - t0).count());
            best_lcms = std::min(best_lcms, std::chrono::duration<double>(t2 - t1).count());
        }
    }
    if (combo.SelectedFile() != "p0250.icc" || bare != 450 || listed < 450)
        state.SkipWithError("the two sides did not list the same profiles");
    state.counters["combo_ms"] = best_ours * 1e3;
    state.counters["lcms_ms"] = best_lcms * 1e3;
    state.counters["listed"] = listed;
    state.counters["bare_listed"] = double(bare);
    state.counters["ratio"] = best_ours / best_lcms;
    kexplat::DestroyWindow(dialog);
    fs::remove_all(dir);
}

} // namespace

BENCHMARK(BM_FillProfileCombo)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
