// The job check, TovrinJobCheck.exe, against the service installed in the group's prefix with
// the demo component as its job: its line, its exit code and its metrics file in each state.
// JobCheckStates writes the record as the service writes it (a success two hours old cannot
// be waited for); JobCheckTicks goes through real ticks of a one-minute interval.

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "../service/ServiceFixture.h"
#include "demo/DemoJobSettings.h"
#include "support/Expected.h"
#include "support/JobStatusRecord.h"
#include "support/Processes.h"
#include "support/Registry.h"
#include "support/ServiceControl.h"
#include "support/TextFile.h"

namespace servicetest
{
namespace
{
using namespace expect;
using namespace testsupport;

const char kUsageLine[] = "usage: TovrinJobCheck [--max-run MINUTES] [--stopped-ok] [--prometheus FILE]\r\n";
// The Interval setting of the states' service: no tick comes while the table runs.
const DWORD kIntervalMinutes = 15;
// Two intervals plus the default longest run (60 minutes), in seconds.
const long long kLimitSeconds = (2 * kIntervalMinutes + 60) * 60;
// Seconds from 1601 (the record's clock in the tests) to 1970 (the metrics' clock).
const long long kUnixEpochSeconds = 11644473600LL;
// A check's second may differ from the test's.
const long long kClockSlackSeconds = 5;

std::string CheckExe()
{
    return BinDir() + "\\TovrinJobCheck.exe";
}

// In a folder of its own, as the exporter's textfile folder is: nothing else may be left there.
const char kMetricsFolder[] = "C:\\textfile";
const char kMetricsName[] = "tovrin_job.prom";

std::string MetricsFile()
{
    CreateDirectoryA(kMetricsFolder, NULL);
    return std::string(kMetricsFolder) + "\\" + kMetricsName;
}

// The names in the metrics folder.
std::vector<std::string> MetricsFolderNames()
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE hFind = FindFirstFileA((std::string(kMetricsFolder) + "\\*").c_str(), &found);
    if (hFind == INVALID_HANDLE_VALUE)
        return names;
    do
    {
        if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0)
            names.push_back(found.cFileName);
    } while (FindNextFileA(hFind, &found));
    FindClose(hFind);
    return names;
}

// Waits (bounded) until a start of the service has armed its first run in the record.
void WaitForNextRunDue()
{
    const ULONGLONG start = NowMs();
    while (ReadJobStatus().nextRunDue.empty() && NowMs() - start < 20000)
        Sleep(50);
}

ProcessResult RunCheck(const std::string& arguments)
{
    return RunProcess("\"" + CheckExe() + "\" " + arguments, kCommandTimeoutMs);
}

std::string FormatUtc(long long tSeconds)
{
    ULARGE_INTEGER when;
    when.QuadPart = static_cast<ULONGLONG>(tSeconds) * 10000000ULL;
    FILETIME ft = {when.LowPart, when.HighPart};
    SYSTEMTIME st = {};
    FileTimeToSystemTime(&ft, &st);
    char sz[32];
    snprintf(sz, sizeof(sz), "%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
             st.wSecond);
    return sz;
}

