#include "ServiceActions.h"

#include <shlwapi.h>
#include <stdarg.h>

#include "platform/LastError.h"

// The immediate action that checks (the other one, JobRunWait.cpp, waits): it runs while the
// installer walks the execute sequence, before anything changes. It checks the settings given
// and what is installed, records the service as it is, and hands the deferred actions what they
// need through CustomActionData (a property named after the deferred action). A refusal here
// changes nothing.

using namespace actions;

namespace
{
// The program's range of whole minutes (their milliseconds fit in 32 bits).
const DWORD kMinIntervalMinutes = 1;
const DWORD kMaxIntervalMinutes = HOST_MAX_INTERVAL_MINUTES;
// The longest wait for a stop whose milliseconds fit in 32 bits.
const DWORD kMaxStopSeconds = 4294967;
// A product version has up to four fields of 0 to 65535; the installer compares only three.
const int kVersionFields = 4;
const DWORD kMaxVersionField = 65535;

bool IsRemoval(MSIHANDLE hInstall)
{
    WCHAR szRemove[kMaxText];
    GetProperty(hInstall, L"REMOVE", szRemove, kMaxText);
    return IsText(szRemove, L"ALL");
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, as LogLine
void SetData(MSIHANDLE hInstall, LPCWSTR pszAction, LPCWSTR pszFormat, ...)
{
    WCHAR szData[kMaxText];
    va_list args; // NOLINT(cppcoreguidelines-init-variables): va_start sets it
    va_start(args, pszFormat);
    wvnsprintfW(szData, static_cast<int>(kMaxText), pszFormat, args);
    va_end(args);
    MsiSetPropertyW(hInstall, pszAction, szData);
}

// "a.b.c.d" into its four fields, a missing one 0; false for anything else.
bool ParseVersion(LPCWSTR psz, DWORD adwFields[kVersionFields])
{
    for (int i = 0; i < kVersionFields; ++i)
        adwFields[i] = 0;
    for (int i = 0; *psz != L'\0'; ++i)
    {
        WCHAR szField[8];
        int cch = 0;
        while (psz[cch] != L'\0' && psz[cch] != L'.')
            ++cch;
        if (i == kVersionFields || cch == 0 || cch >= 8)
            return false;
        lstrcpynW(szField, psz, cch + 1);
        if (!ParseWholeNumber(szField, 0, kMaxVersionField, &adwFields[i]))
            return false;
        psz += cch;
        if (*psz == L'.' && *++psz == L'\0')
            return false;
    }
    return true;
}

bool IsHigherVersion(const DWORD adwVersion[kVersionFields], const DWORD adwThan[kVersionFields])
{
    for (int i = 0; i < kVersionFields; ++i)
    {
        if (adwVersion[i] != adwThan[i])
            return adwVersion[i] > adwThan[i];
    }
    return false;
}

// The stop's limit: STOPTIMEOUT as given, else the one remembered from the last install, else
// the package's default. The property is set to it, so that the install remembers it in turn.
bool CheckStopTimeout(MSIHANDLE hInstall, DWORD* pdwStopSeconds)
{
    WCHAR szValue[kMaxText];
    GetProperty(hInstall, L"STOPTIMEOUT", szValue, kMaxText);
    if (szValue[0] != L'\0')
    {
        if (!ParseWholeNumber(szValue, 1, kMaxStopSeconds, pdwStopSeconds))
        {
            ReportError(hInstall, L"",
                        L"STOPTIMEOUT must be a whole number of seconds from 1 to %lu, not \"%s\". Nothing was "
                        L"changed.",
                        kMaxStopSeconds, szValue);
            return false;
        }
        return true;
    }
    GetProperty(hInstall, L"REMEMBEREDSTOPTIMEOUT", szValue, kMaxText);
    if (!ParseWholeNumber(szValue, 1, kMaxStopSeconds, pdwStopSeconds))
    {
        GetProperty(hInstall, L"DefaultStopTimeout", szValue, kMaxText);
        if (!ParseWholeNumber(szValue, 1, kMaxStopSeconds, pdwStopSeconds))
            *pdwStopSeconds = kMaxStopSeconds;
    }
    wnsprintfW(szValue, static_cast<int>(kMaxText), L"%lu", *pdwStopSeconds);
    MsiSetPropertyW(hInstall, L"STOPTIMEOUT", szValue);
    return true;
}

// The settings given on the command line; false (with the error shown) for one that is not
// valid.
bool CheckSettings(MSIHANDLE hInstall)
{
    WCHAR szValue[kMaxText];
    DWORD dwMinutes = 0;
    GetProperty(hInstall, L"INTERVAL", szValue, kMaxText);
    if (szValue[0] != L'\0' && !ParseWholeNumber(szValue, kMinIntervalMinutes, kMaxIntervalMinutes, &dwMinutes))
    {
        ReportError(hInstall, L"",
                    L"INTERVAL must be a whole number of minutes from %lu to %lu, not \"%s\". Nothing was changed.",
                    kMinIntervalMinutes, kMaxIntervalMinutes, szValue);
        return false;
    }
    GetProperty(hInstall, L"STARTTYPE", szValue, kMaxText);
    const StartType* pType = FindStartType(szValue);
    if (szValue[0] != L'\0' && (pType == NULL || pType->dwStartType == SERVICE_DISABLED))
    {
        ReportError(hInstall, L"",
                    L"STARTTYPE must be demand, auto or delayed, not \"%s\". Nothing was changed.",
                    szValue);
        return false;
    }
    // Left out, START leaves a stopped service stopped; there is no value that stops one.
    GetProperty(hInstall, L"START", szValue, kMaxText);
    if (szValue[0] != L'\0' && lstrcmpW(szValue, L"1") != 0)
    {
        ReportError(hInstall, L"",
                    L"START must be 1 (start the service at the end) or left out, not \"%s\". Nothing was changed.",
                    szValue);
        return false;
    }
    return true;
}

// A higher version installed is refused here, with its version: the one that the upgrade rows
// find as a newer one, and one of the same first three version fields, which Windows
// Installer finds as an older one and would replace, higher in the fourth.
bool CheckVersions(MSIHANDLE hInstall)
{
    WCHAR szOwn[kMaxText];
    WCHAR szOlder[kMaxText];
    WCHAR szNewer[kMaxText];
    WCHAR szFound[2 * kMaxText];
    DWORD adwOwn[kVersionFields];
    GetProperty(hInstall, L"ProductVersion", szOwn, kMaxText);
    GetProperty(hInstall, L"OLDERVERSIONFOUND", szOlder, kMaxText);
    GetProperty(hInstall, L"NEWERVERSIONFOUND", szNewer, kMaxText);
    wnsprintfW(szFound, 2 * kMaxText, L"%s;%s", szOlder, szNewer);
    if (!ParseVersion(szOwn, adwOwn))
        return true;
    for (LPWSTR pszCode = szFound; *pszCode != L'\0';)
    {
        LPWSTR pszEnd = pszCode;
        while (*pszEnd != L'\0' && *pszEnd != L';')
            ++pszEnd;
        const bool bLast = *pszEnd == L'\0';
        *pszEnd = L'\0';
        WCHAR szVersion[kMaxText];
        DWORD cchVersion = kMaxText;
        DWORD adwInstalled[kVersionFields];
        if (MsiGetProductInfoW(pszCode, L"VersionString", szVersion, &cchVersion) == ERROR_SUCCESS &&
            ParseVersion(szVersion, adwInstalled) && IsHigherVersion(adwInstalled, adwOwn))
        {
            ReportError(hInstall, L"",
                        L"A newer version of TovrinGenerateSBInvSVC (%s) is already installed: nothing was changed.",
                        szVersion);
            return false;
        }
        pszCode = bLast ? pszEnd : pszEnd + 1;
    }
    return true;
}

// The same folder, case, spelling (CanonicalPath) and a last backslash aside.
bool IsSameFolder(LPCWSTR pszFolder, LPCWSTR pszOther)
{
    WCHAR szFolder[kMaxText];
    WCHAR szOther[kMaxText];
    CanonicalPath(pszFolder, szFolder, kMaxText);
    CanonicalPath(pszOther, szOther, kMaxText);
    const int cchFolder = lstrlenW(szFolder) - (EndsWith(szFolder, L'\\') ? 1 : 0);
    const int cchOther = lstrlenW(szOther) - (EndsWith(szOther, L'\\') ? 1 : 0);
    return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, szFolder, cchFolder, szOther, cchOther) == CSTR_EQUAL;
}

// The folder of an install must be spelled as the service's exe path will be: the control
// manager's entry has the path that the exe finds for itself, and the removal knows its own
// entry by it. So it is a full path on a drive, "X:\\...", that GetFullPathNameW leaves as it
// is (no ".", ".." or empty parts, no forward slashes, no trailing dots or spaces), and short
// enough for the exe's path to stay below MAX_PATH: -Service would refuse it only after the
// files were copied, and the control manager could not start it.
bool CheckInstallDir(MSIHANDLE hInstall)
{
    WCHAR szFolder[kMaxText];
    GetProperty(hInstall, L"INSTALLDIR", szFolder, kMaxText);
    WCHAR szFull[kMaxText];
    const DWORD cchFull = GetFullPathNameW(szFolder, kMaxText, szFull, NULL);
    const WCHAR chDrive = szFolder[0];
    const bool bDrive = ((chDrive >= L'A' && chDrive <= L'Z') || (chDrive >= L'a' && chDrive <= L'z')) &&
                        szFolder[1] == L':' && szFolder[2] == L'\\';
    if (!bDrive || cchFull == 0 || cchFull >= kMaxText || lstrcmpiW(szFull, szFolder) != 0)
    {
        ReportError(hInstall, L"",
                    L"INSTALLDIR must be a full path on a local drive, X:\\folder\\..., without \".\" or \"..\" parts "
                    L"or forward slashes, not \"%s\". Nothing was changed.",
                    szFolder);
        return false;
    }
    const int cchFolder = lstrlenW(szFolder);
    const int cchSeparator = EndsWith(szFolder, L'\\') ? 0 : 1;
    const int cchExePath = cchFolder + cchSeparator + lstrlenW(kExeName);
    if (cchExePath >= MAX_PATH)
    {
        ReportError(hInstall, L"",
                    L"INSTALLDIR \"%s\" is too long: the service's exe would be %d characters long there, and a path "
                    L"must stay below %d characters (MAX_PATH), so the folder may have at most %d with its last "
                    L"backslash. Nothing was changed.",
                    szFolder, cchExePath, MAX_PATH, MAX_PATH - 1 - lstrlenW(kExeName));
        return false;
    }
    return true;
}

// An installed product keeps its folder: an upgrade, a repair or a removal that names
// another one would copy to, or remove from, a folder the service does not run from.
bool CheckFolder(MSIHANDLE hInstall)
{
    WCHAR szRemembered[kMaxText];
    WCHAR szInstalled[kMaxText];
    WCHAR szOlder[kMaxText];
    WCHAR szFolder[kMaxText];
    GetProperty(hInstall, L"REMEMBEREDINSTALLDIR", szRemembered, kMaxText);
    GetProperty(hInstall, L"Installed", szInstalled, kMaxText);
    GetProperty(hInstall, L"OLDERVERSIONFOUND", szOlder, kMaxText);
    GetProperty(hInstall, L"INSTALLDIR", szFolder, kMaxText);
    if (szRemembered[0] == L'\0' || (szInstalled[0] == L'\0' && szOlder[0] == L'\0') ||
        IsSameFolder(szFolder, szRemembered))
        return true;
    ReportError(hInstall, L"",
                L"INSTALLDIR is %s, but TovrinGenerateSBInvSVC is installed in %s, and an upgrade, repair or removal "
                L"keeps that folder. Leave INSTALLDIR out, or remove the product first and install it again into the "
                L"new folder. Nothing was changed.",
                szFolder, szRemembered);
    return false;
}

// What there was of the service before any change.
struct Found
{
    bool bExists = false;
    LPCWSTR pszEntry = L"none"; // "none", "ours" (it runs pszExe) or "foreign"
    DWORD dwState = SERVICE_STOPPED;
    const StartType* pOldType = NULL;
    bool bRunning = false;
    bool bRegistered = false; // ours, and the rest of the registration whole
    bool bHadInterval = false;
    WCHAR szOldMinutes[16] = L"-";
    ServiceProcess process = {0, 0}; // the one that runs, if any
};

// Looks at the service entry with only the rights the look-up needs (an entry the installing
// user may not read is no reason to take it for none). An entry of another exe refuses an
// install; a removal leaves it alone.
UINT LookAtTheService(MSIHANDLE hInstall, bool bRemoving, LPCWSTR pszExe, Found* pFound)
{
    CServiceHandle hManager;
    CServiceHandle hService;
    DWORD dwError = ConnectToServiceEntry(SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG, &hManager, &hService);
    if (dwError != ERROR_SUCCESS && dwError != ERROR_SERVICE_DOES_NOT_EXIST)
    {
        ReportError(hInstall, L"",
                    L"the service entry could not be looked at (error %lu). Nothing was changed.",
                    dwError);
        return ERROR_INSTALL_FAILURE;
    }
    pFound->bExists = dwError == ERROR_SUCCESS;
    if (pFound->bExists)
    {
        CHeapMemory<BYTE> buffer;
        const QUERY_SERVICE_CONFIGW* pConfig = QueryEntryConfig(hService.Get(), &buffer);
        if (pConfig == NULL)
        {
            ReportError(hInstall, L"",
                        L"the service entry could not be read (error %lu). Nothing was changed.",
                        LastFailure());
            return ERROR_INSTALL_FAILURE;
        }
        pFound->pszEntry = L"ours";
        if (!ImagePathNames(pConfig->lpBinaryPathName, pszExe))
        {
            WCHAR szOtherExe[kMaxText];
            ExeOfImagePath(pConfig->lpBinaryPathName, szOtherExe, kMaxText);
            if (!bRemoving)
            {
                ReportError(hInstall, L"",
                            L"the service \"%s\" is already registered, and it runs %s, not this package's %s. Remove "
                            L"that registration first, with \"%s\" -UnregServer or by removing the product that made "
                            L"it, then install again. Nothing was changed.",
                            kServiceName, szOtherExe, pszExe, szOtherExe);
                return ERROR_INSTALL_FAILURE;
            }
            LogLine(hInstall, L"the service entry is foreign: it runs %s, not this package's %s, so the removal leaves "
                              L"the service, its registration and its Interval setting as they are",
                    szOtherExe, pszExe);
            pFound->pszEntry = L"foreign";
        }
        pFound->dwState = QueryState(hService.Get());
        pFound->pOldType = QueryStartType(hService.Get());
        // A service on its way down was about to stop anyway; it is not started again.
        pFound->bRunning =
            pFound->dwState != SERVICE_STOPPED && pFound->dwState != SERVICE_STOP_PENDING && pFound->dwState != 0;
        pFound->bRegistered = lstrcmpW(pFound->pszEntry, L"ours") == 0 && IsRegistrationWhole();
        pFound->process = QueryServiceProcess(hService.Get());
    }
    DWORD dwOldMinutes = 0;
    pFound->bHadInterval = ReadInterval(&dwOldMinutes);
    if (pFound->bHadInterval)
        wnsprintfW(pFound->szOldMinutes, 16, L"%lu", dwOldMinutes);
    LogLine(hInstall, L"before any change: service entry %s, %s, start type %s, registration %s; Interval %s",
            pFound->bExists ? L"present" : L"absent", pFound->bExists ? StateName(pFound->dwState) : L"-",
            pFound->pOldType != NULL ? pFound->pOldType->pszName : L"-",
            !pFound->bExists ? L"-"
            : lstrcmpW(pFound->pszEntry, L"foreign") == 0
                ? L"foreign (another exe's)"
                : (pFound->bRegistered ? L"whole" : L"not whole"),
            pFound->bHadInterval ? pFound->szOldMinutes : L"not set");
    return ERROR_SUCCESS;
}

// The deferred actions' data: what was found, the settings given (else those found), and the
// deadline that every wait of the transaction ends by, whichever process waits (a second
// installation nested in this one, an old product's removal, has a limit of its own).
void HandOverTheData(MSIHANDLE hInstall, bool bRemoving, const Found& found, LPCWSTR pszExe, DWORD dwStopSeconds)
{
    const bool bForeign = lstrcmpW(found.pszEntry, L"foreign") == 0;
    LPCWSTR pszOldType = found.pOldType != NULL ? found.pOldType->pszName : L"";
    const DWORD dwDeadline = static_cast<DWORD>(GetTickCount64() / kMsPerSecond) + dwStopSeconds;
    SetData(hInstall, L"StopServiceAndWait", L"Stop=%d;Deadline=%lu;Limit=%lu", bForeign ? 0 : 1, dwDeadline,
            dwStopSeconds);
    SetData(hInstall, L"RestoreService", L"Entry=%s;Running=%d;Registered=%d;StartType=%s;Interval=%s;Exe=%s",
            found.pszEntry, found.bRunning ? 1 : 0, found.bRegistered ? 1 : 0, pszOldType, found.szOldMinutes, pszExe);
    if (bRemoving)
    {
        // Only a real removal takes the setting away; an upgrade's removal of the old product
        // leaves it for the new one, and a foreign entry keeps it.
        SetData(hInstall, L"RemoveServiceSettings", L"Interval=%s", bForeign ? L"" : L"-");
        // -Unregserver runs from the package's own copy of the exe, for an entry that is not
        // another exe's (also where there is none: the registration may be left).
        if (bForeign)
            MsiSetPropertyW(hInstall, L"ServiceEntryForeign", L"1");
        SetData(hInstall, L"ConfirmServiceRemoved", L"Exe=%s", pszExe);
        return;
    }
    // What is not given again is written back as it was: where the old product's removal took
    // the setting away after all (Wine's RemoveExistingProducts sets no UPGRADINGPRODUCTCODE),
    // the new entry gets it back.
    WCHAR szInterval[kMaxText];
    WCHAR szStartType[kMaxText];
    WCHAR szStart[kMaxText];
    GetProperty(hInstall, L"INTERVAL", szInterval, kMaxText);
    GetProperty(hInstall, L"STARTTYPE", szStartType, kMaxText);
    GetProperty(hInstall, L"START", szStart, kMaxText);
    SetData(hInstall, L"RegisterService", L"Deadline=%lu;Limit=%lu;Exe=%s", dwDeadline, dwStopSeconds, pszExe);
    // The start type in force: given, else the entry's, else the one remembered (an entry made
    // anew, by a repair after it was deleted, gets it back), else -Service's own. STARTTYPE is
    // set to it, so that the install remembers it in turn.
    LPCWSTR pszStartType = szStartType[0] != L'\0' ? szStartType : pszOldType;
    WCHAR szRemembered[kMaxText];
    GetProperty(hInstall, L"REMEMBEREDSTARTTYPE", szRemembered, kMaxText);
    if (pszStartType[0] == L'\0' && !bForeign && FindStartType(szRemembered) != NULL)
    {
        pszStartType = szRemembered;
        LogLine(hInstall, L"no service entry: it is made with the start type remembered, %s", pszStartType);
    }
    MsiSetPropertyW(hInstall, L"STARTTYPE", pszStartType[0] != L'\0' ? pszStartType : L"demand");
    SetData(hInstall, L"ApplyServiceSettings", L"Interval=%s;StartType=%s;Require=1",
            szInterval[0] != L'\0' ? szInterval : (found.bHadInterval ? found.szOldMinutes : L""), pszStartType);
    SetData(hInstall, L"UndoStartServiceAtEnd", L"Pid=%lu;Started=%lu;Deadline=%lu;Limit=%lu", found.process.dwPid,
            found.process.dwStarted, dwDeadline, dwStopSeconds);
    SetData(hInstall, L"StartServiceAtEnd", L"Start=%d", found.bRunning || szStart[0] != L'\0' ? 1 : 0);
    // The install's rollback unregisters only a registration that was not there before it.
    if (found.bExists)
        MsiSetPropertyW(hInstall, L"ServiceEntryFound", L"1");
}
} // namespace

