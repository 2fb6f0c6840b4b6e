/*
 * Reads the job's status values from the registry as text and turns such times into whole seconds,
 * so that checks can compare them with the clock. Reading never fails outright: a missing or
 * wrongly typed value leaves a marker in the record, which UtcSeconds then turns into -1. Recorded
 * times and the current time both pass through Seconds, so they share one epoch and one rounding.
 */
#include "JobStatusRecord.h"

#include "Expected.h"
#include "Registry.h"

namespace testsupport
{
namespace
{
// A FILETIME counts steps of 100 nanoseconds, ten million to the second.
const ULONGLONG kFileTimeUnitsPerSecond = 10000000;

std::string ReadTime(const char* pszName)
{
    // The raw read comes first because ReadString returns false both for a missing value and for
    // one of another type, and the record must tell them apart.
    RawValue value = ReadRaw(HKEY_LOCAL_MACHINE, expect::kStatusKey, pszName);
    if (!value.bPresent)
        return "";
    std::string text;
    if (!ReadString(HKEY_LOCAL_MACHINE, expect::kStatusKey, pszName, &text))
        return "(type " + std::to_string(value.dwType) + ")";
    return text;
}

long long Seconds(const FILETIME& ft)
{
    ULARGE_INTEGER value;
    value.LowPart = ft.dwLowDateTime;
    value.HighPart = ft.dwHighDateTime;
    // Integer division drops the fraction, so 19,999,999 units count as 1 second.
    return static_cast<long long>(value.QuadPart / kFileTimeUnitsPerSecond);
}

// The digits of text[at .. at + count), or -1 where there is anything else.
int Digits(const std::string& text, size_t at, size_t count)
{
    int nValue = 0;
    for (size_t i = at; i < at + count; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        nValue = nValue * 10 + (text[i] - '0');
    }
    return nValue;
}
} // namespace

JobStatusRecord ReadJobStatus()
{
    JobStatusRecord record;
    // Every read opens the key anew, so a record taken while the job is writing can mix values
    // from before and after a write.
    record.bKey = KeyExists(HKEY_LOCAL_MACHINE, expect::kStatusKey);
    record.lastRunStart = ReadTime(expect::kLastRunStart);
    record.lastRunEnd = ReadTime(expect::kLastRunEnd);
    record.lastSuccess = ReadTime(expect::kLastSuccess);
    record.nextRunDue = ReadTime(expect::kNextRunDue);
    record.bResult = ReadDword(HKEY_LOCAL_MACHINE, expect::kStatusKey, expect::kLastRunResult, &record.dwLastRunResult);
    return record;
}

long long UtcSeconds(const std::string& text)
{
    // 0123456789012345678 9
    // YYYY-MM-DDThh:mm:ssZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return -1;
    // The length check above keeps these positions inside the text. Digits refuses signs and
    // blanks, which a library number parser might accept.
    const int anParts[] = {Digits(text, 0, 4),  Digits(text, 5, 2),  Digits(text, 8, 2),
                           Digits(text, 11, 2), Digits(text, 14, 2), Digits(text, 17, 2)};
    for (int nPart : anParts)
        if (nPart < 0)
            return -1;
    SYSTEMTIME st = {};
    st.wYear = static_cast<WORD>(anParts[0]);
    st.wMonth = static_cast<WORD>(anParts[1]);
    st.wDay = static_cast<WORD>(anParts[2]);
    st.wHour = static_cast<WORD>(anParts[3]);
    st.wMinute = static_cast<WORD>(anParts[4]);
    st.wSecond = static_cast<WORD>(anParts[5]);
    FILETIME ft;
    // Refuses fields outside the calendar, such as month 13, which passed the digit check. A valid
    // "1601-01-02T00:00:01Z" comes out as 86401.
    if (!SystemTimeToFileTime(&st, &ft))
        return -1;
    return Seconds(ft);
}

long long UtcNowSeconds()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return Seconds(ft);
}
} // namespace testsupport
