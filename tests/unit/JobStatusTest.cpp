#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "UnitSupport.h"
#include "job/JobStatus.h"
#include "platform/RegKey.h"
#include "service/ServiceHost.h"
#include "support/Expected.h"
#include "support/JobStatusCheck.h"
#include "support/JobStatusRecord.h"
#include "support/Registry.h"

// The job's status record as the run loop and its ticks write it: its key and values, the rule
// of LastSuccess, NextRunDue, the order of the writes, a run left under way closed at the loop's
// start, a removed record that is not made again, its removal with the program's key, and a
// record that cannot be written.

namespace
{
using namespace testsupport;

const DWORD kMinuteMs = 60000;

class JobStatusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unitsupport::InitHost();
        DeleteTree(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey);
    }
    void TearDown() override { DeleteTree(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey); }

    static HINSTANCE Module() { return g_host.GetModuleInstance(); }

    // One tick as the tick writes it, into the record the loop opens: its start, its end, and
    // the timer armed again.
    static void RecordTick(HRESULT hrResult, DWORD dwPeriodMs)
    {
        CRegKey status(OpenJobStatus(Module(), TRUE));
        RecordRunStart(status);
        RecordRunEnd(status, hrResult);
        RecordNextRunDue(status, dwPeriodMs);
    }
};

std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

struct ResultCase
{
    const char* name;
    HRESULT hrResult;
};

// Only S_OK moves LastSuccess; every other result, S_FALSE too, leaves the last one standing.
TEST_F(JobStatusTest, EachTickRecordsItsTimesAndItsResultAndOnlySOkIsASuccess)
{
    const ResultCase cases[] = {
        {"a failure before any success", E_FAIL},
        {"S_OK", S_OK},
        {"S_FALSE", S_FALSE},
        {"a gate held elsewhere", HRESULT_FROM_WIN32(WAIT_TIMEOUT)},
        {"S_OK again", S_OK},
        {"a component not registered", static_cast<HRESULT>(0x800401F3)},
    };
    std::string lastSuccess;
    for (const ResultCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        long long tFrom = UtcNowSeconds();
        RecordTick(c.hrResult, kMinuteMs);
        JobStatusRecord record = ReadJobStatus();
        EXPECT_TICK_RECORDED(record, c.hrResult, tFrom, UtcNowSeconds(), 60);
        if (c.hrResult == S_OK)
            lastSuccess = record.lastSuccess;
        EXPECT_EQ(lastSuccess, record.lastSuccess) << "LastSuccess";

        std::vector<std::string> names = {expect::kLastRunStart, expect::kLastRunEnd, expect::kLastRunResult,
                                          expect::kNextRunDue};
        if (!lastSuccess.empty())
            names.push_back(expect::kLastSuccess);
        EXPECT_EQ(Sorted(names), Sorted(ValueNames(HKEY_LOCAL_MACHINE, expect::kStatusKey)));
        EXPECT_TRUE(SubkeyNames(HKEY_LOCAL_MACHINE, expect::kStatusKey).empty());
    }
}

// Records the value names written and deleted, in order, and passes every call on.
class WriteLog
{
public:
    WriteLog() : m_saved(g_jobStatusPlatform)
    {
        s_pNames = &m_names;
        g_jobStatusPlatform.pfnRegSetValueExA = SetValue;
        g_jobStatusPlatform.pfnRegDeleteValueA = DeleteValue;
    }
    ~WriteLog()
    {
        g_jobStatusPlatform = m_saved;
        s_pNames = nullptr;
    }
    // The names since the last call, a deletion as "-Name".
    std::vector<std::string> Take()
    {
        std::vector<std::string> names;
        names.swap(m_names);
        return names;
    }

    WriteLog(const WriteLog&) = delete;
    WriteLog& operator=(const WriteLog&) = delete;

private:
    static LONG WINAPI SetValue(HKEY hKey, LPCSTR pszName, DWORD dwReserved, DWORD dwType, const BYTE* pData,
                                DWORD cbData)
    {
        s_pNames->push_back(pszName);
        return RegSetValueExA(hKey, pszName, dwReserved, dwType, pData, cbData);
    }
    static LONG WINAPI DeleteValue(HKEY hKey, LPCSTR pszName)
    {
        s_pNames->push_back(std::string("-") + pszName);
        return RegDeleteValueA(hKey, pszName);
    }

    static std::vector<std::string>* s_pNames;
    JobStatusPlatform m_saved;
    std::vector<std::string> m_names;
};
std::vector<std::string>* WriteLog::s_pNames = nullptr;

// A monitor reads LastRunEnd against LastRunStart: the result goes before the end, so a run
// never reads as ended with the result of the run before it.
TEST_F(JobStatusTest, ATicksResultIsWrittenBeforeItsEnd)
{
    const ResultCase cases[] = {{"S_OK", S_OK}, {"a failure", E_FAIL}, {"S_FALSE", S_FALSE}};
    CRegKey status(OpenJobStatus(Module(), TRUE));
    for (const ResultCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteLog log;
        RecordRunStart(status);
        RecordRunEnd(status, c.hrResult);
        RecordNextRunDue(status, kMinuteMs);
        std::vector<std::string> expected = {expect::kLastRunStart, expect::kLastRunResult};
        if (c.hrResult == S_OK)
            expected.push_back(expect::kLastSuccess);
        expected.push_back(expect::kLastRunEnd);
        expected.push_back(expect::kNextRunDue);
        EXPECT_EQ(expected, log.Take());
    }
}

