/*
 * Turns facts already read about a service and its job into a verdict, one line with performance
 * data and a set of Prometheus gauges. JudgeJob picks the status and its reason first; both
 * formatters then take that verdict beside the same facts. The verdict and the performance data
 * share one age limit, SuccessLimit, so they cannot disagree. Times are whole Unix seconds, and
 * kNoTime is tested for before any arithmetic on them. The current time is passed in, not read,
 * when judging and formatting.
 */
#include "JobCheck.h"

#include <stdio.h>
#include <string.h>

#include "job/RecordTime.h"

namespace
{
// File times count 100 ns from 1601; Unix time counts seconds from 1970.
const long long kFileTimeUnitsPerSecond = 10000000;
// The 134774 days between the two epochs, times 86400 seconds, times 10000000 units.
const long long kUnixEpochInFileTime = 116444736000000000LL;
const int kUtcChars = kRecordTimeChars;

const char* StatusWord(CheckStatus status)
{
    switch (status)
    {
    case CheckOk:
        return "OK";
    case CheckWarning:
        return "WARNING";
    case CheckCritical:
        return "CRITICAL";
    default:
        return "UNKNOWN";
    }
}

// How old the last success may be: two intervals plus the longest run, in seconds.
long long SuccessLimit(const JobFacts& facts, const CheckOptions& options)
{
    // Widened to 64 bits before doubling, so large minute counts cannot wrap. An interval of 15
    // and a longest run of 60 give (2 * 15 + 60) * 60 = 5400 seconds.
    return (2 * static_cast<long long>(facts.dwIntervalMinutes) + options.dwMaxRunMinutes) * kSecondsPerMinute;
}

void FormatUtc(long long t, char (&szUtc)[kUtcChars])
{
    if (t == kNoTime)
    {
        (void)snprintf(szUtc, kUtcChars, "none");
        return;
    }
    ULARGE_INTEGER when;
    when.QuadPart = static_cast<ULONGLONG>(t * kFileTimeUnitsPerSecond + kUnixEpochInFileTime);
    FILETIME ft = {when.LowPart, when.HighPart};
    SYSTEMTIME st = {};
    FileTimeToSystemTime(&ft, &st);
    FormatRecordTime(st, szUtc);
}

const char* StateName(DWORD dwState)
{
    // JudgeJob asks only about states other than SERVICE_RUNNING, so that one has no case. The
    // default also takes the 0 that JobFacts starts with.
    switch (dwState)
    {
    case SERVICE_STOPPED:
        return "stopped";
    case SERVICE_START_PENDING:
        return "start pending";
    case SERVICE_STOP_PENDING:
        return "stop pending";
    case SERVICE_PAUSED:
        return "paused";
    default:
        return "not running";
    }
}

// The text is copied into the verdict, cut at kReasonChars - 1 characters, so a caller may pass a
// local buffer as the detail.
Verdict Say(CheckStatus status, const char* pszReason, const char* pszDetail = "")
{
    Verdict verdict;
    verdict.status = status;
    (void)snprintf(verdict.szReason, sizeof(verdict.szReason), "%s%s", pszReason, pszDetail);
    return verdict;
}

// Appends to a text of cchText characters, cut where it does not fit.
class CTextOut
{
public:
    CTextOut(char* pszText, size_t cchText) : m_pszText(pszText), m_cchText(cchText) { m_pszText[0] = '\0'; }

    template <class... Args>
    void Add(const char* pszFormat, Args... args)
    {
        // The end is found anew on each call. Once the text is full, one character of room is
        // left, which takes the terminator, so later pieces are dropped.
        const size_t cchUsed = strlen(m_pszText);
        (void)snprintf(m_pszText + cchUsed, m_cchText - cchUsed, pszFormat, args...);
    }

    // One gauge with its help and type lines.
    void Gauge(const char* pszName, const char* pszHelp, long long value)
    {
        Add("# HELP %s %s\n# TYPE %s gauge\n%s %lld\n", pszName, pszHelp, pszName, pszName, value);
    }

private:
    // Borrowed: the caller's buffer must outlive this object and hold at least one character.
    char* m_pszText;
    size_t m_cchText;
};
}

