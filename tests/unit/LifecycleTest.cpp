#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "FakeLifecyclePlatform.h"
#include "LoopThreadTest.h"
#include "UnitSupport.h"
#include "service/ServiceHost.h"
#include "support/EventLog.h"
#include "support/Expected.h"
#include "support/Holders.h"
#include "support/StatusRecordCheck.h"
#include "support/WineTrace.h"

namespace
{
using unitsupport::StdoutCapture;

// Long enough for a thread that was started to have posted; the gate is free or absent then.
const DWORD kQuitWaitMs = 5000;
// How long a held gate is watched for a premature WM_QUIT.
const DWORD kHeldGateWatchMs = 300;

// Removes a WM_QUIT waiting in the calling thread's queue, waiting at most dwTimeoutMs.
bool TakeQuitMessage(DWORD dwTimeoutMs)
{
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        MSG msg;
        if (PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE))
            return true;
        DWORD dwElapsed = GetTickCount() - dwStart;
        if (dwElapsed >= dwTimeoutMs)
            return false;
        MsgWaitForMultipleObjects(0, NULL, FALSE, dwTimeoutMs - dwElapsed, QS_POSTMESSAGE);
    }
}

// The stop requests post WM_QUIT to this thread: none is left for the next test.
class LifecycleTest : public LoopThreadTest
{
protected:
    void TearDown() override
    {
        LoopThreadTest::TearDown();
        g_host.m_hStopWaiter = NULL;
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
                EXPECT_EQ(expect::Line(expect::kBadServiceRequest), output);
                break;
            }
        }
    }
    // Only the stop request started a waiter.
    EXPECT_FALSE(TakeQuitMessage(kHeldGateWatchMs));
}

// Wakes a waiter's alertable wait, as the host's own wake-up does.
void CALLBACK WakeWaiter(ULONG_PTR) {}

// The stop's waiter as the loop runs it, started by this thread, the loop thread, on a gate
// that something else holds, as a running job does. The loop's end (the loop stage set, the
// waiter woken) is the test's; the waiter is gone when this is.
struct WaiterOnHeldGate
{
    explicit WaiterOnHeldGate(StopStage eStage) : gate(CreateEventA(NULL, FALSE, FALSE, NULL))
    {
        g_host.m_hJobGate = gate.Get();
        g_host.m_eStopStage = eStage;
        g_host.m_eLoopStage = LoopRuns;
        thread.Attach(g_host.StartStopWaiter());
        g_host.m_hStopWaiter = thread.Get();
    }
    ~WaiterOnHeldGate() { EndLoop(); }
    // The loop's end, as far as the waiter is concerned; true when the waiter has ended.
    bool EndLoop()
    {
        if (!thread.IsValid())
            return true;
        {
            CSlimLockExclusive lock(g_host.m_lock);
            g_host.m_eLoopStage = LoopEnded;
        }
        QueueUserAPC(WakeWaiter, thread.Get(), 0);
        return WaitForSingleObject(thread.Get(), kQuitWaitMs) == WAIT_OBJECT_0;
    }
    CKernelHandle gate;
    CKernelHandle thread; // not valid when it could not be started
};

TEST_F(LifecycleTest, StopWaiterPostsQuitOnlyOnceItHasTheGate)
{
    WaiterOnHeldGate waiter(StopWaiterWaits);
    ASSERT_TRUE(waiter.thread.IsValid());
    const CKernelHandle& gate = waiter.gate;

    EXPECT_FALSE(TakeQuitMessage(kHeldGateWatchMs)) << "WM_QUIT while the gate was held";
    SetEvent(gate.Get());
    EXPECT_TRUE(TakeQuitMessage(kQuitWaitMs));
    EXPECT_EQ(StopGateTaken, g_host.m_eStopStage);
    // It keeps the gate: no job may start after the stop, until the loop's end gives it back.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(gate.Get(), 0));
    EXPECT_TRUE(waiter.EndLoop());
}

