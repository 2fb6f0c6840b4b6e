#include <gtest/gtest.h>

#include <stdio.h>

#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DemoJobSettings.h"
#include "FakeLifecyclePlatform.h"
#include "TickCrashChild.h"
#include "UnitSupport.h"
#include "job/JobStatus.h"
#include "platform/RegKey.h"
#include "service/ServiceHost.h"
#include "support/DemoJobRegistration.h"
#include "support/Expected.h"
#include "support/Holders.h"
#include "support/JobStatusCheck.h"
#include "support/JobStatusRecord.h"
#include "support/ProcessUsage.h"
#include "support/Processes.h"
#include "support/Registry.h"
#include "support/TextFile.h"

namespace
{
using testsupport::JobStatusRecord;
using testsupport::ReadJobStatus;
using testsupport::UtcNowSeconds;
using unitsupport::StdoutCapture;

const std::string kNoComponent = expect::Line(expect::kCreateFailed);
const std::string kNoRunMethod = expect::Line(expect::kNoRunMethod);
const std::string kRunFailed = expect::Line(expect::kRunFailed);
const DWORD kThreadWaitMs = 30000;
// The time stamp before each line of the demo's log.
const std::string kStamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ";

// The tick as the loop thread runs it: its apartment, the gate "ObjectRunning" free, a period
// of one minute, messages to standard output, and the status record opened afresh as the loop
// opens it.
class TickTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testsupport::DeleteTree(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey);
        ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
        m_bComInitialized = true;
        unitsupport::InitHost();
        g_host.m_bAsService = FALSE;
        g_host.m_dwPeriodMs = 60000;
        g_host.m_dwPeriodLeftMs = 0;
        g_host.m_nTimerId = 0;
        g_host.m_hJobGate = CreateEventA(NULL, FALSE, TRUE, expect::kJobGateName);
        ASSERT_NE(nullptr, g_host.m_hJobGate);
        OpenRecord();
    }
    void TearDown() override
    {
        g_host.m_hJobStatus = NULL;
        m_status.Close();
        g_host.DisarmTimer();
        if (g_host.m_hJobGate != NULL)
            CloseHandle(g_host.m_hJobGate);
        g_host.m_hJobGate = NULL;
        if (m_bComInitialized)
            CoUninitialize();
        testsupport::DeleteTree(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey);
    }

    // One tick, called as the timer calls it; returns what it logged. m_tFrom and m_tTo are
    // then the clock just before and after it.
    std::string Tick()
    {
        StdoutCapture capture;
        m_tFrom = UtcNowSeconds();
        OnTimerTick(NULL, WM_TIMER, g_host.m_nTimerId, GetTickCount());
        m_tTo = UtcNowSeconds();
        return capture.Finish();
    }

    // Lends the ticks the status record, opened as the run loop opens it.
    void OpenRecord()
    {
        m_status.Attach(OpenJobStatus(g_host.GetModuleInstance(), TRUE));
        g_host.m_hJobStatus = m_status.Get();
    }

    bool m_bComInitialized = false;
    long long m_tFrom = 0;
    long long m_tTo = 0;
    CRegKey m_status;
};

// The fixture's period, in the status record's unit.
const long long kPeriodSeconds = 60;
// What creating an unregistered ProgID gives.
const HRESULT kClassNotRegistered = static_cast<HRESULT>(0x800401F3);
// A tick that skipped Run because the gate stayed held.
const HRESULT kGateStayedHeld = HRESULT_FROM_WIN32(WAIT_TIMEOUT);

// After every tick: the timer armed again and the gate free.
void ExpectTickEndedCleanly(const char* pszFile, int nLine)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "the tick's end");
    EXPECT_NE(0u, g_host.m_nTimerId) << "the timer is armed again";
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(g_host.m_hJobGate, 0)) << "the gate is free";
    SetEvent(g_host.m_hJobGate);
}
#define EXPECT_TICK_ENDED_CLEANLY() ExpectTickEndedCleanly(__FILE__, __LINE__)

TEST_F(TickTest, WithoutARegisteredComponentItLogs101AndGoesOn)
{
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(kNoComponent, Tick());
        EXPECT_TICK_ENDED_CLEANLY();
        JobStatusRecord record = ReadJobStatus();
        EXPECT_TICK_RECORDED(record, kClassNotRegistered, m_tFrom, m_tTo, kPeriodSeconds);
        EXPECT_EQ("", record.lastSuccess);
    }
}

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
        ASSERT_EQ(S_OK, m_demo.Result()) << testsupport::DemoDll();
    }
    void TearDown() override
    {
        TickTest::TearDown();
        DeleteFileA(m_logPath.c_str());
    }

    static void SetDword(const char* pszName, DWORD dwValue)
    {
        testsupport::DemoJobRegistration::SetDword(pszName, dwValue);
    }
    std::vector<std::string> LogLines() const { return testsupport::ReadLines(m_logPath); }
    // The demo's log holds one line for each pattern (a regex of what follows its time stamp),
    // and no more: no further tick ran.
    void ExpectLogLines(const char* pszFile, int nLine, const std::vector<std::string>& patterns) const
    {
        ::testing::ScopedTrace trace(pszFile, nLine, "the demo's log");
        std::vector<std::string> lines = LogLines();
        ASSERT_EQ(patterns.size(), lines.size()) << "no further tick may run";
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(kStamp + patterns[i]))) << lines[i];
    }

    const std::string m_logPath = testsupport::TempFilePath("job");
    testsupport::DemoJobRegistration m_demo{m_logPath};
};

