#pragma once
#include <windows.h>

#include <string>

// The job's status record (below HKEY_LOCAL_MACHINE, expect::kStatusKey) as the product left it,
// and the clock its times are read against.

namespace testsupport
{
// A time is "" when the value is missing and "(type N)" when it is stored as another type than
// REG_SZ, so that every check of its form fails and says why.
struct JobStatusRecord
{
    bool bKey = false;
    std::string lastRunStart;
    std::string lastRunEnd;
    std::string lastSuccess;
    std::string nextRunDue;
    bool bResult = false; // LastRunResult is there as a REG_DWORD of four bytes
    DWORD dwLastRunResult = 0;
};
JobStatusRecord ReadJobStatus();

// A time of the record's form, YYYY-MM-DDThh:mm:ssZ, in whole seconds since 1601; -1 for any
// other text.
long long UtcSeconds(const std::string& text);
// Now, counted the same way and cut to the second, as the product cuts its times.
long long UtcNowSeconds();
} // namespace testsupport
