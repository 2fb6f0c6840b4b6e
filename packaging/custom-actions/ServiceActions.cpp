#include "ServiceActions.h"

#include <stdarg.h>
#include <shlwapi.h>

#include "platform/LastError.h"

namespace actions
{
const WCHAR kServiceName[] = L"Marl Orvanta Generate Self Billed Invoice Service";
const WCHAR kSettingsKey[] = L"SYSTEM\\CurrentControlSet\\Services\\TovrinGenerateSBInvSVC";
const WCHAR kParametersKey[] = L"SYSTEM\\CurrentControlSet\\Services\\TovrinGenerateSBInvSVC\\Parameters";
const WCHAR kIntervalValue[] = L"Interval";
const WCHAR kExeName[] = L"TovrinGenerateSBInvSVC.EXE";

namespace
{
const StartType kStartTypes[] = {
    {L"demand", SERVICE_DEMAND_START, FALSE},
    {L"auto", SERVICE_AUTO_START, FALSE},
    {L"delayed", SERVICE_AUTO_START, TRUE},
    {L"disabled", SERVICE_DISABLED, FALSE},
};

const WCHAR kLogPrefix[] = L"TovrinGenerateSBInvSVC: ";

// Field 0 is the record's template: the text goes into field 1 so that brackets in it (a
// path, a property's value) are never read as the installer's formatting.
int SendMessage(MSIHANDLE hInstall, INSTALLMESSAGE eType, LPCWSTR pszFormat, va_list args)
{
    WCHAR szText[kMaxText];
    lstrcpyW(szText, kLogPrefix);
    const int cchPrefix = lstrlenW(kLogPrefix);
    wvnsprintfW(szText + cchPrefix, static_cast<int>(kMaxText) - cchPrefix, pszFormat, args);
    CMsiHandle hRecord(MsiCreateRecord(1));
    if (!hRecord.IsValid())
        return 0;
    MsiRecordSetStringW(hRecord.Get(), 0, L"[1]");
    MsiRecordSetStringW(hRecord.Get(), 1, szText);
    return MsiProcessMessage(hInstall, eType, hRecord.Get());
}
} // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, formatted by the platform's wvnsprintfW
bool LogLine(MSIHANDLE hInstall, LPCWSTR pszFormat, ...)
{
    va_list args; // NOLINT(cppcoreguidelines-init-variables): va_start sets it
    va_start(args, pszFormat);
    int nResult = SendMessage(hInstall, INSTALLMESSAGE_INFO, pszFormat, args);
    va_end(args);
    return nResult != IDCANCEL;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, as LogLine
void ShowError(MSIHANDLE hInstall, LPCWSTR pszFormat, ...)
{
    va_list args; // NOLINT(cppcoreguidelines-init-variables): va_start sets it
    va_start(args, pszFormat);
    SendMessage(hInstall, INSTALLMESSAGE_INFO, pszFormat, args);
    va_end(args);
    va_start(args, pszFormat);
    SendMessage(hInstall, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), pszFormat, args);
    va_end(args);
}

void GetProperty(MSIHANDLE hInstall, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax)
{
    DWORD cch = cchMax;
    if (MsiGetPropertyW(hInstall, pszName, pszValue, &cch) != ERROR_SUCCESS)
        pszValue[0] = L'\0';
}

void GetDataField(LPCWSTR pszData, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax)
{
    pszValue[0] = L'\0';
    const int cchName = lstrlenW(pszName);
    for (LPCWSTR p = pszData; *p != L'\0';)
    {
        LPCWSTR pEnd = p;
        while (*pEnd != L'\0' && *pEnd != L';')
            ++pEnd;
        if (pEnd - p > cchName && p[cchName] == L'=' &&
            CompareStringW(LOCALE_INVARIANT, 0, p, cchName, pszName, cchName) == CSTR_EQUAL)
        {
            DWORD cch = static_cast<DWORD>(pEnd - p - cchName - 1);
            if (cch >= cchMax)
                cch = cchMax - 1;
            lstrcpynW(pszValue, p + cchName + 1, static_cast<int>(cch) + 1);
            return;
        }
        p = *pEnd == L';' ? pEnd + 1 : pEnd;
    }
}

DWORD OpenServiceEntry(DWORD dwAccess, CServiceHandle* phManager, CServiceHandle* phService)
{
    CServiceHandle hManager(OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT));
    if (!hManager.IsValid())
        return LastFailure();
    CServiceHandle hService(OpenServiceW(hManager.Get(), kServiceName, dwAccess));
    if (!hService.IsValid())
        return LastFailure();
    phManager->Attach(hManager.Detach());
    phService->Attach(hService.Detach());
    return ERROR_SUCCESS;
}

DWORD QueryState(SC_HANDLE hService)
{
    SERVICE_STATUS status = {};
    return QueryServiceStatus(hService, &status) ? status.dwCurrentState : 0;
}

const StartType* FindStartType(LPCWSTR pszName)
{
    for (const StartType& type : kStartTypes)
    {
        if (CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, pszName, -1, type.pszName, -1) == CSTR_EQUAL)
            return &type;
    }
    return NULL;
}

const StartType* QueryStartType(SC_HANDLE hService)
{
    DWORD cbNeeded = 0;
    QueryServiceConfigW(hService, NULL, 0, &cbNeeded);
    CHeapMemory<BYTE> buffer(HeapAllocArray<BYTE>(cbNeeded));
    QUERY_SERVICE_CONFIGW* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.Get());
    if (pConfig == NULL || !QueryServiceConfigW(hService, pConfig, cbNeeded, &cbNeeded))
        return NULL;
    // Where the delayed flag cannot be read, the entry is not a delayed one.
    SERVICE_DELAYED_AUTO_START_INFO delayed = {};
    if (!QueryServiceConfig2W(hService, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&delayed),
                              sizeof(delayed), &cbNeeded))
        delayed.fDelayedAutostart = FALSE;
    for (const StartType& type : kStartTypes)
    {
        if (type.dwStartType == pConfig->dwStartType &&
            (type.dwStartType != SERVICE_AUTO_START || type.bDelayed == (delayed.fDelayedAutostart != FALSE)))
            return &type;
    }
    return NULL;
}

bool ParseWholeNumber(LPCWSTR psz, DWORD dwMin, DWORD dwMax, DWORD* pdwValue)
{
    if (*psz == L'\0')
        return false;
    ULONGLONG ullValue = 0;
    for (; *psz != L'\0'; ++psz)
    {
        if (*psz < L'0' || *psz > L'9')
            return false;
        ullValue = ullValue * 10 + static_cast<ULONGLONG>(*psz - L'0');
        if (ullValue > dwMax)
            return false;
    }
    if (ullValue < dwMin)
        return false;
    *pdwValue = static_cast<DWORD>(ullValue);
    return true;
}
} // namespace actions