// Every component the ticks created has been released again.
void ExpectNoComponentAlive(const char* pszFile, int nLine, const testsupport::DemoJobRegistration& demo)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "the demo component's objects");
    EXPECT_EQ(S_OK, demo.CanUnloadNow()) << "a component was not released";
}
#define EXPECT_LOG_LINES(patterns) ExpectLogLines(__FILE__, __LINE__, patterns)
#define EXPECT_NO_COMPONENT_ALIVE() ExpectNoComponentAlive(__FILE__, __LINE__, m_demo)

struct RunCase
{
    const char* name;
    DWORD dwResult;
    DWORD dwNoRun;
    std::string output;     // what the tick logs
    const char* runLine;    // the regex of the one log line, or nullptr for none
    HRESULT hrRecorded;     // the status record's LastRunResult
};

TEST_F(DemoTickTest, OnlyARunReturningSOkIsSuccess)
{
    const RunCase cases[] = {
        {"Run returns S_OK", S_OK, 0, "", "Run\\(\"GenerateSBI\"\\) took \\d+ ms, returned 0x00000000", S_OK},
        {"Run returns S_FALSE", S_FALSE, 0, kRunFailed, "Run\\(\"GenerateSBI\"\\) took \\d+ ms, returned 0x00000001",
         S_FALSE},
        {"Run fails", static_cast<DWORD>(E_FAIL), 0, kRunFailed,
         "Run\\(\"GenerateSBI\"\\) took \\d+ ms, returned 0x80004005", E_FAIL},
        // The tick must not call Invoke when the name is unknown: the demo would log that.
        {"no Run method", S_OK, 1, kNoRunMethod, nullptr, DISP_E_UNKNOWNNAME},
    };
    std::string lastSuccess;
    for (const RunCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetDword(DEMO_JOB_RESULT, c.dwResult);
        SetDword(DEMO_JOB_NO_RUN, c.dwNoRun);
        DeleteFileA(m_logPath.c_str());

        EXPECT_EQ(c.output, Tick());
        EXPECT_TICK_ENDED_CLEANLY();
        EXPECT_NO_COMPONENT_ALIVE();
        // Only a tick whose Run returned S_OK moves LastSuccess.
        JobStatusRecord record = ReadJobStatus();
        EXPECT_TICK_RECORDED(record, c.hrRecorded, m_tFrom, m_tTo, kPeriodSeconds);
        if (c.hrRecorded == S_OK)
            lastSuccess = record.lastSuccess;
        EXPECT_EQ(lastSuccess, record.lastSuccess);

        std::vector<std::string> lines = LogLines();
        if (c.runLine == nullptr)
        {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
        else
        {
            ASSERT_EQ(1u, lines.size());
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + c.runLine))) << lines[0];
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
    CKernelHandle taken(CreateEventA(NULL, TRUE, FALSE, NULL));
    GateHolder holder = {g_host.m_hJobGate, 1500, taken.Get()};
    CKernelHandle thread(CreateThread(NULL, 0, HoldGate, &holder, 0, NULL));
    ASSERT_TRUE(thread.IsValid());
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(taken.Get(), kThreadWaitMs));

    EXPECT_EQ("", Tick());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread.Get(), kThreadWaitMs));
    EXPECT_TICK_ENDED_CLEANLY();
    EXPECT_EQ(1u, LogLines().size()) << "Run ran once the gate was free";
}

TEST_F(DemoTickTest, AGateHeldElsewhereSkipsRunSilentlyAndIsFreedAfterwards)
{
    // Another process holding "ObjectRunning": a handle of its own, by name, not set again.
    CKernelHandle other(OpenEventA(EVENT_ALL_ACCESS, FALSE, expect::kJobGateName));
    ASSERT_TRUE(other.IsValid());
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(other.Get(), 0));

    EXPECT_EQ("", Tick());
    EXPECT_TRUE(LogLines().empty()) << "Run was called without the gate";
    EXPECT_TICK_RECORDED(ReadJobStatus(), kGateStayedHeld, m_tFrom, m_tTo, kPeriodSeconds);
    // The tick sets the gate even though it never took it.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(other.Get(), 0));
    SetEvent(other.Get());
    EXPECT_TICK_ENDED_CLEANLY();
    EXPECT_NO_COMPONENT_ALIVE();
}

