// The stop's state machine (the table in ServiceHost.h): the stop request, the stop's waiter,
// the status reports that only go forward, the tick's questions about the gate, the loop's end
// and the end of a process that a fault cuts short.
#include "../platform/DebugCheck.h"
#include "../platform/StackTrim.h"
#include "../platform/UniqueHandle.h"
#include "../resources/resource.h"
#include "LifecyclePlatform.h"
#include "ServiceHost.h"

namespace
{
// Wakes the loop thread for a stop that found no waiter thread. It comes while a job may run,
// so it is a message that means nothing to anyone, not WM_QUIT or one of the application's
// own, which a component's message loop inside Run might act on. Only a wake-up: such a loop
// may take it, and the loop looks at the stop's stage after that dispatch all the same.
const UINT kStopWakeMessage = WM_NULL;
// The waiter only waits, and at most logs one message: a small stack.
const SIZE_T kWaiterStackBytes = 64 * 1024;
// What the waiter keeps of its stack below the point where it starts to wait.
const SIZE_T kWaiterStackKeptBytes = 16 * 1024;

// Queued to the waiter so that its alertable wait returns and it reads the stages again.
void CALLBACK WakeStopWaiter(ULONG_PTR) {}

// The stopped report of a process that a fault ends, with its exit code; nothing is reported
// after it. The caller holds the lock.
void ReportCutShortLocked()
{
    g_host.m_svcStatus.dwWin32ExitCode = kTickCutShortExitCode;
    g_host.ReportStatusLocked(SERVICE_STOPPED);
}

// The waiter's wait took the gate.
void WaiterTookGate(HANDLE hGate)
{
    CSlimLockExclusive lock(g_host.m_lock);
    if (g_host.m_eLoopStage != LoopRuns)
    {
        // Taken just as the loop ended, which could not give it back.
        SetEvent(hGate);
        return;
    }
    g_host.m_eStopStage = StopGateTaken;
    g_host.PostStopQuit();
}

// The waiter's wait failed, which its own handles never make it do: the loop goes on unwatched,
// as without a waiter, and a stop that waited ends without the gate.
void WaiterGivesUp()
{
    CSlimLockExclusive lock(g_host.m_lock);
    // No APC can reach it any more: a later stop waits on the loop thread.
    g_host.m_bWaiterGone = TRUE;
    if (g_host.m_eLoopStage == LoopRuns && g_host.m_eStopStage == StopWaiterWaits)
    {
        g_host.m_eStopStage = StopNoGate;
        g_host.PostStopQuit();
    }
}
} // namespace

// Runs for the whole loop on a thread of its own, asleep in one alertable wait: for the loop
// thread, which ends after the loop has ended unless a component ended it; and, while a stop
// waits, for the gate. A stop that waits, and the loop's end while it waits, wake it
// (WakeStopWaiter); otherwise it ends when the loop thread does.
DWORD WINAPI StopWaiter(LPVOID pvLoopThread)
{
    CKernelHandle loopThread(static_cast<HANDLE>(pvLoopThread));
    ResetUnusedStack(kWaiterStackKeptBytes);
    for (;;)
    {
        // The loop's teardown has begun: nothing is left to watch or to wait for.
        if (InterlockedCompareExchange(&g_host.m_lLoopEnding, 0, 0) != 0)
            return 0;
        // The loop thread first: once it is gone, nothing else matters.
        HANDLE ahWait[] = {loopThread.Get(), NULL};
        DWORD nWait = 1;
        {
            CSlimLockExclusive lock(g_host.m_lock);
            if (g_host.m_eLoopStage != LoopRuns)
                return 0;
            // The gate's handle stays open while the stop waits: the loop's end waits for this
            // thread first.
            if (g_host.m_eStopStage == StopWaiterWaits)
            {
                ahWait[1] = g_host.m_hJobGate;
                nWait = 2;
            }
        }
        DWORD dwWait = WaitForMultipleObjectsEx(nWait, ahWait, FALSE, INFINITE, TRUE);
        if (dwWait == WAIT_IO_COMPLETION)
            continue;
        if (dwWait == WAIT_OBJECT_0)
        {
            BOOL bLost = FALSE;
            {
                CSlimLockExclusive lock(g_host.m_lock);
                bLost = g_host.m_eLoopStage == LoopRuns;
            }
            // The tick's stage is the dead thread's last word.
            if (bLost)
                g_host.EndCutShort(g_host.m_eTickStage);
            return 0;
        }
        if (dwWait == WAIT_OBJECT_0 + 1)
        {
            WaiterTookGate(ahWait[1]);
            continue;
        }
        DEBUG_CHECK(dwWait != WAIT_FAILED);
        WaiterGivesUp();
        return 0;
    }
}

