#pragma once
#include "ServiceActions.h"

// What the deferred actions share, in the script, as LocalSystem (no impersonation).
// Everything they do comes from CustomActionData, which CheckServiceSettings wrote before
// anything changed. A rollback action brings back the state recorded then, whether or not the
// step it undoes has run (Windows runs it once its step has begun; Wine's rollback runs every
// one written, also those after the step that failed), so it changes only what differs from
// that state. ServiceControl.cpp stops, starts and registers the service; ServiceSettings.cpp
// writes its Interval setting and start type.

namespace actions
{
inline void GetData(MSIHANDLE hInstall, LPCWSTR pszName, LPWSTR pszValue)
{
    WCHAR szData[kMaxText];
    GetProperty(hInstall, L"CustomActionData", szData, kMaxText);
    GetDataField(szData, pszName, pszValue, kMaxText);
}

inline bool IsDataOn(MSIHANDLE hInstall, LPCWSTR pszName)
{
    WCHAR szValue[kMaxText];
    GetData(hInstall, pszName, szValue);
    return lstrcmpW(szValue, L"1") == 0;
}

inline DWORD GetDataNumber(MSIHANDLE hInstall, LPCWSTR pszName)
{
    WCHAR szValue[kMaxText];
    GetData(hInstall, pszName, szValue);
    DWORD dwValue = 0;
    // CheckServiceSettings wrote it; a field that is not there counts as 0.
    if (!ParseWholeNumber(szValue, 0, MAXDWORD, &dwValue))
        dwValue = 0;
    return dwValue;
}

// Makes the Interval setting pszInterval: minutes, "-" for none, empty for as it is. Only a
// setting that differs is written; bTellSame: a line says so where it is the same already.
// pszPrefix starts every line.
UINT SetInterval(MSIHANDLE hInstall, LPCWSTR pszInterval, LPCWSTR pszPrefix, bool bTellSame);
// Gives the entry the start type pType, unless it has it already (bTellSame: a line says so).
UINT SetStartType(MSIHANDLE hInstall, SC_HANDLE hService, const StartType* pType, LPCWSTR pszPrefix, bool bTellSame);
} // namespace actions
