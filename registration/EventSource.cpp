#include "../platform/ModulePath.h"
#include "../platform/RegKey.h"
#include "../service/ServiceHost.h"

namespace
{
// Below HKEY_LOCAL_MACHINE (not redirected for a 32-bit program on a 64-bit server); the
// source's key is named after the service.
const char kApplicationLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
const WCHAR kMessageFileValue[] = L"EventMessageFile";
const char kTypesSupportedValue[] = "TypesSupported";
// Error, warning and information events.
const DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
}

DWORD ServiceHost::InstallEventSource()
{
    // The wide path names the file also in a folder whose name the ANSI code page cannot spell.
    CModulePathW path;
    DWORD dwError = path.Load(NULL);
    if (dwError != ERROR_SUCCESS)
        return dwError;
    CRegKey keyLog;
    LONG lRes = keyLog.Open(HKEY_LOCAL_MACHINE, kApplicationLogKey, KEY_CREATE_SUB_KEY);
    if (lRes != ERROR_SUCCESS)
        return static_cast<DWORD>(lRes);
    HKEY hSource = NULL;
    lRes = RegCreateKeyExA(keyLog, m_szName, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, NULL, &hSource, NULL);
    if (lRes != ERROR_SUCCESS)
        return static_cast<DWORD>(lRes);
    CRegKey keySource(hSource);

    const DWORD cbPath = (static_cast<DWORD>(lstrlenW(path.Get())) + 1) * sizeof(WCHAR);
    lRes = RegSetValueExW(keySource, kMessageFileValue, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path.Get()),
                          cbPath);
    if (lRes == ERROR_SUCCESS)
        lRes = RegSetValueExA(keySource, kTypesSupportedValue, 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&kTypesSupported), sizeof(kTypesSupported));
    return static_cast<DWORD>(lRes);
}

DWORD ServiceHost::RemoveEventSource()
{
    CRegKey keyLog;
    LONG lRes = keyLog.Open(HKEY_LOCAL_MACHINE, kApplicationLogKey, KEY_READ);
    if (lRes == ERROR_SUCCESS)
        lRes = RegDeleteKeyA(keyLog, m_szName);
    // Nothing to remove is no failure.
    return lRes == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(lRes);
}
