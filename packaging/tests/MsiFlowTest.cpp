#include <gtest/gtest.h>
#include <stdio.h>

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
// the files, the service entry, its start type, state and process, the Interval setting, the
// demo job's runs and the Uninstall entries.
//
// Where Wine's msiexec differs from Windows, and what that leaves unproved here:
// - a plain re-run of an installed package reinstalls every component, and an equal-version
//   file is overwritten (Windows keeps both): so under Wine a re-run stops the service and
//   starts it again, where Windows leaves the exe's component and with it the service alone
//   (the stop's condition on the component is pinned by the table check);
// - StopServices would not wait for the service (the package no longer relies on it);
// - at uninstall Wine takes INSTALLDIR from its default (the package's remembered folder, read
//   back by AppSearch, is what puts it right);
// - /f with a package path gives 1605, so a repair is REINSTALL=ALL REINSTALLMODE=vomus;
// - a failed exe custom action ends msiexec with 1627, not 1603 (a DLL one gives 1603);
// - a failed run with REINSTALL set (a repair) is not rolled back at all, and the rollback of
//   another failed maintenance run takes the product's Uninstall entry away with it;
// - the rollback runs every rollback action written to the script, also those after the step
//   that failed, so each of the package's rollback actions brings back the state found before
//   the installation rather than undoing its step;
// - RemoveExistingProducts runs the old product's removal at once, as a child msiexec, wherever
//   it is sequenced, without UPGRADINGPRODUCTCODE and with no property of the new package: the
//   old product's removal unregisters the service and its limit is the remembered STOPTIMEOUT;
//   it is committed at once (a failed upgrade cannot bring it back), and its failure does not
//   fail the new package; its wait leaves no line in the new package's log. The new product
//   registers the service again and writes back the start type and Interval read before
//   anything changed. Windows removes the old product inside the new one's transaction, right
//   after InstallInitialize, and stops the service there with the old product's own stop
//   (pinned by the table check); what Wine shows of an upgrade's limit is the new package's
//   wait before InstallInitialize, which ends a timed-out upgrade before the old product's
//   removal starts, under Wine as on Windows;
// - a failed repair is not rolled back at all, so the rollback of a repair that replaced the
//   exe shows only on Windows;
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
// The limit the flows give STOPTIMEOUT, and how long msiexec may take past it: the bound on
// the wait, not a speed goal (msiexec itself takes a few seconds to start under load).
const DWORD kShortLimitSeconds = 10;
const DWORD kLimitMarginSeconds = 25;
// Where an administrator registered the service by hand, outside the package's folder.
const char kHandFolder[] = "C:\\Tools\\Tovrin";
const char kHandExe[] = "C:\\Tools\\Tovrin\\TovrinGenerateSBInvSVC.EXE";

enum Action
{
    Install,          // msiexec /i package properties
    Repair,           // msiexec /i package REINSTALL=ALL REINSTALLMODE=vomus properties
    Uninstall,        // msiexec /x package
    StartTheService,  // as an administrator would, from the control manager
    SetAutoStart,     // the start type changed by hand
    HoldJobGate,      // what a job run under way holds; let go kGateHeldMs later
    SlowRunUnderWay,  // the demo job, each run kSlowRunMs, its first run started
    RegisterByHand,   // -Service of a copy of the exe in kHandFolder, and the service started
    UnregisterByHand, // -UnregServer of that copy
    BreakRegistration, // the application identity's "LocalService" deleted
    AskToStop,        // a stop sent from the control manager, not waited for
    DeleteTheExe,     // the service stopped, and the installed exe deleted by hand
    DeleteTheEntry,   // the service stopped, and its entry deleted by hand
    RunOfAnEndedProcess, // the status record shows a run under way that began before the service's
                         // process did: a process ended from outside in mid-run leaves it so
};

enum Result
{
    Succeeds,
    Fails,
    Checked, // not an msiexec step
};

// What happens to the service's process in a step.
enum Process
{
    AnyProcess,
    SameProcess,          // the one that ran before
    SameProcessUnlessWine // Wine reinstalls the exe's component on a plain re-run
};

// What happens to the job run that was caught under way.
enum RunCheck
{
    NoRun,
    RunEndsInStep,      // msiexec waited for it
    RunGoesOnAfterStep, // msiexec ended while it ran; it then ends in full
};

