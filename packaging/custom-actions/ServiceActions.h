#pragma once
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include "platform/UniqueHandle.h"
#include "resources/Identity.h"

// What the package's own custom actions share: the holder of the installer's handles (the
// others are the program's own), the program's fixed names, the install log and the dialog,
// the text of CustomActionData, and the service entry as the actions look at it. Every action
// runs on Windows Installer's custom action thread and returns a Win32 code: ERROR_SUCCESS,
// ERROR_INSTALL_USEREXIT (cancelled) or ERROR_INSTALL_FAILURE, which fails the transaction and
// rolls it back.

namespace actions
{
// A record or another handle of the installer's API.
using CMsiHandle = CUniqueHandle<MSIHANDLE, MsiCloseHandle>;

// The program's names, as its identity header has them.
const WCHAR kServiceName[] = L"" HOST_SERVICE_NAME;
const WCHAR kExeName[] = L"" HOST_EXE_NAME;
// The key named after the module, and its Parameters key with the Interval setting.
const WCHAR kSettingsKey[] = L"" HOST_SERVICES_KEY HOST_MODULE_NAME;
const WCHAR kParametersKey[] = L"" HOST_SERVICES_KEY HOST_MODULE_NAME HOST_PARAMETERS_SUBKEY;
const WCHAR kIntervalValue[] = L"" HOST_INTERVAL_VALUE;
const WCHAR kJobGateName[] = L"" HOST_JOB_GATE_NAME;

// The longest a property, a field or a line read or written here may be, in characters with
// the terminator.
const DWORD kMaxText = 1024;

// One line in the install log (INSTALLMESSAGE_INFO), after "TovrinGenerateSBInvSVC: ".
void LogLine(MSIHANDLE hInstall, LPCWSTR pszFormat, ...);
// The same line as an error, which the installer logs and shows where there is a user
// interface.
void ShowError(MSIHANDLE hInstall, LPCWSTR pszFormat, ...);
// What the installer's dialog shows while an action waits: an action start with its
// description, then a line of action data after it. False when the user has cancelled.
bool ShowActionStart(MSIHANDLE hInstall, LPCWSTR pszAction, LPCWSTR pszDescription);
bool ShowActionData(MSIHANDLE hInstall, LPCWSTR pszFormat, ...);

// A property's value, cut at cchMax - 1 characters; empty when it is not set.
void GetProperty(MSIHANDLE hInstall, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax);

// CustomActionData is "Name=value;Name=value". The value of pszName, empty when absent.
void GetDataField(LPCWSTR pszData, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax);

// Digits only, from dwMin to dwMax; *pdwValue is set only on success.
bool ParseWholeNumber(LPCWSTR psz, DWORD dwMin, DWORD dwMax, DWORD* pdwValue);
bool IsText(LPCWSTR pszValue, LPCWSTR pszText); // the same text, case aside

// Opens the control manager with the connect right only and the service with dwAccess:
// ERROR_SUCCESS, or ERROR_SERVICE_DOES_NOT_EXIST when there is no entry, or the error of the
// refused call. On failure the holders are left empty.
DWORD ConnectToServiceEntry(DWORD dwAccess, CServiceHandle* phManager, CServiceHandle* phService);
// The service's state (SERVICE_RUNNING, ...), or 0 when it cannot be queried.
DWORD QueryState(SC_HANDLE hService);
// The state by name ("running", "stop pending", ...), for the log.
LPCWSTR StateName(DWORD dwState);
// The entry's configuration in *pBuffer (which owns it); NULL when it cannot be read, with the
// last error set.
QUERY_SERVICE_CONFIGW* QueryEntryConfig(SC_HANDLE hService, CHeapMemory<BYTE>* pBuffer);
// True when the entry's image path names pszExe: the path alone, quoted or not.
bool ImagePathNames(LPCWSTR pszImagePath, LPCWSTR pszExe);
// True when the program's registration around the entry is whole: its application identity
// carries "LocalService" (without it the service exits at every start) and its type library
// is registered.
bool IsRegistrationWhole();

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
