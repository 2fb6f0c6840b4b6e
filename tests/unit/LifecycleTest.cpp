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
#include "support/Expected.h"
#include "support/Holders.h"
#include "support/StatusRecordCheck.h"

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

// The stop requests post WM_QUIT to this thread: none is left for the next test. The loop's
// end is an event of the test's, as the loop has one while it runs.
class LifecycleTest : public LoopThreadTest
{
protected:
    void SetUp() override
    {
        LoopThreadTest::SetUp();
        g_host.m_hLoopEnded = m_loopEnded.Get();
    }
    void TearDown() override
    {
        LoopThreadTest::TearDown();
        g_host.m_hLoopEnded = NULL;
        while (TakeQuitMessage(0))
        {
        }
    }

    CKernelHandle m_loopEnded{CreateEventA(NULL, TRUE, FALSE, NULL)};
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

// Starts StopWaiter with a handle of its own to the gate, as a stop request does.
HANDLE StartWaiter(HANDLE hGate)
{
    HANDLE hWaitersGate = NULL;
    if (!DuplicateHandle(GetCurrentProcess(), hGate, GetCurrentProcess(), &hWaitersGate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return NULL;
    return CreateThread(NULL, 0, StopWaiter, hWaitersGate, 0, NULL);
}

// A stop's waiter started on a gate that something else holds, as a running job does.
struct WaiterOnHeldGate
{
    WaiterOnHeldGate() : gate(CreateEventA(NULL, FALSE, FALSE, NULL))
    {
        g_host.m_eStopStage = StopWaiting;
        if (gate.IsValid())
            thread.Attach(StartWaiter(gate.Get()));
    }
    CKernelHandle gate;
    CKernelHandle thread; // not valid when it could not be started
};

TEST_F(LifecycleTest, StopWaiterPostsQuitOnlyOnceItHasTheGate)
{
    WaiterOnHeldGate waiter;
    ASSERT_TRUE(waiter.thread.IsValid());
    const CKernelHandle& gate = waiter.gate;
    const CKernelHandle& thread = waiter.thread;

    EXPECT_FALSE(TakeQuitMessage(kHeldGateWatchMs)) << "WM_QUIT while the gate was held";
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread.Get(), 0));

    SetEvent(gate.Get());
    EXPECT_TRUE(TakeQuitMessage(kQuitWaitMs));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread.Get(), kQuitWaitMs));
    EXPECT_EQ(StopGateTaken, g_host.m_eStopStage);
    // It keeps the gate: no job may start after the stop, until the loop's end gives it back.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(gate.Get(), 0));
}

// A waiter still waiting when the loop ends (here another holder keeps the gate) stops waiting
// and posts nothing; the gate it never had stays with that holder.
TEST_F(LifecycleTest, StopWaiterEndsWithTheLoopWithoutTheGate)
{
    WaiterOnHeldGate waiter;
    ASSERT_TRUE(waiter.thread.IsValid());
    const CKernelHandle& gate = waiter.gate;
    const CKernelHandle& thread = waiter.thread;
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread.Get(), kHeldGateWatchMs));

    {
        CSlimLockExclusive lock(g_host.m_lock);
        g_host.m_bLoopEnded = TRUE;
        SetEvent(g_host.m_hLoopEnded);
    }
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread.Get(), kQuitWaitMs));
    EXPECT_FALSE(TakeQuitMessage(0));
    EXPECT_EQ(StopWaiting, g_host.m_eStopStage);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(gate.Get(), 0)) << "the waiter set a gate it never had";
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
    ASSERT_NE(nullptr, g_host.m_hStopWaiter);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(g_host.m_hStopWaiter, kQuitWaitMs));
    EXPECT_EQ(StopGateTaken, g_host.m_eStopStage);
    CloseHandle(g_host.m_hStopWaiter);
    g_host.m_hStopWaiter = NULL;
    CloseHandle(g_host.m_hJobGate);
}

// The loop ends while a waiter's wait is returning with the gate: the waiter finds the loop
// over and sets the gate again, since nothing in this process will.
TEST_F(LifecycleTest, AGateTakenAsTheLoopEndsIsGivenBack)
{
    WaiterOnHeldGate waiter;
    ASSERT_TRUE(waiter.thread.IsValid());
    const CKernelHandle& gate = waiter.gate;
    const CKernelHandle& thread = waiter.thread;
    {
        CSlimLockExclusive lock(g_host.m_lock);
        g_host.m_bLoopEnded = TRUE;
        SetEvent(gate.Get());
        // Let the waiter take it and block on the lock.
        Sleep(kHeldGateWatchMs);
    }
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread.Get(), kQuitWaitMs));
    EXPECT_FALSE(TakeQuitMessage(0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(gate.Get(), 0)) << "the gate stayed taken";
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
} // namespace
