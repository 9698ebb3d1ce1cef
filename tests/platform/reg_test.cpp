// The in-memory registry: keys made on the way, names without regard to case, the classic query
// with its size protocol, deletion of a key with everything below it, and handles.
#include <gtest/gtest.h>

#include "platform/reg/kexreg.h"

namespace {

using namespace kexplat;

// Gives each test an empty registry and requires it to close the keys it opened; the handles are
// counted before the reset.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { RegReset(); }
    void TearDown() override
    {
        EXPECT_EQ(RegOpenHandleCount(), 0u);
        RegReset();
    }
};

TEST_F(Registry, QueryTellsTheSizeAndRefusesASmallBuffer)
{
    ASSERT_EQ(RegSetText(HKEY_CURRENT_USER, "Software\\KEX\\Printer", "Device", "Laser"), ERROR_SUCCESS);
    HKEY key = 0;
    // Stored with backslashes and capitals, found with slashes and small letters.
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "software/kex/printer", &key), ERROR_SUCCESS);
    uint32_t type = 0, size = 0;
    // Without a buffer the call succeeds and just tells the size: five letters and the NUL make 6.
    EXPECT_EQ(RegQueryValueEx(key, "DEVICE", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 6u) << "the text and its NUL";
    uint8_t small[3];
    // The size goes in as the buffer's capacity and comes out as the size needed, so it is set
    // again before each read.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueEx(key, "Device", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    uint8_t whole[8] = {};
    size = sizeof whole;
    EXPECT_EQ(RegQueryValueEx(key, "Device", &type, whole, &size), ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(whole), "Laser");
    EXPECT_EQ(RegQueryValueEx(key, "Other", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_NE(RegCloseKey(key), ERROR_SUCCESS) << "closed once";
    EXPECT_NE(RegQueryValueEx(key, "Device", &type, nullptr, &size), ERROR_SUCCESS) << "a closed handle";
}

TEST_F(Registry, KeysOnTheWayExistAndDeletionTakesTheSubtree)
{
    RegSetText(HKEY_LOCAL_MACHINE, "A\\B\\C", "v", "1");
    // Shares the text "A\B" with the key deleted below, so a deletion that compared bare prefixes
    // would take it too.
    RegSetText(HKEY_LOCAL_MACHINE, "A\\Bx", "v", "2");
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A\\B", &key), ERROR_SUCCESS) << "made on the way";
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "A\\B", &key), ERROR_FILE_NOT_FOUND) << "another root";
    // The failed open cleared the variable, which still held the closed handle.
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "a\\b"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A\\B\\C", &key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A\\Bx", &key), ERROR_SUCCESS)
        << "a sibling with a longer name stays";
    EXPECT_EQ(RegGetValue(key, "v"), (std::vector<uint8_t> { '2', 0 }));
    RegCloseKey(key);
}

} // namespace
