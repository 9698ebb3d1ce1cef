#include "measurements/kexit8.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/kexatomicfile.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "platform/kexplat.h"

namespace {

std::string TrimRight(const std::string& s)
{
    size_t end = s.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

bool EqualsNoCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

// Words of the format itself; a header key of that name would change how the file parses,
// and the two counts describe the table, which the data set keeps itself.
constexpr const char* kReservedKeys[] = {
    "BEGIN_DATA",
    "END_DATA",
    "BEGIN_DATA_FORMAT",
    "END_DATA_FORMAT",
    "KEYWORD",
    "DATA_FORMAT_IDENTIFIER",
    "NUMBER_OF_FIELDS",
    "NUMBER_OF_SETS",
};

std::string Str(const char* s)
{
    return s ? std::string(s) : std::string();
}

// The whole text of a data set as the colour library writes it.
std::optional<std::string> SaveToMemory(void* it8)
{
    cmsUInt32Number size = 0;
    if (!cmsIT8SaveToMem(it8, nullptr, &size) || size == 0)
        return std::nullopt;
    std::string text(size, '\0');
    if (!cmsIT8SaveToMem(it8, text.data(), &size))
        return std::nullopt;
    text.resize(std::min<size_t>(size, text.size()));
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// NUMBER_OF_SETS of the current table as a count (0 when absent, negative or not a number).
int32_t SetCount(void* it8)
{
    const char* text = cmsIT8GetProperty(it8, "NUMBER_OF_SETS");
    if (!text)
        return 0;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || n <= 0)
        return 0;
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// Whether the reader gives back exactly this text for the value written without quotes: only
// numbers in the form the reader itself prints them ("%d", "%.10g") do.
bool SurvivesUnquoted(const std::string& v)
{
    if (v.empty() || v.size() > 40)
        return false;
    for (char c : v)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e'
                || c == 'E'))
            return false;
    if (!std::isdigit(static_cast<unsigned char>(v.back())))
        return false;
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    if (errno != 0 || !end || *end != '\0' || !std::isfinite(d))
        return false;
    char buf[64];
    bool integral = v.find_first_of(".eE") == std::string::npos;
    if (integral) {
        long long n = std::strtoll(v.c_str(), nullptr, 10);
        if (n < INT32_MIN || n > INT32_MAX)
            return false;
        std::snprintf(buf, sizeof buf, "%lld", n);
    } else {
        std::snprintf(buf, sizeof buf, "%.10g", d);
    }
    return v == buf;
}

// A data value as it must be written; nothing when the format cannot hold it.
std::optional<std::string> QuoteValue(const char* value)
{
    if (!value)
        return std::string("\"\"");
    std::string v(value);
    if (v.find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    if (SurvivesUnquoted(v))
        return v;
    if (v.find('"') == std::string::npos)
        return "\"" + v + "\"";
    if (v.find('\'') == std::string::npos)
        return "'" + v + "'";
    return std::nullopt;
}

bool IsDataLine(const std::string& line, const char* word)
{
    std::string t = TrimRight(line);
    size_t start = t.find_first_not_of(" \t");
    return start != std::string::npos && t.compare(start, std::string::npos, word) == 0;
}

// The object works on the first table; a walk over all tables returns to it.
class TableScope {
public:
    explicit TableScope(void* it8)
        : it8_(it8)
    {
    }
    ~TableScope() { cmsIT8SetTable(it8_, 0); }

private:
    void* it8_;
};

struct TableSnapshot {
    std::string type;
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::string> format;
    std::vector<std::string> values; // row-major
    int32_t patches = 0;
};

std::vector<TableSnapshot> Snapshot(void* it8)
{
    std::vector<TableSnapshot> tables;
    cmsUInt32Number count = cmsIT8TableCount(it8);
    for (cmsUInt32Number t = 0; t < count; ++t) {
        if (cmsIT8SetTable(it8, t) < 0)
            break;
        TableSnapshot s;
        s.type = Str(cmsIT8GetSheetType(it8));
        char** keys = nullptr;
        cmsUInt32Number nkeys = cmsIT8EnumProperties(it8, &keys);
        for (cmsUInt32Number i = 0; keys && i < nkeys; ++i)
            s.properties.emplace_back(Str(keys[i]), Str(cmsIT8GetProperty(it8, keys[i])));
        char** names = nullptr;
        int nsamples = cmsIT8EnumDataFormat(it8, &names);
        for (int i = 0; names && i < nsamples; ++i)
            s.format.push_back(Str(names[i]));
        s.patches = s.format.empty() ? 0 : SetCount(it8);
        for (int32_t r = 0; r < s.patches; ++r)
            for (int c = 0; c < static_cast<int>(s.format.size()); ++c)
                s.values.push_back(Str(cmsIT8GetDataRowCol(it8, r, c)));
        tables.push_back(std::move(s));
    }
    return tables;
}

bool SameTables(const std::vector<TableSnapshot>& a, const std::vector<TableSnapshot>& b, std::string& why)
{
    if (a.size() != b.size()) {
        why = KexFormat("%zu tables came back as %zu", a.size(), b.size());
        return false;
    }
    for (size_t t = 0; t < a.size(); ++t) {
        if (a[t].type != b[t].type) {
            why = KexFormat("sheet type <%s> came back as <%s>", a[t].type.c_str(), b[t].type.c_str());
            return false;
        }
        if (a[t].properties != b[t].properties) {
            why = "the header properties did not come back as they were";
            return false;
        }
        if (a[t].format != b[t].format || a[t].patches != b[t].patches) {
            why = "the data format did not come back as it was";
            return false;
        }
        for (size_t i = 0; i < a[t].values.size(); ++i) {
            if (a[t].values[i] != b[t].values[i]) {
                why = KexFormat(
                    "value <%s> came back as <%s>", a[t].values[i].c_str(), b[t].values[i].c_str());
                return false;
            }
        }
    }
    return true;
}

int32_t SampleIdColumn(void* it8)
{
    char** names = nullptr;
    int n = cmsIT8EnumDataFormat(it8, &names);
    for (int i = 0; names && i < n; ++i)
        if (names[i] && EqualsNoCase(names[i], "SAMPLE_ID"))
            return i;
    return -1;
}

bool AllDigits(const std::string& s, size_t from, size_t to, const char* set)
{
    if (from >= to)
        return false;
    for (size_t i = from; i < to; ++i)
        if (!std::strchr(set, s[i]))
            return false;
    return true;
}

// Whether the reader takes the bare token as a number: digits with an optional fraction and
// exponent, or the hexadecimal and binary forms.
bool IsNumberToken(const std::string& t)
{
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        return AllDigits(t, 2, t.size(), "0123456789abcdefABCDEF");
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B'))
        return AllDigits(t, 2, t.size(), "01");
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    size_t digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
        ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        size_t exp = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
            ++i;
        if (i == exp)
            return false;
    }
    return i == t.size();
}

// A bare token that begins like a number but is none (the patch location 2A1): the reader
// would take its leading digits as a number and join the rest to the token before it.
bool BeginsLikeANumber(const std::string& t)
{
    size_t i = (t[0] == '+' || t[0] == '-' || t[0] == '.') ? 1 : 0;
    return i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && !IsNumberToken(t);
}

// An unsigned decimal number with an exponent but no fraction point (1e5, 250E+0). A signed one
// is read as the text it is, which is already the number.
bool NeedsAFractionPoint(const std::string& t)
{
    return std::isdigit(static_cast<unsigned char>(t[0])) && IsNumberToken(t)
        && t.find('.') == std::string::npos && t.find_first_of("eE") != std::string::npos
        && !(t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'));
}

// The reader's include directive: the word alone, or followed at once by its quoted file name.
bool IsInclude(const std::string& t)
{
    constexpr size_t n = sizeof ".INCLUDE" - 1;
    return t.size() >= n && EqualsNoCase(t.substr(0, n).c_str(), ".INCLUDE")
        && (t.size() == n || t[n] == '"' || t[n] == '\'');
}

bool SameWord(const std::string& a, const char* b)
{
    return EqualsNoCase(a.c_str(), b);
}

// The reader looks every header keyword up among those before it, so loading takes time by the
// square of their number: 40 000 keywords (a 1.4 MB file) took 20 seconds, 300 000 half an hour.
// Measurement files carry a few dozen.
constexpr int kMaxHeaderKeywords = 4096;

// The text as the facility's reader needs it to read what the file says: values that begin
// with a digit but are not numbers are quoted. Nothing (and why) for a text that ends inside a
// string or a data table, which the reader would take for complete.
std::optional<std::string> PrepareText(const char* data, size_t size, std::string& why)
{
    std::string out;
    out.reserve(size + size / 8 + 16);
    enum class Section { Header, Format, Data } section = Section::Header;
    bool sheet_type_seen = false;
    // The table's counts: given twice, the reader sizes the table by one and walks it by the
    // other, outside what it allocated.
    int fields_given = 0, sets_given = 0;
    long long fields = 0, sets = 0;
    int header_keywords = 0;
    size_t pos = 0;
    int line_no = 0;
    while (pos < size) {
        const char* nl = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
        size_t end = nl ? static_cast<size_t>(nl - data) : size;
        std::string line(data + pos, end - pos);
        pos = nl ? end + 1 : size;
        ++line_no;
        if (!sheet_type_seen) {
            // The first line of a table is its sheet type when it is one word at the start of
            // the line (trailing blanks kept); otherwise the reader takes it as header text.
            size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos) {
                out += line;
                out += '\n';
                continue;
            }
            sheet_type_seen = true;
            size_t word_end = line.find_first_of(" \t\r");
            if (first == 0
                && (word_end == std::string::npos
                    || line.find_first_not_of(" \t\r", word_end) == std::string::npos)) {
                out += line;
                out += '\n';
                continue;
            }
        }
        // Header lines hold keywords and their values, data lines values; the section words
        // may stand anywhere, as the reader takes the text token by token.
        std::string header_key; // a header keyword still waiting for its value
        size_t i = 0;
        while (i < line.size()) {
            char c = line[i];
            if (c == ' ' || c == '\t' || c == '\r') {
                out += c;
                ++i;
                continue;
            }
            if (c == '#') {
                out.append(line, i, std::string::npos);
                break;
            }
            if (c == '"' || c == '\'') {
                size_t close = line.find(c, i + 1);
                if (close == std::string::npos) {
                    why = KexFormat("line %d: a string does not end", line_no);
                    return std::nullopt;
                }
                out.append(line, i, close + 1 - i);
                i = close + 1;
                header_key.clear();
                continue;
            }
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' && line[j] != '#')
                ++j;
            std::string token = line.substr(i, j - i);
            i = j;
            if (IsInclude(token)) {
                // The reader would open the named file (any file) and read it in: a data set
                // from outside must not make us read other files.
                TraceWarning("IT8", "line %d: .INCLUDE ignored", line_no);
                break;
            }
            bool is_value = false;
            if (section == Section::Format) {
                if (SameWord(token, "END_DATA_FORMAT"))
                    section = Section::Header;
            } else if (section == Section::Data) {
                if (SameWord(token, "END_DATA")) {
                    section = Section::Header;
                    sheet_type_seen = false; // another table may follow, with its own type
                    fields_given = sets_given = 0;
                    fields = sets = 0;
                } else {
                    is_value = true;
                }
            } else if (!header_key.empty()) {
                if (SameWord(header_key, "NUMBER_OF_FIELDS"))
                    fields = std::strtoll(token.c_str(), nullptr, 10);
                else if (SameWord(header_key, "NUMBER_OF_SETS"))
                    sets = std::strtoll(token.c_str(), nullptr, 10);
                header_key.clear();
                is_value = true;
            } else if (SameWord(token, "BEGIN_DATA_FORMAT")) {
                section = Section::Format;
            } else if (SameWord(token, "BEGIN_DATA")) {
                // The reader makes room for every value of the table at once; a table that the
                // text cannot hold (each value takes two characters at least) is a hostile size.
                if (fields > 0 && sets > 0
                    && static_cast<unsigned long long>(sets)
                        > size / 2 / static_cast<unsigned long long>(fields)) {
                    why = KexFormat("line %d: a table of %lld x %lld values cannot be in a text of %zu bytes",
                        line_no, fields, sets, size);
                    return std::nullopt;
                }
                section = Section::Data;
            } else if (SameWord(token, "END_DATA_FORMAT") || SameWord(token, "END_DATA")) {
                // Out of place; the reader says so itself.
            } else {
                if (++header_keywords > kMaxHeaderKeywords) {
                    why = KexFormat("line %d: more than %d header keywords", line_no, kMaxHeaderKeywords);
                    return std::nullopt;
                }
                header_key = token;
                int* given = SameWord(token, "NUMBER_OF_FIELDS") ? &fields_given
                    : SameWord(token, "NUMBER_OF_SETS")          ? &sets_given
                                                                 : nullptr;
                if (given && ++*given > 1) {
                    why = KexFormat("line %d: %s is given twice", line_no, token.c_str());
                    return std::nullopt;
                }
            }
            if (is_value && NeedsAFractionPoint(token)) {
                // The reader takes an exponent only after a fraction point ("1.5e3"); without one
                // it joins the digits and the exponent to the token before ("A1e5"). With the
                // point the number reads as itself.
                size_t e = token.find_first_of("eE");
                out.append(token, 0, e);
                out += '.';
                out.append(token, e, std::string::npos);
                continue;
            }
            if (is_value && BeginsLikeANumber(token)) {
                char quote = token.find('"') == std::string::npos ? '"' : '\'';
                if (token.find(quote) == std::string::npos) {
                    out += quote;
                    out += token;
                    out += quote;
                    continue;
                }
            }
            out += token;
        }
        if (!header_key.empty()) {
            // Every header keyword has a value on its line; a bare one is what is left of a cut.
            why = KexFormat("line %d: %s has no value", line_no, header_key.c_str());
            return std::nullopt;
        }
        out += '\n';
    }
    if (section == Section::Data) {
        why = "the data table has no END_DATA";
        return std::nullopt;
    }
    if (section == Section::Format) {
        why = "the data format has no END_DATA_FORMAT";
        return std::nullopt;
    }
    return out;
}

} // namespace