// Wine has no access checks, so a stand-alone run by a user who may not write the status record
// cannot be had here; a program's key below which no lasting key can be made fails the same
// call (see JobStatusTest). The job runs as it would without the record, and nothing more is
// logged.
TEST_F(DemoTickTest, ATickWhoseRecordCannotBeWrittenRunsItsJobAsBefore)
{
    g_host.m_hJobStatus = NULL;
    m_status.Close();
    testsupport::DeleteTree(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey);
    ASSERT_TRUE(testsupport::CreateVolatileKey(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey));
    OpenRecord();
    EXPECT_EQ(nullptr, g_host.m_hJobStatus) << "a record was opened";
    EXPECT_EQ("", Tick());
    EXPECT_TICK_ENDED_CLEANLY();
    EXPECT_NO_COMPONENT_ALIVE();
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(1u, lines.size()) << "the job did not run";
    EXPECT_NE(std::string::npos, lines[0].find(", returned 0x00000000")) << lines[0];
    EXPECT_FALSE(testsupport::KeyExists(HKEY_LOCAL_MACHINE, expect::kStatusKey));
}

// ---------------------------------------------------------------------------------------
// Faults that cut a tick short, in a child process that runs the loop (TickCrashChild.cpp):
// the process must say which step failed and end with 1067, never go on as a loop that ticks no
// more, and the gate must be free afterwards. The child's "ObjectRunning" is the fixture's too.

const char* FaultName(DWORD dwFault)
{
    switch (dwFault)
    {
    case DEMO_JOB_FAULT_ACCESS_VIOLATION: return "an access violation";
    case DEMO_JOB_FAULT_EXIT_THREAD: return "ExitThread";
    case DEMO_JOB_FAULT_TERMINATE_THREAD: return "TerminateThread on its own thread";
    }
    return "?";
}

// The child's run: what it printed, split into its messages and its status reports, and the
// clock just before and after it.
struct ChildRun
{
    testsupport::ProcessResult result;
    std::vector<std::string> messages;
    std::vector<std::string> reports; // "<state> <exit code>"
    long long tFrom;
    long long tTo;
};

ChildRun RunCrashChild(const std::string& arguments)
{
    const std::string child = testsupport::BinDir() + "\\tick_crash_child.exe";
    testsupport::DeleteTree(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey);
    ChildRun run;
    run.tFrom = UtcNowSeconds();
    run.result = testsupport::RunProcess("\"" + child + "\" " + arguments, kThreadWaitMs);
    run.tTo = UtcNowSeconds();
    const std::string tag = std::string(kChildStatusTag) + " ";
    for (const std::string& line : testsupport::SplitLines(run.result.stdOut))
    {
        if (line.compare(0, tag.size(), tag) == 0)
            run.reports.push_back(line.substr(tag.size()));
        else
            run.messages.push_back(line);
    }
    return run;
}

// The child ended with 1067 after the start message and the messages given, and the gate is
// free. Its status record shows the tick ended with the process's exit code, and no run due.
void ExpectEndedWith(const char* pszFile, int nLine, const ChildRun& run, const std::vector<std::string>& messages)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "the child's end");
    ASSERT_TRUE(run.result.bFinished) << "the process went on after the fault: " << run.result.stdOut;
    EXPECT_EQ(kTickCutShortExitCode, run.result.dwExitCode) << run.result.stdOut;
    std::vector<std::string> expected = {expect::StartMessage(0)};
    expected.insert(expected.end(), messages.begin(), messages.end());
    EXPECT_EQ(expected, run.messages) << run.result.stdOut;
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(g_host.m_hJobGate, 0)) << "the gate stayed taken";
    SetEvent(g_host.m_hJobGate);
    EXPECT_TICK_RECORDED(ReadJobStatus(), HRESULT_FROM_WIN32(kTickCutShortExitCode), run.tFrom, run.tTo,
                         testsupport::kNoRunDue);
}
#define EXPECT_ENDED_WITH(run, message) ExpectEndedWith(__FILE__, __LINE__, run, {message})
#define EXPECT_ENDED_WITH_MESSAGES(run, messages) ExpectEndedWith(__FILE__, __LINE__, run, messages)

struct FaultSiteCase
{
    const char* name;
    DWORD dwSite;
    const char* pszMessage;            // the one message after the start message
    std::vector<std::string> logLines; // regexes of the demo's log lines, after their time stamps
};

// Wherever the component faults, the message names the step that was under way; the process
// ends, and no further tick runs.
TEST_F(DemoTickTest, AFaultCutsTheTickShortWithTheMessageOfItsStep)
{
    const std::string kRanOk = "Run\\(\"GenerateSBI\"\\) took \\d+ ms, returned 0x00000000";
    const FaultSiteCase cases[] = {
        {"class factory", DEMO_JOB_FAULT_AT_CREATE_INSTANCE, expect::kCreateFailed, {"CreateInstance faults"}},
        {"constructor", DEMO_JOB_FAULT_AT_CONSTRUCTOR, expect::kCreateFailed, {"constructor faults"}},
        {"GetIDsOfNames", DEMO_JOB_FAULT_AT_GET_IDS_OF_NAMES, expect::kNoRunMethod, {"GetIDsOfNames faults"}},
        {"Run", DEMO_JOB_FAULT_AT_RUN, expect::kRunFailed, {"Run faults"}},
        {"the last Release, after Run returned S_OK", DEMO_JOB_FAULT_AT_LAST_RELEASE, expect::kRunFailed,
         {kRanOk, "Release faults"}},
    };
    for (DWORD dwFault : {DEMO_JOB_FAULT_ACCESS_VIOLATION, DEMO_JOB_FAULT_EXIT_THREAD})
    {
        for (const FaultSiteCase& c : cases)
        {
            SCOPED_TRACE(std::string(FaultName(dwFault)) + " in " + c.name);
            SetDword(DEMO_JOB_FAULT, dwFault);
            SetDword(DEMO_JOB_FAULT_SITE, c.dwSite);
            DeleteFileA(m_logPath.c_str());

            ChildRun run = RunCrashChild("");
            EXPECT_ENDED_WITH(run, c.pszMessage);
            EXPECT_LOG_LINES(c.logLines);
        }
    }
}

