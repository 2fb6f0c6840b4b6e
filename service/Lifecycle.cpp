#include <stdio.h>

#include "../platform/ComApartment.h"
#include "../platform/DebugCheck.h"
#include "LifecyclePlatform.h"
#include "ProcessSecurity.h"
#include "ServiceHost.h"

LifecyclePlatform g_lifecyclePlatform = {RegisterServiceCtrlHandlerA, SetServiceStatus, CreateThread};

namespace
{
const char kJobGateName[] = "ObjectRunning";
const char kStartMessage[] = "Service started with interval(minutes): ";
const size_t kMaxDwordDigits = 10; // 4294967295
// Posted to the loop thread by a stop whose waiting thread could not be created: the loop
// thread then takes the gate itself, once the tick in hand (if any) has ended.
const UINT kStopWithoutWaiterMessage = WM_APP;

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
    {
        // The waiter gets a handle of its own: the loop thread may close the gate at any moment.
        // No gate yet (or any more): the waiter's wait fails at once and it ends the loop.
        HANDLE hGate = NULL;
        BOOL bGateInHand = TRUE;
        {
            CSlimLockExclusive lock(m_lock);
            m_bStopRequested = TRUE;
            if (m_hJobGate != NULL)
                bGateInHand = DuplicateHandle(GetCurrentProcess(), m_hJobGate, GetCurrentProcess(), &hGate,
                                              SYNCHRONIZE, FALSE, 0);
        }
        ReportStatus(SERVICE_STOP_PENDING);
        // The wait for a running job happens on its own thread so the dispatcher stays free.
        HANDLE hThread =
            bGateInHand ? g_lifecyclePlatform.pfnCreateThread(NULL, 0, StopWaiter, hGate, 0, NULL) : NULL;
        if (hThread != NULL)
        {
            CloseHandle(hThread);
            break;
        }
        // No waiter: the loop thread does the waiting. Posted messages are taken only between
        // ticks, so a job under way on that thread finishes first.
        if (hGate != NULL)
            CloseHandle(hGate);
        PostThreadMessageA(m_dwLoopThreadId, kStopWithoutWaiterMessage, 0, 0);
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

void ServiceHost::ReportStatus(DWORD dwState)
{
    // Both threads report, so the reports are serialised, and they only go forward: nothing
    // after stopped, and after a stop request never starting or running again.
    CSlimLockExclusive lock(m_lock);
    if (m_svcStatus.dwCurrentState == SERVICE_STOPPED)
        return;
    if (m_bStopRequested && (dwState == SERVICE_START_PENDING || dwState == SERVICE_RUNNING))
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

    HANDLE hGate = CreateEventA(NULL, FALSE, TRUE, kJobGateName);
    if (hGate != NULL)
    {
        {
            CSlimLockExclusive lock(m_lock);
            m_hJobGate = hGate;
        }
        if (ArmTimer())
        {
            // Every tick, and so every job run, happens inside DispatchMessageA on this thread.
            MSG msg;
            while (GetMessageA(&msg, NULL, 0, 0) > 0)
            {
                if (msg.hwnd == NULL && msg.message == kStopWithoutWaiterMessage)
                {
                    WaitForSingleObject(m_hJobGate, INFINITE);
                    break;
                }
                DispatchMessageA(&msg);
                EndIfTickCutShort();
            }
        }
        DisarmTimer();
        {
            CSlimLockExclusive lock(m_lock);
            m_hJobGate = NULL;
        }
        CloseHandle(hGate);
    }

    RevokeClassObjects();
    apartment.Leave();
}

// One thread per stop request: takes the job gate, so a running job finishes first, then ends
// the loop. It never frees the gate again; the handle is its own.
DWORD WINAPI StopWaiter(LPVOID pvGate)
{
    HANDLE hGate = static_cast<HANDLE>(pvGate);
    WaitForSingleObject(hGate, INFINITE);
    if (hGate != NULL)
        CloseHandle(hGate);
    PostThreadMessageA(g_host.m_dwLoopThreadId, WM_QUIT, 0, 0);
    return 0;
}
