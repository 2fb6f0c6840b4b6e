#include "../platform/RegKey.h"
#include "../resources/Identity.h"
#include "../resources/resource.h"
#include "../service/ServiceHost.h"
#include "ModuleKey.h"

namespace
{
const DWORD kMaxIntervalMinutes = HOST_MAX_INTERVAL_MINUTES;
const char kParametersKey[] = HOST_PARAMETERS_SUBKEY;

bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Leading blanks, an optional sign, then decimal digits up to the first other character.
// Digits accumulate modulo 2^32 and a minus negates modulo 2^32, so -5 is a huge number.
DWORD ParseMinutes(LPCSTR psz)
{
    while (IsBlank(*psz))
        ++psz;
    bool bNegative = false;
    if (*psz == '+' || *psz == '-')
        bNegative = *psz++ == '-';
    DWORD dwValue = 0;
    for (; *psz >= '0' && *psz <= '9'; ++psz)
        dwValue = dwValue * 10 + static_cast<DWORD>(*psz - '0');
    return bNegative ? 0u - dwValue : dwValue;
}
}

void ServiceHost::ReadIntervalSetting()
{
    char szKeyName[kModuleKeyChars];
    ModuleKeyName(GetModuleInstance(), kParametersKey, szKeyName);

    // Missing, refused, not a DWORD or longer than four bytes: silently one minute.
    CRegKey keyParameters;
    DWORD dwMinutes = 1;
    if (keyParameters.Open(HKEY_LOCAL_MACHINE, szKeyName, KEY_READ) != ERROR_SUCCESS ||
        keyParameters.QueryValue(dwMinutes, HOST_INTERVAL_VALUE) != ERROR_SUCCESS)
        dwMinutes = 1;
    m_dwSettingMinutes = dwMinutes;
}

void ServiceHost::AdoptInterval(DWORD dwArgc, LPSTR* lpszArgv)
{
    // Exactly one start parameter replaces the setting; none, or two and more, are ignored.
    DWORD dwMinutes = (dwArgc == 2 && lpszArgv != NULL && lpszArgv[1] != NULL) ? ParseMinutes(lpszArgv[1])
                                                                              : m_dwSettingMinutes;
    if (dwMinutes > kMaxIntervalMinutes)
    {
        LogResourceText(IDS_INTERVAL_TOO_LARGE);
        dwMinutes = 1;
    }
    if (dwMinutes == 0)
    {
        LogResourceText(IDS_INTERVAL_TOO_SMALL);
        dwMinutes = 1;
    }
    m_dwPeriodMs = dwMinutes * kMsPerMinute;
}
