// Real ticks of a one-minute interval. Each test here waits for real minutes, so each runs as a
// ctest group of its own, in parallel with the others; the bounds are generous on purpose,
// they tell "before the period" and "after period plus run" apart, they do not time anything.

#include "ServiceFixture.h"
#include "demo/DemoJobSettings.h"
#include "support/EventLog.h"
#include "support/Expected.h"
#include "support/JobStatusCheck.h"
#include "support/JobStatusRecord.h"
#include "support/Processes.h"
#include "support/Registry.h"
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

// The record's period for kOneMinute.
const long long kMinuteSeconds = 60;
// A tick's end is recorded after its message and its component's release.
const DWORD kRecordLimitMs = 20000;

// The job's status record once bDone holds for it, read again every 50 ms; the last one read
// when dwTimeoutMs pass first.
template <class Done>
JobStatusRecord WaitForRecord(Done bDone, DWORD dwTimeoutMs)
{
    ULONGLONG start = NowMs();
    JobStatusRecord record = ReadJobStatus();
    while (!bDone(record) && NowMs() - start < dwTimeoutMs)
    {
        Sleep(50);
        record = ReadJobStatus();
    }
    return record;
}

// The last run has ended: it has a start, and an end not before it.
bool RunEnded(const JobStatusRecord& record)
{
    return !record.lastRunStart.empty() && UtcSeconds(record.lastRunEnd) >= UtcSeconds(record.lastRunStart);
}

// Starts the exe stand-alone, its interval set to one minute, and returns once it has printed its
// start message and its first run has begun (hRunStarted, from WatchRunStarts).
void StartStandAloneUntilItsFirstRun(RunningProcess& product, HANDLE hRunStarted)
{
    ASSERT_TRUE(product.Start(ProductCommand("")));
    ASSERT_TRUE(product.WaitForOutput(Line(StartMessage(1)), 30000)) << product.Output();
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kFirstTickLimitMs));
}

JobStatusRecord WaitForRunEnd(DWORD dwTimeoutMs)
{
    return WaitForRecord(RunEnded, dwTimeoutMs);
}

bool RunDue(const JobStatusRecord& record)
{
    return !record.nextRunDue.empty();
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
    HRESULT hrRecorded;     // the status record's LastRunResult: the failing step's own result
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class JobFailure : public InstalledServiceTest, public ::testing::WithParamInterface<FailureCase>
{
};

// A failed tick logs its message and nothing else, records the result of its failing step and
// no success, and the service goes on running.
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
    long long tFrom = UtcNowSeconds();
    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    ASSERT_EQ(1, WaitForMessage(c.pszMessage, kFirstTickLimitMs)) << ::testing::PrintToString(MessagesSinceStart());
    EXPECT_GE(NowMs() - requested, kMinuteMs - kTickSlackMs);
    EXPECT_SERVICE_STATUS(SERVICE_RUNNING);
    JobStatusRecord record = WaitForRunEnd(kRecordLimitMs);
    EXPECT_TICK_RECORDED(record, c.hrRecorded, tFrom, UtcNowSeconds(), kMinuteSeconds);
    EXPECT_EQ("", record.lastSuccess);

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
    ::testing::Values(FailureCase{"NotRegistered", false, 0, 0, kCreateFailed, NULL, static_cast<HRESULT>(0x800401F3)},
                      // Invoke is never called: the component would log any call of it.
                      FailureCase{"NoRunMethod", true, 1, 0, kNoRunMethod, NULL, DISP_E_UNKNOWNNAME},
                      FailureCase{"RunReturnsSFalse", true, 0, static_cast<DWORD>(S_FALSE), kRunFailed,
                                  " Run(\"GenerateSBI\") took 0 ms, returned 0x00000001", S_FALSE}),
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

    long long tFrom = UtcNowSeconds();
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
    // The run ended with the process: no run is due from it.
    EXPECT_TICK_RECORDED(ReadJobStatus(), HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED), tFrom, UtcNowSeconds(),
                         kNoRunDue);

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
    long long tFrom = UtcNowSeconds();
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
    // Skipped, not run: the wait's timeout is the tick's result, and no success.
    JobStatusRecord record = WaitForRunEnd(kRecordLimitMs);
    EXPECT_TICK_RECORDED(record, HRESULT_FROM_WIN32(WAIT_TIMEOUT), tFrom, UtcNowSeconds(), kMinuteSeconds);
    EXPECT_EQ("", record.lastSuccess);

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

