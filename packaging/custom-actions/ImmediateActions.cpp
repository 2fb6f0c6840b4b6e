#include "ServiceActions.h"

#include <shlwapi.h>
#include <stdarg.h>

#include "platform/LastError.h"

// The two immediate actions: they run while the installer walks the execute sequence, change
// nothing, and hand the deferred ones what they need through CustomActionData (a property
// named after the deferred action).

using namespace actions;

namespace
{
// The program's range of whole minutes (their milliseconds fit in 32 bits).
const DWORD kMinIntervalMinutes = 1;
const DWORD kMaxIntervalMinutes = 71582;
// The longest wait for a stop whose milliseconds fit in 32 bits.
const DWORD kMaxStopSeconds = 4294967;

bool IsText(LPCWSTR pszValue, LPCWSTR pszText)
{
    return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, pszValue, -1, pszText, -1) == CSTR_EQUAL;
}

bool IsRemoval(MSIHANDLE hInstall)
{
    WCHAR szRemove[kMaxText];
    GetProperty(hInstall, L"REMOVE", szRemove, kMaxText);
    return IsText(szRemove, L"ALL");
}

// The Interval setting now; false when there is none (or it is not a REG_DWORD).
bool ReadInterval(DWORD* pdwMinutes)
{
    CRegKeyHandle key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, key.Put()) != ERROR_SUCCESS)
        return false;
    DWORD dwType = 0;
    DWORD dwValue = 0;
    DWORD cbValue = sizeof(dwValue);
    if (RegQueryValueExW(key.Get(), kIntervalValue, NULL, &dwType, reinterpret_cast<BYTE*>(&dwValue), &cbValue) !=
            ERROR_SUCCESS ||
        dwType != REG_DWORD || cbValue != sizeof(dwValue))
        return false;
    *pdwMinutes = dwValue;
    return true;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, as LogLine
void SetData(MSIHANDLE hInstall, LPCWSTR pszAction, LPCWSTR pszFormat, ...)
{
    WCHAR szData[kMaxText];
    va_list args; // NOLINT(cppcoreguidelines-init-variables): va_start sets it
    va_start(args, pszFormat);
    wvnsprintfW(szData, static_cast<int>(kMaxText), pszFormat, args);
    va_end(args);
    MsiSetPropertyW(hInstall, pszAction, szData);
}

// The settings given on the command line; false (with the error shown) for one that is not
// valid.
bool CheckProperties(MSIHANDLE hInstall, bool bRemoving, DWORD* pdwStopSeconds)
{
    WCHAR szValue[kMaxText];
    GetProperty(hInstall, L"STOPTIMEOUT", szValue, kMaxText);
    if (!ParseWholeNumber(szValue, 1, kMaxStopSeconds, pdwStopSeconds))
    {
        ShowError(hInstall, L"STOPTIMEOUT must be a whole number of seconds from 1 to %lu, not \"%s\". Nothing was "
                            L"changed.",
                  kMaxStopSeconds, szValue);
        return false;
    }
    if (bRemoving)
        return true;
    DWORD dwMinutes = 0;
    GetProperty(hInstall, L"INTERVAL", szValue, kMaxText);
    if (szValue[0] != L'\0' && !ParseWholeNumber(szValue, kMinIntervalMinutes, kMaxIntervalMinutes, &dwMinutes))
    {
        ShowError(hInstall, L"INTERVAL must be a whole number of minutes from %lu to %lu, not \"%s\". Nothing was "
                            L"changed.",
                  kMinIntervalMinutes, kMaxIntervalMinutes, szValue);
        return false;
    }
    GetProperty(hInstall, L"STARTTYPE", szValue, kMaxText);
    const StartType* pType = FindStartType(szValue);
    if (szValue[0] != L'\0' && (pType == NULL || pType->dwStartType == SERVICE_DISABLED))
    {
        ShowError(hInstall, L"STARTTYPE must be demand, auto or delayed, not \"%s\". Nothing was changed.", szValue);
        return false;
    }
    GetProperty(hInstall, L"START", szValue, kMaxText);
    if (szValue[0] != L'\0' && !IsText(szValue, L"0") && !IsText(szValue, L"1"))
    {
        ShowError(hInstall, L"START must be 1 (start the service at the end) or 0, not \"%s\". Nothing was changed.",
                  szValue);
        return false;
    }
    return true;
}
// The data of the install's deferred actions: the settings given, else those read before.
void SetInstallData(MSIHANDLE hInstall, bool bRunning, const StartType* pOldType, bool bHadInterval,
                    LPCWSTR szOldMinutes, DWORD dwStopSeconds)
{
    WCHAR szInterval[kMaxText];
    WCHAR szStartType[kMaxText];
    WCHAR szStart[kMaxText];
    GetProperty(hInstall, L"INTERVAL", szInterval, kMaxText);
    GetProperty(hInstall, L"STARTTYPE", szStartType, kMaxText);
    GetProperty(hInstall, L"START", szStart, kMaxText);
    // What is not given again is written back as it was: where the old product's removal
    // took the entry and the setting away after all (Wine's RemoveExistingProducts sets no
    // UPGRADINGPRODUCTCODE), the new entry gets them back.
    LPCWSTR pszOldType = pOldType != NULL ? pOldType->pszName : L"";
    SetData(hInstall, L"ApplyServiceSettings", L"Interval=%s;StartType=%s;Require=1",
            szInterval[0] != L'\0' ? szInterval : szOldMinutes, szStartType[0] != L'\0' ? szStartType : pszOldType);
    // "-" is a setting that was not there.
    SetData(hInstall, L"UndoApplyServiceSettings", L"Interval=%s;StartType=%s", bHadInterval ? szOldMinutes : L"-",
            pszOldType);
    SetData(hInstall, L"StartServiceAtEnd", L"Start=%d;Limit=%lu", bRunning || IsText(szStart, L"1") ? 1 : 0,
            dwStopSeconds);
}

