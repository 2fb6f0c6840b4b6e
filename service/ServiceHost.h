#pragma once
#include <windows.h>

#include "../platform/ComModule.h"
#include "../platform/SlimLock.h"

// How far the current tick has come. Each stage names the message that a tick cut short in it
// logs: the step that was under way. Written by the loop thread only.
enum TickStage
{
    TickIdle,      // no tick under way
    TickCreating,  // creating the component (101)
    TickLookingUp, // looking up Run (102)
    TickCalling,   // waiting for the gate, and after Run until the component is released (103)
    TickHoldsGate  // calling Run, with the gate taken (103)
};

// How far a stop request has come. Changed only in m_lock; the loop thread reads it after every
// dispatched message, so a stop never depends on a message reaching the loop thread.
enum StopStage
{
    StopNone,      // no stop asked for
    StopWaiting,   // the stop's waiter thread waits for the gate
    StopLoopWaits, // no waiter could be started: the loop thread takes the gate itself, between ticks
    StopGateTaken, // the stop holds the gate: the loop ends, and gives the gate back
    StopNoGate     // there was no gate to wait for: the loop ends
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
    // TRUE once the stop has got as far as the loop's end; a stop that found no waiter thread
    // takes the gate here, on the loop thread. Called by the pump before each message.
    BOOL LoopMustEnd();
    // The loop can run no further tick: in m_lock, a waiter still waiting stops, and a gate
    // that the stop holds is set again. Returns the waiter's thread, for the caller to join.
    HANDLE EndLoopLocked();
    // ReportStatus for a caller that holds m_lock.
    void ReportStatusLocked(DWORD dwState);
    // Starts the wait for the gate of the first stop request, in m_lock; returns its stage.
    StopStage StartStopLocked();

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
    // (the platform's dispatch swallows it and skips the rest) is logged and ends the process
    // (EndCutShort).
    void EndIfTickCutShort();
    // The loop can run no further tick: a tick was cut short in eStage, or the loop thread is
    // gone. Logs the message of that stage, gives the gate back, reports stopped with
    // kTickCutShortExitCode if a stop was asked for (otherwise nothing, so that the control
    // manager counts a failure and restarts the service), and ends the process with that code.
    // Never returns. On the loop thread or the loop's watcher.
    void EndCutShort(TickStage eStage);

    // Server registration (registration/ServerRegistration.cpp). The result becomes the exit
    // code: 0, an HRESULT or a Win32 error code, passed on unchanged.
    DWORD RegisterHost(BOOL bWithTypeLib, BOOL bAsService);
    DWORD UnregisterHost();

    // The event source of the service's messages (registration/EventSource.cpp): the key that
    // lets an event viewer show each message as its text. Win32 error codes; the registration
    // steps that call them go on whatever they return, since the service works without it.
    DWORD InstallEventSource();
    DWORD RemoveEventSource();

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
    TickStage m_eTickStage;          // the current tick's step; loop thread only
    HKEY m_hJobStatus;               // the job's status record, lent by RunLoop; NULL: none; loop thread only
    // The control handler (main thread), the stop's waiter, the loop's watcher and the loop
    // thread share the status record, the stop's stage, the gate's handle and the loop's end;
    // they change them only inside this lock, which a thread that holds it must not take again.
    CSlimLock m_lock;
    StopStage m_eStopStage;  // no report says starting or running once a stop was asked for
    HANDLE m_hStopWaiter;    // the thread waiting for the gate for the stop; the loop's end joins it
    HANDLE m_hLoopEnded;     // manual-reset event, set once the loop can run no tick; RunLoop owns it
    BOOL m_bLoopEnded;       // the same, for readers inside m_lock
};

extern ServiceHost g_host;

// The interval's unit, in the timer's.
const DWORD kMsPerMinute = 60000;

// Exit code of a process that a tick cut short, or the loss of the loop thread, has ended: the
// code the control manager reports for a service process that ended unexpectedly.
const DWORD kTickCutShortExitCode = ERROR_PROCESS_ABORTED;

// The message a tick cut short in that stage logs: 101, 102 or 103; 0 for TickIdle.
UINT TickStageMessage(TickStage eStage);

// Timer procedure of the job timer; runs on the loop thread inside DispatchMessageA.
void CALLBACK OnTimerTick(HWND hwnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);
// Thread procedure of a stop request; its parameter is a handle of its own to the job gate,
// which it closes. It waits for the gate, or for the loop's end, whichever comes first.
DWORD WINAPI StopWaiter(LPVOID pvGate);
