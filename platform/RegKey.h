#pragma once
#include <windows.h>

#include "UniqueHandle.h"

// Owns one open registry key and closes it once. Every result is a Win32 error code.
class CRegKey
{
public:
    CRegKey() {}
    explicit CRegKey(HKEY hKey) : m_key(hKey) {}
    ~CRegKey() = default;

    HKEY Get() const { return m_key.Get(); }
    operator HKEY() const { return m_key.Get(); }

    // On success the key held before is closed and the new one held; on failure nothing changes.
    [[nodiscard]] LONG Open(HKEY hKeyParent, LPCSTR lpszKeyName, REGSAM samDesired);

    // A value's bytes as text, whatever its type, with a terminator added where the data lack
    // one. *pdwCount is the buffer size in bytes on the way in and the bytes copied (terminator
    // included) on the way out. On failure (ERROR_MORE_DATA when it does not fit) the buffer and
    // *pdwCount are left exactly as they were.
    [[nodiscard]] LONG QueryValue(LPSTR szValue, LPCSTR lpszValueName, DWORD* pdwCount) const;

    // A REG_DWORD value; data shorter than four bytes are its low-order bytes. Any other type
    // is ERROR_INVALID_DATA, longer data ERROR_MORE_DATA. On failure dwValue is left as it was.
    [[nodiscard]] LONG QueryValue(DWORD& dwValue, LPCSTR lpszValueName) const;

    // REG_SZ, terminating zero included in the data.
    LONG SetValue(LPCSTR lpszValue, LPCSTR lpszValueName);
    LONG DeleteValue(LPCSTR lpszValueName);

    // Closes the key if one is held; the caller's last-error value survives.
    LONG Close();
    void Attach(HKEY hKey) { m_key.Attach(hKey); }
    [[nodiscard]] HKEY Detach() { return m_key.Detach(); }

    // Moving closes the key held before and leaves the other empty.
    CRegKey(CRegKey&&) noexcept = default;
    CRegKey& operator=(CRegKey&&) noexcept = default;
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

private:
    CRegKeyHandle m_key;
};
