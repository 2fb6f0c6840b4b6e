#pragma once
#include <windows.h>

#include "../platform/ComModule.h"
#include "../platform/SlimLock.h"

// How far the job run of the current tick has come.
enum TickStage
{
    TickIdle,     // no job run under way
    TickStarted,  // creating the component, looking up Run, waiting for the gate
    TickHoldsGate // calling Run, with the gate taken
};

// The one host object of the process: every field of the program's state, and every operation
// that works on it. Built on the module object; no virtual operations. Its one instance has
// static storage, so every field is zero until Initialize runs.
class ServiceHost : public CComModule // NOLINT(cppcoreguidelines-pro-type-member-init)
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
    // Makes the calling thread the loop thread that a stop reaches: its id and its message
    // queue. Called before any other thread can want to post to it.
    void BindLoopThread();

    // Interval setting (job/Interval.cpp).
    void ReadIntervalSetting();
    void AdoptInterval(DWORD dwArgc, LPSTR* lpszArgv);

    // Job timer (job/JobTimer.cpp); loop thread only.
    BOOL ArmTimer();
    void DisarmTimer();
    // Arms the next step of the period: the platform caps one timer period, so a longer
    // period is waited out in several steps.
    BOOL ArmTimerStep();
    // Called by the pump after each dispatched message. A tick that an exception ended early
    // (the platform's dispatch swallows it and skips the rest) is logged as a failed Run and
    // the process ends at once with kTickCutShortExitCode, without the stopped report, so that
    // the control manager counts a failure and restarts the service.
    void EndIfTickCutShort();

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
    DWORD m_dwPeriodMs;              // tick period: minutes times kMsPerMinute
    HANDLE m_hJobGate;               // the job gate "ObjectRunning"; the loop thread sets it in m_lock
    char m_szName[256];              // service, display and event source name (string 100)
    SERVICE_STATUS_HANDLE m_hStatus; // NULL until the control handler is registered
    SERVICE_STATUS m_svcStatus;      // the record every status report sends
    DWORD m_dwLoopThreadId;          // thread that runs the message loop
    BOOL m_bAsService;               // TRUE: under the control manager, messages to the event log
    DWORD m_dwPeriodLeftMs;          // what is left of the period beyond the armed timer step
    TickStage m_eTickStage;          // the current tick's job run; loop thread only
    // The control handler (main thread) and the loop thread share the status record, the stop
    // request and the gate's handle; they change them only inside this lock, which a thread
    // that holds it must not take again.
    CSlimLock m_lock;
    BOOL m_bStopRequested; // a stop was asked for: no report says starting or running any more
};

extern ServiceHost g_host;

// The interval's unit, in the timer's.
const DWORD kMsPerMinute = 60000;

// Exit code of a process that a tick cut short by an exception has ended: the code the control
// manager reports for a service process that ended unexpectedly.
const DWORD kTickCutShortExitCode = ERROR_PROCESS_ABORTED;

// Timer procedure of the job timer; runs on the loop thread inside DispatchMessageA.
void CALLBACK OnTimerTick(HWND hwnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);
// Thread procedure of one stop request; its parameter is a handle of its own to the job gate
// (or NULL while there is no gate), which it closes.
DWORD WINAPI StopWaiter(LPVOID pvGate);
