#include "ServiceActions.h"

#include "platform/LastError.h"

// The deferred actions, in the script, as LocalSystem (no impersonation); each also serves as
// the rollback of another. Everything they do comes from CustomActionData, which the immediate
// CheckServiceSettings wrote before anything changed.

using namespace actions;

namespace
{
const DWORD kPollMs = 500;
// How often a wait says in the log that it still waits.
const DWORD kLogEveryMs = 60000;
// A start that has not reached running by then has failed.
const DWORD kStartLimitMs = 120000;
const DWORD kMsPerSecond = 1000;

void GetData(MSIHANDLE hInstall, LPCWSTR pszName, LPWSTR pszValue)
{
    WCHAR szData[kMaxText];
    GetProperty(hInstall, L"CustomActionData", szData, kMaxText);
    GetDataField(szData, pszName, pszValue, kMaxText);
}

DWORD GetLimitMs(MSIHANDLE hInstall)
{
    WCHAR szLimit[kMaxText];
    GetData(hInstall, L"Limit", szLimit);
    DWORD dwSeconds = 0;
    // The immediate action checked it; a field that is not there waits not at all.
    if (!ParseWholeNumber(szLimit, 0, MAXDWORD / kMsPerSecond, &dwSeconds))
        dwSeconds = 0;
    return dwSeconds * kMsPerSecond;
}

// Waits until the service has stopped, at most dwLimitMs, asking it to stop first when
// bAskToStop (and it is not on its way down already). A job run under way finishes first: the
// service stops only after it. ERROR_INSTALL_FAILURE past the limit, ERROR_INSTALL_USEREXIT
// when the user cancels.
UINT WaitUntilStopped(MSIHANDLE hInstall, SC_HANDLE hService, DWORD dwLimitMs, bool bAskToStop)
{
    const ULONGLONG ullStart = GetTickCount64();
    ULONGLONG ullNextLog = 0;
    bool bAsked = !bAskToStop;
    for (;;)
    {
        const DWORD dwState = QueryState(hService);
        const DWORD dwElapsedMs = static_cast<DWORD>(GetTickCount64() - ullStart);
        if (dwState == SERVICE_STOPPED)
        {
            LogLine(hInstall, L"the service has stopped (after %lu s)", dwElapsedMs / kMsPerSecond);
            return ERROR_SUCCESS;
        }
        if (dwState == 0)
        {
            LogLine(hInstall, L"the service's state could not be read (%lu)", LastFailure());
            return ERROR_INSTALL_FAILURE;
        }
        // A service still starting cannot take the stop yet; one stopping has taken it.
        if (!bAsked && dwState != SERVICE_START_PENDING && dwState != SERVICE_STOP_PENDING)
        {
            SERVICE_STATUS status = {};
            if (!ControlService(hService, SERVICE_CONTROL_STOP, &status))
            {
                DWORD dwError = LastFailure();
                if (dwError != ERROR_SERVICE_NOT_ACTIVE)
                {
                    ShowError(hInstall, L"the service refused the stop (error %lu). Nothing was changed.", dwError);
                    return ERROR_INSTALL_FAILURE;
                }
            }
            bAsked = true;
            LogLine(hInstall, L"asked the service to stop; a job run under way finishes first (waiting at most %lu s, "
                              L"STOPTIMEOUT)",
                    dwLimitMs / kMsPerSecond);
        }
        if (dwElapsedMs >= dwLimitMs)
        {
            ShowError(hInstall, L"the service did not stop within %lu s (STOPTIMEOUT): its job run is still under "
                                L"way. The installation fails and changes nothing; the service stops once the run "
                                L"ends.",
                      dwLimitMs / kMsPerSecond);
            return ERROR_INSTALL_FAILURE;
        }
        if (dwElapsedMs >= ullNextLog)
        {
            if (!LogLine(hInstall, L"waiting for the service to stop (state %lu, %lu s so far): a job run under way "
                                   L"finishes first",
                         dwState, dwElapsedMs / kMsPerSecond))
                return ERROR_INSTALL_USEREXIT;
            ullNextLog += kLogEveryMs;
        }
        Sleep(kPollMs);
    }
}

bool WriteInterval(DWORD dwMinutes)
{
    CRegKeyHandle key;
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, NULL, 0, KEY_SET_VALUE, NULL, key.Put(), NULL) ==
               ERROR_SUCCESS &&
           RegSetValueExW(key.Get(), kIntervalValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwMinutes),
                          sizeof(dwMinutes)) == ERROR_SUCCESS;
}

