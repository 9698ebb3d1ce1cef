// The profile combos and the IT8 combo over real directories: what is listed, under which names,
// which item is selected, and what is skipped (files that are not profiles, FIFOs, directories).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "colour/kexcatalog.h"
#include "colour/kexcombo.h"
#include "colour/kexlcms.h"
#include "colour/kexlcms1.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "measurements/kexit8combo.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/dlg_support.h"
#include "support/fifo.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using namespace kexplat;

// A profile with the header fields and text tags the listing reads; the rest does not matter to
// it. Written with lcms2 as any profile maker would.
void MakeProfile(const fs::path& path, cmsProfileClassSignature cls, cmsColorSpaceSignature space,
    const char* description, const char* manufacturer = nullptr, const char* model = nullptr)
{
    cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
    ASSERT_NE(h, nullptr);
    // The version is set before any tag is written, because lcms2 chooses how to store a text tag
    // by the profile's version.
    cmsSetProfileVersion(h, 2.1);
    cmsSetDeviceClass(h, cls);
    cmsSetColorSpace(h, space);
    cmsSetPCS(h, cmsSigXYZData);
    auto text = [&](cmsTagSignature sig, const char* t) {
        // A null text leaves the tag out altogether, which is how a profile without any name is
        // made.
        if (!t)
            return;
        cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
        cmsMLUsetASCII(mlu, "en", "US", t);
        cmsWriteTag(h, sig, mlu);
        cmsMLUfree(mlu);
    };
    text(cmsSigProfileDescriptionTag, description);
    text(cmsSigCopyrightTag, "No copyright, use freely");
    text(cmsSigDeviceMfgDescTag, manufacturer);
    text(cmsSigDeviceModelDescTag, model);
    cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    ASSERT_TRUE(cmsSaveProfileToFile(h, path.c_str()));
    cmsCloseProfile(h);
}

// What the built-in library contributes to a listing, found through the catalogue as a reader
// of the list would: name and header of each built-in.
struct BuiltIn {
    std::string file;
    cmsProfileClassSignature cls;
    cmsColorSpaceSignature space;
    std::string name;
};
// Opens each built-in from its bytes in memory and reads class, space and name with the colour
// library. The expected lists thus follow whatever the library contains. The catalogue's names
// have no extension, so ".ICM" is added to match the combo's file names.
std::vector<BuiltIn> BuiltIns()
{
    std::vector<BuiltIn> out;
    for (const std::string& n : BuiltInProfileNames()) {
        BuiltInProfileBytes b = FindBuiltInProfile(n);
        kexlcms::ProfilePtr p(cmsOpenProfileFromMem(b.data, cmsUInt32Number(b.size)));
        out.push_back({ n + ".ICM", cmsGetDeviceClass(p.get()), cmsGetColorSpace(p.get()),
            kexlcms::TakeProductName(p.get()) });
    }
    return out;
}

class ComboTest : public kextest::DialogTest {
protected:
    static constexpr int kCombo = 106;

    void SetUp() override
    {
        DialogTest::SetUp();
        DialogTemplate t;
        t.caption = "Combos";
        t.cx = 300;
        t.cy = 100;
        t.items = { ComboList(kCombo, 10, 10, 280, 200, CBS_DROPDOWNLIST) };
        RegisterDialogTemplate(instance, 900, t);
        // The procedure handles nothing, so the combo's content comes from the wrapper under test
        // alone.
        dialog = CreateDialogParam(
            instance, MAKEINTRESOURCE(900), 0, [](HWND, uint32_t, WPARAM, LPARAM) { return intptr_t(0); }, 0);
        ASSERT_NE(dialog, 0u);
        ClearColorDir();
    }
    void TearDown() override
    {
        DestroyWindow(dialog);
        ClearColorDir();
        DialogTest::TearDown();
    }
    // Runs before and after each test, because the colour directory is shared by the whole process
    // and a leftover profile would turn up in the next listing. It also removes the FIFO and the
    // directories some tests put there.
    static void ClearColorDir()
    {
        std::error_code ec;
        fs::create_directories(ColorDirectory(), ec);
        for (const auto& e : fs::directory_iterator(ColorDirectory(), ec))
            fs::remove_all(e.path(), ec);
    }
    static fs::path InColorDir(const std::string& name) { return fs::path(ColorDirectory()) / name; }

