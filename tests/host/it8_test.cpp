// The IT8 data set and the scripted IT8 object: loading good and bad files, queries at and
// beyond the table's edges, header changes the format can and cannot hold, and saves that load
// back with every value as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "colour/kexlcms.h"
#include "fakehost.h"
#include "foundation/kexfile.h"
#include "host/kexhostapi.h"
#include "measurements/kexit8.h"
#include "platform/kexplat.h"
#include "support/fifo.h"
#include "support/fsizelimit.h"
#include "support/testenv.h"

extern "C" {
// C linkage carries no parameter types, so these declarations must be kept in step with the
// definitions by hand; the linker would not notice a difference.
int32_t __ZQinit32(const uintptr_t* table);
void KEXIT8NEW();
}

namespace {

namespace fs = std::filesystem;
using kextest::FakeHost;

// A CGATS.17 measurement as a scanner target's reference file has it: patch names, locations
// that begin with a digit (2A1), a quoted number-like location (007), a location with a blank,
// and RGB, XYZ and Lab columns. Values written by hand.
const char kMeasurement[]
    = "CGATS.17\n"
      "ORIGINATOR\t\"KEX tests\"\n"
      "DESCRIPTOR\t\"four patches\"\n"
      "NUMBER_OF_FIELDS\t11\n"
      "BEGIN_DATA_FORMAT\n"
      "SAMPLE_ID\tSAMPLE_LOC\tRGB_R\tRGB_G\tRGB_B\tXYZ_X\tXYZ_Y\tXYZ_Z\tLAB_L\tLAB_A\tLAB_B\n"
      "END_DATA_FORMAT\n"
      "NUMBER_OF_SETS\t4\n"
      "BEGIN_DATA\n"
      "A1\t\"B1\"\t255\t255\t255\t96.42\t100\t82.49\t100\t0\t0\n"
      "A2\t\"2A1\"\t255\t0\t0\t41.24\t21.26\t1.93\t53.24\t80.09\t67.2\n"
      "A3\t\"007\"\t0\t255\t0\t35.76\t71.52\t11.92\t87.73\t-86.18\t83.18\n"
      "GS1\t\"3 X\"\t0\t0\t0\t0\t0\t0\t0\t0\t0\n"
      "END_DATA\n";

// One property after the sheet type is enough for a file to load; the sheet type line alone is
// refused, as the tests below check.
const char kHeaderOnly[] = "IT8.7/2\nORIGINATOR\t\"KEX tests\"\n";

// Serves two checks at once: the sheet type ends in three blanks, and no column is called
// SAMPLE_ID.
const char kNoSampleId[] = "CTI3   \n"
                           "NUMBER_OF_FIELDS\t2\n"
                           "BEGIN_DATA_FORMAT\nRGB_R\tRGB_G\nEND_DATA_FORMAT\n"
                           "NUMBER_OF_SETS\t2\n"
                           "BEGIN_DATA\n10\t20\n30\t40\nEND_DATA\n";

// Passes the length along with the bytes, so a NUL inside the text reaches the loader instead of
// ending the text early. A null result means the text was refused.
std::unique_ptr<KEXIT8Data> Load(const std::string& text)
{
    return KEXIT8Data::LoadMemory(text.data(), text.size());
}

// lcms errors are expected in several tests; keep them out of message boxes.
class IT8 : public ::testing::Test {
protected:
    // Being a member, it covers the whole body of each test. Errors are still counted and their
    // text kept under Ignore, which the tests of refusal reasons rely on.
    kexlcms::ScopedErrorAction quiet { kexlcms::ErrorAction::Ignore };
};

TEST_F(IT8, QueriesOfAMeasurement)
{
    auto d = Load(kMeasurement);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->SheetType(), "CGATS.17");
    EXPECT_EQ(JoinNames(d->DataFormat()),
        "SAMPLE_ID, SAMPLE_LOC, RGB_R, RGB_G, RGB_B, XYZ_X, XYZ_Y, XYZ_Z, LAB_L, LAB_A, LAB_B");
    // The two counts are listed as properties like any other header keyword, in file order.
    EXPECT_EQ(JoinNames(d->PropertyKeys()), "ORIGINATOR, DESCRIPTOR, NUMBER_OF_FIELDS, NUMBER_OF_SETS");
    EXPECT_EQ(d->Property("DESCRIPTOR"), "four patches");
    EXPECT_EQ(d->Property("NOT_THERE"), "");
    EXPECT_EQ(d->SampleCount(), 11);
    EXPECT_EQ(d->PatchCount(), 4);
    EXPECT_EQ(d->PatchName(0), "A1");
    EXPECT_EQ(d->PatchName(3), "GS1");
    EXPECT_EQ(d->Value(0, 0), "A1");
    EXPECT_EQ(d->Value(1, 1), "2A1");
    // Value takes the column first, then the row: column 9 is LAB_A and row 2 is patch A3.
    EXPECT_EQ(d->Value(9, 2), "-86.18");
}