// Deletes the key when nothing is left in it: the administrator's own values stay.
void DeleteKeyIfEmpty(LPCWSTR pszPath)
{
    DWORD cSubkeys = 0;
    DWORD cValues = 0;
    {
        CRegKeyHandle key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pszPath, 0, KEY_QUERY_VALUE, key.Put()) != ERROR_SUCCESS ||
            RegQueryInfoKeyW(key.Get(), NULL, NULL, NULL, &cSubkeys, NULL, NULL, &cValues, NULL, NULL, NULL, NULL) !=
                ERROR_SUCCESS)
            return;
    }
    if (cSubkeys == 0 && cValues == 0)
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, pszPath);
}

bool DeleteInterval()
{
    {
        CRegKeyHandle key;
        LONG lRes = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_SET_VALUE, key.Put());
        if (lRes == ERROR_FILE_NOT_FOUND)
            return true;
        if (lRes != ERROR_SUCCESS)
            return false;
        lRes = RegDeleteValueW(key.Get(), kIntervalValue);
        if (lRes != ERROR_SUCCESS && lRes != ERROR_FILE_NOT_FOUND)
            return false;
    }
    DeleteKeyIfEmpty(kParametersKey);
    DeleteKeyIfEmpty(kSettingsKey);
    return true;
}

UINT ApplyStartType(MSIHANDLE hInstall, SC_HANDLE hService, const StartType* pType)
{
    if (!ChangeServiceConfigW(hService, SERVICE_NO_CHANGE, pType->dwStartType, SERVICE_NO_CHANGE, NULL, NULL, NULL,
                              NULL, NULL, NULL, NULL))
    {
        ShowError(hInstall, L"the service's start type could not be set to %s (error %lu)", pType->pszName,
                  LastFailure());
        return ERROR_INSTALL_FAILURE;
    }
    // The delayed flag counts only for an automatic start.
    if (pType->dwStartType == SERVICE_AUTO_START)
    {
        SERVICE_DELAYED_AUTO_START_INFO delayed = {pType->bDelayed};
        if (!ChangeServiceConfig2W(hService, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed) &&
            // A control manager without delayed starts (Wine's refuses the level) has none to clear.
            (pType->bDelayed || GetLastError() != ERROR_INVALID_LEVEL))
        {
            ShowError(hInstall, L"the service's delayed start could not be set for %s (error %lu)", pType->pszName,
                      LastFailure());
            return ERROR_INSTALL_FAILURE;
        }
    }
    LogLine(hInstall, L"start type set to %s", pType->pszName);
    return ERROR_SUCCESS;
}
// Opens the service for one step (pszVerb: "stop", "start"): ERROR_SUCCESS with the handles
// held; ERROR_SERVICE_DOES_NOT_EXIST, logged, when there is no entry and so nothing to do; else
// the open's error, shown with pszOutcome after it.
DWORD OpenForStep(MSIHANDLE hInstall, DWORD dwAccess, LPCWSTR pszVerb, LPCWSTR pszOutcome, CServiceHandle* phManager,
                  CServiceHandle* phService)
{
    DWORD dwError = OpenServiceEntry(dwAccess, phManager, phService);
    if (dwError == ERROR_SERVICE_DOES_NOT_EXIST)
        LogLine(hInstall, L"no service entry: nothing to %s", pszVerb);
    else if (dwError != ERROR_SUCCESS)
        ShowError(hInstall, L"the service could not be opened to %s it (error %lu)%s", pszVerb, dwError, pszOutcome);
    return dwError;
}
} // namespace

// Before anything of the service changes (registration, removal, files): stops the service
// and waits until it has stopped, however long its job run takes, up to STOPTIMEOUT.
extern "C" UINT __stdcall StopServiceAndWait(MSIHANDLE hInstall)
{
    CServiceHandle hManager;
    CServiceHandle hService;
    DWORD dwError = OpenForStep(hInstall, SERVICE_STOP | SERVICE_QUERY_STATUS, L"stop", L". Nothing was changed.",
                                &hManager, &hService);
    if (dwError != ERROR_SUCCESS)
        return dwError == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
    return WaitUntilStopped(hInstall, hService.Get(), GetLimitMs(hInstall), true);
}

