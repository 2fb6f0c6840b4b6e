#include "../job/JobStatus.h"
#include "../platform/ComApartment.h"
#include "../platform/RegKey.h"
#include "../resources/resource.h"
#include "../resources/Identity.h"
#include "../service/ServiceHost.h"

namespace
{
const char kLocalServiceText[] = HOST_MODULE_NAME;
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
    // Left on every way out; the keys below close before it.
    CComApartment apartment;
    HRESULT hr = apartment.Enter();
    if (FAILED(hr))
        return static_cast<DWORD>(hr);

    // Whatever the form, an installed service is stopped and deleted first; its failure has
    // been shown and becomes the exit code, but registration goes on. The event source goes
    // with the service; the service form writes it again.
    DWORD dwResult = RemoveService();
    if (dwResult == ERROR_SUCCESS)
        RemoveEventSource();
    UpdateRegistryFromResourceD(IDR_APPID_SCRIPT, TRUE);

    CRegKey keyAppIds;
    LONG lRes = keyAppIds.Open(HKEY_CLASSES_ROOT, HOST_APPIDS_KEY, KEY_WRITE);
    if (lRes != ERROR_SUCCESS)
        return FirstFailure(dwResult, static_cast<DWORD>(lRes));
    CRegKey keyAppId;
    lRes = keyAppId.Open(keyAppIds, HOST_APPID_TEXT, KEY_WRITE);
    if (lRes != ERROR_SUCCESS)
        return FirstFailure(dwResult, static_cast<DWORD>(lRes));

    keyAppId.DeleteValue(HOST_LOCAL_SERVICE_VALUE);
    if (bAsService)
    {
        keyAppId.SetValue(kLocalServiceText, HOST_LOCAL_SERVICE_VALUE);
        keyAppId.SetValue(kServiceParametersText, kServiceParametersValue);
        DWORD dwInstalled = InstallService();
        // The source goes with an entry that stays, also one whose recovery actions could not
        // be set; a marked entry is about to go.
        if (dwInstalled == ERROR_SUCCESS ||
            (dwInstalled != ERROR_SERVICE_MARKED_FOR_DELETE && IsServiceInstalled()))
            InstallEventSource();
        dwResult = FirstFailure(dwResult, dwInstalled);
    }

    hr = RegisterServer(bWithTypeLib);
    apartment.Leave();
    keyAppId.Close();
    keyAppIds.Close();
    return FirstFailure(dwResult, static_cast<DWORD>(hr));
}

DWORD ServiceHost::UnregisterHost()
{
    CComApartment apartment;
    HRESULT hr = apartment.Enter();
    if (FAILED(hr))
        return static_cast<DWORD>(hr);

    // The script goes before the service: the reverse of registration.
    UpdateRegistryFromResourceD(IDR_APPID_SCRIPT, FALSE);
    DWORD dwResult = RemoveService();
    if (dwResult == ERROR_SUCCESS)
        RemoveEventSource();
    // The job's status goes only with the program: -RegServer and -Service change how the job
    // runs, not what its last run did, and a stand-alone run writes the same record.
    RemoveJobStatus(GetModuleInstance());
    UnregisterServer(TRUE);
    apartment.Leave();
    return FirstFailure(dwResult, static_cast<DWORD>(S_OK));
}
