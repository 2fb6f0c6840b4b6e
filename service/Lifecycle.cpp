#include <stdio.h>

#include "../platform/ComApartment.h"
#include "../platform/DebugCheck.h"
#include "../platform/RegKey.h"
#include "../platform/UniqueHandle.h"
#include "JobGate.h"
#include "LifecyclePlatform.h"
#include "ProcessSecurity.h"
#include "ServiceHost.h"

LifecyclePlatform g_lifecyclePlatform = {RegisterServiceCtrlHandlerA, SetServiceStatus, CreateThread,
                                         TerminateProcess};

namespace
{
const char kStartMessage[] = "Service started with interval(minutes): ";
const char kQuitIgnoredMessage[] = "WM_QUIT ignored: the service ends only on a stop request";
const size_t kMaxDwordDigits = 10; // 4294967295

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
        RequestStop();
        break;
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

void ServiceHost::IgnoreQuit()
{
    // The stop's own wake-up is a WM_QUIT too, but comes only once the stop's stage ends the loop.
    if (m_bQuitIgnored || IsStopRequested())
        return;
    m_bQuitIgnored = TRUE;
    LogText(kQuitIgnoredMessage);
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

    CKernelHandle gate(CreateJobGate());
    CKernelHandle waiter;
    if (gate.IsValid())
    {
        // A stop that comes before the gate is published finds none and ends the loop at once;
        // one that comes before the waiter is, waits on this thread.
        {
            CSlimLockExclusive lock(m_lock);
            m_hJobGate = gate.Get();
            m_eLoopStage = LoopRuns;
            m_bWaiterGone = FALSE;
            m_lStopQuitPosted = 0;
            m_lLoopEnding = 0;
        }
        waiter.Attach(StartStopWaiter());
        {
            CSlimLockExclusive lock(m_lock);
            m_hStopWaiter = waiter.Get();
        }
        // Opened once for every tick of the loop, and lent to them as the gate is.
        const BOOL bArmed = ArmTimer();
        StartJobRecord(bArmed);
        if (bArmed)
        {
            // Every tick, and so every job run, happens inside DispatchMessageA on this thread;
            // the stop's wake-up has no window and dispatches to nothing.
            MSG msg;
            while (!LoopMustEnd())
            {
                BOOL bMessage = GetMessageA(&msg, NULL, 0, 0);
                if (bMessage == 0 && m_bAsService && !TakeStopQuit())
                {
                    // Only a stop ends a service's loop: a WM_QUIT of a component or another
                    // program would end the service behind the control manager's back, as a
                    // clean stop. The stop's stage is read again before the next message.
                    IgnoreQuit();
                    continue;
                }
                if (bMessage <= 0)
                    break;
                DispatchMessageA(&msg);
                EndIfTickCutShort();
            }
        }
        BeginLoopEnd(waiter.Get());
        DisarmTimer();
        CloseJobRecord();
    }

    // Before the loop's end takes the lock, in which the stop may still be reporting stop
    // pending: the two overlap.
    RevokeClassObjects();
    apartment.Leave();

    if (gate.IsValid())
        EndLoop(waiter.Get());
}