// ---- checks --------------------------------------------------------------------------------

bool IsStorableIT8Key(const std::string& key)
{
    if (key.empty() || key.size() > KEXIT8Data::kMaxKeyLength)
        return false;
    unsigned char first = static_cast<unsigned char>(key[0]);
    if (!(std::isalpha(first) || first == '_'))
        return false;
    for (unsigned char c : key)
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '#')
            return false;
    for (const char* reserved : kReservedKeys)
        if (EqualsNoCase(key.c_str(), reserved))
            return false;
    return true;
}

bool IsStorableIT8Value(const std::string& value)
{
    if (value.empty() || value.size() > KEXIT8Data::kMaxValueLength)
        return false;
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F || c == '"')
            return false;
    return true;
}

bool IsStorableSheetType(const std::string& type)
{
    std::string t = TrimRight(type);
    if (t.empty() || type.size() > KEXIT8Data::kMaxStoredSheetTypeLength)
        return false;
    for (unsigned char c : t)
        if (c <= 0x20 || c >= 0x7F || c == '"')
            return false;
    for (size_t i = t.size(); i < type.size(); ++i)
        if (type[i] != ' ')
            return false;
    return true;
}

std::string JoinNames(const std::vector<std::string>& names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        out += names[i];
        if (i + 1 < names.size())
            out += ", ";
    }
    return out;
}

