#include <stdio.h>

#include "../platform/DebugCheck.h"
#include "ProcessSecurity.h"
#include "ServiceHost.h"

namespace
{
const char kJobGateName[] = "ObjectRunning";
const char kStartMessage[] = "Service started with interval(minutes): ";
const DWORD kMsPerMinute = 60000;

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
        RunLoop();
    }
}

void ServiceHost::ServiceEntry(DWORD dwArgc, LPSTR* lpszArgv)
{
    AdoptInterval(dwArgc, lpszArgv);
    m_svcStatus.dwCurrentState = SERVICE_START_PENDING;
    m_hStatus = RegisterServiceCtrlHandlerA(m_szName, ControlHandlerProc);
    if (m_hStatus == NULL)
    {
        LogText("Handler not installed");
        return;
    }
    ReportStatus(SERVICE_START_PENDING);
    m_svcStatus.dwWin32ExitCode = 0;
    m_svcStatus.dwCheckPoint = 0;
    m_svcStatus.dwWaitHint = 0;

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
        ReportStatus(SERVICE_STOP_PENDING);
        // The wait for a running job happens on its own thread so the dispatcher stays free.
        HANDLE hThread = CreateThread(NULL, 0, StopWaiter, m_hJobGate, 0, NULL);
        if (hThread != NULL)
            CloseHandle(hThread);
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
    m_svcStatus.dwCurrentState = dwState;
    SetServiceStatus(m_hStatus, &m_svcStatus);
}

void ServiceHost::RunLoop()
{
    m_dwLoopThreadId = GetCurrentThreadId();
    // The thread's message queue exists from here on, so a WM_QUIT posted early is never lost.
    MSG msg;
    PeekMessageA(&msg, NULL, WM_USER, WM_USER, PM_NOREMOVE);

    HRESULT hrCom = CoInitialize(NULL);
    DEBUG_CHECK(SUCCEEDED(hrCom));
    // Both results are read only by the debug checks, which release builds compile away.
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
    HRESULT hr = InitializeProcessSecurity();
    DEBUG_CHECK(SUCCEEDED(hr));
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
    hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
    DEBUG_CHECK(SUCCEEDED(hr));

    // Always fits: the text and at most ten digits.
    char szStart[64];
    (void)snprintf(szStart, sizeof(szStart), "%s%lu", kStartMessage,
                   static_cast<unsigned long>(m_dwPeriodMs / kMsPerMinute));
    LogText(szStart);
    if (m_bAsService)
        ReportStatus(SERVICE_RUNNING);

    m_hJobGate = CreateEventA(NULL, FALSE, TRUE, kJobGateName);
    if (m_hJobGate != NULL)
    {
        if (ArmTimer())
        {
            // Every tick, and so every job run, happens inside DispatchMessageA on this thread.
            while (GetMessageA(&msg, NULL, 0, 0) > 0)
                DispatchMessageA(&msg);
        }
        DisarmTimer();
        CloseHandle(m_hJobGate);
        m_hJobGate = NULL;
    }

    RevokeClassObjects();
    if (SUCCEEDED(hrCom))
        CoUninitialize();
}

// One thread per stop request: takes the job gate, so a running job finishes first, then ends
// the loop. It never frees the gate again.
DWORD WINAPI StopWaiter(LPVOID pvGate)
{
    WaitForSingleObject(static_cast<HANDLE>(pvGate), INFINITE);
    PostThreadMessageA(g_host.m_dwLoopThreadId, WM_QUIT, 0, 0);
    return 0;
}
