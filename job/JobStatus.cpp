#include "JobStatus.h"

#include <stdio.h>
#include <string.h>

#include "../platform/RegKey.h"
#include "../resources/Identity.h"
#include "../service/ServiceHost.h"
#include "ModuleKey.h"
#include "RecordTime.h"

JobStatusPlatform g_jobStatusPlatform = {RegSetValueExA, RegDeleteValueA};

namespace
{
const char kStatusName[] = HOST_STATUS_NAME;
const char kStatusSubkey[] = "\\" HOST_STATUS_NAME;
const char kLastRunStart[] = HOST_STATUS_LAST_RUN_START;
const char kLastRunEnd[] = HOST_STATUS_LAST_RUN_END;
const char kLastRunResult[] = HOST_STATUS_LAST_RUN_RESULT;
const char kLastSuccess[] = HOST_STATUS_LAST_SUCCESS;
const char kNextRunDue[] = HOST_STATUS_NEXT_RUN_DUE;

const int kUtcChars = kRecordTimeChars;
// File times count in units of 100 ns.
const ULONGLONG kFileTimeUnitsPerMs = 10000;

// dwLaterMs from now, in UTC, to the second (cut, not rounded).
void FormatUtc(DWORD dwLaterMs, char (&szUtc)[kUtcChars])
{
    FILETIME ftNow;
    GetSystemTimeAsFileTime(&ftNow);
    ULARGE_INTEGER when;
    when.LowPart = ftNow.dwLowDateTime;
    when.HighPart = ftNow.dwHighDateTime;
    when.QuadPart += dwLaterMs * kFileTimeUnitsPerMs;
    FILETIME ftWhen = {when.LowPart, when.HighPart};
    SYSTEMTIME st = {};
    FileTimeToSystemTime(&ftWhen, &st);
    FormatRecordTime(st, szUtc);
}

void SetText(HKEY hStatus, LPCSTR pszName, const char (&szUtc)[kUtcChars])
{
    g_jobStatusPlatform.pfnRegSetValueExA(hStatus, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(szUtc),
                                          static_cast<DWORD>(lstrlenA(szUtc)) + 1);
}

// The time of the value pszName, "" when it is missing or no time of the record's form.
void QueryTime(HKEY hStatus, LPCSTR pszName, char (&szUtc)[kUtcChars])
{
    DWORD dwType = 0;
    DWORD cbData = sizeof(szUtc);
    if (RegQueryValueExA(hStatus, pszName, NULL, &dwType, reinterpret_cast<BYTE*>(szUtc), &cbData) != ERROR_SUCCESS ||
        dwType != REG_SZ || cbData != sizeof(szUtc) || szUtc[kUtcChars - 1] != '\0')
        szUtc[0] = '\0';
}
}

HKEY OpenJobStatus(HINSTANCE hInstance, BOOL bCreate)
{
    char szKeyName[kModuleKeyChars];
    ModuleKeyName(hInstance, kStatusSubkey, szKeyName);
    HKEY hKey = NULL;
    // Kept across restarts: the record is the last run's, whichever process ran it.
    LONG lRes = bCreate ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, szKeyName, 0, NULL, REG_OPTION_NON_VOLATILE,
                                          KEY_SET_VALUE | KEY_QUERY_VALUE, NULL, &hKey, NULL)
                        : RegOpenKeyExA(HKEY_LOCAL_MACHINE, szKeyName, 0, KEY_SET_VALUE, &hKey);
    return lRes == ERROR_SUCCESS ? hKey : NULL;
}

void RecordRunStart(HKEY hStatus)
{
    if (hStatus == NULL)
        return;
    char szNow[kUtcChars];
    FormatUtc(0, szNow);
    SetText(hStatus, kLastRunStart, szNow);
}

