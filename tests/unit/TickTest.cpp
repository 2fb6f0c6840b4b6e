#include <gtest/gtest.h>

#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include "DemoJobSettings.h"
#include "UnitSupport.h"
#include "service/LifecyclePlatform.h"
#include "service/ServiceHost.h"
#include "support/ProcessUsage.h"
#include "support/TestSupport.h"

namespace
{
using unitsupport::StdoutCapture;

const char kNoComponent[] = "Unable to create instance of NTSevice.NTServiceHandler\r\n";
const char kNoRunMethod[] = "Object NTSevice.NTServiceHandler does not support the Run() method\r\n";
const char kRunFailed[] = "Error calling Run() on NTService.NTServiceHandler\r\n";
const char kGateName[] = "ObjectRunning";
const DWORD kThreadWaitMs = 30000;

// The tick as the loop thread runs it: its apartment, the gate "ObjectRunning" free, a period
// of one minute, messages to standard output.
class TickTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
        m_bComInitialized = true;
        unitsupport::InitHost();
        g_host.m_bAsService = FALSE;
        g_host.m_dwPeriodMs = 60000;
        g_host.m_dwPeriodLeftMs = 0;
        g_host.m_nTimerId = 0;
        g_host.m_hJobGate = CreateEventA(NULL, FALSE, TRUE, kGateName);
        ASSERT_NE(nullptr, g_host.m_hJobGate);
    }
    void TearDown() override
    {
        g_host.DisarmTimer();
        if (g_host.m_hJobGate != NULL)
            CloseHandle(g_host.m_hJobGate);
        g_host.m_hJobGate = NULL;
        if (m_bComInitialized)
            CoUninitialize();
    }

    // One tick, called as the timer calls it; returns what it logged.
    static std::string Tick()
    {
        StdoutCapture capture;
        OnTimerTick(NULL, WM_TIMER, g_host.m_nTimerId, GetTickCount());
        return capture.Finish();
    }

    // After every tick: the timer armed again and the gate free.
    static void ExpectTickEndedCleanly()
    {
        EXPECT_NE(0u, g_host.m_nTimerId) << "the timer is armed again";
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(g_host.m_hJobGate, 0)) << "the gate is free";
        SetEvent(g_host.m_hJobGate);
    }

    bool m_bComInitialized = false;
};

TEST_F(TickTest, WithoutARegisteredComponentItLogs101AndGoesOn)
{
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(kNoComponent, Tick());
        ExpectTickEndedCleanly();
    }
}

typedef HRESULT(STDAPICALLTYPE* DllFunction)();

// With the demo component registered from the bin folder; its settings and its log are the
// test's own and are removed afterwards.
class DemoTickTest : public TickTest
{
protected:
    void SetUp() override
    {
        TickTest::SetUp();
        if (HasFatalFailure())
            return;
        m_hDemo = LoadLibraryA(testsupport::DemoDll().c_str());
        ASSERT_NE(nullptr, m_hDemo) << testsupport::DemoDll() << ": error " << GetLastError();
        DllFunction pfnRegister = reinterpret_cast<DllFunction>(GetProcAddress(m_hDemo, "DllRegisterServer"));
        m_pfnUnregister = reinterpret_cast<DllFunction>(GetProcAddress(m_hDemo, "DllUnregisterServer"));
        m_pfnCanUnloadNow = reinterpret_cast<DllFunction>(GetProcAddress(m_hDemo, "DllCanUnloadNow"));
        ASSERT_TRUE(pfnRegister != nullptr && m_pfnUnregister != nullptr && m_pfnCanUnloadNow != nullptr);
        SetEnvironmentVariableA(DEMO_JOB_ALLOW_REGISTER_ENV, "1");
        HRESULT hr = pfnRegister();
        SetEnvironmentVariableA(DEMO_JOB_ALLOW_REGISTER_ENV, NULL);
        ASSERT_EQ(S_OK, hr);

        m_logPath = unitsupport::TempFilePath("job");
        testsupport::DeleteTree(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY);
        testsupport::WriteValue(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY, DEMO_JOB_LOG_FILE, REG_SZ,
                                m_logPath.c_str(), static_cast<DWORD>(m_logPath.size() + 1));
    }
    void TearDown() override
    {
        TickTest::TearDown();
        if (m_pfnUnregister != nullptr)
            m_pfnUnregister();
        testsupport::DeleteTree(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY);
        if (!m_logPath.empty())
            DeleteFileA(m_logPath.c_str());
        if (m_hDemo != NULL)
            FreeLibrary(m_hDemo);
    }

