#include "JobStatus.h"

#include <stdio.h>

#include "ModuleKey.h"

namespace
{
const char kStatusName[] = "Status";
const char kStatusSubkey[] = "\\Status";
const char kLastRunStart[] = "LastRunStart";
const char kLastRunEnd[] = "LastRunEnd";
const char kLastRunResult[] = "LastRunResult";
const char kLastSuccess[] = "LastSuccess";
const char kNextRunDue[] = "NextRunDue";

// "YYYY-MM-DDThh:mm:ssZ" and its terminator.
const int kUtcChars = 21;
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
    (void)snprintf(szUtc, kUtcChars, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(st.wYear),
                   static_cast<unsigned>(st.wMonth), static_cast<unsigned>(st.wDay), static_cast<unsigned>(st.wHour),
                   static_cast<unsigned>(st.wMinute), static_cast<unsigned>(st.wSecond));
}
}

CJobStatus::CJobStatus(HINSTANCE hInstance, BOOL bCreate)
{
    char szKeyName[kModuleKeyChars];
    ModuleKeyName(hInstance, kStatusSubkey, szKeyName);
    HKEY hKey = NULL;
    // Kept across restarts: the record is the last run's, whichever process ran it.
    LONG lRes = bCreate ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, szKeyName, 0, NULL, REG_OPTION_NON_VOLATILE,
                                          KEY_SET_VALUE, NULL, &hKey, NULL)
                        : RegOpenKeyExA(HKEY_LOCAL_MACHINE, szKeyName, 0, KEY_SET_VALUE, &hKey);
    if (lRes == ERROR_SUCCESS)
        m_key.Attach(hKey);
}

void CJobStatus::RunStarted()
{
    if (m_key.Get() == NULL)
        return;
    char szNow[kUtcChars];
    FormatUtc(0, szNow);
    m_key.SetValue(szNow, kLastRunStart);
}

void CJobStatus::RunEnded(HRESULT hrResult)
{
    if (m_key.Get() == NULL)
        return;
    char szNow[kUtcChars];
    FormatUtc(0, szNow);
    m_key.SetValue(szNow, kLastRunEnd);
    const DWORD dwResult = static_cast<DWORD>(hrResult);
    RegSetValueExA(m_key, kLastRunResult, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwResult), sizeof(dwResult));
    // Only S_OK is success: S_FALSE is a failure like any other.
    if (hrResult == S_OK)
        m_key.SetValue(szNow, kLastSuccess);
}

void CJobStatus::NextRunDue(DWORD dwPeriodMs)
{
    if (m_key.Get() == NULL)
        return;
    char szDue[kUtcChars];
    FormatUtc(dwPeriodMs, szDue);
    m_key.SetValue(szDue, kNextRunDue);
}

void CJobStatus::NoRunDue()
{
    if (m_key.Get() == NULL)
        return;
    m_key.DeleteValue(kNextRunDue);
}

DWORD RemoveJobStatus(HINSTANCE hInstance)
{
    char szModuleKey[kModuleKeyChars];
    ModuleKeyName(hInstance, "", szModuleKey);
    CRegKey keyModule;
    LONG lRes = keyModule.Open(HKEY_LOCAL_MACHINE, szModuleKey, KEY_READ);
    if (lRes == ERROR_SUCCESS)
        lRes = RegDeleteKeyA(keyModule, kStatusName);
    if (lRes == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (lRes != ERROR_SUCCESS)
        return static_cast<DWORD>(lRes);

    // The record makes the program's key where there was none; left empty, it goes with it.
    DWORD cSubkeys = 0;
    DWORD cValues = 0;
    lRes = RegQueryInfoKeyA(keyModule, NULL, NULL, NULL, &cSubkeys, NULL, NULL, &cValues, NULL, NULL, NULL, NULL);
    keyModule.Close();
    if (lRes == ERROR_SUCCESS && cSubkeys == 0 && cValues == 0)
        lRes = RegDeleteKeyA(HKEY_LOCAL_MACHINE, szModuleKey);
    return static_cast<DWORD>(lRes);
}