long long FileTimeToUnix(const FILETIME& ft)
{
    ULARGE_INTEGER when;
    when.LowPart = ft.dwLowDateTime;
    when.HighPart = ft.dwHighDateTime;
    // Made signed before the subtraction, so a time before 1970 comes out negative instead of
    // huge. The division cuts towards zero.
    return (static_cast<long long>(when.QuadPart) - kUnixEpochInFileTime) / kFileTimeUnitsPerSecond;
}

long long UtcNow()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return FileTimeToUnix(ft);
}

long long ParseUtc(const char* pszText)
{
    // Exactly the form the service writes: digits where it writes digits, nothing after the Z.
    static const char kForm[] = "dddd-dd-ddTdd:dd:ddZ";
    // The length, 20 characters, is settled first so that the walk below stays inside both texts.
    if (strlen(pszText) != sizeof(kForm) - 1)
        return kNoTime;
    const char* pszAt = pszText;
    for (const char* pszForm = kForm; *pszForm != '\0'; ++pszForm, ++pszAt)
    {
        const bool bDigit = *pszAt >= '0' && *pszAt <= '9';
        if (*pszForm == 'd' ? !bDigit : *pszAt != *pszForm)
            return kNoTime;
    }
    // Where each field stands in the form, and its digits.
    static const struct
    {
        WORD SYSTEMTIME::*pField;
        size_t at;
        size_t cch;
    } kFields[] = {
        {&SYSTEMTIME::wYear, 0, 4},    {&SYSTEMTIME::wMonth, 5, 2},   {&SYSTEMTIME::wDay, 8, 2},
        {&SYSTEMTIME::wHour, 11, 2},   {&SYSTEMTIME::wMinute, 14, 2}, {&SYSTEMTIME::wSecond, 17, 2},
    };
    SYSTEMTIME st = {};
    for (const auto& field : kFields)
    {
        // Four digits give at most 9999, which fits a WORD; "07" goes from 0 to 7.
        WORD w = 0;
        for (const char* psz = pszText + field.at; psz < pszText + field.at + field.cch; ++psz)
            w = static_cast<WORD>(w * 10 + (*psz - '0'));
        st.*field.pField = w;
    }
    // A month 13, a 31st of April, an hour 24 are refused; a platform that moves a 29th of
    // February of a common year on to March instead is caught by the way back.
    FILETIME ft;
    SYSTEMTIME stBack = {};
    if (!SystemTimeToFileTime(&st, &ft) || !FileTimeToSystemTime(&ft, &stBack) || stBack.wYear != st.wYear ||
        stBack.wMonth != st.wMonth || stBack.wDay != st.wDay || stBack.wHour != st.wHour ||
        stBack.wMinute != st.wMinute || stBack.wSecond != st.wSecond)
        return kNoTime;
    return FileTimeToUnix(ft);
}

Verdict JudgeJob(const JobFacts& facts, const CheckOptions& options, long long tNow)
{
    // The first rule that matches decides, so a service that is not running is judged without a
    // look at the record or the times.
    if (facts.dwServiceState != SERVICE_RUNNING)
    {
        if (options.bStoppedOk)
            return Say(CheckOk, "service ", StateName(facts.dwServiceState));
        return Say(CheckCritical, "service ", StateName(facts.dwServiceState));
    }
    // A running service made the record at its start.
    if (!facts.bRecord)
        return Say(CheckUnknown, "the status record is missing while the service runs");
    if (facts.tNextRunDue == kNoTime)
        return Say(CheckCritical, "no next run due while the service runs");

    // With an interval of 1 and a longest run of 60 this is 3720 seconds: a success 3720 seconds
    // old still passes, one of 3721 is critical.
    const long long limit = SuccessLimit(facts, options);
    char szLimit[32];
    (void)snprintf(szLimit, sizeof(szLimit), "%lld minutes", limit / kSecondsPerMinute);
    if (facts.tLastSuccess == kNoTime)
    {
        // A fresh installation: no alert before its first runs had their time.
        if (facts.tServiceStart != kNoTime && tNow - facts.tServiceStart <= limit)
            return Say(CheckWarning, "no successful run yet since the service started");
        // Also reached at once when the service's start time is unknown, as the grace period
        // cannot then be measured.
        return Say(CheckCritical, "no successful run within ", szLimit);
    }
    if (tNow - facts.tLastSuccess > limit)
        return Say(CheckCritical, "last success older than ", szLimit);
    // A failed run only warns while an earlier success is still within the limit; past it, the
    // critical verdict above has already been given.
    if (facts.bResult && facts.dwLastRunResult != 0)
        return Say(CheckWarning, "last run failed");
    return Say(CheckOk, "job runs");
}