// What holds after a step. installed: the product version under Uninstall; "" for no product
// but the service entry still there (of exe); nullptr for nothing of the program left at all.
struct State
{
    const char* installed;
    DWORD dwStartType;  // 0: not checked
    bool bDelayed;
    DWORD dwState;      // 0: not checked
    DWORD dwInterval;   // kNoInterval: no setting
    const char* exe = nullptr; // what the entry runs; nullptr: the package's exe in the flow's folder
    bool bExeGone = false;     // the entry is left without the exe it runs
};
const DWORD kNoInterval = 0;

struct Step
{
    Action action;
    const char* package;    // file name, for the msiexec steps
    const char* properties; // public properties on the command line
    Result result;
    State after;
    RunCheck run = NoRun;
    // A line the package's log must hold.
    const char* logLine = nullptr;
    // Wine's rollback of a failed maintenance run also takes the product's own registration
    // away (the Uninstall entry goes; files, service and settings stay as they were).
    bool bWineUnpublishes = false;
    DWORD dwWithinSeconds = 0; // msiexec ends within this; 0: not checked
    Process process = AnyProcess;
    bool bExeKept = false; // the installed exe is the same file as before, not written again
    // Where Wine cannot show the state Windows leaves: what it leaves, and why.
    const State* pWineAfter = nullptr;
    const char* pszWineWhy = nullptr;
    const char* absentFolder = nullptr; // a folder that must not be there afterwards

    Step Logs(const char* psz) const { Step c = *this; c.logLine = psz; return c; }
    Step Within(DWORD dwSeconds) const { Step c = *this; c.dwWithinSeconds = dwSeconds; return c; }
    Step Keeps(Process p) const { Step c = *this; c.process = p; return c; }
    Step KeepsTheExe() const { Step c = *this; c.bExeKept = true; return c; }
    Step Run(RunCheck r) const { Step c = *this; c.run = r; return c; }
    Step WineUnpublishes() const { Step c = *this; c.bWineUnpublishes = true; return c; }
    Step NoFolder(const char* psz) const { Step c = *this; c.absentFolder = psz; return c; }
    Step UnderWine(const State* pState, const char* pszWhy) const
    {
        Step c = *this;
        c.pWineAfter = pState;
        c.pszWineWhy = pszWhy;
        return c;
    }
};

struct Flow
{
    const char* name;
    const char* folder; // INSTALLDIR given at the first install; nullptr: the default
    std::vector<Step> steps;
    // Why the flow shows nothing on this platform; nullptr: it runs everywhere.
    const char* pszOnlyUnderWine = nullptr;
};

const char kV1[] = HOST_MSI_NAME;
const char kV2[] = HOST_MSI_V2_NAME;
const char kV1b[] = HOST_MSI_V1B_NAME;
const char kV1Failing[] = HOST_MSI_V1_FAILING_NAME;
const char kV2Failing[] = HOST_MSI_V2_FAILING_NAME;
const char kV1Version[] = HOST_MSI_VERSION;
const char kV2Version[] = HOST_MSI_V2_VERSION;
const char kV1bVersion[] = HOST_MSI_V1B_VERSION;
const char kCustomFolder[] = "C:\\Tovrin Custom Folder\\";

const State kNothing = {nullptr, 0, false, 0, kNoInterval, nullptr};
// Every refusal and failure of the package's own starts so.
const char kErrorLine[] = "TovrinGenerateSBInvSVC: error: ";
// A folder of 247 characters with its last backslash: the longest that a folder can be made
// with, and the exe's path in it 273 characters.
const std::string kLongFolder = "C:\\" + std::string(243, 'a') + "\\";
const std::string kLongFolderProperty = "INSTALLDIR=" + kLongFolder;
const State kNoCheck = {"", 0, false, 0, kNoInterval, nullptr};
const DWORD kTimeoutBound = kShortLimitSeconds + kLimitMarginSeconds;

Step Msi(Action action, const char* package, const char* properties, Result result, State after)
{
    Step step = {action, package, properties, result, after};
    return step;
}

Step Do(Action action)
{
    Step step = {action, nullptr, "", Checked, kNoCheck};
    return step;
}

// A step whose STOPTIMEOUT runs out while the caught run goes on: msiexec fails within the
// limit, the service untouched (the same process, the same exe) and its run not cut short.
Step TimesOutWhileTheRunGoesOn(const Step& step)
{
    return step.Logs("the job run did not end within 10 s (STOPTIMEOUT): the service was not asked to stop")
        .Within(kTimeoutBound)
        .Keeps(SameProcess)
        .KeepsTheExe()
        .Run(RunGoesOnAfterStep);
}

