#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MsiSupport.h"
#include "demo/DemoJobSettings.h"
#include "support/DemoJobRegistration.h"
#include "support/Expected.h"
#include "support/Holders.h"
#include "support/Processes.h"
#include "support/Registry.h"
#include "support/ServiceControl.h"
#include "support/TextFile.h"

// What an administrator does with the package, one flow of msiexec runs per case, each in a
// fresh prefix of its own (one group per flow), and what the machine holds after each step:
// the files, the service entry, its start type and state, the Interval setting and the
// Uninstall entries.
//
// Where Wine's msiexec differs from Windows, and what that leaves unproved here:
// - a plain re-run of an installed package reinstalls every component, and an equal-version
//   file is overwritten (Windows keeps both): so under Wine a re-run stops the service and
//   starts it again, and the exe is replaced where Windows would leave it;
// - a type-18 custom action whose exe cannot be started is reported as a success (the package's
//   ApplyServiceSettings then finds no entry and fails the install);
// - StopServices would not wait for the service (the package no longer relies on it);
// - at uninstall Wine takes INSTALLDIR from its default (the package's remembered folder, read
//   back by AppSearch, is what puts it right);
// - /f with a package path gives 1605, so a repair is REINSTALL=ALL REINSTALLMODE=vomus;
// - a failed custom action ends msiexec with 1627, not 1603;
// - a failed run with REINSTALL set (a repair) is not rolled back at all, and the rollback of
//   another failed maintenance run takes the product's Uninstall entry away with it;
// - RemoveExistingProducts removes the old product without UPGRADINGPRODUCTCODE, so the old
//   product's removal unregisters the service: the new product registers it again and writes
//   back the start type and Interval it read before anything changed;
// - there is no delayed automatic start (ChangeServiceConfig2W refuses the level with 124);
// - a 32-bit package's Uninstall entry goes under the 32-bit registry view (Windows keeps MSI
//   products in the native one): both views are read.

using namespace expect;
using namespace testsupport;
using namespace msitest;

