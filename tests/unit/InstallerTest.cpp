#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "UnitSupport.h"
#include "registration/InstallerPlatform.h"
#include "service/ServiceHost.h"
#include "support/TestSupport.h"

namespace
{
const char kOpenManagerFailed[] = "Couldn't open service manager";
const char kOpenServiceFailed[] = "Couldn't open service";
const char kCreateFailed[] = "Couldn't create service";
const char kDeleteFailed[] = "Service could not be deleted";

// A control manager that refuses what a test tells it to, and records every call: the handles
// it hands out (and fails the test on a handle closed twice or never), the message boxes with
// how many handles were open at that moment, and the arguments of CreateServiceA.
struct FakeScm
{
    // What the fake refuses, as Win32 error codes; 0: the call succeeds.
    DWORD dwOpenManagerError = 0;
    DWORD dwOpenForQueryError = 0;
    DWORD dwOpenForRemoveError = 0;
    DWORD dwControlError = 0;
    DWORD dwDeleteError = 0;
    DWORD dwCreateError = 0;
    DWORD dwFailureActionsError = 0;
    // A refused deletion of a service already marked for deletion: it is gone all the same
    // once its last handle is closed.
    bool bGoneAfterRefusedDelete = false;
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
    // What ChangeServiceConfig2A was asked to set, once per call.
    struct FailureActions
    {
        DWORD dwInfoLevel;
        DWORD dwResetPeriod;
        bool bRebootMsg, bCommand;
        std::vector<std::pair<SC_ACTION_TYPE, DWORD>> actions;
    };
    std::vector<FailureActions> failureActions;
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

FakeScm* g_fake = nullptr;

std::string Hex(DWORD dw)
{
    char sz[16];
    sprintf(sz, "0x%lX", static_cast<unsigned long>(dw));
    return sz;
}

SC_HANDLE WINAPI FakeOpenSCManagerA(LPCSTR pszMachine, LPCSTR pszDatabase, DWORD dwAccess)
{
    g_fake->calls.push_back(std::string("OpenSCManagerA ") + (pszMachine ? pszMachine : "-") + " " +
                            (pszDatabase ? pszDatabase : "-") + " " + Hex(dwAccess));
    if (g_fake->dwOpenManagerError != 0)
    {
        SetLastError(g_fake->dwOpenManagerError);
        return NULL;
    }
    return g_fake->NewHandle("manager");
}

SC_HANDLE WINAPI FakeOpenServiceA(SC_HANDLE hManager, LPCSTR pszName, DWORD dwAccess)
{
    g_fake->calls.push_back(std::string("OpenServiceA ") + pszName + " " + Hex(dwAccess));
    EXPECT_EQ("manager", g_fake->What(hManager));
    DWORD dwError = !g_fake->bServiceExists                ? ERROR_SERVICE_DOES_NOT_EXIST
                    : dwAccess == SERVICE_QUERY_CONFIG     ? g_fake->dwOpenForQueryError
                    : dwAccess == (SERVICE_STOP | DELETE) ? g_fake->dwOpenForRemoveError
                                                           : ERROR_INVALID_PARAMETER;
    if (dwError != 0)
    {
        SetLastError(dwError);
        return NULL;
    }
    return g_fake->NewHandle("service");
}

SC_HANDLE WINAPI FakeCreateServiceA(SC_HANDLE hManager, LPCSTR pszName, LPCSTR pszDisplay, DWORD dwAccess,
                                    DWORD dwType, DWORD dwStart, DWORD dwErrorControl, LPCSTR pszPath,
                                    LPCSTR pszGroup, LPDWORD pdwTag, LPCSTR pszDependencies, LPCSTR pszAccount,
                                    LPCSTR pszPassword)
{
    g_fake->calls.push_back("CreateServiceA");
    EXPECT_EQ("manager", g_fake->What(hManager));
    FakeScm::Create c;
    c.serviceName = pszName ? pszName : "(null)";
    c.displayName = pszDisplay ? pszDisplay : "(null)";
    c.binaryPath = pszPath ? pszPath : "(null)";
    // The list up to and including the NUL that ends it.
    if (pszDependencies != NULL)
    {
        const char* p = pszDependencies;
        while (*p != '\0')
            p += lstrlenA(p) + 1;
        c.dependencies.assign(pszDependencies, p + 1);
    }
    c.dwAccess = dwAccess;
    c.dwType = dwType;
    c.dwStart = dwStart;
    c.dwErrorControl = dwErrorControl;
    c.bLoadOrderGroup = pszGroup != NULL;
    c.bTagId = pdwTag != NULL;
    c.bAccount = pszAccount != NULL;
    c.bPassword = pszPassword != NULL;
    g_fake->creates.push_back(c);
    if (g_fake->dwCreateError != 0)
    {
        SetLastError(g_fake->dwCreateError);
        return NULL;
    }
    g_fake->bServiceExists = true;
    return g_fake->NewHandle("service");
}

BOOL WINAPI FakeChangeServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID pvInfo)
{
    g_fake->calls.push_back("ChangeServiceConfig2A " + Hex(dwInfoLevel));
    EXPECT_EQ("service", g_fake->What(hService));
    FakeScm::FailureActions recorded = {dwInfoLevel, 0, false, false, {}};
    if (dwInfoLevel == SERVICE_CONFIG_FAILURE_ACTIONS && pvInfo != NULL)
    {
        const SERVICE_FAILURE_ACTIONSA* pInfo = static_cast<const SERVICE_FAILURE_ACTIONSA*>(pvInfo);
        recorded.dwResetPeriod = pInfo->dwResetPeriod;
        recorded.bRebootMsg = pInfo->lpRebootMsg != NULL;
        recorded.bCommand = pInfo->lpCommand != NULL;
        for (DWORD i = 0; i < pInfo->cActions; ++i)
            recorded.actions.push_back({pInfo->lpsaActions[i].Type, pInfo->lpsaActions[i].Delay});
    }
    g_fake->failureActions.push_back(recorded);
    if (g_fake->dwFailureActionsError != 0)
    {
        SetLastError(g_fake->dwFailureActionsError);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FakeControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS pStatus)
{
    g_fake->calls.push_back("ControlService " + Hex(dwControl));
    EXPECT_EQ("service", g_fake->What(hService));
    EXPECT_NE(nullptr, pStatus);
    if (g_fake->dwControlError != 0)
    {
        SetLastError(g_fake->dwControlError);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FakeDeleteService(SC_HANDLE hService)
{
    g_fake->calls.push_back("DeleteService");
    EXPECT_EQ("service", g_fake->What(hService));
    if (g_fake->dwDeleteError != 0)
    {
        g_fake->bMarkedForDelete = g_fake->bGoneAfterRefusedDelete;
        SetLastError(g_fake->dwDeleteError);
        return FALSE;
    }
    g_fake->bMarkedForDelete = true;
    return TRUE;
}

BOOL WINAPI FakeCloseServiceHandle(SC_HANDLE h)
{
    if (g_fake->open.erase(h) == 0)
    {
        ++g_fake->nBadCloses;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A service marked for deletion goes with its last handle.
    if (g_fake->bMarkedForDelete && g_fake->open.empty())
    {
        g_fake->bServiceExists = false;
        g_fake->bMarkedForDelete = false;
    }
    // The platform may overwrite the last error on success.
    SetLastError(ERROR_INVALID_HANDLE);
    return TRUE;
}

int WINAPI FakeMessageBoxA(HWND hwnd, LPCSTR pszText, LPCSTR pszCaption, UINT uType)
{
    g_fake->calls.push_back("MessageBoxA");
    g_fake->boxes.push_back({hwnd, pszText ? pszText : "(null)", pszCaption ? pszCaption : "(null)", uType,
                             static_cast<int>(g_fake->open.size())});
    return IDOK;
}

BOOL FakeIsInteractive()
{
    return g_fake->bInteractive;
}

class InstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unitsupport::InitHost();
        m_saved = g_installerPlatform;
        g_fake = &m_fake;
        g_installerPlatform.pfnOpenSCManagerA = FakeOpenSCManagerA;
        g_installerPlatform.pfnOpenServiceA = FakeOpenServiceA;
        g_installerPlatform.pfnCreateServiceA = FakeCreateServiceA;
        g_installerPlatform.pfnChangeServiceConfig2A = FakeChangeServiceConfig2A;
        g_installerPlatform.pfnControlService = FakeControlService;
        g_installerPlatform.pfnDeleteService = FakeDeleteService;
        g_installerPlatform.pfnCloseServiceHandle = FakeCloseServiceHandle;
        g_installerPlatform.pfnMessageBoxA = FakeMessageBoxA;
        g_installerPlatform.pfnIsInteractive = FakeIsInteractive;
    }
    void TearDown() override
    {
        EXPECT_TRUE(m_fake.open.empty()) << m_fake.open.size() << " handle(s) left open";
        EXPECT_EQ(0, m_fake.nBadCloses) << "a handle closed twice or never opened";
        g_installerPlatform = m_saved;
        g_fake = nullptr;
    }

    // Every box: no owner, the service name as caption, MB_OK, shown with no handle open.
    void ExpectBoxes(const std::vector<std::string>& texts)
    {
        ASSERT_EQ(texts.size(), m_fake.boxes.size());
        for (size_t i = 0; i < texts.size(); ++i)
        {
            const FakeScm::Box& box = m_fake.boxes[i];
            EXPECT_EQ(texts[i], box.text);
            EXPECT_EQ(testsupport::kServiceName, box.caption);
            EXPECT_EQ(nullptr, box.hwnd);
            EXPECT_EQ(static_cast<UINT>(MB_OK), box.uType);
            EXPECT_EQ(0, box.nOpenHandles) << "shown while a handle was still open";
        }
    }

    InstallerPlatform m_saved;
    FakeScm m_fake;
};

enum Operation
{
    IsInstalled,
    Install,
    Remove
};

struct FailureCase
{
    const char* name;
    Operation op;
    bool bServiceExists;
    DWORD FakeScm::*pError; // the call that is refused, or nullptr
    DWORD dwError;
    DWORD dwResult;          // IsServiceInstalled: 1 true, 0 false
    const char* box;         // nullptr: none
    bool bExistsAfterwards;
};

const FailureCase kFailureCases[] = {
    {"not installed", IsInstalled, false, nullptr, 0, 0, nullptr, false},
    {"installed", IsInstalled, true, nullptr, 0, 1, nullptr, true},
    {"installed, manager refused", IsInstalled, true, &FakeScm::dwOpenManagerError, ERROR_ACCESS_DENIED, 0, nullptr,
     true},
    {"installed, service refused", IsInstalled, true, &FakeScm::dwOpenForQueryError, ERROR_ACCESS_DENIED, 0, nullptr,
     true},

    {"install", Install, false, nullptr, 0, 0, nullptr, true},
    {"install over an existing entry", Install, true, nullptr, 0, 0, nullptr, true},
    {"install, manager refused", Install, false, &FakeScm::dwOpenManagerError, ERROR_ACCESS_DENIED,
     ERROR_ACCESS_DENIED, kOpenManagerFailed, false},
    {"install, creation refused", Install, false, &FakeScm::dwCreateError, ERROR_DUPLICATE_SERVICE_NAME,
     ERROR_DUPLICATE_SERVICE_NAME, kCreateFailed, false},
    // An entry without its recovery actions is deleted again.
    {"install, recovery actions refused", Install, false, &FakeScm::dwFailureActionsError, ERROR_ACCESS_DENIED,
     ERROR_ACCESS_DENIED, kCreateFailed, false},

    {"remove", Remove, true, nullptr, 0, 0, nullptr, false},
    {"remove what is not there", Remove, false, nullptr, 0, 0, nullptr, false},
    // Without the manager or the entry the service may still be there: a failure, never 0.
    {"remove, manager refused", Remove, true, &FakeScm::dwOpenManagerError, ERROR_ACCESS_DENIED,
     ERROR_ACCESS_DENIED, kOpenManagerFailed, true},
    {"remove, manager refused, nothing installed", Remove, false, &FakeScm::dwOpenManagerError,
     ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, kOpenManagerFailed, false},
    {"remove, service refused for the look-up", Remove, true, &FakeScm::dwOpenForQueryError, ERROR_ACCESS_DENIED,
     ERROR_ACCESS_DENIED, kOpenServiceFailed, true},
    {"remove, service refused for stop and delete", Remove, true, &FakeScm::dwOpenForRemoveError,
     ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, kOpenServiceFailed, true},
    {"remove, stop refused", Remove, true, &FakeScm::dwControlError, ERROR_SERVICE_NOT_ACTIVE, 0, nullptr, false},
    {"remove, deletion refused", Remove, true, &FakeScm::dwDeleteError, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED,
     kDeleteFailed, true},
    {"remove, already marked for deletion", Remove, true, &FakeScm::dwDeleteError, ERROR_SERVICE_MARKED_FOR_DELETE,
     ERROR_SERVICE_MARKED_FOR_DELETE, kDeleteFailed, true},
};

DWORD RunOperation(Operation op)
{
    switch (op)
    {
    case IsInstalled:
        return g_host.IsServiceInstalled() ? 1 : 0;
    case Install:
        return g_host.InstallService();
    case Remove:
        return g_host.RemoveService();
    }
    return 0xFFFFFFFF;
}

TEST_F(InstallerTest, EachRefusedCallGivesItsBoxAndItsError)
{
    for (BOOL bInteractive : {TRUE, FALSE})
    {
        for (const FailureCase& c : kFailureCases)
        {
            SCOPED_TRACE(std::string(c.name) + (bInteractive ? ", interactive" : ", not interactive"));
            m_fake = FakeScm();
            m_fake.bInteractive = bInteractive;
            m_fake.bServiceExists = c.bServiceExists;
            if (c.pError != nullptr)
                m_fake.*c.pError = c.dwError;

            EXPECT_EQ(c.dwResult, RunOperation(c.op));
            // Where no user can answer a box, none is shown; the result is the same.
            if (c.box != nullptr && bInteractive)
                ExpectBoxes({c.box});
            else
                ExpectBoxes({});
            EXPECT_EQ(c.bExistsAfterwards, m_fake.bServiceExists);
            EXPECT_TRUE(m_fake.open.empty()) << "handles left open";
            EXPECT_EQ(0, m_fake.nBadCloses);
        }
    }
}

TEST_F(InstallerTest, RemoveSendsStopThenDeletesWithoutWaiting)
{
    m_fake.bServiceExists = true;
    m_fake.dwControlError = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    EXPECT_EQ(0u, g_host.RemoveService());
    const std::string name = testsupport::kServiceName;
    const std::vector<std::string> expected = {
        "OpenSCManagerA - - 0xF003F", "OpenServiceA " + name + " 0x1", // is it installed?
        "OpenSCManagerA - - 0xF003F", "OpenServiceA " + name + " 0x10020", "ControlService 0x1", "DeleteService",
    };
    EXPECT_EQ(expected, m_fake.calls);
}

TEST_F(InstallerTest, TheNewEntryRestartsAMinuteAfterEveryFailure)
{
    EXPECT_EQ(0u, g_host.InstallService());
    const std::string name = testsupport::kServiceName;
    const std::vector<std::string> expected = {
        "OpenSCManagerA - - 0xF003F", "OpenServiceA " + name + " 0x1", // is it installed?
        "OpenSCManagerA - - 0xF003F", "CreateServiceA", "ChangeServiceConfig2A 0x2",
    };
    EXPECT_EQ(expected, m_fake.calls);
    ASSERT_EQ(1u, m_fake.failureActions.size());
    const FakeScm::FailureActions& actions = m_fake.failureActions[0];
    EXPECT_EQ(static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS), actions.dwInfoLevel);
    EXPECT_EQ(86400u, actions.dwResetPeriod) << "the failure count starts again after a day";
    EXPECT_FALSE(actions.bRebootMsg) << "the reboot message is left as it is";
    EXPECT_FALSE(actions.bCommand) << "the command is left as it is";
    // The last action stands for every failure after the second.
    const std::vector<std::pair<SC_ACTION_TYPE, DWORD>> restarts(3, {SC_ACTION_RESTART, 60000});
    EXPECT_EQ(restarts, actions.actions);

    // An entry that exists already is left as it is, its recovery actions included.
    m_fake.calls.clear();
    EXPECT_EQ(0u, g_host.InstallService());
    EXPECT_EQ(1u, m_fake.failureActions.size());
}

TEST_F(InstallerTest, CreatesTheEntryWithExactlyItsSettings)
{
    EXPECT_EQ(0u, g_host.InstallService());
    ASSERT_EQ(1u, m_fake.creates.size());
    const FakeScm::Create& c = m_fake.creates[0];

    char szExe[4096];
    DWORD cch = GetModuleFileNameA(NULL, szExe, sizeof(szExe));
    ASSERT_GT(cch, 0u);
    EXPECT_EQ(testsupport::kServiceName, c.serviceName);
    EXPECT_EQ(testsupport::kServiceName, c.displayName);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ALL_ACCESS), c.dwAccess);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), c.dwType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), c.dwStart);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), c.dwErrorControl);
    EXPECT_EQ("\"" + std::string(szExe, cch) + "\"", c.binaryPath) << "quoted full path, nothing after it";
    EXPECT_EQ(std::string("RPCSS\0\0", 7), c.dependencies);
    EXPECT_FALSE(c.bLoadOrderGroup);
    EXPECT_FALSE(c.bTagId);
    EXPECT_FALSE(c.bAccount) << "LocalSystem";
    EXPECT_FALSE(c.bPassword);
    ExpectBoxes({});
}