struct LeftRunCase
{
    const char* name;
    const char* pszStart; // LastRunStart as found; NULL: none
    const char* pszEnd;   // LastRunEnd as found; NULL: none
    bool bAsService;
    bool bClosed; // the run is closed as ended with its process
};

// A process that ended during a run (a kill, a crash the record did not see, a shutdown) left
// that run under way in the record. The service's next loop closes it, before it writes the new
// NextRunDue; a stand-alone loop, which may run beside the service, never does.
TEST_F(JobStatusTest, TheServicesLoopClosesARunLeftUnderWayBeforeTheNextRunDue)
{
    const char kEarlier[] = "2026-12-31T23:58:00Z";
    const char kLater[] = "2026-12-31T23:59:00Z";
    const LeftRunCase cases[] = {
        {"no run yet", NULL, NULL, true, false},
        {"the last run ended", kEarlier, kLater, true, false},
        {"a run ended in the second it began", kLater, kLater, true, false},
        {"under way after an earlier end", kLater, kEarlier, true, true},
        {"under way, the first run", kLater, NULL, true, true},
        {"under way, stand-alone", kLater, kEarlier, false, false},
    };
    const DWORD kLeftResult = 0xDEADBEEF;
    for (const LeftRunCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        DeleteTree(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey);
        WriteDword(HKEY_LOCAL_MACHINE, expect::kStatusKey, expect::kLastRunResult, kLeftResult);
        WriteString(HKEY_LOCAL_MACHINE, expect::kStatusKey, expect::kLastSuccess, kEarlier);
        if (c.pszStart != NULL)
            WriteString(HKEY_LOCAL_MACHINE, expect::kStatusKey, expect::kLastRunStart, c.pszStart);
        if (c.pszEnd != NULL)
            WriteString(HKEY_LOCAL_MACHINE, expect::kStatusKey, expect::kLastRunEnd, c.pszEnd);
        g_host.m_bAsService = c.bAsService ? TRUE : FALSE;
        g_host.m_dwPeriodMs = kMinuteMs;

        WriteLog log;
        long long tFrom = UtcNowSeconds();
        g_host.StartJobRecord(TRUE);
        long long tTo = UtcNowSeconds();
        std::vector<std::string> written = log.Take();
        g_host.CloseJobRecord();

        JobStatusRecord record = ReadJobStatus();
        EXPECT_EQ(c.pszStart != NULL ? c.pszStart : "", record.lastRunStart);
        EXPECT_EQ(kEarlier, record.lastSuccess) << "a run that ended with its process is no success";
        EXPECT_EQ("", record.nextRunDue) << "the loop's end";
        if (c.bClosed)
        {
            std::vector<std::string> expected = {expect::kLastRunResult, expect::kLastRunEnd, expect::kNextRunDue};
            EXPECT_EQ(expected, written);
            EXPECT_EQ(HexResult(0x8007042B), HexResult(record.dwLastRunResult));
            EXPECT_GE(UtcSeconds(record.lastRunEnd), tFrom) << record.lastRunEnd;
            EXPECT_LE(UtcSeconds(record.lastRunEnd), tTo) << record.lastRunEnd;
        }
        else
        {
            EXPECT_EQ(std::vector<std::string>{expect::kNextRunDue}, written);
            EXPECT_EQ(HexResult(kLeftResult), HexResult(record.dwLastRunResult));
            EXPECT_EQ(c.pszEnd != NULL ? c.pszEnd : "", record.lastRunEnd);
        }
    }
}

// A loop whose timer could not be armed closes a run left under way all the same, and records
// no run due.
TEST_F(JobStatusTest, ALoopWithoutATimerClosesARunLeftUnderWayAndRecordsNoRunDue)
{
    WriteString(HKEY_LOCAL_MACHINE, expect::kStatusKey, expect::kLastRunStart, "2026-12-31T23:59:00Z");
    g_host.m_bAsService = TRUE;
    WriteLog log;
    g_host.StartJobRecord(FALSE);
    EXPECT_EQ((std::vector<std::string>{expect::kLastRunResult, expect::kLastRunEnd}), log.Take());
    g_host.CloseJobRecord();
    EXPECT_EQ(std::vector<std::string>{"-" + std::string(expect::kNextRunDue)}, log.Take());
    EXPECT_EQ(nullptr, g_host.m_hJobStatus);
    EXPECT_EQ(HexResult(0x8007042B), HexResult(ReadJobStatus().dwLastRunResult));
}

struct PeriodCase
{
    DWORD dwPeriodMs;
    long long llSeconds;
};

