#include <gtest/gtest.h>

#include <string.h>

#include <stdlib.h>

#include <vector>

#include "UnitSupport.h"
#include "service/LifecyclePlatform.h"
#include "service/ServiceHost.h"

namespace
{
using unitsupport::StdoutCapture;
using unitsupport::TakeQuitMessage;

const char kNoComponent[] = "Unable to create instance of NTSevice.NTServiceHandler\r\n";
// Long enough for a thread that was started to have posted; the gate is free or absent then.
const DWORD kQuitWaitMs = 5000;
// How long a held gate is watched for a premature WM_QUIT.
const DWORD kHeldGateWatchMs = 300;

// The host as the loop thread sees it: stand-alone messages, this thread as the loop thread
// with a message queue, and no timer armed.
class LifecycleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unitsupport::InitHost();
        g_host.m_bAsService = FALSE;
        g_host.m_hJobGate = NULL;
        g_host.m_nTimerId = 0;
        MSG msg;
        PeekMessageA(&msg, NULL, WM_USER, WM_USER, PM_NOREMOVE);
        g_host.m_dwLoopThreadId = GetCurrentThreadId();
    }
    void TearDown() override
    {
        g_host.DisarmTimer();
        g_host.m_hJobGate = NULL;
        while (TakeQuitMessage(0))
        {
        }
    }
};

enum ControlResponse
{
    StopsTheLoop, // stop pending, then WM_QUIT from a StopWaiter thread
    Ignored,      // nothing changes, nothing is logged
    BadRequest    // "Bad service request", nothing else
};

struct ControlRange
{
    DWORD dwFirst, dwLast;
    ControlResponse response;
};

const ControlRange kControls[] = {
    {0, 0, BadRequest},
    {SERVICE_CONTROL_STOP, SERVICE_CONTROL_STOP, StopsTheLoop},
    {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_SHUTDOWN, Ignored}, // pause, continue, interrogate, shutdown
    {6, 255, BadRequest},
};

TEST_F(LifecycleTest, HandleControlAnswersEveryCode)
{
    for (const ControlRange& range : kControls)
    {
        for (DWORD dwCode = range.dwFirst; dwCode <= range.dwLast; ++dwCode)
        {
            SCOPED_TRACE("control code " + std::to_string(dwCode));
            g_host.m_svcStatus.dwCurrentState = SERVICE_RUNNING;
            SERVICE_STATUS before = g_host.m_svcStatus;

            StdoutCapture capture;
            g_host.HandleControl(dwCode);
            std::string output = capture.Finish();

            switch (range.response)
            {
            case StopsTheLoop:
                EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), g_host.m_svcStatus.dwCurrentState);
                EXPECT_EQ("", output);
                // No gate yet (a stop before the loop created it): the waiter posts at once.
                EXPECT_TRUE(TakeQuitMessage(kQuitWaitMs)) << "no WM_QUIT reached the loop thread";
                break;
            case Ignored:
                EXPECT_EQ(0, memcmp(&before, &g_host.m_svcStatus, sizeof(before)));
                EXPECT_EQ("", output);
                break;
            case BadRequest:
                EXPECT_EQ(0, memcmp(&before, &g_host.m_svcStatus, sizeof(before)));
                EXPECT_EQ("Bad service request\r\n", output);
                break;
            }
        }
    }
    // Only the stop request started a waiter.
    EXPECT_FALSE(TakeQuitMessage(kHeldGateWatchMs));
}

