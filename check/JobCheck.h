#pragma once
#include <windows.h>

#include "../resources/Identity.h"

// The job check's judgement: what was read from the control manager, the Interval setting and
// the job's status record, turned into a monitoring plugin's status, its one line and the
// Prometheus metrics. Nothing here reads the system, so every state can be judged in a table.

// The monitoring plugins' exit codes.
enum CheckStatus
{
    CheckOk = 0,
    CheckWarning = 1,
    CheckCritical = 2,
    CheckUnknown = 3
};

// A time that is not there.
const long long kNoTime = -1;
const long long kSecondsPerMinute = 60;

// What was read. Times are Unix seconds (UTC) or kNoTime.
struct JobFacts
{
    bool bServiceKnown = false; // the control manager answered
    DWORD dwServiceState = 0;   // SERVICE_RUNNING, SERVICE_STOPPED, ...
    // When the service's process started; kNoTime where it cannot be seen.
    long long tServiceStart = kNoTime;
    DWORD dwIntervalMinutes = 1; // the setting as the service takes it at its start
    bool bRecord = false;        // the status record's key is there
    long long tLastRunStart = kNoTime;
    long long tLastRunEnd = kNoTime;
    bool bResult = false;
    DWORD dwLastRunResult = 0;
    long long tLastSuccess = kNoTime;
    long long tNextRunDue = kNoTime;
};

struct CheckOptions
{
    DWORD dwMaxRunMinutes = 60; // the longest run expected
    bool bStoppedOk = false;    // a node of a cluster that does not own the role
    const char* pszPrometheus = nullptr;
};

// Room for a verdict's reason.
const size_t kReasonChars = 160;

struct Verdict
{
    CheckStatus status = CheckUnknown;
    char szReason[kReasonChars] = {};
};

// What the check asks for, and no more: each of the first three lies within what Windows grants
// every standard user by default, so the check needs no administrator rights (a unit test pins
// them against the documented defaults, which Wine, without access checks, cannot show).
const DWORD kCheckScmAccess = SC_MANAGER_CONNECT;
const DWORD kCheckServiceAccess = SERVICE_QUERY_STATUS;
const REGSAM kCheckKeyAccess = KEY_READ;
// The service's process, for when it started: LocalSystem's and the administrators', not a
// standard user's; where it is refused, the record stands in.
const DWORD kCheckProcessAccess = PROCESS_QUERY_LIMITED_INFORMATION;

// The most minutes an Interval setting or --max-run takes: the service's own limit.
const DWORD kMaxCheckMinutes = HOST_MAX_INTERVAL_MINUTES;

// The verdict on facts that were all read, at tNow.
Verdict JudgeJob(const JobFacts& facts, const CheckOptions& options, long long tNow);

// The whole line, status word first and the performance data after '|', with its newline.
void FormatCheckLine(const JobFacts& facts, const CheckOptions& options, const Verdict& verdict, long long tNow,
                     char* pszLine, size_t cchLine);

// The metrics in Prometheus' text format, for the exporter's textfile collector. Values that
// are not there are left out, with their help and type lines.
void FormatMetrics(const JobFacts& facts, const Verdict& verdict, char* pszText, size_t cchText);

// "YYYY-MM-DDThh:mm:ssZ" as Unix seconds; kNoTime for any other text.
long long ParseUtc(const char* pszText);
// Now, in Unix seconds.
long long UtcNow();
// A FILETIME as Unix seconds (cut to the second).
long long FileTimeToUnix(const FILETIME& ft);