// A stop that meets a gate held elsewhere: the demo component sets an event at every creation,
// so that any creation after the stop shows.
class HeldGateStop : public InstalledServiceTest
{
protected:
    // Installs the service with the demo component, watches its creations and starts it: *pullStarted
    // is the moment of the start request, *pGate the service's gate.
    void StartWatched(ULONGLONG* pullStarted, CKernelHandle* pGate)
    {
        HANDLE hRunStarted = NULL;
        ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(0, &hRunStarted));
        m_creating.Attach(CreateEventA(NULL, FALSE, FALSE, kCreatingEventName));
        ASSERT_TRUE(m_creating.IsValid());
        DemoJobRegistration::SetText(DEMO_JOB_CREATING_EVENT, kCreatingEventName);
        *pullStarted = NowMs();
        ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
        pGate->Attach(OpenJobGate());
        ASSERT_TRUE(pGate->IsValid());
    }
    // Once stopped: the whole status, no component created and no run since the start, the gate
    // free (taken here to show it, and given back), and no message but the start's and the stop's.
    void ExpectStoppedWithTheGateFree(const char* pszFile, int nLine, HANDLE hGate)
    {
        ::testing::ScopedTrace trace(pszFile, nLine, "stopped after a held gate");
        ExpectServiceStatus(pszFile, nLine, SERVICE_STOPPED);
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m_creating.Get(), 0))
            << "a component was created after the stop";
        EXPECT_TRUE(DemoLogLines().empty());
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hGate, 0)) << "the stop kept the gate";
        SetEvent(hGate);
        std::vector<std::string> expected = {StartMessage(1), kServiceStopped};
        EXPECT_EQ(expected, MessagesSinceStart());
    }

    static constexpr const char* kCreatingEventName = "ServiceTestCreating";
    CKernelHandle m_creating;
};

class GateHeldAcrossStop : public HeldGateStop
{
};

// Another process holds "ObjectRunning" when a stop comes: the stop waits for it, and the tick
// that falls due meanwhile creates no component and leaves the holder's gate alone. Once the
// holder lets go, the service stops at once and the gate is free.
TEST_F(GateHeldAcrossStop, ATickWhileTheStopWaitsCreatesNothingAndTheStopEndsOnceTheHolderLetsGo)
{
    // Past the first tick, which falls due a minute after the start.
    const DWORD kHoldMs = kMinuteMs + 15000;
    const DWORD kStopQuicklyMs = 15000;
    ULONGLONG started = 0;
    CKernelHandle gate;
    ASSERT_NO_FATAL_FAILURE(StartWatched(&started, &gate));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(gate.Get(), 5000)) << "the gate should start free";
    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    EXPECT_SERVICE_STATUS(SERVICE_STOP_PENDING);

    ULONGLONG elapsed = NowMs() - started;
    ASSERT_LT(elapsed, static_cast<ULONGLONG>(kMinuteMs)) << "the stop came after the first tick";
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m_creating.Get(), static_cast<DWORD>(kHoldMs - elapsed)))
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
    ExpectStoppedWithTheGateFree(__FILE__, __LINE__, gate.Get());
}

class GateLeftHeld : public HeldGateStop
{
};

