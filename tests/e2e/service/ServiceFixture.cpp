/*
 * Takes the product through a test's life: clear its settings, register it, start it under the
 * control manager, then stop and remove it. StartService marks the event log's length in
 * m_nFirstMessage, and MessagesSinceStart and WaitForMessage count from that mark, so they belong
 * after it. The demo component is steered through registry settings, which RegisterDemoJob clears,
 * so SetDemoDword and WatchRunStarts must come later.
 */
#include "ServiceFixture.h"

#include <string.h>

#include "demo/DemoJobSettings.h"
#include "support/EventLog.h"
#include "support/Expected.h"
#include "support/Processes.h"
#include "support/Registry.h"
#include "support/ServiceControl.h"
#include "support/StatusRecordCheck.h"
#include "support/TextFile.h"

namespace servicetest
{
using namespace testsupport;

const char kNoTickMinutes[] = "30";

namespace
{
const char kRunStartedEventName[] = "ServiceTestRunStarted";
const DWORD kStartLimitMs = 60000;
const DWORD kStopLimitMs = 90000;
} // namespace

ULONGLONG NowMs()
{
    return GetTickCount64();
}

// The trace puts the caller's line into each failure. A failed query ends only this function, not
// the test that called it.
void ExpectServiceStatus(const char* pszFile, int nLine, DWORD dwState, DWORD dwWin32ExitCode)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "service status record");
    SERVICE_STATUS status = {};
    ASSERT_TRUE(QueryServiceStatusRecord(expect::kServiceName, &status));
    EXPECT_STATUS_RECORD_WITH_EXIT_CODE(status, dwState, dwWin32ExitCode);
}

void InstalledServiceTest::SetUp()
{
    m_logFile = TempFilePath("svc");
    DeleteTree(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey);
}

void InstalledServiceTest::TearDown()
{
    DWORD dwState = QueryServiceState(expect::kServiceName);
    if (dwState != 0 && dwState != SERVICE_STOPPED)
    {
        // A job still under way finishes first; its longest delay in these tests is 30 s.
        SendServiceControl(expect::kServiceName, SERVICE_CONTROL_STOP);
        EXPECT_TRUE(WaitForServiceState(expect::kServiceName, SERVICE_STOPPED, kStopLimitMs))
            << "the service did not stop";
    }
    UnregisterProduct();
    if (m_demo)
    {
        // Called here because the destructor drops the result. reset() then finds nothing left to
        // unregister, and removes the demo settings.
        EXPECT_EQ(S_OK, m_demo->Unregister());
        m_demo.reset();
    }
    m_runStarted.Close();
    DeleteTree(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey);
    DeleteFileA(m_logFile.c_str());
}

void InstalledServiceTest::Install(const char* pszSwitch)
{
    ProcessResult result = RunProduct(pszSwitch);
    ASSERT_TRUE(result.bFinished) << pszSwitch << " did not end";
    ASSERT_EQ(0u, result.dwExitCode) << pszSwitch;
}

void InstalledServiceTest::SetIntervalSetting(DWORD dwMinutes)
{
    WriteDword(HKEY_LOCAL_MACHINE, expect::kParametersKey, "Interval", dwMinutes);
}

void InstalledServiceTest::RegisterDemoJob()
{
    // Once per test: a second object would be built before reset() destroys the first, whose
    // destructor would delete the new one's settings.
    m_demo.reset(new DemoJobRegistration(m_logFile));
    ASSERT_EQ(S_OK, m_demo->Result()) << DemoDll();
}

void InstalledServiceTest::InstallWithDemoRuns(DWORD dwRunMs, HANDLE* phRunStarted)
{
    ASSERT_NO_FATAL_FAILURE(Install("-Service"));
    ASSERT_NO_FATAL_FAILURE(RegisterDemoJob());
    SetDemoDword(DEMO_JOB_DELAY_MS, dwRunMs);
    *phRunStarted = WatchRunStarts();
}

void InstalledServiceTest::SetDemoDword(const char* pszName, DWORD dwValue)
{
    DemoJobRegistration::SetDword(pszName, dwValue);
}

HANDLE InstalledServiceTest::WatchRunStarts()
{
    if (!m_runStarted.IsValid())
    {
        // Created before its name is written, so a run that reads the name can find the event. The
        // fixture keeps the handle; callers must not close it.
        m_runStarted.Attach(CreateEventA(NULL, FALSE, FALSE, kRunStartedEventName));
        DemoJobRegistration::SetText(DEMO_JOB_STARTED_EVENT, kRunStartedEventName);
    }
    return m_runStarted.Get();
}

std::vector<std::string> InstalledServiceTest::DemoLogLines() const
{
    return ReadLines(m_logFile);
}

void InstalledServiceTest::StartService(const std::vector<std::string>& args)
{
    // Taken before the start, or the start message could fall ahead of the mark.
    m_nFirstMessage = EventMessages().size();
    ASSERT_EQ(0u, StartServiceWithArgs(expect::kServiceName, args));
    ULONGLONG start = NowMs();
    for (;;)
    {
        DWORD dwState = QueryServiceState(expect::kServiceName);
        if (dwState == SERVICE_RUNNING)
            break;
        // Stopped is tolerated, so a service that ends while starting fails only at the 60 s
        // limit; a state such as stop pending fails at once.
        ASSERT_TRUE(dwState == SERVICE_START_PENDING || dwState == SERVICE_STOPPED) << "state " << dwState;
        ASSERT_LT(NowMs() - start, kStartLimitMs) << "the service did not reach running";
        Sleep(10);
    }
    EXPECT_SERVICE_STATUS(SERVICE_RUNNING);
    // Reported running: the start message has to be out already. This sees a message that
    // comes late; a plain swap of the two calls is over too fast to see from another process.
    std::vector<std::string> messages = MessagesSinceStart();
    bool bStartLogged = false;
    for (const std::string& message : messages)
        bStartLogged = bStartLogged || message.compare(0, strlen(expect::kStartMessagePrefix),
                                                       expect::kStartMessagePrefix) == 0;
    ASSERT_TRUE(bStartLogged) << "running was reported before the start message";
}

std::vector<std::string> InstalledServiceTest::MessagesSinceStart()
{
    std::vector<std::string> messages = EventMessages();
    // With the mark at 5 and 7 messages, entries 5 and 6 are returned; a log that has not grown
    // gives an empty list.
    if (messages.size() <= m_nFirstMessage)
        return std::vector<std::string>();
    return std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(m_nFirstMessage), messages.end());
}

int InstalledServiceTest::WaitForMessage(const std::string& text, DWORD dwTimeoutMs)
{
    // The search gives an index into the whole log: 7 with the mark at 5 becomes 2.
    int nIndex = WaitForEventMessage(text, m_nFirstMessage, dwTimeoutMs);
    return nIndex < 0 ? -1 : nIndex - static_cast<int>(m_nFirstMessage);
}

HANDLE InstalledServiceTest::OpenJobGate()
{
    // The loop creates the gate right after it has reported running.
    ULONGLONG start = NowMs();
    HANDLE hGate = NULL;
    while (hGate == NULL && NowMs() - start < 20000)
    {
        // Opening, unlike creating, cannot make a gate the service does not have. The rights allow
        // waiting and SetEvent; the caller closes the handle.
        hGate = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, expect::kJobGateName);
        if (hGate == NULL)
            Sleep(20);
    }
    return hGate;
}

DWORD InstalledServiceTest::ServicePid()
{
    // Qualified, because the plain name would find this member, which takes no argument.
    return testsupport::ServicePid(expect::kServiceName);
}
} // namespace servicetest