TEST_F(LifecycleTest, StopWaiterPostsQuitOnlyOnceItHasTheGate)
{
    HANDLE hGate = CreateEventA(NULL, FALSE, FALSE, NULL); // held, as by a running job
    ASSERT_NE(nullptr, hGate);
    // The waiter owns the handle it is given and closes it.
    HANDLE hWaitersGate = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hGate, GetCurrentProcess(), &hWaitersGate, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    HANDLE hThread = CreateThread(NULL, 0, StopWaiter, hWaitersGate, 0, NULL);
    ASSERT_NE(nullptr, hThread);

    EXPECT_FALSE(TakeQuitMessage(kHeldGateWatchMs)) << "WM_QUIT while the gate was held";
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(hThread, 0));

    SetEvent(hGate);
    EXPECT_TRUE(TakeQuitMessage(kQuitWaitMs));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hThread, kQuitWaitMs));
    DWORD dwExit = 1;
    GetExitCodeThread(hThread, &dwExit);
    EXPECT_EQ(0u, dwExit);
    // It keeps the gate: no job may start after the stop.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(hGate, 0));

    CloseHandle(hThread);
    CloseHandle(hGate);
}

TEST_F(LifecycleTest, StopRequestWaitsForTheJobGate)
{
    g_host.m_hJobGate = CreateEventA(NULL, FALSE, FALSE, NULL);
    ASSERT_NE(nullptr, g_host.m_hJobGate);
    g_host.m_svcStatus.dwCurrentState = SERVICE_RUNNING;

    g_host.HandleControl(SERVICE_CONTROL_STOP);
    // The handler returns at once, the stop is pending, the loop goes on while the job runs.
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), g_host.m_svcStatus.dwCurrentState);
    EXPECT_FALSE(TakeQuitMessage(kHeldGateWatchMs));

    SetEvent(g_host.m_hJobGate);
    EXPECT_TRUE(TakeQuitMessage(kQuitWaitMs));
    CloseHandle(g_host.m_hJobGate);
}

TEST_F(LifecycleTest, ArmAndDisarmKeepTheTimerIdTrue)
{
    g_host.m_dwPeriodMs = 60000;
    ASSERT_TRUE(g_host.ArmTimer());
    UINT nId = g_host.m_nTimerId;
    EXPECT_NE(0u, nId);

    g_host.DisarmTimer();
    EXPECT_EQ(0u, g_host.m_nTimerId);
    EXPECT_FALSE(KillTimer(NULL, nId)) << "the timer was left running";
    g_host.DisarmTimer();
    EXPECT_EQ(0u, g_host.m_nTimerId);
}

TEST_F(LifecycleTest, AnArmedTimerRunsTheTickOnThisThread)
{
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    g_host.m_hJobGate = CreateEventA(NULL, FALSE, TRUE, NULL);
    g_host.m_dwPeriodMs = 10;
    ASSERT_TRUE(g_host.ArmTimer());

    // The tick is the timer's procedure: dispatching its WM_TIMER runs the job, here without
    // a registered component.
    std::string output;
    {
        StdoutCapture capture;
        DWORD dwStart = GetTickCount();
        MSG msg;
        while (GetTickCount() - dwStart < kQuitWaitMs)
        {
            if (PeekMessageA(&msg, NULL, WM_TIMER, WM_TIMER, PM_REMOVE))
            {
                DispatchMessageA(&msg);
                break;
            }
            MsgWaitForMultipleObjects(0, NULL, FALSE, 50, QS_TIMER);
        }
        g_host.DisarmTimer();
        output = capture.Finish();
    }
    EXPECT_EQ(kNoComponent, output);

    CloseHandle(g_host.m_hJobGate);
    CoUninitialize();
}

struct LongPeriodCase
{
    DWORD dwPeriodMs;
    int nSteps; // timer steps that make up the period
};