bool SheetTypeIs(const std::string& type, const std::string& expected)
{
    return TrimRight(type) == TrimRight(expected);
}

// ---- loading -------------------------------------------------------------------------------

namespace {

// Loads text as the object does: the pre-pass, the colour library's parser and the checks of
// what that parser lets through. Null, with the reason in `why` when the parser did not give
// one of its own.
kexlcms::IT8Ptr LoadChecked(const void* data, size_t size, std::string& why)
{
    // The facility refuses nothing itself: an empty buffer stops it on an assertion.
    if (!data || size == 0 || size > KEXIT8Data::kMaxFileBytes) {
        why = size == 0 ? "the file is empty" : "the file is too large";
        return nullptr;
    }
    const char* bytes = static_cast<const char*>(data);
    // A byte-order mark that an editor put before the sheet type.
    if (size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) {
        bytes += 3;
        size -= 3;
        if (size == 0) {
            why = "the file is empty";
            return nullptr;
        }
    }
    // The reader stops at a NUL as at the end of the text and keeps what came before.
    if (const void* nul = std::memchr(bytes, '\0', size)) {
        why = KexFormat("the file holds a NUL byte at offset %zu",
            static_cast<size_t>(static_cast<const char*>(nul) - static_cast<const char*>(data)));
        return nullptr;
    }
    std::optional<std::string> text = PrepareText(bytes, size, why);
    if (!text)
        return nullptr;
    kexlcms::IT8Ptr it8(
        cmsIT8LoadFromMem(kexlcms::Context(), text->data(), static_cast<cmsUInt32Number>(text->size())));
    if (!it8)
        return nullptr;
    cmsUInt32Number tables = cmsIT8TableCount(it8.get());
    for (cmsUInt32Number t = 0; t < tables; ++t) {
        if (cmsIT8SetTable(it8.get(), t) < 0)
            break;
        // A keyword at the very end of a cut header comes through without a value.
        char** keys = nullptr;
        cmsUInt32Number nkeys = cmsIT8EnumProperties(it8.get(), &keys);
        for (cmsUInt32Number k = 0; keys && k < nkeys; ++k) {
            const char* value = keys[k] ? cmsIT8GetProperty(it8.get(), keys[k]) : nullptr;
            if (!value) {
                why = KexFormat("table %u: header keyword %s has no value", t, keys[k] ? keys[k] : "?");
                return nullptr;
            }
        }
        // The facility accepts a data table that ends early (a truncated file, a short row) and
        // leaves the missing values empty; such a data set is not what the file meant to say.
        char** names = nullptr;
        int samples = cmsIT8EnumDataFormat(it8.get(), &names);
        if (names && samples > 0) {
            // A count given again after the format was read replaces the first (the facility
            // overwrites keys), and its writer then walks that many names: they must agree.
            const char* fields = cmsIT8GetProperty(it8.get(), "NUMBER_OF_FIELDS");
            if (!fields || std::strtol(fields, nullptr, 10) != samples) {
                why = KexFormat(
                    "table %u: NUMBER_OF_FIELDS does not match its %d data format names", t, samples);
                return nullptr;
            }
        }
        int32_t patches = SetCount(it8.get());
        if (!names || samples <= 0 || patches == 0)
            continue;
        for (int32_t r = 0; r < patches; ++r) {
            for (int c = 0; c < samples; ++c) {
                if (!cmsIT8GetDataRowCol(it8.get(), r, c)) {
                    why = KexFormat("table %u has no value at row %d, column %d", t, r, c);
                    return nullptr;
                }
            }
        }
    }
    cmsIT8SetTable(it8.get(), 0);
    return it8;
}

} // namespace

