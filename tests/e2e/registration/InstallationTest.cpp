#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/EventLog.h"
#include "support/Expected.h"
#include "support/Holders.h"
#include "support/Processes.h"
#include "support/Registry.h"
#include "support/ServiceControl.h"
#include "support/TracedBoxes.h"

// The service entry's failures as a user sees them (the message box with the service name as
// caption, the exit code) and the entry's binary path for unusual program folders.

using namespace expect;
using namespace testsupport;

namespace
{
const char kOtherServiceName[] = "HostRegistrationTestDisplayNameOwner";

// A window station of its own with a desktop "Default", closed again in the destructor. It
// is not the visible one, so no user could answer a box shown there.
class HiddenWindowStation
{
public:
    explicit HiddenWindowStation(const char* pszName);
    ~HiddenWindowStation();
    bool Made() const { return m_hDesktop != NULL; }
    // The station's UOI_FLAGS as a program started in it sees them.
    DWORD Flags() const;
    std::string Desktop() const { return m_name + "\\Default"; }

    HiddenWindowStation(const HiddenWindowStation&) = delete;
    HiddenWindowStation& operator=(const HiddenWindowStation&) = delete;

private:
    std::string m_name;
    HWINSTA m_hStation = NULL;
    HDESK m_hDesktop = NULL;
};

std::string Narrow(const std::wstring& text)
{
    int cb = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, NULL, 0, NULL, NULL);
    std::string narrow(cb > 0 ? cb - 1 : 0, '\0');
    if (cb > 1)
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &narrow[0], cb, NULL, NULL);
    return narrow;
}

std::wstring Widen(const std::string& text)
{
    int cch = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, NULL, 0);
    std::wstring wide(cch > 0 ? cch - 1 : 0, L'\0');
    if (cch > 1)
        MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], cch);
    return wide;
}

// Long paths need the extended form for the file calls themselves.
std::wstring Extended(const std::wstring& path)
{
    return L"\\\\?\\" + path;
}

void RemoveTree(const std::wstring& dir)
{
    WIN32_FIND_DATAW found;
    HANDLE hFind = FindFirstFileW(Extended(dir + L"\\*").c_str(), &found);
    if (hFind != INVALID_HANDLE_VALUE)
    {
        do
        {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = dir + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(child);
            else
                DeleteFileW(Extended(child).c_str());
        } while (FindNextFileW(hFind, &found));
        FindClose(hFind);
    }
    RemoveDirectoryW(Extended(dir).c_str());
}

HiddenWindowStation::HiddenWindowStation(const char* pszName) : m_name(pszName)
{
    m_hStation = CreateWindowStationA(pszName, 0, WINSTA_ALL_ACCESS, NULL);
    if (m_hStation == NULL)
        return;
    // A desktop is made in the process's current station, so switch there for the call.
    HWINSTA hOwn = GetProcessWindowStation();
    if (SetProcessWindowStation(m_hStation))
    {
        m_hDesktop = CreateDesktopA("Default", NULL, NULL, 0, GENERIC_ALL, NULL);
        SetProcessWindowStation(hOwn);
    }
}

HiddenWindowStation::~HiddenWindowStation()
{
    if (m_hDesktop != NULL)
        CloseDesktop(m_hDesktop);
    if (m_hStation != NULL)
        CloseWindowStation(m_hStation);
}

DWORD HiddenWindowStation::Flags() const
{
    USEROBJECTFLAGS flags = {};
    DWORD cbNeeded = 0;
    if (m_hStation == NULL || !GetUserObjectInformationA(m_hStation, UOI_FLAGS, &flags, sizeof(flags), &cbNeeded))
        return 0xFFFFFFFF;
    return flags.dwFlags;
}

// Copies the product into a folder of its own below the prefix's temp folder (made with any
// missing parents; names may be longer than MAX_PATH) and removes it again. Wide paths
// without the \\?\ prefix.
class ProductCopy
{
public:
    ProductCopy() = default;
    ~ProductCopy();
    // relativeDir is below the temp folder; returns false with the error in *pdwError.
    bool Make(const std::wstring& relativeDir, DWORD* pdwError);
    std::wstring ExePathW() const { return m_dir + L"\\" + Widen(kExeName); }
    std::string ExePath() const { return Narrow(ExePathW()); }

    ProductCopy(const ProductCopy&) = delete;
    ProductCopy& operator=(const ProductCopy&) = delete;

private:
    std::wstring m_root; // first folder made, removed with all below it
    std::wstring m_dir;
};

ProductCopy::~ProductCopy()
{
    if (!m_root.empty())
        RemoveTree(m_root);
}