    static void SetDword(const char* pszName, DWORD dwValue)
    {
        testsupport::WriteDword(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY, pszName, dwValue);
    }
    std::vector<std::string> LogLines() const { return unitsupport::ReadLines(m_logPath); }
    // Every component the ticks created has been released again.
    void ExpectNoComponentAlive() const { EXPECT_EQ(S_OK, m_pfnCanUnloadNow()) << "a component was not released"; }

    HMODULE m_hDemo = NULL;
    DllFunction m_pfnUnregister = nullptr;
    DllFunction m_pfnCanUnloadNow = nullptr;
    std::string m_logPath;
};

struct RunCase
{
    const char* name;
    DWORD dwResult;
    DWORD dwNoRun;
    const char* output;     // what the tick logs
    const char* runLine;    // the regex of the one log line, or nullptr for none
};

TEST_F(DemoTickTest, OnlyARunReturningSOkIsSuccess)
{
    const char kStamp[] = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ";
    const RunCase cases[] = {
        {"Run returns S_OK", S_OK, 0, "", "Run\\(\"GenerateSBI\"\\) took \\d+ ms, returned 0x00000000"},
        {"Run returns S_FALSE", S_FALSE, 0, kRunFailed, "Run\\(\"GenerateSBI\"\\) took \\d+ ms, returned 0x00000001"},
        {"Run fails", static_cast<DWORD>(E_FAIL), 0, kRunFailed,
         "Run\\(\"GenerateSBI\"\\) took \\d+ ms, returned 0x80004005"},
        // The tick must not call Invoke when the name is unknown: the demo would log that.
        {"no Run method", S_OK, 1, kNoRunMethod, nullptr},
    };
    for (const RunCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetDword(DEMO_JOB_RESULT, c.dwResult);
        SetDword(DEMO_JOB_NO_RUN, c.dwNoRun);
        DeleteFileA(m_logPath.c_str());

        EXPECT_EQ(c.output, Tick());
        ExpectTickEndedCleanly();
        ExpectNoComponentAlive();

        std::vector<std::string> lines = LogLines();
        if (c.runLine == nullptr)
        {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
        else
        {
            ASSERT_EQ(1u, lines.size());
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kStamp) + c.runLine))) << lines[0];
        }
    }
}

struct GateHolder
{
    HANDLE hGate;
    DWORD dwHoldMs;
    HANDLE hTaken;
};

// Takes the gate as a running job elsewhere would, holds it, and frees it.
DWORD WINAPI HoldGate(LPVOID pv)
{
    GateHolder* pHolder = static_cast<GateHolder*>(pv);
    if (WaitForSingleObject(pHolder->hGate, kThreadWaitMs) != WAIT_OBJECT_0)
        return 1;
    SetEvent(pHolder->hTaken);
    Sleep(pHolder->dwHoldMs);
    SetEvent(pHolder->hGate);
    return 0;
}

TEST_F(DemoTickTest, RunWaitsForAGateFreedWithinTheWait)
{
    // Held for 1.5 s of the tick's 2 s: the tick waits for it rather than skipping.
    GateHolder holder = {g_host.m_hJobGate, 1500, CreateEventA(NULL, TRUE, FALSE, NULL)};
    HANDLE hThread = CreateThread(NULL, 0, HoldGate, &holder, 0, NULL);
    ASSERT_NE(nullptr, hThread);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(holder.hTaken, kThreadWaitMs));

    EXPECT_EQ("", Tick());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hThread, kThreadWaitMs));
    ExpectTickEndedCleanly();
    EXPECT_EQ(1u, LogLines().size()) << "Run ran once the gate was free";

    CloseHandle(hThread);
    CloseHandle(holder.hTaken);
}