TEST_F(LifecycleTest, APeriodBeyondThePlatformCapIsWaitedOutInSteps)
{
    // The platform caps one timer period at USER_TIMER_MAXIMUM (0x7FFFFFFF ms, about 24.8 days).
    const LongPeriodCase cases[] = {
        {60000, 1},
        {USER_TIMER_MAXIMUM, 1},
        {USER_TIMER_MAXIMUM + 1u, 2},
        {4294920000u, 2}, // 71582 minutes, the largest interval
    };
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    g_host.m_hJobGate = CreateEventA(NULL, FALSE, TRUE, NULL);
    for (const LongPeriodCase& c : cases)
    {
        SCOPED_TRACE("period " + std::to_string(c.dwPeriodMs));
        g_host.m_dwPeriodMs = c.dwPeriodMs;
        ASSERT_TRUE(g_host.ArmTimer());
        ULONGLONG ullArmed = static_cast<ULONGLONG>(c.dwPeriodMs) - g_host.m_dwPeriodLeftMs;
        EXPECT_LE(ullArmed, static_cast<ULONGLONG>(USER_TIMER_MAXIMUM));

        for (int nStep = 1; nStep <= c.nSteps; ++nStep)
        {
            SCOPED_TRACE("tick " + std::to_string(nStep));
            EXPECT_NE(0u, g_host.m_nTimerId);
            DWORD dwLeftBefore = g_host.m_dwPeriodLeftMs;
            StdoutCapture capture;
            OnTimerTick(NULL, WM_TIMER, g_host.m_nTimerId, 0);
            std::string output = capture.Finish();
            if (nStep < c.nSteps)
            {
                // Only a step of the period has passed: re-armed, no job.
                EXPECT_EQ("", output);
                ullArmed += dwLeftBefore - g_host.m_dwPeriodLeftMs;
                EXPECT_LE(dwLeftBefore - g_host.m_dwPeriodLeftMs, static_cast<DWORD>(USER_TIMER_MAXIMUM));
            }
            else
            {
                EXPECT_EQ(0u, dwLeftBefore);
                EXPECT_EQ(kNoComponent, output) << "the job runs once the whole period has passed";
            }
        }
        EXPECT_EQ(static_cast<ULONGLONG>(c.dwPeriodMs), ullArmed) << "the steps add up to the period";
        // The tick armed the next full period.
        EXPECT_NE(0u, g_host.m_nTimerId);
        EXPECT_EQ(c.dwPeriodMs - (c.dwPeriodMs < USER_TIMER_MAXIMUM ? c.dwPeriodMs : USER_TIMER_MAXIMUM),
                  g_host.m_dwPeriodLeftMs);
        g_host.DisarmTimer();
    }
    CloseHandle(g_host.m_hJobGate);
    CoUninitialize();
}
// ---------------------------------------------------------------------------------------
// The whole service entry on a thread of its own, with a stand-in control manager that sees
// every status report and delivers stop requests at the moments a case names.

enum StopMoment
{
    NoStop,
    DuringRegistration, // the handler is called before the registration has returned
    AtRunningReport,    // right after running is reported, before the gate exists
    AtStoppedReport     // once stopped has been reported
};

struct FakeManager
{
    StopMoment moments[2] = {NoStop, NoStop};
    bool bNoWaiterThread = false; // the stop's waiting thread cannot be created
    LPHANDLER_FUNCTION pfnHandler = NULL;
    std::vector<SERVICE_STATUS> reports;
    std::vector<HANDLE> waiters; // threads created through the seam, to be joined

    void StopIfAt(StopMoment moment)
    {
        for (StopMoment m : moments)
        {
            if (m == moment && pfnHandler != NULL)
                pfnHandler(SERVICE_CONTROL_STOP);
        }
    }
};

FakeManager* g_manager = nullptr;
const SERVICE_STATUS_HANDLE kFakeStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<INT_PTR>(0x5A5));

SERVICE_STATUS_HANDLE WINAPI FakeRegisterHandler(LPCSTR, LPHANDLER_FUNCTION pfnHandler)
{
    g_manager->pfnHandler = pfnHandler;
    g_manager->StopIfAt(DuringRegistration);
    return kFakeStatusHandle;
}

BOOL WINAPI FakeSetServiceStatus(SERVICE_STATUS_HANDLE hStatus, LPSERVICE_STATUS pStatus)
{
    EXPECT_EQ(kFakeStatusHandle, hStatus);
    g_manager->reports.push_back(*pStatus);
    if (pStatus->dwCurrentState == SERVICE_RUNNING)
        g_manager->StopIfAt(AtRunningReport);
    if (pStatus->dwCurrentState == SERVICE_STOPPED)
        g_manager->StopIfAt(AtStoppedReport);
    return TRUE;
}