bool ProductCopy::Make(const std::wstring& relativeDir, DWORD* pdwError)
{
    WCHAR temp[MAX_PATH];
    DWORD cch = GetTempPathW(MAX_PATH, temp);
    if (cch == 0 || cch >= MAX_PATH)
    {
        *pdwError = GetLastError();
        return false;
    }
    std::wstring dir(temp, cch);
    if (!dir.empty() && dir.back() == L'\\')
        dir.pop_back();
    size_t start = 0;
    while (start <= relativeDir.size())
    {
        size_t end = relativeDir.find(L'\\', start);
        if (end == std::wstring::npos)
            end = relativeDir.size();
        dir += L"\\" + relativeDir.substr(start, end - start);
        if (!CreateDirectoryW(Extended(dir).c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
        {
            *pdwError = GetLastError();
            return false;
        }
        if (m_root.empty())
            m_root = dir;
        start = end + 1;
    }
    m_dir = dir;
    std::wstring source = Widen(ProductExe());
    if (!CopyFileW(Extended(source).c_str(), Extended(ExePathW()).c_str(), FALSE))
    {
        *pdwError = GetLastError();
        return false;
    }
    *pdwError = ERROR_SUCCESS;
    return true;
}

// The boxes the run showed, in order, each with the service name as caption.
void ExpectBoxTexts(const char* pszFile, int nLine, const TracedRun& run, const std::vector<std::string>& texts)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "message boxes");
    ASSERT_TRUE(run.bTraced);
    ASSERT_EQ(texts.size(), run.boxes.size());
    for (size_t i = 0; i < texts.size(); ++i)
    {
        EXPECT_EQ(texts[i], run.boxes[i].text);
        EXPECT_EQ(kServiceName, run.boxes[i].caption);
    }
}
#define EXPECT_BOX_TEXTS(run, ...) ExpectBoxTexts(__FILE__, __LINE__, run, __VA_ARGS__)
#define EXPECT_ONE_BOX(run, pszText) ExpectBoxTexts(__FILE__, __LINE__, run, {pszText})

void ExpectNoBox(const char* pszFile, int nLine, const TracedRun& run)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "no message box");
    EXPECT_TRUE(run.bTraced);
    EXPECT_TRUE(run.boxes.empty());
}
#define EXPECT_NO_BOX(run) ExpectNoBox(__FILE__, __LINE__, run)

class Installation : public testing::Test
{
protected:
    void TearDown() override
    {
        DeleteServiceByName(kOtherServiceName);
        UnregisterProduct();
    }
};

// Wine, like Windows, refuses a second service with the same display name.
TEST_F(Installation, RefusedCreationShowsItsBoxAndFailsTheCommand)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateOtherService(kOtherServiceName, kServiceName));

    TracedRun run = RunWithBoxes(ProductCommand("-Service"), kCommandTimeoutMs);
    ASSERT_TRUE(run.result.bFinished);
    EXPECT_EQ(static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME), run.result.dwExitCode);
    EXPECT_ONE_BOX(run, kBoxCreateFailed);

    // The remaining steps ran all the same.
    std::string text;
    EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService", &text));
    EXPECT_EQ(kModuleName, text);
    EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, "ServiceParameters", &text));
    EXPECT_EQ("-Service", text);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, std::string(kTypeLibKey) + "\\1.0\\0\\win32"));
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

    TracedRun run = RunWithBoxes(ProductCommand("-Service"), kCommandTimeoutMs, station.Desktop().c_str());
    ASSERT_TRUE(run.result.bFinished);
    EXPECT_EQ(static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME), run.result.dwExitCode);
    EXPECT_NO_BOX(run);
    std::string text;
    EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService", &text));
}

// A service already marked for deletion (someone still holds a handle to it) refuses a second
// deletion: the removal's box, and its error as the exit code of both commands that remove.
class ServiceMarkedForDeletion : public Installation
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, RunProduct("-Service").dwExitCode);
        ASSERT_EQ(0u, OpenServiceByName(kServiceName, DELETE | SERVICE_QUERY_CONFIG, &m_held));
        ASSERT_TRUE(DeleteService(m_held.service.Get()));
    }

    void TearDown() override
    {
        // The last handle closed takes the entry away.
        m_held.service.Close();
        m_held.manager.Close();
        Installation::TearDown();
    }

    OpenedService m_held;
};

TEST_F(ServiceMarkedForDeletion, RemovalShowsItsBoxAndFailsTheCommand)
{
    struct Case
    {
        const char* pszCommand;
        bool bAppIdKept;
        std::vector<std::string> boxes;
    };
    // -Service then finds the marked entry still there: it cannot keep it, so its creation
    // fails too.
    const Case cases[] = {
        {"-UnregServer", false, {kBoxDeleteFailed}},
        {"-RegServer", true, {kBoxDeleteFailed}},
        {"-Service", true, {kBoxDeleteFailed, kBoxCreateFailed}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszCommand);
        TracedRun run = RunWithBoxes(ProductCommand(c.pszCommand), kCommandTimeoutMs);
        ASSERT_TRUE(run.result.bFinished);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), run.result.dwExitCode);
        EXPECT_BOX_TEXTS(run, c.boxes);
        // The command went on with its other steps.
        EXPECT_EQ(c.bAppIdKept, KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
        EXPECT_EQ(c.bAppIdKept, KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
    }
}

