// The TWAIN layer against the virtual DSM: enumeration, defaults, capabilities and the transfer
// loops, judged by the result, the call log (the source back in state 4 or lower) and the sink.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ini/kexini.h"
#include "platform/mem/kexmem.h"
#include "platform/win/kexwin.h"
#include "twsupport.h"

using namespace twain;
using twtest::RecordingSink;
using twtest::VirtualDsm;

namespace {
// A small page keeps the transfers quick.
std::string Source(const std::string& name, const std::string& extra = {})
{
    // The extra text goes last, so its keys belong to this source's section; it may also open
    // further sections after them. Each key in it must end with a newline.
    return "[" + name + "]\nProductName=" + name + "\nBase=KEX Virtual Scanner\nWidth=40\nHeight=30\n"
        + extra;
}
} // namespace

TEST(TWAINLayer, EnumerationAndDefaults)
{
    {
        // With the built-in sources switched off and none configured, the list is empty: the
        // default index is -1 and CreateSource gives null instead of throwing.
        VirtualDsm dsm("[DSM]\nBuiltins=0\n");
        auto m = dsm.Manager();
        EXPECT_FALSE(m->EnumerateSources());
        EXPECT_EQ(m->SourceCount(), 0);
        EXPECT_EQ(m->DefaultSourceIndex(), -1);
        EXPECT_EQ(m->CreateSource(0), nullptr);
    }
    {
        VirtualDsm dsm(Source("Only"));
        auto m = dsm.Manager();
        EXPECT_EQ(m->SourceCount(), 1);
        EXPECT_EQ(m->DefaultSourceIndex(), 0);
    }
    {
        // The list holds at most 32 sources, so the 33rd copy is dropped. Copies are numbered from
        // 1 in their names, which puts "Many 32" at index 31.
        VirtualDsm dsm(Source("Many", "Copies=33\n"));
        auto m = dsm.Manager();
        EXPECT_EQ(m->SourceCount(), 32);
        EXPECT_STREQ(m->SourceIdentity(31).ProductName, "Many 32");
    }
    {
        // A manager whose GETNEXT fails for ever: the list ends at the failure.
        VirtualDsm dsm("[DSM]\nGetNextForever=1\n" + Source("First"));
        auto m = dsm.Manager();
        EXPECT_EQ(m->SourceCount(), 1);
    }
    {
        VirtualDsm dsm;
        auto m = dsm.Manager();
        ASSERT_EQ(m->SourceCount(), 2);
        EXPECT_STREQ(m->SourceIdentity(0).ProductName, "KEX Virtual Scanner");
        EXPECT_STREQ(m->SourceIdentity(1).ProductName, "KEX Virtual Scanner Basic");
        EXPECT_EQ(m->DefaultSourceIndex(), 0);
        // With two sources, 2 is the first index out of range. The refused call must come before
        // the valid one below, so that a wrongly stored choice could not be hidden by it.
        try {
            m->SetDefaultSource(2);
            ADD_FAILURE();
        } catch (const TWException& e) {
            EXPECT_EQ(e.Message(), "SetDefaultSource: out of range");
        }
        m->SetDefaultSource(1);
        EXPECT_EQ(m->DefaultSourceIndex(), 1);
        // The choice is stored in WIN.INI under two key names, and both must hold the same source.
        EXPECT_EQ(
            kexplat::GetPrivateProfileString("TWAIN", "Default source", "", "WIN.INI"), "kexdsm:builtin 2");
        EXPECT_EQ(kexplat::GetPrivateProfileString("TWAIN", "Origen Predeterminado", "", "WIN.INI"),
            "kexdsm:builtin 2");
        // The choice outlives the manager in WIN.INI, so the first source is made the default
        // again.
        m->SetDefaultSource(0);
    }
}

