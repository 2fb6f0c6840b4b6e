#include <gtest/gtest.h>

#include <string>

#include "LoopThreadTest.h"
#include "UnitSupport.h"
#include "service/ServiceHost.h"
#include "support/Expected.h"

// The job timer on the loop thread: armed and disarmed, its tick dispatched as the loop
// dispatches it, and a period longer than one timer may wait.

namespace
{
using unitsupport::StdoutCapture;

const std::string kNoComponent = expect::Line(expect::kCreateFailed);
// How long a test waits for a 10 ms timer's first WM_TIMER.
const DWORD kTimerWaitMs = 5000;

class TimerTest : public LoopThreadTest
{
};

TEST_F(TimerTest, TheIdIsNonZeroExactlyWhileATimerIsArmed)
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

TEST_F(TimerTest, AnArmedTimerRunsTheTickOnThisThread)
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
        while (GetTickCount() - dwStart < kTimerWaitMs)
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

TEST_F(TimerTest, APeriodBeyondThePlatformCapIsWaitedOutInSteps)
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