// -RegServer over a running service stops it and deletes it without waiting for it.
TEST_F(Installation, RegistrationRemovesARunningService)
{
    ASSERT_EQ(0u, RunProduct("-Service").dwExitCode);
    ASSERT_EQ(ERROR_SUCCESS, StartServiceWithArgs(kServiceName, {}));
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_RUNNING, 30000));

    size_t nEvents = EventMessages().size();
    TracedRun run = RunWithBoxes(ProductCommand("-RegServer"), kCommandTimeoutMs);
    ASSERT_TRUE(run.result.bFinished);
    EXPECT_EQ(0u, run.result.dwExitCode);
    EXPECT_NO_BOX(run);
    // Gone once the stopped process has let go of it.
    DWORD dwStart = GetTickCount();
    while (QueryConfig(kServiceName).bFound && GetTickCount() - dwStart < 30000)
        Sleep(200);
    EXPECT_FALSE(QueryConfig(kServiceName).bFound);
    EXPECT_NE(-1, WaitForEventMessage(kServiceStopped, nEvents, 30000));
}

// The entry's binary path is the whole quoted path of wherever the program was started from.
void ExpectInstalledFrom(const char* pszFile, int nLine, const std::string& exe)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "installed from " + exe);
    TracedRun run = RunWithBoxes("\"" + exe + "\" -Service", kCommandTimeoutMs);
    ASSERT_TRUE(run.result.bFinished);
    EXPECT_EQ(0u, run.result.dwExitCode);
    EXPECT_NO_BOX(run);
    EXPECT_EQ("\"" + exe + "\"", QueryConfig(kServiceName).binaryPath);
    std::string imagePath;
    EXPECT_TRUE(ReadString(HKEY_LOCAL_MACHINE, kServiceKey, "ImagePath", &imagePath));
    EXPECT_EQ("\"" + exe + "\"", imagePath);

    ProcessResult unreg = RunProcess("\"" + exe + "\" -UnregServer", kCommandTimeoutMs);
    EXPECT_EQ(0u, unreg.dwExitCode);
    EXPECT_FALSE(QueryConfig(kServiceName).bFound);
}
#define EXPECT_INSTALLED_FROM(exe) ExpectInstalledFrom(__FILE__, __LINE__, exe)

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
    EXPECT_INSTALLED_FROM(copy.ExePath());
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
    EXPECT_INSTALLED_FROM(exe);
}

// -Service over the running, idle service: its stop and deletion only mark the entry until the
// old process has stopped, a moment later. The command waits for the entry to go and makes it
// anew, each time: never the marked entry reported as installed, never none at all. (Wine's
// control manager drops the entry as soon as the stop is taken, so the wait itself is shown
// against the fake control manager, in unit.installer.)
TEST_F(Installation, ServiceOverTheRunningIdleServiceMakesAFreshEntryEachTime)
{
    ASSERT_EQ(0u, RunProduct("-Service").dwExitCode);
    for (int i = 1; i <= 5; ++i)
    {
        SCOPED_TRACE("-Service over the running service, time " + std::to_string(i));
        ASSERT_EQ(ERROR_SUCCESS, StartServiceWithArgs(kServiceName, {"30"}));
        ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_RUNNING, 30000));

        TracedRun run = RunWithBoxes(ProductCommand("-Service"), kCommandTimeoutMs);
        ASSERT_TRUE(run.result.bFinished);
        EXPECT_EQ(0u, run.result.dwExitCode);
        EXPECT_NO_BOX(run);
        // A fresh entry, stopped, that stays: not one marked for deletion.
        ServiceConfig config = QueryConfig(kServiceName);
        ASSERT_TRUE(config.bFound);
        EXPECT_EQ(ProductCommand(""), config.binaryPath);
        EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), QueryServiceState(kServiceName));
        OpenedService opened;
        ASSERT_EQ(ERROR_SUCCESS, OpenServiceByName(kServiceName, SERVICE_CHANGE_CONFIG, &opened));
        EXPECT_TRUE(ChangeServiceConfigA(opened.service.Get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                         SERVICE_NO_CHANGE, NULL, NULL, NULL, NULL, NULL, NULL, NULL))
            << "the entry is marked for deletion: " << GetLastError();
    }
}