    // Reads the control itself, not the wrapper's own record, so a wrapper that disagreed with
    // what the user sees would be caught.
    std::vector<std::string> Items() const { return GetControlState(dialog, kCombo)->items; }
    int Selection() const { return GetControlState(dialog, kCombo)->selection; }

    HWND dialog = 0;
};

TEST_F(ComboTest, ComboWrapperFillsAndSelectsExactTexts)
{
    KEXCombo combo(dialog, kCombo);
    const char* texts[] = { "RGB", "CMY", "CMYK", "rgb" };
    EXPECT_EQ(combo.Fill(texts, 4), 1);
    EXPECT_EQ(Items(), (std::vector<std::string> { "RGB", "CMY", "CMYK", "rgb" }));
    EXPECT_EQ(combo.SelectedText(), "");
    // "RGB" at index 0 differs from "rgb" at index 3 only in case. The combo box's own exact
    // search ignores case and would stop at 0, so the wrapper has to compare the texts itself.
    EXPECT_EQ(combo.SelectText("rgb"), 1);
    EXPECT_EQ(Selection(), 3) << "the exact text, not the first that differs only in case";
    EXPECT_EQ(combo.SelectedText(), "rgb");
    EXPECT_EQ(combo.SelectText("CMYK "), 0);
    EXPECT_EQ(Selection(), -1) << "a text that is not listed clears the selection";
    EXPECT_EQ(combo.Fill(texts, 2), 1);
    EXPECT_EQ(Items().size(), 2u) << "a fill replaces the list";

    // The constructor throws when the dialog has no such item, so a caller learns of a wrong id at
    // once and not at the first fill.
    try {
        KEXCombo missing(dialog, 4711);
        FAIL() << "no such item";
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Message(), "KEXCombo: Combo not found");
        EXPECT_EQ(e.Code(), -1);
    }
}

TEST_F(ComboTest, FilterComboListsTheSixteenFiltersInOrder)
{
    // No Fill is called: the constructor lists the filters. Their positions count from 0, which
    // puts "mitchell" at 6, so a filter added in the middle would shift the ones after it.
    KEXFilterCombo filters(dialog, kCombo);
    std::vector<std::string> expected
        = { "point", "box", "triangle", "quadratic", "cubic", "catrom", "mitchell", "gaussian", "sinc",
              "bessel", "hanning", "hamming", "blackman", "kaiser", "hermite", "lanczos" };
    EXPECT_EQ(Items(), expected);
    EXPECT_EQ(filters.SelectText("mitchell"), 1);
    EXPECT_EQ(Selection(), 6);
}

// A colour directory with profiles of several classes and spaces, and what a listing must pass
// over silently: a file that is not a profile, a FIFO (which must never block the dialog) and a
// directory.
class ProfileComboTest : public ComboTest {
protected:
    // The scanner descriptions say "ignored" because the maker and model tags take precedence over
    // the description. File names differ in the case of their extensions, since a listing must
    // accept .icc and .ICM alike.
    void SetUp() override
    {
        ComboTest::SetUp();
        MakeProfile(InColorDir("Monitor.icc"), cmsSigDisplayClass, cmsSigRgbData, "Office monitor");
        MakeProfile(InColorDir("scanner.ICM"), cmsSigInputClass, cmsSigRgbData, "ignored", "Scanners Inc",
            "Scanners Inc FB-1");
        MakeProfile(InColorDir("scanner2.icc"), cmsSigInputClass, cmsSigRgbData, "ignored", "Acme", "FB-9");
        MakeProfile(InColorDir("print.icc"), cmsSigOutputClass, cmsSigCmykData, "Press CMYK");
        MakeProfile(InColorDir("abstract.icc"), cmsSigAbstractClass, cmsSigLabData, nullptr);
        // Named like the built-in sRGB.ICM: listed once, as the directory's.
        MakeProfile(InColorDir("srgb.icm"), cmsSigDisplayClass, cmsSigRgbData, "Directory sRGB");
        kextest::WriteFile(InColorDir("notes.icm"), "not a profile, just notes\n");
        ASSERT_EQ(mkfifo(InColorDir("pipe.icm").c_str(), 0600), 0);
        // The directory's name ends in .icc, so the extension alone does not rule it out, and the
        // real profile inside shows that a listing does not go down into subdirectories.
        fs::create_directories(InColorDir("sub.icc"));
        MakeProfile(
            InColorDir("sub.icc") / "hidden.icc", cmsSigDisplayClass, cmsSigRgbData, "In a subdirectory");
    }

