#include <stdio.h>

#include "../job/JobStatus.h"
#include "../platform/ComApartment.h"
#include "../platform/DebugCheck.h"
#include "../platform/RegKey.h"
#include "../platform/UniqueHandle.h"
#include "LifecyclePlatform.h"
#include "ProcessSecurity.h"
#include "ServiceHost.h"

LifecyclePlatform g_lifecyclePlatform = {RegisterServiceCtrlHandlerA, SetServiceStatus, CreateThread};

namespace
{
const char kJobGateName[] = "ObjectRunning";
const char kStartMessage[] = "Service started with interval(minutes): ";
const size_t kMaxDwordDigits = 10; // 4294967295
// Wakes the loop thread for a stop that found no waiter thread: it comes while a job may run,
// so it is not WM_QUIT, which a component's own message loop inside Run might act on. Only a
// wake-up: a component that pumps messages may take it, and the loop looks at the stop's stage
// after that dispatch all the same.
const UINT kStopWakeMessage = WM_APP;

// Called by the control manager on the service thread it starts for the service.
void WINAPI ServiceMainProc(DWORD dwArgc, LPSTR* lpszArgv)
{
    g_host.ServiceEntry(dwArgc, lpszArgv);
}

// Called by the control dispatcher on the main thread.
void WINAPI ControlHandlerProc(DWORD dwOpcode)
{
    g_host.HandleControl(dwOpcode);
}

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

// Starts the watcher of the calling thread, the loop thread; NULL when it cannot be started,
// and then a lost loop thread goes unnoticed.
HANDLE StartLoopWatcher()
{
    return StartThreadOwning(CreateThread, LoopWatcher, GetCurrentThread(), SYNCHRONIZE, 0);
}

// Waits for a thread that has been told to end; its holder closes the handle.
void Join(const CKernelHandle& thread)
{
    if (thread.IsValid())
        WaitForSingleObject(thread.Get(), INFINITE);
}
}

void ServiceHost::StartDispatch()
{
    SERVICE_TABLE_ENTRYA serviceTable[] = {{m_szName, ServiceMainProc}, {NULL, NULL}};
    if (m_bAsService && !StartServiceCtrlDispatcherA(serviceTable))
        m_bAsService = FALSE;
    if (!m_bAsService)
    {
        // A stand-alone run takes the interval as a service start without start parameters does.
        AdoptInterval(0, NULL);
        BindLoopThread();
        RunLoop();
    }
}

void ServiceHost::ServiceEntry(DWORD dwArgc, LPSTR* lpszArgv)
{
    AdoptInterval(dwArgc, lpszArgv);
    m_svcStatus.dwCurrentState = SERVICE_START_PENDING;
    // A stop may come as soon as the handler is registered, even before the registration
    // returns: the loop thread must be reachable by then.
    BindLoopThread();
    SERVICE_STATUS_HANDLE hStatus = g_lifecyclePlatform.pfnRegisterServiceCtrlHandlerA(m_szName, ControlHandlerProc);
    if (hStatus == NULL)
    {
        LogText("Handler not installed");
        return;
    }
    {
        CSlimLockExclusive lock(m_lock);
        m_hStatus = hStatus;
    }
    ReportStatus(SERVICE_START_PENDING);
    {
        CSlimLockExclusive lock(m_lock);
        m_svcStatus.dwWin32ExitCode = 0;
        m_svcStatus.dwCheckPoint = 0;
        m_svcStatus.dwWaitHint = 0;
    }

    RunLoop();

    // Once stopped is reported the platform may end the process at any moment, so the last
    // message goes out first.
    LogText("Service stopped");
    ReportStatus(SERVICE_STOPPED);
}

void ServiceHost::HandleControl(DWORD dwOpcode)
{
    switch (dwOpcode)
    {
    case SERVICE_CONTROL_STOP:
    {
        CSlimLockExclusive lock(m_lock);
        ReportStatusLocked(SERVICE_STOP_PENDING);
        // One wait for the gate is enough: a later stop only says stop pending again.
        if (m_eStopStage == StopNone)
            m_eStopStage = StartStopLocked();
        break;
    }
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
        break;
    default:
        LogText("Bad service request");
        break;
    }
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

void ServiceHost::BindLoopThread()
{
    m_dwLoopThreadId = GetCurrentThreadId();
    // The thread's message queue exists from here on, so a WM_QUIT posted early is never lost.
    MSG msg;
    PeekMessageA(&msg, NULL, WM_USER, WM_USER, PM_NOREMOVE);
}

void ServiceHost::RunLoop()
{
    // The results are read only by the debug checks, which release builds compile away.
    CComApartment apartment;
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
    HRESULT hr = apartment.Enter();
    DEBUG_CHECK(SUCCEEDED(hr));
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
    hr = InitializeProcessSecurity();
    DEBUG_CHECK(SUCCEEDED(hr));
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
    hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
    DEBUG_CHECK(SUCCEEDED(hr));

    // The prefix with its terminator, and the most digits the minutes can have.
    char szStart[sizeof(kStartMessage) + kMaxDwordDigits];
    (void)snprintf(szStart, sizeof(szStart), "%s%lu", kStartMessage,
                   static_cast<unsigned long>(m_dwPeriodMs / kMsPerMinute));
    LogText(szStart);
    if (m_bAsService)
        ReportStatus(SERVICE_RUNNING);

    // The loop's end is as needed as the gate: without it a stop's waiter could take the gate
    // that the end gives back.
    CKernelHandle loopEnded(CreateEventA(NULL, TRUE, FALSE, NULL));
    CKernelHandle gate(CreateEventA(NULL, FALSE, TRUE, kJobGateName));
    if (gate.IsValid() && loopEnded.IsValid())
    {
        {
            CSlimLockExclusive lock(m_lock);
            m_hJobGate = gate.Get();
            m_hLoopEnded = loopEnded.Get();
            m_bLoopEnded = FALSE;
        }
        // Opened once for every tick of the loop, and lent to them as the gate is.
        CRegKey status(OpenJobStatus(GetModuleInstance(), TRUE));
        m_hJobStatus = status.Get();
        CKernelHandle watcher(StartLoopWatcher());
        if (ArmTimer())
        {
            RecordNextRunDue(m_hJobStatus, m_dwPeriodMs);
            // Every tick, and so every job run, happens inside DispatchMessageA on this thread;
            // the stop's wake-up has no window and dispatches to nothing.
            MSG msg;
            while (!LoopMustEnd() && GetMessageA(&msg, NULL, 0, 0) > 0)
            {
                DispatchMessageA(&msg);
                EndIfTickCutShort();
            }
        }
        DisarmTimer();
        RecordNoRunDue(m_hJobStatus);
        m_hJobStatus = NULL;
        CKernelHandle waiter;
        {
            CSlimLockExclusive lock(m_lock);
            waiter.Attach(EndLoopLocked());
            m_hJobGate = NULL;
            m_hLoopEnded = NULL;
        }
        Join(waiter);
        Join(watcher);
    }

    RevokeClassObjects();
    apartment.Leave();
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
    {
        // No tick comes again, and a tick under way ends here, with the process's exit code. A
        // record of its own: the loop thread that holds the loop's may be gone.
        CRegKey status(OpenJobStatus(GetModuleInstance(), FALSE));
        if (eStage != TickIdle)
            RecordRunEnd(status, HRESULT_FROM_WIN32(kTickCutShortExitCode));
        RecordNoRunDue(status);
    }
    // It ends at once now; one that took the gate as the loop ended gives it back first.
    Join(waiter);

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