// A waiter still waiting when the loop ends (here another holder keeps the gate) stops waiting
// and posts nothing; the gate it never had stays with that holder.
TEST_F(LifecycleTest, StopWaiterEndsWithTheLoopWithoutTheGate)
{
    WaiterOnHeldGate waiter(StopWaiterWaits);
    ASSERT_TRUE(waiter.thread.IsValid());
    const CKernelHandle& gate = waiter.gate;
    const CKernelHandle& thread = waiter.thread;
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread.Get(), kHeldGateWatchMs));

    HANDLE hWaiter = NULL;
    {
        CSlimLockExclusive lock(g_host.m_lock);
        hWaiter = g_host.EndLoopLocked();
    }
    EXPECT_EQ(thread.Get(), hWaiter) << "the loop's end must wait for a waiter that may take the gate";
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread.Get(), kQuitWaitMs));
    EXPECT_FALSE(TakeQuitMessage(0));
    EXPECT_EQ(StopWaiterWaits, g_host.m_eStopStage);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(gate.Get(), 0)) << "the waiter set a gate it never had";
}

TEST_F(LifecycleTest, StopRequestWaitsForTheJobGate)
{
    WaiterOnHeldGate waiter(StopNone);
    ASSERT_TRUE(waiter.thread.IsValid());
    g_host.m_svcStatus.dwCurrentState = SERVICE_RUNNING;

    g_host.HandleControl(SERVICE_CONTROL_STOP);
    // The handler returns at once, the stop is pending, the loop goes on while the job runs.
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), g_host.m_svcStatus.dwCurrentState);
    EXPECT_EQ(StopWaiterWaits, g_host.m_eStopStage);
    EXPECT_FALSE(TakeQuitMessage(kHeldGateWatchMs));

    SetEvent(waiter.gate.Get());
    EXPECT_TRUE(TakeQuitMessage(kQuitWaitMs));
    EXPECT_EQ(StopGateTaken, g_host.m_eStopStage);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(waiter.gate.Get(), 0)) << "the stop let go";
    // Nothing is left to wait for: the loop's end needs no waiter, and gives the gate back.
    HANDLE hWaiter = NULL;
    {
        CSlimLockExclusive lock(g_host.m_lock);
        hWaiter = g_host.EndLoopLocked();
    }
    EXPECT_EQ(nullptr, hWaiter);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(waiter.gate.Get(), 0)) << "the gate stayed taken";
}

// A free gate is the stop's at once, in the handler, with no thread to wake.
TEST_F(LifecycleTest, AStopTakesAFreeGateAtOnce)
{
    CKernelHandle gate(CreateEventA(NULL, FALSE, TRUE, NULL));
    g_host.m_hJobGate = gate.Get();
    g_host.m_svcStatus.dwCurrentState = SERVICE_RUNNING;

    g_host.HandleControl(SERVICE_CONTROL_STOP);
    EXPECT_EQ(StopGateTaken, g_host.m_eStopStage);
    EXPECT_TRUE(TakeQuitMessage(0)) << "the loop thread was not woken";
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(gate.Get(), 0));
}

// The loop ends while a waiter's wait is returning with the gate: the waiter finds the loop
// over and sets the gate again, since nothing in this process will.
TEST_F(LifecycleTest, AGateTakenAsTheLoopEndsIsGivenBack)
{
    WaiterOnHeldGate waiter(StopWaiterWaits);
    ASSERT_TRUE(waiter.thread.IsValid());
    const CKernelHandle& gate = waiter.gate;
    const CKernelHandle& thread = waiter.thread;
    // Let the waiter start to wait for the gate.
    Sleep(kHeldGateWatchMs);
    {
        CSlimLockExclusive lock(g_host.m_lock);
        g_host.m_eLoopStage = LoopEnded;
        SetEvent(gate.Get());
        // Let the waiter take it and block on the lock.
        Sleep(kHeldGateWatchMs);
    }
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread.Get(), kQuitWaitMs));
    EXPECT_FALSE(TakeQuitMessage(0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(gate.Get(), 0)) << "the gate stayed taken";
}

