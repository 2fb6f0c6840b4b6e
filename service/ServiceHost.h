#pragma once
#include <windows.h>

#include "../platform/ComModule.h"

// The one host object of the process: every field of the program's state, and every operation
// that works on it. Built on the module object; no virtual operations. All zero until
// Initialize runs.
class ServiceHost : public CComModule
{
public:
    // Process entry and message log (service/ServiceHost.cpp).
    void Initialize(ObjectMapEntry* pObjMap, HINSTANCE hInstance, UINT nNameId, const GUID* plibid);
    // One finished message of at most 255 characters (a longer one is cut); any thread.
    void LogText(LPCSTR pszText);
    void LogResourceText(UINT nId);

    // Service lifecycle and run loop (service/Lifecycle.cpp).
    void StartDispatch();
    void ServiceEntry(DWORD dwArgc, LPSTR* lpszArgv);
    void HandleControl(DWORD dwOpcode);
    void ReportStatus(DWORD dwState);
    void RunLoop();

    // Interval setting (job/Interval.cpp).
    void ReadIntervalSetting();
    void AdoptInterval(DWORD dwArgc, LPSTR* lpszArgv);

    // Job timer (job/JobTimer.cpp); loop thread only.
    BOOL ArmTimer();
    void DisarmTimer();
    // Arms the next step of the period: the platform caps one timer period, so a longer
    // period is waited out in several steps.
    BOOL ArmTimerStep();

    // Server registration (registration/ServerRegistration.cpp). The result becomes the exit
    // code: 0, an HRESULT or a Win32 error code, passed on unchanged.
    DWORD RegisterHost(BOOL bWithTypeLib, BOOL bAsService);
    DWORD UnregisterHost();

    // Service installation (registration/ServiceInstall.cpp). Install and Remove return the
    // Win32 error code of the control-manager call that failed, after its message box; 0 on success.
    BOOL IsServiceInstalled();
    DWORD InstallService();
    DWORD RemoveService();

    DWORD m_dwSettingMinutes;        // interval from the registry; 1 when unreadable
    UINT m_nTimerId;                 // armed thread timer; 0 while none is armed
    DWORD m_dwPeriodMs;              // tick period: minutes times 60000
    HANDLE m_hJobGate;               // the job gate "ObjectRunning"; loop thread creates and closes it
    char m_szName[256];              // service, display and event source name (string 100)
    SERVICE_STATUS_HANDLE m_hStatus; // NULL until the control handler is registered
    SERVICE_STATUS m_svcStatus;      // the record every status report sends
    DWORD m_dwLoopThreadId;          // thread that runs the message loop
    BOOL m_bAsService;               // TRUE: under the control manager, messages to the event log
    DWORD m_dwPeriodLeftMs;          // what is left of the period beyond the armed timer step
};

extern ServiceHost g_host;

// Timer procedure of the job timer; runs on the loop thread inside DispatchMessageA.
void CALLBACK OnTimerTick(HWND hwnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);
// Thread procedure of one stop request; its parameter is the job gate's handle.
DWORD WINAPI StopWaiter(LPVOID pvGate);
// Position just after the first character of pszText that is in pszSeparators, or NULL.
LPCSTR FindSwitch(LPCSTR pszText, LPCSTR pszSeparators);
