/*
 * Gives the installer's custom actions their common ground: messages to the install log and
 * dialog, parsing of properties and CustomActionData, and read-only questions about the service
 * entry and its registration. Text for the log or an error runs through one formatter, which sends
 * it to the installer as a record. For the service, ConnectToServiceEntry supplies the handle that
 * the state and configuration queries take, and it must be opened with the rights those queries
 * need. Apart from constant tables and names nothing is kept between calls, and results go into
 * buffers or holders the caller owns.
 */
#include "ServiceActions.h"

#include <stdarg.h>
#include <shlwapi.h>

#include "platform/LastError.h"

namespace actions
{
namespace
{
// Read both ways: FindStartType looks a row up by name, QueryStartType by the entry's
// configuration. "auto" and "delayed" share one start type and differ only in the flag. Callers
// get pointers into this table, so they never free them.
const StartType kStartTypes[] = {
    {L"demand", SERVICE_DEMAND_START, FALSE},
    {L"auto", SERVICE_AUTO_START, FALSE},
    {L"delayed", SERVICE_AUTO_START, TRUE},
    {L"disabled", SERVICE_DISABLED, FALSE},
};

const WCHAR kLogPrefix[] = L"" HOST_MODULE_NAME L": ";
const WCHAR kAppIdKey[] = L"" HOST_APPIDS_KEY L"\\" HOST_APPID_TEXT;
const WCHAR kLocalServiceValue[] = L"" HOST_LOCAL_SERVICE_VALUE;
const WCHAR kTypeLibKey[] = L"TypeLib\\" HOST_TYPELIB_TEXT;

// Field 0 is the record's template: the text goes into field 1 so that brackets in it (a
// path, a property's value) are never read as the installer's formatting.
void SendMessage(MSIHANDLE hInstall, INSTALLMESSAGE eType, LPCWSTR pszFormat, va_list args)
{
    WCHAR szText[kMaxText];
    lstrcpyW(szText, kLogPrefix);
    const int cchPrefix = lstrlenW(kLogPrefix);
    // The limit is what the prefix leaves of the buffer, terminator included, so a longer text is
    // cut rather than written past the end.
    wvnsprintfW(szText + cchPrefix, static_cast<int>(kMaxText) - cchPrefix, pszFormat, args);
    CMsiHandle hRecord(MsiCreateRecord(1));
    if (!hRecord.IsValid())
        return;
    MsiRecordSetStringW(hRecord.Get(), 0, L"[1]");
    MsiRecordSetStringW(hRecord.Get(), 1, szText);
    MsiProcessMessage(hInstall, eType, hRecord.Get());
}
} // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, formatted by the platform's wvnsprintfW
void LogLine(MSIHANDLE hInstall, LPCWSTR pszFormat, ...)
{
    va_list args; // NOLINT(cppcoreguidelines-init-variables): va_start sets it
    va_start(args, pszFormat);
    SendMessage(hInstall, INSTALLMESSAGE_INFO, pszFormat, args);
    va_end(args);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, as LogLine
void ShowError(MSIHANDLE hInstall, LPCWSTR pszFormat, ...)
{
    va_list args; // NOLINT(cppcoreguidelines-init-variables): va_start sets it
    va_start(args, pszFormat);
    SendMessage(hInstall, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), pszFormat, args);
    va_end(args);
}

bool ShowActionStart(MSIHANDLE hInstall, LPCWSTR pszAction, LPCWSTR pszDescription)
{
    // Field 3 is the template of the action data that follows: its one field as it is.
    CMsiHandle hRecord(MsiCreateRecord(3));
    // A record that cannot be created counts as "not cancelled": failing to show progress must not
    // end the action as if the user had asked for it.
    if (!hRecord.IsValid())
        return true;
    MsiRecordSetStringW(hRecord.Get(), 1, pszAction);
    MsiRecordSetStringW(hRecord.Get(), 2, pszDescription);
    MsiRecordSetStringW(hRecord.Get(), 3, L"[1]");
    return MsiProcessMessage(hInstall, INSTALLMESSAGE_ACTIONSTART, hRecord.Get()) != IDCANCEL;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, as LogLine
bool ShowActionData(MSIHANDLE hInstall, LPCWSTR pszFormat, ...)
{
    WCHAR szText[kMaxText];
    va_list args; // NOLINT(cppcoreguidelines-init-variables): va_start sets it
    va_start(args, pszFormat);
    wvnsprintfW(szText, static_cast<int>(kMaxText), pszFormat, args);
    va_end(args);
    CMsiHandle hRecord(MsiCreateRecord(1));
    if (!hRecord.IsValid())
        return true;
    // This field fills the "[1]" template that ShowActionStart sent, so that call has to come
    // first for the line to show as written.
    MsiRecordSetStringW(hRecord.Get(), 1, szText);
    return MsiProcessMessage(hInstall, INSTALLMESSAGE_ACTIONDATA, hRecord.Get()) != IDCANCEL;
}

void GetProperty(MSIHANDLE hInstall, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax)
{
    DWORD cch = cchMax;
    if (MsiGetPropertyW(hInstall, pszName, pszValue, &cch) != ERROR_SUCCESS)
        pszValue[0] = L'\0';
}

void GetDataField(LPCWSTR pszData, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax)
{
    // Set before the search, so an absent name leaves an empty value. The buffer must hold at
    // least one character.
    pszValue[0] = L'\0';
    const int cchName = lstrlenW(pszName);
    for (LPCWSTR p = pszData; *p != L'\0';)
    {
        LPCWSTR pEnd = p;
        while (*pEnd != L'\0' && *pEnd != L';')
            ++pEnd;
        // The length test keeps p[cchName] inside this field, and the "=" there rules out longer
        // names that merely begin the same. Looking for BC in "A=1;BC=22", the first field has "1"
        // at index 2 and is passed over; the second has "=", and its value is 5 - 2 - 1 = 2
        // characters. Case counts, and the first match wins.
        if (pEnd - p > cchName && p[cchName] == L'=' &&
            CompareStringW(LOCALE_INVARIANT, 0, p, cchName, pszName, cchName) == CSTR_EQUAL)
        {
            DWORD cch = static_cast<DWORD>(pEnd - p - cchName - 1);
            if (cch >= cchMax)
                cch = cchMax - 1;
            lstrcpynW(pszValue, p + cchName + 1, static_cast<int>(cch) + 1);
            return;
        }
        // Steps over the semicolon, or stays on the terminator so that the loop ends. An empty
        // field, as in "A=1;;B=2", is simply passed over.
        p = *pEnd == L';' ? pEnd + 1 : pEnd;
    }
}

bool IsText(LPCWSTR pszValue, LPCWSTR pszText)
{
    return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, pszValue, -1, pszText, -1) == CSTR_EQUAL;
}

DWORD ConnectToServiceEntry(DWORD dwAccess, CServiceHandle* phManager, CServiceHandle* phService)
{
    CServiceHandle hManager(OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT));
    if (!hManager.IsValid())
        return LastFailure();
    CServiceHandle hService(OpenServiceW(hManager.Get(), kServiceName, dwAccess));
    if (!hService.IsValid())
        return LastFailure();
    // Handed over only once both are open, so a caller never holds a manager without its service.
    phManager->Attach(hManager.Detach());
    phService->Attach(hService.Detach());
    return ERROR_SUCCESS;
}

