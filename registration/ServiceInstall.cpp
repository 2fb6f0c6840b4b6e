#include "../platform/LastError.h"
#include "../platform/ModulePath.h"
#include "../platform/UniqueHandle.h"
#include "../service/ServiceHost.h"
#include "InstallerPlatform.h"
#include "MarkedForDeletion.h"

namespace
{
BOOL IsWindowStationInteractive()
{
    // Only a visible window station has a user who can answer a box; elsewhere (a setup run
    // as LocalSystem in session 0) the box would block for ever.
    USEROBJECTFLAGS flags = {};
    DWORD cbNeeded = 0;
    HWINSTA hWinSta = GetProcessWindowStation();
    return hWinSta != NULL && GetUserObjectInformationA(hWinSta, UOI_FLAGS, &flags, sizeof(flags), &cbNeeded) &&
           (flags.dwFlags & WSF_VISIBLE) != 0;
}
}

InstallerPlatform g_installerPlatform = {
    OpenSCManagerA, OpenServiceA,       CreateServiceW, ChangeServiceConfigA,      ChangeServiceConfig2A,
    ControlService, DeleteService,      CloseServiceHandle, MessageBoxA, IsWindowStationInteractive,
    Sleep,
};

namespace
{
const char kOpenManagerFailed[] = "Couldn't open service manager";
const char kCreateFailed[] = "Couldn't create service";
const char kOpenServiceFailed[] = "Couldn't open service";
const char kDeleteFailed[] = "Service could not be deleted";
// The one dependency, in list form: each name ends with a NUL and a further NUL ends the list.
const WCHAR kDependencies[] = L"RPCSS\0";
// Recovery: a restart one minute after every failure (the first, the second and each later
// one); the count of failures starts again after a day without one.
const DWORD kRestartDelayMs = 60 * 1000;
const DWORD kFailureCountResetSeconds = 24 * 60 * 60;
// How long -Service waits for an entry marked for deletion to go: the old service process,
// asked to stop by this very command, stops in a few seconds when it is idle; one finishing a
// job run takes longer, and the command then fails with ERROR_SERVICE_MARKED_FOR_DELETE.
const DWORD kMarkedEntryPollMs = 250;
const DWORD kMarkedEntryPolls = 30000 / kMarkedEntryPollMs;

// A control-manager or service handle, closed through the table above, so that a test's
// stand-in sees every close.
void CloseScHandle(SC_HANDLE h)
{
    g_installerPlatform.pfnCloseServiceHandle(h);
}
using CScHandle = CUniqueHandle<SC_HANDLE, CloseScHandle>;

// Opens the control manager with every right into *phManager. On failure the result is the
// error, *ppszFailure names its box and the holder is left as it was.
DWORD OpenManager(CScHandle* phManager, LPCSTR* ppszFailure)
{
    SC_HANDLE hManager = g_installerPlatform.pfnOpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (hManager == NULL)
    {
        *ppszFailure = kOpenManagerFailed;
        return LastFailure();
    }
    phManager->Attach(hManager);
    return ERROR_SUCCESS;
}

// Opens the control manager with every right and the entry pszName with dwAccess into the
// holders. On failure the result is the error and *ppszFailure names its box: the manager's, or
// pszEntryFailure for the entry's.
DWORD OpenEntryNamingItsBox(LPCSTR pszName, DWORD dwAccess, LPCSTR pszEntryFailure, CScHandle* phManager,
                            CScHandle* phService, LPCSTR* ppszFailure)
{
    DWORD dwError = OpenManager(phManager, ppszFailure);
    if (dwError != ERROR_SUCCESS)
        return dwError;
    SC_HANDLE hService = g_installerPlatform.pfnOpenServiceA(phManager->Get(), pszName, dwAccess);
    if (hService == NULL)
    {
        *ppszFailure = pszEntryFailure;
        return LastFailure();
    }
    phService->Attach(hService);
    return ERROR_SUCCESS;
}

// Shown only after every handle of the operation is closed.
void ShowFailure(LPCSTR pszText, LPCSTR pszCaption)
{
    if (g_installerPlatform.pfnIsInteractive())
        g_installerPlatform.pfnMessageBoxA(NULL, pszText, pszCaption, MB_OK);
}

// ERROR_SUCCESS when the entry exists, ERROR_SERVICE_DOES_NOT_EXIST when it does not. Any other
// result is the error that kept the manager or the entry from being opened, so whether the
// entry exists is not known; *ppszFailure then names its box.
DWORD FindServiceEntry(LPCSTR pszName, LPCSTR* ppszFailure)
{
    CScHandle hManager;
    CScHandle hService;
    DWORD dwError = OpenEntryNamingItsBox(pszName, SERVICE_QUERY_CONFIG, kOpenServiceFailed, &hManager, &hService,
                                          ppszFailure);
    // No entry is an answer, not a failure: no box.
    if (dwError == ERROR_SERVICE_DOES_NOT_EXIST)
        *ppszFailure = NULL;
    return dwError;
}

DWORD SetRecoveryActions(SC_HANDLE hService)
{
    SC_ACTION actions[] = {
        {SC_ACTION_RESTART, kRestartDelayMs}, // first failure
        {SC_ACTION_RESTART, kRestartDelayMs}, // second failure
        {SC_ACTION_RESTART, kRestartDelayMs}, // every later failure
    };
    SERVICE_FAILURE_ACTIONSA failureActions = {kFailureCountResetSeconds, NULL, NULL,
                                               sizeof(actions) / sizeof(actions[0]), actions};
    if (!g_installerPlatform.pfnChangeServiceConfig2A(hService, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions))
        return LastFailure();
    return ERROR_SUCCESS;
}

// What the Services console shows for the entry. Only a help for the administrator: an entry
// without it works all the same, so a failure is no failure of the installation.
void SetDescription(SC_HANDLE hService)
{
    char szDescription[] = "Runs the self-billed invoice job once per interval by calling Run(\"GenerateSBI\") on the "
                           "job component NTService.NTServiceHandler; the interval is the Interval setting in "
                           "minutes, under HKLM\\SYSTEM\\CurrentControlSet\\Services\\TovrinGenerateSBInvSVC\\Parameters.";
    SERVICE_DESCRIPTIONA description = {szDescription};
    g_installerPlatform.pfnChangeServiceConfig2A(hService, SERVICE_CONFIG_DESCRIPTION, &description);
}

// Creates the service entry. Every handle is closed when it returns, so that the caller can
// show the failure's box afterwards; *ppszFailure names it.
DWORD CreateServiceEntry(LPCSTR pszName, LPCSTR* ppszFailure)
{
    CScHandle hManager;
    DWORD dwError = OpenManager(&hManager, ppszFailure);
    if (dwError != ERROR_SUCCESS)
        return dwError;
    *ppszFailure = kCreateFailed;

    // The name is the program's own text in the ANSI code page.
    WCHAR szName[256];
    if (MultiByteToWideChar(CP_ACP, 0, pszName, -1, szName, sizeof(szName) / sizeof(szName[0])) == 0)
        return LastFailure();

    // The whole path, however long, in quotation marks and with nothing after it. The wide
    // path: the narrow one has '?' for every character outside the ANSI code page.
    CModulePathW path;
    dwError = path.Load(NULL);
    if (dwError != ERROR_SUCCESS)
        return dwError;
    const SIZE_T cchQuoted = static_cast<SIZE_T>(lstrlenW(path.Get())) + 3;
    CHeapMemory<WCHAR> quoted(HeapAllocArray<WCHAR>(cchQuoted));
    if (!quoted.IsValid())
        return ERROR_NOT_ENOUGH_MEMORY;
    LPWSTR pszQuoted = quoted.Get();
    lstrcpyW(pszQuoted, L"\"");
    lstrcatW(pszQuoted, path.Get());
    lstrcatW(pszQuoted, L"\"");

    CScHandle hService(g_installerPlatform.pfnCreateServiceW(
        hManager.Get(), szName, szName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL, pszQuoted, NULL, NULL, kDependencies, NULL, NULL));
    if (hService.Get() == NULL)
        return LastFailure();
    *ppszFailure = NULL;
    // The recovery actions are an extra: the entry asked for stays without them, and their
    // error is the command's result. The description is only a help: its failure is none.
    dwError = SetRecoveryActions(hService.Get());
    SetDescription(hService.Get());
    return dwError;
}

// ERROR_SUCCESS when the existing entry is kept, ERROR_SERVICE_DOES_NOT_EXIST when it has gone
// and is to be made anew. An entry marked for deletion (MarkedForDeletion.h) is looked at again,
// every handle closed in between, until it has gone or the wait is over. An entry that cannot be opened for that change is kept
// as it is. Handles as above.
DWORD ProbeServiceEntry(LPCSTR pszName, LPCSTR* ppszFailure)
{
    for (DWORD dwPoll = 0;; ++dwPoll)
    {
        {
            CScHandle hManager;
            CScHandle hService;
            DWORD dwError = OpenEntryNamingItsBox(pszName, SERVICE_CHANGE_CONFIG, kCreateFailed, &hManager,
                                                  &hService, ppszFailure);
            if (dwError != ERROR_SUCCESS)
            {
                *ppszFailure = NULL;
                return dwError == ERROR_SERVICE_DOES_NOT_EXIST ? dwError : ERROR_SUCCESS;
            }
            if (!IsMarkedForDeletion(hService.Get(), g_installerPlatform.pfnChangeServiceConfigA))
                return ERROR_SUCCESS;
        }
        if (dwPoll == kMarkedEntryPolls)
        {
            *ppszFailure = kCreateFailed;
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        }
        g_installerPlatform.pfnSleep(kMarkedEntryPollMs);
    }
}

// Stops (without waiting) and deletes the service entry; handles as above.
DWORD DeleteServiceEntry(LPCSTR pszName, LPCSTR* ppszFailure)
{
    CScHandle hManager;
    CScHandle hService;
    DWORD dwError = OpenEntryNamingItsBox(pszName, SERVICE_STOP | DELETE, kOpenServiceFailed, &hManager, &hService,
                                          ppszFailure);
    if (dwError != ERROR_SUCCESS)
        return dwError;
    // Deleted whether or not it takes the stop.
    SERVICE_STATUS status;
    g_installerPlatform.pfnControlService(hService.Get(), SERVICE_CONTROL_STOP, &status);
    if (!g_installerPlatform.pfnDeleteService(hService.Get()))
    {
        *ppszFailure = kDeleteFailed;
        return LastFailure();
    }
    return ERROR_SUCCESS;
}
}