// The metrics file's samples by name.
std::map<std::string, std::string> ReadMetrics(const std::string& path)
{
    std::map<std::string, std::string> samples;
    for (const std::string& line : SplitLines(ReadFileText(path)))
    {
        if (line.empty() || line[0] == '#')
            continue;
        size_t space = line.find(' ');
        samples[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return samples;
}

// A copy of the metrics file for promtool, which runs after the group (Wine cannot start it):
// JOB_CHECK_METRICS_OUT is the folder, as a Windows path.
void KeepForPromtool(const std::string& path, const std::string& name)
{
    const std::string folder = EnvText("JOB_CHECK_METRICS_OUT");
    if (!folder.empty())
        CopyFileA(path.c_str(), (folder + "\\" + name + ".prom").c_str(), FALSE);
}

std::string UnixText(const std::string& utc)
{
    return std::to_string(UtcSeconds(utc) - kUnixEpochSeconds);
}

// The metrics against the record read now, the service's state and the check's exit code.
void ExpectMetrics(const char* pszFile, int nLine, const std::string& path, DWORD dwExitCode, bool bRunning)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "metrics file " + path);
    // The temporary file took the file's place: nothing else is left in the folder.
    EXPECT_EQ(std::vector<std::string>{kMetricsName}, MetricsFolderNames());
    const std::map<std::string, std::string> samples = ReadMetrics(path);
    const JobStatusRecord record = ReadJobStatus();
    const struct
    {
        const char* pszName;
        std::string text;
    } kTimes[] = {
        {"tovrin_job_last_run_start_timestamp_seconds", record.lastRunStart},
        {"tovrin_job_last_run_end_timestamp_seconds", record.lastRunEnd},
        {"tovrin_job_last_success_timestamp_seconds", record.lastSuccess},
        {"tovrin_job_next_run_due_timestamp_seconds", record.nextRunDue},
    };
    std::map<std::string, std::string> expected;
    for (const auto& time : kTimes)
    {
        if (!time.text.empty())
            expected[time.pszName] = UnixText(time.text);
    }
    if (record.bResult)
        expected["tovrin_job_last_run_result"] = std::to_string(record.dwLastRunResult);
    expected["tovrin_job_service_running"] = bRunning ? "1" : "0";
    DWORD dwMinutes = 1;
    ReadDword(HKEY_LOCAL_MACHINE, kParametersKey, "Interval", &dwMinutes);
    expected["tovrin_job_interval_seconds"] = std::to_string(dwMinutes * 60);
    expected["tovrin_job_check_status"] = std::to_string(dwExitCode);
    EXPECT_EQ(expected, samples);
}
#define EXPECT_METRICS(path, code, running) ExpectMetrics(__FILE__, __LINE__, path, code, running)

// The check's line, ended by CR LF as a console program's text output is: status word, reason, the record's times in UTC and the performance data
// (the age within the clocks' slack).
void ExpectCheckLine(const char* pszFile, int nLine, const ProcessResult& result, DWORD dwExitCode,
                     const std::string& statusAndReason, long long tAgeLimit = kLimitSeconds)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "check line " + statusAndReason);
    ASSERT_TRUE(result.bFinished);
    EXPECT_EQ(dwExitCode, result.dwExitCode) << result.stdOut;
    EXPECT_EQ("", result.stdErr);
    if (dwExitCode == 3)
    {
        EXPECT_EQ("TOVRIN JOB " + statusAndReason + "\r\n", result.stdOut);
        return;
    }
    const JobStatusRecord record = ReadJobStatus();
    char szResult[16] = "none";
    if (record.bResult)
        snprintf(szResult, sizeof(szResult), "0x%08lX", record.dwLastRunResult);
    const std::string text = "TOVRIN JOB " + statusAndReason + "; last success " +
                             (record.lastSuccess.empty() ? "none" : record.lastSuccess) + ", last result " + szResult +
                             ", next run due " + (record.nextRunDue.empty() ? "none" : record.nextRunDue) + " | ";
    ASSERT_EQ(text, result.stdOut.substr(0, text.size())) << result.stdOut;
    const std::string perf = result.stdOut.substr(text.size());
    DWORD dwMinutes = 1;
    ReadDword(HKEY_LOCAL_MACHINE, kParametersKey, "Interval", &dwMinutes);
    std::string tail = ";;" + std::to_string(tAgeLimit) + ";0";
    if (record.bResult)
        tail += " 'last_result'=" + std::to_string(record.dwLastRunResult);
    tail += " 'interval_minutes'=" + std::to_string(dwMinutes) + "\r\n";
    if (record.lastSuccess.empty())
    {
        EXPECT_EQ("'last_success_age'=U" + tail, perf);
        return;
    }
    long long age = -1;
    char szTail[256] = {};
    ASSERT_EQ(2, sscanf(perf.c_str(), "'last_success_age'=%llds%255[^\n]", &age, szTail)) << perf;
    EXPECT_EQ(tail, std::string(szTail) + "\n");
    const long long tAge = UtcNowSeconds() - UtcSeconds(record.lastSuccess);
    EXPECT_LE(age, tAge + kClockSlackSeconds);
    EXPECT_GE(age, tAge - kClockSlackSeconds);
}

