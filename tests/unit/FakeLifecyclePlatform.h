#pragma once
#include <windows.h>

#include <utility>
#include <vector>

#include "service/LifecyclePlatform.h"

// A stand-in for the control manager's side of the service lifecycle (g_lifecyclePlatform),
// in place for as long as the object lives: it sees every status report, delivers a stop at
// the moments a test names, can refuse to create the stop's waiter thread, and ends only the
// calling thread where the process would end. One at a time. As the platform does, it calls
// the control handler on a thread of its own (the dispatcher's), never on the thread that
// registers or reports.

enum StopMoment
{
    NoStop,
    DuringRegistration, // before the registration has returned, which waits for the handler
    AtRunningReport,    // once running has been reported, while the service goes on
    AtStoppedReport,    // once stopped has been reported
    AtProcessEnd        // while a fault ends the process: the dispatcher still runs
};

// The status handle the fake hands out, and expects back with every report.
extern const SERVICE_STATUS_HANDLE kFakeStatusHandle;

class FakeLifecyclePlatform
{
public:
    FakeLifecyclePlatform();
    // Puts the platform's own calls back.
    ~FakeLifecyclePlatform();

    // The states of the reports, in order.
    std::vector<DWORD> States() const;
    // Waits (bounded) for every thread made through the fake and for its dispatcher's; true
    // when all have ended.
    bool JoinWaiters();

    StopMoment moments[2] = {NoStop, NoStop};
    bool bNoWaiterThread = false;
    LPHANDLER_FUNCTION pfnHandler = NULL; // the handler the service registered
    std::vector<SERVICE_STATUS> reports;
    // How each thread made through the fake asked for its stack: size and creation flags.
    std::vector<std::pair<SIZE_T, DWORD>> threadStacks;
    // The exit code the process was to end with; the thread that ended it ends with it too.
    UINT uProcessExitCode = 0;
    bool bProcessEnded = false;

    FakeLifecyclePlatform(const FakeLifecyclePlatform&) = delete;
    FakeLifecyclePlatform& operator=(const FakeLifecyclePlatform&) = delete;

private:
    static SERVICE_STATUS_HANDLE WINAPI RegisterHandler(LPCSTR, LPHANDLER_FUNCTION pfnHandler);
    static BOOL WINAPI SetStatus(SERVICE_STATUS_HANDLE hStatus, LPSERVICE_STATUS pStatus);
    static HANDLE WINAPI MakeThread(LPSECURITY_ATTRIBUTES pAttributes, SIZE_T cbStack,
                                    LPTHREAD_START_ROUTINE pfnStart, LPVOID pvParameter, DWORD dwFlags,
                                    LPDWORD pdwThreadId);
    static BOOL WINAPI EndProcess(HANDLE hProcess, UINT uExitCode);
    static DWORD WINAPI DeliverStops(LPVOID pvMoment);
    // Starts the dispatcher's delivery of the stops due at this moment; returns its thread, or
    // NULL when none is due.
    HANDLE StopIfAt(StopMoment moment);

    LifecyclePlatform m_saved;
    std::vector<HANDLE> m_waiters; // threads made through the fake and the dispatcher's, to be joined
};
