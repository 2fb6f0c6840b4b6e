#include <gtest/gtest.h>
#include <msi.h>
#include <shlobj.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "MsiSupport.h"
#include "support/Expected.h"
#include "support/Holders.h"
#include "support/Processes.h"
#include "support/Registry.h"
#include "support/RegistrySnapshot.h"
#include "support/ServiceControl.h"
#include "support/TextFile.h"

// The MSI under the platform's own msiexec, silent (/qn) as a software distribution runs it:
// what an install, an uninstall and a failed install leave on the machine.

using namespace expect;
using namespace testsupport;
using namespace msitest;

namespace
{
const DWORD kMsiexecTimeoutMs = 120000;
const char kOtherServiceName[] = "HostMsiTestDisplayNameOwner";

std::string PackagePath()
{
    return msitest::PackagePath(HOST_MSI_NAME);
}

DWORD Msiexec(const std::string& action, const std::string& properties, const char* file, int line)
{
    ::testing::ScopedTrace trace(file, line, "msiexec " + action);
    MsiexecRun run = msitest::Msiexec(action + " \"" + PackagePath() + "\" " + properties, kMsiexecTimeoutMs);
    EXPECT_NE(static_cast<DWORD>(-1), run.dwExitCode) << "msiexec did not end";
    return run.dwExitCode;
}
#define MSIEXEC(action) Msiexec(action, "", __FILE__, __LINE__)
#define MSIEXEC_WITH(action, properties) Msiexec(action, properties, __FILE__, __LINE__)

// What registration leaves: the registry script's keys, the type library and the service entry.
std::string RegistrationSnapshot()
{
    return "[AppID]\n" + Snapshot(HKEY_CLASSES_ROOT, kAppIdKey) + "[exe AppID]\n" +
           Snapshot(HKEY_CLASSES_ROOT, kExeAppIdKey) + "[TypeLib]\n" + Snapshot(HKEY_CLASSES_ROOT, kTypeLibKey) +
           "[service]\n" + Snapshot(HKEY_LOCAL_MACHINE, kServiceKey);
}

class MsiPackage : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Exists(PackagePath())) << PackagePath();
        ASSERT_FALSE(Exists(ProgramFolder()));
    }
    void TearDown() override
    {
        DeleteServiceByName(kOtherServiceName);
        if (Exists(InstalledExe()))
            MSIEXEC("/x");
        UnregisterProduct();
    }
};

// The files land in the program folder, the exe the very one that was built, and the
// registration is exactly what the exe's own -Service leaves.
TEST_F(MsiPackage, InstallCopiesTheFilesAndRegistersAsTheServiceCommandDoes)
{
    ASSERT_EQ(0u, MSIEXEC("/i"));

    for (const char* pszFile : kInstalledFiles)
        EXPECT_TRUE(Exists(ProgramFolder() + "\\" + pszFile)) << pszFile;
    EXPECT_EQ(ReadFileText(ProductExe()), ReadFileText(InstalledExe()));

    ServiceConfig config = QueryConfig(kServiceName);
    ASSERT_TRUE(config.bFound);
    EXPECT_EQ("\"" + InstalledExe() + "\"", config.binaryPath);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), config.dwServiceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), config.dwStartType);
    std::string text;
    EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService", &text));
    EXPECT_EQ(kModuleName, text);
    EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, std::string(kTypeLibKey) + "\\1.0\\0\\win32", "", &text));
    EXPECT_EQ(InstalledExe(), text);
    // The installed job check reads the installed service: not started yet.
    ProcessResult check = RunProcess("\"" + ProgramFolder() + "\\TovrinJobCheck.exe\"", kMsiexecTimeoutMs);
    EXPECT_EQ(2u, check.dwExitCode) << check.stdOut;
    EXPECT_EQ(0u, check.stdOut.rfind("TOVRIN JOB CRITICAL - service stopped; ", 0)) << check.stdOut;

    std::string afterInstall = RegistrationSnapshot();
    std::string installed = "\"" + InstalledExe() + "\" ";
    ASSERT_EQ(0u, RunProcess(installed + "-UnregServer", kMsiexecTimeoutMs).dwExitCode);
    ASSERT_EQ(0u, RunProcess(installed + "-Service", kMsiexecTimeoutMs).dwExitCode);
    EXPECT_EQ(RegistrationSnapshot(), afterInstall);
}

// An uninstall removes the registration, the service entry and every file and folder, also
// for a service that was left running.
TEST_F(MsiPackage, UninstallLeavesNothingBehind)
{
    ASSERT_EQ(0u, MSIEXEC("/i"));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs(kServiceName, {}));
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_RUNNING, 60000));

    EXPECT_EQ(0u, MSIEXEC("/x"));

    EXPECT_NOTHING_LEFT();
}

