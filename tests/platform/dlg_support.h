#pragma once
// A fresh desktop and a strict scripted user for each dialog test: a failure of the user (an
// unexpected modal, one that does not end, an action that cannot be done, an expectation never
// met) fails the test with the transcript.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/dlg/kexdlg.h"
#include "platform/dlg/kexuser.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

namespace kextest {

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kexplat::ResetWindowSystem();
        kexplat::InstallUserHandlers();
        instance = kexplat::RegisterModule("KEXTEST.DLL");
        user.SetFailureHandler([](const std::string& report) { ADD_FAILURE() << report; });
    }
    void TearDown() override
    {
        user.Verify();
        kexplat::ResetWindowSystem();
    }
    // Pictures go to the test's working directory (the build tree), where a person can look.
    static std::string PicturePath(const std::string& name)
    {
        std::filesystem::create_directories("dlg-pictures");
        return (std::filesystem::path("dlg-pictures") / name).string();
    }

    kexplat::HINSTANCE instance = 0;
    kexplat::ScriptedUser user;
};

} // namespace kextest
