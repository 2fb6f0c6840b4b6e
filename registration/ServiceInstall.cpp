#include "../platform/LocalMemory.h"
#include "../platform/ModulePath.h"
#include "../service/ServiceHost.h"
#include "InstallerPlatform.h"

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
    OpenSCManagerA, OpenServiceA,  CreateServiceA, ControlService, DeleteService,
    CloseServiceHandle, MessageBoxA, IsWindowStationInteractive,
};

namespace
{
const char kOpenManagerFailed[] = "Couldn't open service manager";
const char kCreateFailed[] = "Couldn't create service";
const char kOpenServiceFailed[] = "Couldn't open service";
const char kDeleteFailed[] = "Service could not be deleted";
// The one dependency, in list form: each name ends with a NUL and a further NUL ends the list.
const char kDependencies[] = "RPCSS\0";

// Owns one control-manager or service handle and closes it once.
class CScHandle
{
public:
    explicit CScHandle(SC_HANDLE h) : m_h(h) {}
    ~CScHandle()
    {
        if (m_h == NULL)
            return;
        DWORD dwLastError = GetLastError();
        g_installerPlatform.pfnCloseServiceHandle(m_h);
        SetLastError(dwLastError);
    }
    SC_HANDLE Get() const { return m_h; }

    CScHandle(const CScHandle&) = delete;
    CScHandle& operator=(const CScHandle&) = delete;

private:
    SC_HANDLE m_h;
};

// The error of the call that just failed; never 0, so a failure cannot pass for success.
DWORD LastFailure()
{
    DWORD dwError = GetLastError();
    return dwError != ERROR_SUCCESS ? dwError : ERROR_GEN_FAILURE;
}

SC_HANDLE OpenManager()
{
    return g_installerPlatform.pfnOpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
}

// Shown only after every handle of the operation is closed.
void ShowFailure(LPCSTR pszText, LPCSTR pszCaption)
{
    if (g_installerPlatform.pfnIsInteractive())
        g_installerPlatform.pfnMessageBoxA(NULL, pszText, pszCaption, MB_OK);
}


// Creates the service entry. Every handle is closed when it returns, so that the caller can
// show the failure's box afterwards; *ppszFailure names it.
DWORD CreateServiceEntry(LPCSTR pszName, LPCSTR* ppszFailure)
{
    CScHandle hManager(OpenManager());
    if (hManager.Get() == NULL)
    {
        *ppszFailure = kOpenManagerFailed;
        return LastFailure();
    }
    *ppszFailure = kCreateFailed;

    // The whole path, however long, in quotation marks and with nothing after it.
    CModulePathA path;
    DWORD dwError = path.Load(NULL);
    if (dwError != ERROR_SUCCESS)
        return dwError;
    const SIZE_T cbQuoted = static_cast<SIZE_T>(lstrlenA(path.Get())) + 3;
    CLocalMemory quoted;
    quoted.Attach(LocalAlloc(LMEM_FIXED, cbQuoted));
    if (quoted.Get() == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    LPSTR pszQuoted = static_cast<LPSTR>(quoted.Get());
    lstrcpyA(pszQuoted, "\"");
    lstrcatA(pszQuoted, path.Get());
    lstrcatA(pszQuoted, "\"");

    CScHandle hService(g_installerPlatform.pfnCreateServiceA(
        hManager.Get(), pszName, pszName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL, pszQuoted, NULL, NULL, kDependencies, NULL, NULL));
    if (hService.Get() == NULL)
        return LastFailure();
    *ppszFailure = NULL;
    return ERROR_SUCCESS;
}

// Stops (without waiting) and deletes the service entry; handles as above.
DWORD DeleteServiceEntry(LPCSTR pszName, LPCSTR* ppszFailure)
{
    CScHandle hManager(OpenManager());
    if (hManager.Get() == NULL)
    {
        *ppszFailure = kOpenManagerFailed;
        return LastFailure();
    }
    CScHandle hService(g_installerPlatform.pfnOpenServiceA(hManager.Get(), pszName, SERVICE_STOP | DELETE));
    if (hService.Get() == NULL)
    {
        *ppszFailure = kOpenServiceFailed;
        return LastFailure();
    }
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
    CScHandle hManager(OpenManager());
    if (hManager.Get() == NULL)
        return FALSE;
    CScHandle hService(g_installerPlatform.pfnOpenServiceA(hManager.Get(), m_szName, SERVICE_QUERY_CONFIG));
    return hService.Get() != NULL;
}

DWORD ServiceHost::InstallService()
{
    // An existing entry is left as it is, even when it points elsewhere.
    if (IsServiceInstalled())
        return ERROR_SUCCESS;
    LPCSTR pszFailure = NULL;
    DWORD dwError = CreateServiceEntry(m_szName, &pszFailure);
    if (pszFailure != NULL)
        ShowFailure(pszFailure, m_szName);
    return dwError;
}

DWORD ServiceHost::RemoveService()
{
    if (!IsServiceInstalled())
        return ERROR_SUCCESS;
    LPCSTR pszFailure = NULL;
    DWORD dwError = DeleteServiceEntry(m_szName, &pszFailure);
    if (pszFailure != NULL)
        ShowFailure(pszFailure, m_szName);
    return dwError;
}