namespace {

// Whether the text holds one word on one line and nothing else but blanks.
bool OnlyASheetType(const char* data, size_t size)
{
    if (!data)
        return false;
    std::string text(data, size);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return false;
    size_t end = text.find_first_of(" \t\r\n", first);
    return end == std::string::npos || text.find_first_not_of(" \t\r\n", end) == std::string::npos;
}

} // namespace

std::unique_ptr<KEXIT8Data> KEXIT8Data::LoadMemory(const void* data, size_t size)
{
    std::string why;
    uint64_t errors = kexlcms::ErrorCount();
    kexlcms::IT8Ptr it8 = LoadChecked(data, size, why);
    if (!it8) {
        // The colour library refuses some texts without a word (one that holds nothing but a
        // sheet type): the caller is still told why.
        if (why.empty() && kexlcms::ErrorCount() == errors)
            why = OnlyASheetType(static_cast<const char*>(data), size) ? "nothing follows the sheet type"
                                                                       : "not an IT8 or CGATS text";
        if (!why.empty())
            kexlcms::ReportError("Not a complete IT8 data set: " + why);
        return nullptr;
    }
    return std::unique_ptr<KEXIT8Data>(new KEXIT8Data(std::move(it8)));
}

std::unique_ptr<KEXIT8Data> KEXIT8Data::LoadFile(const std::string& path)
{
    std::string p = kexplat::NormalizeSlashes(path);
    std::string bytes;
    switch (ReadRegularFile(p, kMaxFileBytes, bytes)) {
    case ReadResult::CannotOpen:
        kexlcms::ReportError(KexFormat("File '%s' not found", p.c_str()));
        return nullptr;
    case ReadResult::NotReadable:
        kexlcms::ReportError(KexFormat("File '%s' is not an IT8 data set", p.c_str()));
        return nullptr;
    case ReadResult::Ok:
        break;
    }
    return LoadMemory(bytes.data(), bytes.size());
}