TEST_F(IT8, PositionsOutsideTheTableGiveEmptyText)
{
    auto d = Load(kMeasurement);
    ASSERT_TRUE(d);
    struct {
        // The table has columns 0 to 10 and rows 0 to 3, so 11 and 4 are the first positions past
        // each edge. The extreme values would expose a bounds check that does arithmetic on the
        // position before comparing it.
        int32_t column, row;
    } outside[] = { { 11, 0 }, { 0, 4 }, { -1, 0 }, { 0, -1 }, { INT32_MAX, INT32_MAX }, { INT32_MIN, 0 },
        { 10, 4 } };
    for (auto p : outside)
        EXPECT_EQ(d->Value(p.column, p.row), "") << p.column << "," << p.row;
    // The last cell inside the table still answers, so the empty texts above do not come from a
    // limit set one too low.
    EXPECT_EQ(d->Value(10, 3), "0");
    for (int32_t row : { 4, -1, INT32_MAX })
        EXPECT_EQ(d->PatchName(row), "") << row;
}

TEST_F(IT8, PatchNameWithoutSampleIdIsEmpty)
{
    auto d = Load(kNoSampleId);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Value(0, 0), "10");
    // The cell itself reads as 10, but a patch name comes from the SAMPLE_ID column and not simply
    // from the first one.
    EXPECT_EQ(d->PatchName(0), "");
    // Trailing blanks of the sheet type do not count.
    EXPECT_EQ(d->RawSheetType(), "CTI3   ");
    // The raw type keeps its blanks, while SheetType and SheetTypeIs disregard them.
    EXPECT_EQ(d->SheetType(), "CTI3");
    EXPECT_TRUE(SheetTypeIs(d->RawSheetType(), "CTI3"));
    EXPECT_FALSE(SheetTypeIs(d->RawSheetType(), "CTI2"));
}

TEST_F(IT8, HeaderOnlyFile)
{
    auto d = Load(kHeaderOnly);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->SheetType(), "IT8.7/2");
    EXPECT_EQ(JoinNames(d->PropertyKeys()), "ORIGINATOR");
    EXPECT_EQ(JoinNames(d->DataFormat()), "");
    // Without a data section every query must still answer: no patches, and empty text for any
    // cell or name.
    EXPECT_EQ(d->PatchCount(), 0);
    EXPECT_EQ(d->Value(0, 0), "");
    EXPECT_EQ(d->PatchName(0), "");
    // It saves and loads back too.
    auto text = d->ToText();
    ASSERT_TRUE(text);
    auto back = Load(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Property("ORIGINATOR"), "KEX tests");
}

TEST_F(IT8, BadInputGivesNoDataSet)
{
    std::string measurement = kMeasurement;
    std::string binary;
    // A fixed sequence, so a failure can be repeated: it starts 7, 138, 13. As 131 is odd, the 512
    // steps give each byte value exactly twice, NUL included.
    for (int i = 0; i < 512; ++i)
        binary += static_cast<char>((i * 131 + 7) & 0xFF);
    // The cuts at fixed lengths depend on kMeasurement: 40 bytes end inside the word DESCRIPTOR
    // and 150 inside the column name XYZ_Z, so an edit of its first lines moves them. The last cut
    // searches from the end because END_DATA is also the start of END_DATA_FORMAT.
    struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        { "empty", "" },
        { "binary", binary },
        { "a sheet type only", "IT8.7/2\n" },
        { "cut in the header", measurement.substr(0, 40) },
        { "cut in the data format", measurement.substr(0, 150) },
        { "cut in the data", measurement.substr(0, measurement.find("A3")) },
        { "cut before END_DATA", measurement.substr(0, measurement.rfind("END_DATA")) },
        { "a short row",
            "CGATS.17\nNUMBER_OF_FIELDS 3\nBEGIN_DATA_FORMAT\nSAMPLE_ID A B\nEND_DATA_FORMAT\n"
            "NUMBER_OF_SETS 2\nBEGIN_DATA\nA1 1 2\nA2 3\nEND_DATA\n" },
        { "too many rows",
            "CGATS.17\nNUMBER_OF_FIELDS 1\nBEGIN_DATA_FORMAT\nSAMPLE_ID\nEND_DATA_FORMAT\n"
            "NUMBER_OF_SETS 1\nBEGIN_DATA\nA1\nA2\nEND_DATA\n" },
        { "an unterminated string", "CGATS.17\nORIGINATOR \"never ends\n" },
        // Found by the fuzzer: a count given again after the format crashed the writer.
        { "NUMBER_OF_FIELDS again",
            "NUMBER_OF_FIELDS 2\nBEGIN_DATA_FORMAT\nS A\nEND_DATA_FORMAT\nNUMBER_OF_FIELDS\t11" },
        { "a keyword without value after others", "CGATS.17\nA \"x\" B y C\n" },
        { "NUMBER_OF_FIELDS twice before the data",
            "NUMBER_OF_FIELDS 1\nBEGIN_DATA_FORMAT\nS\nEND_DATA_FORMAT\n"
            "NUMBER_OF_FIELDS 3\nNUMBER_OF_SETS 1\nBEGIN_DATA\nEND_DATA" },
        { "NUMBER_OF_SETS twice",
            "CGATS.17\nNUMBER_OF_FIELDS 1\nBEGIN_DATA_FORMAT\nS\nEND_DATA_FORMAT\n"
            "NUMBER_OF_SETS 1 NUMBER_OF_SETS 2\nBEGIN_DATA\n1\n2\nEND_DATA\n" },
    };
    // A header of more keywords than any measurement has: the reader's time grows by the square
    // of their number, so such a file is refused before it reaches the reader.
    std::string many_keys = "CGATS.17\n";
    // The bound is inclusive, which makes 4097 keywords, K0 to K4096.
    for (int i = 0; i <= 4096; ++i)
        many_keys += "K" + std::to_string(i) + " \"v\"\n";
    EXPECT_FALSE(Load(many_keys)) << "4097 header keywords";
    for (const auto& c : cases)
        EXPECT_FALSE(Load(c.bytes)) << c.what << ": " << c.bytes.substr(0, 400);
    // The length is not zero, so the loader has to look at the pointer before it reads.
    EXPECT_FALSE(KEXIT8Data::LoadMemory(nullptr, 10));
}

