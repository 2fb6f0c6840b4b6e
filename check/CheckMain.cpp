// TovrinJobCheck: one line and an exit code for a monitoring agent, from the control manager,
// the Interval setting and the job's status record; with --prometheus also a metrics file.
// It only reads, with the rights JobCheck.h names.

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "../platform/UniqueHandle.h"
#include "../resources/Identity.h"
#include "JobCheck.h"

namespace
{
const char kParametersKey[] = HOST_SERVICES_KEY HOST_MODULE_NAME HOST_PARAMETERS_SUBKEY;
const char kStatusKey[] = HOST_SERVICES_KEY HOST_MODULE_NAME "\\" HOST_STATUS_NAME;
const char kUsage[] = "usage: TovrinJobCheck [--max-run MINUTES] [--stopped-ok] [--prometheus FILE]\n";
// How often, and how far apart, the metrics file's rename is tried while a reader holds it.
const int kRenameTries = 10;
const DWORD kRenamePauseMs = 50;
// Room for the line and for the metrics file.
const size_t kLineChars = 512;
const size_t kMetricsChars = 4096;

// A whole number of minutes from 0 to kMaxCheckMinutes, digits only.
bool ParseMinutes(const char* psz, DWORD& dwMinutes)
{
    DWORD dw = 0;
    if (*psz == '\0')
        return false;
    for (; *psz != '\0'; ++psz)
    {
        if (*psz < '0' || *psz > '9')
            return false;
        dw = dw * 10 + static_cast<DWORD>(*psz - '0');
        if (dw > kMaxCheckMinutes)
            return false;
    }
    dwMinutes = dw;
    return true;
}

bool ParseArguments(int argc, char** argv, CheckOptions& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* pszArg = argv[i];
        if (strcmp(pszArg, "--stopped-ok") == 0)
            options.bStoppedOk = true;
        else if (strcmp(pszArg, "--max-run") == 0 && i + 1 < argc)
        {
            if (!ParseMinutes(argv[++i], options.dwMaxRunMinutes))
                return false;
        }
        else if (strcmp(pszArg, "--prometheus") == 0 && i + 1 < argc && argv[i + 1][0] != '\0')
            options.pszPrometheus = argv[++i];
        else
            return false;
    }
    return true;
}

// The interval the service takes from its setting at a start without a start parameter:
// missing, not a DWORD, longer than four bytes, 0 or above the limit all give one minute.
LONG ReadInterval(DWORD& dwMinutes)
{
    dwMinutes = 1;
    CRegKeyHandle key;
    LONG lRes = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, kCheckKeyAccess, key.Put());
    if (lRes == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (lRes != ERROR_SUCCESS)
        return lRes;
    DWORD dwValue = 0;
    DWORD dwType = 0;
    DWORD cb = sizeof(dwValue);
    lRes = RegQueryValueExA(key.Get(), HOST_INTERVAL_VALUE, NULL, &dwType, reinterpret_cast<BYTE*>(&dwValue), &cb);
    if (lRes == ERROR_SUCCESS && dwType == REG_DWORD && dwValue >= 1 && dwValue <= kMaxCheckMinutes)
        dwMinutes = dwValue;
    return ERROR_SUCCESS;
}

// The service's state and, where this account may see it, when its process started.
LONG ReadService(JobFacts& facts)
{
    CServiceHandle scm(OpenSCManagerA(NULL, NULL, kCheckScmAccess));
    if (!scm.IsValid())
        return static_cast<LONG>(LastFailure());
    CServiceHandle service(OpenServiceA(scm.Get(), HOST_SERVICE_NAME, kCheckServiceAccess));
    if (!service.IsValid())
        return static_cast<LONG>(LastFailure());
    SERVICE_STATUS_PROCESS status = {};
    DWORD cbNeeded = 0;
    if (!QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof(status), &cbNeeded))
        return static_cast<LONG>(LastFailure());
    facts.bServiceKnown = true;
    facts.dwServiceState = status.dwCurrentState;
    // LocalSystem and administrators may query a service's process; others judge a fresh start
    // from the record alone.
    CKernelHandle process(status.dwProcessId != 0
                              ? OpenProcess(kCheckProcessAccess, FALSE, status.dwProcessId)
                              : NULL);
    FILETIME ftCreation;
    FILETIME ftExit;
    FILETIME ftKernel;
    FILETIME ftUser;
    if (process.IsValid() && GetProcessTimes(process.Get(), &ftCreation, &ftExit, &ftKernel, &ftUser))
        facts.tServiceStart = FileTimeToUnix(ftCreation);
    return ERROR_SUCCESS;
}

