// The host protocol as the library implements it: declaration records byte for byte, the
// bounds of __ZQdecl32, long names, the order of pops, the declaration limit, script errors and
// the command event.
#include <gtest/gtest.h>

#include <cstring>

#include "fakehost.h"
#include "host/kexdecl_pvt.h"
#include "host/kexhostapi.h"

extern "C" {
// The declarations are repeated here by hand so that the tests call the exported C entry points
// directly, just as a host would.
int32_t __ZQinit32(const uintptr_t* table);
int32_t __ZQdecl32(int32_t index, KexDeclarationRecord* record, char* name);
int32_t __ZQstart32(KexObject owner);
void KEXVIEWPORTNEW();
void KEXIT8NEW();
}

namespace {

using kextest::FakeHost;

// The record as raw bytes, laid out as the host reads it.
std::vector<uint8_t> Bytes(const KexDeclarationRecord& r)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

std::vector<uint8_t> Expected(const char* name, uint32_t flags, int32_t argc, std::vector<int32_t> types)
{
    // Fields stand at fixed offsets: name at 0, flags at 32, argument count at 36, argument types
    // from 40 in steps of 4. Bytes not written here stay zero, so a comparison also demands that
    // the rest of the name field and the unused type slots are zero.
    std::vector<uint8_t> b(104, 0);
    std::memcpy(b.data(), name, std::strlen(name));
    // Writes the low byte first, so 0x101 at offset 32 becomes 01 01 00 00.
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(32, flags);
    put(36, static_cast<uint32_t>(argc));
    for (size_t i = 0; i < types.size(); ++i)
        put(40 + 4 * i, static_cast<uint32_t>(types[i]));
    return b;
}

// Each test runs with a fresh FakeHost whose table is attached in SetUp. The 3 that __ZQinit32
// must return matches the records at index 0 to 2. TearDown detaches the table before the host
// member is destroyed, so the library is not left with a pointer into a dead object.
class Protocol : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(__ZQinit32(host.Table()), 3); }
    void TearDown() override { kexhost::AttachHost(nullptr); }
    FakeHost host;
};

TEST_F(Protocol, DeclarationRecordsByteForByte)
{
    // The first case differs on purpose: its record carries an empty name, while the separate name
    // buffer still receives KEXSYS.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        { "KEXSYS", Expected("", 1, 0, {}) },
        { "KEXVIEWPORTNEW", Expected("KEXVIEWPORTNEW", 0x101, 7, { 1, 1, 1, 1, 1, 1, 1 }) },
        { "KEXIT8NEW", Expected("KEXIT8NEW", 0x101, 1, { 3 }) },
    };
    for (int i = 0; i < 3; ++i) {
        KexDeclarationRecord r;
        // The record is filled with 0xAB and the name with 'x', so a byte that __ZQdecl32 forgets
        // to write shows up in the comparison instead of passing as zero.
        std::memset(&r, 0xAB, sizeof r);
        char name[KEX_DECL_NAME_BUFFER];
        std::memset(name, 'x', sizeof name);
        ASSERT_EQ(__ZQdecl32(i, &r, name), 1) << i;
        EXPECT_EQ(Bytes(r), cases[i].bytes) << "record " << i;
        EXPECT_STREQ(name, cases[i].name);
    }
}

TEST_F(Protocol, DeclBoundsCopyNothing)
{
    // Index 3 is the first one past the three declarations. The extremes catch a bounds test that
    // overflows or looks at one side only.
    for (int32_t index : { 3, -1, 200, INT32_MIN, INT32_MAX }) {
        KexDeclarationRecord r;
        std::memset(&r, 0x5A, sizeof r);
        char name[8] = "keep";
        EXPECT_EQ(__ZQdecl32(index, &r, name), -1) << index;
        EXPECT_EQ(Bytes(r), std::vector<uint8_t>(104, 0x5A));
        EXPECT_STREQ(name, "keep");
    }
}

