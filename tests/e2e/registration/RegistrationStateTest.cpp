#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/Expected.h"
#include "support/Holders.h"
#include "support/Processes.h"
#include "support/Registry.h"
#include "support/RegistrySnapshot.h"
#include "support/ServiceControl.h"
#include "support/TracedBoxes.h"

// The registration commands of the real executable, judged by the registry and the service
// entry they leave behind.

using namespace expect;
using namespace testsupport;

namespace
{

// Runs one command with its message boxes traced; a registration that works shows none and
// writes nothing on standard output.
void RunCommand(const char* pszFile, int nLine, const std::string& args)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "command " + args);
    TracedRun run = RunWithBoxes(ProductCommand(args), kCommandTimeoutMs);
    ASSERT_TRUE(run.result.bFinished);
    EXPECT_EQ(0u, run.result.dwExitCode);
    EXPECT_EQ("", run.result.stdOut);
    EXPECT_TRUE(run.bTraced);
    EXPECT_TRUE(run.boxes.empty());
}
// A command that did not finish leaves nothing worth checking: the test stops there.
#define RUN_COMMAND(args) ASSERT_NO_FATAL_FAILURE(RunCommand(__FILE__, __LINE__, args))

std::string ProductDir()
{
    std::string exe = ProductExe();
    return exe.substr(0, exe.find_last_of('\\') + 1);
}

// The same names, sorted, so that a comparison does not depend on the enumeration order.
std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

void ExpectText(const char* pszFile, int nLine, HKEY hRoot, const std::string& path, const std::string& name,
                const std::string& text)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "text value");
    RawValue value = ReadRaw(hRoot, path, name);
    EXPECT_TRUE(value.bPresent) << path << " value [" << name << "]";
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), value.dwType) << path << " value [" << name << "]";
    EXPECT_EQ(WithTerminator(text), value.data) << path << " value [" << name << "]";
}
#define EXPECT_TEXT(root, path, name, text) ExpectText(__FILE__, __LINE__, root, path, name, text)

// Both keys of the registry script with exactly their values, and the service form's two
// values as the case expects them (nullptr: absent).
void ExpectAppIdKeys(const char* pszFile, int nLine, const char* pszLocalService, const char* pszServiceParameters)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "application identity keys");
    EXPECT_TEXT(HKEY_CLASSES_ROOT, kAppIdKey, "", kModuleName);
    EXPECT_TEXT(HKEY_CLASSES_ROOT, kExeAppIdKey, "AppID", kAppIdText);
    EXPECT_EQ(std::vector<std::string>{"AppID"}, ValueNames(HKEY_CLASSES_ROOT, kExeAppIdKey));
    EXPECT_TRUE(SubkeyNames(HKEY_CLASSES_ROOT, kExeAppIdKey).empty());
    EXPECT_TRUE(SubkeyNames(HKEY_CLASSES_ROOT, kAppIdKey).empty());

    std::vector<std::string> expectedNames = {""};
    if (pszLocalService != nullptr)
    {
        EXPECT_TEXT(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService", pszLocalService);
        expectedNames.push_back("LocalService");
    }
    if (pszServiceParameters != nullptr)
    {
        EXPECT_TEXT(HKEY_CLASSES_ROOT, kAppIdKey, "ServiceParameters", pszServiceParameters);
        expectedNames.push_back("ServiceParameters");
    }
    EXPECT_EQ(Sorted(expectedNames), Sorted(ValueNames(HKEY_CLASSES_ROOT, kAppIdKey)));
}
#define EXPECT_APPID_KEYS(pszLocalService, pszServiceParameters) \
    ExpectAppIdKeys(__FILE__, __LINE__, pszLocalService, pszServiceParameters)

