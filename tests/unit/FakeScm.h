#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "registration/InstallerPlatform.h"

// A control manager that refuses what a test tells it to, and records every call: the handles
// it hands out (and fails the test on a handle closed twice or never), the message boxes with
// how many handles were open at that moment, and the arguments of CreateServiceW (as UTF-8).
struct FakeScm
{
    // What the fake refuses, as Win32 error codes; 0: the call succeeds.
    DWORD dwOpenManagerError = 0;
    DWORD dwOpenForQueryError = 0;
    DWORD dwOpenForRemoveError = 0;
    DWORD dwOpenForChangeError = 0;
    DWORD dwChangeConfigError = 0;
    DWORD dwControlError = 0;
    DWORD dwDeleteError = 0;
    DWORD dwCreateError = 0;
    DWORD dwFailureActionsError = 0;
    DWORD dwDescriptionError = 0;
    // A refused deletion of a service already marked for deletion: it is gone all the same
    // once its last handle is closed.
    bool bGoneAfterRefusedDelete = false;
    // Someone else (the service's own process while a job run ends, a console) holds the entry,
    // so a deletion only marks it: it stays, marked, after this program's handles are closed.
    bool bHeldElsewhere = false;
    // With bHeldElsewhere: the other holder lets go after this many pauses of the program
    // (the old service process stopping); -1: never.
    int nSleepsUntilLetGo = -1;
    int nSleeps = 0;
    int nSleepsWithHandlesOpen = 0;
    BOOL bInteractive = TRUE;
    bool bServiceExists = false;

    struct Box
    {
        HWND hwnd;
        std::string text;
        std::string caption;
        UINT uType;
        int nOpenHandles;
    };
    struct Create
    {
        std::string serviceName, displayName, binaryPath, dependencies;
        DWORD dwAccess, dwType, dwStart, dwErrorControl;
        bool bLoadOrderGroup, bTagId, bAccount, bPassword;
    };
    std::map<SC_HANDLE, std::string> open; // handle -> what it is
    int nNextHandle = 0x100;
    int nBadCloses = 0;
    std::vector<std::string> calls; // in order, e.g. "OpenSCManagerA 0xF003F"
    std::vector<Box> boxes;
    std::vector<Create> creates;
    // What ChangeServiceConfig2A was asked to set, once per call of its level.
    struct FailureActions
    {
        DWORD dwInfoLevel;
        DWORD dwResetPeriod;
        bool bRebootMsg, bCommand;
        std::vector<std::pair<SC_ACTION_TYPE, DWORD>> actions;
    };
    std::vector<FailureActions> failureActions;
    std::vector<std::string> descriptions;
    bool bMarkedForDelete = false;

    std::string What(SC_HANDLE h) const
    {
        std::map<SC_HANDLE, std::string>::const_iterator it = open.find(h);
        return it != open.end() ? it->second : "not an open handle";
    }
    SC_HANDLE NewHandle(const std::string& what)
    {
        SC_HANDLE h = reinterpret_cast<SC_HANDLE>(static_cast<INT_PTR>(nNextHandle));
        nNextHandle += 4;
        open[h] = what;
        return h;
    }
};

// Puts the fake in place of the installer's platform calls for each test, and checks at the
// end that every handle it handed out was closed exactly once.
class FakeScmTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    InstallerPlatform m_saved;
    FakeScm m_fake;
};

// Every box the fake was shown, in order, has one of these texts: no owner, the service name
// as caption, MB_OK, shown with no handle open.
void ExpectBoxes(const char* pszFile, int nLine, const FakeScm& fake, const std::vector<std::string>& texts);
#define EXPECT_BOXES(fake, ...) ExpectBoxes(__FILE__, __LINE__, fake, __VA_ARGS__)