// ---- queries -------------------------------------------------------------------------------

std::string KEXIT8Data::RawSheetType() const
{
    return Str(cmsIT8GetSheetType(it8_.get()));
}
std::string KEXIT8Data::SheetType() const
{
    return TrimRight(RawSheetType());
}

bool KEXIT8Data::SetSheetType(const std::string& type)
{
    std::string t = type.substr(0, std::min(type.size(), kMaxSheetTypeLength));
    if (!IsStorableSheetType(t)) {
        kexlcms::ReportError(KexFormat("Sheet type <%s> cannot be written to an IT8 file", t.c_str()));
        return false;
    }
    return cmsIT8SetSheetType(it8_.get(), t.c_str()) != 0;
}

std::string KEXIT8Data::Property(const std::string& key) const
{
    if (key.empty())
        return {};
    return Str(cmsIT8GetProperty(it8_.get(), key.c_str()));
}

bool KEXIT8Data::SetProperty(const std::string& key, const std::string& value)
{
    if (key.empty() || value.empty())
        return false;
    // The facility would overwrite a key that is set; the data set keeps its first value.
    if (cmsIT8GetProperty(it8_.get(), key.c_str()) != nullptr) {
        kexlcms::ReportError(KexFormat("duplicate key <%s>", key.c_str()));
        return false;
    }
    if (!IsStorableIT8Key(key) || !IsStorableIT8Value(value))
        return false;
    return cmsIT8SetPropertyStr(it8_.get(), key.c_str(), value.c_str()) != 0;
}