// At the end of an install (Start=1: START=1 was given, or the service ran before), and as the
// rollback of StopServiceAndWait (Start=1: it ran before): starts the service and waits until
// it runs. One still stopping is waited for first, up to the limit.
extern "C" UINT __stdcall StartServiceIfWanted(MSIHANDLE hInstall)
{
    WCHAR szStart[kMaxText];
    GetData(hInstall, L"Start", szStart);
    if (lstrcmpW(szStart, L"1") != 0)
        return ERROR_SUCCESS;
    CServiceHandle hManager;
    CServiceHandle hService;
    DWORD dwError = OpenForStep(hInstall, SERVICE_START | SERVICE_QUERY_STATUS, L"start", L"", &hManager, &hService);
    if (dwError != ERROR_SUCCESS)
        return dwError == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
    DWORD dwState = QueryState(hService.Get());
    if (dwState == SERVICE_STOP_PENDING)
    {
        UINT uResult = WaitUntilStopped(hInstall, hService.Get(), GetLimitMs(hInstall), false);
        if (uResult != ERROR_SUCCESS)
            return uResult;
        dwState = SERVICE_STOPPED;
    }
    if (dwState == SERVICE_STOPPED && !StartServiceW(hService.Get(), 0, NULL))
    {
        dwError = LastFailure();
        if (dwError != ERROR_SERVICE_ALREADY_RUNNING)
        {
            ShowError(hInstall, L"the service could not be started (error %lu)", dwError);
            return ERROR_INSTALL_FAILURE;
        }
    }
    const ULONGLONG ullStart = GetTickCount64();
    for (;;)
    {
        dwState = QueryState(hService.Get());
        if (dwState == SERVICE_RUNNING)
        {
            LogLine(hInstall, L"the service runs");
            return ERROR_SUCCESS;
        }
        if (dwState != SERVICE_START_PENDING || GetTickCount64() - ullStart >= kStartLimitMs)
        {
            ShowError(hInstall, L"the service did not start (state %lu)", dwState);
            return ERROR_INSTALL_FAILURE;
        }
        Sleep(kPollMs);
    }
}

// Writes what CustomActionData gives: Interval (minutes, or "-" to delete the setting) and
// StartType (demand, auto, delayed, disabled); an empty field changes nothing. Require=1: the
// service entry must be there (-Service has just made or kept it).
extern "C" UINT __stdcall ApplyServiceSettings(MSIHANDLE hInstall)
{
    WCHAR szInterval[kMaxText];
    WCHAR szStartType[kMaxText];
    WCHAR szRequire[kMaxText];
    GetData(hInstall, L"Interval", szInterval);
    GetData(hInstall, L"StartType", szStartType);
    GetData(hInstall, L"Require", szRequire);

    if (lstrcmpW(szInterval, L"-") == 0)
    {
        if (!DeleteInterval())
        {
            ShowError(hInstall, L"the Interval setting could not be removed");
            return ERROR_INSTALL_FAILURE;
        }
        LogLine(hInstall, L"Interval setting removed");
    }
    else if (szInterval[0] != L'\0')
    {
        DWORD dwMinutes = 0;
        if (!ParseWholeNumber(szInterval, 0, MAXDWORD, &dwMinutes) || !WriteInterval(dwMinutes))
        {
            ShowError(hInstall, L"the Interval setting could not be written (%s)", szInterval);
            return ERROR_INSTALL_FAILURE;
        }
        LogLine(hInstall, L"Interval set to %lu minutes", dwMinutes);
    }

    const StartType* pType = szStartType[0] != L'\0' ? FindStartType(szStartType) : NULL;
    if (pType == NULL && lstrcmpW(szRequire, L"1") != 0)
        return ERROR_SUCCESS;
    CServiceHandle hManager;
    CServiceHandle hService;
    DWORD dwError = OpenServiceEntry(SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG, &hManager, &hService);
    if (dwError != ERROR_SUCCESS)
    {
        if (lstrcmpW(szRequire, L"1") != 0)
        {
            LogLine(hInstall, L"no service entry (%lu): start type left", dwError);
            return ERROR_SUCCESS;
        }
        // A registration whose exe could not even be started can be reported as a success.
        ShowError(hInstall, L"there is no service entry after the registration (error %lu)", dwError);
        return ERROR_INSTALL_FAILURE;
    }
    return pType != NULL ? ApplyStartType(hInstall, hService.Get(), pType) : ERROR_SUCCESS;
}