// A time of the record: missing is kNoTime; another type or form is a fault named in szWhy.
bool ReadTime(HKEY hKey, const char* pszName, long long& t, char (&szWhy)[kReasonChars])
{
    char szText[64] = {};
    DWORD dwType = 0;
    DWORD cb = sizeof(szText) - 1;
    LONG lRes = RegQueryValueExA(hKey, pszName, NULL, &dwType, reinterpret_cast<BYTE*>(szText), &cb);
    if (lRes == ERROR_FILE_NOT_FOUND)
        return true;
    if (lRes == ERROR_SUCCESS && dwType == REG_SZ)
        t = ParseUtc(szText);
    if (t == kNoTime)
        (void)snprintf(szWhy, sizeof(szWhy), "%s is not a REG_SZ time YYYY-MM-DDThh:mm:ssZ", pszName);
    return t != kNoTime;
}

// The record, or the reason it cannot be read in szWhy. A missing key is no fault here.
bool ReadRecord(JobFacts& facts, char (&szWhy)[kReasonChars])
{
    CRegKeyHandle key;
    LONG lRes = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kStatusKey, 0, kCheckKeyAccess, key.Put());
    if (lRes == ERROR_FILE_NOT_FOUND)
        return true;
    if (lRes != ERROR_SUCCESS)
    {
        (void)snprintf(szWhy, sizeof(szWhy), "cannot open the status record (error %ld)", lRes);
        return false;
    }
    facts.bRecord = true;
    if (!ReadTime(key.Get(), HOST_STATUS_LAST_RUN_START, facts.tLastRunStart, szWhy) ||
        !ReadTime(key.Get(), HOST_STATUS_LAST_RUN_END, facts.tLastRunEnd, szWhy) ||
        !ReadTime(key.Get(), HOST_STATUS_LAST_SUCCESS, facts.tLastSuccess, szWhy) ||
        !ReadTime(key.Get(), HOST_STATUS_NEXT_RUN_DUE, facts.tNextRunDue, szWhy))
        return false;
    DWORD dwType = 0;
    DWORD cb = sizeof(facts.dwLastRunResult);
    lRes = RegQueryValueExA(key.Get(), HOST_STATUS_LAST_RUN_RESULT, NULL, &dwType,
                            reinterpret_cast<BYTE*>(&facts.dwLastRunResult), &cb);
    if (lRes == ERROR_FILE_NOT_FOUND)
        return true;
    if (lRes != ERROR_SUCCESS || dwType != REG_DWORD || cb != sizeof(DWORD))
    {
        (void)snprintf(szWhy, sizeof(szWhy), "%s is not a REG_DWORD", HOST_STATUS_LAST_RUN_RESULT);
        return false;
    }
    facts.bResult = true;
    return true;
}

// Where the service's process cannot be seen: while no run has ended, the record tells the
// start (the first run is due one interval after it); after that it does not.
void StartFromRecord(JobFacts& facts)
{
    if (facts.tServiceStart != kNoTime || facts.tLastRunEnd != kNoTime)
        return;
    const long long tFirstDue = facts.tLastRunStart != kNoTime ? facts.tLastRunStart : facts.tNextRunDue;
    if (tFirstDue != kNoTime)
        facts.tServiceStart = tFirstDue - static_cast<long long>(facts.dwIntervalMinutes) * kSecondsPerMinute;
}