// A value written as the service would leave it: a time this many seconds from now, or deleted.
const long long kDeleted = -1000000000LL;
// The next run as an armed timer shows it.
const long long kDue = 14 * 60;
const DWORD kNoResult = 0xFFFFFFFF;

struct StateCase
{
    const char* pszState;
    long long dtRunStart;
    long long dtRunEnd;
    long long dtSuccess;
    long long dtNextRunDue;
    DWORD dwResult;
    const char* pszArguments;
    DWORD dwExitCode;
    const char* pszStatusAndReason;
};

const StateCase kRunningStates[] = {
    {"after a success", -40, -30, -30, kDue, S_OK, "", 0, "OK - job runs"},
    {"after a failure, the last success recent", -40, -30, -930, kDue, static_cast<DWORD>(E_FAIL), "", 1,
     "WARNING - last run failed"},
    {"a run ended by its process's end, the last success recent", -40, -30, -930, kDue, 0x8007042B, "", 1,
     "WARNING - last run failed"},
    {"the last success within the limit", -40, -30, -(kLimitSeconds - 60), kDue, S_OK, "", 0, "OK - job runs"},
    {"the last success too old", -40, -30, -(kLimitSeconds + 60), kDue, S_OK, "", 2,
     "CRITICAL - last success older than 90 minutes"},
    {"the last success too old, a failure after it", -40, -30, -(kLimitSeconds + 60), kDue,
     static_cast<DWORD>(E_FAIL), "", 2, "CRITICAL - last success older than 90 minutes"},
    {"the last success too old for the default, not for --max-run 120", -40, -30, -(kLimitSeconds + 60), kDue,
     S_OK, "--max-run 120", 0, "OK - job runs"},
    {"--max-run 0", -40, -30, -(30 * 60 + 60), kDue, S_OK, "--max-run 0", 2,
     "CRITICAL - last success older than 30 minutes"},
    {"a run under way", -10, -900, -900, kDue, S_OK, "", 0, "OK - job runs"},
    {"a run under way since long, the last success too old", -(kLimitSeconds + 30), -(kLimitSeconds + 60),
     -(kLimitSeconds + 60), kDue, S_OK, "", 2, "CRITICAL - last success older than 90 minutes"},
    {"no next run due while it runs", -40, -30, -30, kDeleted, S_OK, "", 2,
     "CRITICAL - no next run due while the service runs"},
    {"a run without a success, since the service's start", -40, -30, kDeleted, kDue,
     static_cast<DWORD>(E_FAIL), "", 1, "WARNING - no successful run yet since the service started"},
    {"--stopped-ok changes nothing while it runs", -40, -30, -930, kDue, static_cast<DWORD>(E_FAIL),
     "--stopped-ok", 1, "WARNING - last run failed"},
};

