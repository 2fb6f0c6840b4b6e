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
// of LastSuccess, NextRunDue, a removed record that is not made again, its removal with the
// program's key, and a record that cannot be written.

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
