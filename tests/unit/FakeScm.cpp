/*
 * Simulates the service control manager for tests of the installer code. SetUp points the entries
 * of g_installerPlatform at fakes that share one FakeScm through g_fake: they record their
 * arguments, fail with the errors a test has set, and keep a small model of one service that
 * exists, is marked for deletion or is gone. Deletion only marks the service; closing handles and
 * sleeping decide when it disappears. TearDown checks that handles were closed exactly once and
 * puts the saved table back.
 */
#include "FakeScm.h"

#include <stdio.h>

#include "UnitSupport.h"
#include "support/Expected.h"

namespace
{
// Set only between SetUp and TearDown; the fakes must not be called outside that span.
FakeScm* g_fake = nullptr;

// Upper-case digits without leading zeros, so 16 becomes "0x10"; the calls a test expects must be
// written the same way.
std::string Hex(DWORD dw)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "0x%lX", static_cast<unsigned long>(dw));
    return sz;
}

SC_HANDLE WINAPI FakeOpenSCManagerA(LPCSTR pszMachine, LPCSTR pszDatabase, DWORD dwAccess)
{
    // A "-" stands for a NULL argument, which keeps it apart from a given name in the recorded
    // call.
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
    // The access mask tells which step of the installer is opening the service, so that a test can
    // let one step fail and the others succeed. The masks are compared whole: a mask with one more
    // right gives ERROR_INVALID_PARAMETER. A service that does not exist fails first, whatever the
    // mask.
    DWORD dwError = !g_fake->bServiceExists                ? ERROR_SERVICE_DOES_NOT_EXIST
                    : dwAccess == SERVICE_QUERY_CONFIG     ? g_fake->dwOpenForQueryError
                    : dwAccess == (SERVICE_STOP | DELETE) ? g_fake->dwOpenForRemoveError
                    : dwAccess == SERVICE_CHANGE_CONFIG    ? g_fake->dwOpenForChangeError
                                                           : ERROR_INVALID_PARAMETER;
    if (dwError != 0)
    {
        SetLastError(dwError);
        return NULL;
    }
    return g_fake->NewHandle("service");
}

std::string Utf8(LPCWSTR psz, size_t cch)
{
    std::string text;
    // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered here.
    if (cch == 0)
        return text;
    // The first call only measures, the second fills. With an explicit length no terminator is
    // added, and NULs inside the range are converted like other characters, which the dependency
    // list relies on.
    int cb = WideCharToMultiByte(CP_UTF8, 0, psz, static_cast<int>(cch), NULL, 0, NULL, NULL);
    text.resize(static_cast<size_t>(cb));
    WideCharToMultiByte(CP_UTF8, 0, psz, static_cast<int>(cch), &text[0], cb, NULL, NULL);
    return text;
}

std::string Utf8(LPCWSTR psz)
{
    // NULL is shown as "(null)", so it differs from an empty string in a comparison.
    return psz != NULL ? Utf8(psz, static_cast<size_t>(lstrlenW(psz))) : "(null)";
}

SC_HANDLE WINAPI FakeCreateServiceW(SC_HANDLE hManager, LPCWSTR pszName, LPCWSTR pszDisplay, DWORD dwAccess,
                                    DWORD dwType, DWORD dwStart, DWORD dwErrorControl, LPCWSTR pszPath,
                                    LPCWSTR pszGroup, LPDWORD pdwTag, LPCWSTR pszDependencies, LPCWSTR pszAccount,
                                    LPCWSTR pszPassword)
{
    g_fake->calls.push_back("CreateServiceW");
    EXPECT_EQ("manager", g_fake->What(hManager));
    FakeScm::Create c;
    c.serviceName = Utf8(pszName);
    c.displayName = Utf8(pszDisplay);
    c.binaryPath = Utf8(pszPath);
    // The list up to and including the NUL that ends it.
    if (pszDependencies != NULL)
    {
        LPCWSTR p = pszDependencies;
        // Steps from string to string until one is empty. For "A\0B\0\0" p goes from 0 to 2 to 4,
        // and the length is 5: both names, their NULs and the final one.
        while (*p != L'\0')
            p += lstrlenW(p) + 1;
        c.dependencies = Utf8(pszDependencies, static_cast<size_t>(p + 1 - pszDependencies));
    }
    c.dwAccess = dwAccess;
    c.dwType = dwType;
    c.dwStart = dwStart;
    c.dwErrorControl = dwErrorControl;
    // For these four optional arguments only their presence is recorded, not their content.
    c.bLoadOrderGroup = pszGroup != NULL;
    c.bTagId = pdwTag != NULL;
    c.bAccount = pszAccount != NULL;
    c.bPassword = pszPassword != NULL;
    // Stored before the outcome is decided, so refused attempts are in the list too.
    g_fake->creates.push_back(c);
    // The platform refuses a second entry of the name, also one still marked for deletion.
    DWORD dwError = !g_fake->bServiceExists    ? g_fake->dwCreateError
                    : g_fake->bMarkedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE
                                               : ERROR_SERVICE_EXISTS;
    if (dwError != 0)
    {
        SetLastError(dwError);
        return NULL;
    }
    // From here on a second create is refused until the service has been deleted and let go.
    g_fake->bServiceExists = true;
    return g_fake->NewHandle("service");
}