// ---------------------------------------------------------------------------------------
// Exit codes of the registration commands. The type library and the registry script are the
// real ones, from this test program's resources; only the control manager is the fake.

class RegistrationExitCodeTest : public InstallerTest
{
protected:
    void TearDown() override
    {
        // Leave the registry as it was: script, values and type library removed.
        unitsupport::InitHost();
        m_fake = FakeScm();
        g_host.UnregisterHost();
        testsupport::DeleteTree(HKEY_CLASSES_ROOT, testsupport::kAppIdKey);
        testsupport::DeleteTree(HKEY_CLASSES_ROOT, "AppID\\TovrinGenerateSBInvSVC.EXE");
        InstallerTest::TearDown();
    }
};

struct ExitCodeCase
{
    const char* name;
    bool bRegister; // false: UnregisterHost
    BOOL bAsService;
    bool bServiceExists;
    DWORD FakeScm::*pError;
    DWORD dwError;
    bool bGoneAfterRefusedDelete;
    DWORD FakeScm::*pSecondError;
    DWORD dwSecondError;
    DWORD dwExitCode;
    std::vector<const char*> boxes;
};

TEST_F(RegistrationExitCodeTest, TheFirstFailedControlManagerCallIsTheExitCode)
{
    const ExitCodeCase cases[] = {
        {"-RegServer", true, FALSE, false, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-RegServer removes an installed service", true, FALSE, true, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-Service", true, TRUE, false, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-Service over an installed service", true, TRUE, true, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-Service, creation refused", true, TRUE, false, &FakeScm::dwCreateError, ERROR_DUPLICATE_SERVICE_NAME, false,
         nullptr, 0, ERROR_DUPLICATE_SERVICE_NAME, {kCreateFailed}},
        // Both the removal and the creation find the manager closed to them.
        {"-Service, manager refused", true, TRUE, false, &FakeScm::dwOpenManagerError, ERROR_ACCESS_DENIED, false,
         nullptr, 0, ERROR_ACCESS_DENIED, {kOpenManagerFailed, kOpenManagerFailed}},
        // The entry stays, so installing finds it and leaves it: only the removal failed.
        {"-Service, deletion refused", true, TRUE, true, &FakeScm::dwDeleteError, ERROR_ACCESS_DENIED, false, nullptr,
         0, ERROR_ACCESS_DENIED, {kDeleteFailed}},
        {"-Service, removal and creation refused", true, TRUE, true, &FakeScm::dwDeleteError,
         ERROR_SERVICE_MARKED_FOR_DELETE, true, &FakeScm::dwCreateError, ERROR_DUPLICATE_SERVICE_NAME,
         ERROR_SERVICE_MARKED_FOR_DELETE, {kDeleteFailed, kCreateFailed}},
        {"-RegServer after -Service, removal refused", true, FALSE, true, &FakeScm::dwOpenForRemoveError, ERROR_ACCESS_DENIED, false,
         nullptr, 0, ERROR_ACCESS_DENIED, {kOpenServiceFailed}},
        {"-UnregServer", false, FALSE, true, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-UnregServer, nothing installed", false, FALSE, false, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-UnregServer, deletion refused", false, FALSE, true, &FakeScm::dwDeleteError, ERROR_ACCESS_DENIED, false,
         nullptr, 0, ERROR_ACCESS_DENIED, {kDeleteFailed}},
        // A user without administrator rights: the service stays, so the command fails.
        {"-UnregServer, manager refused", false, FALSE, true, &FakeScm::dwOpenManagerError, ERROR_ACCESS_DENIED, false,
         nullptr, 0, ERROR_ACCESS_DENIED, {kOpenManagerFailed}},
        {"-UnregServer, service entry refused", false, FALSE, true, &FakeScm::dwOpenForQueryError,
         ERROR_ACCESS_DENIED, false, nullptr, 0, ERROR_ACCESS_DENIED, {kOpenServiceFailed}},
        {"-UnregServer, removal refused", false, FALSE, true, &FakeScm::dwOpenForRemoveError, ERROR_ACCESS_DENIED,
         false, nullptr, 0, ERROR_ACCESS_DENIED, {kOpenServiceFailed}},
        {"-RegServer after -Service, manager refused", true, FALSE, true, &FakeScm::dwOpenManagerError,
         ERROR_ACCESS_DENIED, false, nullptr, 0, ERROR_ACCESS_DENIED, {kOpenManagerFailed}},
        {"-RegServer after -Service, service entry refused", true, FALSE, true, &FakeScm::dwOpenForQueryError,
         ERROR_ACCESS_DENIED, false, nullptr, 0, ERROR_ACCESS_DENIED, {kOpenServiceFailed}},
    };
    for (const ExitCodeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_fake = FakeScm();
        m_fake.bServiceExists = c.bServiceExists;
        m_fake.bGoneAfterRefusedDelete = c.bGoneAfterRefusedDelete;
        if (c.pError != nullptr)
            m_fake.*c.pError = c.dwError;
        if (c.pSecondError != nullptr)
            m_fake.*c.pSecondError = c.dwSecondError;

        DWORD dwExitCode = c.bRegister ? g_host.RegisterHost(TRUE, c.bAsService) : g_host.UnregisterHost();
        EXPECT_EQ(c.dwExitCode, dwExitCode);
        std::vector<std::string> boxes(c.boxes.begin(), c.boxes.end());
        ExpectBoxes(boxes);
        EXPECT_TRUE(m_fake.open.empty()) << "handles left open";

        if (c.bRegister && c.bAsService)
        {
            // Written whether or not the service could be created.
            std::string text;
            EXPECT_TRUE(testsupport::ReadString(HKEY_CLASSES_ROOT, testsupport::kAppIdKey, "LocalService", &text));
            EXPECT_EQ("TovrinGenerateSBInvSVC", text);
            EXPECT_TRUE(
                testsupport::ReadString(HKEY_CLASSES_ROOT, testsupport::kAppIdKey, "ServiceParameters", &text));
            EXPECT_EQ("-Service", text);
        }
        else if (c.bRegister)
        {
            EXPECT_FALSE(testsupport::ReadValue(HKEY_CLASSES_ROOT, testsupport::kAppIdKey, "LocalService", NULL, NULL));
        }
    }
}