void FormatCheckLine(const JobFacts& facts, const CheckOptions& options, const Verdict& verdict, long long tNow,
                     char* pszLine, size_t cchLine)
{
    CTextOut out(pszLine, cchLine);
    out.Add("TOVRIN JOB %s - %s", StatusWord(verdict.status), verdict.szReason);
    // Facts may be missing behind this status, as when JudgeJob finds no record, so neither times
    // nor performance data follow.
    if (verdict.status == CheckUnknown)
    {
        out.Add("\n");
        return;
    }
    char szSuccess[kUtcChars];
    char szDue[kUtcChars];
    FormatUtc(facts.tLastSuccess, szSuccess);
    FormatUtc(facts.tNextRunDue, szDue);
    char szResult[16] = "none";
    if (facts.bResult)
        (void)snprintf(szResult, sizeof(szResult), "0x%08lX", facts.dwLastRunResult);
    out.Add("; last success %s, last result %s, next run due %s | ", szSuccess, szResult, szDue);
    // Performance data: the age is undetermined (U) without a success; its critical level is
    // the limit.
    if (facts.tLastSuccess == kNoTime)
        out.Add("'last_success_age'=U;;%lld;0", SuccessLimit(facts, options));
    else
        out.Add("'last_success_age'=%llds;;%lld;0", tNow - facts.tLastSuccess, SuccessLimit(facts, options));
    // Decimal here, though the text before the bar shows hex: 0x80004005 appears as 2147500037.
    if (facts.bResult)
        out.Add(" 'last_result'=%lu", facts.dwLastRunResult);
    out.Add(" 'interval_minutes'=%lu\n", facts.dwIntervalMinutes);
}

void FormatMetrics(const JobFacts& facts, const Verdict& verdict, char* pszText, size_t cchText)
{
    CTextOut out(pszText, cchText);
    const struct
    {
        const char* pszName;
        const char* pszHelp;
        long long t;
    } kTimes[] = {
        {"tovrin_job_last_run_start_timestamp_seconds", "When the last job run began, in Unix time.",
         facts.tLastRunStart},
        {"tovrin_job_last_run_end_timestamp_seconds", "When the last job run ended, in Unix time.", facts.tLastRunEnd},
        {"tovrin_job_last_success_timestamp_seconds", "When the last successful job run ended, in Unix time.",
         facts.tLastSuccess},
        {"tovrin_job_next_run_due_timestamp_seconds", "When the next job run is due, in Unix time.",
         facts.tNextRunDue},
    };
    for (const auto& time : kTimes)
    {
        // Exported as it is, kNoTime would read as a real moment, one second before 1970.
        if (time.t != kNoTime)
            out.Gauge(time.pszName, time.pszHelp, time.t);
    }
    if (facts.bResult)
        out.Gauge("tovrin_job_last_run_result", "The result (HRESULT) of the last job run, 0 for success.",
                  facts.dwLastRunResult);
    // Without this test the defaults in JobFacts would be exported as a stopped service with an
    // interval of one minute.
    if (facts.bServiceKnown)
    {
        out.Gauge("tovrin_job_service_running", "Whether the service runs (1) or not (0).",
                  facts.dwServiceState == SERVICE_RUNNING ? 1 : 0);
        out.Gauge("tovrin_job_interval_seconds", "The job's interval as the service takes it from its setting.",
                  static_cast<long long>(facts.dwIntervalMinutes) * kSecondsPerMinute);
    }
    // Written whatever else is absent; the enum's values are the gauge's values.
    out.Gauge("tovrin_job_check_status", "The check's verdict: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.",
              verdict.status);
}
