#pragma once
#include <windows.h>

#include <string>
#include <vector>

// Reading and writing the registry as the product leaves it; a value's name "" is the key's
// default value.

namespace testsupport
{
bool KeyExists(HKEY hRoot, const std::string& path);

// A value exactly as stored: its type and its bytes, a text's terminator included.
struct RawValue
{
    bool bPresent = false;
    DWORD dwType = 0;
    std::string data;
};
RawValue ReadRaw(HKEY hRoot, const std::string& path, const std::string& name);
// A REG_SZ value without its terminator; false, and *pText as it was, for any other type.
bool ReadString(HKEY hRoot, const std::string& path, const std::string& name, std::string* pText);
// A REG_DWORD of four bytes; false, and *pdwValue as it was, for anything else.
bool ReadDword(HKEY hRoot, const std::string& path, const std::string& name, DWORD* pdwValue);
// The bytes a REG_SZ value has when its terminator is counted, as the product writes them.
std::string WithTerminator(const std::string& text);

// Names in the order the registry enumerates them; none when the key is missing.
std::vector<std::string> ValueNames(HKEY hRoot, const std::string& path);
std::vector<std::string> SubkeyNames(HKEY hRoot, const std::string& path);

// The writes create the key with any missing parents.
void WriteValue(HKEY hRoot, const std::string& path, const std::string& name, DWORD dwType, const void* pData,
                DWORD cbData);
void WriteDword(HKEY hRoot, const std::string& path, const std::string& name, DWORD dwValue);
// REG_SZ, with its terminator.
void WriteString(HKEY hRoot, const std::string& path, const std::string& name, const std::string& text);
// A key that lasts only until the registry is unloaded, with any missing parents: no lasting
// key can be made below it, which fails the product's writes the way a key a user may not
// write to does on Windows, where Wine has no access checks.
bool CreateVolatileKey(HKEY hRoot, const std::string& path);
// The key and everything below it.
void DeleteTree(HKEY hRoot, const std::string& path);
} // namespace testsupport
