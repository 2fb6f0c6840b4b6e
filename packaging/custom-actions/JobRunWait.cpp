#include "ServiceActions.h"

#include <shlwapi.h>

// The wait for a job run under way before the transaction: in an upgrade the old product's
// removal is the first thing the script does (right after InstallInitialize, where nothing may
// write to the script before it), and it stops the service with its own stop and its own
// remembered limit. So that the limit given to this installation still bounds that wait, this
// immediate action waits first, up to STOPTIMEOUT, until no run is under way, and fails the
// installation before anything has changed where one goes on longer.
//
// It runs with the installing user's token, not as LocalSystem: it cannot take the job gate,
// which the service (LocalSystem) makes with its default security, readable and waitable by
// Administrators but not settable. A wait on that auto-reset gate would take it and could not
// give it back. It reads instead what the service writes at each tick's start and end, the
// job's status record, which Administrators may read from any session.

using namespace actions;

namespace
{
// The job's status record, beside the Parameters key.
const WCHAR kStatusKey[] = L"" HOST_SERVICES_KEY HOST_MODULE_NAME L"\\" HOST_STATUS_NAME;
// "YYYY-MM-DDThh:mm:ssZ" and its terminator, as the record writes its times (UTC, to the
// second): such texts sort as the times do.
const int kUtcChars = 21;

// A time of the record; "" where the value is missing or not such a time.
void ReadRecordTime(HKEY hStatus, LPCWSTR pszName, WCHAR (&szTime)[kUtcChars])
{
    DWORD dwType = 0;
    DWORD cbTime = sizeof(szTime);
    if (RegQueryValueExW(hStatus, pszName, NULL, &dwType, reinterpret_cast<BYTE*>(szTime), &cbTime) !=
            ERROR_SUCCESS ||
        dwType != REG_SZ || cbTime != sizeof(szTime) || szTime[kUtcChars - 1] != L'\0')
        szTime[0] = L'\0';
}

// When the service's process started, written as the record writes its times; "" where it
// cannot be told.
void ProcessStart(SC_HANDLE hService, WCHAR (&szTime)[kUtcChars])
{
    szTime[0] = L'\0';
    DWORD dwPid = 0;
    FILETIME created = {};
    SYSTEMTIME st = {};
    if (!QueryServiceProcessStart(hService, &dwPid, &created) || !FileTimeToSystemTime(&created, &st))
        return;
    wnsprintfW(szTime, kUtcChars, L"%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
               st.wMinute, st.wSecond);
}

// True while the record shows a run of the running process under way: LastRunStart later than
// LastRunEnd, or no LastRunEnd (the first run since the record began). A run shown under way
// that began before the process did was cut short when a process was ended from outside. The
// start of the run in szSince.
bool IsRunUnderWay(SC_HANDLE hService, WCHAR (&szSince)[kUtcChars])
{
    CRegKeyHandle status;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStatusKey, 0, KEY_QUERY_VALUE, status.Put()) != ERROR_SUCCESS)
        return false;
    WCHAR szEnd[kUtcChars];
    WCHAR szProcessStart[kUtcChars];
    ReadRecordTime(status.Get(), L"LastRunStart", szSince);
    ReadRecordTime(status.Get(), L"LastRunEnd", szEnd);
    ProcessStart(hService, szProcessStart);
    return szSince[0] != L'\0' && lstrcmpW(szSince, szEnd) > 0 && lstrcmpW(szSince, szProcessStart) >= 0;
}
} // namespace

// In an upgrade, before InstallInitialize: waits, up to the deadline that CheckServiceSettings
// set for every wait of the installation (in the stop's data), until the service runs no job,
// and fails before any change where the run goes on longer; the service is not touched. A short
// window stays between this wait and the old product's stop, in which a tick may still start a
// run: that one is waited for under the installed version's own limit.
extern "C" UINT __stdcall WaitForJobRun(MSIHANDLE hInstall)
{
    WCHAR szData[kMaxText];
    WCHAR szStop[kMaxText];
    WCHAR szValue[kMaxText];
    DWORD dwDeadline = 0;
    DWORD dwLimitSeconds = 0;
    GetProperty(hInstall, L"StopServiceAndWait", szData, kMaxText);
    GetDataField(szData, L"Stop", szStop, kMaxText);
    GetDataField(szData, L"Deadline", szValue, kMaxText);
    const bool bDeadline = ParseWholeNumber(szValue, 0, MAXDWORD, &dwDeadline);
    GetDataField(szData, L"Limit", szValue, kMaxText);
    if (lstrcmpW(szStop, L"1") != 0 || !bDeadline || !ParseWholeNumber(szValue, 0, MAXDWORD, &dwLimitSeconds))
        return ERROR_SUCCESS;
    CServiceHandle hManager;
    CServiceHandle hService;
    if (ConnectToServiceEntry(SERVICE_QUERY_STATUS, &hManager, &hService) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    WCHAR szSince[kUtcChars];
    if (QueryState(hService.Get()) == SERVICE_STOPPED || !IsRunUnderWay(hService.Get(), szSince))
        return ERROR_SUCCESS;
    LogLine(hInstall, L"a job run is under way (since %s): waiting for it to end, at most %lu s (STOPTIMEOUT), before "
                      L"the installed version is removed",
            szSince, dwLimitSeconds);
    ShowActionStart(hInstall, L"WaitForJobRun", L"Waiting for the service's job run to end");
    const ULONGLONG ullStart = GetTickCount64();
    const ULONGLONG ullDeadline = static_cast<ULONGLONG>(dwDeadline) * kMsPerSecond;
    ULONGLONG ullNextShow = 0;
    for (;;)
    {
        const DWORD dwState = QueryState(hService.Get());
        const DWORD dwSeconds = static_cast<DWORD>((GetTickCount64() - ullStart) / kMsPerSecond);
        if (dwState == SERVICE_STOPPED || !IsRunUnderWay(hService.Get(), szSince))
        {
            LogLine(hInstall, L"the job run has ended (after %lu s)", dwSeconds);
            return ERROR_SUCCESS;
        }
        if (GetTickCount64() >= ullDeadline)
        {
            ReportError(hInstall, L"",
                        L"the job run did not end within %lu s (STOPTIMEOUT): the service was not asked to stop and "
                        L"goes on as it was (%s), its run under way. Nothing was changed.",
                        dwLimitSeconds, StateName(dwState));
            return ERROR_INSTALL_FAILURE;
        }
        if (!TellTheWait(hInstall, L"", ullStart, dwLimitSeconds, dwState, &ullNextShow))
        {
            LogLine(hInstall, L"cancelled while waiting for the job run to end: the service goes on as it was (%s)",
                    StateName(dwState));
            return ERROR_INSTALL_USEREXIT;
        }
        Sleep(kPollMs);
    }
}