// First in the execute sequence after the costing, before the old product's removal or
// anything else changes: checks the settings, the versions and the folder, looks at the
// service entry (refusing one that another exe made) and records the service's state, start
// type, registration and Interval setting, so that the deferred actions can bring back what
// was there before.
extern "C" UINT __stdcall CheckServiceSettings(MSIHANDLE hInstall)
{
    const bool bRemoving = IsRemoval(hInstall);
    DWORD dwStopSeconds = 0;
    if (!CheckStopTimeout(hInstall, &dwStopSeconds) || (!bRemoving && !CheckSettings(hInstall)) ||
        (!bRemoving && !CheckVersions(hInstall)) || (!bRemoving && !CheckInstallDir(hInstall)) ||
        !CheckFolder(hInstall))
        return ERROR_INSTALL_FAILURE;
    WCHAR szExe[kMaxText];
    GetProperty(hInstall, L"INSTALLDIR", szExe, kMaxText);
    lstrcatW(szExe, kExeName);
    Found found;
    if (LookAtTheService(hInstall, bRemoving, szExe, &found) != ERROR_SUCCESS)
        return ERROR_INSTALL_FAILURE;
    LogLine(hInstall, L"STOPTIMEOUT: a job run under way is waited for up to %lu s in all", dwStopSeconds);
    HandOverTheData(hInstall, bRemoving, found, szExe, dwStopSeconds);
    return ERROR_SUCCESS;
}