    // Fills on a thread of its own, so that a fill that waited for the FIFO's writer would fail
    // the test instead of hanging it.
    int FillWithoutWaiting(KEXSelectProfileCombo& combo, int mask, int32_t space, const char* current)
    {
        // Starts at a value no listing returns, so if the fill never finishes the caller's
        // comparison with the expected count fails too.
        int listed = -1;
        EXPECT_TRUE(kextest::ReturnsWithoutWaitingOnFifo(InColorDir("pipe.icm").string(), [&] {
            listed = combo.Fill(mask, space, current);
        })) << "the fill waited on the FIFO";
        return listed;
    }

    // The built-ins a listing adds after the directory's profiles.
    static std::vector<std::string> BuiltInNames(int mask, int32_t space)
    {
        // A built-in is expected when its class bit is in the mask and its space matches, with -1
        // standing for any space. sRGB.ICM is left out because the fixture's srgb.icm has the same
        // name apart from case and takes its place.
        std::vector<std::string> names;
        for (const BuiltIn& b : BuiltIns())
            if ((ProfileClassBit(b.cls) & mask) && (space == -1 || uint32_t(b.space) == uint32_t(space))
                && strcasecmp(b.file.c_str(), "sRGB.ICM") != 0)
                names.push_back(b.name);
        return names;
    }
};

// One call of Fill and what must come of it. The built-ins are not written into the cases but
// added from BuiltInNames, so a new one in the library does not break them.
struct ListingCase {
    const char* what;
    int mask;
    int32_t space;
    const char* current;
    std::vector<std::string> directoryItems; // then the matching built-ins
    const char* selectedFile; // "" for no selection
};

TEST_F(ProfileComboTest, ListsByClassAndSpaceAndSelectsTheCurrentName)
{
    // Mask bits: 1 is input, 2 display, 16 abstract. So 14 (2 + 4 + 8) with RGB leaves out both
    // scanners. A null or empty current name selects the first item, while a name that is not
    // found selects nothing. Within the directory the order is by file name: Monitor.icc comes
    // before srgb.icm.
    const ListingCase cases[] = {
        { "mask 2 lists only display profiles", 2, -1, nullptr, { "Office monitor", "Directory sRGB" },
            "Monitor.icc" },
        { "CMYK of any class; the current name's directory and case do not count", -1, cmsSigCmykData,
            "/elsewhere/PRINT.ICC", { "Press CMYK" }, "print.icc" },
        { "input RGB: model alone when it begins with the maker, else model - maker; an unknown name selects "
          "nothing",
            1, cmsSigRgbData, "nothing.icm", { "Scanners Inc FB-1", "FB-9 - Acme" }, "" },
        { "a profile without names is {no name}; an empty name selects the first", 16, -1, "",
            { "{no name}" }, "abstract.icc" },
        { "the directory's sRGB stands for the built-in", 14, cmsSigRgbData, "sRGB.icm",
            { "Office monitor", "Directory sRGB" }, "srgb.icm" },
        { "a built-in by its name", -1, cmsSigCmykData, "cmyk.icm", { "Press CMYK" }, "CMYK.ICM" },
    };
    // One wrapper serves all the cases in turn, so a fill that kept items, files or a selection
    // from the one before would fail the next.
    KEXSelectProfileCombo combo(dialog, kCombo);
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> expected = c.directoryItems;
        for (const std::string& b : BuiltInNames(c.mask, c.space))
            expected.push_back(b);
        EXPECT_EQ(FillWithoutWaiting(combo, c.mask, c.space, c.current), int(expected.size()));
        EXPECT_EQ(Items(), expected);
        EXPECT_EQ(combo.SelectedFile(), c.selectedFile);
        // The loop below indexes Files() by the item's position, so the sizes must agree first.
        ASSERT_EQ(combo.Files().size(), expected.size());
        // Every item's data is its file name.
        for (int i = 0; i < int(expected.size()); ++i) {
            // The combo box holds a bare pointer, not a copy of the text. The name it points to
            // has to stay in place for as long as the list shows it.
            auto data
                = reinterpret_cast<const char*>(SendMessage(combo.Window(), CB_GETITEMDATA, WPARAM(i), 0));
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(std::string(data), combo.Files()[size_t(i)]);
        }
    }
}

