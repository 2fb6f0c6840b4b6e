#pragma once
#include <windows.h>

#include "../platform/ComModule.h"
#include "../platform/SlimLock.h"

// The stop's state machine. A stop request, the loop, its ticks and the stop's waiter thread
// meet in m_lock and in the job gate; service/Stop.cpp makes every change of these stages.
//
//   stop stage           set, in m_lock, by                    ends the loop  gate given back by
//   StopNone             Initialize                            no             -
//   StopWaiterWaits      the handler, gate held: the waiter    no             the waiter, if it
//                        woken to wait for it                                 takes it as the
//                                                                             loop ends
//   StopLoopThreadWaits  the handler, gate held, no waiter:    once the loop  -
//                        the loop thread waits for it          thread has it
//   StopGateTaken        the handler (gate free), the waiter   yes            the loop's end
//                        or the loop thread, once it holds it
//   StopGateGiven        the tick, setting the gate after a    yes            nobody: the tick's
//                        wait that failed while the stop held               set did
//                        it
//   StopNoGate           the handler (no gate, loop over),     yes            nobody: never held
//                        the waiter or the loop thread (a
//                        failed wait)
//
// A wait for a gate held elsewhere lasts at most a period: then the tick sets the gate for the
// waiter, or the loop thread's own wait gives up and holds it as taken.
// The waiter runs from the loop's start to its end, which wakes it and joins it; one that gives
// up (m_bWaiterGone) leaves a later stop to wait on the loop thread.
// The loop stage (m_eLoopStage) is set in m_lock too: LoopEnded by the loop's end, which gives
// back a gate the stop holds; LoopEndsProcess by a fault's end once its message is out, after
// which a stop is answered with stopped at once. The tick stage (m_eTickStage) is the loop
// thread's alone, without the lock: the pump reads it after each dispatch, the waiter once the
// loop thread is gone. A tick gives back the gate it took itself, or, cut short, EndCutShort does.

// How far the current tick has come. Each stage names the message that a tick cut short in it
// logs: the step that was under way.
enum TickStage
{
    TickIdle,           // no tick under way
    TickCreating,       // creating the component (101)
    TickLookingUp,      // looking up Run (102)
    TickWaitingForGate, // waiting for the gate, Run not yet called (103)
    TickHoldsGate,      // calling Run, with the gate taken (103)
    TickAfterRun,       // Run has returned, until its failure is logged (103)
    TickReleasing       // releasing the component (103, unless the tick has logged it already)
};

// How far a stop request has come (table above). The loop thread reads it before every message,
// so a stop never depends on a message reaching the loop thread.
enum StopStage
{
    StopNone,
    StopWaiterWaits,
    StopLoopThreadWaits,
    StopGateTaken,
    StopGateGiven,
    StopNoGate
};

// Whether the loop can still run a tick.
enum LoopStage
{
    LoopRuns,       // from Initialize, and from RunLoop's start
    LoopEnded,      // no further tick: the gate is no longer the loop's to hold
    LoopEndsProcess // a fault's end is ending the process with kTickCutShortExitCode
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
    void RunLoop();
    // A WM_QUIT that reached a service's loop: dropped, and logged the first time it came with no
    // stop under way. Loop thread only.
    void IgnoreQuit();
    // Makes the calling thread the loop thread that a stop reaches: its id and its message
    // queue. Called before any other thread can want to post to it.
    void BindLoopThread();

