#include <gtest/gtest.h>

#include <string>

#include "support/EventLog.h"
#include "support/Expected.h"
#include "support/Processes.h"
#include "support/Registry.h"
#include "support/RunningProcess.h"
#include "support/ServiceControl.h"
#include "support/WineTrace.h"

// The process entry of the real executable: which switch counts, and the mode a start
// without one takes from the registry.

using namespace expect;
using namespace testsupport;

namespace
{
// A hand start in service mode may wait about 10 s for Wine's answer 1063 before it runs
// stand-alone.
const DWORD kStartMessageTimeoutMs = 60000;

class Entry : public testing::Test
{
protected:
    void TearDown() override
    {
        UnregisterProduct();
        DeleteTree(HKEY_LOCAL_MACHINE, kSettingsRootKey);
    }
};

// Nothing registered: whatever the command line, if no switch counts the process ends with
// the registry's "not found", writes nothing and registers nothing.
TEST_F(Entry, WithoutASwitchNeverRegisteredEndsAtOnce)
{
    for (const char* pszArgs : {"", "-RegServer ", "-Install", "-RegServer -Bogus", "/", "RegServer"})
    {
        SCOPED_TRACE(testing::Message() << "arguments [" << pszArgs << "]");
        size_t nEvents = EventMessages().size();
        ProcessResult result = RunProduct(pszArgs);
        ASSERT_TRUE(result.bFinished);
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), result.dwExitCode);
        EXPECT_EQ("", result.stdOut);
        EXPECT_EQ(nEvents, EventMessages().size());
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
    }
}

struct SwitchCase
{
    const char* pszArgs;
    bool bServiceForm;
};

// Letter case is ignored, both separators count, and of two switches only the last.
TEST_F(Entry, SwitchSpellings)
{
    const SwitchCase cases[] = {
        {"/regserver", false}, {"-REGSERVER", false},         {"/SERVICE", true},
        {"-service", true},    {"-RegServer -Service", true}, {"-Service /RegServer", false},
    };
    for (const SwitchCase& c : cases)
    {
        SCOPED_TRACE(c.pszArgs);
        ProcessResult result = RunProduct(c.pszArgs);
        ASSERT_TRUE(result.bFinished);
        EXPECT_EQ(0u, result.dwExitCode);
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
        EXPECT_EQ(c.bServiceForm, ReadRaw(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService").bPresent);
        EXPECT_EQ(c.bServiceForm, QueryConfig(kServiceName).bFound);

        ProcessResult unreg = RunProduct("/UnRegServer");
        EXPECT_EQ(0u, unreg.dwExitCode);
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
        EXPECT_FALSE(QueryConfig(kServiceName).bFound);
    }
}

// Sets the child's Wine trace so that a call of the dispatcher shows in the group's log.
class DispatcherTrace
{
public:
    DispatcherTrace()
    {
        char buffer[1024];
        DWORD cch = GetEnvironmentVariableA("WINEDEBUG", buffer, sizeof(buffer));
        m_bHad = cch > 0 && cch < sizeof(buffer);
        if (m_bHad)
            m_old.assign(buffer, cch);
        std::string traced = m_bHad ? m_old + ",trace+service" : "trace+service";
        SetEnvironmentVariableA("WINEDEBUG", traced.c_str());
    }
    ~DispatcherTrace() { SetEnvironmentVariableA("WINEDEBUG", m_bHad ? m_old.c_str() : NULL); }

    DispatcherTrace(const DispatcherTrace&) = delete;
    DispatcherTrace& operator=(const DispatcherTrace&) = delete;

private:
    bool m_bHad = false;
    std::string m_old;
};

// How the registry looks before a start without switch, and what that start must do.
struct ModeCase
{
    const char* name;
    DWORD dwInterval;          // 0: no "Interval" value
    int nLocalServiceChars;    // -1: no "LocalService" value
    DWORD dwLocalServiceType;  // REG_SZ: the characters and a terminator; else the bytes alone
    bool bTriesTheDispatcher;  // service mode: it turns to the control manager first
    unsigned long ulStartMinutes; // the interval of the start message
};

const ModeCase kModeCases[] = {
    {"plain registration", 0, -1, REG_SZ, false, 1},
    {"plain registration with an interval of 3", 3, -1, REG_SZ, false, 3},
    // Only the success of the read counts, not the text nor the value's type.
    {"empty LocalService", 0, 0, REG_SZ, true, 1},
    {"LocalService of 260 bytes with its terminator", 0, 259, REG_SZ, true, 1},
    {"LocalService of 261 bytes with its terminator", 0, 260, REG_SZ, false, 1},
    {"REG_DWORD LocalService", 0, 4, REG_DWORD, true, 1},
    {"REG_BINARY LocalService", 0, 16, REG_BINARY, true, 1},
    // Read as text it needs a terminator too: 261 bytes.
    {"REG_BINARY LocalService of 260 bytes without a zero", 0, 260, REG_BINARY, false, 1},
};

// A hand start in service mode gets 1063 from the dispatcher under Wine, as on Windows, and
// then runs stand-alone: so every case ends on standard output, and the trace tells the modes
// apart.
TEST_F(Entry, StartWithoutSwitchTakesItsModeFromTheRegistry)
{
    for (const ModeCase& c : kModeCases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0u, RunProduct("-RegServer").dwExitCode);
        if (c.dwInterval != 0)
            WriteDword(HKEY_LOCAL_MACHINE, kParametersKey, "Interval", c.dwInterval);
        if (c.nLocalServiceChars >= 0)
        {
            std::string data(static_cast<size_t>(c.nLocalServiceChars), 'x');
            if (c.dwLocalServiceType == REG_SZ)
                data = WithTerminator(data);
            WriteValue(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService", c.dwLocalServiceType, data.data(),
                       static_cast<DWORD>(data.size()));
        }

        size_t nMark = TraceMark();
        size_t nEvents = EventMessages().size();
        {
            RunningProcess process;
            {
                DispatcherTrace trace;
                ASSERT_TRUE(process.Start(ProductCommand("")));
            }
            EXPECT_TRUE(process.WaitForOutput("\n", kStartMessageTimeoutMs));
            EXPECT_EQ(Line(StartMessage(c.ulStartMinutes)), process.Output());
            process.Kill();
        }
        std::string trace = TraceTextSince(nMark);
        EXPECT_EQ(c.bTriesTheDispatcher, trace.find("StartServiceCtrlDispatcherA") != std::string::npos);
        EXPECT_EQ(nEvents, EventMessages().size());

        DeleteTree(HKEY_LOCAL_MACHINE, kSettingsRootKey);
        UnregisterProduct();
    }
}
} // namespace