HANDLE WINAPI FakeCreateThread(LPSECURITY_ATTRIBUTES pAttributes, SIZE_T cbStack, LPTHREAD_START_ROUTINE pfnStart,
                               LPVOID pvParameter, DWORD dwFlags, LPDWORD pdwThreadId)
{
    if (g_manager->bNoWaiterThread)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    HANDLE hThread = CreateThread(pAttributes, cbStack, pfnStart, pvParameter, dwFlags, pdwThreadId);
    HANDLE hKept = NULL;
    if (hThread != NULL &&
        DuplicateHandle(GetCurrentProcess(), hThread, GetCurrentProcess(), &hKept, 0, FALSE, DUPLICATE_SAME_ACCESS))
        g_manager->waiters.push_back(hKept);
    return hThread;
}

DWORD WINAPI ServiceThread(LPVOID)
{
    char* argv[] = {g_host.m_szName, NULL};
    g_host.ServiceEntry(1, argv);
    return 0;
}

// The order in which the states may follow one another.
int StateRank(DWORD dwState)
{
    switch (dwState)
    {
    case SERVICE_START_PENDING: return 1;
    case SERVICE_RUNNING: return 2;
    case SERVICE_STOP_PENDING: return 3;
    case SERVICE_STOPPED: return 4;
    }
    return 0;
}

class ServiceEntryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = g_lifecyclePlatform;
        g_lifecyclePlatform.pfnRegisterServiceCtrlHandlerA = FakeRegisterHandler;
        g_lifecyclePlatform.pfnSetServiceStatus = FakeSetServiceStatus;
        g_lifecyclePlatform.pfnCreateThread = FakeCreateThread;
    }
    void TearDown() override
    {
        g_lifecyclePlatform = m_saved;
        g_manager = nullptr;
    }

    // Runs the service entry on a new thread until it returns (bounded). pfnDispatcher, when
    // given, plays the dispatcher on this thread while the service thread runs.
    void RunServiceEntry(FakeManager& manager, void (*pfnDispatcher)(FakeManager&) = nullptr)
    {
        const DWORD kEntryLimitMs = 20000;
        unitsupport::InitHost();
        g_manager = &manager;
        HANDLE hThread = CreateThread(NULL, 0, ServiceThread, NULL, 0, NULL);
        ASSERT_NE(nullptr, hThread);
        if (pfnDispatcher != nullptr)
            pfnDispatcher(manager);
        DWORD dwWait = WaitForSingleObject(hThread, kEntryLimitMs);
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), dwWait) << "the stop was lost: the service entry never returned";
        if (dwWait != WAIT_OBJECT_0)
        {
            PostThreadMessageA(g_host.m_dwLoopThreadId, WM_QUIT, 0, 0);
            WaitForSingleObject(hThread, kEntryLimitMs);
        }
        CloseHandle(hThread);
        JoinWaiters(manager);
    }

    // A second stop's waiter waits for ever on the gate the first one took; free it so that
    // the waiter ends and the next case finds the gate as new.
    static void JoinWaiters(FakeManager& manager)
    {
        for (HANDLE hWaiter : manager.waiters)
        {
            for (int i = 0; i < 100 && WaitForSingleObject(hWaiter, 0) == WAIT_TIMEOUT; ++i)
            {
                HANDLE hGate = OpenEventA(EVENT_MODIFY_STATE, FALSE, "ObjectRunning");
                if (hGate != NULL)
                {
                    SetEvent(hGate);
                    CloseHandle(hGate);
                }
                WaitForSingleObject(hWaiter, 50);
            }
            EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hWaiter, 0)) << "a waiter never ended";
            CloseHandle(hWaiter);
        }
        manager.waiters.clear();
    }

    // Every report carries the whole record as the service keeps it; the states only go
    // forward and the last one is stopped.
    static void ExpectReportsInOrder(const FakeManager& manager, const std::vector<DWORD>* pExpectedStates)
    {
        std::vector<DWORD> states;
        for (const SERVICE_STATUS& status : manager.reports)
        {
            states.push_back(status.dwCurrentState);
            EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), status.dwServiceType);
            EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP), status.dwControlsAccepted);
            EXPECT_EQ(0u, status.dwWin32ExitCode);
            EXPECT_EQ(0u, status.dwServiceSpecificExitCode);
            EXPECT_EQ(0u, status.dwCheckPoint);
            EXPECT_EQ(0u, status.dwWaitHint);
        }
        std::string text = ::testing::PrintToString(states);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), states.back()) << text;
        for (size_t i = 1; i < states.size(); ++i)
            EXPECT_LE(StateRank(states[i - 1]), StateRank(states[i])) << "out of order: " << text;
        if (pExpectedStates != nullptr)
        {
            EXPECT_EQ(*pExpectedStates, states);
        }
    }

    LifecyclePlatform m_saved;
};