// Another service owns the display name, so -Service fails with 1078: the install fails and
// rolls back the files and the registration; the other service stays as it was.
TEST_F(MsiPackage, FailedRegistrationFailsTheInstallAndRollsItBack)
{
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), CreateOtherService(kOtherServiceName, kServiceName));

    // The package's own DLL runs -Service and fails with ERROR_INSTALL_FAILURE, which Wine's
    // msiexec passes on too (it turns only a failed exe custom action into 1627).
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSTALL_FAILURE), MSIEXEC("/i"));

    // Wine's rollback deletes the installed files before it runs the rollback action, and
    // Wine's UnRegisterTypeLib reads the library from the file it was registered from, so
    // there the type library's keys stay behind.
    ExpectNothingLeft(__FILE__, __LINE__, !IsWine());
    EXPECT_EQ(kServiceName, QueryConfig(kOtherServiceName).displayName);
}

// What the installer's dialog is shown of the package's wait, answered by a user who watches
// it for a few seconds and then presses Cancel: the handler of an external user interface,
// which gets every message a dialog would.
struct CancellingUser
{
    bool bSawTheWaitStart = false;
    std::vector<std::wstring> progress; // the action data shown while the wait is on: the log's lines
    int cTicks = 0;                     // the progress messages meanwhile, which the log leaves out
};
// The progress messages a user sees before pressing Cancel: the wait tells the dialog every
// second, so about as many seconds.
const int kTicksBeforeCancel = 5;

INT CALLBACK AnswerLikeAUserWhoCancels(LPVOID pvUser, UINT uMessageType, LPCWSTR pszMessage)
{
    CancellingUser* pUser = static_cast<CancellingUser*>(pvUser);
    const UINT uType = uMessageType & 0xFF000000;
    if (uType == INSTALLMESSAGE_ACTIONSTART && pszMessage != NULL)
    {
        pUser->bSawTheWaitStart = std::wstring(pszMessage).find(L"WaitForJobRun") != std::wstring::npos;
        return IDOK;
    }
    if (uType == INSTALLMESSAGE_ACTIONDATA && pUser->bSawTheWaitStart && pszMessage != NULL)
    {
        pUser->progress.push_back(pszMessage);
        return IDOK;
    }
    if (uType == INSTALLMESSAGE_PROGRESS && pUser->bSawTheWaitStart)
        return ++pUser->cTicks == kTicksBeforeCancel ? IDCANCEL : IDOK;
    // The error that follows the cancel, and everything else: as a dialog's OK.
    return uType == INSTALLMESSAGE_ERROR ? IDOK : 0;
}

// msiexec's work on the package at path, with properties, under that user's eyes.
UINT InstallAsAUserWhoCancels(const std::string& path, LPCWSTR pszProperties, CancellingUser* pUser)
{
    MsiSetInternalUI(INSTALLUILEVEL_NONE, NULL);
    INSTALLUI_HANDLERW previous = MsiSetExternalUIW(
        AnswerLikeAUserWhoCancels,
        INSTALLLOGMODE_ACTIONSTART | INSTALLLOGMODE_ACTIONDATA | INSTALLLOGMODE_PROGRESS | INSTALLLOGMODE_ERROR,
        pUser);
    const std::wstring package(path.begin(), path.end());
    const UINT uResult = MsiInstallProductW(package.c_str(), pszProperties);
    MsiSetExternalUIW(previous, 0, NULL);
    return uResult;
}

// After a cancelled wait: the service runs on in process dwPid, the Interval setting as it was.
void ExpectTheServiceAsItWas(DWORD dwPid, DWORD dwInterval)
{
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), QueryServiceState(kServiceName));
    EXPECT_EQ(dwPid, ServicePid(kServiceName)) << "the service was stopped";
    DWORD dwNow = 0;
    EXPECT_TRUE(ReadDword(HKEY_LOCAL_MACHINE, kParametersKey, "Interval", &dwNow));
    EXPECT_EQ(dwInterval, dwNow);
}

