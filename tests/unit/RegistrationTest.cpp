#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeScm.h"
#include "UnitSupport.h"
#include "service/ServiceHost.h"
#include "support/Expected.h"
#include "support/Registry.h"

// Exit codes of the registration commands. The type library and the registry script are the
// real ones, from this test program's resources; only the control manager is the fake.

namespace
{
class RegistrationExitCodeTest : public FakeScmTest
{
protected:
    void TearDown() override
    {
        // Leave the registry as it was: script, values and type library removed.
        unitsupport::InitHost();
        m_fake = FakeScm();
        g_host.UnregisterHost();
        testsupport::DeleteTree(HKEY_CLASSES_ROOT, expect::kAppIdKey);
        testsupport::DeleteTree(HKEY_CLASSES_ROOT, expect::kExeAppIdKey);
        FakeScmTest::TearDown();
    }
};

struct ExitCodeCase
{
    const char* name;
    bool bRegister; // false: UnregisterHost
    BOOL bAsService;
    bool bServiceExists;
    DWORD FakeScm::*pError;
    DWORD dwError;
    bool bGoneAfterRefusedDelete;
    DWORD FakeScm::*pSecondError;
    DWORD dwSecondError;
    DWORD dwExitCode;
    std::vector<const char*> boxes;
};

TEST_F(RegistrationExitCodeTest, TheFirstFailedControlManagerCallIsTheExitCode)
{
    const ExitCodeCase cases[] = {
        {"-RegServer", true, FALSE, false, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-RegServer removes an installed service", true, FALSE, true, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-Service", true, TRUE, false, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-Service over an installed service", true, TRUE, true, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-Service, creation refused", true, TRUE, false, &FakeScm::dwCreateError, ERROR_DUPLICATE_SERVICE_NAME, false,
         nullptr, 0, ERROR_DUPLICATE_SERVICE_NAME, {expect::kBoxCreateFailed}},
        // Both the removal and the creation find the manager closed to them.
        {"-Service, manager refused", true, TRUE, false, &FakeScm::dwOpenManagerError, ERROR_ACCESS_DENIED, false,
         nullptr, 0, ERROR_ACCESS_DENIED, {expect::kBoxOpenManagerFailed, expect::kBoxOpenManagerFailed}},
        // The entry stays, so installing finds it and leaves it: only the removal failed.
        {"-Service, deletion refused", true, TRUE, true, &FakeScm::dwDeleteError, ERROR_ACCESS_DENIED, false, nullptr,
         0, ERROR_ACCESS_DENIED, {expect::kBoxDeleteFailed}},
        {"-Service, removal and creation refused", true, TRUE, true, &FakeScm::dwDeleteError,
         ERROR_SERVICE_MARKED_FOR_DELETE, true, &FakeScm::dwCreateError, ERROR_DUPLICATE_SERVICE_NAME,
         ERROR_SERVICE_MARKED_FOR_DELETE, {expect::kBoxDeleteFailed, expect::kBoxCreateFailed}},
        {"-RegServer after -Service, removal refused", true, FALSE, true, &FakeScm::dwOpenForRemoveError, ERROR_ACCESS_DENIED, false,
         nullptr, 0, ERROR_ACCESS_DENIED, {expect::kBoxOpenServiceFailed}},
        {"-UnregServer", false, FALSE, true, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-UnregServer, nothing installed", false, FALSE, false, nullptr, 0, false, nullptr, 0, 0, {}},
        {"-UnregServer, deletion refused", false, FALSE, true, &FakeScm::dwDeleteError, ERROR_ACCESS_DENIED, false,
         nullptr, 0, ERROR_ACCESS_DENIED, {expect::kBoxDeleteFailed}},
        // A user without administrator rights: the service stays, so the command fails.
        {"-UnregServer, manager refused", false, FALSE, true, &FakeScm::dwOpenManagerError, ERROR_ACCESS_DENIED, false,
         nullptr, 0, ERROR_ACCESS_DENIED, {expect::kBoxOpenManagerFailed}},
        {"-UnregServer, service entry refused", false, FALSE, true, &FakeScm::dwOpenForQueryError,
         ERROR_ACCESS_DENIED, false, nullptr, 0, ERROR_ACCESS_DENIED, {expect::kBoxOpenServiceFailed}},
        {"-UnregServer, removal refused", false, FALSE, true, &FakeScm::dwOpenForRemoveError, ERROR_ACCESS_DENIED,
         false, nullptr, 0, ERROR_ACCESS_DENIED, {expect::kBoxOpenServiceFailed}},
        {"-RegServer after -Service, manager refused", true, FALSE, true, &FakeScm::dwOpenManagerError,
         ERROR_ACCESS_DENIED, false, nullptr, 0, ERROR_ACCESS_DENIED, {expect::kBoxOpenManagerFailed}},
        {"-RegServer after -Service, service entry refused", true, FALSE, true, &FakeScm::dwOpenForQueryError,
         ERROR_ACCESS_DENIED, false, nullptr, 0, ERROR_ACCESS_DENIED, {expect::kBoxOpenServiceFailed}},
    };
    for (const ExitCodeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_fake = FakeScm();
        m_fake.bServiceExists = c.bServiceExists;
        m_fake.bGoneAfterRefusedDelete = c.bGoneAfterRefusedDelete;
        if (c.pError != nullptr)
            m_fake.*c.pError = c.dwError;
        if (c.pSecondError != nullptr)
            m_fake.*c.pSecondError = c.dwSecondError;

        DWORD dwExitCode = c.bRegister ? g_host.RegisterHost(TRUE, c.bAsService) : g_host.UnregisterHost();
        EXPECT_EQ(c.dwExitCode, dwExitCode);
        std::vector<std::string> boxes(c.boxes.begin(), c.boxes.end());
        EXPECT_BOXES(m_fake, boxes);
        EXPECT_TRUE(m_fake.open.empty()) << "handles left open";

        if (c.bRegister && c.bAsService)
        {
            // Written whether or not the service could be created.
            std::string text;
            EXPECT_TRUE(testsupport::ReadString(HKEY_CLASSES_ROOT, expect::kAppIdKey, "LocalService", &text));
            EXPECT_EQ(expect::kModuleName, text);
            EXPECT_TRUE(
                testsupport::ReadString(HKEY_CLASSES_ROOT, expect::kAppIdKey, "ServiceParameters", &text));
            EXPECT_EQ("-Service", text);
        }
        else if (c.bRegister)
        {
            EXPECT_FALSE(testsupport::ReadRaw(HKEY_CLASSES_ROOT, expect::kAppIdKey, "LocalService").bPresent);
        }
    }
}

// A running service (a job run under way) only takes the stop, so its deletion marks the entry,
// which goes once the run ends. -Service must not report that entry as installed.
TEST_F(RegistrationExitCodeTest, ServiceOverARunningServiceFailsWithMarkedForDelete)
{
    m_fake.bServiceExists = true;
    m_fake.bHeldElsewhere = true;

    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), g_host.RegisterHost(TRUE, TRUE));
    EXPECT_BOXES(m_fake, {expect::kBoxCreateFailed});
    EXPECT_TRUE(m_fake.creates.empty()) << "no second entry beside the marked one";
    EXPECT_TRUE(m_fake.bServiceExists && m_fake.bMarkedForDelete);

