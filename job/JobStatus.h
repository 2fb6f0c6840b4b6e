#pragma once
#include <windows.h>

// The job's status, for people and monitors to read at any moment; the program never reads it
// back. The key Status beside Parameters in the program's own key (ModuleKey.h), with times in
// UTC as "YYYY-MM-DDThh:mm:ssZ" (REG_SZ):
//   LastRunStart   when the last tick began
//   LastRunEnd     when it ended; missing, or earlier than LastRunStart, while a run is under way
//   LastRunResult  REG_DWORD: the HRESULT of the step that decided that tick, 0 for success
//   LastSuccess    when the last tick whose Run returned S_OK ended
//   NextRunDue     when the armed timer runs the next tick; none while no timer is armed
// A monitor reads LastRunEnd against LastRunStart, so a run's result is written before its end:
// a run that reads as ended always shows its own result.
// Every write is best effort: a record that cannot be opened (a stand-alone run by a user who
// may not write there) is NULL, each write to it is skipped, a write that fails is ignored, and
// the job goes on as it would without the record.

// Opens the record for writing; the caller owns the key. bCreate makes it where it is missing
// (the run loop, which keeps it open for its ticks); otherwise only a record that is there is
// opened. A record removed while it is open (-UnregServer while a run ends) takes no more writes,
// so none is made again. NULL when it cannot be opened.
[[nodiscard]] HKEY OpenJobStatus(HINSTANCE hInstance, BOOL bCreate);

void RecordRunStart(HKEY hStatus);
// The end of the tick that hrResult decided: LastRunResult, LastSuccess too when it is S_OK, and
// LastRunEnd last.
void RecordRunEnd(HKEY hStatus, HRESULT hrResult);
// A run that the record shows under way (LastRunStart later than LastRunEnd, or no LastRunEnd
// after a start) ended with its process: it is closed as ended now, with
// HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED). Nothing changes for a record that shows no run under
// way. The key must have been opened with bCreate (it reads the two values).
void CloseRunLeftUnderWay(HKEY hStatus);
// The timer has just been armed for the whole period.
void RecordNextRunDue(HKEY hStatus, DWORD dwPeriodMs);
// No timer is armed any more: the loop has ended, or the next tick could not be armed.
void RecordNoRunDue(HKEY hStatus);

// Removes the record (-UnregServer), and the program's own key with it when the record was all
// it held. ERROR_SUCCESS also when there was no record; otherwise the Win32 error code.
DWORD RemoveJobStatus(HINSTANCE hInstance);

// The record's writes, in one table so that tests can see the order of the values written.
// The platform's own by default.
struct JobStatusPlatform
{
    LONG(WINAPI* pfnRegSetValueExA)(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                    DWORD cbData);
    LONG(WINAPI* pfnRegDeleteValueA)(HKEY hKey, LPCSTR lpValueName);
};

extern JobStatusPlatform g_jobStatusPlatform;
