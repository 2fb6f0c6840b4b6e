#include "DeferredActions.h"

#include "platform/LastError.h"

// The deferred writers of the service's settings: the Interval setting and the start type.

using namespace actions;

namespace
{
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

LPCWSTR MinuteWord(DWORD dwMinutes)
{
    return dwMinutes == 1 ? L"minute" : L"minutes";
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
} // namespace

namespace actions
{
UINT SetInterval(MSIHANDLE hInstall, LPCWSTR pszInterval, LPCWSTR pszPrefix, bool bTellSame)
{
    DWORD dwNow = 0;
    const bool bSet = ReadInterval(&dwNow);
    if (lstrcmpW(pszInterval, L"-") == 0)
    {
        if (!bSet)
            return ERROR_SUCCESS;
        if (!DeleteInterval())
        {
            ReportError(hInstall, pszPrefix, L"the Interval setting could not be removed");
            return ERROR_INSTALL_FAILURE;
        }
        LogLine(hInstall, L"%sInterval setting removed", pszPrefix);
        return ERROR_SUCCESS;
    }
    if (pszInterval[0] == L'\0')
        return ERROR_SUCCESS;
    DWORD dwMinutes = 0;
    if (!ParseWholeNumber(pszInterval, 0, MAXDWORD, &dwMinutes) || (!(bSet && dwNow == dwMinutes) &&
                                                                    !WriteInterval(dwMinutes)))
    {
        ReportError(hInstall, pszPrefix, L"the Interval setting could not be written (%s)", pszInterval);
        return ERROR_INSTALL_FAILURE;
    }
    if (bSet && dwNow == dwMinutes)
    {
        if (bTellSame)
            LogLine(hInstall, L"%sInterval is %lu %s already", pszPrefix, dwMinutes, MinuteWord(dwMinutes));
    }
    else
        LogLine(hInstall, L"%sInterval set to %lu %s", pszPrefix, dwMinutes, MinuteWord(dwMinutes));
    return ERROR_SUCCESS;
}

UINT SetStartType(MSIHANDLE hInstall, SC_HANDLE hService, const StartType* pType, LPCWSTR pszPrefix, bool bTellSame)
{
    if (QueryStartType(hService) == pType)
    {
        if (bTellSame)
            LogLine(hInstall, L"%sstart type is %s already", pszPrefix, pType->pszName);
        return ERROR_SUCCESS;
    }
    if (!ChangeServiceConfigW(hService, SERVICE_NO_CHANGE, pType->dwStartType, SERVICE_NO_CHANGE, NULL, NULL, NULL,
                              NULL, NULL, NULL, NULL))
    {
        ReportError(hInstall, pszPrefix,
                    L"the service's start type could not be set to %s (error %lu)",
                    pType->pszName, LastFailure());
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
            ReportError(hInstall, pszPrefix,
                        L"the service's delayed start could not be set for %s (error %lu)",
                        pType->pszName, LastFailure());
            return ERROR_INSTALL_FAILURE;
        }
    }
    LogLine(hInstall, L"%sstart type set to %s", pszPrefix, pType->pszName);
    return ERROR_SUCCESS;
}
} // namespace actions

// Writes what CustomActionData gives: Interval (minutes, or "-" to delete the setting) and
// StartType (demand, auto, delayed, disabled); an empty field changes nothing. Require=1: the
// service entry must be there (-Service has just made or kept it).
extern "C" UINT __stdcall ApplyServiceSettings(MSIHANDLE hInstall)
{
    WCHAR szInterval[kMaxText];
    WCHAR szStartType[kMaxText];
    GetData(hInstall, L"Interval", szInterval);
    GetData(hInstall, L"StartType", szStartType);
    const bool bRequired = IsDataOn(hInstall, L"Require");

    UINT uResult = SetInterval(hInstall, szInterval, L"", true);
    if (uResult != ERROR_SUCCESS)
        return uResult;
    const StartType* pType = szStartType[0] != L'\0' ? FindStartType(szStartType) : NULL;
    if (pType == NULL && !bRequired)
        return ERROR_SUCCESS;
    CServiceHandle hManager;
    CServiceHandle hService;
    DWORD dwError = ConnectToServiceEntry(SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG, &hManager, &hService);
    if (dwError != ERROR_SUCCESS)
    {
        if (!bRequired)
        {
            LogLine(hInstall, L"no service entry (error %lu): its start type is left", dwError);
            return ERROR_SUCCESS;
        }
        ReportError(hInstall, L"", L"there is no service entry after the registration (error %lu)", dwError);
        return ERROR_INSTALL_FAILURE;
    }
    return pType != NULL ? SetStartType(hInstall, hService.Get(), pType, L"", true) : ERROR_SUCCESS;
}
