#pragma once
#include <windows.h>

#include "../platform/RegKey.h"

// The job's status, for people and monitors to read at any moment; the program never reads it
// back. The key Status beside Parameters in the program's own key (ModuleKey.h), with times in
// UTC as "YYYY-MM-DDThh:mm:ssZ" (REG_SZ):
//   LastRunStart   when the last tick began
//   LastRunEnd     when it ended; missing, or earlier than LastRunStart, while a run is under way
//   LastRunResult  REG_DWORD: the HRESULT of the step that decided that tick, 0 for success
//   LastSuccess    when the last tick whose Run returned S_OK ended
//   NextRunDue     when the armed timer runs the next tick; none while no loop runs
// Every write is best effort: a record that cannot be written (a stand-alone run by a user who
// may not write there) is skipped without a word, and the job goes on as it would without it.
class CJobStatus
{
public:
    // Opens the record for writing. bCreate makes the key where it is missing (a tick's start,
    // the loop's first arming); otherwise only a record that is there is written, so that one
    // removed meanwhile (-UnregServer while a run ends) is not made again.
    CJobStatus(HINSTANCE hInstance, BOOL bCreate);
    ~CJobStatus() = default;

    void RunStarted();
    // The end of the tick that hrResult decided: LastSuccess too when it is S_OK.
    void RunEnded(HRESULT hrResult);
    // The timer has just been armed for the whole period.
    void NextRunDue(DWORD dwPeriodMs);
    // No timer is armed any more: the loop has ended, or the next tick could not be armed.
    void NoRunDue();

    CJobStatus(const CJobStatus&) = delete;
    CJobStatus& operator=(const CJobStatus&) = delete;

private:
    CRegKey m_key; // empty when the record could not be opened: every write is then skipped
};

// Removes the record (-UnregServer), and the program's own key with it when the record was all
// it held. ERROR_SUCCESS also when there was no record; otherwise the Win32 error code.
DWORD RemoveJobStatus(HINSTANCE hInstance);