TEST_F(Protocol, LongNameIsCutInTheRecordOnly)
{
    auto& table = kexhost::Declarations();
    std::string name = "aVeryLongFunctionNameThatGoesOnAndOn_42"; // 39 characters
    // The new entry follows the three built-in ones and is therefore read back at index 3.
    table.AddFunction(name, 3, { 1, 3 });
    KexDeclarationRecord r {};
    char out[KEX_DECL_NAME_BUFFER];
    ASSERT_EQ(__ZQdecl32(3, &r, out), 1);
    EXPECT_STREQ(out, name.c_str());
    // The record holds the name in upper case and cut to 31 characters, which leaves one byte of
    // the 32-byte field for the terminating zero. The name buffer keeps all 39 characters in their
    // original case.
    EXPECT_EQ(std::string(r.name), "AVERYLONGFUNCTIONNAMETHATGOESON");
    EXPECT_EQ(std::strlen(r.name), 31u);
    // The result type 3 given to AddFunction appears in the low byte of the flags, beside the
    // 0x100 that the other function records carry too.
    EXPECT_EQ(r.flags, 0x103u);
    EXPECT_EQ(r.argument_count, 2);
    EXPECT_EQ(r.argument_types[0], 1);
    EXPECT_EQ(r.argument_types[1], 3);
}

TEST_F(Protocol, TableOfTwoHundredRaisesAndRefusesMore)
{
    auto& table = kexhost::Declarations();
    // Fills the table to 199 entries, one short of the limit, and up to that point the host must
    // not have been told anything.
    while (table.Count() < kexhost::DeclarationTable::kCapacity - 1)
        table.AddFunction("F" + std::to_string(table.Count()), 1, {});
    EXPECT_TRUE(host.raised.empty());
    // The 200th entry is still stored but raises the message through the host. Only the 201st is
    // refused with an exception, and the count stays at 200.
    table.AddFunction("LAST", 1, {});
    ASSERT_EQ(host.raised.size(), 1u);
    EXPECT_EQ(host.raised[0], "Demasiadas funciones!");
    EXPECT_THROW(table.AddFunction("BEYOND", 1, {}), KEXError);
    EXPECT_EQ(table.Count(), 200);
    // Index 200 is one past the last entry, so the call must return -1 without touching the null
    // record and name.
    EXPECT_EQ(__ZQdecl32(200, nullptr, nullptr), -1);
}

TEST_F(Protocol, ModuleInstanceIsTheLibraryItself)
{
    // The host's word is replaced by the module found from the library's own code.
    EXPECT_NE(kexhost::ModuleInstance(), 0x1234u);
    EXPECT_EQ(kexhost::ModuleInstance(), kexhost::FindOwnModule());
    EXPECT_FALSE(kexhost::ModulePath().empty());
}

// A method (a, b, c) receives c from the first pop, b from the second and a from the last.
intptr_t PopOrderHandler()
{
    return kexhost::Guard("ORDER", [] {
        int32_t c = kexhost::PopInteger();
        std::string b = kexhost::PopString();
        int32_t a = kexhost::PopInteger();
        return kexhost::PushString(std::to_string(a) + "|" + b + "|" + std::to_string(c));
    });
}

intptr_t FailingHandler()
{
    // The lambda spells out its return type because its body has no return statement, and
    // deduction would make it void.
    return kexhost::Guard("FAIL", []() -> intptr_t { KEX_RAISE(5, "Thing %d went wrong", 42); });
}

TEST_F(Protocol, PopsComeLastArgumentFirst)
{
    kexhost::Object obj = kexhost::CreateObject();
    kexhost::DeclareMethod(obj, "ORDER", PopOrderHandler, kexhost::kString,
        { kexhost::kInteger, kexhost::kString, kexhost::kInteger });
    const FakeHost::Method* m = host.FindMethod(obj, "ORDER");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flags, 1);
    EXPECT_EQ(m->types, (std::vector<int32_t> { 1, 3, 1 }));
    // The arguments are given in declaration order, 1, "two", 3, and the handler pops 3 first. The
    // pushed text "1|two|3" proves that each value reached its own parameter.
    EXPECT_EQ(host.Call(obj, "ORDER", { 1, std::string("two"), 3 }), 7);
    ASSERT_EQ(host.pushed.size(), 1u);
    EXPECT_EQ(std::get<std::string>(host.pushed[0]), "1|two|3");
    // One string argument costs three host calls: take the handle, read its text, release it. The
    // release comes before the next pop, so no handle is held while the handler goes on.
    EXPECT_EQ(host.log,
        (std::vector<std::string> { "PopInteger", "PopString", "StringPointer", "ReleaseString", "PopInteger",
            "MakeString", "PushString" }));
    EXPECT_EQ(host.misuse, 0);
    EXPECT_TRUE(host.strings.empty()) << "every string handle was given back";
}

