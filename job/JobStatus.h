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
// Every write is best effort: a record that cannot be opened (a stand-alone run by a user who
// may not write there) is NULL, each write to it is skipped, a write that fails is ignored, and
// the job goes on as it would without the record.

// Opens the record for writing; the caller owns the key. bCreate makes it where it is missing
// (the run loop, which keeps it open for its ticks); otherwise only a record that is there is
// opened. A record removed while it is open (-UnregServer while a run ends) takes no more writes,
// so none is made again. NULL when it cannot be opened.
[[nodiscard]] HKEY OpenJobStatus(HINSTANCE hInstance, BOOL bCreate);

void RecordRunStart(HKEY hStatus);
// The end of the tick that hrResult decided: LastSuccess too when it is S_OK.
void RecordRunEnd(HKEY hStatus, HRESULT hrResult);
// The timer has just been armed for the whole period.
void RecordNextRunDue(HKEY hStatus, DWORD dwPeriodMs);
// No timer is armed any more: the loop has ended, or the next tick could not be armed.
void RecordNoRunDue(HKEY hStatus);

// Removes the record (-UnregServer), and the program's own key with it when the record was all
// it held. ERROR_SUCCESS also when there was no record; otherwise the Win32 error code.
DWORD RemoveJobStatus(HINSTANCE hInstance);