// Under Wine the old product's removal is committed before the new package fails, and Wine's
// rollback deletes the files the new package installed: no product and no exe. The process
// that the failed installation started is stopped, and there is no exe to start the service
// from again, so the entry the new -Service made stays, stopped. Windows brings back the old
// version, running from its own exe again.
const State kWineAfterAFailedUpgrade = {"", SERVICE_DEMAND_START, false, SERVICE_STOPPED, 5, nullptr, true};

// Under Wine a failed repair is not rolled back: the settings it wrote stay, and the service
// runs on as the repair started it.
const State kWineAfterAFailedRepair = {kV1Version, SERVICE_AUTO_START, false, SERVICE_RUNNING, 9};

std::vector<Flow> Flows()
{
    const DWORD demand = SERVICE_DEMAND_START;
    const DWORD autoStart = SERVICE_AUTO_START;
    const DWORD running = SERVICE_RUNNING;
    const DWORD stopped = SERVICE_STOPPED;
    const State handMade = {"", demand, false, running, kNoInterval, kHandExe};
    const char* kShortLimit = "STOPTIMEOUT=10";
    return {
        {"ReRunAndRepairKeepTheRunningService",
         nullptr,
         {
             Msi(Install, kV1, "", Succeeds, {kV1Version, demand, false, stopped, kNoInterval}),
             Do(StartTheService),
             Msi(Install, kV1, "", Succeeds, {kV1Version, demand, false, running, kNoInterval})
                 .Keeps(SameProcessUnlessWine)
                 .Logs("the service entry for"),
             Do(SetAutoStart),
             Msi(Repair, kV1, "", Succeeds, {kV1Version, autoStart, false, running, kNoInterval}),
             Msi(Uninstall, kV1, "", Succeeds, kNothing),
         }},
        {"UpgradeKeepsTheServiceAndADowngradeIsRefused",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=15 START=1", Succeeds, {kV1Version, demand, false, running, 15}),
             Msi(Install, kV2, "", Succeeds, {kV2Version, demand, false, running, 15}),
             Msi(Install, kV1, "", Fails, {kV2Version, demand, false, running, 15}).Keeps(SameProcess).KeepsTheExe(),
             Msi(Uninstall, kV2, "", Succeeds, kNothing),
         }},
        {"FourthVersionFieldReplacesAndALowerOneIsRefused",
         nullptr,
         {
             Msi(Install, kV1, "STARTTYPE=auto", Succeeds, {kV1Version, autoStart, false, stopped, kNoInterval}),
             Msi(Install, kV1b, "START=1", Succeeds, {kV1bVersion, autoStart, false, running, kNoInterval}),
             Msi(Install, kV1, "", Fails, {kV1bVersion, autoStart, false, running, kNoInterval})
                 .Logs("A newer version of TovrinGenerateSBInvSVC (2.2.210.2) is already installed")
                 .Keeps(SameProcess)
                 .KeepsTheExe(),
         }},
        {"CustomFolderIsKeptAndAnotherIsRefused",
         kCustomFolder,
         {
             Msi(Install, kV1, "START=1", Succeeds, {kV1Version, demand, false, running, kNoInterval}),
             // Another folder given again: an upgrade and a re-run refuse it before any change.
             Msi(Install, kV2, "INSTALLDIR=\"C:\\Tovrin Moved\\\"", Fails,
                 {kV1Version, demand, false, running, kNoInterval})
                 .Logs("INSTALLDIR is C:\\Tovrin Moved\\, but TovrinGenerateSBInvSVC is installed in")
                 .Keeps(SameProcess)
                 .KeepsTheExe(),
             Msi(Install, kV1, "INSTALLDIR=\"C:\\Tovrin Moved\\\"", Fails,
                 {kV1Version, demand, false, running, kNoInterval})
                 .Logs("INSTALLDIR is C:\\Tovrin Moved\\")
                 .Keeps(SameProcess)
                 .KeepsTheExe(),
             // The same folder given again is no change.
             Msi(Install, kV2, "INTERVAL=7 INSTALLDIR=\"C:\\Tovrin Custom Folder\"", Succeeds,
                 {kV2Version, demand, false, running, 7}),
             Msi(Uninstall, kV2, "", Succeeds, kNothing),
         }},
        {"BadSettingsAreRefusedBeforeAnyChange",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=0", Fails, kNothing).Logs("INTERVAL must be a whole number"),
             Msi(Install, kV1, "INTERVAL=71583", Fails, kNothing).Logs("INTERVAL must be a whole number"),
             Msi(Install, kV1, "INTERVAL=abc", Fails, kNothing).Logs("INTERVAL must be a whole number"),
             Msi(Install, kV1, "STARTTYPE=sometimes", Fails, kNothing).Logs("STARTTYPE must be"),
             Msi(Install, kV1, "START=yes", Fails, kNothing).Logs("START must be 1"),
             Msi(Install, kV1, "START=0", Fails, kNothing).Logs("START must be 1 (start the service at the end) or left out"),
             Msi(Install, kV1, "STOPTIMEOUT=0", Fails, kNothing).Logs("STOPTIMEOUT must be a whole number"),
             Msi(Install, kV1, "INTERVAL=71582", Succeeds, {kV1Version, demand, false, stopped, 71582}),
         }},
        // Spelled otherwise than the exe's own path, the folder would not be known again by the
        // removal; too long, -Service would refuse it only after the files were copied.
        {"FoldersNotSpelledAsTheExesPathAreRefusedBeforeAnyChange",
         nullptr,
         {
             Msi(Install, kV1, "INSTALLDIR=C:\\Svc\\..\\Canon\\", Fails, kNothing)
                 .Logs("error: INSTALLDIR must be a full path on a local drive, X:\\folder\\..., without \".\" or "
                       "\"..\" parts or forward slashes, not \"C:\\Svc\\..\\Canon\\\"")
                 .NoFolder("C:\\Canon"),
             Msi(Install, kV1, "INSTALLDIR=relative\\folder", Fails, kNothing)
                 .Logs("error: INSTALLDIR must be a full path on a local drive"),
             Msi(Install, kV1, "INSTALLDIR=C:/Tovrin/", Fails, kNothing)
                 .Logs("error: INSTALLDIR must be a full path on a local drive")
                 .NoFolder("C:\\Tovrin"),
             Msi(Install, kV1, kLongFolderProperty.c_str(), Fails, kNothing)
                 .Logs("is too long: the service's exe would be 273 characters long there, and a path must stay "
                       "below 260 characters (MAX_PATH), so the folder may have at most 233")
                 .NoFolder(kLongFolder.c_str()),
         }},
        {"RemovalAfterTheExeWasDeletedByHand",
         nullptr,
         {
             Msi(Install, kV1, "START=1 STARTTYPE=auto INTERVAL=3", Succeeds,
                 {kV1Version, autoStart, false, running, 3}),
             Do(DeleteTheExe),
             Msi(Uninstall, kV1, "", Succeeds, kNothing)
                 .Logs("-UnregServer (the package's own copy of the exe, so the installed one is not needed) has "
                       "removed the service and its registration"),
         }},
        {"RepairMakesADeletedEntryAnewWithItsStartType",
         nullptr,
         {
             Msi(Install, kV1, "STARTTYPE=auto START=1", Succeeds,
                 {kV1Version, autoStart, false, running, kNoInterval}),
             Do(DeleteTheEntry),
             Msi(Repair, kV1, "", Succeeds, {kV1Version, autoStart, false, stopped, kNoInterval})
                 .Logs("no service entry: it is made with the start type remembered, auto"),
             Msi(Uninstall, kV1, "", Succeeds, kNothing),
         }},
        {"StartTypeAndStartAtInstall",
         nullptr,
         {
             Msi(Install, kV1, "STARTTYPE=auto START=1", Succeeds, {kV1Version, autoStart, false, running, kNoInterval}),
             Msi(Repair, kV1, "STARTTYPE=demand", Succeeds, {kV1Version, demand, false, running, kNoInterval}),
             Msi(Uninstall, kV1, "", Succeeds, kNothing),
         }},
        {"RepairBringsBackTheRegistration",
         nullptr,
         {
             Msi(Install, kV1, "START=1", Succeeds, {kV1Version, demand, false, running, kNoInterval}),
             // Without "LocalService" the service exits at its next start; the entry is still there.
             Do(BreakRegistration),
             Msi(Repair, kV1, "", Succeeds, {kV1Version, demand, false, running, kNoInterval})
                 .Logs("the registration is not whole"),
         }},
        {"FailedRepairKeepsTheService",
         nullptr,
         {
             Msi(Install, kV1, "START=1 INTERVAL=30", Succeeds, {kV1Version, demand, false, running, 30}),
             Do(HoldJobGate),
             Msi(Repair, kV1, "STOPTIMEOUT=10 INTERVAL=9 STARTTYPE=auto", Fails,
                 {kV1Version, demand, false, running, 30})
                 .Logs("did not end within 10 s (STOPTIMEOUT)")
                 .Within(kTimeoutBound)
                 .Keeps(SameProcess)
                 .KeepsTheExe(),
         }},
        // A repair that replaced the exe, restarted the service with the new settings and then
        // failed: its rollback brings back the exe, the settings and the service running from
        // that exe. The failing package has a package code of its own, so that Windows runs it
        // and not the cached release package. (A failed plain re-run cannot be made so: Windows
        // refuses another package of an installed product code without REINSTALL, with 1638,
        // and a plain re-run of the same package leaves the exe's component alone.)
        {"FailedLateRepairKeepsTheService",
         nullptr,
         {
             Msi(Install, kV1, "START=1 INTERVAL=5", Succeeds, {kV1Version, demand, false, running, 5}),
             Msi(Repair, kV1Failing, "INTERVAL=9 STARTTYPE=auto", Fails, {kV1Version, demand, false, running, 5})
                 .Logs("Interval set to 9 minutes")
                 .UnderWine(&kWineAfterAFailedRepair, "Wine does not roll a failed repair back"),
         }},
        {"StopTimeoutOnAReRunLeavesTheRunUnderWay",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=1 START=1", Succeeds, {kV1Version, demand, false, running, 1}),
             Do(SlowRunUnderWay),
             TimesOutWhileTheRunGoesOn(Msi(Install, kV1, "STOPTIMEOUT=10 INTERVAL=9 STARTTYPE=auto", Fails,
                                           {kV1Version, demand, false, running, 1}))
                 .WineUnpublishes(),
         },
         "a plain re-run leaves the exe's component alone on Windows, so there is no stop to time out "
         "(the stop's condition is pinned by the table check)"},
        {"StopTimeoutOnAnUpgradeKeepsTheOldProduct",
         nullptr,
         {
             // The installed version keeps its default limit: the new package's own bounds the
             // wait, before the old product's removal, and so before anything changes.
             Msi(Install, kV1, "INTERVAL=1 START=1", Succeeds, {kV1Version, demand, false, running, 1}),
             Do(SlowRunUnderWay),
             TimesOutWhileTheRunGoesOn(Msi(Install, kV2, kShortLimit, Fails, {kV1Version, demand, false, running, 1})),
         }},
        // The upgrade's wait before any change reads the job's status record: a run shown under
        // way that the running process never began is none to wait for.
        {"UpgradeWaitsForNoRunOfAnEndedProcess",
         nullptr,
         {
             Msi(Install, kV1, "START=1", Succeeds, {kV1Version, demand, false, running, kNoInterval}),
             Do(RunOfAnEndedProcess),
             Msi(Install, kV2, kShortLimit, Succeeds, {kV2Version, demand, false, running, kNoInterval}),
         }},
        // Stopped by someone else while its run goes on: the package touches nothing, and says so.
        {"StopTimeoutWhileTheServiceStopsAtSomeoneElsesRequest",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=1 START=1", Succeeds, {kV1Version, demand, false, running, 1}),
             Do(SlowRunUnderWay),
             Do(AskToStop),
             Msi(Uninstall, kV1, kShortLimit, Fails, {kV1Version, demand, false, 0, 1})
                 .Logs("error: the job run did not end within 10 s (STOPTIMEOUT): the service is stopping at someone "
                       "else's request (stop pending) and stops once its run has ended; this package did not touch it")
                 .Within(kTimeoutBound)
                 .KeepsTheExe()
                 .Run(RunGoesOnAfterStep)
                 .WineUnpublishes(),
         }},
        {"StopTimeoutOnARemovalKeepsEverything",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=1 START=1", Succeeds, {kV1Version, demand, false, running, 1}),
             Do(SlowRunUnderWay),
             TimesOutWhileTheRunGoesOn(Msi(Uninstall, kV1, kShortLimit, Fails, {kV1Version, demand, false, running, 1}))
                 .WineUnpublishes(),
         }},
        {"FailedUpgradeKeepsTheOldVersion",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=5 START=1", Succeeds, {kV1Version, demand, false, running, 5}),
             // The process that the failed installation started is stopped; the one running
             // afterwards was started by the rollback, from the exe that is back.
             Msi(Install, kV2Failing, "", Fails, {kV1Version, demand, false, running, 5})
                 .Logs("rollback: the service process ")
                 .UnderWine(&kWineAfterAFailedUpgrade,
                            "Wine commits the old product's removal before the new package runs"),
         }},
        {"HandRegisteredServiceIsNeverTaken",
         nullptr,
         {
             Do(RegisterByHand),
             Msi(Install, kV1Failing, "START=1", Fails, handMade)
                 .Logs("and it runs C:\\Tools\\Tovrin\\TovrinGenerateSBInvSVC.EXE, not this package's")
                 .Keeps(SameProcess),
             Msi(Install, kV1, "START=1 INTERVAL=3", Fails, handMade)
                 .Logs("\"C:\\Tools\\Tovrin\\TovrinGenerateSBInvSVC.EXE\" -UnregServer")
                 .Keeps(SameProcess),
             // What the refusal says to do.
             Do(UnregisterByHand),
             Msi(Install, kV1, "START=1 INTERVAL=3", Succeeds, {kV1Version, demand, false, running, 3}),
             Msi(Uninstall, kV1, "", Succeeds, kNothing),
         }},
        {"RepairWhileAJobRuns",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=1 START=1", Succeeds, {kV1Version, demand, false, running, 1}),
             Do(SlowRunUnderWay),
             Msi(Repair, kV1, "", Succeeds, {kV1Version, demand, false, running, 1})
                 .Run(RunEndsInStep)
                 .Logs("a job run is under way (the service is running): waiting for it to end"),
         }},
        {"UninstallWhileAJobRuns",
         nullptr,
         {
             Msi(Install, kV1, "INTERVAL=1 START=1", Succeeds, {kV1Version, demand, false, running, 1}),
             Do(SlowRunUnderWay),
             Msi(Uninstall, kV1, "", Succeeds, kNothing)
                 .Run(RunEndsInStep)
                 .Logs("a job run is under way (the service is running): waiting for it to end"),
         }},
    };
}
// GoogleTest names a failing flow by this, not by its bytes.
void PrintTo(const Flow& flow, std::ostream* os)
{
    *os << flow.name;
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

// Which file a path is, and when it was written: a file written again, or replaced, differs.
struct FileIdentity
{
    bool bFound = false;
    DWORD dwVolume = 0;
    DWORD dwIndexHigh = 0;
    DWORD dwIndexLow = 0;
    FILETIME written = {};

    bool operator==(const FileIdentity& other) const
    {
        return bFound == other.bFound && dwVolume == other.dwVolume && dwIndexHigh == other.dwIndexHigh &&
               dwIndexLow == other.dwIndexLow && CompareFileTime(&written, &other.written) == 0;
    }
};

FileIdentity IdentifyFile(const std::string& path)
{
    FileIdentity identity;
    CFileHandle file(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 NULL, OPEN_EXISTING, 0, NULL));
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!file.IsValid() || !GetFileInformationByHandle(file.Get(), &info))
        return identity;
    identity.bFound = true;
    identity.dwVolume = info.dwVolumeSerialNumber;
    identity.dwIndexHigh = info.nFileIndexHigh;
    identity.dwIndexLow = info.nFileIndexLow;
    identity.written = info.ftLastWriteTime;
    return identity;
}