void ExpectTypeLibRegistered(const char* pszFile, int nLine)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "type library registration");
    const std::string version = std::string(kTypeLibKey) + "\\1.0";
    EXPECT_EQ(std::vector<std::string>{"1.0"}, SubkeyNames(HKEY_CLASSES_ROOT, kTypeLibKey));
    EXPECT_TEXT(HKEY_CLASSES_ROOT, version, "", kTypeLibHelpString);
    EXPECT_TEXT(HKEY_CLASSES_ROOT, version + "\\0\\win32", "", ProductExe());
    EXPECT_TEXT(HKEY_CLASSES_ROOT, version + "\\HELPDIR", "", ProductDir());
    // Wine writes its own flag bits here, so only the key's presence says something.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, version + "\\FLAGS"));
}
#define EXPECT_TYPELIB_REGISTERED() ExpectTypeLibRegistered(__FILE__, __LINE__)

DWORD ReadDwordOr(const std::string& path, const char* name, DWORD dwMissing)
{
    DWORD dwValue = dwMissing;
    return ReadDword(HKEY_LOCAL_MACHINE, path, name, &dwValue) ? dwValue : dwMissing;
}

// The entry as the registry holds it and as the control manager reports it.
void ExpectServiceEntry(const char* pszFile, int nLine, const std::string& exePath)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "service entry");
    const std::string quoted = "\"" + exePath + "\"";
    EXPECT_EQ(0x10u, ReadDwordOr(kServiceKey, "Type", 0xFFFFFFFF));
    EXPECT_EQ(3u, ReadDwordOr(kServiceKey, "Start", 0xFFFFFFFF));
    EXPECT_EQ(1u, ReadDwordOr(kServiceKey, "ErrorControl", 0xFFFFFFFF));
    EXPECT_TEXT(HKEY_LOCAL_MACHINE, kServiceKey, "ImagePath", quoted);
    EXPECT_TEXT(HKEY_LOCAL_MACHINE, kServiceKey, "DisplayName", kServiceName);
    EXPECT_TEXT(HKEY_LOCAL_MACHINE, kServiceKey, "ObjectName", "LocalSystem");
    RawValue depends = ReadRaw(HKEY_LOCAL_MACHINE, kServiceKey, "DependOnService");
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), depends.dwType);
    // Wine keeps garbage after the first name of the list; the first name is what we can check.
    EXPECT_EQ("RPCSS", depends.data.substr(0, depends.data.find('\0')));
    EXPECT_TEXT(HKEY_LOCAL_MACHINE, kServiceKey, "Description", kServiceDescription);
    // The recovery actions are checked on their own: Wine keeps none.
    for (const char* pszAbsent : {"Group", "Tag"})
        EXPECT_FALSE(ReadRaw(HKEY_LOCAL_MACHINE, kServiceKey, pszAbsent).bPresent) << pszAbsent;

    ServiceConfig config = QueryConfig(kServiceName);
    ASSERT_TRUE(config.bFound);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), config.dwServiceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), config.dwStartType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), config.dwErrorControl);
    EXPECT_EQ(quoted, config.binaryPath);
    EXPECT_EQ("", config.loadOrderGroup);
    EXPECT_EQ("LocalSystem", config.startName);
    EXPECT_EQ(kServiceName, config.displayName);
}
#define EXPECT_SERVICE_ENTRY(exePath) ExpectServiceEntry(__FILE__, __LINE__, exePath)

void ExpectNoServiceEntry(const char* pszFile, int nLine)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "no service entry");
    EXPECT_FALSE(QueryConfig(kServiceName).bFound);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kServiceKey));
}
#define EXPECT_NO_SERVICE_ENTRY() ExpectNoServiceEntry(__FILE__, __LINE__)

