#include "DeferredActions.h"

#include <shlwapi.h>

#include "platform/LastError.h"
#include "registration/MarkedForDeletion.h"

// The deferred actions that stop, start and register the service, and their waits.

using namespace actions;

namespace
{
// The type library's key, and where it names its file (version 1.0, language 0, as the
// library's declaration has them).
const WCHAR kTypeLibKey[] = L"TypeLib\\" HOST_TYPELIB_TEXT;
const WCHAR kTypeLibFileKey[] = L"TypeLib\\" HOST_TYPELIB_TEXT L"\\1.0\\0\\win32";
const DWORD kStatePollMs = 250;
// A start that has not reached running by then has failed.
const DWORD kStartLimitMs = 120000;
// Once the stop has the job gate, an idle service stops within moments.
const DWORD kStopLimitMs = 30000;
// -Service and -UnregServer; -Service itself waits up to 30 s for an entry marked for deletion.
const DWORD kCommandLimitMs = 120000;

// The limit's milliseconds still left before the deadline (in seconds of GetTickCount64) that
// CheckServiceSettings set for every wait of the installation; 0 once it has passed.
DWORD RemainingMs(MSIHANDLE hInstall)
{
    const ULONGLONG ullDeadline = static_cast<ULONGLONG>(GetDataNumber(hInstall, L"Deadline")) * kMsPerSecond;
    const ULONGLONG ullNow = GetTickCount64();
    if (ullNow >= ullDeadline)
        return 0;
    return ullDeadline - ullNow > MAXDWORD ? MAXDWORD : static_cast<DWORD>(ullDeadline - ullNow);
}

// The service's state once it is no longer dwWhile, or after dwLimitMs; 0 when it cannot be read.
DWORD WaitWhileState(SC_HANDLE hService, DWORD dwWhile, DWORD dwLimitMs)
{
    const ULONGLONG ullStart = GetTickCount64();
    for (;;)
    {
        const DWORD dwState = QueryState(hService);
        if (dwState != dwWhile || GetTickCount64() - ullStart >= dwLimitMs)
            return dwState;
        Sleep(kStatePollMs);
    }
}

// The service's state once it has stopped, or after dwLimitMs; 0 when it cannot be read.
DWORD WaitUntilStopped(SC_HANDLE hService, DWORD dwLimitMs)
{
    const ULONGLONG ullStart = GetTickCount64();
    for (;;)
    {
        const DWORD dwState = QueryState(hService);
        if (dwState == SERVICE_STOPPED || dwState == 0 || GetTickCount64() - ullStart >= dwLimitMs)
            return dwState;
        Sleep(kStatePollMs);
    }
}

// Waits, up to the deadline, until the service has stopped or (with hGate) the job gate is
// free; a job run under way holds the gate. Without hGate the service is stopping already, at
// someone else's request. *pbHoldsGate tells which: the gate is then this process's to give
// back. The dialog hears of the wait (TellTheWait), and a cancel ends it. ERROR_SUCCESS,
// ERROR_INSTALL_FAILURE past the deadline or ERROR_INSTALL_USEREXIT, the service untouched.
UINT WaitForTheRun(MSIHANDLE hInstall, SC_HANDLE hService, HANDLE hGate, LPCWSTR pszPrefix, bool* pbHoldsGate)
{
    *pbHoldsGate = false;
    const DWORD dwLimitSeconds = GetDataNumber(hInstall, L"Limit");
    ShowActionStart(hInstall, L"WaitForJobRun", L"Waiting for the service's job run to end");
    const ULONGLONG ullStart = GetTickCount64();
    ULONGLONG ullNextShow = 0;
    for (;;)
    {
        const DWORD dwRemainingMs = RemainingMs(hInstall);
        const DWORD dwWaitMs = dwRemainingMs < kPollMs ? dwRemainingMs : kPollMs;
        if (hGate != NULL && WaitForSingleObject(hGate, dwWaitMs) == WAIT_OBJECT_0)
        {
            *pbHoldsGate = true;
            return ERROR_SUCCESS;
        }
        if (hGate == NULL)
            Sleep(dwWaitMs);
        const DWORD dwState = QueryState(hService);
        if (dwState == SERVICE_STOPPED)
            return ERROR_SUCCESS;
        if (dwRemainingMs == 0 && hGate == NULL)
        {
            ReportError(hInstall, pszPrefix,
                        L"the job run did not end within %lu s (STOPTIMEOUT): the service is stopping at someone "
                        L"else's request (%s) and stops once its run has ended; this package did not touch it. "
                        L"Nothing was changed.",
                        dwLimitSeconds, StateName(dwState));
            return ERROR_INSTALL_FAILURE;
        }
        if (dwRemainingMs == 0)
        {
            ReportError(hInstall, pszPrefix,
                        L"the job run did not end within %lu s (STOPTIMEOUT): the service was not asked to stop and "
                        L"goes on as it was (%s), its run under way. Nothing was changed.",
                        dwLimitSeconds, StateName(dwState));
            return ERROR_INSTALL_FAILURE;
        }
        if (!TellTheWait(hInstall, pszPrefix, ullStart, dwLimitSeconds, dwState, &ullNextShow))
        {
            LogLine(hInstall, L"%scancelled while waiting for the job run to end: the service goes on as it was (%s)",
                    pszPrefix, StateName(dwState));
            return ERROR_INSTALL_USEREXIT;
        }
    }
}

// Stops the service without cutting a job run short and without letting a new one start: the
// job gate, which a run holds, is taken first, up to the deadline; holding it, the stop is
// sent, and then the gate goes back to the service's own stop, which waits for it. When the
// gate does not come in time, the service was never touched. pszPrefix starts every line.
UINT StopServiceGateFirst(MSIHANDLE hInstall, SC_HANDLE hService, LPCWSTR pszPrefix)
{
    DWORD dwState = QueryState(hService);
    if (dwState == SERVICE_START_PENDING)
        dwState = WaitWhileState(hService, SERVICE_START_PENDING, kStartLimitMs);
    if (dwState == 0)
    {
        ReportError(hInstall, pszPrefix,
                    L"the service's state could not be read (error %lu). Nothing was changed.",
                    LastFailure());
        return ERROR_INSTALL_FAILURE;
    }
    if (dwState == SERVICE_STOPPED)
    {
        LogLine(hInstall, L"%sthe service is stopped: nothing to stop", pszPrefix);
        return ERROR_SUCCESS;
    }
    bool bHoldsGate = false;
    if (dwState == SERVICE_STOP_PENDING)
    {
        // Stopped by someone else, and finishing its run: its own stop waits for the gate.
        LogLine(hInstall, L"%sthe service is stopping already (a job run under way ends first): waiting for it, at "
                          L"most %lu s (STOPTIMEOUT)",
                pszPrefix, GetDataNumber(hInstall, L"Limit"));
        UINT uResult = WaitForTheRun(hInstall, hService, NULL, pszPrefix, &bHoldsGate);
        if (uResult == ERROR_SUCCESS)
            LogLine(hInstall, L"%sthe service has stopped", pszPrefix);
        return uResult;
    }

    // A service that has not made its gate yet runs no job either.
    CKernelHandle hGate(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kJobGateName));
    if (hGate.IsValid() && WaitForSingleObject(hGate.Get(), 0) == WAIT_OBJECT_0)
        bHoldsGate = true;
    else if (hGate.IsValid())
    {
        LogLine(hInstall, L"%sa job run is under way (the service is %s): waiting for it to end, at most %lu s "
                          L"(STOPTIMEOUT), before the service is asked to stop",
                pszPrefix, StateName(dwState), GetDataNumber(hInstall, L"Limit"));
        UINT uResult = WaitForTheRun(hInstall, hService, hGate.Get(), pszPrefix, &bHoldsGate);
        if (uResult != ERROR_SUCCESS)
            return uResult;
        if (!bHoldsGate)
        {
            LogLine(hInstall, L"%sthe service has stopped meanwhile", pszPrefix);
            return ERROR_SUCCESS;
        }
        LogLine(hInstall, L"%sthe job run has ended", pszPrefix);
    }
    SERVICE_STATUS status = {};
    DWORD dwError = ControlService(hService, SERVICE_CONTROL_STOP, &status) ? ERROR_SUCCESS : LastFailure();
    if (bHoldsGate)
        SetEvent(hGate.Get());
    if (dwError != ERROR_SUCCESS && dwError != ERROR_SERVICE_NOT_ACTIVE)
    {
        ReportError(hInstall, pszPrefix, L"the service refused the stop (error %lu). Nothing was changed.", dwError);
        return ERROR_INSTALL_FAILURE;
    }
    LogLine(hInstall, L"%sasked the service to stop", pszPrefix);
    dwState = WaitUntilStopped(hService, kStopLimitMs);
    if (dwState != SERVICE_STOPPED)
    {
        ReportError(hInstall, pszPrefix,
                    L"the service did not stop within %lu s of the stop (state %s)",
                    kStopLimitMs / kMsPerSecond, StateName(dwState));
        return ERROR_INSTALL_FAILURE;
    }
    LogLine(hInstall, L"%sthe service has stopped", pszPrefix);
    return ERROR_SUCCESS;
}