// Unusual texts as careless or hostile writers make them: what loads comes back with the values
// the text means and saves back to the same values; what cannot be read is refused with the
// reason named.
TEST_F(IT8, UnusualTextsLoadAsTheyMeanOrAreRefusedWithTheReason)
{
    // Builds a two-column table around the given parts. Header lines and rows must each end in a
    // line break, and sets must equal the number of rows, or the text would be refused for its row
    // count and not for what the case is about.
    auto sheet = [](const std::string& header, const std::string& rows, int sets) {
        return "CGATS.17\n" + header + "NUMBER_OF_FIELDS 2\nBEGIN_DATA_FORMAT\nSAMPLE_ID X\nEND_DATA_FORMAT\n"
            + "NUMBER_OF_SETS " + std::to_string(sets) + "\nBEGIN_DATA\n" + rows + "END_DATA\n";
    };
    fs::path dir = kextest::FreshDir("unusual");
    // A real file at an absolute path: were the include followed, the property SECRET would read
    // as leaked, and the check further down would fail.
    kextest::WriteFile(dir / "secret.txt", "SECRET \"leaked\"\n");
    std::string include_line = ".INCLUDE \"" + (dir / "secret.txt").string() + "\"\n";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> values; // column X by row; empty: refused
        std::string key_value; // the header value of KEY, when given
        std::string refusal; // part of the reported reason when refused
    };
    // Values are compared as text. An unsigned number with an exponent comes back written out, 1e5
    // as 100000 and 7e-1 as 0.7, while one with a leading sign keeps its spelling. 0x1E5 is
    // hexadecimal, 256 + 224 + 5 = 485. The text with a NUL inside is given its length, 15, since
    // a plain literal would end at the NUL and lose the third row.
    const Case cases[] = {
        { "exponents without a fraction point", sheet("", "A1 1e5\nA2 250e0\nA3 2E+2\nA4 7e-1\n", 4),
            { "100000", "250", "200", "0.7" }, "", "" },
        { "signed exponents and fractions", sheet("", "A1 -1.5E-3\nA2 +1e5\nA3 1.5e3\nA4 -1e5\n", 4),
            { "-1.5E-3", "+1e5", "1500", "-1e5" }, "", "" },
        { "an exponent in the header", sheet("KEY 1e5\n", "A1 1\n", 1), { "1" }, "100000", "" },
        { "hexadecimal is no exponent", sheet("", "A1 0x1E5\n", 1), { "485" }, "", "" },
        { "a patch location is no number", sheet("", "A1 2A1\nA2 1e5x\n", 2), { "2A1", "1e5x" }, "", "" },
        { "a byte-order mark", "\xEF\xBB\xBF" + sheet("", "A1 1\n", 1), { "1" }, "", "" },
        { ".INCLUDE in the header", sheet(include_line, "A1 1\n", 1), { "1" }, "", "" },
        { ".INCLUDE joined to its name",
            sheet(".include\"" + (dir / "secret.txt").string() + "\"\n", "A1 1\n", 1), { "1" }, "", "" },
        { "a NUL byte in the data", sheet("", std::string("A1 1\nA2 2\0A3 3\n", 15), 3), {}, "",
            "NUL byte at offset" },
        { "a NUL byte at the end", sheet("", "A1 1\n", 1) + std::string(1, '\0'), {}, "", "NUL byte" },
        { "a sheet type only", "CGATS.17\n", {}, "", "nothing follows the sheet type" },
        { "a sheet type only, no line end", "IT8.7/2", {}, "", "nothing follows the sheet type" },
        { "a byte-order mark only", "\xEF\xBB\xBF", {}, "", "empty" },
    };
    std::string traces;
    // Puts the previous sink back when the test ends, also when an ASSERT leaves it early. The
    // sink writes to traces by reference, so traces has to be declared first and thus be destroyed
    // last.
    struct SinkScope {
        kexplat::DebugSink previous;
        ~SinkScope() { kexplat::SetDebugSink(previous); }
    } sink { kexplat::SetDebugSink([&](std::string_view t) { traces += t; }) };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        traces.clear();
        // The last error text outlives the case that caused it. Only a higher count shows that the
        // text read below belongs to this load.
        uint64_t errors = kexlcms::ErrorCount();
        auto d = Load(c.text);
        // No expected values marks a text that must be refused, so such a case needs a refusal
        // text instead.
        if (c.values.empty()) {
            EXPECT_FALSE(d);
            ASSERT_GT(kexlcms::ErrorCount(), errors) << "refused without a reason";
            EXPECT_NE(kexlcms::LastErrorText().find(c.refusal), std::string::npos)
                << kexlcms::LastErrorText();
            continue;
        }
        ASSERT_TRUE(d);
        ASSERT_EQ(d->PatchCount(), static_cast<int32_t>(c.values.size()));
        for (size_t r = 0; r < c.values.size(); ++r) {
            // Rows must be named A1, A2 and so on in each case, because the expected name is made
            // from the row number.
            EXPECT_EQ(d->PatchName(static_cast<int32_t>(r)), "A" + std::to_string(r + 1));
            EXPECT_EQ(d->Value(1, static_cast<int32_t>(r)), c.values[r]) << "row " << r;
        }
        // An unknown key reads as empty text, so the same check serves the cases without a KEY
        // line.
        EXPECT_EQ(d->Property("KEY"), c.key_value);
        EXPECT_EQ(d->Property("SECRET"), "") << "no other file was read";
        // Both sides are yes-or-no values that must agree: the trace appears for the cases whose
        // label contains .INCLUDE and for no others. The labels are therefore part of the check,
        // and renaming one can make it fail.
        EXPECT_EQ(traces.find(".INCLUDE ignored") != std::string::npos,
            std::string(c.what).find(".INCLUDE") != std::string::npos)
            << traces;
        // Saved and loaded again, every value is as it was.
        std::string saved = (dir / "saved.it8").string();
        ASSERT_TRUE(d->Save(saved));
        auto back = KEXIT8Data::LoadFile(saved);
        ASSERT_TRUE(back);
        // A value rewritten at the first load, such as 100000 for 1e5, must pass through the
        // second load unchanged.
        for (size_t r = 0; r < c.values.size(); ++r)
            EXPECT_EQ(back->Value(1, static_cast<int32_t>(r)), c.values[r]) << "saved row " << r;
        EXPECT_EQ(back->Property("KEY"), c.key_value);
    }
}

