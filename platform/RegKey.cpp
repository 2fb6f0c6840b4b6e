#include "RegKey.h"

#include "LastError.h"
#include "UniqueHandle.h"

LONG CRegKey::Open(HKEY hKeyParent, LPCSTR lpszKeyName, REGSAM samDesired)
{
    HKEY hKey = NULL;
    LONG lRes = RegOpenKeyExA(hKeyParent, lpszKeyName, 0, samDesired, &hKey);
    if (lRes != ERROR_SUCCESS)
        return lRes;
    m_key.Attach(hKey);
    return ERROR_SUCCESS;
}

LONG CRegKey::QueryValue(LPSTR szValue, LPCSTR lpszValueName, DWORD* pdwCount) const
{
    if (szValue == NULL || pdwCount == NULL || *pdwCount == 0)
        return ERROR_INVALID_PARAMETER;

    // The platform may write part of a value that does not fit, so read into a scratch copy
    // and hand it over only when it is whole and terminated.
    const DWORD cbBuffer = *pdwCount;
    CHeapMemory<BYTE> scratch(HeapAllocArray<BYTE>(cbBuffer));
    if (!scratch.IsValid())
        return ERROR_NOT_ENOUGH_MEMORY;
    BYTE* pScratch = scratch.Get();

    DWORD dwType = 0;
    DWORD cbData = cbBuffer;
    // Whatever the value's type, its bytes are copied: a reader that only asks whether the
    // value is there must get success for a DWORD or binary value too.
    LONG lRes = RegQueryValueExA(m_key.Get(), lpszValueName, NULL, &dwType, pScratch, &cbData);
    if (lRes == ERROR_SUCCESS && (cbData == 0 || pScratch[cbData - 1] != '\0'))
    {
        // Stored without its terminator: add one if there is room.
        if (cbData < cbBuffer)
            pScratch[cbData++] = '\0';
        else
            lRes = ERROR_MORE_DATA;
    }
    if (lRes == ERROR_SUCCESS)
    {
        CopyMemory(szValue, pScratch, cbData);
        *pdwCount = cbData;
    }
    return lRes;
}

LONG CRegKey::QueryValue(DWORD& dwValue, LPCSTR lpszValueName) const
{
    // Shorter data fill the low-order bytes (the platform is little-endian); the others stay 0.
    DWORD dwType = 0;
    DWORD dwData = 0;
    DWORD cbData = sizeof(dwData);
    LONG lRes = RegQueryValueExA(m_key.Get(), lpszValueName, NULL, &dwType, reinterpret_cast<BYTE*>(&dwData), &cbData);
    if (lRes != ERROR_SUCCESS)
        return lRes;
    // A text "15" must not be taken as the number its bytes happen to spell.
    if (dwType != REG_DWORD)
        return ERROR_INVALID_DATA;
    dwValue = dwData;
    return ERROR_SUCCESS;
}

LONG CRegKey::SetValue(LPCSTR lpszValue, LPCSTR lpszValueName)
{
    if (lpszValue == NULL)
        return ERROR_INVALID_PARAMETER;
    return RegSetValueExA(m_key.Get(), lpszValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpszValue),
                          static_cast<DWORD>(lstrlenA(lpszValue)) + 1);
}

LONG CRegKey::DeleteValue(LPCSTR lpszValueName)
{
    return RegDeleteValueA(m_key.Get(), lpszValueName);
}

LONG CRegKey::Close()
{
    if (!m_key.IsValid())
        return ERROR_SUCCESS;
    // Closed here rather than by the holder, so that the result can be returned.
    CLastErrorGuard guard;
    return RegCloseKey(m_key.Detach());
}
