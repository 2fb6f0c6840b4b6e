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
const DWORD kMsPerSecond = 1000;
// How often a wait for a job run looks again, tells the dialog and sees a cancel, and how often
// it shows its time so far, a line in the log each time.
const DWORD kPollMs = 1000;
const DWORD kShowEveryMs = 30000;
// What the lines of a rollback start with, after the module's name (and "error: ").
const WCHAR kRollbackPrefix[] = L"rollback: ";

// One line in the install log (INSTALLMESSAGE_INFO), after "TovrinGenerateSBInvSVC: ".
void LogLine(MSIHANDLE hInstall, LPCWSTR pszFormat, ...);
// A refusal or a failure: "TovrinGenerateSBInvSVC: error: ", pszPrefix ("" or kRollbackPrefix),
// the text. Outside a rollback it is an error message, which the installer logs and shows where
// there is a user interface. In a rollback it is only logged: a box there would hold the
// rollback until someone answers it, and a rollback goes on past every failure anyway.
void ReportError(MSIHANDLE hInstall, LPCWSTR pszPrefix, LPCWSTR pszFormat, ...);
// What the installer's dialog shows while an action waits: an action start with its
// description, then a line of action data after it. False when the user has cancelled.
bool ShowActionStart(MSIHANDLE hInstall, LPCWSTR pszAction, LPCWSTR pszDescription);
bool ShowActionData(MSIHANDLE hInstall, LPCWSTR pszFormat, ...);
// One poll of a wait for a job run that began at ullStart (GetTickCount64): the dialog hears of
// it every time (a progress message that moves nothing, which sees a cancel and which the log
// leaves out), and from *pullNextShow on every 30 s it shows the time so far (action data, a
// line of the log each time). pszPrefix starts that line. False when the user has cancelled.
bool TellTheWait(MSIHANDLE hInstall, LPCWSTR pszPrefix, ULONGLONG ullStart, DWORD dwLimitSeconds, DWORD dwState,
                 ULONGLONG* pullNextShow);

// A property's value, cut at cchMax - 1 characters; empty when it is not set.
void GetProperty(MSIHANDLE hInstall, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax);

// CustomActionData is "Name=value;Name=value". The value of pszName, empty when absent.
void GetDataField(LPCWSTR pszData, LPCWSTR pszName, LPWSTR pszValue, DWORD cchMax);

// The Interval setting now; false when there is none (or it is not a REG_DWORD).
bool ReadInterval(DWORD* pdwMinutes);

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
// The service's process: its id and when it started (seconds since 1970), both 0 where none
// runs; dwStarted 0 where it cannot be read.
struct ServiceProcess
{
    DWORD dwPid;
    DWORD dwStarted;
};
ServiceProcess QueryServiceProcess(SC_HANDLE hService);
// When the service's process started; false where none runs or it cannot be read.
bool QueryServiceProcessStart(SC_HANDLE hService, DWORD* pdwPid, FILETIME* pStarted);
// True when psz ends with ch.
bool EndsWith(LPCWSTR psz, WCHAR ch);
// The exe that an image path names: the path without its quotation marks.
void ExeOfImagePath(LPCWSTR pszImagePath, LPWSTR pszExe, DWORD cchMax);
// pszPath in one spelling for comparing: a full path (GetFullPathNameW: no "." or "..", no
// forward slashes), its folder's 8.3 names long where the folder is there. As it is where it
// cannot be made so.
void CanonicalPath(LPCWSTR pszPath, LPWSTR pszCanonical, DWORD cchMax);
// True when the entry's image path names pszExe: the path alone, quoted or not, the two
// compared in their canonical spelling.
bool ImagePathNames(LPCWSTR pszImagePath, LPCWSTR pszExe);
// True when the program's registration around the entry is whole: its application identity
// carries "LocalService" (without it the service exits at every start) and its type library
// is registered.
bool IsRegistrationWhole();
// True while any of that is left: the application identity or the type library.
bool IsRegistrationThere();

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
