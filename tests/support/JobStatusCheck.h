#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "JobStatusRecord.h"

namespace testsupport
{
// The period a check gives where no run may be due: the loop has ended.
const long long kNoRunDue = 0;

inline std::string HexResult(DWORD dwResult)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "0x%08lX", static_cast<unsigned long>(dwResult));
    return sz;
}

// The record of a tick that hrResult decided, begun no earlier than tFrom and ended no later
// than tTo (UtcNowSeconds before it and after it): both times of the record's form and within
// that window, the end not before the start, the result, LastSuccess equal to the end after
// S_OK, and NextRunDue one period after the end, or one second more (the two reads of the clock
// may straddle a second), or none for kNoRunDue.
inline void ExpectTickRecorded(const char* pszFile, int nLine, const JobStatusRecord& record, HRESULT hrResult,
                               long long tFrom, long long tTo, long long llPeriodSeconds)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "job status record");
    ASSERT_TRUE(record.bKey) << "no status record";
    const long long tStart = UtcSeconds(record.lastRunStart);
    const long long tEnd = UtcSeconds(record.lastRunEnd);
    EXPECT_GE(tStart, tFrom) << "LastRunStart " << record.lastRunStart;
    EXPECT_LE(tStart, tEnd) << "LastRunStart " << record.lastRunStart << ", LastRunEnd " << record.lastRunEnd;
    EXPECT_LE(tEnd, tTo) << "LastRunEnd " << record.lastRunEnd;
    EXPECT_TRUE(record.bResult) << "LastRunResult as a REG_DWORD";
    EXPECT_EQ(HexResult(static_cast<DWORD>(hrResult)), HexResult(record.dwLastRunResult)) << "LastRunResult";
    if (hrResult == S_OK)
    {
        EXPECT_EQ(record.lastRunEnd, record.lastSuccess) << "LastSuccess";
    }
    if (llPeriodSeconds == kNoRunDue)
    {
        EXPECT_EQ("", record.nextRunDue) << "NextRunDue";
    }
    else
    {
        const long long tDue = UtcSeconds(record.nextRunDue);
        EXPECT_GE(tDue - tEnd, llPeriodSeconds) << "NextRunDue " << record.nextRunDue << ", LastRunEnd "
                                                << record.lastRunEnd;
        EXPECT_LE(tDue - tEnd, llPeriodSeconds + 1) << "NextRunDue " << record.nextRunDue << ", LastRunEnd "
                                                    << record.lastRunEnd;
    }
}

// A tick under way, begun within [tFrom, tTo]: no end recorded since that start.
inline void ExpectRunUnderWay(const char* pszFile, int nLine, const JobStatusRecord& record, long long tFrom,
                              long long tTo)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "job status record of a run under way");
    ASSERT_TRUE(record.bKey) << "no status record";
    const long long tStart = UtcSeconds(record.lastRunStart);
    EXPECT_GE(tStart, tFrom) << "LastRunStart " << record.lastRunStart;
    EXPECT_LE(tStart, tTo) << "LastRunStart " << record.lastRunStart;
    if (!record.lastRunEnd.empty())
    {
        EXPECT_LT(UtcSeconds(record.lastRunEnd), tStart) << "LastRunEnd " << record.lastRunEnd;
    }
}
} // namespace testsupport

#define EXPECT_TICK_RECORDED(record, hrResult, tFrom, tTo, llPeriodSeconds) \
    ::testsupport::ExpectTickRecorded(__FILE__, __LINE__, record, hrResult, tFrom, tTo, llPeriodSeconds)
#define EXPECT_RUN_UNDER_WAY(record, tFrom, tTo) \
    ::testsupport::ExpectRunUnderWay(__FILE__, __LINE__, record, tFrom, tTo)
