// The service under the control manager, and the program started by hand, in the moments that
// need no tick: the start message, the stop while idle, the controls it ignores or refuses.

#include "ServiceFixture.h"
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

const DWORD kStopQuicklyMs = 15000;

struct StartCase
{
    const char* pszName;
    std::vector<std::string> args;
    DWORD dwSetting; // 0: no Interval setting
    DWORD dwExpectedMinutes;
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class ServiceStart : public InstalledServiceTest, public ::testing::WithParamInterface<StartCase>
{
};

TEST_P(ServiceStart, LogsTheAdoptedIntervalBeforeItRuns)
{
    const StartCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Install("-Service"));
    if (c.dwSetting != 0)
        SetIntervalSetting(c.dwSetting);
    ASSERT_NO_FATAL_FAILURE(StartService(c.args));
    EXPECT_EQ(std::vector<std::string>{StartMessage(c.dwExpectedMinutes)}, MessagesSinceStart());
}

INSTANTIATE_TEST_SUITE_P(Intervals, ServiceStart,
                         ::testing::Values(StartCase{"StartParameter", {"15"}, 0, 15},
                                           StartCase{"Setting", {}, 7, 7}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.pszName; });

class ServiceControl : public InstalledServiceTest
{
protected:
    void SetUp() override
    {
        InstalledServiceTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Install("-Service"));
        ASSERT_NO_FATAL_FAILURE(StartService({kNoTickMinutes}));
    }
};

TEST_F(ServiceControl, StopWhileIdleEndsTheProcessWithServiceStoppedLast)
{
    DWORD dwPid = ServicePid();
    ASSERT_NE(0u, dwPid);
    HANDLE hProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwPid);
    ASSERT_NE(static_cast<HANDLE>(NULL), hProcess);

    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    EXPECT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kStopQuicklyMs));
    EXPECT_SERVICE_STATUS(SERVICE_STOPPED);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hProcess, kStopQuicklyMs));
    DWORD dwExitCode = STILL_ACTIVE;
    GetExitCodeProcess(hProcess, &dwExitCode);
    CloseHandle(hProcess);
    EXPECT_EQ(0u, dwExitCode);

    std::vector<std::string> expected = {StartMessage(30), kServiceStopped};
    EXPECT_EQ(expected, MessagesSinceStart());
}

// The stop request is answered at once, but the loop ends only once the job gate is free, as
// it is between runs; here another process holds it.
TEST_F(ServiceControl, StopWaitsUntilTheJobGateIsFree)
{
    const DWORD kHeldMs = 3000;
    HANDLE hGate = OpenJobGate();
    ASSERT_NE(static_cast<HANDLE>(NULL), hGate);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hGate, 5000)) << "the gate should be free";

    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    EXPECT_FALSE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kHeldMs)) << "stopped while the gate was held";
    EXPECT_SERVICE_STATUS(SERVICE_STOP_PENDING);
    SetEvent(hGate);
    CloseHandle(hGate);
    EXPECT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kStopQuicklyMs));
    EXPECT_SERVICE_STATUS(SERVICE_STOPPED);

    std::vector<std::string> expected = {StartMessage(30), kServiceStopped};
    EXPECT_EQ(expected, MessagesSinceStart());
}

struct ControlCase
{
    DWORD dwCode;
    DWORD dwExpectedError;  // of ControlService
    bool bBadRequestLogged; // "Bad service request"
};

// Each control is followed by user control 128, which the service answers with a message:
// once that message is out, anything the control before it logged would be out too.
TEST_F(ServiceControl, OtherControlsChangeNothingAndOnlyUserCodesAreLogged)
{
    const DWORD kMarkerCode = 128;
    const ControlCase cases[] = {
        // Refused by the control manager: the service accepts only stop.
        {SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL, false},
        {SERVICE_CONTROL_CONTINUE, ERROR_INVALID_SERVICE_CONTROL, false},
        {SERVICE_CONTROL_INTERROGATE, ERROR_SUCCESS, false},
        {129, ERROR_SUCCESS, true},
        {255, ERROR_SUCCESS, true},
    };
    for (const ControlCase& c : cases)
    {
        SCOPED_TRACE("control " + std::to_string(c.dwCode));
        size_t nBefore = MessagesSinceStart().size();
        EXPECT_EQ(c.dwExpectedError, SendServiceControl(kServiceName, c.dwCode));
        ASSERT_EQ(0u, SendServiceControl(kServiceName, kMarkerCode));
        std::vector<std::string> expected(c.bBadRequestLogged ? 2 : 1, kBadServiceRequest);
        ULONGLONG start = NowMs();
        while (MessagesSinceStart().size() < nBefore + expected.size() && NowMs() - start < 10000)
            Sleep(50);
        std::vector<std::string> messages = MessagesSinceStart();
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(nBefore));
        EXPECT_EQ(expected, messages);
        EXPECT_SERVICE_STATUS(SERVICE_RUNNING);
    }
}

struct StandAloneCase
{
    const char* pszName;
    const char* pszSwitch;
    DWORD dwSetting;
};

void PrintTo(const StandAloneCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class StandAloneStart : public InstalledServiceTest, public ::testing::WithParamInterface<StandAloneCase>
{
};

// Started by hand, the program runs the job loop itself: registered as a service, only once
// the dispatcher has found no control manager behind it (under Wine that can take ~10 s).
TEST_P(StandAloneStart, PrintsTheStartMessageWithTheSetting)
{
    const StandAloneCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Install(c.pszSwitch));
    SetIntervalSetting(c.dwSetting);
    size_t nMessagesBefore = EventMessages().size();

    RunningProcess product;
    ASSERT_TRUE(product.Start(ProductCommand("")));
    std::string expected = Line(StartMessage(c.dwSetting));
    EXPECT_TRUE(product.WaitForOutput(expected, 40000)) << product.Output();
    EXPECT_EQ(expected, product.Output());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(product.Process(), 0)) << "it should go on";
    EXPECT_EQ(nMessagesBefore, EventMessages().size()) << "stand-alone messages belong on standard output";
    if (QueryServiceState(kServiceName) != 0)
    {
        EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), QueryServiceState(kServiceName));
    }
}

INSTANTIATE_TEST_SUITE_P(Registrations, StandAloneStart,
                         ::testing::Values(StandAloneCase{"RegServer", "-RegServer", 3},
                                           StandAloneCase{"ServiceStartedByHand", "-Service", 4}),
                         [](const ::testing::TestParamInfo<StandAloneCase>& info) { return info.param.pszName; });
} // namespace
} // namespace servicetest