// Opens the service for one step (pszVerb: "stop", "start"): ERROR_SUCCESS with the handles
// held; ERROR_SERVICE_DOES_NOT_EXIST, logged, when there is no entry and so nothing to do; else
// the open's error, shown with pszOutcome after it. pszPrefix starts the line.
DWORD OpenForStep(MSIHANDLE hInstall, DWORD dwAccess, LPCWSTR pszPrefix, LPCWSTR pszVerb, LPCWSTR pszOutcome,
                  CServiceHandle* phManager, CServiceHandle* phService)
{
    DWORD dwError = ConnectToServiceEntry(dwAccess, phManager, phService);
    if (dwError == ERROR_SERVICE_DOES_NOT_EXIST)
        LogLine(hInstall, L"%sno service entry: nothing to %s", pszPrefix, pszVerb);
    else if (dwError != ERROR_SUCCESS)
        ReportError(hInstall, pszPrefix,
                    L"the service could not be opened to %s it (error %lu)%s",
                    pszVerb, dwError, pszOutcome);
    return dwError;
}

// Starts a stopped service and waits until it runs. pszPrefix starts every line ("" or
// "rollback: ").
UINT StartAndWait(MSIHANDLE hInstall, SC_HANDLE hService, LPCWSTR pszPrefix)
{
    DWORD dwState = QueryState(hService);
    if (dwState == SERVICE_STOPPED)
    {
        if (!StartServiceW(hService, 0, NULL))
        {
            DWORD dwError = LastFailure();
            if (dwError != ERROR_SERVICE_ALREADY_RUNNING)
            {
                ReportError(hInstall, pszPrefix, L"the service could not be started (error %lu)", dwError);
                return ERROR_INSTALL_FAILURE;
            }
        }
        dwState = QueryState(hService);
    }
    if (dwState == SERVICE_START_PENDING)
        dwState = WaitWhileState(hService, SERVICE_START_PENDING, kStartLimitMs);
    if (dwState != SERVICE_RUNNING)
    {
        ReportError(hInstall, pszPrefix, L"the service did not start (state %s)", StateName(dwState));
        return ERROR_INSTALL_FAILURE;
    }
    LogLine(hInstall, L"%sthe service runs", pszPrefix);
    return ERROR_SUCCESS;
}