namespace
{
const DWORD kStepTimeoutMs = 300000;
// A job run that a flow catches under way: long enough that msiexec starts well inside it.
const DWORD kSlowRunMs = 45000;
// The first run of a service with a 1-minute interval starts a minute after its start.
const DWORD kFirstRunLimitMs = 150000;
// A flow that holds the job gate lets go of it this long after taking it.
const DWORD kGateHeldMs = 15000;
const char kRunStartedEventName[] = "MsiFlowRunStarted";

enum Action
{
    Install,         // msiexec /i package properties
    Repair,          // msiexec /i package REINSTALL=ALL REINSTALLMODE=vomus properties
    Uninstall,       // msiexec /x package
    StartTheService, // as an administrator would, from the control manager
    SetAutoStart,    // the start type changed by hand
    HoldJobGate,     // what a job run under way holds; let go kGateHeldMs later
    SlowRunUnderWay, // the demo job, each run kSlowRunMs, its first run started
};

enum Result
{
    Succeeds,
    Fails,
    Checked, // not an msiexec step
};

// What holds after a step. installed: the product version under Uninstall, nullptr for
// nothing of the program left at all.
struct State
{
    const char* installed;
    DWORD dwStartType;  // 0: not checked
    bool bDelayed;
    DWORD dwState;      // 0: not checked
    DWORD dwInterval;   // kNoInterval: no setting
};
const DWORD kNoInterval = 0;

struct Step
{
    Action action;
    const char* package;    // file name, for the msiexec steps
    const char* properties; // public properties on the command line
    Result result;
    State after;
    // The job run caught under way ran to its end during this step.
    bool bRunCompletes;
    // A line the package's log must hold.
    const char* logLine;
    // Wine's rollback of a failed maintenance run also takes the product's own registration
    // away (the Uninstall entry goes; files, service and settings stay as they were).
    bool bWineUnpublishes;
};

struct Flow
{
    const char* name;
    const char* folder; // INSTALLDIR given at the first install; nullptr: the default
    std::vector<Step> steps;
};

const char kV1[] = HOST_MSI_NAME;
const char kV2[] = HOST_MSI_V2_NAME;
const char kV1b[] = HOST_MSI_V1B_NAME;
const char kV1Version[] = HOST_MSI_VERSION;
const char kV2Version[] = HOST_MSI_V2_VERSION;
const char kV1bVersion[] = HOST_MSI_V1B_VERSION;
const char kCustomFolder[] = "C:\\Tovrin Custom Folder\\";

const State kNothing = {nullptr, 0, false, 0, kNoInterval};
const State kNoCheck = {"", 0, false, 0, kNoInterval};

Step Msi(Action action, const char* package, const char* properties, Result result, State after,
         bool bRunCompletes = false, const char* logLine = nullptr, bool bWineUnpublishes = false)
{
    return Step{action, package, properties, result, after, bRunCompletes, logLine, bWineUnpublishes};
}

Step Do(Action action)
{
    return Step{action, nullptr, "", Checked, kNoCheck, false, nullptr, false};
}

std::vector<Flow> Flows()
{
    const DWORD demand = SERVICE_DEMAND_START;
    const DWORD autoStart = SERVICE_AUTO_START;
    const DWORD running = SERVICE_RUNNING;
    const DWORD stopped = SERVICE_STOPPED;
    return {
        {"ReRunAndRepairKeepTheRunningService",
         nullptr,
         {
             Msi(Install, kV1, "", Succeeds, {kV1Version, demand, false, stopped, kNoInterval}),
             Do(StartTheService),
             Msi(Install, kV1, "", Succeeds, {kV1Version, demand, false, running, kNoInterval}),
             Do(SetAutoStart),
             Msi(Repair, kV1, "", Succeeds, {kV1Version, autoStart, false, running, kNoInterval}),
             Msi(Uninstall, kV1, "", Succeeds, kNothing),
         }},
        {"UpgradeKeepsTheServiceAndADowngradeIsRefused",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=15 START=1", Succeeds, {kV1Version, demand, false, running, 15}),
             Msi(Install, kV2, "", Succeeds, {kV2Version, demand, false, running, 15}),
             Msi(Install, kV1, "", Fails, {kV2Version, demand, false, running, 15}),
             Msi(Uninstall, kV2, "", Succeeds, kNothing),
         }},
        {"FourthVersionFieldReplaces",
         nullptr,
         {
             Msi(Install, kV1, "STARTTYPE=auto", Succeeds, {kV1Version, autoStart, false, stopped, kNoInterval}),
             Msi(Install, kV1b, "", Succeeds, {kV1bVersion, autoStart, false, stopped, kNoInterval}),
         }},
        {"CustomFolderIsKeptByUpgradeAndRemoval",
         kCustomFolder,
         {
             Msi(Install, kV1, "", Succeeds, {kV1Version, demand, false, stopped, kNoInterval}),
             Msi(Install, kV2, "INTERVAL=7", Succeeds, {kV2Version, demand, false, stopped, 7}),
             Msi(Uninstall, kV2, "", Succeeds, kNothing),
         }},
        {"BadSettingsAreRefusedBeforeAnyChange",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=0", Fails, kNothing, false, "INTERVAL must be a whole number"),
             Msi(Install, kV1, "INTERVAL=71583", Fails, kNothing, false, "INTERVAL must be a whole number"),
             Msi(Install, kV1, "INTERVAL=abc", Fails, kNothing, false, "INTERVAL must be a whole number"),
             Msi(Install, kV1, "STARTTYPE=sometimes", Fails, kNothing, false, "STARTTYPE must be"),
             Msi(Install, kV1, "START=yes", Fails, kNothing, false, "START must be"),
             Msi(Install, kV1, "INTERVAL=71582", Succeeds, {kV1Version, demand, false, stopped, 71582}),
         }},
        {"StartTypeAndStartAtInstall",
         nullptr,
         {
             Msi(Install, kV1, "STARTTYPE=auto START=1", Succeeds, {kV1Version, autoStart, false, running, kNoInterval}),
             Msi(Repair, kV1, "STARTTYPE=demand", Succeeds, {kV1Version, demand, false, running, kNoInterval}),
             Msi(Uninstall, kV1, "", Succeeds, kNothing),
         }},
        {"FailedMaintenanceKeepsTheService",
         nullptr,
         {
             Msi(Install, kV1, "START=1 INTERVAL=30", Succeeds, {kV1Version, demand, false, running, 30}),
             Do(HoldJobGate),
             // A re-run, not REINSTALL=ALL: Wine's msiexec runs no rollback for a failed run that
             // has REINSTALL set.
             Msi(Install, kV1, "STOPTIMEOUT=10 INTERVAL=9 STARTTYPE=auto", Fails,
                 {kV1Version, demand, false, running, 30}, false, "did not stop within 10 s (STOPTIMEOUT)", true),
         }},
        {"InstallWhileAJobRuns",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=1 START=1", Succeeds, {kV1Version, demand, false, running, 1}),
             Do(SlowRunUnderWay),
             Msi(Install, kV1, "", Succeeds, {kV1Version, demand, false, running, 1}, true,
                 "a job run under way finishes first"),
         }},
        {"UninstallWhileAJobRuns",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=1 START=1", Succeeds, {kV1Version, demand, false, running, 1}),
             Do(SlowRunUnderWay),
             Msi(Uninstall, kV1, "", Succeeds, kNothing, true, "a job run under way finishes first"),
         }},
    };
}