    // Once the run has ended the entry is gone, and -Service makes a new one.
    m_fake.bHeldElsewhere = false;
    m_fake.bServiceExists = false;
    m_fake.bMarkedForDelete = false;
    m_fake.boxes.clear();
    EXPECT_EQ(0u, g_host.RegisterHost(TRUE, TRUE));
    EXPECT_BOXES(m_fake, {});
    EXPECT_EQ(1u, m_fake.creates.size());
}

// The recovery actions are an extra: when they cannot be set, the new entry stays with its
// event source, and their error is the exit code; the entry was made, so no box says otherwise.
TEST_F(RegistrationExitCodeTest, RefusedRecoveryActionsKeepTheEntryAndAreTheExitCode)
{
    m_fake.dwFailureActionsError = ERROR_ACCESS_DENIED;

    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), g_host.RegisterHost(TRUE, TRUE));
    EXPECT_BOXES(m_fake, {});
    EXPECT_TRUE(m_fake.bServiceExists);
    EXPECT_TRUE(testsupport::KeyExists(HKEY_LOCAL_MACHINE, expect::kEventSourceKey));
}

TEST_F(RegistrationExitCodeTest, AMissingScriptOrTypeLibraryIsTheExitCode)
{
    // A module with neither the registry script nor a type library (nor a .tlb beside it).
    HMODULE hBare = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(nullptr, hBare);
    static ObjectMapEntry s_noClasses[] = {{NULL, NULL, NULL, 0}};
    g_host.Init(s_noClasses, hBare, NULL);
    testsupport::DeleteTree(HKEY_CLASSES_ROOT, expect::kAppIdKey);

    // The script was not applied, so the application identity's key is not there.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), g_host.RegisterHost(TRUE, FALSE));

    // With the key left by an earlier registration, the type library's failure is the result.
    testsupport::WriteString(HKEY_CLASSES_ROOT, expect::kAppIdKey, "", expect::kModuleName);
    DWORD dwExitCode = g_host.RegisterHost(TRUE, FALSE);
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(dwExitCode))) << std::hex << dwExitCode;

    // A failed control-manager call comes first in step order.
    m_fake.dwCreateError = ERROR_DUPLICATE_SERVICE_NAME;
    EXPECT_EQ(static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME), g_host.RegisterHost(TRUE, TRUE));
    EXPECT_BOXES(m_fake, {expect::kBoxCreateFailed});
}

TEST_F(RegistrationExitCodeTest, ACoInitializeFailureIsTheExitCodeAndTouchesNothing)
{
    // The thread is in the multithreaded apartment already, so the commands' CoInitialize fails.
    ASSERT_EQ(S_OK, CoInitializeEx(NULL, COINIT_MULTITHREADED));
    m_fake.bServiceExists = true;
    EXPECT_EQ(static_cast<DWORD>(RPC_E_CHANGED_MODE), g_host.RegisterHost(TRUE, TRUE));
    EXPECT_EQ(static_cast<DWORD>(RPC_E_CHANGED_MODE), g_host.RegisterHost(TRUE, FALSE));
    EXPECT_EQ(static_cast<DWORD>(RPC_E_CHANGED_MODE), g_host.UnregisterHost());
    CoUninitialize();

    EXPECT_TRUE(m_fake.calls.empty()) << "the control manager was asked: " << m_fake.calls[0];
    EXPECT_TRUE(m_fake.bServiceExists);
    EXPECT_FALSE(testsupport::KeyExists(HKEY_CLASSES_ROOT, expect::kAppIdKey));
}
} // namespace