class MsiFlow : public testing::TestWithParam<Flow>
{
protected:
    void SetUp() override
    {
        if (GetParam().pszOnlyUnderWine != nullptr && !IsWine())
            GTEST_SKIP() << GetParam().pszOnlyUnderWine;
        m_logFile = TempFilePath("flow");
    }
    void TearDown() override
    {
        if (m_gateReleaser.IsValid())
            WaitForSingleObject(m_gateReleaser.Get(), kGateHeldMs * 2);
        if (m_gate.IsValid())
            SetEvent(m_gate.Get());
        RemoveInstalledProducts();
        if (Exists(kHandExe))
        {
            RunProcess(std::string("\"") + kHandExe + "\" -UnregServer", kCommandTimeoutMs);
            DeleteFileA(kHandExe);
            RemoveDirectoryA(kHandFolder);
            RemoveDirectoryA("C:\\Tools");
        }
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
    void RunMsiexec(const Step& step);
    void ExpectState(const State& state, bool bUnpublished);
    void CatchASlowRun();
    void RegisterTheServiceByHand();
    void ExpectTheCaughtRunCompleted(DWORD dwWithinMs);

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

void MsiFlow::RegisterTheServiceByHand()
{
    CreateDirectoryA("C:\\Tools", NULL);
    CreateDirectoryA(kHandFolder, NULL);
    ASSERT_TRUE(CopyFileA(ProductExe().c_str(), kHandExe, FALSE)) << GetLastError();
    ASSERT_EQ(0u, RunProcess(std::string("\"") + kHandExe + "\" -Service", kCommandTimeoutMs).dwExitCode);
    ASSERT_EQ(ERROR_SUCCESS, StartServiceWithArgs(kServiceName, {}));
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_RUNNING, 60000));
}