// A repair stops the service and waits for its job run (here the gate held, as a run holds
// it). The dialog hears of the wait every second, but only its first line of action data, which
// the log keeps too, comes in the first 30 s; a Cancel ends it at once with the user-exit code:
// the service was never asked to stop, and nothing changed.
TEST_F(MsiPackage, CancelEndsTheWaitForAJobRunAndChangesNothing)
{
    ASSERT_EQ(0u, MSIEXEC_WITH("/i", "START=1 INTERVAL=30"));
    CKernelHandle gate;
    for (DWORD dwStart = GetTickCount(); !gate.IsValid() && GetTickCount() - dwStart < 20000; Sleep(50))
        gate.Attach(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kJobGateName));
    ASSERT_TRUE(gate.IsValid()) << "the service made no job gate";
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(gate.Get(), 10000));
    const DWORD dwPid = ServicePid(kServiceName);

    CancellingUser user;
    const DWORD dwStart = GetTickCount();
    const UINT uResult = InstallAsAUserWhoCancels(PackagePath(), L"REINSTALL=ALL REINSTALLMODE=vomus INTERVAL=9", &user);
    const DWORD dwElapsedMs = GetTickCount() - dwStart;
    SetEvent(gate.Get());

    EXPECT_EQ(static_cast<UINT>(ERROR_INSTALL_USEREXIT), uResult);
    // Well inside the default limit of half an hour, and of the 30 s between two lines.
    EXPECT_LT(dwElapsedMs, 25000u);
    EXPECT_EQ(kTicksBeforeCancel, user.cTicks) << "the progress messages, the last one cancelled";
    ASSERT_EQ(1u, user.progress.size()) << "one line of action data in the first 30 s";
    EXPECT_NE(std::wstring::npos, user.progress[0].find(L"still waiting for the job run to end: 1 s so far"))
        << "what it waits for, after its first second: " << std::string(user.progress[0].begin(), user.progress[0].end());
    ExpectTheServiceAsItWas(dwPid, 30);
}

// An upgrade waits for a job run under way before anything changes, by the job's status record:
// the old version's removal, which stops the service, is the first step of the transaction.
// Here the record shows a run begun just now (the service's own run loop writes it so at a
// tick's start). The dialog hears of the wait, and a Cancel ends it with the user-exit code
// before anything changed: the old version installed, its service running in the same process.
// (Under Wine the old product's removal would run at once as a child msiexec: that it did not
// run shows the wait came first.)
TEST_F(MsiPackage, CancelEndsTheUpgradesWaitBeforeAnyChange)
{
    // The signed release's group runs these cases on a tree that builds the release files alone.
    if (!Exists(TestPackagePath(HOST_MSI_V2_NAME)))
        GTEST_SKIP() << "no higher version beside this package: " << TestPackagePath(HOST_MSI_V2_NAME);
    ASSERT_EQ(0u, MSIEXEC_WITH("/i", "START=1 INTERVAL=30"));
    const DWORD dwPid = ServicePid(kServiceName);
    SYSTEMTIME now = {};
    GetSystemTime(&now);
    char szNow[32];
    snprintf(szNow, sizeof(szNow), "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond);
    WriteString(HKEY_LOCAL_MACHINE, kStatusKey, "LastRunStart", szNow);
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kStatusKey, "LastRunEnd");

    CancellingUser user;
    const UINT uResult = InstallAsAUserWhoCancels(TestPackagePath(HOST_MSI_V2_NAME), L"INTERVAL=9", &user);

    EXPECT_EQ(static_cast<UINT>(ERROR_INSTALL_USEREXIT), uResult);
    EXPECT_TRUE(user.bSawTheWaitStart);
    EXPECT_EQ(kTicksBeforeCancel, user.cTicks) << "the progress messages, the last one cancelled";
    std::vector<UninstallEntry> entries = UninstallEntries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(HOST_MSI_VERSION, entries[0].version);
    ExpectTheServiceAsItWas(dwPid, 30);
}

// STARTTYPE=delayed: an automatic start, delayed after the system's start.
TEST_F(MsiPackage, DelayedStartTypeIsAutomaticAndDelayed)
{
    if (IsWine())
        GTEST_SKIP() << "Wine 8's control manager has no delayed start: ChangeServiceConfig2W refuses "
                        "SERVICE_CONFIG_DELAYED_AUTO_START_INFO with 124 (ERROR_INVALID_LEVEL)";
    ASSERT_EQ(0u, MSIEXEC_WITH("/i", "STARTTYPE=delayed"));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), QueryConfig(kServiceName).dwStartType);
    OpenedService opened;
    ASSERT_EQ(ERROR_SUCCESS, OpenServiceByName(kServiceName, SERVICE_QUERY_CONFIG, &opened));
    SERVICE_DELAYED_AUTO_START_INFO delayed = {};
    DWORD cbNeeded = 0;
    ASSERT_TRUE(QueryServiceConfig2A(opened.service.Get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                     reinterpret_cast<BYTE*>(&delayed), sizeof(delayed), &cbNeeded));
    EXPECT_TRUE(delayed.fDelayedAutostart);
}
} // namespace