// A waiter whose wait fails (here on a gate handle that is no handle) gives up, and says so: a
// later stop that finds the gate held waits on the loop thread instead of waking a thread that
// is gone.
TEST_F(LifecycleTest, AStopAfterTheWaiterGaveUpWaitsOnTheLoopThread)
{
    WaiterOnHeldGate waiter(StopNone);
    ASSERT_TRUE(waiter.thread.IsValid());
    HANDLE hNoHandle = CreateEventA(NULL, FALSE, FALSE, NULL);
    CloseHandle(hNoHandle);
    {
        CSlimLockExclusive lock(g_host.m_lock);
        g_host.m_hJobGate = hNoHandle;
        g_host.m_eStopStage = StopWaiterWaits;
    }
    QueueUserAPC(WakeWaiter, waiter.thread.Get(), 0);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(waiter.thread.Get(), kQuitWaitMs))
        << "the waiter did not give up";
    EXPECT_TRUE(TakeQuitMessage(kQuitWaitMs)) << "the stop that waited was not ended";
    EXPECT_EQ(StopNoGate, g_host.m_eStopStage);

    // The same loop, a new stop, the gate held by a job.
    g_host.m_hJobGate = waiter.gate.Get();
    g_host.m_eStopStage = StopNone;
    g_host.m_svcStatus.dwCurrentState = SERVICE_RUNNING;
    g_host.HandleControl(SERVICE_CONTROL_STOP);
    EXPECT_EQ(StopLoopThreadWaits, g_host.m_eStopStage);
    MSG msg;
    EXPECT_TRUE(PeekMessageA(&msg, NULL, WM_NULL, WM_NULL, PM_REMOVE)) << "the loop thread was not woken";
}

// ---------------------------------------------------------------------------------------
// The whole service entry on a thread of its own, with a stand-in control manager that sees
// every status report and delivers stop requests at the moments a case names.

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

// Every report carries the whole record as the service keeps it; the states only go forward
// and the last one is stopped.
void ExpectReportsInOrder(const char* pszFile, int nLine, const FakeLifecyclePlatform& fake,
                          const std::vector<DWORD>* pExpectedStates)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "status reports");
    for (const SERVICE_STATUS& status : fake.reports)
        EXPECT_STATUS_RECORD(status, status.dwCurrentState);
    std::vector<DWORD> states = fake.States();
    std::string text = ::testing::PrintToString(states);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), states.back()) << text;
    for (size_t i = 1; i < states.size(); ++i)
        EXPECT_LE(StateRank(states[i - 1]), StateRank(states[i])) << "out of order: " << text;
    if (pExpectedStates != nullptr)
    {
        // A repeated state counts once: a second stop says stop pending again only if the
        // service has not stopped by the time the dispatcher delivers it.
        states.erase(std::unique(states.begin(), states.end()), states.end());
        EXPECT_EQ(*pExpectedStates, states);
    }
}
#define EXPECT_REPORTS_IN_ORDER(fake, pExpectedStates) ExpectReportsInOrder(__FILE__, __LINE__, fake, pExpectedStates)

// Runs the service entry on a new thread until it returns (bounded), with the fake in place.
// dispatcher, when given, plays the dispatcher on this thread while the service thread runs.
void RunServiceEntry(FakeLifecyclePlatform& fake,
                     const std::function<void(FakeLifecyclePlatform&)>& dispatcher = nullptr)
{
    const DWORD kEntryLimitMs = 20000;
    unitsupport::InitHost();
    HANDLE hThread = CreateThread(NULL, 0, ServiceThread, NULL, 0, NULL);
    ASSERT_NE(nullptr, hThread);
    if (dispatcher)
        dispatcher(fake);
    EXPECT_TRUE(unitsupport::JoinLoopThread(hThread, kEntryLimitMs))
        << "the stop was lost: the service entry never returned";
    CloseHandle(hThread);
    EXPECT_TRUE(fake.JoinWaiters()) << "a waiter or the dispatcher never ended";
}

struct StopCase
{
    const char* name;
    StopMoment moments[2];
    std::vector<DWORD> states;
};

TEST(ServiceEntryTest, AStopAtAnyMomentEndsInStoppedWithTheReportsInOrder)
{
    const DWORD kStart = SERVICE_START_PENDING, kRunning = SERVICE_RUNNING, kStopPending = SERVICE_STOP_PENDING,
                kStopped = SERVICE_STOPPED;
    const StopCase cases[] = {
        // The stop's own report finds no handle yet; it goes out with the entry's first one.
        {"while start pending, before the registration returned", {DuringRegistration, NoStop},
         {kStopPending, kStopped}},
        {"once running has been reported", {AtRunningReport, NoStop}, {kStart, kRunning, kStopPending, kStopped}},
        {"twice", {AtRunningReport, AtRunningReport}, {kStart, kRunning, kStopPending, kStopped}},
        // Nothing is reported after stopped.
        {"once more after the stopped report", {AtRunningReport, AtStoppedReport},
         {kStart, kRunning, kStopPending, kStopped}},
    };
    for (bool bNoWaiterThread : {false, true})
    {
        for (const StopCase& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (bNoWaiterThread ? ", no thread for the wait" : ""));
            FakeLifecyclePlatform fake;
            fake.moments[0] = c.moments[0];
            fake.moments[1] = c.moments[1];
            fake.bNoWaiterThread = bNoWaiterThread;
            RunServiceEntry(fake);
            EXPECT_REPORTS_IN_ORDER(fake, &c.states);
            EXPECT_EQ(nullptr, g_host.m_hJobGate) << "the gate was left open";
        }
    }
}