TEST_F(ProfileComboTest, BuiltInsAreListedUnderTheirNameWithIcm)
{
    KEXSelectProfileCombo combo(dialog, kCombo);
    combo.Fill(-1, -1, nullptr);
    size_t builtIns = 0;
    for (const std::string& f : combo.Files()) {
        // A listed name with no file of that exact spelling in the directory must be a built-in.
        // On a case-sensitive file system srgb.icm does not hide a wrongly listed sRGB.ICM from
        // this test.
        if (fs::exists(InColorDir(f)))
            continue;
        ++builtIns;
        EXPECT_EQ(f.substr(f.size() - 4), ".ICM") << f;
        EXPECT_NE(FindBuiltInProfile(f).data, nullptr) << f;
    }
    EXPECT_EQ(builtIns, BuiltIns().size() - 1) << "every built-in but the shadowed sRGB";
    EXPECT_EQ(std::count(combo.Files().begin(), combo.Files().end(), "sRGB.ICM"), 0);
    EXPECT_EQ(std::count(combo.Files().begin(), combo.Files().end(), "srgb.icm"), 1);
}

TEST_F(ProfileComboTest, ProfileInfoIsTheColourLibrarysText)
{
    KEXSelectProfileCombo combo(dialog, kCombo);
    EXPECT_EQ(combo.ProfileInfo(), "") << "nothing listed yet";
    combo.Fill(2, -1, "Monitor.icc");
    EXPECT_EQ(combo.ProfileInfo(),
        "Office monitor\r\n\r\nNo copyright, use freely\r\n\r\nWhitePoint : D50\r\n\r\n");
    combo.Fill(-1, -1, "CMYK.ICM");
    std::string info = combo.ProfileInfo();
    EXPECT_EQ(info.rfind("CMYK, ideal inks", 0), 0u) << info;
    combo.Fill(2, -1, "nothing.icm");
    EXPECT_EQ(combo.ProfileInfo(), "") << "nothing selected";
}

// A template may sort the list: the selection and the item data still name the chosen file.
TEST_F(ProfileComboTest, ASortedListSelectsTheChosenFile)
{
    DialogTemplate t;
    t.caption = "Sorted";
    t.cx = 300;
    t.cy = 100;
    t.items = { ComboList(kCombo, 10, 10, 280, 200, CBS_DROPDOWNLIST | CBS_SORT) };
    RegisterDialogTemplate(instance, 902, t);
    HWND sorted = CreateDialogParam(
        instance, MAKEINTRESOURCE(902), 0, [](HWND, uint32_t, WPARAM, LPARAM) { return intptr_t(0); }, 0);
    ASSERT_NE(sorted, 0u);
    KEXSelectProfileCombo combo(sorted, kCombo);
    // Monitor.icc is added first and "Directory sRGB" then sorts in front of "Office monitor". The
    // position in the order of filling is therefore not the position in the list, and a selection
    // made by the former would pick another profile.
    combo.Fill(2, -1, "Monitor.icc");
    std::vector<std::string> items = GetControlState(sorted, kCombo)->items;
    ASSERT_TRUE(std::is_sorted(items.begin(), items.end()));
    EXPECT_EQ(GetControlState(sorted, kCombo)->text, "Office monitor");
    EXPECT_EQ(combo.SelectedFile(), "Monitor.icc");
    EXPECT_EQ(combo.ProfileInfo().rfind("Office monitor\r\n", 0), 0u);
    combo.Fill(2, -1, nullptr);
    EXPECT_EQ(GetControlState(sorted, kCombo)->selection, 0) << "the first item of the sorted list";
    DestroyWindow(sorted);
}

TEST_F(ComboTest, ProfileInfoIsCutAt255Characters)
{
    // The description comes first in the information text, so with 400 letters the cut falls
    // inside it and nothing but the letter d remains.
    MakeProfile(InColorDir("long.icc"), cmsSigDisplayClass, cmsSigRgbData, std::string(400, 'd').c_str());
    KEXSelectProfileCombo combo(dialog, kCombo);
    combo.Fill(2, -1, "long.icc");
    EXPECT_EQ(combo.ProfileInfo(), std::string(255, 'd'));
}

