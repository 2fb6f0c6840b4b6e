#pragma once
#include <windows.h>

#include <string>

// A registry subtree as text, for comparing the state two runs leave.

namespace testsupport
{
// Every key and value below path as text, one sorted line each; empty when the key is
// missing. The dependency list keeps its first name only: Wine stores garbage after it.
std::string Snapshot(HKEY hRoot, const std::string& path);
} // namespace testsupport