// Runs the installed exe with one switch and waits for it: ERROR_SUCCESS with its exit code,
// or the error that kept it from starting or ending.
DWORD RunProgram(LPCWSTR pszExe, LPCWSTR pszSwitch, DWORD* pdwExitCode)
{
    WCHAR szCommand[kMaxText];
    wnsprintfW(szCommand, static_cast<int>(kMaxText), L"\"%s\" %s", pszExe, pszSwitch);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(pszExe, szCommand, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &startup, &process))
        return LastFailure();
    CKernelHandle hProcess(process.hProcess);
    CKernelHandle hThread(process.hThread);
    if (WaitForSingleObject(hProcess.Get(), kCommandLimitMs) != WAIT_OBJECT_0)
        return ERROR_TIMEOUT;
    return GetExitCodeProcess(hProcess.Get(), pdwExitCode) ? ERROR_SUCCESS : LastFailure();
}

// pszExe pszSwitch, its failure reported with its exit code. pszPrefix starts the line.
UINT RunRegistration(MSIHANDLE hInstall, LPCWSTR pszExe, LPCWSTR pszSwitch, LPCWSTR pszPrefix)
{
    DWORD dwExitCode = 0;
    DWORD dwError = RunProgram(pszExe, pszSwitch, &dwExitCode);
    if (dwError != ERROR_SUCCESS)
    {
        ReportError(hInstall, pszPrefix, L"%s %s could not be run (error %lu)", pszExe, pszSwitch, dwError);
        return ERROR_INSTALL_FAILURE;
    }
    if (dwExitCode != 0)
    {
        ReportError(hInstall, pszPrefix, L"%s failed with exit code %lu (0x%08lX)", pszSwitch, dwExitCode, dwExitCode);
        return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}

// How the program's registration stands now, for the exe pszExe.
enum Registration
{
    NoEntry,
    EntryMarked,   // marked for deletion: it goes once its service has stopped
    EntryForeign,  // the entry runs another exe
    NotWhole,      // the entry is there, but not the rest of the registration
    Whole,
    Unreadable,
};

Registration LookAtRegistration(LPCWSTR pszExe, DWORD* pdwError)
{
    CServiceHandle hManager;
    CServiceHandle hService;
    *pdwError = ConnectToServiceEntry(SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG, &hManager, &hService);
    if (*pdwError == ERROR_SERVICE_DOES_NOT_EXIST)
        return NoEntry;
    if (*pdwError != ERROR_SUCCESS)
        return Unreadable;
    CHeapMemory<BYTE> buffer;
    const QUERY_SERVICE_CONFIGW* pConfig = QueryEntryConfig(hService.Get(), &buffer);
    if (pConfig == NULL)
    {
        *pdwError = LastFailure();
        return Unreadable;
    }
    if (IsMarkedForDeletion(hService.Get()))
        return EntryMarked;
    if (!ImagePathNames(pConfig->lpBinaryPathName, pszExe))
        return EntryForeign;
    return IsRegistrationWhole() ? Whole : NotWhole;
}

// The type library's registration names the exe it was registered from; the platform's
// unregistration reads the library from that file, and fails where it is gone (an exe deleted
// by hand). The library declares no types, so its own key is all there is: it goes by name.
void RemoveTypeLibOfAGoneFile(MSIHANDLE hInstall)
{
    WCHAR szFile[kMaxText];
    LONG cbFile = sizeof(szFile);
    if (RegQueryValueW(HKEY_CLASSES_ROOT, kTypeLibFileKey, szFile, &cbFile) != ERROR_SUCCESS ||
        GetFileAttributesW(szFile) != INVALID_FILE_ATTRIBUTES)
        return;
    LogLine(hInstall, L"the type library is registered from %s, which is gone, so -UnregServer could not remove it: "
                      L"its key is removed by name",
            szFile);
    // Where it stays, the caller's check of what is left reports it.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kTypeLibKey);
}

// For a rollback: true when pszExe is there to be pszWhat ("started", "registered again"),
// else a line says why nothing is run.
bool IsExeThere(MSIHANDLE hInstall, LPCWSTR pszExe, LPCWSTR pszWhat)
{
    if (GetFileAttributesW(pszExe) != INVALID_FILE_ATTRIBUTES)
        return true;
    LogLine(hInstall, L"rollback: %s is not there, so the service is not %s from here; in a failed upgrade the old "
                      L"version's own rollback, which comes later, puts it back and does it",
            pszExe, pszWhat);
    return false;
}
} // namespace