// The names of a directory no longer fit a fixed buffer of 20480 characters: every profile is
// still listed with its own file name.
TEST_F(ComboTest, ListsNamesPastTheOldBuffer)
{
    std::vector<std::string> files;
    // Counting from 1000 keeps every number at four digits, so the order by name is the order of
    // creation. A name has 200 + 4 + 4 = 208 characters, 209 with its terminator, and 110 of them
    // make 22990, more than 20480.
    for (int i = 0; i < 110; ++i) {
        std::string name = std::string(200, 'p') + std::to_string(1000 + i) + ".icc";
        files.push_back(name);
        MakeProfile(
            InColorDir(name), cmsSigInputClass, cmsSigGrayData, ("Grey " + std::to_string(i)).c_str());
    }
    size_t total = 0;
    for (const std::string& f : files)
        total += f.size() + 1;
    ASSERT_GT(total, 20480u);
    KEXSelectProfileCombo combo(dialog, kCombo);
    // The exact count of 110 also says that no built-in is a grey input profile. The last file is
    // made current because it lies furthest into the list, where names cut short would show.
    EXPECT_EQ(combo.Fill(1, cmsSigGrayData, files.back().c_str()), 110);
    EXPECT_EQ(std::vector<std::string>(combo.Files().begin(), combo.Files().end()), files);
    EXPECT_EQ(combo.SelectedFile(), files.back());
    EXPECT_EQ(Items().back(), "Grey 109");
}

// ---- the IT8 combo ----------------------------------------------------------------------------

class IT8ComboTest : public ComboTest {
protected:
    // Each file stands for one case. Both MANUFACTURER and MANUFACTURE give the maker, c.it8 has
    // just a serial number, d.it8 no header at all. other.txt is a good data set with the wrong
    // extension, and broken.it8 has the right extension without the content.
    void SetUp() override
    {
        ComboTest::SetUp();
        dir = kextest::FreshDir("it8-combo");
        Write("q60.it8", "IT8.7/2",
            { { "ORIGINATOR", "Kodak" }, { "DESCRIPTOR", "Q60 target" }, { "PROD_DATE", "2001:05" },
                { "MANUFACTURER", "Kodak" } });
        Write("B-preset.IT8", "PRESET",
            { { "ORIGINATOR", "KEX" }, { "MANUFACTURE", "Acme" }, { "PROD_DATE", "2003" },
                { "INFO", "A preset" } });
        Write("c.it8", "TEMPLATE", { { "SERIAL", "42" }, { "DESCRIPTOR", "" } });
        Write("d.it8", "CGATS.17", {});
        Write("other.txt", "CGATS.17", { { "ORIGINATOR", "Not listed" } });
        kextest::WriteFile(dir / "broken.it8", "not an IT8 file at all\n");
        ASSERT_EQ(mkfifo((dir / "pipe.it8").c_str(), 0600), 0);
        fs::create_directories(dir / "sub.it8");
    }
    void Write(const std::string& name, const std::string& type,
        std::vector<std::pair<std::string, std::string>> header)
    {
        // Writes the smallest complete data set: the type on the first line, the header, then two
        // fields and one set. An empty value is not written, so c.it8 has no DESCRIPTOR line in
        // spite of its entry.
        std::string text = type + "\n";
        for (const auto& [k, v] : header)
            if (!v.empty())
                text += k + " \"" + v + "\"\n";
        // The counts have to match what follows them: two field names, and one row with two
        // values.
        text += "NUMBER_OF_FIELDS 2\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R\nEND_DATA_FORMAT\n"
                "NUMBER_OF_SETS 1\nBEGIN_DATA\nA1 10\nEND_DATA\n";
        kextest::WriteFile(dir / name, text);
    }
    fs::path dir;
};