class JobCheckStates : public InstalledServiceTest
{
protected:
    void WriteTime(const char* pszName, long long dt)
    {
        HKEY hKey = NULL;
        if (dt == kDeleted)
        {
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kStatusKey, 0, KEY_SET_VALUE, &hKey) == ERROR_SUCCESS)
            {
                RegDeleteValueA(hKey, pszName);
                RegCloseKey(hKey);
            }
            return;
        }
        WriteString(HKEY_LOCAL_MACHINE, kStatusKey, pszName, FormatUtc(UtcNowSeconds() + dt));
    }

    void WriteRecord(const StateCase& row)
    {
        WriteTime(kLastRunStart, row.dtRunStart);
        WriteTime(kLastRunEnd, row.dtRunEnd);
        WriteTime(kLastSuccess, row.dtSuccess);
        WriteTime(kNextRunDue, row.dtNextRunDue);
        if (row.dwResult != kNoResult)
            WriteDword(HKEY_LOCAL_MACHINE, kStatusKey, kLastRunResult, row.dwResult);
    }

    // The check with --prometheus, its line and its metrics; the file kept for promtool.
    void ExpectState(const char* pszFile, int nLine, const std::string& state, const std::string& arguments,
                     DWORD dwExitCode, const std::string& statusAndReason, bool bRunning)
    {
        ::testing::ScopedTrace trace(pszFile, nLine, state);
        DeleteFileA(MetricsFile().c_str());
        ProcessResult result = RunCheck(arguments + " --prometheus \"" + MetricsFile() + "\"");
        ASSERT_NO_FATAL_FAILURE(ExpectCheckLine(__FILE__, __LINE__, result, dwExitCode, statusAndReason,
                                                arguments == "--max-run 120"  ? (2 * kIntervalMinutes + 120) * 60
                                                : arguments == "--max-run 0" ? 2 * kIntervalMinutes * 60
                                                                              : kLimitSeconds));
        if (dwExitCode != 3)
            EXPECT_METRICS(MetricsFile(), dwExitCode, bRunning);
        KeepForPromtool(MetricsFile(), "state" + std::to_string(++m_nKept));
    }

    int m_nKept = 0;
};
#define EXPECT_STATE(state, args, code, text, running) ExpectState(__FILE__, __LINE__, state, args, code, text, running)

TEST_F(JobCheckStates, EachStateOfTheServiceAndItsRecordHasItsLineExitCodeAndMetrics)
{
    ASSERT_NO_FATAL_FAILURE(Install("-Service"));
    ASSERT_NO_FATAL_FAILURE(RegisterDemoJob());
    SetIntervalSetting(kIntervalMinutes);

    // Installed, never started: no record yet.
    EXPECT_STATE("installed, not started", "", 2, "CRITICAL - service stopped", false);
    EXPECT_STATE("installed, not started, --stopped-ok", "--stopped-ok", 0, "OK - service stopped", false);

    // A fresh installation before its first run: never CRITICAL.
    ASSERT_NO_FATAL_FAILURE(StartService({}));
    WaitForNextRunDue();
    EXPECT_STATE("a fresh installation before its first run", "", 1,
                 "WARNING - no successful run yet since the service started", true);

    for (const StateCase& row : kRunningStates)
    {
        WriteRecord(row);
        EXPECT_STATE(row.pszState, row.pszArguments, row.dwExitCode, row.pszStatusAndReason, true);
    }

    // A record that cannot be read: UNKNOWN with the reason, and only the check's own facts in
    // the metrics.
    const struct
    {
        const char* pszName;
        DWORD dwType;
        std::string data;
        const char* pszReason;
    } kUnreadable[] = {
        {kLastSuccess, REG_DWORD, std::string(4, '\0'), "LastSuccess is not a REG_SZ time YYYY-MM-DDThh:mm:ssZ"},
        {kLastRunEnd, REG_SZ, WithTerminator("2027-01-03 08:00:00"), "LastRunEnd is not a REG_SZ time YYYY-MM-DDThh:mm:ssZ"},
        {kNextRunDue, REG_EXPAND_SZ, WithTerminator("2027-01-03T08:00:00Z"), "NextRunDue is not a REG_SZ time YYYY-MM-DDThh:mm:ssZ"},
        {kLastRunResult, REG_SZ, WithTerminator("0"), "LastRunResult is not a REG_DWORD"},
        {kLastRunResult, REG_BINARY, std::string(8, '\0'), "LastRunResult is not a REG_DWORD"},
    };
    for (const auto& value : kUnreadable)
    {
        WriteRecord(kRunningStates[0]);
        WriteValue(HKEY_LOCAL_MACHINE, kStatusKey, value.pszName, value.dwType, value.data.data(),
                   static_cast<DWORD>(value.data.size()));
        EXPECT_STATE(value.pszReason, "", 3, std::string("UNKNOWN - ") + value.pszReason, true);
        std::map<std::string, std::string> samples = ReadMetrics(MetricsFile());
        EXPECT_EQ("3", samples["tovrin_job_check_status"]);
        EXPECT_EQ("1", samples["tovrin_job_service_running"]);
        RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kStatusKey, value.pszName);
    }
    DeleteTree(HKEY_LOCAL_MACHINE, kStatusKey);
    EXPECT_STATE("the record missing", "", 3, "UNKNOWN - the status record is missing while the service runs", true);

    // Stopped: CRITICAL, and OK on a node that does not own the role.
    WriteRecord(kRunningStates[0]);
    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, 30000));
    EXPECT_STATE("stopped", "", 2, "CRITICAL - service stopped", false);
    EXPECT_STATE("stopped, --stopped-ok", "--stopped-ok", 0, "OK - service stopped", false);

    // Not installed: the service cannot be read.
    ProcessResult removed = RunProduct("-UnregServer");
    ASSERT_TRUE(removed.bFinished);
    ASSERT_EQ(0u, removed.dwExitCode);
    EXPECT_STATE("not installed", "", 3, "UNKNOWN - the service is not installed (error 1060)", false);
}