TEST(TWAINLayer, DSMIsLoadedOnlyFromAnAcceptablePath)
{
    VirtualDsm dsm;
    // A relative path is turned down with a reason of the layer's own, while the absolute path to
    // an absent file gives the system's error text. The message must carry both path and reason,
    // as in "Cannot load TWAIN_32.DLL (kexdsm.so: not an absolute path)".
    for (auto [path, reason] : { std::pair<const char*, const char*> { "kexdsm.so", "not an absolute path" },
             { "/nonexistent/kexdsm.so", "No such file or directory" } }) {
        // Set after the VirtualDsm is built and before Manager(), the call that tries to load the
        // library.
        setenv("KEX_TWAIN_DSM", path, 1);
        try {
            dsm.Manager();
            ADD_FAILURE() << path;
        } catch (const TWExceptionDSM& e) {
            EXPECT_TRUE(e.AtDSMLevel());
            EXPECT_EQ(e.Message(), std::string("Cannot load TWAIN_32.DLL (") + path + ": " + reason + ")");
        }
    }
}

TEST(TWAINLayer, CapabilitiesThroughTheSource)
{
    // The current and default entries are indexes into the list 0,1,5, not pixel types: current=2
    // means pixel type 5 and default=1 means pixel type 1.
    VirtualDsm dsm(Source("Caps",
        "Cap.ICAP_PIXELTYPE=enum uint16 0,1,5 current=2 default=1\n"
        "Cap.CAP_INDICATORS=onevalue bool 1 unreadable\n"));
    auto m = dsm.Manager();
    auto source = m->CreateSource(0);
    // A capability can be created only while a source is open, so this call comes before Open and
    // the next one after it.
    EXPECT_EQ(TWCapability::Create(ICAP_PIXELTYPE, "PixelType"), nullptr) << "no source open";
    source->Open();
    auto cap = TWCapability::Create(ICAP_PIXELTYPE, "PixelType");
    // GetCurrent receives a one-value container with the current value, Get the whole enumeration.
    // Both replace what the capability's container held, so each check must follow the call it is
    // about.
    cap->GetCurrent();
    EXPECT_EQ(cap->Container().ContainerType(), TWON_ONEVALUE);
    EXPECT_EQ(cap->Container().Item(0).AsInt(), 5);
    cap->Get();
    EXPECT_EQ(cap->Container().Count(), 3);
    // One bit for each pixel type offered: bits 0, 1 and 5 make 0x01 + 0x02 + 0x20 = 0x23.
    EXPECT_EQ(cap->Container().Mask(), 0x23);
    EXPECT_TRUE(source->SetPixelType(1));
    cap->GetCurrent();
    EXPECT_EQ(cap->Container().Item(0).AsInt(), 1);
    EXPECT_FALSE(source->SetPixelType(4)) << "not offered";
    // The argument is a mask like the one above: 0x3 keeps types 0 and 1 and drops 5. The Get that
    // follows asks the source again, which proves that the source itself took the restriction.
    EXPECT_TRUE(source->RestrictPixelTypes(0x3));
    cap->Get();
    EXPECT_EQ(cap->Container().Mask(), 0x3);
    auto indicators = TWCapability::Create(CAP_INDICATORS, "Indicators");
    try {
        indicators->Get();
        ADD_FAILURE();
    } catch (const TWException& e) {
        EXPECT_EQ(e.Message(), "Get capability failed");
        EXPECT_STREQ(e.ConditionName(), "TWCC_CAPUNSUPPORTED");
    }
    EXPECT_EQ(source->GetPixelFlavor(), TWPF_CHOCOLATE);
    EXPECT_TRUE(source->SetCompression(TWCP_NONE));
    EXPECT_FALSE(source->SetCompression(TWCP_JPEG));
    // Counted while the capability already holds a container, so that ten more calls show just the
    // blocks they leave behind.
    size_t blocks = kexplat::GlobalBlockCount();
    for (int i = 0; i < 10; ++i)
        cap->Get();
    EXPECT_EQ(kexplat::GlobalBlockCount(), blocks) << "every returned container is freed";
    // Destroying the source object closes the source; no explicit close is needed.
    source.reset();
    EXPECT_FALSE(TWSourceIsOpen());
}