// The event source with exactly its two values: the messages in the program's own file, and
// the three types of event.
void ExpectEventSource(const char* pszFile, int nLine, const std::string& exePath)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "event source");
    RawValue file = ReadRaw(HKEY_LOCAL_MACHINE, kEventSourceKey, "EventMessageFile");
    EXPECT_TRUE(file.bPresent);
    EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), file.dwType);
    EXPECT_EQ(WithTerminator(exePath), file.data);
    DWORD dwTypes = 0;
    EXPECT_TRUE(ReadDword(HKEY_LOCAL_MACHINE, kEventSourceKey, "TypesSupported", &dwTypes));
    EXPECT_EQ(7u, dwTypes);
    EXPECT_EQ((std::vector<std::string>{"EventMessageFile", "TypesSupported"}),
              Sorted(ValueNames(HKEY_LOCAL_MACHINE, kEventSourceKey)));
    EXPECT_TRUE(SubkeyNames(HKEY_LOCAL_MACHINE, kEventSourceKey).empty());
}
#define EXPECT_EVENT_SOURCE(exePath) ExpectEventSource(__FILE__, __LINE__, exePath)

// The entry's configuration of dwInfoLevel as QueryServiceConfig2A gives it, into *pBuffer: 0, or
// the error of the open or of the query.
DWORD QueryConfig2(DWORD dwInfoLevel, std::vector<BYTE>* pBuffer)
{
    OpenedService opened;
    DWORD dwError = OpenServiceByName(kServiceName, SERVICE_QUERY_CONFIG, &opened);
    if (dwError != ERROR_SUCCESS)
        return dwError;
    pBuffer->assign(8192, 0);
    DWORD cbNeeded = 0;
    if (!QueryServiceConfig2A(opened.service.Get(), dwInfoLevel, pBuffer->data(), static_cast<DWORD>(pBuffer->size()),
                              &cbNeeded))
        return GetLastError();
    return ERROR_SUCCESS;
}

// What a sequence of commands leaves; nullptr: the value is absent.
struct StateCase
{
    const char* name;
    std::vector<std::string> commands;
    bool bRegistered; // the script's keys and the type library
    const char* pszLocalService;
    const char* pszServiceParameters;
    bool bService; // the service entry and its event source
};

const StateCase kStateCases[] = {
    {"plain form", {"-RegServer"}, true, nullptr, nullptr, false},
    {"service form", {"-Service"}, true, kModuleName, "-Service", true},
    {"service form over the plain form", {"-RegServer", "-Service"}, true, kModuleName, "-Service", true},
    // The service goes, "LocalService" goes, "ServiceParameters" stays.
    {"plain form over the service form", {"-Service", "-RegServer"}, true, nullptr, "-Service", false},
    {"unregistration after the service form", {"-Service", "-UnregServer"}, false, nullptr, nullptr, false},
    {"unregistration after the plain form", {"-RegServer", "-UnregServer"}, false, nullptr, nullptr, false},
};

class RegistrationState : public testing::Test
{
protected:
    void TearDown() override { UnregisterProduct(); }
};

TEST_F(RegistrationState, EachCommandLeavesItsState)
{
    for (const StateCase& c : kStateCases)
    {
        SCOPED_TRACE(c.name);
        for (const std::string& command : c.commands)
            RUN_COMMAND(command);

        if (c.bRegistered)
        {
            EXPECT_APPID_KEYS(c.pszLocalService, c.pszServiceParameters);
            EXPECT_TYPELIB_REGISTERED();
        }
        else
        {
            EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
            EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kExeAppIdKey));
            EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kAppIdsKey));
            EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
        }
        if (c.bService)
        {
            EXPECT_SERVICE_ENTRY(ProductExe());
            EXPECT_EVENT_SOURCE(ProductExe());
        }
        else
        {
            EXPECT_NO_SERVICE_ENTRY();
            EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kEventSourceKey));
        }

        UnregisterProduct();
    }
}

