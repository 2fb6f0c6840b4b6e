#include <gtest/gtest.h>

#include "RegistrationChecks.h"
#include "support/TestSupport.h"

// The service entry's failures as a user sees them (the message box with the service name as
// caption, the exit code) and the entry's binary path for unusual program folders.

using namespace regchecks;
using testsupport::kAppIdKey;
using testsupport::kServiceName;

namespace
{
const DWORD kCommandTimeoutMs = 60000;
const char kOtherServiceName[] = "HostRegistrationTestDisplayNameOwner";

void ExpectOneBox(const TracedRun& run, const char* pszText)
{
    ASSERT_TRUE(run.bTraced);
    ASSERT_EQ(1u, run.boxes.size());
    EXPECT_EQ(pszText, run.boxes[0].text);
    EXPECT_EQ(kServiceName, run.boxes[0].caption);
}

void ExpectNoBox(const TracedRun& run)
{
    EXPECT_TRUE(run.bTraced);
    EXPECT_TRUE(run.boxes.empty());
}

class Installation : public testing::Test
{
protected:
    void TearDown() override
    {
        DeleteServiceByName(kOtherServiceName);
        testsupport::UnregisterProduct();
    }
};

// Wine, like Windows, refuses a second service with the same display name.
TEST_F(Installation, RefusedCreationShowsItsBoxAndFailsTheCommand)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateOtherService(kOtherServiceName, kServiceName));

    TracedRun run = RunWithBoxes(ProductCommand("-Service"), kCommandTimeoutMs);
    ASSERT_TRUE(run.result.bFinished);
    EXPECT_EQ(static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME), run.result.dwExitCode);
    ExpectOneBox(run, "Couldn't create service");

    // The remaining steps ran all the same.
    std::string text;
    EXPECT_TRUE(testsupport::ReadString(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService", &text));
    EXPECT_EQ("TovrinGenerateSBInvSVC", text);
    EXPECT_TRUE(testsupport::ReadString(HKEY_CLASSES_ROOT, kAppIdKey, "ServiceParameters", &text));
    EXPECT_EQ("-Service", text);
    EXPECT_TRUE(testsupport::KeyExists(HKEY_CLASSES_ROOT, std::string(kTypeLibKey) + "\\1.0\\0\\win32"));
    EXPECT_FALSE(QueryConfig(kServiceName).bFound);
    // The other service is left as it was.
    EXPECT_EQ(kServiceName, QueryConfig(kOtherServiceName).displayName);
}

// Where no user could see a box (an unattended setup in a hidden window station), none is
// shown; the failure still reaches the caller through the exit code.
TEST_F(Installation, NoBoxInAWindowStationNobodySees)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateOtherService(kOtherServiceName, kServiceName));
    HiddenWindowStation station("HostRegistrationTestStation");
    ASSERT_TRUE(station.Made());
    ASSERT_EQ(0u, station.Flags() & WSF_VISIBLE);

    TracedRun run = RunWithBoxesOnDesktop(ProductCommand("-Service"), station.Desktop(), kCommandTimeoutMs);
    ASSERT_TRUE(run.result.bFinished);
    EXPECT_EQ(static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME), run.result.dwExitCode);
    ExpectNoBox(run);
    std::string text;
    EXPECT_TRUE(testsupport::ReadString(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService", &text));
}

// A service already marked for deletion (someone still holds a handle to it) refuses a second
// deletion: the removal's box, and its error as the exit code of both commands that remove.
class ServiceMarkedForDeletion : public Installation
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, testsupport::RunProduct("-Service", kCommandTimeoutMs).dwExitCode);
        m_hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(nullptr, m_hManager);
        m_hService = OpenServiceA(m_hManager, kServiceName, DELETE | SERVICE_QUERY_CONFIG);
        ASSERT_NE(nullptr, m_hService);
        ASSERT_TRUE(DeleteService(m_hService));
    }

    void TearDown() override
    {
        // The last handle closed takes the entry away.
        if (m_hService != NULL)
            CloseServiceHandle(m_hService);
        if (m_hManager != NULL)
            CloseServiceHandle(m_hManager);
        Installation::TearDown();
    }

    SC_HANDLE m_hManager = NULL;
    SC_HANDLE m_hService = NULL;
};