HANDLE ServiceHost::StartStopWaiter()
{
    HANDLE hLoopThread = NULL;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &hLoopThread, SYNCHRONIZE,
                         FALSE, 0))
        return NULL;
    CKernelHandle loopThread(hLoopThread);
    HANDLE hWaiter = g_lifecyclePlatform.pfnCreateThread(NULL, kWaiterStackBytes, StopWaiter, loopThread.Get(),
                                                         STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (hWaiter != NULL)
        static_cast<void>(loopThread.Detach()); // the waiter's own now
    return hWaiter;
}

void ServiceHost::RequestStop()
{
    CSlimLockExclusive lock(m_lock);
    // The loop thread is woken before stop pending is reported, so that its teardown and the
    // report overlap; the lock still keeps every later report behind this one. One wait for the
    // gate is enough: a later stop only says stop pending again.
    if (m_eStopStage == StopNone && m_eLoopStage != LoopEndsProcess)
    {
        m_ullStopAskedMs = GetTickCount64();
        m_eStopStage = TakeGateForStopLocked();
    }
    ReportStatusLocked(SERVICE_STOP_PENDING);
    if (m_eLoopStage == LoopEndsProcess)
    {
        // Answered as one that came just before the fault, and at once: the process is ending.
        if (m_eStopStage == StopNone)
            m_eStopStage = StopNoGate;
        ReportCutShortLocked();
    }
}

StopStage ServiceHost::TakeGateForStopLocked()
{
    // No gate yet, or the loop is over: nothing to wait for.
    if (m_hJobGate == NULL || m_eLoopStage != LoopRuns)
    {
        PostStopQuit();
        return StopNoGate;
    }
    // Free: taken at once, with no thread to wake but the loop thread.
    if (WaitForSingleObject(m_hJobGate, 0) == WAIT_OBJECT_0)
    {
        PostStopQuit();
        return StopGateTaken;
    }
    // A job holds it, here or in another process: the waiter waits for it, so that the
    // dispatcher stays free.
    if (m_hStopWaiter != NULL && !m_bWaiterGone && QueueUserAPC(WakeStopWaiter, m_hStopWaiter, 0))
        return StopWaiterWaits;
    // No waiter: the loop thread takes the gate itself, after the message in hand, so that a job
    // under way on that thread finishes first.
    PostThreadMessageA(m_dwLoopThreadId, kStopWakeMessage, 0, 0);
    return StopLoopThreadWaits;
}

void ServiceHost::PostStopQuit()
{
    InterlockedExchange(&m_lStopQuitPosted, 1);
    PostThreadMessageA(m_dwLoopThreadId, WM_QUIT, 0, 0);
}

BOOL ServiceHost::TakeStopQuit()
{
    return InterlockedExchange(&m_lStopQuitPosted, 0) != 0;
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
    if (eStage == StopLoopThreadWaits)
    {
        // Between messages, so a job that ran on this thread has ended and freed the gate. No
        // tick comes while this thread waits, so the wait gives up where a tick would set the
        // gate for the stop: a whole period after the request, the holder taken for one that
        // ended without giving it back. The gate is then the stop's, held as if taken.
        ULONGLONG ullWaitedMs = GetTickCount64() - m_ullStopAskedMs;
        DWORD dwLeftMs = ullWaitedMs < m_dwPeriodMs ? static_cast<DWORD>(m_dwPeriodMs - ullWaitedMs) : 0;
        DWORD dwWait = WaitForSingleObject(m_hJobGate, dwLeftMs);
        CSlimLockExclusive lock(m_lock);
        m_eStopStage = dwWait == WAIT_OBJECT_0 || dwWait == WAIT_TIMEOUT ? StopGateTaken : StopNoGate;
        return TRUE;
    }
    return eStage == StopGateTaken || eStage == StopGateGiven || eStage == StopNoGate;
}

HANDLE ServiceHost::EndLoopLocked()
{
    m_eLoopStage = LoopEnded;
    // Nothing can run a job any more: a gate the stop took goes back to the other processes.
    if (m_eStopStage == StopGateTaken)
        SetEvent(m_hJobGate);
    // Every waiter is woken and ends at once; one waiting for the gate may just have taken it.
    if (m_hStopWaiter == NULL || m_bWaiterGone)
        return NULL;
    QueueUserAPC(WakeStopWaiter, m_hStopWaiter, 0);
    return m_eStopStage == StopWaiterWaits ? m_hStopWaiter : NULL;
}