TEST_F(IT8, HostileTableSizeIsRefusedBeforeTheReaderAllocates)
{
    // 2000 columns and 30000 rows would make the reader allocate half a gigabyte for a text of
    // a few kilobytes.
    std::string text = "CGATS.17\nNUMBER_OF_FIELDS 2000\nBEGIN_DATA_FORMAT\n";
    for (int i = 0; i < 2000; ++i)
        text += "C" + std::to_string(i) + " ";
    // The counts promise 2000 times 30000, or 60 million cells, which at eight bytes each is 480
    // MB, while the text holds a single value.
    text += "\nEND_DATA_FORMAT\nNUMBER_OF_SETS 30000\nBEGIN_DATA\n1\nEND_DATA\n";
    EXPECT_FALSE(Load(text));
    // With one value for so many cells the text would fail in any case. The reason shows that the
    // size check refused it, and not the end of the data.
    EXPECT_NE(kexlcms::LastErrorText().find("cannot be in a text"), std::string::npos)
        << kexlcms::LastErrorText();
}

TEST_F(IT8, BadFilesGiveNoDataSet)
{
    fs::path dir = kextest::FreshDir("badfiles");
    kextest::WriteFile(dir / "empty.it8", "");
    EXPECT_FALSE(KEXIT8Data::LoadFile((dir / "missing.it8").string()));
    EXPECT_FALSE(KEXIT8Data::LoadFile((dir / "empty.it8").string()));
    EXPECT_FALSE(KEXIT8Data::LoadFile(dir.string())) << "a directory";
    EXPECT_FALSE(KEXIT8Data::LoadFile(""));
    // A FIFO is not a file anyone measured: refused at once, not waited on for a writer.
    std::string fifo = (dir / "fifo.it8").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Starts as true, so the check below fails if the load never gets to store its result.
    bool loaded = true;
    EXPECT_TRUE(
        kextest::ReturnsWithoutWaitingOnFifo(fifo, [&] { loaded = KEXIT8Data::LoadFile(fifo) != nullptr; }));
    EXPECT_FALSE(loaded);
    kextest::WriteFile(dir / "good.it8", kMeasurement);
    // A "\" in a path from outside is a "/".
    std::string windows_style = dir.string() + "\\good.it8";
    EXPECT_TRUE(KEXIT8Data::LoadFile(windows_style));
}