TEST_F(ServiceMarkedForDeletion, RemovalShowsItsBoxAndFailsTheCommand)
{
    struct Case
    {
        const char* pszCommand;
        bool bAppIdKept;
    };
    for (const Case& c : {Case{"-UnregServer", false}, Case{"-RegServer", true}, Case{"-Service", true}})
    {
        SCOPED_TRACE(c.pszCommand);
        TracedRun run = RunWithBoxes(ProductCommand(c.pszCommand), kCommandTimeoutMs);
        ASSERT_TRUE(run.result.bFinished);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), run.result.dwExitCode);
        // -Service then finds the entry still there and leaves it: no creation, no second box.
        ExpectOneBox(run, "Service could not be deleted");
        // The command went on with its other steps.
        EXPECT_EQ(c.bAppIdKept, testsupport::KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
        EXPECT_EQ(c.bAppIdKept, testsupport::KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
    }
}

// -RegServer over a running service stops it and deletes it without waiting for it.
TEST_F(Installation, RegistrationRemovesARunningService)
{
    ASSERT_EQ(0u, testsupport::RunProduct("-Service", kCommandTimeoutMs).dwExitCode);
    ASSERT_EQ(ERROR_SUCCESS, testsupport::StartServiceWithArgs(kServiceName, {}));
    ASSERT_TRUE(testsupport::WaitForServiceState(kServiceName, SERVICE_RUNNING, 30000));

    size_t nEvents = testsupport::EventMessages().size();
    TracedRun run = RunWithBoxes(ProductCommand("-RegServer"), kCommandTimeoutMs);
    ASSERT_TRUE(run.result.bFinished);
    EXPECT_EQ(0u, run.result.dwExitCode);
    ExpectNoBox(run);
    // Gone once the stopped process has let go of it.
    DWORD dwStart = GetTickCount();
    while (QueryConfig(kServiceName).bFound && GetTickCount() - dwStart < 30000)
        Sleep(200);
    EXPECT_FALSE(QueryConfig(kServiceName).bFound);
    EXPECT_NE(-1, testsupport::WaitForEventMessage("Service stopped", nEvents, 30000));
}

// The entry's binary path is the whole quoted path of wherever the program was started from.
void ExpectInstalledFrom(const std::string& exe)
{
    TracedRun run = RunWithBoxes("\"" + exe + "\" -Service", kCommandTimeoutMs);
    ASSERT_TRUE(run.result.bFinished);
    EXPECT_EQ(0u, run.result.dwExitCode);
    ExpectNoBox(run);
    EXPECT_EQ("\"" + exe + "\"", QueryConfig(kServiceName).binaryPath);
    std::string imagePath;
    EXPECT_TRUE(testsupport::ReadString(HKEY_LOCAL_MACHINE, kServiceKey, "ImagePath", &imagePath));
    EXPECT_EQ("\"" + exe + "\"", imagePath);

    testsupport::ProcessResult unreg = testsupport::RunProcess("\"" + exe + "\" -UnregServer", kCommandTimeoutMs);
    EXPECT_EQ(0u, unreg.dwExitCode);
    EXPECT_FALSE(QueryConfig(kServiceName).bFound);
}

// 0 when a process can be started from exe, else the error of CreateProcess.
DWORD StartError(const std::string& exe)
{
    std::wstring cmd = L"\"" + std::wstring(exe.begin(), exe.end()) + L"\" -NoSwitch";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(NULL, &cmd[0], NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &si, &pi))
        return GetLastError();
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ERROR_SUCCESS;
}

// Blanks need the quotation marks; a hyphen in a folder name is no switch.
TEST_F(Installation, BinaryPathOfAFolderWithBlanksAndAHyphen)
{
    ProductCopy copy;
    DWORD dwError = 0;
    ASSERT_TRUE(copy.Make(L"Host Test\\my-app dir", &dwError)) << dwError;
    ExpectInstalledFrom(copy.ExePath());
}

TEST_F(Installation, BinaryPathLongerThanMaxPathIsNotCut)
{
    std::wstring dir = L"long path";
    for (int i = 1; i <= 6; ++i)
        dir += L"\\folder-with-a-rather-long-name-number-" + std::to_wstring(i);
    ProductCopy copy;
    DWORD dwError = 0;
    ASSERT_TRUE(copy.Make(dir, &dwError)) << dwError;
    const std::string exe = copy.ExePath();
    ASSERT_GT(exe.size(), static_cast<size_t>(MAX_PATH));
    dwError = StartError(exe);
    if (dwError != ERROR_SUCCESS)
        GTEST_SKIP() << "Wine cannot start a program from a path of " << exe.size()
                     << " characters (CreateProcessW: " << dwError
                     << "); the long-path group installs from such a path in process";
    ExpectInstalledFrom(exe);
}
} // namespace