// The whole period from the arming, also beyond what one platform timer waits (the timer then
// arms in steps, which write nothing), and none once no timer is armed.
TEST_F(JobStatusTest, NextRunDueIsTheWholePeriodFromTheArmingAndGoesWithTheTimer)
{
    const PeriodCase cases[] = {
        {kMinuteMs, 60},
        {4294920000u, 4294920}, // 71582 minutes, about 49.7 days
    };
    RecordTick(S_OK, kMinuteMs);
    JobStatusRecord ran = ReadJobStatus();
    CRegKey status(OpenJobStatus(Module(), TRUE));
    for (const PeriodCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.dwPeriodMs) + " ms");
        long long tFrom = UtcNowSeconds();
        RecordNextRunDue(status, c.dwPeriodMs);
        long long tDue = UtcSeconds(ReadJobStatus().nextRunDue);
        EXPECT_GE(tDue, tFrom + c.llSeconds) << ReadJobStatus().nextRunDue;
        EXPECT_LE(tDue, UtcNowSeconds() + c.llSeconds) << ReadJobStatus().nextRunDue;
    }

    RecordNoRunDue(status);
    JobStatusRecord stopped = ReadJobStatus();
    EXPECT_EQ("", stopped.nextRunDue);
    // The last run's values stay: they are what a monitor reads after a stop.
    EXPECT_EQ(ran.lastRunStart, stopped.lastRunStart);
    EXPECT_EQ(ran.lastRunEnd, stopped.lastRunEnd);
    EXPECT_EQ(ran.lastSuccess, stopped.lastSuccess);
    EXPECT_TRUE(stopped.bResult);
}

// Only the run loop makes the record, and a record removed while the loop holds it open takes no
// more writes: -UnregServer while a run ends (it does not wait for the service to stop) leaves
// none behind. The end of a tick cut short writes only into a record that is there.
TEST_F(JobStatusTest, ARecordRemovedWhileTheLoopHoldsItIsNotMadeAgain)
{
    {
        CRegKey status(OpenJobStatus(Module(), FALSE));
        EXPECT_EQ(nullptr, status.Get());
        RecordRunEnd(status, S_OK);
        RecordNoRunDue(status);
    }
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey));

    {
        CRegKey status(OpenJobStatus(Module(), TRUE));
        RecordRunStart(status);
        ASSERT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, expect::kStatusKey));
        // Removed while the run is under way.
        EXPECT_EQ(0u, RemoveJobStatus(Module()));
        RecordRunEnd(status, S_OK);
        RecordNextRunDue(status, kMinuteMs);
        RecordNoRunDue(status);
    }
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, expect::kStatusKey));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey));
}

struct RemovalCase
{
    const char* name;
    bool bRecord;     // a status record is there
    bool bParameters; // the administrator's Interval setting is there
};

// The record makes the program's key where there was none, and takes it away again; the
// administrator's Parameters stay untouched.
TEST_F(JobStatusTest, RemovalTakesTheProgramsKeyOnlyWhereTheRecordWasAllItHeld)
{
    const RemovalCase cases[] = {
        {"a record alone", true, false},
        {"a record beside the Interval setting", true, true},
        {"the Interval setting alone", false, true},
        {"nothing at all", false, false},
    };
    for (const RemovalCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        DeleteTree(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey);
        if (c.bParameters)
            WriteDword(HKEY_LOCAL_MACHINE, expect::kParametersKey, "Interval", 15);
        if (c.bRecord)
            RecordTick(S_OK, kMinuteMs);

        EXPECT_EQ(0u, RemoveJobStatus(Module()));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, expect::kStatusKey));
        EXPECT_EQ(c.bParameters, KeyExists(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey));
        DWORD dwInterval = 0;
        EXPECT_EQ(c.bParameters, ReadDword(HKEY_LOCAL_MACHINE, expect::kParametersKey, "Interval", &dwInterval));
        if (c.bParameters)
        {
            EXPECT_EQ(15u, dwInterval);
            EXPECT_EQ(std::vector<std::string>{"Parameters"},
                      SubkeyNames(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey));
        }
    }
}

// Wine has no access checks, so a user who may not write the record cannot be had here. A
// program's key that lasts only until the registry is unloaded fails the same call (no lasting
// key can be made below it) where Windows would fail it with 5 for such a user.
TEST_F(JobStatusTest, ARecordThatCannotBeWrittenIsSkipped)
{
    ASSERT_TRUE(CreateVolatileKey(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey));
    {
        CRegKey status(OpenJobStatus(Module(), TRUE));
        EXPECT_EQ(nullptr, status.Get());
        RecordRunStart(status);
        RecordRunEnd(status, S_OK);
        RecordNextRunDue(status, kMinuteMs);
        RecordNoRunDue(status);
    }
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, expect::kStatusKey));
    EXPECT_TRUE(ValueNames(HKEY_LOCAL_MACHINE, expect::kSettingsRootKey).empty());
    EXPECT_EQ(0u, RemoveJobStatus(Module())) << "no record is nothing to remove";
}
} // namespace