TEST(TWAINLayer, OpenRefusedGivesTheConditionName)
{
    VirtualDsm dsm(Source("Refusing", "RefuseOpen=1\n"));
    auto m = dsm.Manager();
    auto source = m->CreateSource(0);
    try {
        source->Open();
        ADD_FAILURE();
    } catch (const TWException& e) {
        EXPECT_EQ(e.Message(), "Couldn't open source");
        EXPECT_EQ(e.ReturnCode(), TWRC_FAILURE);
        EXPECT_STREQ(e.ConditionName(), "TWCC_BUMMER") << "no source is open to ask";
    }
    // A refused open must not leave the layer believing that a source is open.
    EXPECT_FALSE(TWSourceIsOpen());
}

// The transfer loops over a table of source configurations.
struct TransferCase {
    // Also becomes the name of the test, with every character that is not a letter or digit turned
    // into an underscore. Two cases must therefore differ in more than punctuation.
    const char* what;
    std::string extra; // keys of the source's section
    int mode; // 0 native, 1 file, 2 memory
    // -1 sets no limit and takes the pages until the source reports no more.
    int count; // the sink's transfer count
    // What Acquire returns: 1 when the transfer succeeded, 0 when it failed, -1 when the source
    // was closed or the loop ended before any transfer.
    int result;
    // Images the sink was given, even if the transfer then fails: an endless feed gives 1000
    // images and still the result 0.
    int images;
    bool completed;
    std::vector<std::string> logged; // calls that must appear
};

class Transfers : public ::testing::TestWithParam<TransferCase> { };

TEST_P(Transfers, ResultLogAndSink)
{
    const TransferCase& c = GetParam();
    VirtualDsm dsm(Source("Faulty", c.extra));
    auto m = dsm.Manager();
    auto source = m->CreateSource(0);
    source->Open();
    RecordingSink sink;
    sink.transfer_mode = c.mode;
    sink.transfer_count = c.count;
    sink.file_name = (dsm.Dir() / "scan.tif").string();
    // Counted after Open, so blocks that belong to the open source are not mistaken for leaked
    // transfer buffers.
    size_t blocks = kexplat::GlobalBlockCount();
    int result = source->Acquire(&sink, false);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sink.images, c.images);
    // A close request ends the acquisition before any image, so the sink's open, close and
    // completion are left unchecked for it.
    if (c.result != -1) {
        EXPECT_EQ(sink.opens, 1);
        EXPECT_EQ(sink.closes, 1);
        EXPECT_EQ(sink.completed, c.completed);
    }
    for (const std::string& call : c.logged)
        EXPECT_TRUE(dsm.Logged(call)) << call;
    // State 4 is a source that is open but not enabled. Acquire has to come back to it on every
    // path, including failures in the middle of an image, or the next Acquire would start out of
    // sequence.
    EXPECT_LE(dsm.LastState("Faulty"), 4) << "the source is disabled again";
    EXPECT_FALSE(TWSourceIsEnabled());
    EXPECT_EQ(kexplat::GlobalBlockCount(), blocks) << "the buffers are freed";
    source.reset();
    EXPECT_TRUE(dsm.Logged("Faulty DAT_USERINTERFACE MSG_DISABLEDS rc=0 state=4"));
}