TEST_F(IT8, SetPropertyRules)
{
    // The cases run in order on one data set, so a stored key is there for the cases after it. The
    // two lengths lie on either side of the limit: kMaxValueLength is stored, one character more
    // is refused. Words of the format are refused as keys because a reload would take them for
    // structure and not for a property.
    struct Case {
        const char* key;
        std::string value;
        bool stored;
    } cases[] = {
        { "NEW_KEY", "a value", true },
        { "LOCATION", "2A1", true },
        { "WITH_TAB", "a\tb", true },
        { "APOSTROPHE", "it's", true },
        { "UTF8", "\xC3\x84rger", true },
        { "LONGEST", std::string(KEXIT8Data::kMaxValueLength, 'v'), true },
        { "EMPTY", "", false },
        { "ORIGINATOR", "someone else", false }, // already set
        { "originator", "lower case", false }, // keys compare without regard to case
        { "QUOTE", "say \"hi\"", false }, // the format has no escape for it
        { "NEWLINE", "two\nlines", false },
        { "CR", "a\rb", false },
        { "TOO_LONG", std::string(KEXIT8Data::kMaxValueLength + 1, 'v'), false },
        { "A KEY", "blank in the key", false },
        { "1ST", "key begins with a digit", false },
        { "A#B", "comment sign", false },
        { "", "no key", false },
        { "BEGIN_DATA", "a word of the format", false },
        { "NUMBER_OF_SETS", "99", false },
    };
    auto d = Load(kMeasurement);
    ASSERT_TRUE(d);
    for (const Case& c : cases) {
        // Some refused keys already have a value. ORIGINATOR must still read as KEX tests
        // afterwards, so the old value is what a refusal is compared with, not empty text.
        std::string before = d->Property(c.key);
        EXPECT_EQ(d->SetProperty(c.key, c.value), c.stored) << c.key;
        EXPECT_EQ(d->Property(c.key), c.stored ? c.value : before) << c.key;
    }
    // Every stored key and value loads back from the saved text.
    auto text = d->ToText();
    ASSERT_TRUE(text);
    auto back = Load(*text);
    ASSERT_TRUE(back);
    // The reload shows that what SetProperty accepts can also be written: a value with a tab, one
    // with an apostrophe and one of the greatest length all come back whole.
    for (const Case& c : cases)
        if (c.stored) {
            EXPECT_EQ(back->Property(c.key), c.value) << c.key;
        }
}

TEST_F(IT8, DuplicateKeyIsReportedThroughTheColourLibrary)
{
    auto d = Load(kMeasurement);
    ASSERT_TRUE(d);
    // The count is not reset between tests, so only the difference from here on means anything.
    uint64_t before = kexlcms::ErrorCount();
    EXPECT_FALSE(d->SetProperty("DESCRIPTOR", "other"));
    EXPECT_EQ(kexlcms::ErrorCount(), before + 1);
    EXPECT_EQ(kexlcms::LastErrorText(), "duplicate key <DESCRIPTOR>");
    EXPECT_EQ(d->Property("DESCRIPTOR"), "four patches");
    // An empty value is refused without a message.
    EXPECT_FALSE(d->SetProperty("FRESH", ""));
    // Still one above the start: the refused empty value added no error of its own.
    EXPECT_EQ(kexlcms::ErrorCount(), before + 1);
}

TEST_F(IT8, SheetTypes)
{
    auto d = Load(kMeasurement);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->SetSheetType("LCMS/MEASUREMENT"));
    EXPECT_EQ(d->SheetType(), "LCMS/MEASUREMENT");
    EXPECT_TRUE(d->SetSheetType("CTI3   "));
    EXPECT_EQ(d->SheetType(), "CTI3");
    // Each is refused after CTI3 was set, so a refusal that cleared or half changed the type would
    // show. The last one is a letter outside ASCII, which a property value may hold but a sheet
    // type may not.
    for (const char* bad : { "TWO WORDS", "\"Q\"", "", " LEADING", "TAB\tBED", "\xC3\x84" }) {
        EXPECT_FALSE(d->SetSheetType(bad)) << bad;
        EXPECT_EQ(d->SheetType(), "CTI3") << bad;
    }
    // The format reads back types of 128 characters; longer ones would not load again.
    EXPECT_FALSE(d->SetSheetType(std::string(300, 'T')));
    // One character past the limit. The number is written out, so it has to follow if
    // kMaxStoredSheetTypeLength changes.
    EXPECT_FALSE(d->SetSheetType(std::string(129, 'T')));
    EXPECT_EQ(d->SheetType(), "CTI3");
    std::string longest(KEXIT8Data::kMaxStoredSheetTypeLength, 'T');
    // Being accepted is not enough at the limit: the type is also saved and loaded to show that
    // the reader takes this length.
    EXPECT_TRUE(d->SetSheetType(longest));
    auto text = d->ToText();
    ASSERT_TRUE(text);
    auto back = Load(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->SheetType(), longest);
}

TEST_F(IT8, SavedValuesLoadBackAsTheyWere)
{
    auto d = Load(kMeasurement);
    ASSERT_TRUE(d);
    std::string why;
    auto text = d->ToText(&why);
    ASSERT_TRUE(text) << why;
    // The colour library alone writes 2A1 bare, and it then reads back merged with its
    // neighbour; ours keeps it quoted.
    EXPECT_NE(text->find("\"2A1\""), std::string::npos) << *text;
    auto back = Load(*text);
    ASSERT_TRUE(back);
    // The sizes come first and end the test if wrong: positions outside the table read as empty
    // text, so after a lost row the loop would report a long list of differences instead of the
    // cause.
    ASSERT_EQ(back->PatchCount(), 4);
    ASSERT_EQ(back->SampleCount(), 11);
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 11; ++c)
            EXPECT_EQ(back->Value(c, r), d->Value(c, r)) << r << "," << c;
    // Fixed texts as well as the comparison above, which would pass if the first load had already
    // spoiled these cells in the same way.
    EXPECT_EQ(back->Value(1, 1), "2A1");
    EXPECT_EQ(back->Value(1, 2), "007");
    EXPECT_EQ(back->Value(1, 3), "3 X");
}