// Bad arguments: the usage line and 3, nothing read or written.
TEST(JobCheckArguments, BadArgumentsGetTheUsageLineAndExitCode3)
{
    const char* const kBad[] = {"--bogus",         "--max-run",     "--max-run x",  "--max-run -1",
                                "--max-run 71583", "--max-run 1.5", "--prometheus", "--prometheus \"\"",
                                "--stopped-ok extra", "-h", "/?"};
    DeleteFileA(MetricsFile().c_str());
    for (const char* pszArguments : kBad)
    {
        SCOPED_TRACE(pszArguments);
        ProcessResult result = RunCheck(std::string(pszArguments) + (strstr(pszArguments, "--prometheus") == NULL
                                                                         ? " --prometheus \"" + MetricsFile() + "\""
                                                                         : std::string()));
        ASSERT_TRUE(result.bFinished);
        EXPECT_EQ(3u, result.dwExitCode);
        EXPECT_EQ(kUsageLine, result.stdOut);
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(MetricsFile().c_str())) << "a metrics file was written";
    }
}

// A reader's handle, closed by a thread of its own after a while.
struct ReleaseLater
{
    HANDLE hFile;
    DWORD dwMs;
};

DWORD WINAPI ReleaseAfter(void* pv)
{
    const ReleaseLater* pRelease = static_cast<const ReleaseLater*>(pv);
    Sleep(pRelease->dwMs);
    CloseHandle(pRelease->hFile);
    return 0;
}