// The data of a removal's deferred actions.
void SetRemovalData(MSIHANDLE hInstall, const StartType* pOldType, LPCWSTR szOldMinutes)
{
    // Only a real removal takes the setting away; an upgrade's removal of the old product
    // leaves it for the new one.
    SetData(hInstall, L"RemoveServiceSettings", L"Interval=-");
    SetData(hInstall, L"UndoRemoveServiceSettings", L"Interval=%s;StartType=%s", szOldMinutes,
            pOldType != NULL ? pOldType->pszName : L"");
}
} // namespace

// First in the execute sequence, before the old product's removal or anything else changes:
// checks the settings and records the service's state (running, start type) and the Interval
// setting, so that the deferred actions can bring back what was there before.
extern "C" UINT __stdcall CheckServiceSettings(MSIHANDLE hInstall)
{
    const bool bRemoving = IsRemoval(hInstall);
    DWORD dwStopSeconds = 0;
    if (!CheckProperties(hInstall, bRemoving, &dwStopSeconds))
        return ERROR_INSTALL_FAILURE;

    CServiceHandle hManager;
    CServiceHandle hService;
    DWORD dwError = OpenServiceEntry(SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG, &hManager, &hService);
    if (dwError != ERROR_SUCCESS && dwError != ERROR_SERVICE_DOES_NOT_EXIST)
    {
        ShowError(hInstall, L"the service entry could not be read (error %lu). Nothing was changed.", dwError);
        return ERROR_INSTALL_FAILURE;
    }
    const bool bExists = dwError == ERROR_SUCCESS;
    const DWORD dwState = bExists ? QueryState(hService.Get()) : SERVICE_STOPPED;
    // A service on its way down was about to stop anyway; it is not started again.
    const bool bRunning = dwState != SERVICE_STOPPED && dwState != SERVICE_STOP_PENDING && dwState != 0;
    const StartType* pOldType = bExists ? QueryStartType(hService.Get()) : NULL;
    DWORD dwOldMinutes = 0;
    const bool bHadInterval = ReadInterval(&dwOldMinutes);
    WCHAR szOldMinutes[16] = L"";
    if (bHadInterval)
        wnsprintfW(szOldMinutes, 16, L"%lu", dwOldMinutes);
    LogLine(hInstall, L"before any change: service entry %s, state %lu, start type %s; Interval %s",
            bExists ? L"present" : L"absent", dwState, pOldType != NULL ? pOldType->pszName : L"-",
            bHadInterval ? szOldMinutes : L"not set");

    // A failed transaction starts again what it stopped.
    SetData(hInstall, L"StopServiceAndWait", L"Limit=%lu", dwStopSeconds);
    SetData(hInstall, L"UndoStopServiceAndWait", L"Start=%d;Limit=%lu", bRunning ? 1 : 0, dwStopSeconds);
    if (!bRemoving)
        SetInstallData(hInstall, bRunning, pOldType, bHadInterval, szOldMinutes, dwStopSeconds);
    else
        SetRemovalData(hInstall, pOldType, szOldMinutes);
    return ERROR_SUCCESS;
}

// After the old product's removal: an existing entry for this very exe, not marked for
// deletion, is kept as it is (start type, account, recovery actions) and -Service does not run
// (property ServiceEntryKept). Any other entry is made anew by -Service.
extern "C" UINT __stdcall PlanServiceRegistration(MSIHANDLE hInstall)
{
    if (IsRemoval(hInstall))
        return ERROR_SUCCESS;
    WCHAR szExpected[kMaxText];
    WCHAR szFolder[kMaxText];
    GetProperty(hInstall, L"INSTALLDIR", szFolder, kMaxText);
    wnsprintfW(szExpected, static_cast<int>(kMaxText), L"\"%s%s\"", szFolder, kExeName);

    CServiceHandle hManager;
    CServiceHandle hService;
    DWORD dwError = OpenServiceEntry(SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG, &hManager, &hService);
    if (dwError != ERROR_SUCCESS)
    {
        LogLine(hInstall, L"no service entry (%lu): -Service registers the service", dwError);
        return ERROR_SUCCESS;
    }
    DWORD cbNeeded = 0;
    QueryServiceConfigW(hService.Get(), NULL, 0, &cbNeeded);
    CHeapMemory<BYTE> buffer(HeapAllocArray<BYTE>(cbNeeded));
    QUERY_SERVICE_CONFIGW* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.Get());
    if (pConfig == NULL || !QueryServiceConfigW(hService.Get(), pConfig, cbNeeded, &cbNeeded))
    {
        LogLine(hInstall, L"the service entry could not be read (%lu): -Service registers the service anew",
                LastFailure());
        return ERROR_SUCCESS;
    }
    if (CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, pConfig->lpBinaryPathName, -1, szExpected, -1) !=
        CSTR_EQUAL)
    {
        LogLine(hInstall, L"the service entry runs %s, not %s: -Service registers the service anew",
                pConfig->lpBinaryPathName, szExpected);
        return ERROR_SUCCESS;
    }
    if (!ChangeServiceConfigW(hService.Get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, NULL, NULL,
                              NULL, NULL, NULL, NULL, NULL))
    {
        LogLine(hInstall, L"the service entry cannot be kept (%lu): -Service registers the service",
                LastFailure());
        return ERROR_SUCCESS;
    }
    LogLine(hInstall, L"the service entry for %s is kept as it is: no -Service", szExpected);
    MsiSetPropertyW(hInstall, L"ServiceEntryKept", L"1");
    return ERROR_SUCCESS;
}