std::vector<std::string> KEXIT8Data::PropertyKeys() const
{
    // The key array belongs to the data set.
    char** keys = nullptr;
    cmsUInt32Number n = cmsIT8EnumProperties(it8_.get(), &keys);
    std::vector<std::string> out;
    for (cmsUInt32Number i = 0; keys && i < n; ++i)
        out.push_back(Str(keys[i]));
    return out;
}

std::vector<std::string> KEXIT8Data::DataFormat() const
{
    char** names = nullptr;
    int n = cmsIT8EnumDataFormat(it8_.get(), &names);
    std::vector<std::string> out;
    for (int i = 0; names && i < n; ++i)
        out.push_back(Str(names[i]));
    return out;
}

int32_t KEXIT8Data::SampleCount() const
{
    char** names = nullptr;
    int n = cmsIT8EnumDataFormat(it8_.get(), &names);
    return names && n > 0 ? n : 0;
}

int32_t KEXIT8Data::PatchCount() const
{
    return SampleCount() == 0 ? 0 : SetCount(it8_.get());
}

std::string KEXIT8Data::Value(int32_t column, int32_t row) const
{
    // The facility does not check positions itself.
    if (column < 0 || row < 0 || column >= SampleCount() || row >= PatchCount())
        return {};
    std::string v = Str(cmsIT8GetDataRowCol(it8_.get(), row, column));
    if (v.size() > 4094)
        v.resize(4094);
    return v;
}