// The metrics file held open by a reader that does not share its deletion (a collector in the
// middle of a scrape): the rename waits a little for it, then gives up with UNKNOWN and leaves
// the file as it was, with no temporary file beside it. The service is not installed here, so
// the verdict is UNKNOWN either way; the reason says which.
TEST(JobCheckMetricsFile, AReaderHoldingTheFileDelaysTheRenameOrFailsItWithNothingLeftBehind)
{
    const struct
    {
        DWORD dwHoldMs;
        const char* pszReason;
        bool bReplaced;
    } kHolds[] = {
        {200, "UNKNOWN - the service is not installed (error 1060)", true},
        {5000, "UNKNOWN - cannot write C:\\textfile\\tovrin_job.prom (error ", false},
    };
    for (const auto& hold : kHolds)
    {
        SCOPED_TRACE(hold.dwHoldMs);
        const std::string before = "# the collector's copy\n";
        DeleteFileA(MetricsFile().c_str());
        {
            CKernelHandle file(CreateFileA(MetricsFile().c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
            DWORD cb = 0;
            ASSERT_TRUE(WriteFile(file.Get(), before.data(), static_cast<DWORD>(before.size()), &cb, NULL));
        }
        CKernelHandle reader(CreateFileA(MetricsFile().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                         OPEN_EXISTING, 0, NULL));
        ASSERT_NE(INVALID_HANDLE_VALUE, reader.Get());
        ReleaseLater release = {reader.Get(), hold.dwHoldMs};
        CKernelHandle thread(CreateThread(NULL, 0, ReleaseAfter, &release, 0, NULL));
        ProcessResult result = RunCheck("--prometheus \"" + MetricsFile() + "\"");
        WaitForSingleObject(thread.Get(), 10000);
        static_cast<void>(reader.Detach()); // closed by the thread
        ASSERT_TRUE(result.bFinished);
        EXPECT_EQ(3u, result.dwExitCode);
        EXPECT_EQ(0u, result.stdOut.rfind(std::string("TOVRIN JOB ") + hold.pszReason, 0)) << result.stdOut;
        EXPECT_EQ(std::vector<std::string>{kMetricsName}, MetricsFolderNames()) << "a temporary file was left";
        const std::string after = ReadFileText(MetricsFile());
        if (hold.bReplaced)
        {
            EXPECT_NE(std::string::npos, after.find("tovrin_job_check_status 3")) << after;
        }
        else
        {
            EXPECT_EQ(before, after);
        }
    }
    DeleteFileA(MetricsFile().c_str());
}

class JobCheckTicks : public InstalledServiceTest
{
};

// Real ticks of a one-minute interval, runs of 15 s: before the first run and during it a fresh
// installation warns at most; after a success OK; during the next run still OK; after its
// failure WARNING; the process ended from outside during a run, then started again, which closes
// that run with 0x8007042B: WARNING. The metrics follow the record at
// every step.
TEST_F(JobCheckTicks, AFreshInstallationItsRunsAndAFailureAsTheServiceWritesThem)
{
    const DWORD kRunMs = 15000;
    HANDLE hRunStarted = NULL;
    ASSERT_NO_FATAL_FAILURE(InstallWithDemoRuns(kRunMs, &hRunStarted));
    SetIntervalSetting(1);
    ASSERT_NO_FATAL_FAILURE(StartService({}));
    auto check = [](const char* pszFile, int nLine, DWORD dwExitCode, const std::string& text, const char* pszName) {
        ::testing::ScopedTrace trace(pszFile, nLine, pszName);
        DeleteFileA(MetricsFile().c_str());
        ProcessResult result = RunCheck("--prometheus \"" + MetricsFile() + "\"");
        ExpectCheckLine(__FILE__, __LINE__, result, dwExitCode, text, (2 * 1 + 60) * 60);
        EXPECT_METRICS(MetricsFile(), dwExitCode, true);
        KeepForPromtool(MetricsFile(), pszName);
    };
    auto waitForEnd = [](DWORD dwTimeoutMs) {
        ULONGLONG start = NowMs();
        JobStatusRecord record = ReadJobStatus();
        while (!(record.lastRunEnd >= record.lastRunStart && !record.lastRunEnd.empty()) &&
               NowMs() - start < dwTimeoutMs)
        {
            Sleep(50);
            record = ReadJobStatus();
        }
        return !record.lastRunEnd.empty() && record.lastRunEnd >= record.lastRunStart;
    };
    WaitForNextRunDue();
    const std::string fresh = "WARNING - no successful run yet since the service started";
    check(__FILE__, __LINE__, 1, fresh, "ticks-fresh");

    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, 110000));
    check(__FILE__, __LINE__, 1, fresh, "ticks-first-run-under-way");
    ASSERT_TRUE(waitForEnd(kRunMs + 20000));
    check(__FILE__, __LINE__, 0, "OK - job runs", "ticks-success");

    SetDemoDword(DEMO_JOB_RESULT, static_cast<DWORD>(E_FAIL));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kMinuteMs + kRunMs + 40000));
    check(__FILE__, __LINE__, 0, "OK - job runs", "ticks-second-run-under-way");
    ASSERT_TRUE(waitForEnd(kRunMs + 20000));
    check(__FILE__, __LINE__, 1, "WARNING - last run failed", "ticks-failure");

    SetDemoDword(DEMO_JOB_RESULT, static_cast<DWORD>(S_OK));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hRunStarted, kMinuteMs + kRunMs + 40000));
    {
        CKernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, ServicePid()));
        ASSERT_TRUE(process.IsValid());
        ASSERT_TRUE(TerminateProcess(process.Get(), 1));
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(process.Get(), 20000));
    }
    EXPECT_GT(ReadJobStatus().lastRunStart, ReadJobStatus().lastRunEnd) << "the record shows the run under way";
    // Windows' control manager now shows the service stopped, and the check says CRITICAL (the
    // stopped rows of JobCheckStates); Wine's does not notice the death and keeps showing it
    // running. The start is asked for here, as a recovery action or the administrator would.
    ASSERT_NO_FATAL_FAILURE(StartService({}));
    const ULONGLONG restarted = NowMs();
    while (ReadJobStatus().dwLastRunResult != 0x8007042B && NowMs() - restarted < 20000)
        Sleep(50);
    EXPECT_TRUE(waitForEnd(0)) << "the start closed the run left under way";
    EXPECT_EQ(0x8007042Bu, ReadJobStatus().dwLastRunResult);
    check(__FILE__, __LINE__, 1, "WARNING - last run failed", "ticks-closed-at-the-next-start");
}
} // namespace
} // namespace servicetest