TEST_F(DemoTickTest, AGateHeldElsewhereSkipsRunSilentlyAndIsFreedAfterwards)
{
    // Another process holding "ObjectRunning": a handle of its own, by name, not set again.
    HANDLE hOther = OpenEventA(EVENT_ALL_ACCESS, FALSE, kGateName);
    ASSERT_NE(nullptr, hOther);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hOther, 0));

    EXPECT_EQ("", Tick());
    EXPECT_TRUE(LogLines().empty()) << "Run was called without the gate";
    // The tick sets the gate even though it never took it.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hOther, 0));
    SetEvent(hOther);
    ExpectTickEndedCleanly();
    ExpectNoComponentAlive();
    CloseHandle(hOther);
}

// A component that faults inside Run on the loop thread: the platform's dispatch swallows the
// exception and skips the rest of the tick. The process must notice, say so and end, not go
// on as a loop that never ticks again; and a gate the tick held must be free for others.
TEST_F(DemoTickTest, AFaultInsideRunIsLoggedAndEndsTheProcessWithTheGateFreed)
{
    SetDword(DEMO_JOB_FAULT, 1);
    const std::string child = testsupport::BinDir() + "\\tick_crash_child.exe";
    testsupport::ProcessResult result = testsupport::RunProcess("\"" + child + "\"", kThreadWaitMs);

    ASSERT_TRUE(result.bFinished) << "the process went on after the fault: " << result.stdOut;
    EXPECT_EQ(kTickCutShortExitCode, result.dwExitCode);
    EXPECT_EQ(std::string("Service started with interval(minutes): 0\r\n") + kRunFailed, result.stdOut);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(1u, lines.size()) << "no further tick may run";
    EXPECT_NE(std::string::npos, lines[0].find("Run faults")) << lines[0];
    // The gate is this test's "ObjectRunning" too: the child took it before Run.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(g_host.m_hJobGate, 0)) << "the gate stayed taken";
    SetEvent(g_host.m_hJobGate);
}

// The stand-in control manager for a run loop on a thread of its own: it records the states
// reported, and the stop's waiting thread can be made impossible to create.
std::vector<DWORD> s_reportedStates;
bool s_bNoWaiterThread = false;

BOOL WINAPI RecordStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS pStatus)
{
    s_reportedStates.push_back(pStatus->dwCurrentState);
    return TRUE;
}

HANDLE WINAPI MaybeCreateThread(LPSECURITY_ATTRIBUTES pAttributes, SIZE_T cbStack, LPTHREAD_START_ROUTINE pfnStart,
                                LPVOID pvParameter, DWORD dwFlags, LPDWORD pdwThreadId)
{
    if (s_bNoWaiterThread)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    return CreateThread(pAttributes, cbStack, pfnStart, pvParameter, dwFlags, pdwThreadId);
}

DWORD WINAPI LoopThread(LPVOID)
{
    g_host.BindLoopThread();
    g_host.RunLoop();
    return 0;
}

// A stop while Run runs ends the loop only after Run has returned, also when no thread can be
// created to wait for the gate.
TEST_F(DemoTickTest, AStopDuringRunEndsTheLoopOnlyAfterRunReturned)
{
    const DWORD kRunMs = 1500;
    const char kStartedName[] = "TickTestRunStarted";
    HANDLE hStarted = CreateEventA(NULL, FALSE, FALSE, kStartedName);
    ASSERT_NE(nullptr, hStarted);
    testsupport::WriteValue(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY, DEMO_JOB_STARTED_EVENT, REG_SZ, kStartedName,
                            sizeof(kStartedName));
    SetDword(DEMO_JOB_DELAY_MS, kRunMs);
    LifecyclePlatform saved = g_lifecyclePlatform;
    g_lifecyclePlatform.pfnSetServiceStatus = RecordStatus;
    g_lifecyclePlatform.pfnCreateThread = MaybeCreateThread;
    // The loop makes a gate of its own: the fixture's goes back in place afterwards.
    HANDLE hFixtureGate = g_host.m_hJobGate;
    g_host.m_hJobGate = NULL;

    for (bool bNoWaiterThread : {false, true})
    {
        SCOPED_TRACE(bNoWaiterThread ? "no thread for the wait" : "a thread waits for the gate");
        s_bNoWaiterThread = bNoWaiterThread;
        s_reportedStates.clear();
        DeleteFileA(m_logPath.c_str());
        g_host.m_bAsService = TRUE;
        g_host.m_bStopRequested = FALSE;
        g_host.m_hStatus = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<INT_PTR>(0x5A5));
        g_host.m_svcStatus.dwCurrentState = SERVICE_START_PENDING;
        g_host.m_dwPeriodMs = 20;

        HANDLE hLoop = CreateThread(NULL, 0, LoopThread, NULL, 0, NULL);
        ASSERT_NE(nullptr, hLoop);
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hStarted, kThreadWaitMs)) << "Run never began";
        g_host.HandleControl(SERVICE_CONTROL_STOP);

        DWORD dwWait = WaitForSingleObject(hLoop, kThreadWaitMs);
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), dwWait) << "the stop was lost";
        if (dwWait != WAIT_OBJECT_0)
        {
            PostThreadMessageA(g_host.m_dwLoopThreadId, WM_QUIT, 0, 0);
            WaitForSingleObject(hLoop, kThreadWaitMs);
        }
        CloseHandle(hLoop);
        // The run that was under way finished, and none came after it.
        std::vector<std::string> lines = LogLines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find(", returned 0x00000000")) << lines[0];
        EXPECT_EQ((std::vector<DWORD>{SERVICE_RUNNING, SERVICE_STOP_PENDING}), s_reportedStates);
        EXPECT_EQ(0u, g_host.m_nTimerId);
        EXPECT_EQ(nullptr, g_host.m_hJobGate);
    }

    g_lifecyclePlatform = saved;
    g_host.m_hStatus = NULL;
    g_host.m_bAsService = FALSE;
    g_host.m_hJobGate = hFixtureGate;
    // The stop took the gate and keeps it, as a stop does; the fixture wants it free.
    SetEvent(hFixtureGate);
    CloseHandle(hStarted);
}

