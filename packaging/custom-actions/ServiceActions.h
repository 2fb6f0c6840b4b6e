#pragma once
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include "platform/UniqueHandle.h"

// What the package's own custom actions share: the holder of the installer's handles (the
// others are the program's own), the service's fixed names, the install log and the text of
// CustomActionData. Every action runs on Windows Installer's custom action thread and returns
// a Win32 code: ERROR_SUCCESS, or ERROR_INSTALL_FAILURE, which fails the transaction and rolls
// it back.

namespace actions
{
// A record or another handle of the installer's API.
using CMsiHandle = CUniqueHandle<MSIHANDLE, MsiCloseHandle>;

// The service's name (also its display name) and the key of its Interval setting, as the
// program itself has them.
extern const WCHAR kServiceName[];
extern const WCHAR kParametersKey[];
extern const WCHAR kSettingsKey[];  // the parent of kParametersKey, named after the module
extern const WCHAR kIntervalValue[];
extern const WCHAR kExeName[];

// One line in the install log (INSTALLMESSAGE_INFO), after "TovrinGenerateSBInvSVC: ". False
// when the user cancelled the installation meanwhile.
bool LogLine(MSIHANDLE hInstall, LPCWSTR pszFormat, ...);
// The same line as an error the user sees where there is a user interface; logged as well.
void ShowError(MSIHANDLE hInstall, LPCWSTR pszFormat, ...);

// A property's value, cut at cchMax - 1 characters; empty when it is not set.
void GetProperty(MSIHANDLE hInstall, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax);

// CustomActionData is "Name=value;Name=value". The value of pszName, empty when absent.
void GetDataField(LPCWSTR pszData, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax);

// Digits only, from dwMin to dwMax; *pdwValue is set only on success.
bool ParseWholeNumber(LPCWSTR psz, DWORD dwMin, DWORD dwMax, DWORD* pdwValue);

// The longest a property or a field read here may be, in characters with the terminator.
const DWORD kMaxText = 1024;

// Opens the control manager and the service with dwAccess: ERROR_SUCCESS, or
// ERROR_SERVICE_DOES_NOT_EXIST when there is no entry, or the error of the refused call. On
// failure the holders are left empty.
DWORD OpenServiceEntry(DWORD dwAccess, CServiceHandle* phManager, CServiceHandle* phService);
// The service's state (SERVICE_RUNNING, ...), or 0 when it cannot be queried.
DWORD QueryState(SC_HANDLE hService);

// The start types by the names the package's STARTTYPE and its CustomActionData use.
struct StartType
{
    LPCWSTR pszName;
    DWORD dwStartType;
    BOOL bDelayed;
};
// NULL for a name that is none of them.
const StartType* FindStartType(LPCWSTR pszName);
// The entry's start type now; NULL when it cannot be read or is none of them (boot, system).
const StartType* QueryStartType(SC_HANDLE hService);
} // namespace actions
