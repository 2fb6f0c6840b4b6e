#include "../platform/RegKey.h"
#include "../resources/resource.h"
#include "../service/Identity.h"
#include "../service/ServiceHost.h"

namespace
{
const char kLocalServiceValue[] = "LocalService";
const char kLocalServiceText[] = "TovrinGenerateSBInvSVC";
const char kServiceParametersValue[] = "ServiceParameters";
const char kServiceParametersText[] = "-Service";

// The first failure in step order decides the exit code.
DWORD FirstFailure(DWORD dwSoFar, DWORD dwNext)
{
    return dwSoFar != 0 ? dwSoFar : dwNext;
}
}

DWORD ServiceHost::RegisterHost(BOOL bWithTypeLib, BOOL bAsService)
{
    HRESULT hr = CoInitialize(NULL);
    if (FAILED(hr))
        return static_cast<DWORD>(hr);

    // Whatever the form, an installed service is stopped and deleted first; its failure has
    // been shown and becomes the exit code, but registration goes on.
    DWORD dwResult = RemoveService();
    UpdateRegistryFromResourceD(IDR_APPID_SCRIPT, TRUE);

    CRegKey keyAppIds;
    LONG lRes = keyAppIds.Open(HKEY_CLASSES_ROOT, "AppID", KEY_WRITE);
    if (lRes != ERROR_SUCCESS)
    {
        CoUninitialize();
        return FirstFailure(dwResult, static_cast<DWORD>(lRes));
    }
    CRegKey keyAppId;
    lRes = keyAppId.Open(keyAppIds, HOST_APPID_TEXT, KEY_WRITE);
    if (lRes != ERROR_SUCCESS)
    {
        keyAppIds.Close();
        CoUninitialize();
        return FirstFailure(dwResult, static_cast<DWORD>(lRes));
    }

    keyAppId.DeleteValue(kLocalServiceValue);
    if (bAsService)
    {
        keyAppId.SetValue(kLocalServiceText, kLocalServiceValue);
        keyAppId.SetValue(kServiceParametersText, kServiceParametersValue);
        dwResult = FirstFailure(dwResult, InstallService());
    }

    hr = RegisterServer(bWithTypeLib);
    CoUninitialize();
    keyAppId.Close();
    keyAppIds.Close();
    return FirstFailure(dwResult, static_cast<DWORD>(hr));
}

DWORD ServiceHost::UnregisterHost()
{
    HRESULT hr = CoInitialize(NULL);
    if (FAILED(hr))
        return static_cast<DWORD>(hr);

    // The script goes before the service: the reverse of registration.
    UpdateRegistryFromResourceD(IDR_APPID_SCRIPT, FALSE);
    DWORD dwResult = RemoveService();
    UnregisterServer(TRUE);
    CoUninitialize();
    return FirstFailure(dwResult, static_cast<DWORD>(S_OK));
}