TEST_F(IT8, ValuesWithQuotesAndEveryTable)
{
    // Each quoted cell holds the other kind of quote mark, so the writer has to choose the
    // delimiter by content; using one kind throughout would break one of the two rows.
    const char two_tables[]
        = "CGATS.17\nNUMBER_OF_FIELDS 2\nBEGIN_DATA_FORMAT\nSAMPLE_ID NAME\nEND_DATA_FORMAT\n"
          "NUMBER_OF_SETS 2\nBEGIN_DATA\nA1 'say \"hi\"'\nA2 \"it's\"\nEND_DATA\n"
          "CGATS.17\nNUMBER_OF_FIELDS 1\nBEGIN_DATA_FORMAT\nSAMPLE_ID\nEND_DATA_FORMAT\n"
          "NUMBER_OF_SETS 1\nBEGIN_DATA\n1B2\nEND_DATA\n"; // a bare 1B2, which the reader alone garbles
    auto d = Load(two_tables);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Value(1, 0), "say \"hi\"");
    std::string why;
    auto text = d->ToText(&why);
    ASSERT_TRUE(text) << why;
    auto back = Load(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Value(1, 0), "say \"hi\"");
    EXPECT_EQ(back->Value(1, 1), "it's");
    // Value has no parameter for the table, so the second one is read through the colour library's
    // handle.
    ASSERT_EQ(cmsIT8TableCount(back->Handle()), 2u);
    // Returns the index of the table it selected, so 1 means success.
    ASSERT_EQ(cmsIT8SetTable(back->Handle(), 1), 1);
    // The colour library takes the row first and the column second, the reverse of Value.
    EXPECT_STREQ(cmsIT8GetDataRowCol(back->Handle(), 0, 0), "1B2");
}

