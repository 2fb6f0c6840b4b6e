// Real ticks of a one-minute interval. Each test here waits for real minutes, so each runs as a
// ctest group of its own, in parallel with the others; the bounds are generous on purpose,
// they tell "before the period" and "after period plus run" apart, they do not time anything.

#include "ServiceFixture.h"
#include "demo/DemoJobSettings.h"
#include "support/EventLog.h"
#include "support/Expected.h"
#include "support/Processes.h"
#include "support/RunningProcess.h"
#include "support/ServiceControl.h"

namespace servicetest
{
namespace
{
using namespace expect;
using namespace testsupport;

const char kOneMinute[] = "1";
// Longer than any first tick can be late, short of a second tick.
const DWORD kFirstTickLimitMs = 110000;
const char kRunLineTail[] = " Run(\"GenerateSBI\") took ";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The time the demo component says a call took, from its log line; -1 if it has none.
long RunTookMs(const std::string& line)
{
    size_t pos = line.find(kRunLineTail);
    return pos == std::string::npos ? -1 : strtol(line.c_str() + pos + sizeof(kRunLineTail) - 1, NULL, 10);
}

class JobSchedule : public InstalledServiceTest
{
};

// Run starts one full period after the start, not before, and the next one period after the
// previous run has returned: with a 20 s run and a 1 minute period, 80 s apart.
TEST_F(JobSchedule, FirstRunAfterOnePeriodThenPeriodPlusRunDuration)
{
    const DWORD kRunMs = 20000;
    HANDLE hRunStarted = NULL;
    ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(kRunMs, &hRunStarted));

    ULONGLONG requested = NowMs();
    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kFirstTickLimitMs));
    ULONGLONG firstRun = NowMs();
    EXPECT_GE(firstRun - requested, kMinuteMs - kTickSlackMs) << "the first run came before one period";
    EXPECT_TRUE(DemoLogLines().empty());

    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kMinuteMs + kRunMs + 40000));
    ULONGLONG secondRun = NowMs();
    EXPECT_GE(secondRun - firstRun, kMinuteMs + kRunMs - kTickSlackMs) << "the period must follow the run's end";

    std::vector<std::string> lines = DemoLogLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(Contains(lines[0], " Run(\"GenerateSBI\") took ")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], ", returned 0x00000000")) << lines[0];
    EXPECT_GE(RunTookMs(lines[0]), static_cast<long>(kRunMs)) << lines[0];
    EXPECT_EQ(std::vector<std::string>{StartMessage(1)}, MessagesSinceStart());
}

struct FailureCase
{
    const char* pszName;
    bool bRegistered;
    DWORD dwNoRun;
    DWORD dwResult;
    const char* pszMessage;
    const char* pszLogLine; // what the demo component logs; NULL: nothing at all
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class JobFailure : public InstalledServiceTest, public ::testing::WithParamInterface<FailureCase>
{
};

// A failed tick logs its message and nothing else, and the service goes on running.
TEST_P(JobFailure, LogsItsMessageAndTheServiceGoesOn)
{
    const FailureCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Install("-Service"));
    if (c.bRegistered)
    {
        ASSERT_NO_FATAL_FAILURE(RegisterDemoJob());
        SetDemoDword(DEMO_JOB_NO_RUN, c.dwNoRun);
        SetDemoDword(DEMO_JOB_RESULT, c.dwResult);
    }

    ULONGLONG requested = NowMs();
    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    ASSERT_EQ(1, WaitForMessage(c.pszMessage, kFirstTickLimitMs)) << ::testing::PrintToString(MessagesSinceStart());
    EXPECT_GE(NowMs() - requested, kMinuteMs - kTickSlackMs);
    EXPECT_SERVICE_STATUS(SERVICE_RUNNING);