// Before anything of the service changes (registration, removal, files, the old product's
// removal): stops the service gate first, waiting for a job run under way up to the deadline.
// Stop=0: the entry is not this package's, and stays as it is.
extern "C" UINT __stdcall StopServiceAndWait(MSIHANDLE hInstall)
{
    if (!IsDataOn(hInstall, L"Stop"))
        return ERROR_SUCCESS;
    CServiceHandle hManager;
    CServiceHandle hService;
    DWORD dwError = OpenForStep(hInstall, SERVICE_STOP | SERVICE_QUERY_STATUS, L"", L"stop", L". Nothing was changed.",
                                &hManager, &hService);
    if (dwError != ERROR_SUCCESS)
        return dwError == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
    return StopServiceGateFirst(hInstall, hService.Get(), L"");
}

// The rollback of StartServiceAtEnd, and the first of the package's rollback actions to run. A
// service process that was not there before the installation (Pid and Started: its id and its
// start, 0 where none ran) was started by it, after it stopped the one that ran or where none
// ran: it is stopped, so that no process of the failed installation's files goes on. Where the
// service ran before, RestoreService starts it again from the exe that is back by then; in a
// failed upgrade on Windows that is the old version's own rollback, after this package's.
extern "C" UINT __stdcall UndoStartServiceAtEnd(MSIHANDLE hInstall)
{
    CServiceHandle hManager;
    CServiceHandle hService;
    if (ConnectToServiceEntry(SERVICE_STOP | SERVICE_QUERY_STATUS, &hManager, &hService) != ERROR_SUCCESS ||
        QueryState(hService.Get()) == SERVICE_STOPPED)
        return ERROR_SUCCESS;
    const ServiceProcess now = QueryServiceProcess(hService.Get());
    if (now.dwPid == GetDataNumber(hInstall, L"Pid") && now.dwStarted == GetDataNumber(hInstall, L"Started"))
    {
        LogLine(hInstall, L"rollback: the service runs in the process that ran before the installation: it goes on");
        return ERROR_SUCCESS;
    }
    LogLine(hInstall, L"rollback: the service process %lu was started during the installation: it is stopped",
            now.dwPid);
    StopServiceGateFirst(hInstall, hService.Get(), kRollbackPrefix);
    return ERROR_SUCCESS;
}