std::string KEXIT8Data::PatchName(int32_t row) const
{
    int32_t column = SampleIdColumn(it8_.get());
    if (column < 0)
        return {};
    std::string v = Value(column, row);
    if (v.size() > 1023)
        v.resize(1023);
    return v;
}

// ---- writing -------------------------------------------------------------------------------

std::optional<std::string> KEXIT8Data::ToText(std::string* why) const
{
    auto fail = [why](const std::string& reason) -> std::optional<std::string> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    void* it8 = it8_.get();
    TableScope scope(it8);
    std::vector<TableSnapshot> tables = Snapshot(it8);
    std::optional<std::string> written = SaveToMemory(it8);
    if (!written)
        return fail("the colour library could not write the data set");

    // The header comes from the colour library; each table's data lines are ours, quoted so
    // that they read back as they are.
    std::string out;
    out.reserve(written->size() + written->size() / 4);
    size_t table = 0;
    size_t pos = 0;
    bool in_data = false;
    while (pos < written->size()) {
        size_t nl = written->find('\n', pos);
        size_t end = nl == std::string::npos ? written->size() : nl;
        std::string line = written->substr(pos, end - pos);
        pos = nl == std::string::npos ? written->size() : nl + 1;
        if (in_data) {
            if (!IsDataLine(line, "END_DATA"))
                continue;
            in_data = false;
            out += "END_DATA\n";
            continue;
        }
        if (!IsDataLine(line, "BEGIN_DATA")) {
            out += line;
            out += '\n';
            continue;
        }
        if (table >= tables.size())
            return fail("the colour library wrote more tables than the data set has");
        const TableSnapshot& t = tables[table++];
        out += "BEGIN_DATA\n";
        size_t samples = t.format.size();
        for (int32_t r = 0; r < t.patches; ++r) {
            out += ' ';
            for (size_t c = 0; c < samples; ++c) {
                const std::string& value = t.values[static_cast<size_t>(r) * samples + c];
                std::optional<std::string> q = QuoteValue(value.c_str());
                if (!q)
                    return fail(KexFormat("value <%s> cannot be written to an IT8 file", value.c_str()));
                out += *q;
                out += c + 1 < samples ? '\t' : '\n';
            }
        }
        in_data = true;
    }
    if (in_data)
        return fail("the colour library's text ended inside a data table");

    // Nothing leaves here that would not load back as it is.
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    std::string reload_why;
    uint64_t errors = kexlcms::ErrorCount();
    kexlcms::IT8Ptr back = LoadChecked(out.data(), out.size(), reload_why);
    if (!back)
        return fail("the written text does not load back: "
            + (reload_why.empty() && kexlcms::ErrorCount() != errors ? kexlcms::LastErrorText()
                                                                     : reload_why));
    std::string reason;
    if (!SameTables(tables, Snapshot(back.get()), reason))
        return fail(reason);
    return out;
}

bool KEXIT8Data::Save(const std::string& path) const
{
    std::string why;
    std::optional<std::string> text = ToText(&why);
    if (!text) {
        kexlcms::ReportError(KexFormat("IT8 data set not saved: %s", why.c_str()));
        return false;
    }
    std::string target = kexplat::NormalizeSlashes(path);
    if (target.empty() || IsDirectory(target))
        return false;
    AtomicFile file = SaveAtomically(target);
    if (!file)
        return false;
    if (file.Write(*text) && file.Commit())
        return true;
    kexplat::SetLastErrorFromErrno();
    return false;
}