BOOL WINAPI FakeChangeServiceConfigA(SC_HANDLE hService, DWORD dwType, DWORD dwStart, DWORD dwErrorControl,
                                     LPCSTR pszPath, LPCSTR pszGroup, LPDWORD pdwTag, LPCSTR pszDependencies,
                                     LPCSTR pszAccount, LPCSTR pszPassword, LPCSTR pszDisplay)
{
    // One argument that asks for a change is enough to make the recorded call read "changes".
    bool bNoChange = dwType == SERVICE_NO_CHANGE && dwStart == SERVICE_NO_CHANGE &&
                     dwErrorControl == SERVICE_NO_CHANGE && pszPath == NULL && pszGroup == NULL && pdwTag == NULL &&
                     pszDependencies == NULL && pszAccount == NULL && pszPassword == NULL && pszDisplay == NULL;
    g_fake->calls.push_back(bNoChange ? "ChangeServiceConfigA no change" : "ChangeServiceConfigA changes");
    EXPECT_EQ("service", g_fake->What(hService));
    // The mark for deletion outranks the error set by the test and applies even to a call that
    // changes nothing, so such a call can reveal a service that is on its way out.
    DWORD dwError = g_fake->bMarkedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : g_fake->dwChangeConfigError;
    if (dwError != 0)
    {
        SetLastError(dwError);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FakeChangeServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID pvInfo)
{
    g_fake->calls.push_back("ChangeServiceConfig2A " + Hex(dwInfoLevel));
    EXPECT_EQ("service", g_fake->What(hService));
    if (dwInfoLevel == SERVICE_CONFIG_DESCRIPTION)
    {
        const SERVICE_DESCRIPTIONA* pInfo = static_cast<const SERVICE_DESCRIPTIONA*>(pvInfo);
        // Recorded before the error is looked at, so a refused description can still be checked.
        g_fake->descriptions.push_back(pInfo != NULL && pInfo->lpDescription != NULL ? pInfo->lpDescription
                                                                                       : "(null)");
        if (g_fake->dwDescriptionError != 0)
        {
            SetLastError(g_fake->dwDescriptionError);
            return FALSE;
        }
        return TRUE;
    }
    // A level other than the failure actions is kept as well, with its number and otherwise empty
    // fields, so an unexpected call shows up in the list.
    FakeScm::FailureActions recorded = {dwInfoLevel, 0, false, false, {}};
    if (dwInfoLevel == SERVICE_CONFIG_FAILURE_ACTIONS && pvInfo != NULL)
    {
        const SERVICE_FAILURE_ACTIONSA* pInfo = static_cast<const SERVICE_FAILURE_ACTIONSA*>(pvInfo);
        recorded.dwResetPeriod = pInfo->dwResetPeriod;
        recorded.bRebootMsg = pInfo->lpRebootMsg != NULL;
        recorded.bCommand = pInfo->lpCommand != NULL;
        // The actions are copied one by one, because the array belongs to the caller and may be
        // gone when the test looks.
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

// Only records the request: the service model does not change, and the status structure is not
// filled in.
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
        // A refused delete can still leave the service marked, as if someone else had deleted it;
        // otherwise the mark is cleared.
        g_fake->bMarkedForDelete = g_fake->bGoneAfterRefusedDelete;
        SetLastError(g_fake->dwDeleteError);
        return FALSE;
    }
    // The service still exists after this; the last close or a later sleep removes it.
    g_fake->bMarkedForDelete = true;
    return TRUE;
}

BOOL WINAPI FakeCloseServiceHandle(SC_HANDLE h)
{
    // Closes are not added to the recorded calls. An unknown or already closed handle is counted
    // in nBadCloses, which TearDown expects to be 0.
    if (g_fake->open.erase(h) == 0)
    {
        ++g_fake->nBadCloses;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A service marked for deletion goes with its last handle.
    if (g_fake->bMarkedForDelete && g_fake->open.empty() && !g_fake->bHeldElsewhere)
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
    // Keeps the number of handles open at this moment, so that ExpectBoxes can tell whether the
    // box came up before they were closed.
    g_fake->boxes.push_back({hwnd, pszText ? pszText : "(null)", pszCaption ? pszCaption : "(null)", uType,
                             static_cast<int>(g_fake->open.size())});
    return IDOK;
}

BOOL FakeIsInteractive()
{
    return g_fake->bInteractive;
}

// Returns at once: waiting is measured in calls, not in time.
void WINAPI FakeSleep(DWORD)
{
    g_fake->calls.push_back("Sleep");
    ++g_fake->nSleeps;
    if (!g_fake->open.empty())
        ++g_fake->nSleepsWithHandlesOpen;
    // Starting from 2, the first sleep leaves 1 and the second reaches 0 and lets go; starting
    // from 0, nothing is ever let go here. If handles are still open at that point, the last close
    // removes the service instead.
    if (g_fake->nSleepsUntilLetGo > 0 && --g_fake->nSleepsUntilLetGo == 0)
    {
        g_fake->bHeldElsewhere = false;
        if (g_fake->bMarkedForDelete && g_fake->open.empty())
        {
            g_fake->bServiceExists = false;
            g_fake->bMarkedForDelete = false;
        }
    }
}
} // namespace

void FakeScmTest::SetUp()
{
    unitsupport::InitHost();
    // Must be saved before the entries below are replaced, since TearDown restores this copy.
    m_saved = g_installerPlatform;
    g_fake = &m_fake;
    g_installerPlatform.pfnOpenSCManagerA = FakeOpenSCManagerA;
    g_installerPlatform.pfnOpenServiceA = FakeOpenServiceA;
    g_installerPlatform.pfnCreateServiceW = FakeCreateServiceW;
    g_installerPlatform.pfnChangeServiceConfigA = FakeChangeServiceConfigA;
    g_installerPlatform.pfnChangeServiceConfig2A = FakeChangeServiceConfig2A;
    g_installerPlatform.pfnControlService = FakeControlService;
    g_installerPlatform.pfnDeleteService = FakeDeleteService;
    g_installerPlatform.pfnCloseServiceHandle = FakeCloseServiceHandle;
    g_installerPlatform.pfnMessageBoxA = FakeMessageBoxA;
    g_installerPlatform.pfnIsInteractive = FakeIsInteractive;
    g_installerPlatform.pfnSleep = FakeSleep;
}

void FakeScmTest::TearDown()
{
    // These checks do not end the function when they fail, so the table is restored in any case.
    EXPECT_TRUE(m_fake.open.empty()) << m_fake.open.size() << " handle(s) left open";
    EXPECT_EQ(0, m_fake.nBadCloses) << "a handle closed twice or never opened";
    g_installerPlatform = m_saved;
    g_fake = nullptr;
}

void ExpectBoxes(const char* pszFile, int nLine, const FakeScm& fake, const std::vector<std::string>& texts)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "message boxes");
    // Ends the comparison on a different count, as the loop uses the index of texts for the boxes
    // too.
    ASSERT_EQ(texts.size(), fake.boxes.size());
    for (size_t i = 0; i < texts.size(); ++i)
    {
        const FakeScm::Box& box = fake.boxes[i];
        EXPECT_EQ(texts[i], box.text);
        EXPECT_EQ(expect::kServiceName, box.caption);
        EXPECT_EQ(nullptr, box.hwnd);
        EXPECT_EQ(static_cast<UINT>(MB_OK), box.uType);
        EXPECT_EQ(0, box.nOpenHandles) << "shown while a handle was still open";
    }
}