// The run caught under way, and no other, ended in full (not cut short), within dwWithinMs.
void MsiFlow::ExpectTheCaughtRunCompleted(DWORD dwWithinMs)
{
    std::vector<std::string> lines = ReadLines(m_logFile);
    for (DWORD dwStart = GetTickCount(); lines.empty() && GetTickCount() - dwStart < dwWithinMs; Sleep(500))
        lines = ReadLines(m_logFile);
    ASSERT_EQ(1u, lines.size()) << "the run caught under way, and no other";
    EXPECT_TRUE(Contains(lines[0], " Run(\"GenerateSBI\") took ")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], ", returned 0x00000000")) << "cut short: " << lines[0];
    size_t pos = lines[0].find(" took ");
    EXPECT_GE(strtol(lines[0].c_str() + pos + 6, NULL, 10), static_cast<long>(kSlowRunMs)) << lines[0];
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
    case RegisterByHand:
        ASSERT_NO_FATAL_FAILURE(RegisterTheServiceByHand());
        return;
    case UnregisterByHand:
        ASSERT_EQ(0u, RunProcess(std::string("\"") + kHandExe + "\" -UnregServer", kCommandTimeoutMs).dwExitCode);
        return;
    case BreakRegistration:
    {
        CRegKeyHandle key;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_SET_VALUE, key.Put()));
        ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(key.Get(), "LocalService"));
        return;
    }
    case RunOfAnEndedProcess:
        WriteString(HKEY_LOCAL_MACHINE, kStatusKey, "LastRunStart", "2000-01-01T00:00:00Z");
        RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kStatusKey, "LastRunEnd");
        return;
    case AskToStop:
        ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
        ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOP_PENDING, 10000));
        return;
    case DeleteTheExe:
    case DeleteTheEntry:
    {
        ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
        ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, 60000));
        // The process may hold its file for a moment after it has reported stopped.
        const std::string exe = Folder() + kExeName;
        for (DWORD dwStart = GetTickCount(); step.action == DeleteTheExe && !DeleteFileA(exe.c_str());)
        {
            ASSERT_LT(GetTickCount() - dwStart, 30000u) << "the exe could not be deleted: " << GetLastError();
            Sleep(500);
        }
        if (step.action == DeleteTheEntry)
        {
            ASSERT_EQ(0u, DeleteServiceByName(kServiceName));
        }
        return;
    }
    case Install:
    case Repair:
    case Uninstall:
        RunMsiexec(step);
        return;
    }
}