DWORD QueryState(SC_HANDLE hService)
{
    SERVICE_STATUS status = {};
    // No service state has the value 0, so it can stand for a failed query; StateName turns it
    // into "unknown".
    return QueryServiceStatus(hService, &status) ? status.dwCurrentState : 0;
}

LPCWSTR StateName(DWORD dwState)
{
    switch (dwState)
    {
    case SERVICE_STOPPED:
        return L"stopped";
    case SERVICE_START_PENDING:
        return L"start pending";
    case SERVICE_STOP_PENDING:
        return L"stop pending";
    case SERVICE_RUNNING:
        return L"running";
    case SERVICE_CONTINUE_PENDING:
        return L"continue pending";
    case SERVICE_PAUSE_PENDING:
        return L"pause pending";
    case SERVICE_PAUSED:
        return L"paused";
    default:
        return L"unknown";
    }
}

QUERY_SERVICE_CONFIGW* QueryEntryConfig(SC_HANDLE hService, CHeapMemory<BYTE>* pBuffer)
{
    DWORD cbNeeded = 0;
    // The call without a buffer is meant to fail and report the size needed; any other outcome
    // ends here. The strings in the configuration point into the same buffer, so the result is
    // good only while pBuffer holds it.
    if (QueryServiceConfigW(hService, NULL, 0, &cbNeeded) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return NULL;
    pBuffer->Attach(HeapAllocArray<BYTE>(cbNeeded));
    QUERY_SERVICE_CONFIGW* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(pBuffer->Get());
    if (pConfig == NULL)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    return QueryServiceConfigW(hService, pConfig, cbNeeded, &cbNeeded) ? pConfig : NULL;
}

bool ImagePathNames(LPCWSTR pszImagePath, LPCWSTR pszExe)
{
    const int cchExe = lstrlenW(pszExe);
    LPCWSTR pszPath = pszImagePath;
    int cchPath = lstrlenW(pszPath);
    // At least two characters, so that a lone quote is not taken for a pair. A quoted path of 12
    // characters is compared as the 10 between the quotes; with arguments behind it the text no
    // longer ends in a quote and does not match.
    if (cchPath >= 2 && pszPath[0] == L'"' && pszPath[cchPath - 1] == L'"')
    {
        ++pszPath;
        cchPath -= 2;
    }
    return cchPath == cchExe &&
           CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, pszPath, cchPath, pszExe, cchExe) == CSTR_EQUAL;
}

bool IsRegistrationWhole()
{
    CRegKeyHandle appId;
    // Without a data buffer the query only asks whether the value exists; its type and content are
    // not looked at.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_QUERY_VALUE, appId.Put()) != ERROR_SUCCESS ||
        RegQueryValueExW(appId.Get(), kLocalServiceValue, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
        return false;
    CRegKeyHandle typeLib;
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, kTypeLibKey, 0, KEY_READ, typeLib.Put()) == ERROR_SUCCESS;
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
    CHeapMemory<BYTE> buffer;
    const QUERY_SERVICE_CONFIGW* pConfig = QueryEntryConfig(hService, &buffer);
    if (pConfig == NULL)
        return NULL;
    // Where the delayed flag cannot be read, the entry is not a delayed one.
    SERVICE_DELAYED_AUTO_START_INFO delayed = {};
    DWORD cbNeeded = 0;
    if (!QueryServiceConfig2W(hService, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&delayed),
                              sizeof(delayed), &cbNeeded))
        delayed.fDelayedAutostart = FALSE;
    for (const StartType& type : kStartTypes)
    {
        // The flag decides only between the two automatic rows; for other start types it is
        // ignored. Comparing with FALSE first reduces it to 0 or 1, to match the table's values.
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
        // Checked after each digit, so the value never exceeds a DWORD before the next
        // multiplication and 64 bits cannot overflow, however long the text. With a maximum of
        // 71582, "715820" is refused at its sixth digit. Leading zeros are accepted: "007" is 7.
        if (ullValue > dwMax)
            return false;
    }
    if (ullValue < dwMin)
        return false;
    *pdwValue = static_cast<DWORD>(ullValue);
    return true;
}
} // namespace actions
