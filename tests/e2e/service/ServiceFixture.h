#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/DemoJobRegistration.h"
#include "support/Holders.h"

// The product installed in the group's prefix the way an administrator does it, started and
// stopped through the control manager from inside the test program (whose life keeps the Wine
// session, and so the control manager, alive), and the demo job component as the job.

namespace servicetest
{
// An interval no test outlasts: no tick comes while such a service runs.
extern const char kNoTickMinutes[];
const DWORD kMinuteMs = 60000;
// A tick may come this much before its minute is up on the clock of another process.
const DWORD kTickSlackMs = 1000;

ULONGLONG NowMs();

// The whole status record the control manager reports now, in the state given, with the
// Win32 exit code given.
void ExpectServiceStatus(const char* pszFile, int nLine, DWORD dwState, DWORD dwWin32ExitCode = 0);
#define EXPECT_SERVICE_STATUS(state) ::servicetest::ExpectServiceStatus(__FILE__, __LINE__, state)
#define EXPECT_SERVICE_STOPPED_WITH_EXIT_CODE(code) \
    ::servicetest::ExpectServiceStatus(__FILE__, __LINE__, SERVICE_STOPPED, code)

class InstalledServiceTest : public ::testing::Test
{
protected:
    void SetUp() override;
    // Stops what runs, unregisters the product and the demo component, removes the settings and
    // the job's status record.
    void TearDown() override;

    // Runs the product with a registration switch ("-Service", "-RegServer"); exit code 0.
    void Install(const char* pszSwitch);
    void SetIntervalSetting(DWORD dwMinutes);

    // The demo component as "NTService.NTServiceHandler", writing its log to m_logFile.
    void RegisterDemoJob();
    // The service form installed and the demo component registered, each Run taking dwRunMs;
    // *phRunStarted is then the event of the runs' starts (WatchRunStarts).
    void InstallWithDemoRuns(DWORD dwRunMs, HANDLE* phRunStarted);
    static void SetDemoDword(const char* pszName, DWORD dwValue);
    // An auto-reset event the demo component sets each time a Run starts.
    HANDLE WatchRunStarts();
    std::vector<std::string> DemoLogLines() const;

    // Starts the service and waits (bounded) until it runs; m_nFirstMessage is then the index
    // of its first event-log message. The start message must be out before running is reported.
    void StartService(const std::vector<std::string>& args);
    // Event-log messages since the last StartService.
    std::vector<std::string> MessagesSinceStart();
    // Waits for a message since the last StartService; returns its index there or -1.
    int WaitForMessage(const std::string& text, DWORD dwTimeoutMs);
    // Opens the running service's job gate "ObjectRunning" (waiting, bounded, for the run loop
    // to create it); NULL if it never appears.
    HANDLE OpenJobGate();
    // Process id of the running service; 0 when it does not run.
    DWORD ServicePid();

    size_t m_nFirstMessage = 0;
    std::string m_logFile;

private:
    CKernelHandle m_runStarted;
    std::unique_ptr<testsupport::DemoJobRegistration> m_demo;
};
} // namespace servicetest