TEST_F(RegistrationExitCodeTest, AMissingScriptOrTypeLibraryIsTheExitCode)
{
    // A module with neither the registry script nor a type library (nor a .tlb beside it).
    HMODULE hBare = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(nullptr, hBare);
    static ObjectMapEntry s_noClasses[] = {{NULL, NULL, NULL, 0}};
    g_host.Init(s_noClasses, hBare, NULL);
    testsupport::DeleteTree(HKEY_CLASSES_ROOT, testsupport::kAppIdKey);

    // The script was not applied, so the application identity's key is not there.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), g_host.RegisterHost(TRUE, FALSE));

    // With the key left by an earlier registration, the type library's failure is the result.
    testsupport::WriteValue(HKEY_CLASSES_ROOT, testsupport::kAppIdKey, "", REG_SZ, "TovrinGenerateSBInvSVC", 23);
    DWORD dwExitCode = g_host.RegisterHost(TRUE, FALSE);
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(dwExitCode))) << std::hex << dwExitCode;

    // A failed control-manager call comes first in step order.
    m_fake.dwCreateError = ERROR_DUPLICATE_SERVICE_NAME;
    EXPECT_EQ(static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME), g_host.RegisterHost(TRUE, TRUE));
    ExpectBoxes({kCreateFailed});
}

TEST_F(RegistrationExitCodeTest, ACoInitializeFailureIsTheExitCodeAndTouchesNothing)
{
    // The thread is in the multithreaded apartment already, so the commands' CoInitialize fails.
    ASSERT_EQ(S_OK, CoInitializeEx(NULL, COINIT_MULTITHREADED));
    m_fake.bServiceExists = true;
    EXPECT_EQ(static_cast<DWORD>(RPC_E_CHANGED_MODE), g_host.RegisterHost(TRUE, TRUE));
    EXPECT_EQ(static_cast<DWORD>(RPC_E_CHANGED_MODE), g_host.RegisterHost(TRUE, FALSE));
    EXPECT_EQ(static_cast<DWORD>(RPC_E_CHANGED_MODE), g_host.UnregisterHost());
    CoUninitialize();

    EXPECT_TRUE(m_fake.calls.empty()) << "the control manager was asked: " << m_fake.calls[0];
    EXPECT_TRUE(m_fake.bServiceExists);
    EXPECT_FALSE(testsupport::KeyExists(HKEY_CLASSES_ROOT, testsupport::kAppIdKey));
}
} // namespace