TEST_F(IT8ComboTest, ListsTheDataSetsOfTheDirectoryByDescription)
{
    // The extension is given without its dot and matched whatever its case, so B-preset.IT8 is
    // listed too.
    KEXSelectIT8Combo combo(dialog, kCombo, "it8");
    // The directory comes from the current path, even when the file it names does not exist; a
    // path ending in a slash names no file and selects the first item. Files are ordered by name
    // in byte order, so the capital B comes first, then c, d and q60. A null sheet type admits all
    // types, and a given one is compared without regard to case.
    struct Case {
        const char* what;
        std::string current;
        int mode;
        const char* sheet;
        std::vector<std::string> items;
        std::string selected;
    } cases[] = {
        { "every data set, by date and maker; no current file selects the first", (dir / "").string(), 0,
            nullptr, { "2003 Acme", "(unrecognized)", "(unrecognized)", "2001:05 Kodak" },
            (dir / "B-preset.IT8").string() },
        { "descriptors, the originator when there is none; the current path ignores case",
            (dir / "Q60.IT8").string(), 1, nullptr, { "KEX", "", "", "Q60 target" },
            (dir / "q60.it8").string() },
        { "only presets", (dir / "nothing.it8").string(), 0, "preset", { "2003 Acme" }, "" },
        { "only templates", (dir / "c.it8").string(), 0, "TEMPLATE", { "(unrecognized)" },
            (dir / "c.it8").string() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // As in the profile listing, -1 remains if the fill never comes back, so the count below
        // cannot match by chance.
        int listed = -1;
        EXPECT_TRUE(kextest::ReturnsWithoutWaitingOnFifo(
            (dir / "pipe.it8").string(), [&] { listed = combo.Fill(c.current.c_str(), c.mode, c.sheet); }));
        EXPECT_EQ(listed, int(c.items.size()));
        EXPECT_EQ(Items(), c.items);
        // Unlike the profile combo, which gives a bare file name, this one returns the full path,
        // spelled as in the directory and not as it was passed in.
        EXPECT_EQ(combo.SelectedFile(), c.selected);
        EXPECT_EQ(combo.Directory(), dir.string() + "/");
    }
}

TEST_F(IT8ComboTest, InfoIsTheInfoOrTheSerialAndDescriptor)
{
    KEXSelectIT8Combo combo(dialog, kCombo, "it8");
    // An INFO entry is shown alone. Without one the serial number and the descriptor follow each
    // other on separate lines: c.it8 has no descriptor, so its serial ends in a bare line break,
    // and q60.it8 has no serial, so its descriptor stands without an empty line before it.
    combo.Fill((dir / "b-preset.it8").c_str(), 0, nullptr);
    EXPECT_EQ(combo.IT8Info(), "A preset");
    combo.Fill((dir / "c.it8").c_str(), 0, nullptr);
    EXPECT_EQ(combo.IT8Info(), "42\r\n");
    combo.Fill((dir / "q60.it8").c_str(), 0, nullptr);
    EXPECT_EQ(combo.IT8Info(), "Q60 target");
    combo.Fill((dir / "none.it8").c_str(), 0, nullptr);
    EXPECT_EQ(combo.IT8Info(), "") << "nothing selected";
}

TEST_F(IT8ComboTest, ChoosingAReferenceStartsInTheListedDirectory)
{
    KEXSelectIT8Combo combo(dialog, kCombo, "it8");
    combo.Fill((dir / "q60.it8").c_str(), 0, nullptr);
    // The scripted user types a bare name, so the directory in the result can come only from where
    // the dialog was started. The file does not exist, and choosing it does not need it to.
    user.ExpectOpenFile("Especify new reference").File("new.q60");
    EXPECT_EQ(combo.ChooseReferenceFile(dialog), (dir / "new.q60").string())
        << "relative to the listed directory";
    EXPECT_NE(user.Transcript().find("Target reference files"), std::string::npos) << user.Transcript();
}

// Full paths past the 10240 characters the original kept them in.
TEST_F(IT8ComboTest, ListsPathsPastTheOldBuffer)
{
    const fs::path many = kextest::FreshDir("it8-many");
    std::vector<std::string> expected;
    size_t total = 0;
    // Numbers from 100 to 149 keep the names in order. Each has 200 + 3 + 4 = 207 characters, so
    // 50 of them with their terminators already make 10400, past 10240 before the directory is
    // counted.
    for (int i = 0; i < 50; ++i) {
        std::string name = std::string(200, 'r') + std::to_string(100 + i) + ".it8";
        kextest::WriteFile(many / name,
            "CGATS.17\nORIGINATOR \"Ref " + std::to_string(i)
                + "\"\nNUMBER_OF_FIELDS 1\nBEGIN_DATA_FORMAT\nSAMPLE_ID\nEND_DATA_FORMAT\n"
                  "NUMBER_OF_SETS 1\nBEGIN_DATA\nA1\nEND_DATA\n");
        expected.push_back((many / name).string());
        total += expected.back().size() + 1;
    }
    ASSERT_GT(total, 10240u);
    KEXSelectIT8Combo combo(dialog, kCombo, "it8");
    EXPECT_EQ(combo.Fill(expected.back().c_str(), 0, nullptr), 50);
    EXPECT_EQ(std::vector<std::string>(combo.Files().begin(), combo.Files().end()), expected);
    EXPECT_EQ(combo.SelectedFile(), expected.back());
    // With neither date nor maker in the header, mode 0 falls back on the originator.
    // "(unrecognized)" is for data sets that lack that as well, as c.it8 and d.it8 do in the
    // listing test.
    EXPECT_EQ(Items().back(), "Ref 49");
}

} // namespace
