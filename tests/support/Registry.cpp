/*
 * Wraps the registry calls so that tests can read, list, write and delete with plain strings. Each
 * function opens the key itself and releases it through a holder on return, so no handle or state
 * passes from one call to the next. The typed reads are built on ReadRaw and check the stored
 * type, and both listings share Names. A failed read shows in the result, while the writes and
 * DeleteTree report nothing, so a test has to read back to notice.
 */
#include "Registry.h"

#include <string.h>

#include "Holders.h"

namespace testsupport
{
namespace
{
LONG OpenForReading(HKEY hRoot, const std::string& path, CRegKeyHandle* pKey)
{
    return RegOpenKeyExA(hRoot, path.c_str(), 0, KEY_READ, pKey->Put());
}

// Key names are at most 255 characters, value names 16383.
std::vector<std::string> Names(HKEY hRoot, const std::string& path, bool bSubkeys)
{
    std::vector<std::string> names;
    CRegKeyHandle key;
    if (OpenForReading(hRoot, path, &key) != ERROR_SUCCESS)
        return names;
    // The longest value name plus its terminator, so one buffer serves for keys and values alike.
    std::vector<char> name(16384);
    for (DWORD i = 0;; ++i)
    {
        // Each call overwrites cch with the length of the name it found, so the full size has to
        // be set again or a longer name would not fit.
        DWORD cch = static_cast<DWORD>(name.size());
        LONG lRes = bSubkeys ? RegEnumKeyExA(key.Get(), i, name.data(), &cch, NULL, NULL, NULL, NULL)
                             : RegEnumValueA(key.Get(), i, name.data(), &cch, NULL, NULL, NULL, NULL);
        // Running out of entries is the usual end; another error also stops the listing and leaves
        // the names found so far.
        if (lRes != ERROR_SUCCESS)
            break;
        names.push_back(std::string(name.data(), cch));
    }
    return names;
}
} // namespace

bool KeyExists(HKEY hRoot, const std::string& path)
{
    CRegKeyHandle key;
    return OpenForReading(hRoot, path, &key) == ERROR_SUCCESS;
}

RawValue ReadRaw(HKEY hRoot, const std::string& path, const std::string& name)
{
    RawValue value;
    CRegKeyHandle key;
    if (OpenForReading(hRoot, path, &key) != ERROR_SUCCESS)
        return value;
    // NULL addresses the key's default value.
    LPCSTR pszName = name.empty() ? NULL : name.c_str();
    DWORD cb = 0;
    DWORD dwType = 0;
    // Asks for type and size only. An empty value succeeds here with cb 0 and is reported as
    // present with no data; the second call is made only when there are bytes to fetch.
    LONG lRes = RegQueryValueExA(key.Get(), pszName, NULL, &dwType, NULL, &cb);
    std::string data(cb, '\0');
    if (lRes == ERROR_SUCCESS && cb > 0)
        lRes = RegQueryValueExA(key.Get(), pszName, NULL, &dwType, reinterpret_cast<BYTE*>(&data[0]), &cb);
    if (lRes != ERROR_SUCCESS)
        return value;
    data.resize(cb);
    value.bPresent = true;
    value.dwType = dwType;
    value.data = data;
    return value;
}

bool ReadString(HKEY hRoot, const std::string& path, const std::string& name, std::string* pText)
{
    RawValue value = ReadRaw(hRoot, path, name);
    if (!value.bPresent || value.dwType != REG_SZ)
        return false;
    // Removes one terminator at most: the four bytes of "abc" with its terminator give "abc", and
    // a text stored without one stays whole.
    if (!value.data.empty() && value.data.back() == '\0')
        value.data.pop_back();
    *pText = value.data;
    return true;
}

bool ReadDword(HKEY hRoot, const std::string& path, const std::string& name, DWORD* pdwValue)
{
    RawValue value = ReadRaw(hRoot, path, name);
    // The size check also guards the memcpy, which would otherwise read beyond shorter data.
    if (!value.bPresent || value.dwType != REG_DWORD || value.data.size() != sizeof(DWORD))
        return false;
    memcpy(pdwValue, value.data.data(), sizeof(DWORD));
    return true;
}

std::string WithTerminator(const std::string& text)
{
    // The count and character form is needed because adding the literal "\0" would append nothing:
    // it reads as an empty string.
    return text + std::string(1, '\0');
}

std::vector<std::string> ValueNames(HKEY hRoot, const std::string& path)
{
    return Names(hRoot, path, false);
}

std::vector<std::string> SubkeyNames(HKEY hRoot, const std::string& path)
{
    return Names(hRoot, path, true);
}

void WriteValue(HKEY hRoot, const std::string& path, const std::string& name, DWORD dwType, const void* pData,
                DWORD cbData)
{
    CRegKeyHandle key;
    // Opens the key if it exists already, leaving its other values alone.
    if (RegCreateKeyExA(hRoot, path.c_str(), 0, NULL, 0, KEY_WRITE, NULL, key.Put(), NULL) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key.Get(), name.c_str(), 0, dwType, static_cast<const BYTE*>(pData), cbData);
}

void WriteDword(HKEY hRoot, const std::string& path, const std::string& name, DWORD dwValue)
{
    WriteValue(hRoot, path, name, REG_DWORD, &dwValue, sizeof(dwValue));
}

void WriteString(HKEY hRoot, const std::string& path, const std::string& name, const std::string& text)
{
    // The added 1 counts the terminator, so "abc" is stored as four bytes, the same bytes
    // WithTerminator gives.
    WriteValue(hRoot, path, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

bool CreateVolatileKey(HKEY hRoot, const std::string& path)
{
    CRegKeyHandle key;
    // The volatile option applies only to a key created here. An existing key is merely opened,
    // keeps its kind, and still yields true.
    return RegCreateKeyExA(hRoot, path.c_str(), 0, NULL, REG_OPTION_VOLATILE, KEY_WRITE, NULL, key.Put(), NULL) ==
           ERROR_SUCCESS;
}

void DeleteTree(HKEY hRoot, const std::string& path)
{
    // Both results are ignored, so a missing key does no harm. The second call removes the key
    // itself should it still be there.
    RegDeleteTreeA(hRoot, path.c_str());
    RegDeleteKeyA(hRoot, path.c_str());
}
} // namespace testsupport