struct ReleaseFaultCase
{
    const char* name;
    DWORD dwNoRun;
    DWORD dwResult;
    std::vector<std::string> messages; // after the start message
    std::vector<std::string> logLines; // regexes of the demo's log lines, after their time stamps
};

// A fault in the last Release after a step that failed and logged its message: the release is
// a step of its own, reported as 103 once, never the failed step's message again.
TEST_F(DemoTickTest, AFaultInTheLastReleaseAfterAFailedStepLogsOneMessageForIt)
{
    const ReleaseFaultCase cases[] = {
        {"after Run was not found", 1, S_OK, {expect::kNoRunMethod, expect::kRunFailed}, {"Release faults"}},
        {"after Run failed", 0, static_cast<DWORD>(E_FAIL), {expect::kRunFailed},
         {"Run\\(\"GenerateSBI\"\\) took \\d+ ms, returned 0x80004005", "Release faults"}},
    };
    SetDword(DEMO_JOB_FAULT_SITE, DEMO_JOB_FAULT_AT_LAST_RELEASE);
    for (DWORD dwFault : {DEMO_JOB_FAULT_ACCESS_VIOLATION, DEMO_JOB_FAULT_EXIT_THREAD})
    {
        for (const ReleaseFaultCase& c : cases)
        {
            SCOPED_TRACE(std::string(FaultName(dwFault)) + " in the last Release, " + c.name);
            SetDword(DEMO_JOB_FAULT, dwFault);
            SetDword(DEMO_JOB_NO_RUN, c.dwNoRun);
            SetDword(DEMO_JOB_RESULT, c.dwResult);
            DeleteFileA(m_logPath.c_str());

            ChildRun run = RunCrashChild("");
            EXPECT_ENDED_WITH_MESSAGES(run, c.messages);
            EXPECT_LOG_LINES(c.logLines);
        }
    }
}

struct StopCase
{
    const char* name;
    const char* pszStop;              // the child's <stop>
    std::vector<std::string> reports; // every report, "<state> <exit code>"
};

// The loop thread is gone, or its tick cut short, while a stop is asked for or without one: the
// process ends with 1067 either way. A stop the administrator asked for ends in a stopped report
// with that code, so that no restart undoes it; without one there is no stopped report, and the
// control manager counts a failure and restarts the service.
TEST_F(DemoTickTest, TheLoopThreadsEndIsTheProcesssEndWithOrWithoutAStop)
{
    const std::string kStopPending = std::to_string(SERVICE_STOP_PENDING) + " 0";
    const std::string kStoppedWithError =
        std::to_string(SERVICE_STOPPED) + " " + std::to_string(kTickCutShortExitCode);
    const StopCase cases[] = {
        {"no stop", "none", {}},
        {"a stop while Run runs", "before", {kStopPending, kStoppedWithError}},
        // Unless the process has ended before the stop came: then there is nothing to report.
        {"a stop once the thread is gone", "after", {kStopPending, kStoppedWithError}},
    };
    // Long enough for the stop to come while Run runs.
    SetDword(DEMO_JOB_DELAY_MS, 500);
    m_demo.SetText(DEMO_JOB_STARTED_EVENT, kChildRunStartedEvent);
    for (DWORD dwFault : {DEMO_JOB_FAULT_EXIT_THREAD, DEMO_JOB_FAULT_TERMINATE_THREAD, DEMO_JOB_FAULT_ACCESS_VIOLATION})
    {
        for (const StopCase& c : cases)
        {
            // A thread that lives on cannot be gone.
            if (dwFault == DEMO_JOB_FAULT_ACCESS_VIOLATION && std::string(c.pszStop) == "after")
                continue;
            SCOPED_TRACE(std::string(FaultName(dwFault)) + " in Run, " + c.name);
            SetDword(DEMO_JOB_FAULT, dwFault);
            DeleteFileA(m_logPath.c_str());

            ChildRun run = RunCrashChild(std::string("service ") + c.pszStop);
            EXPECT_ENDED_WITH(run, expect::kRunFailed);
            if (std::string(c.pszStop) == "after" && run.reports.empty())
                std::cout << "[          ] the stop came after the process had ended\n";
            else
                EXPECT_EQ(c.reports, run.reports);
            std::vector<std::string> lines = LogLines();
            ASSERT_EQ(1u, lines.size()) << "no further tick may run";
            EXPECT_NE(std::string::npos, lines[0].find("Run faults")) << lines[0];
        }
    }
}