TEST_F(RegistrationState, RegisteringTwiceLeavesTheSameState)
{
    for (const char* pszCommand : {"-RegServer", "-Service"})
    {
        SCOPED_TRACE(pszCommand);
        RUN_COMMAND(pszCommand);
        const std::string once = Snapshot(HKEY_CLASSES_ROOT, kAppIdKey) + Snapshot(HKEY_CLASSES_ROOT, kExeAppIdKey) +
                                 Snapshot(HKEY_CLASSES_ROOT, kTypeLibKey) + Snapshot(HKEY_LOCAL_MACHINE, kServiceKey) +
                                 Snapshot(HKEY_LOCAL_MACHINE, kEventSourceKey);
        RUN_COMMAND(pszCommand);
        const std::string twice = Snapshot(HKEY_CLASSES_ROOT, kAppIdKey) + Snapshot(HKEY_CLASSES_ROOT, kExeAppIdKey) +
                                  Snapshot(HKEY_CLASSES_ROOT, kTypeLibKey) + Snapshot(HKEY_LOCAL_MACHINE, kServiceKey) +
                                  Snapshot(HKEY_LOCAL_MACHINE, kEventSourceKey);
        EXPECT_NE("", once);
        EXPECT_EQ(once, twice);
        UnregisterProduct();
    }
}

// The recovery actions of the service form, as the control manager reports them.
TEST_F(RegistrationState, ServiceFormRestartsTheServiceAMinuteAfterEveryFailure)
{
    RUN_COMMAND("-Service");
    std::vector<BYTE> buffer;
    DWORD dwError = QueryConfig2(SERVICE_CONFIG_FAILURE_ACTIONS, &buffer);
    if (dwError == ERROR_INVALID_LEVEL)
        GTEST_SKIP() << "Wine's control manager accepts failure actions but keeps none (QueryServiceConfig2A: 124); "
                        "the installer's unit tests check what is set";
    ASSERT_EQ(0u, dwError);

    const SERVICE_FAILURE_ACTIONSA* pActions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
    EXPECT_EQ(86400u, pActions->dwResetPeriod);
    EXPECT_TRUE(pActions->lpRebootMsg == NULL || pActions->lpRebootMsg[0] == '\0');
    EXPECT_TRUE(pActions->lpCommand == NULL || pActions->lpCommand[0] == '\0');
    ASSERT_EQ(3u, pActions->cActions);
    for (DWORD i = 0; i < pActions->cActions; ++i)
    {
        EXPECT_EQ(SC_ACTION_RESTART, pActions->lpsaActions[i].Type) << "action " << i;
        EXPECT_EQ(60000u, pActions->lpsaActions[i].Delay) << "action " << i;
    }
}

// What the Services console shows for the entry, as the control manager reports it.
TEST_F(RegistrationState, ServiceFormDescribesTheService)
{
    RUN_COMMAND("-Service");
    std::vector<BYTE> buffer;
    ASSERT_EQ(0u, QueryConfig2(SERVICE_CONFIG_DESCRIPTION, &buffer));
    const SERVICE_DESCRIPTIONA* pDescription = reinterpret_cast<const SERVICE_DESCRIPTIONA*>(buffer.data());
    ASSERT_NE(nullptr, pDescription->lpDescription);
    EXPECT_EQ(kServiceDescription, std::string(pDescription->lpDescription));
}

