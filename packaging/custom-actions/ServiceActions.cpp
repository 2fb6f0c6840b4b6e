/*
 * Gives the install actions their shared toolkit: messages to Windows Installer, parsing of
 * settings, and read-only looks at the service entry and its registration. Messages are formatted
 * into fixed buffers of kMaxText characters, put into an installer record and sent on, and the
 * calls that show progress also bring back a cancel. The service queries work on handles that
 * ConnectToServiceEntry opens with just the rights the caller names. Nothing here keeps state
 * between calls: callers own the buffers, the handles and the time of the next progress line.
 */
#include "ServiceActions.h"

#include <stdarg.h>
#include <shlwapi.h>

#include "platform/LastError.h"

namespace actions
{
namespace
{
// FindStartType searches this by name and QueryStartType by value, and both return pointers into
// it, so it has to outlive every call. "auto" and "delayed" share one dwStartType and differ in
// bDelayed alone. Keep bDelayed at exactly TRUE or FALSE, since QueryStartType compares it with a
// bool.
const StartType kStartTypes[] = {
    {L"demand", SERVICE_DEMAND_START, FALSE},
    {L"auto", SERVICE_AUTO_START, FALSE},
    {L"delayed", SERVICE_AUTO_START, TRUE},
    {L"disabled", SERVICE_DISABLED, FALSE},
};

// The leading L"" makes the whole joined literal wide even where the macro is a narrow one.
const WCHAR kLogPrefix[] = L"" HOST_MODULE_NAME L": ";
// Every refusal and failure starts so, for one search of the log.
const WCHAR kErrorPrefix[] = L"" HOST_MODULE_NAME L": error: ";
const WCHAR kAppIdKey[] = L"" HOST_APPIDS_KEY L"\\" HOST_APPID_TEXT;
const WCHAR kLocalServiceValue[] = L"" HOST_LOCAL_SERVICE_VALUE;
const WCHAR kTypeLibKey[] = L"TypeLib\\" HOST_TYPELIB_TEXT;

// Field 0 is the record's template: the text goes into field 1 so that brackets in it (a
// path, a property's value) are never read as the installer's formatting.
void SendMessage(MSIHANDLE hInstall, INSTALLMESSAGE eType, LPCWSTR pszPrefix, LPCWSTR pszFormat, va_list args)
{
    WCHAR szText[kMaxText];
    // The prefix goes in as plain text, not through the format, so a percent sign in it is
    // harmless. What follows gets the room that is left, and a text too long for kMaxText is cut,
    // not refused.
    lstrcpynW(szText, pszPrefix, static_cast<int>(kMaxText));
    const int cchPrefix = lstrlenW(szText);
    wvnsprintfW(szText + cchPrefix, static_cast<int>(kMaxText) - cchPrefix, pszFormat, args);
    // Without a record the message is dropped silently: logging must not make an action fail.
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
    SendMessage(hInstall, INSTALLMESSAGE_INFO, kLogPrefix, pszFormat, args);
    va_end(args);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, as LogLine
void ReportError(MSIHANDLE hInstall, LPCWSTR pszPrefix, LPCWSTR pszFormat, ...)
{
    // The prefix says it for the rollback actions' own helpers, the mode for anything else a
    // rollback calls.
    const bool bRollback = lstrcmpW(pszPrefix, kRollbackPrefix) == 0 || MsiGetMode(hInstall, MSIRUNMODE_ROLLBACK);
    WCHAR szPrefix[kMaxText];
    // The fixed part comes first and the caller's prefix after it, so a rollback's line reads
    // "error: rollback: " after the module's name, and a search for the error prefix finds it too.
    wnsprintfW(szPrefix, static_cast<int>(kMaxText), L"%s%s", kErrorPrefix, pszPrefix);
    va_list args; // NOLINT(cppcoreguidelines-init-variables): va_start sets it
    va_start(args, pszFormat);
    SendMessage(hInstall,
                bRollback ? INSTALLMESSAGE_INFO
                          : static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
                szPrefix, pszFormat, args);
    va_end(args);
}

bool ShowActionStart(MSIHANDLE hInstall, LPCWSTR pszAction, LPCWSTR pszDescription)
{
    // Field 3 is the template of the action data that follows: its one field as it is.
    CMsiHandle hRecord(MsiCreateRecord(3));
    // No record means nothing was shown, which is not a cancel, so the caller goes on.
    if (!hRecord.IsValid())
        return true;
    MsiRecordSetStringW(hRecord.Get(), 1, pszAction);
    MsiRecordSetStringW(hRecord.Get(), 2, pszDescription);
    MsiRecordSetStringW(hRecord.Get(), 3, L"[1]");
    // Only IDCANCEL counts as a cancel. An installer that fails to handle the message, or has no
    // user interface to show it, does not stop the action.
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
    MsiRecordSetStringW(hRecord.Get(), 1, szText);
    return MsiProcessMessage(hInstall, INSTALLMESSAGE_ACTIONDATA, hRecord.Get()) != IDCANCEL;
}

// The caller keeps *pullNextShow between polls and starts it at 0, as WaitForTheRun does. The
// first poll then shows a line at once and moves the mark to 30000; polls stay quiet until 30000
// ms have passed, and the mark moves to 60000.
bool TellTheWait(MSIHANDLE hInstall, LPCWSTR pszPrefix, ULONGLONG ullStart, DWORD dwLimitSeconds, DWORD dwState,
                 ULONGLONG* pullNextShow)
{
    // Field 1 is the kind (2: an increment), field 2 the ticks.
    CMsiHandle hRecord(MsiCreateRecord(2));
    // Where the record cannot be made, this poll skips the progress message but may still show its
    // line, and ShowActionData sees a cancel as well.
    if (hRecord.IsValid())
    {
        MsiRecordSetInteger(hRecord.Get(), 1, 2);
        MsiRecordSetInteger(hRecord.Get(), 2, 0);
        if (MsiProcessMessage(hInstall, INSTALLMESSAGE_PROGRESS, hRecord.Get()) == IDCANCEL)
            return false;
    }
    const ULONGLONG ullWaited = GetTickCount64() - ullStart;
    // The mark advances by a fixed step from its old value, not from the time waited, so a poll
    // that comes late (at 30400 ms, say) does not push the following line past 60000.
    if (ullWaited < *pullNextShow)
        return true;
    *pullNextShow += kShowEveryMs;
    return ShowActionData(hInstall,
                          L"" HOST_MODULE_NAME L": %sstill waiting for the job run to end: %lu s so far, at most %lu s "
                          L"(STOPTIMEOUT), service %s",
                          pszPrefix, static_cast<DWORD>(ullWaited / kMsPerSecond), dwLimitSeconds, StateName(dwState));
}

void GetProperty(MSIHANDLE hInstall, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax)
{
    DWORD cch = cchMax;
    if (MsiGetPropertyW(hInstall, pszName, pszValue, &cch) != ERROR_SUCCESS)
        pszValue[0] = L'\0';
}

// Names are matched with case, and the first match wins. With "Stop=1;Limit=60" and the name
// "Limit", p[5] of the first field is "1" and not "=", so it is passed over; the second has "="
// there, and 8 - 5 - 1 = 2 characters are copied. A value cannot contain a semicolon, and "Name="
// gives the same empty text as an absent name.
void GetDataField(LPCWSTR pszData, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax)
{
    pszValue[0] = L'\0';
    const int cchName = lstrlenW(pszName);
    for (LPCWSTR p = pszData; *p != L'\0';)
    {
        LPCWSTR pEnd = p;
        while (*pEnd != L'\0' && *pEnd != L';')
            ++pEnd;
        // The length test comes first, so that p[cchName] is read inside this field and not in the
        // next one or past the end.
        if (pEnd - p > cchName && p[cchName] == L'=' &&
            CompareStringW(LOCALE_INVARIANT, 0, p, cchName, pszName, cchName) == CSTR_EQUAL)
        {
            DWORD cch = static_cast<DWORD>(pEnd - p - cchName - 1);
            if (cch >= cchMax)
                cch = cchMax - 1;
            // The count includes the terminator, hence the + 1. It also ends the copy at the
            // semicolon, which lstrcpynW would otherwise run past.
            lstrcpynW(pszValue, p + cchName + 1, static_cast<int>(cch) + 1);
            return;
        }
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
    // The caller's holders are touched only once both opens have succeeded, so it never gets a
    // manager without a service.
    phManager->Attach(hManager.Detach());
    phService->Attach(hService.Detach());
    return ERROR_SUCCESS;
}

DWORD QueryState(SC_HANDLE hService)
{
    SERVICE_STATUS status = {};
    // 0 is none of the SERVICE_ states, so it can stand for a failed query; StateName turns it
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

// The returned pointer and the strings it refers to lie inside *pBuffer, so the buffer has to live
// as long as the configuration is used.
QUERY_SERVICE_CONFIGW* QueryEntryConfig(SC_HANDLE hService, CHeapMemory<BYTE>* pBuffer)
{
    DWORD cbNeeded = 0;
    // The call without a buffer is meant to fail: ERROR_INSUFFICIENT_BUFFER is the one answer that
    // brings the size needed.
    if (QueryServiceConfigW(hService, NULL, 0, &cbNeeded) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return NULL;
    pBuffer->Attach(HeapAllocArray<BYTE>(cbNeeded));
    QUERY_SERVICE_CONFIGW* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(pBuffer->Get());
    if (pConfig == NULL)
    {
        // HeapAlloc sets no last error itself, and callers read it after a NULL.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    return QueryServiceConfigW(hService, pConfig, cbNeeded, &cbNeeded) ? pConfig : NULL;
}

// *pdwPid is set before the process is opened, so it can hold a valid id although the result is
// false. QueryServiceProcess relies on this to report an id with dwStarted 0.
bool QueryServiceProcessStart(SC_HANDLE hService, DWORD* pdwPid, FILETIME* pStarted)
{
    SERVICE_STATUS_PROCESS status = {};
    DWORD cbNeeded = 0;
    if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                              &cbNeeded) ||
        status.dwProcessId == 0)
        return false;
    *pdwPid = status.dwProcessId;
    CKernelHandle hProcess(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId));
    FILETIME unused[3] = {};
    return hProcess.IsValid() && GetProcessTimes(hProcess.Get(), pStarted, &unused[0], &unused[1], &unused[2]);
}

ServiceProcess QueryServiceProcess(SC_HANDLE hService)
{
    ServiceProcess process = {0, 0};
    FILETIME started = {};
    // A process id can be given again to a later process: its start tells the two apart.
    if (!QueryServiceProcessStart(hService, &process.dwPid, &started))
        return process;
    // FILETIME counts units of 100 ns since 1601, so dividing by 10000000 gives whole seconds.
    // 11644473601 such seconds become 1; a time at or before 1970 keeps dwStarted at 0, where the
    // unsigned subtraction would wrap.
    const ULONGLONG ull100ns = (static_cast<ULONGLONG>(started.dwHighDateTime) << 32) | started.dwLowDateTime;
    const ULONGLONG kSecondsFrom1601To1970 = 11644473600ULL;
    const ULONGLONG ullSeconds = ull100ns / 10000000ULL;
    if (ullSeconds > kSecondsFrom1601To1970)
        process.dwStarted = static_cast<DWORD>(ullSeconds - kSecondsFrom1601To1970);
    return process;
}

bool EndsWith(LPCWSTR psz, WCHAR ch)
{
    const int cch = lstrlenW(psz);
    return cch > 0 && psz[cch - 1] == ch;
}

// Only a quotation mark at the very end is removed. An image path with arguments after the exe
// keeps them, and so does not match the exe in ImagePathNames.
void ExeOfImagePath(LPCWSTR pszImagePath, LPWSTR pszExe, DWORD cchMax)
{
    const bool bQuoted = pszImagePath[0] == L'"';
    lstrcpynW(pszExe, pszImagePath + (bQuoted ? 1 : 0), static_cast<int>(cchMax));
    const int cch = lstrlenW(pszExe);
    if (bQuoted && cch > 0 && pszExe[cch - 1] == L'"')
        pszExe[cch - 1] = L'\0';
}

void CanonicalPath(LPCWSTR pszPath, LPWSTR pszCanonical, DWORD cchMax)
{
    WCHAR szFull[kMaxText];
    LPWSTR pszName = NULL;
    // On success the result is the length without the terminator; a result of kMaxText or more
    // means the buffer was too small and szFull cannot be used.
    const DWORD cchFull = GetFullPathNameW(pszPath, kMaxText, szFull, &pszName);
    if (cchFull == 0 || cchFull >= kMaxText)
    {
        lstrcpynW(pszCanonical, pszPath, static_cast<int>(cchMax));
        return;
    }
    WCHAR szLong[kMaxText];
    DWORD cchLong = GetLongPathNameW(szFull, szLong, kMaxText);
    if (cchLong != 0 && cchLong < kMaxText)
    {
        lstrcpynW(pszCanonical, szLong, static_cast<int>(cchMax));
        return;
    }
    // The full path is stored now as the fallback for each early return below.
    lstrcpynW(pszCanonical, szFull, static_cast<int>(cchMax));
    if (pszName == NULL || pszName == szFull)
        return;
    // The file itself may be gone: its folder's long form, and its name as it is.
    WCHAR szName[kMaxText];
    // The name is saved before the cut, which overwrites its first character inside szFull and
    // leaves only the folder there.
    lstrcpyW(szName, pszName);
    *pszName = L'\0';
    cchLong = GetLongPathNameW(szFull, szLong, kMaxText);
    // The 2 stands for a backslash and the terminator: a folder of 1000 characters and a name of
    // 22 just fit into 1024.
    if (cchLong == 0 || cchLong + lstrlenW(szName) + 2 > kMaxText)
        return;
    if (!EndsWith(szLong, L'\\'))
        lstrcatW(szLong, L"\\");
    lstrcatW(szLong, szName);
    lstrcpynW(pszCanonical, szLong, static_cast<int>(cchMax));
}

bool ImagePathNames(LPCWSTR pszImagePath, LPCWSTR pszExe)
{
    WCHAR szPath[kMaxText];
    ExeOfImagePath(pszImagePath, szPath, kMaxText);
    // An empty side never matches. ConfirmServiceRemoved passes an empty exe, so an entry that is
    // still there and not marked for deletion counts as foreign to it.
    if (szPath[0] == L'\0' || pszExe[0] == L'\0')
        return false;
    WCHAR szEntry[kMaxText];
    WCHAR szOwn[kMaxText];
    CanonicalPath(szPath, szEntry, kMaxText);
    CanonicalPath(pszExe, szOwn, kMaxText);
    return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, szEntry, -1, szOwn, -1) == CSTR_EQUAL;
}

bool IsRegistrationWhole()
{
    CRegKeyHandle appId;
    // Only the value's presence is asked for, not its type or data.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_QUERY_VALUE, appId.Put()) != ERROR_SUCCESS ||
        RegQueryValueExW(appId.Get(), kLocalServiceValue, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
        return false;
    CRegKeyHandle typeLib;
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, kTypeLibKey, 0, KEY_READ, typeLib.Put()) == ERROR_SUCCESS;
}

// Not the opposite of IsRegistrationWhole: an application identity without its value is not whole,
// yet it is there.
bool IsRegistrationThere()
{
    CRegKeyHandle appId;
    CRegKeyHandle typeLib;
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_QUERY_VALUE, appId.Put()) == ERROR_SUCCESS ||
           RegOpenKeyExW(HKEY_CLASSES_ROOT, kTypeLibKey, 0, KEY_READ, typeLib.Put()) == ERROR_SUCCESS;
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
        // The delayed flag matters for automatic starts only; for the other types it is ignored,
        // whatever the entry holds.
        if (type.dwStartType == pConfig->dwStartType &&
            (type.dwStartType != SERVICE_AUTO_START || type.bDelayed == (delayed.fDelayedAutostart != FALSE)))
            return &type;
    }
    return NULL;
}

bool ReadInterval(DWORD* pdwMinutes)
{
    CRegKeyHandle key;
    DWORD dwType = 0;
    DWORD cbValue = sizeof(*pdwMinutes);
    // The output is written before the type is checked, so after false *pdwMinutes may hold bytes
    // of another type and must not be used.
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, key.Put()) == ERROR_SUCCESS &&
           RegQueryValueExW(key.Get(), kIntervalValue, NULL, &dwType, reinterpret_cast<BYTE*>(pdwMinutes),
                            &cbValue) == ERROR_SUCCESS &&
           dwType == REG_DWORD && cbValue == sizeof(*pdwMinutes);
}

// Signs, spaces and an empty text are refused, while leading zeros pass: "007" is 7.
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
        // Checked after each digit, so a long text cannot overflow: the value is at most dwMax, a
        // 32-bit number, before it is multiplied by ten in 64 bits. With dwMax 60, "75" goes 7,
        // then 75, and is refused.
        if (ullValue > dwMax)
            return false;
    }
    if (ullValue < dwMin)
        return false;
    *pdwValue = static_cast<DWORD>(ullValue);
    return true;
}
} // namespace actions