TEST_F(IT8, WhatCannotLoadBackIsNotSaved)
{
    // The colour library writes header strings in double quotes, with no escape for one inside.
    auto d = Load("CGATS.17\nNOTE 'say \"hi\"'\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Property("NOTE"), "say \"hi\"");
    std::string why;
    // ToText gives no text and puts the reason in why, so a caller cannot mistake a damaged text
    // for a good one.
    EXPECT_FALSE(d->ToText(&why));
    EXPECT_NE(why.find("does not load back"), std::string::npos) << why;
    fs::path dir = kextest::FreshDir("nosave");
    EXPECT_FALSE(d->Save((dir / "x.it8").string()));
    // Neither the target nor a temporary file was left behind.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(IT8, ListsAreNotCut)
{
    // Fifty keys of a hundred characters and as many columns: far beyond 4096 characters.
    std::string text = "CGATS.17\n";
    std::vector<std::string> keys, columns;
    for (int i = 0; i < 50; ++i) {
        // One letter, three digits and 96 more letters make 100 characters. Counting from 100
        // keeps the digits at three and the names distinct. Fifty names with 49 separators of two
        // characters come to 5098, above the 4096 that is checked for.
        keys.push_back("K" + std::to_string(100 + i) + std::string(96, 'x'));
        text += keys.back() + " \"v\"\n";
    }
    text += "NUMBER_OF_FIELDS 50\nBEGIN_DATA_FORMAT\n";
    for (int i = 0; i < 50; ++i) {
        columns.push_back("C" + std::to_string(100 + i) + std::string(96, 'y'));
        text += columns.back() + " ";
    }
    text += "\nEND_DATA_FORMAT\nNUMBER_OF_SETS 1\nBEGIN_DATA\n";
    for (int i = 0; i < 50; ++i)
        text += std::to_string(i) + " ";
    text += "\nEND_DATA\n";
    auto d = Load(text);
    ASSERT_TRUE(d);
    std::string props = JoinNames(d->PropertyKeys());
    EXPECT_GT(props.size(), 4096u);
    // The two counts follow the fifty keys because they come later in the text.
    EXPECT_EQ(props, JoinNames(keys) + ", NUMBER_OF_FIELDS, NUMBER_OF_SETS");
    EXPECT_EQ(JoinNames(d->DataFormat()), JoinNames(columns));
    EXPECT_GT(JoinNames(d->DataFormat()).size(), 4096u);
}

TEST_F(IT8, SaveReplacesTheTargetOrLeavesItAlone)
{
    fs::path dir = kextest::FreshDir("save");
    auto d = Load(kMeasurement);
    ASSERT_TRUE(d);
    // A header value that begins with a digit has to survive saving just as the cell 2A1 does.
    ASSERT_TRUE(d->SetProperty("SERIAL", "2A1"));
    fs::path target = dir / "out.it8";
    kextest::WriteFile(target, "old contents");
    EXPECT_TRUE(d->Save(target.string()));
    auto back = KEXIT8Data::LoadFile(target.string());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Property("SERIAL"), "2A1");
    EXPECT_EQ(back->Value(1, 1), "2A1");
    // Only the target is left: no temporary name beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // Three targets that cannot be written: a path whose directories do not exist, a directory and
    // an empty name.
    EXPECT_FALSE(d->Save((dir / "no" / "such" / "dir.it8").string()));
    EXPECT_FALSE(d->Save(dir.string())) << "a directory";
    EXPECT_FALSE(d->Save(""));
    // Still the one file: the failed saves created neither a directory nor a temporary file here.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(IT8, AFullDiskKeepsTheOldFileAndLeavesNoTemporary)
{
    fs::path dir = kextest::FreshDir("full");
    auto d = Load(kMeasurement);
    ASSERT_TRUE(d);
    fs::path target = dir / "out.it8";
    kextest::WriteFile(target, "old contents");
    {
        // The saved text is far longer than 64 bytes, so writing it fails part of the way. The
        // inner block lifts the limit before the rest of the test writes a file of its own.
        kextest::FileSizeLimit full(64);
        ASSERT_TRUE(full.ok());
        // Cleared first, so that the EFBIG found below must come from this save and not from an
        // earlier call.
        kexplat::SetLastError(0);
        EXPECT_FALSE(d->Save(target.string()));
        EXPECT_EQ(kexplat::GetLastError(), uint32_t(EFBIG));
    }
    EXPECT_EQ(kextest::ReadFile(target), "old contents");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // Nothing of the failed save is left for the library's clean-up either.
    kextest::WriteFile(dir / "out.~00", "someone else's");
    // The file was written after the failed save, under a name of the temporary kind. It must
    // survive, which shows that the clean-up lays no claim to a file it finds under such a name.
    DeleteTempFiles();
    EXPECT_TRUE(fs::exists(dir / "out.~00"));
}

// ---- the scripted object through a host ------------------------------------------------------

class IT8Object : public IT8 {
protected:
    // An ASSERT that fails in SetUp keeps the test body from running, so no test goes on with a
    // library that did not accept the table.
    void SetUp() override { ASSERT_EQ(__ZQinit32(host.Table()), 3); }
    // The table belongs to the host member, which is destroyed after this, so the library has to
    // let go of it here.
    void TearDown() override { kexhost::AttachHost(nullptr); }

    // KEXIT8NEW(path) as a host calls it; returns the new object.
    KexObject New(const std::string& path)
    {
        // KEXIT8NEW is run directly and not through Call, so the results of an earlier call have
        // to be cleared here, or the check for a single pushed value would count them too.
        host.ResetCall();
        host.SetArguments({ path });
        KEXIT8NEW();
        EXPECT_EQ(host.ArgumentsLeft(), 0u);
        EXPECT_TRUE(host.script_errors.empty());
        EXPECT_EQ(host.pushed.size(), 1u);
        // The object handle arrives as a pushed integer; 0 stands for no result.
        return host.pushed.empty() ? 0 : std::get<int32_t>(host.pushed[0]);
    }
    std::string Text(KexObject o, const std::string& method, std::vector<FakeHost::Arg> args = {})
    {
        host.Call(o, method, std::move(args));
        EXPECT_EQ(host.pushed.size(), 1u) << method;
        // A method may well return empty text, so a missing result is given as a question mark to
        // tell the two apart. A pushed integer would make std::get throw and fail the test.
        return host.pushed.empty() ? "?" : std::get<std::string>(host.pushed[0]);
    }
    int32_t Integer(KexObject o, const std::string& method, std::vector<FakeHost::Arg> args = {})
    {
        host.Call(o, method, std::move(args));
        EXPECT_EQ(host.pushed.size(), 1u) << method;
        // -99 is none of the results the tests expect, which are 0 and 1.
        return host.pushed.empty() ? -99 : std::get<int32_t>(host.pushed[0]);
    }
    FakeHost host;
};

TEST_F(IT8Object, DeclaresItsMethodsInOrder)
{
    fs::path dir = kextest::FreshDir("obj");
    kextest::WriteFile(dir / "m.it8", kMeasurement);
    KexObject o = New((dir / "m.it8").string());
    std::vector<std::string> names;
    std::vector<std::vector<int32_t>> types;
    std::vector<int32_t> results;
    for (const auto& m : host.methods) {
        // The host keeps the methods of all objects in one list, so those of other objects are
        // passed over.
        if (m.object != o)
            continue;
        names.push_back(m.name);
        types.push_back(m.types);
        results.push_back(m.result);
        EXPECT_EQ(m.flags, 1);
    }
    EXPECT_EQ(names,
        (std::vector<std::string> { "CREATE", "DESTROY", "SAVE", "GETTYPE", "GETDATAFORMAT", "SETTYPE",
            "GETPATCHNAME", "GETPROP", "SETPROP", "ENUMPROPS", "GETDATASETBYPOS" }));
    // Here 0 goes with methods that return nothing, 1 with an integer and 3 with text: SAVE has 1,
    // GETTYPE has 3. The parameter lists below use the same numbers.
    EXPECT_EQ(results, (std::vector<int32_t> { 0, 0, 1, 3, 3, 0, 3, 3, 1, 3, 3 }));
    // The indexes follow the order of the names above: 2 is SAVE, 8 is SETPROP and 10 is
    // GETDATASETBYPOS.
    EXPECT_EQ(types[2], (std::vector<int32_t> { 3 }));
    EXPECT_EQ(types[8], (std::vector<int32_t> { 3, 3 }));
    EXPECT_EQ(types[10], (std::vector<int32_t> { 1, 1 }));
    EXPECT_NE(host.properties[o]["_H"], 0u);
}

TEST_F(IT8Object, MethodsPopTheirArgumentsInOrder)
{
    fs::path dir = kextest::FreshDir("obj2");
    kextest::WriteFile(dir / "m.it8", kMeasurement);
    KexObject o = New((dir / "m.it8").string());
    // Equal positions cannot show a swap of column and row; the next two calls do. The host pops
    // from the back, so the handler gets the row first, and with the two mixed up the call for
    // column 2, row 1 would give 007 instead of 255.
    EXPECT_EQ(Text(o, "GETDATASETBYPOS", { 1, 1 }), "2A1");
    EXPECT_EQ(Text(o, "GETDATASETBYPOS", { 2, 1 }), "255"); // column 2, row 1
    EXPECT_EQ(Text(o, "GETDATASETBYPOS", { 1, 2 }), "007"); // column 1, row 2
    // The value is popped before the key. If they were swapped, the text with the blank would be
    // the key and would be refused.
    EXPECT_EQ(Integer(o, "SETPROP", { std::string("NEWKEY"), std::string("new value") }), 1);
    EXPECT_EQ(Text(o, "GETPROP", { std::string("NEWKEY") }), "new value");
    EXPECT_EQ(Text(o, "GETPATCHNAME", { 3 }), "GS1");
    EXPECT_EQ(Text(o, "GETTYPE"), "CGATS.17");
    host.Call(o, "SETTYPE", { std::string("CTI3") });
    EXPECT_TRUE(host.returned_void);
    EXPECT_TRUE(host.pushed.empty()) << "SETTYPE follows its declaration: no result";
    EXPECT_EQ(Text(o, "GETTYPE"), "CTI3");
    EXPECT_EQ(Integer(o, "SAVE", { (dir / "saved.it8").string() }), 1);
    // Covers every call since the host was made: no pop of a wrong type or past the end, and no
    // use of a string already released or pushed.
    EXPECT_EQ(host.misuse, 0);
    EXPECT_TRUE(host.strings.empty()) << "every string argument was released";

    // Read before DESTROY, as the handle is needed afterwards to ask whether the data set is gone.
    uint32_t handle = host.properties[o]["_H"];
    host.Call(o, "DESTROY", {});
    EXPECT_TRUE(host.returned_void);
    EXPECT_EQ(host.destroyed, (std::vector<KexObject> { o }));
    // Destroying the script object must also end the data set behind it, or each object would
    // leave one in memory.
    EXPECT_EQ(FindIT8Data(handle), nullptr);
}

TEST_F(IT8Object, ObjectWithoutDataSetGivesEmptyTextAndZero)
{
    fs::path dir = kextest::FreshDir("obj3");
    KexObject o = New((dir / "missing.it8").string());
    // A file that does not load still gives an object; its handle of 0 is how the methods know
    // there is no data set.
    EXPECT_EQ(host.properties[o]["_H"], 0u);
    EXPECT_EQ(Text(o, "GETTYPE"), "");
    EXPECT_EQ(Text(o, "GETDATAFORMAT"), "");
    EXPECT_EQ(Text(o, "ENUMPROPS"), "");
    EXPECT_EQ(Text(o, "GETPROP", { std::string("ORIGINATOR") }), "");
    EXPECT_EQ(Text(o, "GETPATCHNAME", { 0 }), "");
    EXPECT_EQ(Text(o, "GETDATASETBYPOS", { 0, 0 }), "");
    EXPECT_EQ(Integer(o, "SETPROP", { std::string("A"), std::string("B") }), 0);
    EXPECT_EQ(Integer(o, "SAVE", { (dir / "x.it8").string() }), 0);
    host.Call(o, "SETTYPE", { std::string("CTI3") });
    // A method declared without a result still has to report its return when there is nothing to
    // change.
    EXPECT_TRUE(host.returned_void);
    EXPECT_FALSE(fs::exists(dir / "x.it8"));
    host.Call(o, "DESTROY", {});
    // The object goes away even though there is no data set to free with it.
    EXPECT_EQ(host.destroyed, (std::vector<KexObject> { o }));
    EXPECT_TRUE(host.script_errors.empty());
}

TEST_F(IT8Object, AHandleOfAnotherKindFindsNothing)
{
    fs::path dir = kextest::FreshDir("obj4");
    kextest::WriteFile(dir / "m.it8", kMeasurement);
    KexObject o = New((dir / "m.it8").string());
    // Written straight into the property, as if a script had changed it. It is not zero, so a
    // check for zero alone would let it through; the methods must look the handle up and then
    // answer as they do without a data set.
    host.properties[o]["_H"] = 0xDEAD; // not a handle of any data set
    EXPECT_EQ(Text(o, "GETTYPE"), "");
    EXPECT_EQ(Integer(o, "SETPROP", { std::string("A"), std::string("B") }), 0);
}

} // namespace
