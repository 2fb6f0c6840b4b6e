// The second yardstick: the least a service can be that does what every service of this kind
// must do around its run, and nothing else. Before it reports running it enters a
// single-threaded apartment, sets the process's COM security with a real access descriptor
// (never a null one, which turns the check off) and writes one event-log message; on a stop
// request it writes one more and leaves the apartment. Set beside the bare yardstick, it shows
// what that set-up costs on this platform; set beside the real service, what the service adds.
#include <windows.h>
#include <objbase.h>
#include <sddl.h>

namespace
{
char s_szName[] = "BenchComMinimalService";
// Callers the server principal (SELF) and SYSTEM may be, locally and remotely
// (COM_RIGHTS_EXECUTE*, 0x7); owner and group Administrators.
const char kAccessDescriptor[] = "O:BAG:BAD:(A;;0x7;;;PS)(A;;0x7;;;SY)";

SERVICE_STATUS_HANDLE s_hStatus = NULL;
SERVICE_STATUS s_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
DWORD s_dwLoopThreadId = 0;

void Report(DWORD dwState)
{
    s_status.dwCurrentState = dwState;
    SetServiceStatus(s_hStatus, &s_status);
}

// One registration per message, as a service that keeps no event-log handle open does.
void LogText(LPCSTR pszText)
{
    HANDLE hEventSource = RegisterEventSourceA(NULL, s_szName);
    if (hEventSource == NULL)
        return;
    ReportEventA(hEventSource, EVENTLOG_INFORMATION_TYPE, 0, 0, NULL, 1, 0, &pszText, NULL);
    DeregisterEventSource(hEventSource);
}

// CoInitializeSecurity takes the absolute form; it borrows every part from the self-relative
// descriptor, which stays allocated for the life of the process as the security call needs.
HRESULT InitializeSecurity()
{
    PSECURITY_DESCRIPTOR pSelfRelative = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kAccessDescriptor, SDDL_REVISION_1, &pSelfRelative,
                                                              NULL))
        return HRESULT_FROM_WIN32(GetLastError());
    static SECURITY_DESCRIPTOR s_absolute;
    BOOL bPresent = FALSE;
    BOOL bDefaulted = FALSE;
    PACL pDacl = NULL;
    PSID pOwner = NULL;
    PSID pGroup = NULL;
    if (!GetSecurityDescriptorDacl(pSelfRelative, &bPresent, &pDacl, &bDefaulted) ||
        !GetSecurityDescriptorOwner(pSelfRelative, &pOwner, &bDefaulted) ||
        !GetSecurityDescriptorGroup(pSelfRelative, &pGroup, &bDefaulted) ||
        !InitializeSecurityDescriptor(&s_absolute, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&s_absolute, pOwner, FALSE) ||
        !SetSecurityDescriptorGroup(&s_absolute, pGroup, FALSE) ||
        !SetSecurityDescriptorDacl(&s_absolute, TRUE, pDacl, FALSE))
        return E_FAIL;
    return CoInitializeSecurity(&s_absolute, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                NULL, EOAC_NONE, NULL);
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
    HRESULT hrCom = CoInitialize(NULL);
    HRESULT hr = SUCCEEDED(hrCom) ? InitializeSecurity() : hrCom;
    if (SUCCEEDED(hr))
    {
        LogText("Service started");
        Report(SERVICE_RUNNING);
        while (GetMessageA(&msg, NULL, 0, 0) > 0)
            DispatchMessageA(&msg);
        LogText("Service stopped");
    }
    else
    {
        // A yardstick that skipped its set-up would measure less than it claims to: it stops.
        s_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        s_status.dwServiceSpecificExitCode = static_cast<DWORD>(hr);
    }
    if (SUCCEEDED(hrCom))
        CoUninitialize();
    Report(SERVICE_STOPPED);
}
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    SERVICE_TABLE_ENTRYA table[] = {{s_szName, ServiceMain}, {NULL, NULL}};
    return StartServiceCtrlDispatcherA(table) ? 0 : static_cast<int>(GetLastError());
}