// MSG_ENDXFER finishes the current image; MSG_RESET also discards the pages still waiting. With
// five pages and a count of 2, the reset drops the other three. A pending count of 0xFFFF tells
// nothing about how many pages are left, so the loop stops at 1000 images: a failure when no count
// was set, a success when 1000 were asked for. A file transfer ends after one image even with
// three pages, as the sink names one file. The huge minimum buffer, 112 MiB, is above the 64 MiB
// ceiling seen in BufferSizes.
INSTANTIATE_TEST_SUITE_P(TWAINLayer, Transfers,
    ::testing::Values(TransferCase { "memory", "", 2, -1, 1, 1, true, { "DAT_IMAGEMEMXFER MSG_GET rc=6" } },
        TransferCase { "native", "", 0, -1, 1, 1, true, { "DAT_IMAGENATIVEXFER MSG_GET rc=6" } },
        TransferCase { "file", "", 1, -1, 1, 1, true, { "DAT_IMAGEFILEXFER MSG_GET rc=6" } },
        TransferCase { "feeder of three", "Pages=3\n", 2, -1, 1, 3, true, {} },
        TransferCase {
            "count limits the feeder", "Pages=5\n", 2, 2, 1, 2, true, { "DAT_PENDINGXFERS MSG_RESET rc=0" } },
        TransferCase { "pending 0xFFFF continues", "Pending=0xFFFF\n", 2, 3, 1, 3, true, {} },
        // A feed that never ends is a failure: the images are dropped, nothing is kept.
        TransferCase { "pending 0xFFFF for ever ends", "Pending=0xFFFF\nWidth=4\nHeight=2\n", 2, -1, 0, 1000,
            false, { "DAT_PENDINGXFERS MSG_RESET rc=0" } },
        TransferCase { "native pending 0xFFFF for ever ends", "Pending=0xFFFF\nWidth=4\nHeight=2\n", 0, -1, 0,
            1000, false, { "DAT_PENDINGXFERS MSG_RESET rc=0" } },
        TransferCase { "pending 0xFFFF up to the cap", "Pending=0xFFFF\nWidth=4\nHeight=2\n", 2, 1000, 1,
            1000, true, { "DAT_PENDINGXFERS MSG_RESET rc=0" } },
        TransferCase { "close request", "CloseRequest=1\n", 2, -1, -1, 0, false, {} },
        TransferCase { "fails after rows", "FailAfterRows=10\n", 2, -1, 0, 0, false,
            { "DAT_IMAGEMEMXFER MSG_GET rc=1", "DAT_PENDINGXFERS MSG_ENDXFER rc=0 state=5" } },
        TransferCase { "fails with pages pending", "FailAfterRows=10\nPages=3\n", 2, -1, 0, 0, false,
            { "DAT_PENDINGXFERS MSG_RESET rc=0 state=5" } },
        TransferCase { "native fails", "FailAfterRows=10\n", 0, -1, 0, 0, false,
            { "DAT_PENDINGXFERS MSG_ENDXFER rc=0 state=5" } },
        TransferCase { "endless blocks", "EndlessBlocks=1\n", 2, -1, 0, 0, false,
            { "DAT_PENDINGXFERS MSG_ENDXFER rc=0 state=5" } },
        TransferCase { "zero width", "ZeroWidth=1\n", 2, -1, 0, 0, false, {} },
        TransferCase { "file with pages pending", "Pages=3\n", 1, -1, 1, 1, true,
            { "DAT_PENDINGXFERS MSG_RESET rc=0" } },
        TransferCase { "huge minimum buffer", "MinBufSize=0x7000000\n", 2, -1, 0, 0, false, {} }),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter's name.
        std::string n = info.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(TWAINLayer, BufferSizes)
{
    struct Case {
        std::string keys;
        uint32_t length;
    };
    // 0xFFFFFFFF counts as no answer, and the next size is tried: preferred, then minimum, then
    // maximum, and 0xFC00 (64512) bytes when none is given. In the last case the preferred size is
    // a real one, 2 GiB, and is cut to the ceiling of 64 MiB.
    for (const Case& c : { Case { "Preferred=0xFFFFFFFF\nMinBufSize=100000\n", 100000 },
             Case { "Preferred=0xFFFFFFFF\nMinBufSize=0xFFFFFFFF\nMaxBufSize=32768\n", 32768 },
             Case { "Preferred=0xFFFFFFFF\nMinBufSize=0xFFFFFFFF\n", 0xFC00 },
             Case { "Preferred=0x80000000\nMinBufSize=0xFFFFFFFF\n", 64u << 20 } }) {
        SCOPED_TRACE(c.keys);
        VirtualDsm dsm(Source("Buffers", c.keys));
        auto m = dsm.Manager();
        auto source = m->CreateSource(0);
        source->Open();
        RecordingSink sink;
        sink.transfer_mode = 2;
        EXPECT_EQ(source->Acquire(&sink, false), 1);
        EXPECT_EQ(sink.buffer_length, c.length);
    }
}

TEST(TWAINLayer, VaryingRowsArriveInBlocksOfEveryHeight)
{
    VirtualDsm dsm(Source("Varying", "VaryingRows=1\n"));
    auto m = dsm.Manager();
    auto source = m->CreateSource(0);
    source->Open();
    RecordingSink sink;
    sink.transfer_mode = 2;
    EXPECT_EQ(source->Acquire(&sink, false), 1);
    // The source changes the number of rows from block to block, so the layer must pass on each
    // block's own row count and not one worked out from the buffer size.
    EXPECT_EQ(sink.rows_per_block[0], 1u);
    EXPECT_EQ(sink.rows_per_block[1], 2u);
    EXPECT_EQ(sink.rows_per_block[2], 3u);
}

TEST(TWAINLayer, ASinkFailureEndsTheTransferAndDisablesTheSource)
{
    VirtualDsm dsm(Source("Thrown", "VaryingRows=1\n"));
    auto m = dsm.Manager();
    auto source = m->CreateSource(0);
    source->Open();
    RecordingSink sink;
    sink.transfer_mode = 2;
    // The source starts with blocks of one and two rows, so the sink throws with about 3 of the
    // page's 30 rows delivered, in the middle of an image. Acquire must end that transfer and
    // disable the source before it lets the exception through.
    sink.throw_after_blocks = 2;
    EXPECT_THROW(source->Acquire(&sink, false), TWException);
    EXPECT_TRUE(dsm.Logged("Thrown DAT_PENDINGXFERS MSG_ENDXFER rc=0 state=5"));
    EXPECT_TRUE(dsm.Logged("Thrown DAT_USERINTERFACE MSG_DISABLEDS rc=0 state=4"));
    EXPECT_FALSE(TWSourceIsEnabled());
}

TEST(TWAINLayer, ALoopThatEndsWithoutTheSourceGivesMinusOneAndKeepsTheQuit)
{
    VirtualDsm dsm(Source("Silent", "Silent=1\n"));
    auto m = dsm.Manager();
    auto source = m->CreateSource(0);
    source->Open();
    RecordingSink sink;
    sink.transfer_mode = 2;
    // The application is asked to quit while the source is enabled.
    kexplat::PostQuitMessage(7);
    // The quit is already in the queue when Acquire starts its message loop. This source never
    // announces a transfer, so the quit is what ends the loop; Acquire takes it out of the queue
    // and has to post it again for the application's own loop.
    EXPECT_EQ(source->Acquire(&sink, false), -1);
    kexplat::MSG msg {};
    ASSERT_TRUE(kexplat::PeekMessage(&msg, 0, 0, 0, kexplat::PM_REMOVE)) << "the quit is posted again";
    EXPECT_EQ(msg.message, uint32_t(kexplat::WM_QUIT));
    EXPECT_EQ(msg.wParam, 7u) << "with its exit code";
    EXPECT_EQ(sink.images, 0);
    EXPECT_TRUE(dsm.Logged("Silent DAT_USERINTERFACE MSG_DISABLEDS rc=0 state=4"));
}

TEST(TWAINLayer, AFileNameTheSourceWouldCutIsRefused)
{
    VirtualDsm dsm(Source("Named"));
    auto m = dsm.Manager();
    auto source = m->CreateSource(0);
    source->Open();
    // DAT_SETUPFILEXFER holds 255 characters: a longer name would name another file.
    std::string dir = dsm.Dir().string() + "/";
    // 255 characters is the longest name that fits. At 256 the result is 0, and the same number
    // serves as the expected image count.
    for (auto [length, result] : { std::pair<size_t, int> { 255, 1 }, { 256, 0 } }) {
        SCOPED_TRACE(length);
        RecordingSink sink;
        sink.transfer_mode = 1;
        // Pads the name with n to the exact length, the 4 being the length of ".tif". The
        // directory must be shorter than 251 characters, or the unsigned subtraction would wrap.
        sink.file_name = dir + std::string(length - dir.size() - 4, 'n') + ".tif";
        ASSERT_EQ(sink.file_name.size(), length);
        // Without this the MSG_SET logged for the 255-character name would still be found in the
        // second round.
        dsm.ClearLog();
        EXPECT_EQ(source->Acquire(&sink, false), result);
        EXPECT_EQ(sink.images, result);
        // The long name is refused before the source is asked at all, unlike the BMP format below,
        // which the source itself turns down.
        EXPECT_EQ(dsm.Logged("DAT_SETUPFILEXFER MSG_SET"), result == 1);
        // The 256-character name cut to 255 ends in ".ti", and that is the file that must not
        // appear. In the first round the result is 1 and the check holds whatever exists.
        EXPECT_FALSE(std::filesystem::exists(sink.file_name.substr(0, 255)) && result == 0)
            << "nothing is written under the cut name";
        EXPECT_LE(dsm.LastState("Named"), 4);
        EXPECT_FALSE(TWSourceIsEnabled());
    }
    // A format the source refuses ends the same way.
    RecordingSink bmp;
    bmp.transfer_mode = 1;
    bmp.file_name = dir + "scan.bmp";
    bmp.file_format = TWFF_BMP;
    EXPECT_EQ(source->Acquire(&bmp, false), 0);
    EXPECT_TRUE(dsm.Logged("DAT_SETUPFILEXFER MSG_SET rc=1"));
    EXPECT_LE(dsm.LastState("Named"), 4);
}

// Triplets out of the order the states allow fail with TWCC_SEQERROR and change nothing.
TEST(TWAINLayer, TripletsOutOfOrderAreSequenceErrors)
{
    VirtualDsm dsm(Source("Strict"));
    auto m = dsm.Manager();
    auto source = m->CreateSource(0);
    source->Open();
    struct Case {
        const char* what;
        TW_UINT32 dg;
        TW_UINT16 dat, msg;
    };
    TW_IMAGEMEMXFER block {};
    TW_PENDINGXFERS pending {};
    TW_USERINTERFACE ui {};
    TW_IMAGEINFO info {};
    TW_HANDLE native = nullptr;
    // Runs parallel to the cases below: entry i is the argument of case i, so a case added or
    // moved there needs the same change here. The file transfer takes no data, hence the null at
    // the end.
    void* data[] = { &block, &pending, &ui, &info, &native, nullptr };
    const Case cases[] = {
        { "a memory block before the transfer is ready", DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET },
        { "an end of transfer with none under way", DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER },
        { "a disable of a source never enabled", DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS },
        { "image information in state 4", DG_IMAGE, DAT_IMAGEINFO, MSG_GET },
        { "a native image in state 4", DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET },
        { "a file transfer in state 4", DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(TWCallSource(cases[i].dg, cases[i].dat, cases[i].msg, data[i]), TWRC_FAILURE);
        // The condition code describes the latest failure, so it has to be fetched right after the
        // failed call, before another triplet can replace it.
        TW_STATUS status {};
        ASSERT_EQ(TWCallSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
        EXPECT_EQ(status.ConditionCode, TWCC_SEQERROR);
        EXPECT_EQ(dsm.LastState("Strict"), 4) << "still open, not enabled";
    }
    EXPECT_EQ(native, nullptr) << "no bitmap was made";
    // The source still works in order.
    RecordingSink sink;
    sink.transfer_mode = 2;
    EXPECT_EQ(source->Acquire(&sink, false), 1);
}
