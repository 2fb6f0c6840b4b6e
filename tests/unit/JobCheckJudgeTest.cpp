// The job check's judgement at its edges, in process: the limit's boundary, a fresh
// installation's grace, every state of a service that does not run, the record's time form and
// the metrics of facts that are missing. The end-to-end groups (e2e.check.*) show the states on
// the installed service; these rows pin the seconds and forms an installed service cannot be
// brought to at will.

#include <gtest/gtest.h>

#include <string>

#include "check/JobCheck.h"

namespace
{
// 2027-01-15T08:00:00Z.
const long long kNow = 1800000000;
// Interval 15, the default longest run 60: 90 minutes.
const long long kLimit = 90 * 60;

JobFacts RunningJob()
{
    JobFacts facts;
    facts.bServiceKnown = true;
    facts.dwServiceState = SERVICE_RUNNING;
    facts.tServiceStart = kNow - 86400;
    facts.dwIntervalMinutes = 15;
    facts.bRecord = true;
    facts.tLastRunStart = kNow - 70;
    facts.tLastRunEnd = kNow - 60;
    facts.bResult = true;
    facts.dwLastRunResult = 0;
    facts.tLastSuccess = kNow - 60;
    facts.tNextRunDue = kNow + 840;
    return facts;
}

struct JudgeCase
{
    const char* pszWhat;
    void (*pfnChange)(JobFacts& facts, CheckOptions& options);
    CheckStatus status;
    const char* pszReason;
};

const JudgeCase kCases[] = {
    {"a success just now", [](JobFacts&, CheckOptions&) {}, CheckOk, "job runs"},
    {"the last success exactly at the limit", [](JobFacts& f, CheckOptions&) { f.tLastSuccess = kNow - kLimit; },
     CheckOk, "job runs"},
    {"the last success a second beyond the limit",
     [](JobFacts& f, CheckOptions&) { f.tLastSuccess = kNow - kLimit - 1; }, CheckCritical,
     "last success older than 90 minutes"},
    {"--max-run 0 and an interval of 1: two minutes",
     [](JobFacts& f, CheckOptions& o) {
         f.dwIntervalMinutes = 1;
         o.dwMaxRunMinutes = 0;
         f.tLastSuccess = kNow - 121;
     },
     CheckCritical, "last success older than 2 minutes"},
    {"the longest interval and run: no overflow",
     [](JobFacts& f, CheckOptions& o) {
         f.dwIntervalMinutes = kMaxCheckMinutes;
         o.dwMaxRunMinutes = kMaxCheckMinutes;
         f.tLastSuccess = kNow - 3LL * kMaxCheckMinutes * 60;
     },
     CheckOk, "job runs"},
    {"a skipped run, the success recent",
     [](JobFacts& f, CheckOptions&) { f.dwLastRunResult = 0x80070102; }, CheckWarning, "last run failed"},
    {"S_FALSE counts as a failure", [](JobFacts& f, CheckOptions&) { f.dwLastRunResult = 1; }, CheckWarning,
     "last run failed"},
    {"a run under way after a success", [](JobFacts& f, CheckOptions&) { f.tLastRunStart = kNow - 5; }, CheckOk,
     "job runs"},
    {"no success, started exactly the limit ago",
     [](JobFacts& f, CheckOptions&) {
         f.tLastSuccess = kNoTime;
         f.tServiceStart = kNow - kLimit;
     },
     CheckWarning, "no successful run yet since the service started"},
    {"no success, started a second longer ago",
     [](JobFacts& f, CheckOptions&) {
         f.tLastSuccess = kNoTime;
         f.tServiceStart = kNow - kLimit - 1;
     },
     CheckCritical, "no successful run within 90 minutes"},
    {"no success, the start not known",
     [](JobFacts& f, CheckOptions&) {
         f.tLastSuccess = kNoTime;
         f.tServiceStart = kNoTime;
     },
     CheckCritical, "no successful run within 90 minutes"},
    {"no next run due, the success recent", [](JobFacts& f, CheckOptions&) { f.tNextRunDue = kNoTime; },
     CheckCritical, "no next run due while the service runs"},
    {"no record while it runs", [](JobFacts& f, CheckOptions&) { f.bRecord = false; }, CheckUnknown,
     "the status record is missing while the service runs"},
    {"stopped", [](JobFacts& f, CheckOptions&) { f.dwServiceState = SERVICE_STOPPED; }, CheckCritical,
     "service stopped"},
    {"stop pending", [](JobFacts& f, CheckOptions&) { f.dwServiceState = SERVICE_STOP_PENDING; }, CheckCritical,
     "service stop pending"},
    {"start pending", [](JobFacts& f, CheckOptions&) { f.dwServiceState = SERVICE_START_PENDING; }, CheckCritical,
     "service start pending"},
    {"stopped, --stopped-ok, the record old",
     [](JobFacts& f, CheckOptions& o) {
         f.dwServiceState = SERVICE_STOPPED;
         f.tLastSuccess = kNow - 10 * kLimit;
         o.bStoppedOk = true;
     },
     CheckOk, "service stopped"},
    {"stopped, --stopped-ok, no record",
     [](JobFacts& f, CheckOptions& o) {
         f.dwServiceState = SERVICE_STOPPED;
         f.bRecord = false;
         o.bStoppedOk = true;
     },
     CheckOk, "service stopped"},
    {"stop pending, --stopped-ok",
     [](JobFacts& f, CheckOptions& o) {
         f.dwServiceState = SERVICE_STOP_PENDING;
         o.bStoppedOk = true;
     },
     CheckOk, "service stop pending"},
};

TEST(JobCheckJudge, EachEdgeHasItsStatusAndReason)
{
    for (const JudgeCase& row : kCases)
    {
        SCOPED_TRACE(row.pszWhat);
        JobFacts facts = RunningJob();
        CheckOptions options;
        row.pfnChange(facts, options);
        const Verdict verdict = JudgeJob(facts, options, kNow);
        EXPECT_EQ(row.status, verdict.status);
        EXPECT_STREQ(row.pszReason, verdict.szReason);
    }
}

TEST(JobCheckJudge, OnlyTheServicesOwnTimeFormIsATime)
{
    const struct
    {
        const char* pszText;
        long long t;
    } kTimes[] = {
        {"2027-01-15T08:00:00Z", kNow},
        {"1970-01-01T00:00:00Z", 0},
        {"2038-01-19T03:14:08Z", 2147483648LL}, // beyond 32 bits
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2027-02-29T00:00:00Z", kNoTime}, // Wine's SystemTimeToFileTime takes it for March 1st
        {"2027-04-31T00:00:00Z", kNoTime},
        {"2027-13-01T00:00:00Z", kNoTime},
        {"2027-01-15T24:00:00Z", kNoTime},
        {"2027-01-15T08:60:00Z", kNoTime},
        {"2027-01-15T08:00:00", kNoTime},
        {"2027-01-15 08:00:00Z", kNoTime},
        {"2027-01-15T08:00:00Z ", kNoTime},
        {"+027-01-15T08:00:00Z", kNoTime},
        {"", kNoTime},
    };
    for (const auto& time : kTimes)
    {
        SCOPED_TRACE(time.pszText);
        EXPECT_EQ(time.t, ParseUtc(time.pszText));
    }
}

// Facts the record does not have leave their metrics out, help and type lines too; what is
// there is written as Prometheus wants it: Unix seconds, the result unsigned.
TEST(JobCheckJudge, MetricsLeaveOutWhatIsMissing)
{
    JobFacts facts = RunningJob();
    facts.tLastSuccess = kNoTime;
    facts.tNextRunDue = kNoTime;
    facts.dwLastRunResult = 0x8007042B;
    Verdict verdict;
    verdict.status = CheckCritical;
    char szText[4096];
    FormatMetrics(facts, verdict, szText, sizeof(szText));
    const std::string text = szText;
    EXPECT_EQ(std::string::npos, text.find("tovrin_job_last_success")) << text;
    EXPECT_EQ(std::string::npos, text.find("tovrin_job_next_run_due")) << text;
    EXPECT_NE(std::string::npos, text.find("\ntovrin_job_last_run_start_timestamp_seconds " + std::to_string(kNow - 70) + "\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("\ntovrin_job_last_run_result 2147943467\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\ntovrin_job_interval_seconds 900\n")) << text;
    EXPECT_NE(std::string::npos, text.find("# TYPE tovrin_job_check_status gauge\ntovrin_job_check_status 2\n")) << text;

    // Nothing known of the service (the control manager could not be read): only the verdict.
    JobFacts unknown;
    verdict.status = CheckUnknown;
    FormatMetrics(unknown, verdict, szText, sizeof(szText));
    EXPECT_STREQ("# HELP tovrin_job_check_status The check's verdict: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.\n"
                 "# TYPE tovrin_job_check_status gauge\ntovrin_job_check_status 3\n",
                 szText);
}
// Wine checks no access, so a standard user's run cannot be shown there. From Windows'
// documentation, what a standard (authenticated, interactive) user is granted by default: on the
// control manager ("Service Security and Access Rights"), on a service that CreateService made
// without a security descriptor of its own (as -Service does), and on
// HKLM\SYSTEM\CurrentControlSet\Services and the keys below it (Users: Read). A LocalSystem
// process grants a standard user nothing, so the process's start is the one fact such a user
// cannot read: the check then judges a fresh installation from the record.
TEST(JobCheckRights, EveryRightTheCheckAsksForIsAStandardUsersByDefault)
{
    const DWORD kUserOnScm = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                             STANDARD_RIGHTS_READ;
    const DWORD kUserOnService = READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                                 SERVICE_ENUMERATE_DEPENDENTS | SERVICE_USER_DEFINED_CONTROL;
    const REGSAM kUserOnServicesKeys = KEY_READ;
    EXPECT_EQ(kCheckScmAccess, kCheckScmAccess & kUserOnScm);
    EXPECT_EQ(kCheckServiceAccess, kCheckServiceAccess & kUserOnService);
    EXPECT_EQ(kCheckKeyAccess, kCheckKeyAccess & kUserOnServicesKeys);
}
} // namespace