DWORD WINAPI LoopThread(LPVOID)
{
    g_host.BindLoopThread();
    g_host.RunLoop();
    return 0;
}

struct StopDuringRunCase
{
    bool bNoWaiterThread;
    bool bRunPumpsMessages;
};

// A stop while Run runs ends the loop only after Run has returned, and no job runs after it:
// also when no thread can be created to wait for the gate, and when Run pumps the loop thread's
// messages, taking what the stop posts. The gate is free once the loop has ended, and the status
// record shows the run under way, then its end and no run due.
TEST_F(DemoTickTest, AStopDuringRunEndsTheLoopOnlyAfterRunReturned)
{
    const DWORD kRunMs = 1500;
    const char kStartedName[] = "TickTestRunStarted";
    CKernelHandle started(CreateEventA(NULL, FALSE, FALSE, kStartedName));
    ASSERT_TRUE(started.IsValid());
    m_demo.SetText(DEMO_JOB_STARTED_EVENT, kStartedName);
    SetDword(DEMO_JOB_DELAY_MS, kRunMs);
    // The loop opens the fixture's "ObjectRunning" as its gate, under a handle of its own.
    HANDLE hFixtureGate = g_host.m_hJobGate;
    g_host.m_hJobGate = NULL;

    const StopDuringRunCase cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const StopDuringRunCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.bNoWaiterThread ? "no thread for the wait" : "a thread waits for the gate") +
                     (c.bRunPumpsMessages ? ", Run pumps messages" : ""));
        FakeLifecyclePlatform fake;
        fake.bNoWaiterThread = c.bNoWaiterThread;
        SetDword(DEMO_JOB_PUMP_MESSAGES, c.bRunPumpsMessages ? 1 : 0);
        DeleteFileA(m_logPath.c_str());
        g_host.m_bAsService = TRUE;
        g_host.m_eStopStage = StopNone;
        g_host.m_hStatus = kFakeStatusHandle;
        g_host.m_svcStatus.dwCurrentState = SERVICE_START_PENDING;
        g_host.m_dwPeriodMs = 20;
        testsupport::DeleteTree(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey);

        long long tFrom = UtcNowSeconds();
        CKernelHandle loop(CreateThread(NULL, 0, LoopThread, NULL, 0, NULL));
        ASSERT_TRUE(loop.IsValid());
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(started.Get(), kThreadWaitMs))
            << "Run never began";
        EXPECT_RUN_UNDER_WAY(ReadJobStatus(), tFrom, UtcNowSeconds());
        g_host.HandleControl(SERVICE_CONTROL_STOP);

        EXPECT_TRUE(unitsupport::JoinLoopThread(loop.Get(), kThreadWaitMs)) << "the stop was lost";
        EXPECT_TRUE(fake.JoinWaiters()) << "the stop's waiter never ended";
        EXPECT_TICK_RECORDED(ReadJobStatus(), S_OK, tFrom, UtcNowSeconds(), testsupport::kNoRunDue);
        // The run that was under way finished, and none came after it.
        std::vector<std::string> lines = LogLines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find(", returned 0x00000000")) << lines[0];
        EXPECT_EQ((std::vector<DWORD>{SERVICE_RUNNING, SERVICE_STOP_PENDING}), fake.States());
        EXPECT_EQ(0u, g_host.m_nTimerId);
        EXPECT_EQ(nullptr, g_host.m_hJobGate);
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hFixtureGate, 0))
            << "the stop kept the gate after the loop's end";
        SetEvent(hFixtureGate);
    }

    g_host.m_hStatus = NULL;
    g_host.m_bAsService = FALSE;
    g_host.m_hJobGate = hFixtureGate;
}

// ---------------------------------------------------------------------------------------
// A stop that meets a tick: the loop on a thread of its own as the service runs it, with the
// stand-in control manager. The fixture's handle to "ObjectRunning" stands for another
// process's; the demo component sets CreatingEvent at every creation.

const char kCreatingName[] = "TickTestCreating";

class StopDuringTickTest : public DemoTickTest
{
protected:
    void SetUp() override
    {
        DemoTickTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(m_creating.IsValid());
        m_demo.SetText(DEMO_JOB_CREATING_EVENT, kCreatingName);
        // The loop opens the fixture's "ObjectRunning" as its gate, under a handle of its own.
        m_hOtherGate = g_host.m_hJobGate;
        g_host.m_hJobGate = NULL;
    }
    void TearDown() override
    {
        if (m_loop.IsValid())
            EndLoop();
        g_host.m_hStatus = NULL;
        g_host.m_bAsService = FALSE;
        g_host.m_hJobGate = m_hOtherGate;
        DemoTickTest::TearDown();
    }

