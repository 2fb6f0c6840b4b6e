/*
 * Turns a registry key and everything below it into one text, so that two states can be compared
 * as strings. SnapshotInto walks the tree and adds a line per key and per value; Snapshot sorts
 * and joins them. A missing key gives an empty text.
 */
#include "RegistrySnapshot.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

#include "Registry.h"

namespace testsupport
{
namespace
{
std::string Hex(const std::string& data)
{
    std::string text;
    char buffer[4];
    // The unsigned type matters: a negative char would be widened and print as "ffffffe9" where
    // "e9" is meant.
    for (unsigned char ch : data)
    {
        snprintf(buffer, sizeof(buffer), "%02x", ch);
        text += buffer;
    }
    return text;
}

void SnapshotInto(HKEY hRoot, const std::string& path, const std::string& shownAs, std::vector<std::string>* pLines)
{
    // Lets a key without values or subkeys still show in the text.
    pLines->push_back("[" + shownAs + "]");
    for (const std::string& name : ValueNames(hRoot, path))
    {
        RawValue value = ReadRaw(hRoot, path, name);
        std::string data = value.data;
        // Keeps only the bytes before the first null, so whatever follows the first name does not
        // affect a comparison.
        if (name == "DependOnService")
            data = data.substr(0, data.find('\0'));
        pLines->push_back(shownAs + "|" + name + "|" + std::to_string(value.dwType) + "|" + Hex(data));
    }
    for (const std::string& subkey : SubkeyNames(hRoot, path))
        SnapshotInto(hRoot, path + "\\" + subkey, shownAs + "\\" + subkey, pLines);
}
} // namespace

std::string Snapshot(HKEY hRoot, const std::string& path)
{
    std::vector<std::string> lines;
    if (KeyExists(hRoot, path))
        SnapshotInto(hRoot, path, path, &lines);
    // Makes the text independent of the order in which the registry lists its entries.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}
} // namespace testsupport