// The dispatcher's stops come from another thread at moments nobody chooses: while the entry
// starts, while the loop runs, while it closes the gate. Whatever the moment, the service
// stops and its reports stay in order. The moments come from GoogleTest's random seed, which
// the trace names: --gtest_random_seed=N replays a failing run's rounds.
TEST(ServiceEntryTest, StopsFromTheDispatcherThreadAtRandomMomentsEndInStopped)
{
    const int kRounds = 60;
    const int nSeed = ::testing::UnitTest::GetInstance()->random_seed();
    for (int nRound = 0; nRound < kRounds; ++nRound)
    {
        SCOPED_TRACE("round " + std::to_string(nRound) + " of --gtest_random_seed=" + std::to_string(nSeed));
        // A generator of each round's own, so that one round replays without the others.
        std::minstd_rand random(static_cast<std::minstd_rand::result_type>(nSeed) * kRounds + nRound);
        FakeLifecyclePlatform fake;
        fake.bNoWaiterThread = nRound % 3 == 2;
        RunServiceEntry(fake, [&random](FakeLifecyclePlatform& dispatcher) {
            for (int nStop = 0; nStop < 2; ++nStop)
            {
                Sleep(static_cast<DWORD>(random() % 4));
                for (volatile int nSpin = static_cast<int>(random() % 20000); nSpin > 0; --nSpin)
                {
                }
                // Only once registered can the dispatcher deliver anything.
                if (dispatcher.pfnHandler != NULL)
                    dispatcher.pfnHandler(SERVICE_CONTROL_STOP);
                else
                    --nStop;
            }
        });
        EXPECT_REPORTS_IN_ORDER(fake, nullptr);
        if (HasFailure())
            break;
    }
}
// Waits (bounded) until the loop has published its gate, so that its pump runs.
bool WaitForLoopGate()
{
    const DWORD kPollMs = 10;
    const DWORD kLimitMs = 10000;
    for (DWORD dwWaitedMs = 0; dwWaitedMs < kLimitMs; dwWaitedMs += kPollMs)
    {
        {
            CSlimLockExclusive lock(g_host.m_lock);
            if (g_host.m_hJobGate != NULL)
                return true;
        }
        Sleep(kPollMs);
    }
    return false;
}

// Under the control manager only a stop ends the loop: a WM_QUIT that a component or another
// program posts to the loop thread is dropped, logged the first time, and the service runs on
// until a stop is asked for, which then ends it as always.
TEST(ServiceEntryTest, AWmQuitNobodyAskedForLeavesTheServiceRunningUntilAStop)
{
    const DWORD kWatchMs = 300;
    const size_t nMark = testsupport::TraceMark();
    FakeLifecyclePlatform fake;
    bool bRanOn = false;
    RunServiceEntry(fake, [&bRanOn](FakeLifecyclePlatform& dispatcher) {
        if (!WaitForLoopGate())
            return;
        for (int nQuit = 0; nQuit < 2; ++nQuit)
        {
            PostThreadMessageA(g_host.m_dwLoopThreadId, WM_QUIT, 0, 0);
            Sleep(kWatchMs);
        }
        {
            CSlimLockExclusive lock(g_host.m_lock);
            bRanOn = g_host.m_svcStatus.dwCurrentState == SERVICE_RUNNING && g_host.m_hJobGate != NULL;
        }
        dispatcher.pfnHandler(SERVICE_CONTROL_STOP);
    });
    EXPECT_TRUE(bRanOn) << "a WM_QUIT ended the service's loop";
    const std::vector<DWORD> states = {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                       SERVICE_STOPPED};
    EXPECT_REPORTS_IN_ORDER(fake, &states);
    std::vector<std::string> messages = testsupport::EventMessages(nMark);
    ASSERT_FALSE(messages.empty());
    messages.erase(messages.begin()); // the start message
    EXPECT_EQ((std::vector<std::string>{expect::kQuitIgnored, expect::kServiceStopped}), messages);
}