// -Service while the service is busy: the stop only asks (its job run, holding the job gate,
// finishes first), so the deletion only marks the entry, which goes once the service has
// stopped. The command waits a bounded time for that and must fail then, not report the entry
// as installed. A job run under way
// is the gate held: the test takes the gate itself, as a run does.
TEST_F(Installation, ServiceWhileAJobRunHoldsTheStopFailsWithMarkedForDelete)
{
    ASSERT_EQ(0u, RunProduct("-Service").dwExitCode);
    ASSERT_EQ(ERROR_SUCCESS, StartServiceWithArgs(kServiceName, {"30"}));
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_RUNNING, 30000));
    CKernelHandle gate;
    for (DWORD dwStart = GetTickCount(); !gate.IsValid() && GetTickCount() - dwStart < 20000; Sleep(50))
        gate.Attach(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, expect::kJobGateName));
    ASSERT_TRUE(gate.IsValid()) << "the service made no job gate";
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(gate.Get(), 10000));

    TracedRun run = RunWithBoxes(ProductCommand("-Service"), kCommandTimeoutMs);
    ASSERT_TRUE(run.result.bFinished);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), run.result.dwExitCode);
    EXPECT_ONE_BOX(run, kBoxCreateFailed);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), QueryServiceState(kServiceName));

    // The run ends: the service stops and its entry goes with it, as the failure said it would.
    SetEvent(gate.Get());
    DWORD dwStart = GetTickCount();
    while (QueryConfig(kServiceName).bFound && GetTickCount() - dwStart < 30000)
        Sleep(200);
    EXPECT_FALSE(QueryConfig(kServiceName).bFound);

    // What the guide says to do then: -Service once more.
    run = RunWithBoxes(ProductCommand("-Service"), kCommandTimeoutMs);
    EXPECT_EQ(0u, run.result.dwExitCode);
    EXPECT_NO_BOX(run);
    EXPECT_EQ(ProductCommand(""), QueryConfig(kServiceName).binaryPath);
}

// A wide command line run to its end; its exit code, or -1 when it could not start or end.
DWORD RunWide(const std::wstring& commandLine)
{
    std::wstring cmd = commandLine;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(NULL, &cmd[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return static_cast<DWORD>(-1);
    CKernelHandle process(pi.hProcess);
    CloseHandle(pi.hThread);
    DWORD dwExitCode = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.Get(), kCommandTimeoutMs) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.Get(), &dwExitCode))
        return static_cast<DWORD>(-1);
    return dwExitCode;
}

std::wstring ReadWideString(HKEY hRoot, const std::wstring& path, const wchar_t* pszName)
{
    WCHAR szValue[1024] = L"";
    DWORD cbValue = sizeof(szValue) - sizeof(WCHAR);
    DWORD dwType = 0;
    CRegKeyHandle key;
    if (RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS ||
        RegQueryValueExW(key.Get(), pszName, NULL, &dwType, reinterpret_cast<BYTE*>(szValue), &cbValue) !=
            ERROR_SUCCESS ||
        dwType != REG_SZ)
        return L"(none)";
    return szValue;
}

// A folder whose name has letters outside the ANSI code page: the narrow module path has '?'
// for them and names no file, so the entry takes the wide one and the service starts from it.
TEST_F(Installation, ServiceFromAFolderNamedOutsideTheAnsiCodePageStarts)
{
    const struct
    {
        const char* what;
        std::wstring folder;
    } cases[] = {
        {"Greek", L"\x0395\x03bb\x03bb\x03b7\x03bd\x03b9\x03ba\x03ac"},
        {"Chinese", L"\x4e2d\x6587\x6587\x4ef6\x5939"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ProductCopy copy;
        DWORD dwError = 0;
        ASSERT_TRUE(copy.Make(L"Host Test\\" + c.folder, &dwError)) << dwError;
        ASSERT_NE(std::string::npos, copy.ExePath().find('?')) << "the folder's name fits the ANSI code page";
        const std::wstring quoted = L"\"" + copy.ExePathW() + L"\"";

        ASSERT_EQ(0u, RunWide(quoted + L" -Service"));
        EXPECT_TRUE(ReadWideString(HKEY_LOCAL_MACHINE, Widen(kServiceKey), L"ImagePath") == quoted);
        EXPECT_TRUE(ReadWideString(HKEY_CLASSES_ROOT, Widen(kTypeLibKey) + L"\\1.0\\0\\win32", L"") ==
                    copy.ExePathW());
        EXPECT_EQ(ERROR_SUCCESS, StartServiceWithArgs(kServiceName, {"30"}));
        EXPECT_TRUE(WaitForServiceState(kServiceName, SERVICE_RUNNING, 30000));
        EXPECT_EQ(ERROR_SUCCESS, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
        EXPECT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, 30000));

        EXPECT_EQ(0u, RunWide(quoted + L" -UnregServer"));
        EXPECT_FALSE(QueryConfig(kServiceName).bFound);
    }
}
} // namespace
