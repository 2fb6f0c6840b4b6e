#include "Yardstick.h"

namespace
{
SERVICE_STATUS_HANDLE s_hStatus = NULL;
SERVICE_STATUS s_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
DWORD s_dwLoopThreadId = 0;

void Report(DWORD dwState)
{
    s_status.dwCurrentState = dwState;
    SetServiceStatus(s_hStatus, &s_status);
}

// Called by the control dispatcher on the main thread.
void WINAPI Handler(DWORD dwControl)
{
    if (dwControl == SERVICE_CONTROL_STOP)
    {
        Report(SERVICE_STOP_PENDING);
        PostThreadMessageA(s_dwLoopThreadId, WM_QUIT, 0, 0);
    }
}

// Called by the control manager on the service thread it starts.
void WINAPI ServiceMain(DWORD, LPSTR*)
{
    s_hStatus = RegisterServiceCtrlHandlerA(g_szYardstickName, Handler);
    if (s_hStatus == NULL)
        return;
    s_dwLoopThreadId = GetCurrentThreadId();
    // The queue exists before running is reported, so an early stop is not lost.
    MSG msg;
    PeekMessageA(&msg, NULL, WM_USER, WM_USER, PM_NOREMOVE);
    HRESULT hr = YardstickSetUp();
    if (SUCCEEDED(hr))
    {
        Report(SERVICE_RUNNING);
        while (GetMessageA(&msg, NULL, 0, 0) > 0)
            DispatchMessageA(&msg);
        YardstickTearDown();
    }
    else
    {
        // A yardstick that skipped its set-up would measure less than it claims to: it stops.
        s_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        s_status.dwServiceSpecificExitCode = static_cast<DWORD>(hr);
    }
    Report(SERVICE_STOPPED);
}
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    SERVICE_TABLE_ENTRYA table[] = {{g_szYardstickName, ServiceMain}, {NULL, NULL}};
    return StartServiceCtrlDispatcherA(table) ? 0 : static_cast<int>(GetLastError());
}