    std::vector<std::string> lines = DemoLogLines();
    if (c.pszLogLine == NULL)
    {
        EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    }
    else
    {
        ASSERT_EQ(1u, lines.size());
        EXPECT_TRUE(Contains(lines[0], c.pszLogLine)) << lines[0];
    }
    std::vector<std::string> expected = {StartMessage(1), c.pszMessage};
    EXPECT_EQ(expected, MessagesSinceStart());
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, JobFailure,
    ::testing::Values(FailureCase{"NotRegistered", false, 0, 0, kCreateFailed, NULL},
                      // Invoke is never called: the component would log any call of it.
                      FailureCase{"NoRunMethod", true, 1, 0, kNoRunMethod, NULL},
                      FailureCase{"RunReturnsSFalse", true, 0, static_cast<DWORD>(S_FALSE), kRunFailed,
                                  " Run(\"GenerateSBI\") took 0 ms, returned 0x00000001"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.pszName; });

class StopDuringRun : public InstalledServiceTest
{
};

// A stop request while Run runs leaves the service stop-pending until Run has returned.
TEST_F(StopDuringRun, StaysStopPendingUntilRunReturns)
{
    const DWORD kRunMs = 30000;
    HANDLE hRunStarted = NULL;
    ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(kRunMs, &hRunStarted));

    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kFirstTickLimitMs));
    ULONGLONG stopRequested = NowMs();
    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    // Answered at once; Run has most of its 30 s still to go.
    EXPECT_SERVICE_STATUS(SERVICE_STOP_PENDING);

    for (;;)
    {
        // The state first: once it reads stopped, the run's line must already be there.
        DWORD dwState = QueryServiceState(kServiceName);
        size_t nLines = DemoLogLines().size();
        if (dwState == SERVICE_STOPPED)
        {
            EXPECT_EQ(1u, nLines) << "stopped before Run returned";
            EXPECT_SERVICE_STATUS(SERVICE_STOPPED);
            break;
        }
        ASSERT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), dwState);
        ASSERT_LT(NowMs() - stopRequested, kRunMs + 60000) << "the service never stopped";
        Sleep(100);
    }
    EXPECT_GE(NowMs() - stopRequested, kRunMs - 5000) << "the stop did not wait for the run";

    std::vector<std::string> lines = DemoLogLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_GE(RunTookMs(lines[0]), static_cast<long>(kRunMs)) << lines[0];
    EXPECT_TRUE(Contains(lines[0], ", returned 0x00000000")) << lines[0];
    std::vector<std::string> expected = {StartMessage(1), kServiceStopped};
    EXPECT_EQ(expected, MessagesSinceStart());
}

class JobFault : public InstalledServiceTest
{
};

// A component that faults inside Run ends the service's process within seconds, after the
// failure message; the control manager can then start the service afresh, and the new process
// runs the job one period after its start.
TEST_F(JobFault, AFaultInsideRunEndsTheProcessAndANewStartRunsTheJobAgain)
{
    const DWORD kGoneWithinMs = 15000;
    HANDLE hRunStarted = NULL;
    ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(0, &hRunStarted));
    SetDemoDword(DEMO_JOB_FAULT, 1);

    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    DWORD dwPid = ServicePid();
    ASSERT_NE(0u, dwPid);
    HANDLE hProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwPid);
    ASSERT_NE(static_cast<HANDLE>(NULL), hProcess);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kFirstTickLimitMs));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hProcess, kGoneWithinMs))
        << "the process went on after the fault";
    DWORD dwExitCode = STILL_ACTIVE;
    GetExitCodeProcess(hProcess, &dwExitCode);
    CloseHandle(hProcess);
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROCESS_ABORTED), dwExitCode);
    std::vector<std::string> expected = {StartMessage(1), kRunFailed};
    EXPECT_EQ(expected, MessagesSinceStart());
    std::vector<std::string> lines = DemoLogLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(Contains(lines[0], " Run faults")) << lines[0];

    // Wine's control manager does not notice the death (it keeps showing running and runs no
    // recovery action), so the restart is asked for here, as the recovery action would.
    SetDemoDword(DEMO_JOB_FAULT, 0);
    ULONGLONG restarted = NowMs();
    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    EXPECT_NE(dwPid, ServicePid());
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kFirstTickLimitMs));
    EXPECT_GE(NowMs() - restarted, kMinuteMs - kTickSlackMs) << "the new process ran the job before one period";
    expected = {StartMessage(1)};
    EXPECT_EQ(expected, MessagesSinceStart());
}

class JobGate : public InstalledServiceTest
{
};