// Writes the metrics whole or not at all: the collector may read the file at any moment, so
// a temporary file in the same folder takes the file's place in one rename.
DWORD WriteMetricsFile(const char* pszFile, const char* pszText)
{
    char szPath[MAX_PATH];
    char* pszName = NULL;
    DWORD cch = GetFullPathNameA(pszFile, MAX_PATH, szPath, &pszName);
    if (cch == 0 || cch >= MAX_PATH || pszName == NULL)
        return cch == 0 ? LastFailure() : static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE);
    char szFolder[MAX_PATH];
    lstrcpynA(szFolder, szPath, static_cast<int>(pszName - szPath) + 1);
    char szTemp[MAX_PATH];
    if (GetTempFileNameA(szFolder, "tvr", 0, szTemp) == 0)
        return LastFailure();
    DWORD dwError = ERROR_SUCCESS;
    {
        CKernelHandle file(CreateFileA(szTemp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
        if (file.Get() == INVALID_HANDLE_VALUE)
        {
            dwError = LastFailure();
            static_cast<void>(file.Detach());
        }
        else
        {
            const DWORD cbText = static_cast<DWORD>(strlen(pszText));
            DWORD cbWritten = 0;
            if (!WriteFile(file.Get(), pszText, cbText, &cbWritten, NULL))
                dwError = LastFailure();
            else if (cbWritten != cbText)
                dwError = ERROR_WRITE_FAULT;
        }
    }
    // A collector that has the file open without sharing its deletion refuses the rename for as
    // long as it reads: a few short tries, then the failure.
    for (int nTry = 0; dwError == ERROR_SUCCESS; ++nTry)
    {
        if (MoveFileExA(szTemp, szPath, MOVEFILE_REPLACE_EXISTING))
            break;
        dwError = LastFailure();
        if ((dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_ACCESS_DENIED) && nTry < kRenameTries)
        {
            dwError = ERROR_SUCCESS;
            Sleep(kRenamePauseMs);
        }
    }
    if (dwError != ERROR_SUCCESS)
        DeleteFileA(szTemp);
    return dwError;
}
}

int main(int argc, char** argv)
{
    CheckOptions options;
    if (!ParseArguments(argc, argv, options))
    {
        (void)fputs(kUsage, stdout);
        return CheckUnknown;
    }

    const long long tNow = UtcNow();
    JobFacts facts;
    Verdict verdict;
    LONG lRes = ReadInterval(facts.dwIntervalMinutes);
    if (lRes != ERROR_SUCCESS)
        (void)snprintf(verdict.szReason, sizeof(verdict.szReason), "cannot read the Interval setting (error %ld)",
                       lRes);
    else if ((lRes = ReadService(facts)) != ERROR_SUCCESS)
        (void)snprintf(verdict.szReason, sizeof(verdict.szReason),
                       lRes == ERROR_SERVICE_DOES_NOT_EXIST ? "the service is not installed (error %ld)"
                                                            : "cannot query the service (error %ld)",
                       lRes);
    else if (ReadRecord(facts, verdict.szReason))
    {
        StartFromRecord(facts);
        verdict = JudgeJob(facts, options, tNow);
    }

    if (options.pszPrometheus != nullptr)
    {
        static char szMetrics[kMetricsChars];
        FormatMetrics(facts, verdict, szMetrics, sizeof(szMetrics));
        const DWORD dwError = WriteMetricsFile(options.pszPrometheus, szMetrics);
        if (dwError != ERROR_SUCCESS)
        {
            verdict.status = CheckUnknown;
            (void)snprintf(verdict.szReason, sizeof(verdict.szReason), "cannot write %s (error %lu)",
                           options.pszPrometheus, dwError);
        }
    }
    char szLine[kLineChars];
    FormatCheckLine(facts, options, verdict, tNow, szLine, sizeof(szLine));
    (void)fputs(szLine, stdout);
    return verdict.status;
}