struct StopCase
{
    const char* name;
    StopMoment moments[2];
    std::vector<DWORD> states;
};

TEST_F(ServiceEntryTest, AStopAtAnyMomentEndsInStoppedWithTheReportsInOrder)
{
    const DWORD kStart = SERVICE_START_PENDING, kRunning = SERVICE_RUNNING, kStopPending = SERVICE_STOP_PENDING,
                kStopped = SERVICE_STOPPED;
    const StopCase cases[] = {
        // The stop's own report finds no handle yet; it goes out with the entry's first one.
        {"while start pending, before the registration returned", {DuringRegistration, NoStop},
         {kStopPending, kStopPending, kStopped}},
        {"between the running report and the gate's creation", {AtRunningReport, NoStop},
         {kStart, kRunning, kStopPending, kStopped}},
        {"twice", {AtRunningReport, AtRunningReport}, {kStart, kRunning, kStopPending, kStopPending, kStopped}},
        // Nothing is reported after stopped.
        {"once more after the stopped report", {AtRunningReport, AtStoppedReport},
         {kStart, kRunning, kStopPending, kStopped}},
    };
    for (bool bNoWaiterThread : {false, true})
    {
        for (const StopCase& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (bNoWaiterThread ? ", no thread for the wait" : ""));
            FakeManager manager;
            manager.moments[0] = c.moments[0];
            manager.moments[1] = c.moments[1];
            manager.bNoWaiterThread = bNoWaiterThread;
            RunServiceEntry(manager);
            ExpectReportsInOrder(manager, &c.states);
            EXPECT_EQ(nullptr, g_host.m_hJobGate) << "the gate was left open";
        }
    }
}

// The dispatcher's stops come from another thread at moments nobody chooses: while the entry
// starts, while the loop runs, while it closes the gate. Whatever the moment, the service
// stops and its reports stay in order.
TEST_F(ServiceEntryTest, StopsFromTheDispatcherThreadAtRandomMomentsEndInStopped)
{
    const int kRounds = 60;
    srand(GetTickCount());
    for (int nRound = 0; nRound < kRounds; ++nRound)
    {
        SCOPED_TRACE("round " + std::to_string(nRound));
        FakeManager manager;
        manager.bNoWaiterThread = nRound % 3 == 2;
        RunServiceEntry(manager, [](FakeManager&) {
            for (int nStop = 0; nStop < 2; ++nStop)
            {
                Sleep(static_cast<DWORD>(rand() % 4));
                for (volatile int nSpin = rand() % 20000; nSpin > 0; --nSpin)
                {
                }
                // Only once registered can the dispatcher deliver anything.
                if (g_manager->pfnHandler != NULL)
                    g_manager->pfnHandler(SERVICE_CONTROL_STOP);
                else
                    --nStop;
            }
        });
        ExpectReportsInOrder(manager, nullptr);
        if (HasFailure())
            break;
    }
}
} // namespace
