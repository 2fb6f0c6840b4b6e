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
    DWORD dwError = ERROR_SUCCESS;
    {
        CScHandle hManager(OpenManager());
        if (hManager.Get() == NULL)
        {
            dwError = LastFailure();
            pszFailure = kOpenManagerFailed;
        }
        else
        {
            // The whole path, however long, in quotation marks and with nothing after it.
            CModulePathA path;
            dwError = path.Load(NULL);
            LPSTR pszQuoted = NULL;
            if (dwError == ERROR_SUCCESS)
            {
                int cchPath = lstrlenA(path.Get());
                pszQuoted = static_cast<LPSTR>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(cchPath) + 3));
                if (pszQuoted == NULL)
                    dwError = ERROR_NOT_ENOUGH_MEMORY;
            }
            if (pszQuoted != NULL)
            {
                lstrcpyA(pszQuoted, "\"");
                lstrcatA(pszQuoted, path.Get());
                lstrcatA(pszQuoted, "\"");
                CScHandle hService(g_installerPlatform.pfnCreateServiceA(
                    hManager.Get(), m_szName, m_szName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, pszQuoted, NULL, NULL, kDependencies, NULL, NULL));
                if (hService.Get() == NULL)
                    dwError = LastFailure();
                HeapFree(GetProcessHeap(), 0, pszQuoted);
            }
            if (dwError != ERROR_SUCCESS)
                pszFailure = kCreateFailed;
        }
    }
    if (pszFailure != NULL)
        ShowFailure(pszFailure, m_szName);
    return dwError;
}

DWORD ServiceHost::RemoveService()
{
    if (!IsServiceInstalled())
        return ERROR_SUCCESS;

    LPCSTR pszFailure = NULL;
    DWORD dwError = ERROR_SUCCESS;
    {
        CScHandle hManager(OpenManager());
        if (hManager.Get() == NULL)
        {
            dwError = LastFailure();
            pszFailure = kOpenManagerFailed;
        }
        else
        {
            CScHandle hService(g_installerPlatform.pfnOpenServiceA(hManager.Get(), m_szName, SERVICE_STOP | DELETE));
            if (hService.Get() == NULL)
            {
                dwError = LastFailure();
                pszFailure = kOpenServiceFailed;
            }
            else
            {
                // Deleted whether or not it takes the stop; no wait for it to stop.
                SERVICE_STATUS status;
                g_installerPlatform.pfnControlService(hService.Get(), SERVICE_CONTROL_STOP, &status);
                if (!g_installerPlatform.pfnDeleteService(hService.Get()))
                {
                    dwError = LastFailure();
                    pszFailure = kDeleteFailed;
                }
            }
        }
    }
    if (pszFailure != NULL)
        ShowFailure(pszFailure, m_szName);
    return dwError;
}
