#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeScm.h"
#include "service/ServiceHost.h"
#include "support/Expected.h"

// The service entry's installation and removal against a fake control manager: each refused
// call's box and error, the calls made, and the entry's settings.

namespace
{
class InstallerTest : public FakeScmTest
{
};

enum Operation
{
    IsInstalled,
    Install,
    Remove
};

struct FailureCase
{
    const char* name;
    Operation op;
    bool bServiceExists;
    DWORD FakeScm::*pError; // the call that is refused, or nullptr
    DWORD dwError;
    DWORD dwResult;          // IsServiceInstalled: 1 true, 0 false
    const char* box;         // nullptr: none
    bool bExistsAfterwards;
};

const FailureCase kFailureCases[] = {
    {"not installed", IsInstalled, false, nullptr, 0, 0, nullptr, false},
    {"installed", IsInstalled, true, nullptr, 0, 1, nullptr, true},
    {"installed, manager refused", IsInstalled, true, &FakeScm::dwOpenManagerError, ERROR_ACCESS_DENIED, 0, nullptr,
     true},
    {"installed, service refused", IsInstalled, true, &FakeScm::dwOpenForQueryError, ERROR_ACCESS_DENIED, 0, nullptr,
     true},

    {"install", Install, false, nullptr, 0, 0, nullptr, true},
    {"install over an existing entry", Install, true, nullptr, 0, 0, nullptr, true},
    // The entry goes once its service has stopped: kept, it would leave no entry at all.
    {"install over an entry marked for deletion", Install, true, &FakeScm::dwChangeConfigError,
     ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_SERVICE_MARKED_FOR_DELETE, expect::kBoxCreateFailed, true},
    // A hardened entry that is there but cannot be opened for the check is kept as it is.
    {"install over an entry refused for the check", Install, true, &FakeScm::dwOpenForChangeError,
     ERROR_ACCESS_DENIED, 0, nullptr, true},
    {"install, manager refused", Install, false, &FakeScm::dwOpenManagerError, ERROR_ACCESS_DENIED,
     ERROR_ACCESS_DENIED, expect::kBoxOpenManagerFailed, false},
    {"install, creation refused", Install, false, &FakeScm::dwCreateError, ERROR_DUPLICATE_SERVICE_NAME,
     ERROR_DUPLICATE_SERVICE_NAME, expect::kBoxCreateFailed, false},
    // The recovery actions are an extra: the new entry stays without them, and their error is
    // the result.
    {"install, recovery actions refused", Install, false, &FakeScm::dwFailureActionsError, ERROR_ACCESS_DENIED,
     ERROR_ACCESS_DENIED, nullptr, true},
    // The description only helps the administrator: the entry stays, without a box.
    {"install, description refused", Install, false, &FakeScm::dwDescriptionError, ERROR_ACCESS_DENIED, 0, nullptr,
     true},

    {"remove", Remove, true, nullptr, 0, 0, nullptr, false},
    {"remove what is not there", Remove, false, nullptr, 0, 0, nullptr, false},
    // Without the manager or the entry the service may still be there: a failure, never 0.
    {"remove, manager refused", Remove, true, &FakeScm::dwOpenManagerError, ERROR_ACCESS_DENIED,
     ERROR_ACCESS_DENIED, expect::kBoxOpenManagerFailed, true},
    {"remove, manager refused, nothing installed", Remove, false, &FakeScm::dwOpenManagerError,
     ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, expect::kBoxOpenManagerFailed, false},
    {"remove, service refused for the look-up", Remove, true, &FakeScm::dwOpenForQueryError, ERROR_ACCESS_DENIED,
     ERROR_ACCESS_DENIED, expect::kBoxOpenServiceFailed, true},
    {"remove, service refused for stop and delete", Remove, true, &FakeScm::dwOpenForRemoveError,
     ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, expect::kBoxOpenServiceFailed, true},
    {"remove, stop refused", Remove, true, &FakeScm::dwControlError, ERROR_SERVICE_NOT_ACTIVE, 0, nullptr, false},
    {"remove, deletion refused", Remove, true, &FakeScm::dwDeleteError, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED,
     expect::kBoxDeleteFailed, true},
    {"remove, already marked for deletion", Remove, true, &FakeScm::dwDeleteError, ERROR_SERVICE_MARKED_FOR_DELETE,
     ERROR_SERVICE_MARKED_FOR_DELETE, expect::kBoxDeleteFailed, true},
};

DWORD RunOperation(Operation op)
{
    switch (op)
    {
    case IsInstalled:
        return g_host.IsServiceInstalled() ? 1 : 0;
    case Install:
        return g_host.InstallService();
    case Remove:
        return g_host.RemoveService();
    }
    return 0xFFFFFFFF;
}

TEST_F(InstallerTest, EachRefusedCallGivesItsBoxAndItsError)
{
    for (BOOL bInteractive : {TRUE, FALSE})
    {
        for (const FailureCase& c : kFailureCases)
        {
            SCOPED_TRACE(std::string(c.name) + (bInteractive ? ", interactive" : ", not interactive"));
            m_fake = FakeScm();
            m_fake.bInteractive = bInteractive;
            m_fake.bServiceExists = c.bServiceExists;
            if (c.pError != nullptr)
                m_fake.*c.pError = c.dwError;

            EXPECT_EQ(c.dwResult, RunOperation(c.op));
            // Where no user can answer a box, none is shown; the result is the same.
            if (c.box != nullptr && bInteractive)
                EXPECT_BOXES(m_fake, {c.box});
            else
                EXPECT_BOXES(m_fake, {});
            EXPECT_EQ(c.bExistsAfterwards, m_fake.bServiceExists);
            EXPECT_TRUE(m_fake.open.empty()) << "handles left open";
            EXPECT_EQ(0, m_fake.nBadCloses);
        }
    }
}

TEST_F(InstallerTest, RemoveSendsStopThenDeletesWithoutWaiting)
{
    m_fake.bServiceExists = true;
    m_fake.dwControlError = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    EXPECT_EQ(0u, g_host.RemoveService());
    const std::string name = expect::kServiceName;
    const std::vector<std::string> expected = {
        "OpenSCManagerA - - 0xF003F", "OpenServiceA " + name + " 0x1", // is it installed?
        "OpenSCManagerA - - 0xF003F", "OpenServiceA " + name + " 0x10020", "ControlService 0x1", "DeleteService",
    };
    EXPECT_EQ(expected, m_fake.calls);
}

TEST_F(InstallerTest, TheNewEntryRestartsAMinuteAfterEveryFailure)
{
    EXPECT_EQ(0u, g_host.InstallService());
    const std::string name = expect::kServiceName;
    const std::vector<std::string> expected = {
        "OpenSCManagerA - - 0xF003F", "OpenServiceA " + name + " 0x1", // is it installed?
        "OpenSCManagerA - - 0xF003F", "CreateServiceW", "ChangeServiceConfig2A 0x2", "ChangeServiceConfig2A 0x1",
    };
    EXPECT_EQ(expected, m_fake.calls);
    ASSERT_EQ(1u, m_fake.failureActions.size());
    const FakeScm::FailureActions& actions = m_fake.failureActions[0];
    EXPECT_EQ(static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS), actions.dwInfoLevel);
    EXPECT_EQ(86400u, actions.dwResetPeriod) << "the failure count starts again after a day";
    EXPECT_FALSE(actions.bRebootMsg) << "the reboot message is left as it is";
    EXPECT_FALSE(actions.bCommand) << "the command is left as it is";
    // The last action stands for every failure after the second.
    const std::vector<std::pair<SC_ACTION_TYPE, DWORD>> restarts(3, {SC_ACTION_RESTART, 60000});
    EXPECT_EQ(restarts, actions.actions);