void RecordRunEnd(HKEY hStatus, HRESULT hrResult)
{
    if (hStatus == NULL)
        return;
    char szNow[kUtcChars];
    FormatUtc(0, szNow);
    // The end last: until it is written the run reads as under way, never as ended with the
    // previous run's result.
    const DWORD dwResult = static_cast<DWORD>(hrResult);
    g_jobStatusPlatform.pfnRegSetValueExA(hStatus, kLastRunResult, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwResult),
                                          sizeof(dwResult));
    // Only S_OK is success: S_FALSE is a failure like any other.
    if (hrResult == S_OK)
        SetText(hStatus, kLastSuccess, szNow);
    SetText(hStatus, kLastRunEnd, szNow);
}

void CloseRunLeftUnderWay(HKEY hStatus)
{
    if (hStatus == NULL)
        return;
    char szStart[kUtcChars];
    char szEnd[kUtcChars];
    QueryTime(hStatus, kLastRunStart, szStart);
    QueryTime(hStatus, kLastRunEnd, szEnd);
    // The times compare as text. Two runs are a period apart, so a run under way never shares
    // its start's second with the end before it.
    if (szStart[0] != '\0' && strcmp(szStart, szEnd) > 0)
        RecordRunEnd(hStatus, HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED));
}

void RecordNextRunDue(HKEY hStatus, DWORD dwPeriodMs)
{
    if (hStatus == NULL)
        return;
    char szDue[kUtcChars];
    FormatUtc(dwPeriodMs, szDue);
    SetText(hStatus, kNextRunDue, szDue);
}

void RecordNoRunDue(HKEY hStatus)
{
    if (hStatus == NULL)
        return;
    g_jobStatusPlatform.pfnRegDeleteValueA(hStatus, kNextRunDue);
}

void ServiceHost::StartJobRecord(BOOL bArmed)
{
    m_hJobStatus = OpenJobStatus(GetModuleInstance(), TRUE);
    // A service's run under way in the record was this service's, and its process has gone.
    // A stand-alone run closes none: it may run beside the service, whose run it would end.
    if (m_bAsService)
        CloseRunLeftUnderWay(m_hJobStatus);
    if (bArmed)
        RecordNextRunDue(m_hJobStatus, m_dwPeriodMs);
}

void ServiceHost::EndJobRecord(BOOL bRunCutShort) const
{
    if (bRunCutShort)
        RecordRunEnd(m_hJobStatus, HRESULT_FROM_WIN32(kTickCutShortExitCode));
    RecordNoRunDue(m_hJobStatus);
}

void ServiceHost::CloseJobRecord()
{
    EndJobRecord(FALSE);
    CRegKey status(m_hJobStatus);
    m_hJobStatus = NULL;
}

DWORD RemoveJobStatus(HINSTANCE hInstance)
{
    char szModuleKey[kModuleKeyChars];
    ModuleKeyName(hInstance, "", szModuleKey);
    CRegKey keyModule;
    LONG lRes = keyModule.Open(HKEY_LOCAL_MACHINE, szModuleKey, KEY_READ);
    if (lRes == ERROR_SUCCESS)
        lRes = RegDeleteKeyA(keyModule, kStatusName);
    // Covers a missing program key and a missing record alike; in the second case the program's
    // key stays, even if empty.
    if (lRes == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (lRes != ERROR_SUCCESS)
        return static_cast<DWORD>(lRes);

    // The record makes the program's key where there was none; left empty, it goes with it.
    DWORD cSubkeys = 0;
    DWORD cValues = 0;
    lRes = RegQueryInfoKeyA(keyModule, NULL, NULL, NULL, &cSubkeys, NULL, NULL, &cValues, NULL, NULL, NULL, NULL);
    // Closed before the delete, because a deleted key lingers until its last handle is closed.
    keyModule.Close();
    // With Parameters still there, cSubkeys is 1 and the key stays.
    if (lRes == ERROR_SUCCESS && cSubkeys == 0 && cValues == 0)
        lRes = RegDeleteKeyA(HKEY_LOCAL_MACHINE, szModuleKey);
    return static_cast<DWORD>(lRes);
}