void MsiFlow::RunMsiexec(const Step& step)
{
    // The release package from the bin folder, the test bed's own from theirs.
    const std::string package = lstrcmpA(step.package, kV1) == 0 ? PackagePath(step.package) : TestPackagePath(step.package);
    std::string arguments = (step.action == Uninstall ? "/x \"" : "/i \"") + package + "\"";
    if (step.action == Repair)
        arguments += " REINSTALL=ALL REINSTALLMODE=vomus";
    if (GetParam().folder != nullptr && !m_bFolderGiven && step.action == Install)
    {
        arguments += " INSTALLDIR=\"" + std::string(GetParam().folder) + "\"";
        m_bFolderGiven = true;
    }
    if (step.properties[0] != '\0')
        arguments += std::string(" ") + step.properties;
    const DWORD dwPidBefore = ServicePid(kServiceName);
    const FileIdentity exeBefore = IdentifyFile(Folder() + kExeName);
    const DWORD dwStart = GetTickCount();
    MsiexecRun run = Msiexec(arguments, kStepTimeoutMs);
    const DWORD dwElapsedMs = GetTickCount() - dwStart;
    ASSERT_NE(static_cast<DWORD>(-1), run.dwExitCode) << "msiexec did not end";
    if (step.result == Succeeds)
    {
        EXPECT_EQ(0u, run.dwExitCode);
    }
    else
    {
        // Windows gives 1603 for a failed install; Wine's msiexec gives 1627 for a failed exe
        // custom action.
        EXPECT_TRUE(run.dwExitCode == ERROR_INSTALL_FAILURE || run.dwExitCode == ERROR_FUNCTION_FAILED)
            << run.dwExitCode;
    }
    if (step.dwWithinSeconds != 0)
    {
        // The figure, for the record (ctest -V shows it); the bound is the check.
        printf("msiexec %s ended after %lu ms (bound %lu s)\n", step.properties, dwElapsedMs, step.dwWithinSeconds);
        EXPECT_LE(dwElapsedMs, step.dwWithinSeconds * 1000) << "msiexec took " << dwElapsedMs << " ms";
    }
    const std::vector<std::string> lines = PackageLogLines(run.log);
    // The test bed's packages that fail late on purpose: the installer names their failing
    // action itself.
    const bool bFailsOnPurpose = step.package == kV1Failing || step.package == kV2Failing;
    if (step.logLine != nullptr)
    {
        bool bFound = false;
        for (const std::string& line : lines)
        {
            // A failure's cause is on a line of the one search an administrator makes.
            bFound = bFound || (Contains(line, step.logLine) &&
                                (step.result != Fails || bFailsOnPurpose || Contains(line, kErrorLine)));
        }
        EXPECT_TRUE(bFound) << "no line with \"" << step.logLine << "\" in the install log"
                            << (step.result == Fails ? std::string(" that starts ") + kErrorLine : "");
    }
    // Every failing step of the package's own says why.
    if (step.result == Fails && !bFailsOnPurpose)
    {
        bool bError = false;
        for (const std::string& line : lines)
            bError = bError || Contains(line, kErrorLine);
        EXPECT_TRUE(bError) << "no line starts " << kErrorLine;
    }
    for (const std::string& line : lines)
    {
        EXPECT_FALSE(Contains(line, " 1 minutes")) << line;
    }
    // A wait shows its progress to the dialog often, but writes a line at most every 30 s.
    size_t cWaitLines = 0;
    for (const std::string& line : SplitLines(run.log))
        cWaitLines += Contains(line, "still waiting") || Contains(line, "Waiting for the job run") ? 1 : 0;
    EXPECT_LE(cWaitLines, dwElapsedMs / 30000 + 1) << "lines of the wait in " << dwElapsedMs << " ms";
    if (step.absentFolder != nullptr)
    {
        EXPECT_FALSE(Exists(step.absentFolder)) << step.absentFolder;
    }
    if (step.run == RunEndsInStep)
    {
        ASSERT_NO_FATAL_FAILURE(ExpectTheCaughtRunCompleted(0));
    }
    else if (step.run == RunGoesOnAfterStep)
    {
        EXPECT_TRUE(ReadLines(m_logFile).empty()) << "the run ended before msiexec did";
        ASSERT_NO_FATAL_FAILURE(ExpectTheCaughtRunCompleted(kSlowRunMs + 60000));
    }
    if (step.process == SameProcess || (step.process == SameProcessUnlessWine && !IsWine()))
    {
        EXPECT_NE(0u, dwPidBefore);
        EXPECT_EQ(dwPidBefore, ServicePid(kServiceName)) << "the service was started again";
    }
    if (step.bExeKept)
    {
        EXPECT_TRUE(exeBefore == IdentifyFile(Folder() + kExeName)) << "the installed exe was written again";
    }
    if (step.pWineAfter != nullptr && IsWine())
    {
        SCOPED_TRACE(std::string("what Wine leaves: ") + step.pszWineWhy);
        ExpectState(*step.pWineAfter, false);
        return;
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
    const std::string exe = state.exe != nullptr ? state.exe : folder + kExeName;
    const bool bProduct = state.installed[0] != '\0';
    for (const char* pszFile : kInstalledFiles)
    {
        // Without a product, the package's exe is there only where the entry runs it.
        const bool bExe = lstrcmpA(pszFile, kExeName) == 0;
        EXPECT_EQ(bProduct || (bExe && state.exe == nullptr && !state.bExeGone), Exists(folder + pszFile)) << pszFile;
    }
    if (!state.bExeGone)
    {
        EXPECT_TRUE(ReadFileText(ProductExe()) == ReadFileText(exe)) << "the exe the entry runs is not the built one";
    }

    std::vector<UninstallEntry> entries = UninstallEntries();
    if (bUnpublished || !bProduct)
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
    // Without "LocalService" the service would exit at every start.
    std::string text;
    EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService", &text)) << "the registration is not whole";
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