// Another process holding "ObjectRunning" across a tick makes that tick give up after its
// wait, skip Run without a word, and free the gate; the next tick runs the job again.
TEST_F(JobGate, HeldByAnotherProcessTheTickSkipsRunSilentlyAndFreesTheGate)
{
    const DWORD kHoldUntilMs = kMinuteMs + 15000;
    HANDLE hRunStarted = NULL;
    ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(0, &hRunStarted));

    ULONGLONG requested = NowMs();
    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    HANDLE hGate = OpenJobGate();
    ASSERT_NE(static_cast<HANDLE>(NULL), hGate);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hGate, 5000)) << "the gate should start free";

    ULONGLONG elapsed = NowMs() - requested;
    ASSERT_LT(elapsed, kHoldUntilMs);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT),
              WaitForSingleObject(hRunStarted, static_cast<DWORD>(kHoldUntilMs - elapsed)))
        << "Run started although the gate was held";
    // Taken by us and set by nobody else: only the tick that gave up can have freed it.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hGate, 0)) << "the tick left the gate held";
    SetEvent(hGate);
    CloseHandle(hGate);
    EXPECT_TRUE(DemoLogLines().empty());
    EXPECT_EQ(std::vector<std::string>{StartMessage(1)}, MessagesSinceStart());

    // The next tick finds the gate free.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kFirstTickLimitMs));
}

class JobFaultAfterStop : public InstalledServiceTest
{
};

// A component that ends the thread it was called on while a stop waits for its Run: the process
// ends with 1067 after the failure message, and the control manager shows the stop as done, with
// that exit code, rather than as pending for ever (or as a failure for the restart actions).
TEST_F(JobFaultAfterStop, AStopDuringARunThatEndsItsThreadEndsInStoppedWith1067)
{
    const DWORD kRunMs = 5000;
    const DWORD kGoneWithinMs = kRunMs + 15000;
    HANDLE hRunStarted = NULL;
    ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(kRunMs, &hRunStarted));
    SetDemoDword(DEMO_JOB_FAULT, DEMO_JOB_FAULT_EXIT_THREAD);

    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    DWORD dwPid = ServicePid();
    ASSERT_NE(0u, dwPid);
    CKernelHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwPid));
    ASSERT_TRUE(process.IsValid());
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kFirstTickLimitMs));
    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    EXPECT_SERVICE_STATUS(SERVICE_STOP_PENDING);

    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(process.Get(), kGoneWithinMs))
        << "the process went on after its loop thread was gone";
    DWORD dwExitCode = STILL_ACTIVE;
    GetExitCodeProcess(process.Get(), &dwExitCode);
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROCESS_ABORTED), dwExitCode);
    EXPECT_SERVICE_STOPPED_WITH_EXIT_CODE(ERROR_PROCESS_ABORTED);
    std::vector<std::string> expected = {StartMessage(1), kRunFailed};
    EXPECT_EQ(expected, MessagesSinceStart());
    std::vector<std::string> lines = DemoLogLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(Contains(lines[0], " Run faults")) << lines[0];
}

class GateAfterStop : public InstalledServiceTest
{
};

// Another process keeps "ObjectRunning" open, so the gate outlives the service's process: a
// stop leaves it free, the next start's first tick runs the job, and its stop is done at once.
TEST_F(GateAfterStop, AStopGivesTheGateBackAndTheNextStartRunsTheJob)
{
    const DWORD kStopQuicklyMs = 15000;
    HANDLE hRunStarted = NULL;
    ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(0, &hRunStarted));
    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    CKernelHandle gate(OpenJobGate());
    ASSERT_TRUE(gate.IsValid());

    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kStopQuicklyMs));
    EXPECT_SERVICE_STATUS(SERVICE_STOPPED);
    // Taking it shows it free; it goes back at once.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(gate.Get(), 0)) << "the stop kept the gate";
    SetEvent(gate.Get());

    ULONGLONG restarted = NowMs();
    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kFirstTickLimitMs))
        << "the first tick after the restart skipped its run";
    EXPECT_GE(NowMs() - restarted, kMinuteMs - kTickSlackMs);
    // The run has returned once its line is there.
    ULONGLONG started = NowMs();
    while (DemoLogLines().empty() && NowMs() - started < kStopQuicklyMs)
        Sleep(50);
    ASSERT_EQ(1u, DemoLogLines().size());

    ULONGLONG stopRequested = NowMs();
    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kStopQuicklyMs));
    EXPECT_LT(NowMs() - stopRequested, static_cast<ULONGLONG>(kStopQuicklyMs));
    EXPECT_SERVICE_STATUS(SERVICE_STOPPED);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(gate.Get(), 0)) << "the stop kept the gate";
    SetEvent(gate.Get());
    std::vector<std::string> expected = {StartMessage(1), kServiceStopped};
    EXPECT_EQ(expected, MessagesSinceStart());
}

