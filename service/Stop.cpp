// The stop's state machine (the table in ServiceHost.h): the status reports that only go
// forward, the stop request and its waiter, the loop's watcher, the loop's end and the end of a
// process that a fault cuts short.
#include "../platform/UniqueHandle.h"
#include "../resources/resource.h"
#include "LifecyclePlatform.h"
#include "ServiceHost.h"

namespace
{
// Wakes the loop thread for a stop that found no waiter thread: it comes while a job may run,
// so it is not WM_QUIT, which a component's own message loop inside Run might act on. Only a
// wake-up: a component that pumps messages may take it, and the loop looks at the stop's stage
// after that dispatch all the same.
const UINT kStopWakeMessage = WM_APP;

// Runs on a thread of its own while the loop runs, blocked in one wait: it wakes when the loop
// ends, or when the loop thread is gone without ending it (a job component that ended the
// thread it was called on). Its parameter is a handle of its own to the loop thread.
DWORD WINAPI LoopWatcher(LPVOID pvLoopThread)
{
    CKernelHandle loopThread(static_cast<HANDLE>(pvLoopThread));
    HANDLE hLoopEnded = NULL;
    {
        // A loop that has ended before this thread got here has cleared it: the wait fails.
        CSlimLockExclusive lock(g_host.m_lock);
        hLoopEnded = g_host.m_hLoopEnded;
    }
    // The loop's end first: both are signalled when the thread ends right after the loop.
    HANDLE ahWait[] = {hLoopEnded, loopThread.Get()};
    if (WaitForMultipleObjects(2, ahWait, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
        g_host.EndCutShort(g_host.m_eTickStage);
    return 0;
}

// Starts pfnThread on a thread of its own, made by pfnCreateThread, with a duplicate of hSource
// (dwAccess, or with DUPLICATE_SAME_ACCESS its own) as its parameter, which the thread then
// owns. NULL when either step fails; then no duplicate stays open.
HANDLE StartThreadOwning(decltype(LifecyclePlatform::pfnCreateThread) pfnCreateThread,
                         LPTHREAD_START_ROUTINE pfnThread, HANDLE hSource, DWORD dwAccess, DWORD dwOptions)
{
    HANDLE hDuplicate = NULL;
    if (!DuplicateHandle(GetCurrentProcess(), hSource, GetCurrentProcess(), &hDuplicate, dwAccess, FALSE, dwOptions))
        return NULL;
    CKernelHandle duplicate(hDuplicate);
    HANDLE hThread = pfnCreateThread(NULL, 0, pfnThread, duplicate.Get(), 0, NULL);
    if (hThread != NULL)
        static_cast<void>(duplicate.Detach()); // the thread's own now
    return hThread;
}
}

HANDLE ServiceHost::StartLoopWatcher()
{
    return StartThreadOwning(CreateThread, LoopWatcher, GetCurrentThread(), SYNCHRONIZE, 0);
}

StopStage ServiceHost::StartStopLocked()
{
    // No gate yet, or the loop is over: nothing to wait for.
    if (m_hJobGate == NULL || m_bLoopEnded)
    {
        PostThreadMessageA(m_dwLoopThreadId, WM_QUIT, 0, 0);
        return StopNoGate;
    }
    // The wait for a running job happens on its own thread so the dispatcher stays free. The
    // waiter gets a handle of its own, to set the gate again if the loop ends first.
    m_hStopWaiter =
        StartThreadOwning(g_lifecyclePlatform.pfnCreateThread, StopWaiter, m_hJobGate, 0, DUPLICATE_SAME_ACCESS);
    if (m_hStopWaiter != NULL)
        return StopWaiting;
    // No waiter: the loop thread takes the gate itself, after the message in hand, so a job
    // under way on that thread finishes first.
    PostThreadMessageA(m_dwLoopThreadId, kStopWakeMessage, 0, 0);
    return StopLoopWaits;
}

void ServiceHost::ReportStatus(DWORD dwState)
{
    CSlimLockExclusive lock(m_lock);
    ReportStatusLocked(dwState);
}

void ServiceHost::ReportStatusLocked(DWORD dwState)
{
    // Several threads report, so the reports are serialised by the lock, and they only go
    // forward: nothing after stopped, and after a stop request never starting or running again.
    if (m_svcStatus.dwCurrentState == SERVICE_STOPPED)
        return;
    if (m_eStopStage != StopNone && (dwState == SERVICE_START_PENDING || dwState == SERVICE_RUNNING))
        dwState = SERVICE_STOP_PENDING;
    m_svcStatus.dwCurrentState = dwState;
    // A stop that comes before the registration has returned finds no handle yet; its state
    // goes out with the next report.
    if (m_hStatus != NULL)
        g_lifecyclePlatform.pfnSetServiceStatus(m_hStatus, &m_svcStatus);
}

BOOL ServiceHost::LoopMustEnd()
{
    StopStage eStage = StopNone;
    {
        CSlimLockExclusive lock(m_lock);
        eStage = m_eStopStage;
    }
    if (eStage == StopLoopWaits)
    {
        // Between messages, so a job that ran on this thread has ended and freed the gate.
        WaitForSingleObject(m_hJobGate, INFINITE);
        CSlimLockExclusive lock(m_lock);
        m_eStopStage = StopGateTaken;
        return TRUE;
    }
    return eStage == StopGateTaken || eStage == StopNoGate;
}

HANDLE ServiceHost::EndLoopLocked()
{
    m_bLoopEnded = TRUE;
    // A waiter still waiting stops before the gate is set, so it cannot take it again.
    SetEvent(m_hLoopEnded);
    // Nothing can run a job any more: a gate the stop took goes back to the other processes.
    if (m_eStopStage == StopGateTaken)
        SetEvent(m_hJobGate);
    HANDLE hWaiter = m_hStopWaiter;
    m_hStopWaiter = NULL;
    return hWaiter;
}

void ServiceHost::EndCutShort(TickStage eStage)
{
    CKernelHandle waiter;
    {
        CSlimLockExclusive lock(m_lock);
        waiter.Attach(EndLoopLocked());
        // The tick will never set the gate again itself.
        if (eStage == TickHoldsGate)
            SetEvent(m_hJobGate);
    }
    UINT nMessageId = TickStageMessage(eStage);
    if (nMessageId != 0)
        LogResourceText(nMessageId);
    // It ends at once now; one that took the gate as the loop ended gives it back first.
    if (waiter.IsValid())
        WaitForSingleObject(waiter.Get(), INFINITE);

    CSlimLockExclusive lock(m_lock);
    // A stopped report with an error: the administrator's stop is done, and the control manager
    // restarts a service only for a failure it did not ask for.
    if (m_eStopStage != StopNone)
    {
        m_svcStatus.dwWin32ExitCode = kTickCutShortExitCode;
        ReportStatusLocked(SERVICE_STOPPED);
    }
    // Still in the lock, so that no report can come after this one.
    TerminateProcess(GetCurrentProcess(), kTickCutShortExitCode);
}

// Started by the first stop request: takes the job gate, so a running job finishes first, then
// ends the loop. The loop gives the gate back once it has ended; the handle is the waiter's own.
DWORD WINAPI StopWaiter(LPVOID pvGate)
{
    CKernelHandle gate(static_cast<HANDLE>(pvGate));
    HANDLE hLoopEnded = NULL;
    {
        CSlimLockExclusive lock(g_host.m_lock);
        if (g_host.m_bLoopEnded)
            return 0;
        hLoopEnded = g_host.m_hLoopEnded;
    }
    // The loop's end first: a gate set again at the end is not this waiter's to take.
    HANDLE ahWait[] = {hLoopEnded, gate.Get()};
    DWORD dwWait = WaitForMultipleObjects(2, ahWait, FALSE, INFINITE);

    CSlimLockExclusive lock(g_host.m_lock);
    if (g_host.m_bLoopEnded)
    {
        // Taken just as the loop ended, which could not give it back.
        if (dwWait == WAIT_OBJECT_0 + 1)
            SetEvent(gate.Get());
        return 0;
    }
    // A wait that failed has no gate to hold; the loop ends all the same.
    g_host.m_eStopStage = dwWait == WAIT_OBJECT_0 + 1 ? StopGateTaken : StopNoGate;
    PostThreadMessageA(g_host.m_dwLoopThreadId, WM_QUIT, 0, 0);
    return 0;
}

UINT TickStageMessage(TickStage eStage)
{
    switch (eStage)
    {
    case TickCreating: return IDS_CREATE_FAILED;
    case TickLookingUp: return IDS_NO_RUN_METHOD;
    case TickCalling:
    case TickHoldsGate: return IDS_RUN_FAILED;
    case TickIdle: break;
    }
    return 0;
}

void ServiceHost::EndIfTickCutShort()
{
    // The component's state may be corrupt and the rest of the tick never ran: no further tick
    // runs in this process.
    if (m_eTickStage != TickIdle)
        EndCutShort(m_eTickStage);
}
