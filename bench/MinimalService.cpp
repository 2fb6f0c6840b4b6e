// The yardstick: the least a service can be. It reports running, blocks in GetMessageA and
// stops on request; everything the real service costs beyond this is its own.
#include <windows.h>

namespace
{
char s_szName[] = "BenchMinimalService";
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
    s_hStatus = RegisterServiceCtrlHandlerA(s_szName, Handler);
    if (s_hStatus == NULL)
        return;
    s_dwLoopThreadId = GetCurrentThreadId();
    // The queue exists before running is reported, so an early stop is not lost.
    MSG msg;
    PeekMessageA(&msg, NULL, WM_USER, WM_USER, PM_NOREMOVE);
    Report(SERVICE_RUNNING);
    while (GetMessageA(&msg, NULL, 0, 0) > 0)
        DispatchMessageA(&msg);
    Report(SERVICE_STOPPED);
}
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    SERVICE_TABLE_ENTRYA table[] = {{s_szName, ServiceMain}, {NULL, NULL}};
    return StartServiceCtrlDispatcherA(table) ? 0 : static_cast<int>(GetLastError());
}