BOOL ServiceHost::IsServiceInstalled()
{
    LPCSTR pszFailure = NULL;
    return FindServiceEntry(m_szName, &pszFailure) == ERROR_SUCCESS;
}

DWORD ServiceHost::InstallService()
{
    // An existing entry is left as it is, even when it points elsewhere, unless it is about to
    // go: then it is no entry at all, and the command must not report one.
    LPCSTR pszFailure = NULL;
    DWORD dwError = IsServiceInstalled() ? ProbeServiceEntry(m_szName, &pszFailure) : ERROR_SERVICE_DOES_NOT_EXIST;
    if (dwError == ERROR_SERVICE_DOES_NOT_EXIST)
        dwError = CreateServiceEntry(m_szName, &pszFailure);
    if (pszFailure != NULL)
        ShowFailure(pszFailure, m_szName);
    return dwError;
}

DWORD ServiceHost::RemoveService()
{
    LPCSTR pszFailure = NULL;
    DWORD dwError = FindServiceEntry(m_szName, &pszFailure);
    if (dwError == ERROR_SERVICE_DOES_NOT_EXIST)
        return ERROR_SUCCESS;
    // An entry that could not be looked at may well be there: that is a failure, not "nothing
    // to remove" (a user without administrator rights would otherwise get success).
    if (dwError == ERROR_SUCCESS)
        dwError = DeleteServiceEntry(m_szName, &pszFailure);
    if (pszFailure != NULL)
        ShowFailure(pszFailure, m_szName);
    return dwError;
}