DWORD WINAPI StandAloneLoopThread(LPVOID)
{
    g_host.BindLoopThread();
    g_host.RunLoop();
    return 0;
}

struct LoopTwiceThread
{
    CKernelHandle loopEnded{CreateEventA(NULL, TRUE, FALSE, NULL)};
    CKernelHandle mayEnd{CreateEventA(NULL, TRUE, FALSE, NULL)};
    CKernelHandle thread;
};

// Runs one loop, says so, and lives on until it may end.
DWORD WINAPI LoopThenLiveOn(LPVOID pv)
{
    LoopTwiceThread* pThread = static_cast<LoopTwiceThread*>(pv);
    g_host.BindLoopThread();
    g_host.RunLoop();
    SetEvent(pThread->loopEnded.Get());
    WaitForSingleObject(pThread->mayEnd.Get(), INFINITE);
    return 0;
}

// The loop run twice in one process (as the tests run it), each on a thread of its own, the
// first thread ending only after the second loop has started: every loop's waiter is gone with
// its loop, so none takes that thread's end for the loss of the loop thread (a fault's end).
TEST(StandAloneLoopTest, ALoopRunTwiceOutlivesTheFirstLoopsThread)
{
    const DWORD kEndsWithinMs = 5000;
    const DWORD kWatchMs = 500;
    unitsupport::InitHost();
    g_host.m_bAsService = FALSE;
    g_host.m_dwPeriodMs = kMsPerMinute;
    FakeLifecyclePlatform fake;
    StdoutCapture capture;
    LoopTwiceThread loops[2];
    for (LoopTwiceThread& loop : loops)
    {
        loop.thread.Attach(CreateThread(NULL, 0, LoopThenLiveOn, &loop, 0, NULL));
        ASSERT_TRUE(loop.thread.IsValid());
        ASSERT_TRUE(WaitForLoopGate());
        if (&loop == &loops[1])
            break;
        PostThreadMessageA(g_host.m_dwLoopThreadId, WM_QUIT, 0, 0);
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(loop.loopEnded.Get(), kEndsWithinMs));
    }
    SetEvent(loops[0].mayEnd.Get());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(loops[0].thread.Get(), kEndsWithinMs));
    Sleep(kWatchMs);
    EXPECT_FALSE(fake.bProcessEnded) << "the first loop's end was taken for a lost loop thread";

    PostThreadMessageA(g_host.m_dwLoopThreadId, WM_QUIT, 0, 0);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(loops[1].loopEnded.Get(), kEndsWithinMs));
    SetEvent(loops[1].mayEnd.Get());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(loops[1].thread.Get(), kEndsWithinMs));
    EXPECT_TRUE(fake.JoinWaiters()) << "a waiter outlived its loop";
    EXPECT_FALSE(fake.bProcessEnded);
    EXPECT_EQ(expect::Line(expect::StartMessage(1)) + expect::Line(expect::StartMessage(1)), capture.Finish());
}

// Stand-alone, WM_QUIT is how a plain process is told to end: it ends the run, with nothing
// logged but the start message.
TEST(StandAloneLoopTest, AWmQuitEndsTheRun)
{
    const DWORD kEndsWithinMs = 5000;
    unitsupport::InitHost();
    g_host.m_bAsService = FALSE;
    g_host.m_dwPeriodMs = kMsPerMinute;
    StdoutCapture capture;
    CKernelHandle loop(CreateThread(NULL, 0, StandAloneLoopThread, NULL, 0, NULL));
    ASSERT_TRUE(loop.IsValid());
    ASSERT_TRUE(WaitForLoopGate());
    PostThreadMessageA(g_host.m_dwLoopThreadId, WM_QUIT, 0, 0);
    EXPECT_TRUE(unitsupport::JoinLoopThread(loop.Get(), kEndsWithinMs)) << "the WM_QUIT did not end the run";
    EXPECT_EQ(expect::Line(expect::StartMessage(1)), capture.Finish());
    EXPECT_EQ(nullptr, g_host.m_hJobGate);
}