// Another program of the product took "ObjectRunning" and ended without giving it back (it
// crashed while it held it): nothing will ever set it. A stop still ends, within two periods of
// its request: the first tick after the stop has waited a whole period sets the gate after its
// own wait, and the stop takes it. No component is created after the stop, and the gate is
// free once the service has stopped.
TEST_F(GateLeftHeld, AStopEndsWithinTwoPeriodsWhenAProgramTookTheGateAndEnded)
{
    // A stop that comes some seconds after the start, as one from outside does.
    const DWORD kStopAfterMs = 10000;
    ULONGLONG started = 0;
    CKernelHandle gate;
    ASSERT_NO_FATAL_FAILURE(StartWatched(&started, &gate));
    ProcessResult taker = RunProcess("\"" + BinDir() + "\\TakeGate.exe\" " + kJobGateName, kCommandTimeoutMs);
    ASSERT_TRUE(taker.bFinished);
    ASSERT_EQ(0u, taker.dwExitCode) << "the program did not take the gate";
    ULONGLONG elapsed = NowMs() - started;
    if (elapsed < kStopAfterMs)
        Sleep(static_cast<DWORD>(kStopAfterMs - elapsed));

    ULONGLONG stopRequested = NowMs();
    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    EXPECT_SERVICE_STATUS(SERVICE_STOP_PENDING);
    // Not before a whole period: a holder that lets go within it is never set.
    EXPECT_FALSE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kMinuteMs - 5000))
        << "stopped before the stop had waited a period";
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kMinuteMs + 15000 + kTickSlackMs))
        << "the stop still waits for a gate nobody gives back";
    EXPECT_LT(NowMs() - stopRequested, static_cast<ULONGLONG>(2 * kMinuteMs)) << "stopped later than two periods";
    ExpectStoppedWithTheGateFree(__FILE__, __LINE__, gate.Get());
}

class QuitFromComponent : public InstalledServiceTest
{
};

// A component whose Run ends a message loop of its own with PostQuitMessage leaves a WM_QUIT for
// the loop thread. The service ignores it, says so once, and runs on: the next tick comes on
// time, and "Service stopped" comes only after a stop is asked for.
TEST_F(QuitFromComponent, AComponentsWmQuitLeavesTheServiceRunningUntilAStop)
{
    HANDLE hRunStarted = NULL;
    ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(0, &hRunStarted));
    SetDemoDword(DEMO_JOB_POST_QUIT, 1);

    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kFirstTickLimitMs));
    ULONGLONG firstRun = NowMs();
    ASSERT_EQ(1, WaitForMessage(kQuitIgnored, kRecordLimitMs)) << ::testing::PrintToString(MessagesSinceStart());
    EXPECT_SERVICE_STATUS(SERVICE_RUNNING);

    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kMinuteMs + 40000))
        << "no tick after the component's WM_QUIT";
    EXPECT_GE(NowMs() - firstRun, kMinuteMs - kTickSlackMs);
    EXPECT_SERVICE_STATUS(SERVICE_RUNNING);
    std::vector<std::string> expected = {StartMessage(1), kQuitIgnored};
    EXPECT_EQ(expected, MessagesSinceStart()) << "one message, the first time only";

    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kRecordLimitMs));
    EXPECT_SERVICE_STATUS(SERVICE_STOPPED);
    expected.push_back(kServiceStopped);
    EXPECT_EQ(expected, MessagesSinceStart());
    EXPECT_EQ(2u, DemoLogLines().size());
}

class StandAloneQuit : public InstalledServiceTest
{
};

// Stand-alone, WM_QUIT is how a plain process is told to end: a component's WM_QUIT ends the
// run after that tick, with exit code 0 and nothing printed but the start message.
TEST_F(StandAloneQuit, AComponentsWmQuitEndsAStandAloneRun)
{
    const DWORD kGoneWithinMs = 15000;
    ASSERT_NO_FATAL_FAILURE(Install("-RegServer"));
    ASSERT_NO_FATAL_FAILURE(RegisterDemoJob());
    HANDLE hRunStarted = WatchRunStarts();
    SetDemoDword(DEMO_JOB_POST_QUIT, 1);
    SetIntervalSetting(1);

    RunningProcess product;
    ASSERT_NO_FATAL_FAILURE(StartStandAloneUntilItsFirstRun(product, hRunStarted));
    const std::string expected = Line(StartMessage(1));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(product.Process(), kGoneWithinMs))
        << "the WM_QUIT did not end the stand-alone run";
    DWORD dwExitCode = STILL_ACTIVE;
    GetExitCodeProcess(product.Process(), &dwExitCode);
    EXPECT_EQ(0u, dwExitCode);
    EXPECT_EQ(expected, product.Output());
    EXPECT_EQ(1u, DemoLogLines().size());
}

class StandAloneJob : public InstalledServiceTest
{
};