    // Starts the loop with a tick every dwPeriodMs; it has its gate, and its waiter unless none
    // may be started, when this returns.
    void StartLoop(bool bNoWaiterThread, DWORD dwPeriodMs)
    {
        const DWORD kPollMs = 10;
        m_fake.reset(new FakeLifecyclePlatform);
        m_fake->bNoWaiterThread = bNoWaiterThread;
        g_host.m_bAsService = TRUE;
        g_host.m_eStopStage = StopNone;
        g_host.m_hStatus = kFakeStatusHandle;
        g_host.m_svcStatus.dwCurrentState = SERVICE_START_PENDING;
        g_host.m_dwPeriodMs = dwPeriodMs;
        m_loop.Attach(CreateThread(NULL, 0, LoopThread, NULL, 0, NULL));
        ASSERT_TRUE(m_loop.IsValid());
        for (DWORD dwWaitedMs = 0;; dwWaitedMs += kPollMs)
        {
            {
                CSlimLockExclusive lock(g_host.m_lock);
                if (g_host.m_hJobGate != NULL && (bNoWaiterThread || g_host.m_hStopWaiter != NULL))
                    return;
            }
            ASSERT_LT(dwWaitedMs, kThreadWaitMs) << "the loop never ran";
            Sleep(kPollMs);
        }
    }
    // Waits (bounded) for the loop's end; true when it ended by itself, its waiter with it.
    bool EndLoop()
    {
        bool bEnded = unitsupport::JoinLoopThread(m_loop.Get(), kThreadWaitMs);
        bEnded = m_fake->JoinWaiters() && bEnded;
        m_loop.Close();
        m_fake.reset();
        return bEnded;
    }
    // Takes the gate as another process's job does; false when it is not free.
    bool TakeOtherGate() const { return WaitForSingleObject(m_hOtherGate, 0) == WAIT_OBJECT_0; }
    // The other holder takes the gate, the loop starts with a tick every dwPeriodMs, and a stop
    // comes dwStopAfterMs later; returns the stop's moment (GetTickCount64).
    ULONGLONG StopWhileAnotherHolds(bool bNoWaiterThread, DWORD dwPeriodMs, DWORD dwStopAfterMs)
    {
        EXPECT_TRUE(TakeOtherGate()) << "the gate was not free before the loop";
        StartLoop(bNoWaiterThread, dwPeriodMs);
        if (HasFatalFailure())
            return 0;
        Sleep(dwStopAfterMs);
        ULONGLONG ullAsked = GetTickCount64();
        g_host.HandleControl(SERVICE_CONTROL_STOP);
        return ullAsked;
    }
    // Once the loop has ended after such a stop: no component created, no run, and the gate
    // that the stop took given back by the loop's end.
    void ExpectEndedWithoutARunAndTheGateBack(const char* pszFile, int nLine)
    {
        ::testing::ScopedTrace trace(pszFile, nLine, "the loop's end after the stop");
        EXPECT_TRUE(EndLoop()) << "the loop or its waiter did not end";
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m_creating.Get(), 0))
            << "a component was created after the stop";
        EXPECT_TRUE(LogLines().empty()) << "Run was called after the stop";
        EXPECT_TRUE(TakeOtherGate()) << "the loop's end did not give the gate back";
        SetEvent(m_hOtherGate);
    }

    CKernelHandle m_creating{CreateEventA(NULL, FALSE, FALSE, kCreatingName)};
    HANDLE m_hOtherGate = NULL;
    CKernelHandle m_loop;
    std::unique_ptr<FakeLifecyclePlatform> m_fake;
};

// Another holder that waits for the gate on a thread of its own and keeps it once it has it.
struct GateTaker
{
    explicit GateTaker(HANDLE hOtherGate) : hGate(hOtherGate), thread(CreateThread(NULL, 0, Take, this, 0, NULL)) {}
    static DWORD WINAPI Take(LPVOID pv)
    {
        return WaitForSingleObject(static_cast<GateTaker*>(pv)->hGate, kThreadWaitMs) == WAIT_OBJECT_0 ? 0 : 1;
    }
    bool Took() const
    {
        DWORD dwCode = 1;
        return WaitForSingleObject(thread.Get(), kThreadWaitMs) == WAIT_OBJECT_0 &&
               GetExitCodeThread(thread.Get(), &dwCode) && dwCode == 0;
    }
    HANDLE hGate;
    CKernelHandle thread;
};

// A stop while the component is being created takes the free gate, so the tick's wait fails,
// Run is skipped and the tick sets the gate. The stop then no longer holds it: another holder
// that takes it after the tick's set keeps it, and the loop's end does not set it again.
TEST_F(StopDuringTickTest, AHolderThatTakesTheGateAfterTheTicksSetKeepsItOnceTheLoopHasEnded)
{
    const DWORD kCreateMs = 1000;
    SetDword(DEMO_JOB_CREATE_DELAY_MS, kCreateMs);
    for (bool bNoWaiterThread : {false, true})
    {
        SCOPED_TRACE(bNoWaiterThread ? "no thread for the wait" : "a thread waits for the gate");
        DeleteFileA(m_logPath.c_str());
        ASSERT_NO_FATAL_FAILURE(StartLoop(bNoWaiterThread, 20));
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m_creating.Get(), kThreadWaitMs))
            << "no tick began";
        g_host.HandleControl(SERVICE_CONTROL_STOP);
        GateTaker other(m_hOtherGate);

        EXPECT_TRUE(EndLoop()) << "the stop was lost";
        EXPECT_TRUE(other.Took()) << "the tick did not set the gate after its wait";
        EXPECT_FALSE(TakeOtherGate()) << "the loop's end set the gate while the other holder held it";
        SetEvent(m_hOtherGate);
        EXPECT_TRUE(LogLines().empty()) << "Run was called after the stop";
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m_creating.Get(), 0))
            << "a component was created after the stop";
    }
}

