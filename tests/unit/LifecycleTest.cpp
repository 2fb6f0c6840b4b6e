#include <gtest/gtest.h>

#include <string.h>

#include "UnitSupport.h"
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
    HANDLE hThread = CreateThread(NULL, 0, StopWaiter, hGate, 0, NULL);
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
} // namespace