// Registered without the service form and started by hand: the job loop runs in the process,
// with the setting's interval, its failures go to standard output, and its ticks go to the
// same status record as the service's.
TEST_F(StandAloneJob, PrintsTheStartAndAFailedTickOnStandardOutput)
{
    ASSERT_NO_FATAL_FAILURE(Install("-RegServer"));
    SetIntervalSetting(1);
    size_t nMessagesBefore = EventMessages().size();

    ULONGLONG started = NowMs();
    long long tFrom = UtcNowSeconds();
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
    EXPECT_TICK_RECORDED(WaitForRunEnd(kRecordLimitMs), static_cast<HRESULT>(0x800401F3), tFrom, UtcNowSeconds(),
                         kMinuteSeconds);
}
class JobStatus : public InstalledServiceTest
{
};

// What an administrator or a monitor reads at any moment: the next run due once the timer is
// armed, a run under way, each run's end and result, the last success kept over a failure, no
// run due once stopped, the last run's values kept over a new start, and nothing left after
// -UnregServer.
TEST_F(JobStatus, ShowsEachRunItsResultAndTheNextRunDueUntilTheStop)
{
    const DWORD kRunMs = 5000;
    HANDLE hRunStarted = NULL;
    ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(kRunMs, &hRunStarted));
    EXPECT_FALSE(ReadJobStatus().bKey) << "the registration wrote a record";

    long long tFrom = UtcNowSeconds();
    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    JobStatusRecord record = WaitForRecord(RunDue, kRecordLimitMs);
    long long tDue = UtcSeconds(record.nextRunDue);
    EXPECT_GE(tDue, tFrom + kMinuteSeconds) << record.nextRunDue;
    EXPECT_LE(tDue, UtcNowSeconds() + kMinuteSeconds) << record.nextRunDue;
    EXPECT_EQ("", record.lastRunStart) << "no run yet";

    // The first run: under way, then ended with S_OK and the next run one period after its end.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kFirstTickLimitMs));
    long long tRunStarted = UtcNowSeconds();
    EXPECT_RUN_UNDER_WAY(ReadJobStatus(), tFrom, tRunStarted);
    EXPECT_EQ("", ReadJobStatus().lastRunEnd);
    record = WaitForRunEnd(kRunMs + kRecordLimitMs);
    EXPECT_TICK_RECORDED(record, S_OK, tFrom, UtcNowSeconds(), kMinuteSeconds);
    EXPECT_GE(UtcSeconds(record.lastRunEnd), tRunStarted) << record.lastRunEnd;
    const std::string firstSuccess = record.lastSuccess;

    // The second run fails: its result, and the first run's success stands.
    SetDemoDword(DEMO_JOB_RESULT, static_cast<DWORD>(E_FAIL));
    tFrom = UtcNowSeconds();
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kMinuteMs + kRunMs + 40000));
    EXPECT_RUN_UNDER_WAY(ReadJobStatus(), tFrom, UtcNowSeconds());
    record = WaitForRunEnd(kRunMs + kRecordLimitMs);
    EXPECT_TICK_RECORDED(record, E_FAIL, tFrom, UtcNowSeconds(), kMinuteSeconds);
    EXPECT_EQ(firstSuccess, record.lastSuccess);
    EXPECT_EQ((std::vector<std::string>{StartMessage(1), kRunFailed}), MessagesSinceStart());

    // Stopped, and started again: no run due while stopped, and the last run's values stay.
    for (int nStart = 0; nStart < 2; ++nStart)
    {
        SCOPED_TRACE(nStart == 0 ? "stopped" : "stopped after a new start");
        if (nStart == 1)
        {
            ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
            EXPECT_TRUE(RunDue(WaitForRecord(RunDue, kRecordLimitMs))) << "the new start armed no run";
        }
        ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
        ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kRecordLimitMs));
        JobStatusRecord stopped = ReadJobStatus();
        EXPECT_EQ("", stopped.nextRunDue);
        EXPECT_EQ(record.lastRunStart, stopped.lastRunStart);
        EXPECT_EQ(record.lastRunEnd, stopped.lastRunEnd);
        EXPECT_EQ(firstSuccess, stopped.lastSuccess);
        EXPECT_TRUE(stopped.bResult);
        EXPECT_EQ(static_cast<DWORD>(E_FAIL), stopped.dwLastRunResult);
    }

    ProcessResult result = RunProduct("-UnregServer");
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(0u, result.dwExitCode);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kStatusKey));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kSettingsRootKey)) << "the record's key was left behind";
}