// After the files: -Service where the registration is not whole (no entry, one marked for
// deletion, or the application identity's "LocalService" or the type library missing), else
// the entry is kept as it is. Decided here, as the script runs, since it depends on what the
// old product's removal has left.
extern "C" UINT __stdcall RegisterService(MSIHANDLE hInstall)
{
    WCHAR szExe[kMaxText];
    GetData(hInstall, L"Exe", szExe);
    DWORD dwError = ERROR_SUCCESS;
    LPCWSTR pszWhy = NULL;
    switch (LookAtRegistration(szExe, &dwError))
    {
    case Whole:
        LogLine(hInstall, L"the service entry for %s is kept as it is, its registration whole: no -Service", szExe);
        return ERROR_SUCCESS;
    case Unreadable:
        ReportError(hInstall, L"", L"the service entry could not be looked at (error %lu)", dwError);
        return ERROR_INSTALL_FAILURE;
    case EntryForeign:
        ReportError(hInstall, L"", L"the service entry runs another exe than %s now: it is left as it is", szExe);
        return ERROR_INSTALL_FAILURE;
    case NoEntry:
        pszWhy = L"no service entry";
        break;
    case EntryMarked:
        pszWhy = L"the service entry is marked for deletion";
        break;
    case NotWhole:
        pszWhy = L"the registration is not whole (the application identity's \"LocalService\" or the type library "
                 L"is missing)";
        break;
    }
    // -Service stops the service without waiting for a run: that is done first, gate first.
    // The handles are closed before -Service deletes the entry, which they would keep.
    {
        CServiceHandle hManager;
        CServiceHandle hService;
        if (ConnectToServiceEntry(SERVICE_STOP | SERVICE_QUERY_STATUS, &hManager, &hService) == ERROR_SUCCESS &&
            QueryState(hService.Get()) != SERVICE_STOPPED)
        {
            UINT uResult = StopServiceGateFirst(hInstall, hService.Get(), L"");
            if (uResult != ERROR_SUCCESS)
                return uResult;
        }
    }
    LogLine(hInstall, L"%s: -Service registers the service", pszWhy);
    return RunRegistration(hInstall, szExe, L"-Service", L"");
}

// A removal for good, right after UnregisterService has run -UnregServer from the package's
// own copy of the exe (the installed one may be gone): the service entry and the registration
// must be gone too, else the removal fails here, its cause in the log. The copy's exit code is
// not what counts (it fails where the entry had gone already); what is left is.
extern "C" UINT __stdcall ConfirmServiceRemoved(MSIHANDLE hInstall)
{
    DWORD dwError = ERROR_SUCCESS;
    const Registration registration = LookAtRegistration(L"", &dwError);
    if (registration == Unreadable)
    {
        ReportError(hInstall, L"", L"the service entry could not be looked at after -UnregServer (error %lu)", dwError);
        return ERROR_INSTALL_FAILURE;
    }
    RemoveTypeLibOfAGoneFile(hInstall);
    if ((registration != NoEntry && registration != EntryMarked) || IsRegistrationThere())
    {
        ReportError(hInstall, L"",
                    L"-UnregServer (the package's own copy of the exe) left the service entry or its registration "
                    L"behind");
        return ERROR_INSTALL_FAILURE;
    }
    WCHAR szExe[kMaxText];
    GetData(hInstall, L"Exe", szExe);
    const bool bExeGone = GetFileAttributesW(szExe) == INVALID_FILE_ATTRIBUTES;
    LogLine(hInstall, L"-UnregServer (the package's own copy of the exe, so the installed one is not needed) has "
                      L"removed the service and its registration%s%s",
            bExeGone ? L"; the installed exe was not there: " : L"", bExeGone ? szExe : L"");
    return ERROR_SUCCESS;
}