std::string FlowName(const testing::TestParamInfo<Flow>& info)
{
    return info.param.name;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

DWORD WINAPI LetGoLater(LPVOID pvGate)
{
    Sleep(kGateHeldMs);
    SetEvent(static_cast<HANDLE>(pvGate));
    return 0;
}

class MsiFlow : public testing::TestWithParam<Flow>
{
protected:
    void SetUp() override { m_logFile = TempFilePath("flow"); }
    void TearDown() override
    {
        if (m_gateReleaser.IsValid())
            WaitForSingleObject(m_gateReleaser.Get(), kGateHeldMs * 2);
        if (m_gate.IsValid())
            SetEvent(m_gate.Get());
        RemoveInstalledProducts();
        UnregisterProduct();
        m_demo.reset();
        DeleteTree(HKEY_LOCAL_MACHINE, kSettingsRootKey);
        DeleteFileA(m_logFile.c_str());
    }

    std::string Folder() const
    {
        std::string folder = GetParam().folder != nullptr ? GetParam().folder : ProgramFolder() + "\\";
        return folder;
    }

    void RunStep(const Step& step);
    void ExpectState(const State& state, bool bUnpublished);
    void CatchASlowRun();

    std::string m_logFile;
    std::unique_ptr<DemoJobRegistration> m_demo;
    CKernelHandle m_runStarted;
    CKernelHandle m_gate;
    CKernelHandle m_gateReleaser;
    bool m_bFolderGiven = false;
};

void MsiFlow::CatchASlowRun()
{
    m_demo.reset(new DemoJobRegistration(m_logFile));
    ASSERT_EQ(S_OK, m_demo->Result());
    DemoJobRegistration::SetDword(DEMO_JOB_DELAY_MS, kSlowRunMs);
    m_runStarted.Attach(CreateEventA(NULL, FALSE, FALSE, kRunStartedEventName));
    DemoJobRegistration::SetText(DEMO_JOB_STARTED_EVENT, kRunStartedEventName);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m_runStarted.Get(), kFirstRunLimitMs))
        << "no job run started";
}