namespace servicetest
{
namespace
{
// A line of the administrator's documents, and where it stands.
struct GuideLine
{
    std::string where;
    std::string command;
};

// The documents, from the source tree (HOST_SOURCE_DIR, a Linux path, which Wine maps on Z:).
std::string SourceFile(const std::string& relative)
{
    std::string path = "Z:" + EnvText("HOST_SOURCE_DIR") + "/" + relative;
    for (char& ch : path)
        ch = ch == '/' ? '\\' : ch;
    return path;
}

// Every command of the documents that starts with one of the prefixes: the lines of their code
// blocks, and the commands they give inline in backticks.
std::vector<GuideLine> GuideCommandLines(const std::vector<std::string>& prefixes)
{
    std::vector<GuideLine> found;
    for (const char* pszDocument : {"docs/ADMINISTRATION.md", "docs/README-ADMIN.md"})
    {
        const std::vector<std::string> lines = SplitLines(ReadFileText(SourceFile(pszDocument)));
        EXPECT_FALSE(lines.empty()) << pszDocument;
        for (size_t n = 0; n < lines.size(); ++n)
        {
            std::string line = lines[n];
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::vector<std::string> commands;
            const size_t indent = line.find_first_not_of(' ');
            if (indent != std::string::npos && indent >= 4 && line[indent] != '-' && line[indent] != '|')
                commands.push_back(line.substr(indent));
            for (size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open + 1))
            {
                const size_t close = line.find('`', open + 1);
                if (close == std::string::npos)
                    break;
                commands.push_back(line.substr(open + 1, close - open - 1));
                open = close;
            }
            for (const std::string& command : commands)
            {
                // A line with a placeholder to fill in ("...", "<pid>", "{its class id}") is not run as written.
                if (command.find("...") != std::string::npos || command.find('<') != std::string::npos ||
                    command.find("{its ") != std::string::npos)
                    continue;
                for (const std::string& prefix : prefixes)
                {
                    if (command.compare(0, prefix.size(), prefix) == 0)
                        found.push_back({std::string(pszDocument) + ":" + std::to_string(n + 1), command});
                }
            }
        }
    }
    return found;
}

// A command line as an administrator types it at a prompt in the program's folder. A prompt
// for an answer (reg add over a value without /f) never ends: the limit catches it.
ProcessResult RunAtPrompt(const std::string& command)
{
    const DWORD kPromptLimitMs = 20000;
    return RunProcess("cmd /c cd /d \"" + BinDir() + "\" && " + command, kPromptLimitMs);
}

class GuideCommands : public InstalledServiceTest
{
};

// The documents' own `reg` lines and job check lines, as written, against the installed and
// running service: each `reg add` twice (over a value that is there, it must not stop at a
// prompt), then every `reg query`, every check line, and last every `reg delete`. What Wine
// cannot run is said so in the guide: PowerShell, schtasks' minute trigger, the monitoring
// agents' settings, msiexec's properties of a real server, the cluster's cmdlets; the sc and
// registration lines are what the service's own end-to-end tests drive.
TEST_F(GuideCommands, TheDocumentsRegAndCheckLinesRunAsWritten)
{
    ASSERT_NO_FATAL_FAILURE(Install("-Service"));
    ASSERT_NO_FATAL_FAILURE(RegisterDemoJob());
    ASSERT_NO_FATAL_FAILURE(StartService({}));
    WaitForNextRunDue();

    const std::vector<GuideLine> adds = GuideCommandLines({"reg add "});
    const std::vector<GuideLine> queries = GuideCommandLines({"reg query "});
    const std::vector<GuideLine> checks = GuideCommandLines({"TovrinJobCheck.exe"});
    const std::vector<GuideLine> deletes = GuideCommandLines({"reg delete "});
    EXPECT_LE(2u, adds.size());
    EXPECT_LE(1u, queries.size());
    EXPECT_LE(3u, checks.size());
    EXPECT_LE(2u, deletes.size());

    for (const GuideLine& line : adds)
    {
        SCOPED_TRACE(line.where + ": " + line.command);
        for (int nTime = 1; nTime <= 2; ++nTime)
        {
            ProcessResult result = RunAtPrompt(line.command);
            ASSERT_TRUE(result.bFinished) << "run " << nTime << " did not end: " << result.stdOut.substr(0, 200);
            EXPECT_EQ(0u, result.dwExitCode) << result.stdOut;
        }
    }
    DWORD dwInterval = 0;
    EXPECT_TRUE(ReadDword(HKEY_LOCAL_MACHINE, kParametersKey, "Interval", &dwInterval));
    EXPECT_EQ(15u, dwInterval) << "the guide's Interval line";

    for (const GuideLine& line : queries)
    {
        SCOPED_TRACE(line.where + ": " + line.command);
        ProcessResult result = RunAtPrompt(line.command);
        ASSERT_TRUE(result.bFinished);
        EXPECT_EQ(0u, result.dwExitCode) << result.stdOut;
        if (line.command.find("\\Status") != std::string::npos)
        {
            EXPECT_NE(std::string::npos, result.stdOut.find("NextRunDue")) << result.stdOut;
        }
    }
    for (const GuideLine& line : checks)
    {
        SCOPED_TRACE(line.where + ": " + line.command);
        ProcessResult result = RunAtPrompt(line.command);
        ASSERT_TRUE(result.bFinished);
        // A fresh installation before its first run.
        EXPECT_EQ(1u, result.dwExitCode) << result.stdOut;
        EXPECT_EQ(0u, result.stdOut.rfind("TOVRIN JOB WARNING - no successful run yet since the service started; ", 0))
            << result.stdOut;
    }

    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, 30000));
    for (const GuideLine& line : deletes)
    {
        SCOPED_TRACE(line.where + ": " + line.command);
        ProcessResult result = RunAtPrompt(line.command);
        ASSERT_TRUE(result.bFinished) << result.stdOut.substr(0, 200);
        // The second of two identical lines finds the key gone already.
        EXPECT_TRUE(result.dwExitCode == 0 || !KeyExists(HKEY_LOCAL_MACHINE, kSettingsRootKey)) << result.stdOut;
    }
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kSettingsRootKey)) << "the removal by hand left the program's key";
}
} // namespace
} // namespace servicetest