    // An entry that exists already is left as it is, its recovery actions and its description
    // included; it is only checked with a change that changes nothing.
    m_fake.calls.clear();
    EXPECT_EQ(0u, g_host.InstallService());
    EXPECT_EQ(1u, m_fake.failureActions.size());
    EXPECT_EQ(1u, m_fake.descriptions.size());
    const std::vector<std::string> kept = {
        "OpenSCManagerA - - 0xF003F", "OpenServiceA " + name + " 0x1",
        "OpenSCManagerA - - 0xF003F", "OpenServiceA " + name + " 0x2", "ChangeServiceConfigA no change",
    };
    EXPECT_EQ(kept, m_fake.calls);
}

// -Service over a running service: the deletion it has just asked for only marks the entry
// until the old process has stopped. The entry is looked at again, with every handle closed in
// between so that none of them keeps it, for a bounded time; then it is made anew, or the marked
// entry is the failure.
TEST_F(InstallerTest, AMarkedEntryIsAwaitedForABoundedTimeThenMadeAnew)
{
    const struct
    {
        const char* name;
        int nSleepsUntilLetGo;
        DWORD dwResult;
        int nSleeps;
        size_t cCreates;
    } cases[] = {
        {"the old process stops after three pauses", 3, 0, 3, 1},
        {"the old process stops at the last look", 120, 0, 120, 1},
        {"the old process still finishes a job run", -1, ERROR_SERVICE_MARKED_FOR_DELETE, 120, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_fake = FakeScm();
        m_fake.bServiceExists = true;
        m_fake.bMarkedForDelete = true;
        m_fake.bHeldElsewhere = true;
        m_fake.nSleepsUntilLetGo = c.nSleepsUntilLetGo;

        EXPECT_EQ(c.dwResult, g_host.InstallService());
        EXPECT_EQ(c.nSleeps, m_fake.nSleeps);
        EXPECT_EQ(c.cCreates, m_fake.creates.size());
        EXPECT_TRUE(m_fake.bServiceExists);
        if (c.dwResult != 0)
            EXPECT_BOXES(m_fake, {expect::kBoxCreateFailed});
        else
            EXPECT_BOXES(m_fake, {});
        EXPECT_EQ(0, m_fake.nSleepsWithHandlesOpen) << "the program's own handle would keep the entry";
    }
}

TEST_F(InstallerTest, CreatesTheEntryWithExactlyItsSettings)
{
    EXPECT_EQ(0u, g_host.InstallService());
    ASSERT_EQ(1u, m_fake.creates.size());
    const FakeScm::Create& c = m_fake.creates[0];

    char szExe[4096];
    DWORD cch = GetModuleFileNameA(NULL, szExe, sizeof(szExe));
    ASSERT_GT(cch, 0u);
    EXPECT_EQ(expect::kServiceName, c.serviceName);
    EXPECT_EQ(expect::kServiceName, c.displayName);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ALL_ACCESS), c.dwAccess);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), c.dwType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), c.dwStart);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), c.dwErrorControl);
    EXPECT_EQ("\"" + std::string(szExe, cch) + "\"", c.binaryPath) << "quoted full path, nothing after it";
    EXPECT_EQ(std::string("RPCSS\0\0", 7), c.dependencies);
    EXPECT_FALSE(c.bLoadOrderGroup);
    EXPECT_FALSE(c.bTagId);
    EXPECT_FALSE(c.bAccount) << "LocalSystem";
    EXPECT_FALSE(c.bPassword);
    EXPECT_EQ(std::vector<std::string>{expect::kServiceDescription}, m_fake.descriptions);
    EXPECT_BOXES(m_fake, {});
}
} // namespace