TEST_F(Protocol, EscapingErrorBecomesAScriptErrorAndTheHandlerReturns)
{
    kexhost::Object obj = kexhost::CreateObject();
    kexhost::DeclareMethod(obj, "FAIL", FailingHandler, kexhost::kInteger);
    // The exception ends inside Guard, so the caller sees a plain 0 and one script error rather
    // than an unwinding through the host's call.
    EXPECT_EQ(host.Call(obj, "FAIL", {}), 0);
    ASSERT_EQ(host.script_errors.size(), 1u);
    // The script is told the message; the source location and code go to the trace output.
    EXPECT_EQ(host.script_errors[0], "Thing 42 went wrong");
}

TEST_F(Protocol, MissingSlotIsAnErrorNotACrash)
{
    // The slot is cleared after SetUp has attached the table. The handler's first pop needs it, so
    // the call fails there with a message that names both the slot number and the function.
    host.MutableTable()[KEX_SLOT_POP_INTEGER] = 0;
    kexhost::Object obj = kexhost::CreateObject();
    kexhost::DeclareMethod(obj, "ORDER", PopOrderHandler, kexhost::kString,
        { kexhost::kInteger, kexhost::kString, kexhost::kInteger });
    EXPECT_EQ(host.Call(obj, "ORDER", { 1, std::string("two"), 3 }), 0);
    ASSERT_EQ(host.script_errors.size(), 1u);
    EXPECT_NE(host.script_errors[0].find("slot 41 (PopInteger)"), std::string::npos) << host.script_errors[0];
}

TEST_F(Protocol, CommandEventPacksItsValues)
{
    // A host result of 77 is set up so that the return value can be told from the 0 that stands
    // for no event.
    host.next_event_result = 77;
    EXPECT_EQ(kexhost::CommandEvent(9, 1234, 5, 0x1FF, 0x2AB), 77);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].target, 10009);
    EXPECT_EQ(host.events[0].name, "WMCOMMAND");
    // The last two arguments are cut to a byte each and packed into one value: 0x1FF gives 0xFF,
    // 0x2AB gives 0xAB, and 0xAB << 8 | 0xFF is 0xABFF.
    EXPECT_EQ(host.events[0].values, (std::vector<int32_t> { 1234, 5, 0xABFF }));
}

TEST_F(Protocol, CommandEventWithoutControlIdFiresNothing)
{
    host.next_event_result = 77;
    // With a control identifier of 0 the result must be 0, although the host would have answered
    // 77.
    EXPECT_EQ(kexhost::CommandEvent(9, 0, 5, 6, 7), 0);
    EXPECT_TRUE(host.events.empty());
}

TEST_F(Protocol, ViewportConstructorFailsClearlyUntilViewportsExist)
{
    // Seven values match the seven declared argument types. The constructor has to take all of
    // them off the host even though it then fails, which the check for 0 arguments left confirms.
    host.SetArguments({ 1, 2, 3, 4, 5, 6, 7 });
    KEXVIEWPORTNEW();
    EXPECT_EQ(host.ArgumentsLeft(), 0u);
    ASSERT_EQ(host.script_errors.size(), 1u);
    EXPECT_NE(host.script_errors[0].find("KEXVIEWPORTNEW"), std::string::npos);
}

TEST_F(Protocol, StartReadsTheOwnersHandle)
{
    // The owner's window handle is published as its property "_H", and the start call must get
    // through without a script error.
    host.properties[42]["_H"] = 0x77;
    EXPECT_EQ(__ZQstart32(42), 0);
    EXPECT_TRUE(host.script_errors.empty());
}

} // namespace