// Another holder keeps the gate when the stop comes: the stop waits for it, and the ticks that
// come meanwhile create no component and touch no gate. Once the holder lets go, the loop ends,
// and the gate that the stop then took is free again.
TEST_F(StopDuringTickTest, ATickWhileTheStopWaitsForAnotherHolderStartsNoRun)
{
    // Long enough for the stop to come first, then one tick.
    const DWORD kPeriodMs = 1000;
    const DWORD kTicksMs = 2500;
    const DWORD kSoonMs = 5000;
    ASSERT_TRUE(TakeOtherGate());
    ASSERT_NO_FATAL_FAILURE(StartLoop(false, kPeriodMs));
    g_host.HandleControl(SERVICE_CONTROL_STOP);

    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m_loop.Get(), kTicksMs))
        << "the loop ended while the other holder held the gate";
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m_creating.Get(), 0))
        << "a tick created the component after the stop";
    EXPECT_FALSE(TakeOtherGate()) << "the other holder's gate was set while it held it";

    ULONGLONG letGo = GetTickCount64();
    SetEvent(m_hOtherGate);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m_loop.Get(), kSoonMs))
        << "the loop did not end soon after the other holder let go";
    EXPECT_LT(GetTickCount64() - letGo, static_cast<ULONGLONG>(kSoonMs));
    EXPECT_TRUE(EndLoop());
    EXPECT_TRUE(LogLines().empty());
    EXPECT_TRUE(TakeOtherGate()) << "the stop kept the gate after the loop's end";
    SetEvent(m_hOtherGate);
}

// Another program took the gate and ended without giving it back: nothing would ever set it.
// The stop ends all the same: the first tick after the stop has waited a whole period sets the
// gate after its wait, within two periods of a stop that comes more than that wait after the
// timer was armed; with no waiter the loop thread's own wait gives up a period after the
// request. No component is created after the stop.
TEST_F(StopDuringTickTest, AStopEndsWithinTwoPeriodsWhenTheGatesHolderNeverLetsGo)
{
    const DWORD kPeriodMs = 3000;
    // Some time after the loop armed its timer, more than the tick's wait.
    const DWORD kStopAfterMs = kGateWaitMs + 500;
    const DWORD kSlackMs = 300;
    for (bool bNoWaiterThread : {false, true})
    {
        SCOPED_TRACE(bNoWaiterThread ? "no thread for the wait" : "a thread waits for the gate");
        ULONGLONG ullAsked = 0;
        ASSERT_NO_FATAL_FAILURE(ullAsked = StopWhileAnotherHolds(bNoWaiterThread, kPeriodMs, kStopAfterMs));

        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m_loop.Get(), kPeriodMs - kSlackMs))
            << "the loop ended before a period had passed";
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m_loop.Get(), 2 * kPeriodMs))
            << "the stop still waits for a gate nobody gives back";
        EXPECT_LE(GetTickCount64() - ullAsked, static_cast<ULONGLONG>(2 * kPeriodMs + kSlackMs));
        // The stop took the gate that was set for it.
        ExpectEndedWithoutARunAndTheGateBack(__FILE__, __LINE__);
    }
}

// A holder that keeps the gate across the first tick after the stop and lets go within a period
// of the stop request: its gate is never set while it holds it, and the stop ends soon after it
// lets go.
TEST_F(StopDuringTickTest, AHolderThatLetsGoWithinAPeriodOfTheStopIsNeverSet)
{
    const DWORD kPeriodMs = 3000;
    const DWORD kStopAfterMs = 300;
    // Past the first tick, within a period of the stop.
    const DWORD kHoldMs = kPeriodMs - 300;
    const DWORD kWatchMs = 100;
    const DWORD kSoonMs = 5000;
    for (bool bNoWaiterThread : {false, true})
    {
        SCOPED_TRACE(bNoWaiterThread ? "no thread for the wait" : "a thread waits for the gate");
        ULONGLONG ullAsked = 0;
        ASSERT_NO_FATAL_FAILURE(ullAsked = StopWhileAnotherHolds(bNoWaiterThread, kPeriodMs, kStopAfterMs));
        // Held: a set would show as a free gate, taken here and so held again.
        while (GetTickCount64() - ullAsked < kHoldMs)
        {
            ASSERT_FALSE(TakeOtherGate()) << "the holder's gate was set while it held it, "
                                          << GetTickCount64() - ullAsked << " ms after the stop";
            ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m_loop.Get(), kWatchMs))
                << "the loop ended while the holder held the gate";
        }
        ULONGLONG ullLetGo = GetTickCount64();
        SetEvent(m_hOtherGate);
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m_loop.Get(), kSoonMs))
            << "the loop did not end soon after the holder let go";
        EXPECT_LT(GetTickCount64() - ullLetGo, static_cast<ULONGLONG>(kSoonMs));
        ExpectEndedWithoutARunAndTheGateBack(__FILE__, __LINE__);
    }
}