// Neither Windows nor Wine reserves less than asked, but Wine reserves at least 1 MB for any
// thread, so only the request can be checked: the waiter, which only waits, asks for 64 KiB.
TEST(ServiceEntryTest, TheWaiterIsStartedThroughTheSeamWithASmallStackReservation)
{
    const SIZE_T kWaiterStackBytes = 64 * 1024;
    FakeLifecyclePlatform fake;
    fake.moments[0] = AtRunningReport;
    RunServiceEntry(fake);
    ASSERT_EQ(1u, fake.threadStacks.size()) << "the loop starts one thread, and the stop none";
    EXPECT_EQ(kWaiterStackBytes, fake.threadStacks[0].first);
    EXPECT_NE(0u, fake.threadStacks[0].second & STACK_SIZE_PARAM_IS_A_RESERVATION);
}

// ---------------------------------------------------------------------------------------
// The end of a process that a fault cuts short, with the stand-in ending only the thread that
// ends it: a stop before it, or while it ends, is answered with stopped and 1067, and nothing
// is reported after that. End to end the moment while the process ends cannot be had.

// The control handler, as the dispatcher calls it.
void WINAPI DispatchControl(DWORD dwControl)
{
    g_host.HandleControl(dwControl);
}

DWORD WINAPI FaultEndThread(LPVOID)
{
    g_host.EndCutShort(TickAfterRun);
    return 0;
}

// "<state> <exit code>" of each report.
std::vector<std::string> ReportTexts(const FakeLifecyclePlatform& fake)
{
    std::vector<std::string> texts;
    for (const SERVICE_STATUS& status : fake.reports)
        texts.push_back(std::to_string(status.dwCurrentState) + " " + std::to_string(status.dwWin32ExitCode));
    return texts;
}

struct FaultEndCase
{
    const char* name;
    bool bStopBefore;
    StopMoment moment;
    std::vector<std::string> reports;
};

TEST_F(LifecycleTest, AStopBeforeOrWhileAFaultEndsTheProcessIsAnsweredWithStoppedAnd1067)
{
    const std::string kStopPending = std::to_string(SERVICE_STOP_PENDING) + " 0";
    const std::string kStoppedWithError = std::to_string(SERVICE_STOPPED) + " " + std::to_string(kTickCutShortExitCode);
    const FaultEndCase cases[] = {
        // The control manager then counts a failure, and restarts the service.
        {"no stop", false, NoStop, {}},
        {"a stop before the fault", true, NoStop, {kStopPending, kStoppedWithError}},
        {"a stop while the process ends", false, AtProcessEnd, {kStopPending, kStoppedWithError}},
        {"a stop before, and one more while it ends", true, AtProcessEnd, {kStopPending, kStoppedWithError}},
    };
    for (const FaultEndCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        unitsupport::InitHostOnLoopThread();
        FakeLifecyclePlatform fake;
        fake.pfnHandler = DispatchControl;
        fake.moments[0] = c.moment;
        CKernelHandle gate(CreateEventA(NULL, FALSE, TRUE, NULL));
        g_host.m_hJobGate = gate.Get();
        g_host.m_hStatus = kFakeStatusHandle;
        g_host.m_svcStatus.dwCurrentState = SERVICE_RUNNING;
        if (c.bStopBefore)
            g_host.HandleControl(SERVICE_CONTROL_STOP);

        StdoutCapture capture;
        CKernelHandle thread(CreateThread(NULL, 0, FaultEndThread, NULL, 0, NULL));
        ASSERT_TRUE(thread.IsValid());
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread.Get(), kQuitWaitMs));
        std::string output = capture.Finish();

        EXPECT_TRUE(fake.bProcessEnded);
        EXPECT_EQ(kTickCutShortExitCode, fake.uProcessExitCode);
        EXPECT_EQ(c.reports, ReportTexts(fake));
        EXPECT_EQ(expect::Line(expect::kRunFailed), output);
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(gate.Get(), 0)) << "the gate was not given back";
        EXPECT_TRUE(fake.JoinWaiters());
        g_host.m_hStatus = NULL;
        g_host.m_hJobGate = NULL;
        while (TakeQuitMessage(0))
        {
        }
    }
}
} // namespace