// The end of every rollback (it is written first): the service as it was before the
// installation, from what CheckServiceSettings recorded. For an entry of this package's exe:
// its registration where it was whole and is not now (-Service from the installed exe, which
// the rollback has put back), its start type, the Interval setting, and running where it ran;
// it never waits out a job run. Where the exe is not there, nothing is run or started: in a
// failed upgrade on Windows this runs before the old product's removal is rolled back, and
// that rollback, the old version's own RestoreService, registers and starts it. For no entry
// before: the Interval setting (the install's registration is undone by UndoRegisterService).
// A rollback goes on past any failure, so this logs what it cannot bring back and succeeds.
extern "C" UINT __stdcall RestoreService(MSIHANDLE hInstall)
{
    WCHAR szEntry[kMaxText];
    WCHAR szInterval[kMaxText];
    WCHAR szStartType[kMaxText];
    WCHAR szExe[kMaxText];
    GetData(hInstall, L"Entry", szEntry);
    GetData(hInstall, L"Interval", szInterval);
    GetData(hInstall, L"StartType", szStartType);
    GetData(hInstall, L"Exe", szExe);
    const LPCWSTR pszPrefix = kRollbackPrefix;
    if (lstrcmpW(szEntry, L"ours") != 0)
    {
        if (lstrcmpW(szEntry, L"none") == 0)
            SetInterval(hInstall, szInterval, pszPrefix, false);
        return ERROR_SUCCESS;
    }
    DWORD dwError = ERROR_SUCCESS;
    const Registration registration = LookAtRegistration(szExe, &dwError);
    if (registration == NoEntry || registration == EntryMarked ||
        (registration == NotWhole && IsDataOn(hInstall, L"Registered")))
    {
        if (IsExeThere(hInstall, szExe, L"registered again"))
        {
            LogLine(hInstall, L"rollback: the service's registration was whole before and has gone: -Service registers "
                              L"it again");
            RunRegistration(hInstall, szExe, L"-Service", kRollbackPrefix);
        }
    }
    SetInterval(hInstall, szInterval, pszPrefix, false);
    CServiceHandle hManager;
    CServiceHandle hService;
    if (OpenForStep(hInstall, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START | SERVICE_QUERY_STATUS,
                    pszPrefix, L"bring back", L"", &hManager, &hService) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    const StartType* pType = FindStartType(szStartType);
    if (pType != NULL)
        SetStartType(hInstall, hService.Get(), pType, pszPrefix, false);
    if (!IsDataOn(hInstall, L"Running"))
        return ERROR_SUCCESS;
    switch (QueryState(hService.Get()))
    {
    case SERVICE_RUNNING:
        LogLine(hInstall, L"rollback: the service still runs, as it did before: nothing to start");
        break;
    case SERVICE_STOP_PENDING:
        LogLine(hInstall, L"rollback: the service ran before, but it is still stopping (a job run under way ends "
                          L"first), so it is not started again here: start it once it has stopped");
        break;
    default:
        if (!IsExeThere(hInstall, szExe, L"started"))
            break;
        LogLine(hInstall, L"rollback: the service ran before the installation: it is started again");
        StartAndWait(hInstall, hService.Get(), pszPrefix);
        break;
    }
    return ERROR_SUCCESS;
}

// At the end of an install: starts the service (Start=1: START=1 was given, or it ran
// before). One that was never stopped runs on as it is.
extern "C" UINT __stdcall StartServiceAtEnd(MSIHANDLE hInstall)
{
    if (!IsDataOn(hInstall, L"Start"))
        return ERROR_SUCCESS;
    CServiceHandle hManager;
    CServiceHandle hService;
    DWORD dwError =
        OpenForStep(hInstall, SERVICE_START | SERVICE_QUERY_STATUS, L"", L"start", L"", &hManager, &hService);
    if (dwError != ERROR_SUCCESS)
        return dwError == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
    return StartAndWait(hInstall, hService.Get(), L"");
}