    // The stop and the loop's end (service/Stop.cpp), in the stages above.
    // A stop request, on the dispatcher's thread: reports stop pending and starts the wait for
    // the gate (the first request only), never blocking.
    void RequestStop();
    // For the first stop request, in m_lock: takes the gate if it is free, else starts the
    // waiter's or the loop thread's wait for it; returns the stop's stage.
    StopStage TakeGateForStopLocked();
    // Wakes the loop thread with the stop's WM_QUIT, once the stop's stage ends the loop; the
    // pump tells it from a WM_QUIT of anyone else without the lock (TakeStopQuit), so that the
    // loop's teardown overlaps the stop-pending report that the handler still sends in the lock.
    void PostStopQuit();
    // For the pump, at a WM_QUIT: TRUE when the stop posted one since the last call.
    BOOL TakeStopQuit();
    void ReportStatus(DWORD dwState);
    // ReportStatus for a caller that holds m_lock.
    void ReportStatusLocked(DWORD dwState);
    // Starts the stop's waiter thread for the calling thread, the loop thread; NULL when it
    // cannot be started, and then a stop waits on the loop thread and a lost loop thread goes
    // unnoticed.
    static HANDLE StartStopWaiter();
    // TRUE once the stop has got as far as the loop's end; a stop that found no waiter thread
    // takes the gate here, on the loop thread. Called by the pump before each message.
    BOOL LoopMustEnd();
    // The loop can run no further tick: in m_lock, a gate that the stop holds is set again, and
    // the waiter is woken to end. Returns the waiter's thread when it may be about to take the
    // gate: the caller waits for it, so that it gives that gate back before the gate's handle goes.
    HANDLE EndLoopLocked();
    // The pump has ended: the waiter (NULL: none) is woken to end while the loop tears down,
    // without the lock, which the stop may still hold while it reports stop pending.
    void BeginLoopEnd(HANDLE hWaiter);
    // The loop's end on the loop thread: EndLoopLocked, the gate and the waiter withdrawn, and
    // the waiter hWaiter (NULL: none) joined, so that no thread of ours outlives the loop.
    void EndLoop(HANDLE hWaiter);
    // For the tick (job/JobTimer.cpp): TRUE while a stop is under way, when no run may start.
    BOOL IsStopRequested();
    // For a tick that falls due while a stop is under way: TRUE while the stop's waiter waits
    // for a gate held elsewhere; *pullWaitedMs is then how long the stop has waited.
    BOOL StopWaitsForHolder(ULONGLONG* pullWaitedMs);
    // For the tick that finds the stop has waited a whole period, after its own wait for the
    // gate (bTaken: the wait took it): the gate is set, for the stop's waiter to take, as a
    // tick sets it after any wait that did not take it.
    void SetGateForStop(BOOL bTaken);
    // For the tick, after its wait for the gate (bTaken: the wait took it): TRUE when it holds
    // the gate and may call Run, with no stop under way. Otherwise Run is skipped, and the gate
    // is set where that is the tick's to do (the table above).
    BOOL KeepGateForRun(BOOL bTaken);
    // Called by the pump after each dispatched message. A tick that an exception ended early
    // (the platform's dispatch swallows it and skips the rest) ends the process (EndCutShort).
    void EndIfTickCutShort();
    // The loop can run no further tick: a tick was cut short in eStage, or the loop thread is
    // gone. Logs the message of that stage (unless the tick logged it), gives the gate back,
    // reports stopped with kTickCutShortExitCode if a stop was asked for, before or while it
    // ends (otherwise nothing, so that the control manager counts a failure and restarts the
    // service), and ends the process with that code. Never returns. On the loop thread or the
    // waiter.
    void EndCutShort(TickStage eStage);

    // Interval setting (job/Interval.cpp).
    void ReadIntervalSetting();
    void AdoptInterval(DWORD dwArgc, LPSTR* lpszArgv);

    // The job's status record over one run of the loop (job/JobStatus.cpp), in m_hJobStatus.
    // At the loop's start: opens it, closes a run that an ended process left under way, and
    // records the next run due when the timer is armed (bArmed).
    void StartJobRecord(BOOL bArmed);
    // No run is due any more; a run cut short (bRunCutShort) ends with the process's exit code.
    // The key stays open: a fault's end calls it when the loop thread may be gone.
    void EndJobRecord(BOOL bRunCutShort) const;
    // At the loop's end: EndJobRecord for a loop that ended as asked, and the key closed.
    void CloseJobRecord();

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
    BOOL m_bQuitIgnored;             // a service's loop has logged a WM_QUIT it ignored; loop thread only
    DWORD m_dwPeriodLeftMs;          // what is left of the period beyond the armed timer step
    TickStage m_eTickStage;          // the current tick's step; loop thread only
    UINT m_nTickLoggedId;            // the failure message the current tick has logged; 0 for none
    HKEY m_hJobStatus;               // the job's status record from StartJobRecord to CloseJobRecord;
                                     // NULL: none; the loop thread's, and a fault's end's once that
                                     // thread is gone
    // The control handler (main thread), the stop's waiter and the loop thread share the status
    // record, the stages, the gate's handle and the waiter's; they change them only inside this
    // lock, which a thread that holds it must not take again.
    CSlimLock m_lock;
    StopStage m_eStopStage;  // no report says starting or running once a stop was asked for
    ULONGLONG m_ullStopAskedMs; // GetTickCount64 when the first stop request came
    LoopStage m_eLoopStage;
    HANDLE m_hStopWaiter;    // the stop's waiter thread while the loop runs; RunLoop owns it
    BOOL m_bWaiterGone;      // the waiter gave up: a stop waits on the loop thread
    LONG volatile m_lStopQuitPosted; // 1 from PostStopQuit to the pump's TakeStopQuit
    LONG volatile m_lLoopEnding;     // 1 from BeginLoopEnd to the next loop's start
};

extern ServiceHost g_host;

// The interval's unit, in the timer's.
const DWORD kMsPerMinute = 60000;
// How long a tick waits for the job gate.
const DWORD kGateWaitMs = 2000;

// Exit code of a process that a tick cut short, or the loss of the loop thread, has ended: the
// code the control manager reports for a service process that ended unexpectedly.
const DWORD kTickCutShortExitCode = ERROR_PROCESS_ABORTED;

// The message a tick cut short in that stage logs: 101, 102 or 103; 0 for TickIdle.
UINT TickStageMessage(TickStage eStage);

// Timer procedure of the job timer; runs on the loop thread inside DispatchMessageA.
void CALLBACK OnTimerTick(HWND hwnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);
// Thread procedure of the stop's waiter, one for each run of the loop; its parameter is a
// handle of its own to the loop thread, which it closes. It sleeps in one wait: for the loop
// thread to be gone without ending the loop and, once a stop waits, for the gate.
DWORD WINAPI StopWaiter(LPVOID pvLoopThread);