// Handles and private bytes after a number of ticks.
struct Usage
{
    DWORD dwHandles;
    SIZE_T cbPrivate;
};

Usage Measure()
{
    return {testsupport::ProcessHandleCount(), testsupport::PrivateBytes()};
}

TEST_F(DemoTickTest, ThousandsOfTicksLeakNeitherHandlesNorMemory)
{
    const int kWarmUpTicks = 300;
    const int kHalfTicks = 1500;
    // Memory is counted in pages: four of them are less than one leaked string per tick
    // comes to over the 1500 ticks of a half (48 KB when tried).
    const SIZE_T kMemorySlack = 16 * 1024;
    // A leak per tick would be a handle per tick; this allows for one opened once.
    const DWORD kHandleSlack = 2;

    for (int i = 0; i < kWarmUpTicks; ++i)
        OnTimerTick(NULL, WM_TIMER, g_host.m_nTimerId, 0);
    DeleteFileA(m_logPath.c_str());
    Usage start = Measure();
    for (int i = 0; i < kHalfTicks; ++i)
        OnTimerTick(NULL, WM_TIMER, g_host.m_nTimerId, 0);
    DeleteFileA(m_logPath.c_str());
    Usage middle = Measure();
    for (int i = 0; i < kHalfTicks; ++i)
        OnTimerTick(NULL, WM_TIMER, g_host.m_nTimerId, 0);
    // Measured before the test reads the log, which takes memory of its own.
    Usage end = Measure();
    std::vector<std::string> lines = LogLines();

    printf("handles: %lu after warm-up, %lu after %d ticks, %lu after %d\n", static_cast<unsigned long>(start.dwHandles),
           static_cast<unsigned long>(middle.dwHandles), kHalfTicks, static_cast<unsigned long>(end.dwHandles),
           2 * kHalfTicks);
    printf("private bytes: %lu after warm-up, %lu after %d ticks, %lu after %d\n",
           static_cast<unsigned long>(start.cbPrivate), static_cast<unsigned long>(middle.cbPrivate), kHalfTicks,
           static_cast<unsigned long>(end.cbPrivate), 2 * kHalfTicks);

    ASSERT_EQ(static_cast<size_t>(kHalfTicks), lines.size()) << "every tick ran the job";
    ExpectNoComponentAlive();
    ASSERT_NE(0u, start.dwHandles) << "handles cannot be counted here";
    ASSERT_NE(0u, start.cbPrivate) << "private bytes cannot be read here";
    EXPECT_LE(end.dwHandles, middle.dwHandles + kHandleSlack);
    EXPECT_LE(end.cbPrivate, middle.cbPrivate + kMemorySlack);
    EXPECT_LE(middle.dwHandles, start.dwHandles + kHandleSlack);
}
} // namespace
