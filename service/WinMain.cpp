#include <windows.h>

#include "../platform/RegKey.h"
#include "../resources/resource.h"
#include "CommandLine.h"
#include "../resources/Identity.h"
#include "ServiceHost.h"

namespace
{
// The server offers no creatable classes.
ObjectMapEntry s_objectMap[] = {{NULL, NULL, NULL, 0}};

// "LocalService" is read into this many bytes, terminator included.
const DWORD kLocalServiceBytes = 260;
}

// Runs on the process's main thread; its result is the process's exit code.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int)
{
    LPCSTR pszCommandLine = GetCommandLineA();
    g_host.Initialize(s_objectMap, hInstance, IDS_SERVICENAME, &LIBID_HostTypeLib);
    g_host.m_bAsService = TRUE;

    switch (ParseCommandLine(pszCommandLine))
    {
    case HostCommandUnregServer:
        return static_cast<int>(g_host.UnregisterHost());
    case HostCommandRegServer:
        return static_cast<int>(g_host.RegisterHost(TRUE, FALSE));
    case HostCommandService:
        return static_cast<int>(g_host.RegisterHost(TRUE, TRUE));
    case HostCommandRun:
        break;
    }

    // Never registered: end at once with the registry's error code, log nothing, run nothing.
    CRegKey keyAppIds;
    LONG lRes = keyAppIds.Open(HKEY_CLASSES_ROOT, HOST_APPIDS_KEY, KEY_READ);
    if (lRes != ERROR_SUCCESS)
        return static_cast<int>(lRes);
    CRegKey keyAppId;
    lRes = keyAppId.Open(keyAppIds, HOST_APPID_TEXT, KEY_READ);
    if (lRes != ERROR_SUCCESS)
        return static_cast<int>(lRes);

    // Only whether the value can be read counts, not what it says.
    char szLocalService[kLocalServiceBytes];
    DWORD cbLocalService = kLocalServiceBytes;
    g_host.m_bAsService = keyAppId.QueryValue(szLocalService, HOST_LOCAL_SERVICE_VALUE, &cbLocalService) == ERROR_SUCCESS;

    g_host.StartDispatch();
    return static_cast<int>(g_host.m_svcStatus.dwWin32ExitCode);
}