class JobStatusAfterKill : public InstalledServiceTest
{
};

// A process ended from outside during a run (as by a kill, a crash the record does not see or
// a system shutdown) leaves that run under way in the record. The next start closes it as ended
// with its process, 0x8007042B, at the time it found it, before it records the next run due and
// long before its first tick.
TEST_F(JobStatusAfterKill, ARunUnderWayWhenTheProcessIsEndedIsClosedAtTheNextStart)
{
    const DWORD kRunMs = 30000;
    const DWORD kGoneWithinMs = 15000;
    HANDLE hRunStarted = NULL;
    ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(kRunMs, &hRunStarted));

    long long tFrom = UtcNowSeconds();
    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    DWORD dwPid = ServicePid();
    ASSERT_NE(0u, dwPid);
    CKernelHandle process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, dwPid));
    ASSERT_TRUE(process.IsValid());
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kFirstTickLimitMs));
    ASSERT_TRUE(TerminateProcess(process.Get(), 1));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(process.Get(), kGoneWithinMs));
    const JobStatusRecord left = ReadJobStatus();
    EXPECT_RUN_UNDER_WAY(left, tFrom, UtcNowSeconds());
    EXPECT_TRUE(DemoLogLines().empty()) << "the run returned before the kill";

    // Wine's control manager does not notice the death (it keeps showing running), so the
    // start is asked for here, as a recovery action or the administrator would.
    long long tRestart = UtcNowSeconds();
    ULONGLONG restarted = NowMs();
    ASSERT_NO_FATAL_FAILURE(StartService({kOneMinute}));
    JobStatusRecord record = WaitForRecord(RunDue, kRecordLimitMs);
    EXPECT_LT(NowMs() - restarted, static_cast<ULONGLONG>(kMinuteMs - kTickSlackMs)) << "only after a tick";
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(hRunStarted, 0)) << "a run started";
    EXPECT_EQ(left.lastRunStart, record.lastRunStart);
    EXPECT_TICK_RECORDED(record, HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED), tFrom, UtcNowSeconds(), kMinuteSeconds);
    EXPECT_GE(UtcSeconds(record.lastRunEnd), tRestart) << record.lastRunEnd;
    EXPECT_EQ("", record.lastSuccess);
    EXPECT_EQ(std::vector<std::string>{StartMessage(1)}, MessagesSinceStart());
}

class StandAloneWithoutRecord : public InstalledServiceTest
{
};

// Wine has no access checks, so a stand-alone run by a user who may not write the status record
// cannot be had here. The program's key made to last only until the registry is unloaded fails
// the same call (no lasting key can be made below it), as such a user's would fail on Windows:
// the job runs all the same, and nothing more is printed.
TEST_F(StandAloneWithoutRecord, RunsItsJobWhereItsStatusCannotBeWritten)
{
    ASSERT_NO_FATAL_FAILURE(Install("-RegServer"));
    ASSERT_NO_FATAL_FAILURE(RegisterDemoJob());
    HANDLE hRunStarted = WatchRunStarts();
    ASSERT_TRUE(CreateVolatileKey(HKEY_LOCAL_MACHINE, kSettingsRootKey));
    ASSERT_TRUE(CreateVolatileKey(HKEY_LOCAL_MACHINE, kParametersKey));
    SetIntervalSetting(1);

    RunningProcess product;
    ASSERT_NO_FATAL_FAILURE(StartStandAloneUntilItsFirstRun(product, hRunStarted));
    const std::string expected = Line(StartMessage(1));
    ULONGLONG started = NowMs();
    while (DemoLogLines().empty() && NowMs() - started < kRecordLimitMs)
        Sleep(50);
    std::vector<std::string> lines = DemoLogLines();
    ASSERT_EQ(1u, lines.size()) << "the job's run did not end";
    EXPECT_TRUE(Contains(lines[0], ", returned 0x00000000")) << lines[0];
    // A line that came would be on its way by now.
    Sleep(1000);
    EXPECT_EQ(expected, product.Output());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(product.Process(), 0)) << "it should go on";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kStatusKey));
}
} // namespace
} // namespace servicetest