// The job's status is the last run's, whoever ran it: -RegServer and -Service keep it,
// -UnregServer removes it, and the program's key with it unless the Interval setting is there.
TEST_F(RegistrationState, OnlyUnregistrationRemovesTheJobStatus)
{
    for (bool bInterval : {false, true})
    {
        SCOPED_TRACE(bInterval ? "beside the Interval setting" : "alone");
        if (bInterval)
            WriteDword(HKEY_LOCAL_MACHINE, kParametersKey, "Interval", 15);
        RUN_COMMAND("-Service");
        // What a run of the service left.
        WriteString(HKEY_LOCAL_MACHINE, kStatusKey, kLastRunStart, "2024-05-01T13:45:00Z");
        WriteString(HKEY_LOCAL_MACHINE, kStatusKey, kLastRunEnd, "2024-05-01T13:45:07Z");
        WriteDword(HKEY_LOCAL_MACHINE, kStatusKey, kLastRunResult, 0);
        WriteString(HKEY_LOCAL_MACHINE, kStatusKey, kLastSuccess, "2024-05-01T13:45:07Z");
        const std::string record = Snapshot(HKEY_LOCAL_MACHINE, kStatusKey);

        for (const char* pszCommand : {"-RegServer", "-Service"})
        {
            RUN_COMMAND(pszCommand);
            EXPECT_EQ(record, Snapshot(HKEY_LOCAL_MACHINE, kStatusKey)) << pszCommand;
        }
        RUN_COMMAND("-UnregServer");
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kStatusKey));
        EXPECT_EQ(bInterval, KeyExists(HKEY_LOCAL_MACHINE, kSettingsRootKey));
        DWORD dwInterval = 0;
        EXPECT_EQ(bInterval, ReadDword(HKEY_LOCAL_MACHINE, kParametersKey, "Interval", &dwInterval));
        DeleteTree(HKEY_LOCAL_MACHINE, kSettingsRootKey);
    }
}

// Nothing to remove is no failure: no box, exit 0, also after everything was removed once.
TEST_F(RegistrationState, UnregisteringWhatIsNotRegisteredShowsNothing)
{
    RUN_COMMAND("-UnregServer");
    RUN_COMMAND("-Service");
    RUN_COMMAND("-UnregServer");
    RUN_COMMAND("-UnregServer");
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
    EXPECT_NO_SERVICE_ENTRY();
}

// With no other application identity on the machine, the script must create
// HKEY_CLASSES_ROOT\AppID and its unregistration must leave it, empty.
class RegistrationWithoutOtherAppIds : public RegistrationState
{
protected:
    static constexpr const char* kMachineAppIds = "Software\\Classes\\AppID";
    static constexpr const char* kBackup = "Software\\HostRegistrationTestBackup\\AppID";

    void SetUp() override
    {
        DeleteTree(HKEY_LOCAL_MACHINE, kBackup);
        ASSERT_EQ(ERROR_SUCCESS, CopyTree(kMachineAppIds, kBackup));
        DeleteTree(HKEY_LOCAL_MACHINE, kMachineAppIds);
        ASSERT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppIdsKey));
    }

    void TearDown() override
    {
        RegistrationState::TearDown();
        DeleteTree(HKEY_LOCAL_MACHINE, kMachineAppIds);
        EXPECT_EQ(ERROR_SUCCESS, CopyTree(kBackup, kMachineAppIds));
        DeleteTree(HKEY_LOCAL_MACHINE, "Software\\HostRegistrationTestBackup");
    }

    static LONG CopyTree(const char* pszFrom, const char* pszTo)
    {
        CRegKeyHandle from;
        CRegKeyHandle to;
        LONG lRes = RegOpenKeyExA(HKEY_LOCAL_MACHINE, pszFrom, 0, KEY_READ, from.Put());
        if (lRes == ERROR_SUCCESS)
            lRes = RegCreateKeyExA(HKEY_LOCAL_MACHINE, pszTo, 0, NULL, 0, KEY_ALL_ACCESS, NULL, to.Put(), NULL);
        if (lRes == ERROR_SUCCESS)
            lRes = RegCopyTreeA(from.Get(), NULL, to.Get());
        return lRes;
    }
};

TEST_F(RegistrationWithoutOtherAppIds, AppIdKeyIsCreatedAndStays)
{
    RUN_COMMAND("-Service");
    EXPECT_APPID_KEYS(kModuleName, "-Service");
    RUN_COMMAND("-UnregServer");
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kAppIdsKey));
    EXPECT_TRUE(SubkeyNames(HKEY_CLASSES_ROOT, kAppIdsKey).empty());
}
} // namespace