class GateHeldAcrossStop : public InstalledServiceTest
{
};

// Another process holds "ObjectRunning" when a stop comes: the stop waits for it, and the tick
// that falls due meanwhile creates no component and leaves the holder's gate alone. Once the
// holder lets go, the service stops at once and the gate is free.
TEST_F(GateHeldAcrossStop, ATickWhileTheStopWaitsCreatesNothingAndTheStopEndsOnceTheHolderLetsGo)
{
    const char kCreatingEventName[] = "ServiceTestCreating";
    // Past the first tick, which falls due a minute after the start.
    const DWORD kHoldMs = kMinuteMs + 15000;
    const DWORD kStopQuicklyMs = 15000;
    HANDLE hRunStarted = NULL;
    ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(0, &hRunStarted));
    CKernelHandle creating(CreateEventA(NULL, FALSE, FALSE, kCreatingEventName));
    ASSERT_TRUE(creating.IsValid());
    DemoJobRegistration::SetText(DEMO_JOB_CREATING_EVENT, kCreatingEventName);

    ULONGLONG started = NowMs();
    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    CKernelHandle gate(OpenJobGate());
    ASSERT_TRUE(gate.IsValid());
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(gate.Get(), 5000)) << "the gate should start free";
    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    EXPECT_SERVICE_STATUS(SERVICE_STOP_PENDING);

    ULONGLONG elapsed = NowMs() - started;
    ASSERT_LT(elapsed, static_cast<ULONGLONG>(kMinuteMs)) << "the stop came after the first tick";
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(creating.Get(), static_cast<DWORD>(kHoldMs - elapsed)))
        << "a component was created after the stop";
    // Taken by us and set by nobody else: a set while held would show here as a free gate.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(gate.Get(), 0))
        << "the holder's gate was set while it held it";
    EXPECT_SERVICE_STATUS(SERVICE_STOP_PENDING);

    ULONGLONG letGo = NowMs();
    SetEvent(gate.Get());
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kStopQuicklyMs))
        << "the service did not stop soon after the holder let go";
    EXPECT_LT(NowMs() - letGo, static_cast<ULONGLONG>(kStopQuicklyMs));
    EXPECT_SERVICE_STATUS(SERVICE_STOPPED);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(gate.Get(), 0)) << "the stop kept the gate";
    SetEvent(gate.Get());
    EXPECT_TRUE(DemoLogLines().empty());
    std::vector<std::string> expected = {StartMessage(1), kServiceStopped};
    EXPECT_EQ(expected, MessagesSinceStart());
}

class StandAloneJob : public InstalledServiceTest
{
};

// Registered without the service form and started by hand: the job loop runs in the process,
// with the setting's interval, and its failures go to standard output.
TEST_F(StandAloneJob, PrintsTheStartAndAFailedTickOnStandardOutput)
{
    ASSERT_NO_FATAL_FAILURE(Install("-RegServer"));
    SetIntervalSetting(1);
    size_t nMessagesBefore = EventMessages().size();

    ULONGLONG started = NowMs();
    RunningProcess product;
    ASSERT_TRUE(product.Start(ProductCommand("")));
    std::string expected = Line(StartMessage(1));
    ASSERT_TRUE(product.WaitForOutput(expected, 30000)) << product.Output();
    expected += Line(kCreateFailed);
    ASSERT_TRUE(product.WaitForOutput(kCreateFailed, kFirstTickLimitMs)) << product.Output();
    EXPECT_GE(NowMs() - started, kMinuteMs - kTickSlackMs);
    // The line may still be on its way when the text shows up.
    product.WaitForOutput(expected, 2000);
    EXPECT_EQ(expected, product.Output());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(product.Process(), 0)) << "it should go on";
    EXPECT_EQ(nMessagesBefore, EventMessages().size());
}
} // namespace
} // namespace servicetest