void ServiceHost::BeginLoopEnd(HANDLE hWaiter)
{
    InterlockedExchange(&m_lLoopEnding, 1);
    if (hWaiter != NULL)
        QueueUserAPC(WakeStopWaiter, hWaiter, 0);
}

void ServiceHost::EndLoop(HANDLE hWaiter)
{
    {
        CSlimLockExclusive lock(m_lock);
        static_cast<void>(EndLoopLocked());
        m_hJobGate = NULL;
        m_hStopWaiter = NULL;
    }
    // Woken by BeginLoopEnd or above, it returns at once (giving back a gate it took just as the
    // loop ended). Joined whatever it was doing, so that a loop run again in this process never
    // meets it: it would take the end of this thread for the loss of that loop's thread.
    if (hWaiter != NULL)
        WaitForSingleObject(hWaiter, INFINITE);
}

BOOL ServiceHost::IsStopRequested()
{
    CSlimLockExclusive lock(m_lock);
    return m_eStopStage != StopNone;
}

BOOL ServiceHost::StopWaitsForHolder(ULONGLONG* pullWaitedMs)
{
    CSlimLockExclusive lock(m_lock);
    if (m_eStopStage != StopWaiterWaits || m_eLoopStage != LoopRuns)
        return FALSE;
    *pullWaitedMs = GetTickCount64() - m_ullStopAskedMs;
    return TRUE;
}

void ServiceHost::SetGateForStop(BOOL bTaken)
{
    CSlimLockExclusive lock(m_lock);
    // A gate the wait took goes to the stop. One it did not take is set only while the stop still
    // waits: if the waiter took it meanwhile, it is the stop's, and no longer anyone else's.
    if (bTaken || m_eStopStage == StopWaiterWaits)
        SetEvent(m_hJobGate);
}

BOOL ServiceHost::KeepGateForRun(BOOL bTaken)
{
    CSlimLockExclusive lock(m_lock);
    if (bTaken && m_eStopStage == StopNone)
        return TRUE;
    // Run is skipped. A gate the wait took goes to the stop that waits for it. After a wait that
    // did not take it, the gate is set as it always was while no stop is under way; while one
    // is, only when the stop holds it, which then no longer does: any other holder keeps it.
    if (bTaken || m_eStopStage == StopNone)
    {
        SetEvent(m_hJobGate);
    }
    else if (m_eStopStage == StopGateTaken)
    {
        SetEvent(m_hJobGate);
        m_eStopStage = StopGateGiven;
    }
    return FALSE;
}

UINT TickStageMessage(TickStage eStage)
{
    switch (eStage)
    {
    case TickCreating: return IDS_CREATE_FAILED;
    case TickLookingUp: return IDS_NO_RUN_METHOD;
    case TickWaitingForGate:
    case TickAfterRun:
    case TickHoldsGate:
    case TickReleasing: return IDS_RUN_FAILED;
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

void ServiceHost::EndCutShort(TickStage eStage)
{
    HANDLE hWaiter = NULL;
    {
        CSlimLockExclusive lock(m_lock);
        hWaiter = EndLoopLocked();
        // The tick will never set the gate again itself.
        if (eStage == TickHoldsGate)
            SetEvent(m_hJobGate);
    }
    // One message for one fault: none when the tick has logged the same one already.
    UINT nMessageId = TickStageMessage(eStage);
    if (nMessageId != 0 && nMessageId != m_nTickLoggedId)
        LogResourceText(nMessageId);
    // No tick comes again, and a tick under way ends here, with the process's exit code. The
    // loop's key stays open when its thread is gone: nothing of that thread ever closes it.
    EndJobRecord(eStage != TickIdle);
    // A waiter that took the gate as the loop ended gives it back first. The waiter itself
    // comes here only once the loop thread is gone, and does not wait for itself.
    if (hWaiter != NULL && GetThreadId(hWaiter) != GetCurrentThreadId())
        WaitForSingleObject(hWaiter, INFINITE);

    {
        CSlimLockExclusive lock(m_lock);
        m_eLoopStage = LoopEndsProcess;
        // A stopped report with an error: the administrator's stop is done, and the control
        // manager restarts a service only for a failure it did not ask for. A stop that comes
        // after this is answered the same way (RequestStop).
        if (m_eStopStage != StopNone)
            ReportCutShortLocked();
    }
    // Outside the lock: the control handler never waits for a lock that nobody gives back.
    g_lifecyclePlatform.pfnTerminateProcess(GetCurrentProcess(), kTickCutShortExitCode);
}