void MsiFlow::RunStep(const Step& step)
{
    switch (step.action)
    {
    case StartTheService:
        ASSERT_EQ(ERROR_SUCCESS, StartServiceWithArgs(kServiceName, {}));
        ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_RUNNING, 60000));
        return;
    case SetAutoStart:
    {
        OpenedService opened;
        ASSERT_EQ(ERROR_SUCCESS, OpenServiceByName(kServiceName, SERVICE_CHANGE_CONFIG, &opened));
        ASSERT_TRUE(ChangeServiceConfigA(opened.service.Get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                         SERVICE_NO_CHANGE, NULL, NULL, NULL, NULL, NULL, NULL, NULL));
        return;
    }
    case HoldJobGate:
        m_gate.Attach(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, expect::kJobGateName));
        ASSERT_TRUE(m_gate.IsValid()) << "the service has no job gate";
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m_gate.Get(), 10000));
        m_gateReleaser.Attach(CreateThread(NULL, 0, LetGoLater, m_gate.Get(), 0, NULL));
        ASSERT_TRUE(m_gateReleaser.IsValid());
        return;
    case SlowRunUnderWay:
        ASSERT_NO_FATAL_FAILURE(CatchASlowRun());
        return;
    case Install:
    case Repair:
    case Uninstall:
        break;
    }

    std::string arguments = (step.action == Uninstall ? "/x \"" : "/i \"") + PackagePath(step.package) + "\"";
    if (step.action == Repair)
        arguments += " REINSTALL=ALL REINSTALLMODE=vomus";
    if (GetParam().folder != nullptr && !m_bFolderGiven && step.action == Install)
    {
        arguments += " INSTALLDIR=\"" + std::string(GetParam().folder) + "\"";
        m_bFolderGiven = true;
    }
    if (step.properties[0] != '\0')
        arguments += std::string(" ") + step.properties;
    MsiexecRun run = Msiexec(arguments, kStepTimeoutMs);
    ASSERT_NE(static_cast<DWORD>(-1), run.dwExitCode) << "msiexec did not end";
    if (step.result == Succeeds)
    {
        EXPECT_EQ(0u, run.dwExitCode);
    }
    else
    {
        // Windows gives 1603 for a failed install; Wine's msiexec gives 1627 for a failed custom
        // action.
        EXPECT_TRUE(run.dwExitCode == ERROR_INSTALL_FAILURE || run.dwExitCode == ERROR_FUNCTION_FAILED)
            << run.dwExitCode;
    }
    if (step.logLine != nullptr)
    {
        bool bFound = false;
        for (const std::string& line : PackageLogLines(run.log))
            bFound = bFound || Contains(line, step.logLine);
        EXPECT_TRUE(bFound) << "no line with \"" << step.logLine << "\" in the install log";
    }
    if (step.bRunCompletes)
    {
        std::vector<std::string> lines = ReadLines(m_logFile);
        ASSERT_EQ(1u, lines.size()) << "the run caught under way, and no other";
        EXPECT_TRUE(Contains(lines[0], " Run(\"GenerateSBI\") took ")) << lines[0];
        EXPECT_TRUE(Contains(lines[0], ", returned 0x00000000")) << "cut short: " << lines[0];
        size_t pos = lines[0].find(" took ");
        EXPECT_GE(strtol(lines[0].c_str() + pos + 6, NULL, 10), static_cast<long>(kSlowRunMs)) << lines[0];
    }
    ExpectState(step.after, step.bWineUnpublishes && IsWine());
}

void MsiFlow::ExpectState(const State& state, bool bUnpublished)
{
    if (state.installed == nullptr)
    {
        EXPECT_NOTHING_LEFT();
        return;
    }
    const std::string folder = Folder();
    const std::string exe = folder + kExeName;
    for (const char* pszFile : kInstalledFiles)
        EXPECT_TRUE(Exists(folder + pszFile)) << pszFile;
    EXPECT_TRUE(ReadFileText(ProductExe()) == ReadFileText(exe)) << "the installed exe is not the built one";

    std::vector<UninstallEntry> entries = UninstallEntries();
    if (bUnpublished)
    {
        EXPECT_TRUE(entries.empty());
    }
    else
    {
        ASSERT_EQ(1u, entries.size()) << "one product under Uninstall";
        EXPECT_EQ(state.installed, entries[0].version);
        EXPECT_EQ(folder, entries[0].location);
    }

    ServiceConfig config = QueryConfig(kServiceName);
    ASSERT_TRUE(config.bFound) << "no service entry";
    EXPECT_EQ("\"" + exe + "\"", config.binaryPath);
    if (state.dwStartType != 0)
    {
        EXPECT_EQ(state.dwStartType, config.dwStartType);
    }
    if (state.dwState != 0)
    {
        EXPECT_EQ(state.dwState, QueryServiceState(kServiceName));
    }
    DWORD dwInterval = 0;
    bool bInterval = ReadDword(HKEY_LOCAL_MACHINE, kParametersKey, "Interval", &dwInterval);
    if (state.dwInterval == kNoInterval)
    {
        EXPECT_FALSE(bInterval) << "Interval " << dwInterval;
    }
    else
    {
        EXPECT_TRUE(bInterval);
        EXPECT_EQ(state.dwInterval, dwInterval);
    }
}

TEST_P(MsiFlow, EachStepLeavesWhatItPromises)
{
    ASSERT_TRUE(UninstallEntries().empty());
    int nStep = 0;
    for (const Step& step : GetParam().steps)
    {
        ++nStep;
        SCOPED_TRACE("step " + std::to_string(nStep) + (step.package != nullptr ? std::string(" ") + step.package : "") +
                     " " + step.properties);
        ASSERT_NO_FATAL_FAILURE(RunStep(step));
    }
}

INSTANTIATE_TEST_SUITE_P(Flows, MsiFlow, testing::ValuesIn(Flows()), FlowName);
} // namespace