// With no waiter the loop thread takes the gate itself once the tick is over. A tick under way
// whose wait takes the gate after the stop (its other holder let go meanwhile) gives it to the
// stop and does not call Run; its record says the run was skipped, not that it succeeded.
TEST_F(StopDuringTickTest, ATickThatGetsTheGateAfterAStopGivesItToTheStopWithoutRun)
{
    const DWORD kCreateMs = 1000;
    // Within the tick's wait for the gate, which starts after the creation and lasts 2 s.
    const DWORD kLetGoMs = kCreateMs + 500;
    SetDword(DEMO_JOB_CREATE_DELAY_MS, kCreateMs);
    const long long tFrom = UtcNowSeconds();
    ASSERT_NO_FATAL_FAILURE(StartLoop(true, 20));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m_creating.Get(), kThreadWaitMs))
        << "no tick began";
    ASSERT_TRUE(TakeOtherGate());
    g_host.HandleControl(SERVICE_CONTROL_STOP);
    Sleep(kLetGoMs);
    SetEvent(m_hOtherGate);

    EXPECT_TRUE(EndLoop()) << "the stop was lost";
    EXPECT_TRUE(LogLines().empty()) << "Run was called after the stop";
    EXPECT_TRUE(TakeOtherGate()) << "the stop kept the gate after the loop's end";
    SetEvent(m_hOtherGate);
    JobStatusRecord record = ReadJobStatus();
    EXPECT_TICK_RECORDED(record, kGateStayedHeld, tFrom, UtcNowSeconds(), testsupport::kNoRunDue);
    EXPECT_EQ("", record.lastSuccess) << "a run skipped for the stop counts as a success";
}

struct TickDuringStopCase
{
    const char* name;
    DWORD dwStopWaitedMs; // how long the stop has waited when the tick falls due
    bool bSetsGate;       // the tick waits its 2 s and sets the gate held elsewhere
};

// A tick that falls due while the stop's waiter waits for a gate held elsewhere runs nothing and
// keeps the timer armed. Until the stop has waited a whole period it leaves the holder's gate
// alone; after that the holder is taken for one that ended without giving it back, and the tick
// sets the gate after its own failed wait, as a tick does with no stop under way.
TEST_F(DemoTickTest, ATickDuringAStopSetsAGateHeldElsewhereOnlyOnceTheStopHasWaitedAPeriod)
{
    const TickDuringStopCase cases[] = {
        {"the stop has just begun", 0, false},
        {"the stop has waited just short of a period", 59900, false},
        {"the stop has waited a period", 60000, true},
        {"the stop has waited two periods", 120000, true},
    };
    for (const TickDuringStopCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(g_host.m_hJobGate, 0)) << "held by another";
        g_host.m_eLoopStage = LoopRuns;
        g_host.m_eStopStage = StopWaiterWaits;
        g_host.m_ullStopAskedMs = GetTickCount64() - c.dwStopWaitedMs;
        g_host.ArmTimer();

        ULONGLONG ullStart = GetTickCount64();
        EXPECT_EQ("", Tick());
        ULONGLONG ullTookMs = GetTickCount64() - ullStart;
        EXPECT_NE(0u, g_host.m_nTimerId) << "the timer is armed again";
        EXPECT_EQ(c.bSetsGate, WaitForSingleObject(g_host.m_hJobGate, 0) == WAIT_OBJECT_0) << "the gate set";
        if (c.bSetsGate)
            EXPECT_GE(ullTookMs + 100, static_cast<ULONGLONG>(kGateWaitMs)) << "set without the tick's wait";
        else
            EXPECT_LT(ullTookMs, static_cast<ULONGLONG>(kGateWaitMs)) << "a wait the tick had no need of";
        SetEvent(g_host.m_hJobGate);
        EXPECT_TRUE(LogLines().empty()) << "Run was called after the stop";
        EXPECT_EQ("", ReadJobStatus().lastRunStart) << "a run was recorded after the stop";
    }
    g_host.m_eStopStage = StopNone;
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
    EXPECT_NO_COMPONENT_ALIVE();
    ASSERT_NE(0u, start.dwHandles) << "handles cannot be counted here";
    ASSERT_NE(0u, start.cbPrivate) << "private bytes cannot be read here";
    EXPECT_LE(end.dwHandles, middle.dwHandles + kHandleSlack);
    EXPECT_LE(end.cbPrivate, middle.cbPrivate + kMemorySlack);
    EXPECT_LE(middle.dwHandles, start.dwHandles + kHandleSlack);
}
} // namespace
