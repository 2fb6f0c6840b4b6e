#pragma once
#include <string>
#include <vector>

// Files that other processes are still writing: the service's trace, the demo component's log.

namespace testsupport
{
// The text of a file from byte nFrom on, as far as it is written now; empty when the file
// cannot be read.
std::string ReadFileText(const std::string& path, size_t nFrom = 0);
// The whole lines of a text, without their line ends (LF or CR LF). A last line without its
// line end is still being written: it is not a line yet and is left out.
std::vector<std::string> SplitLines(const std::string& text);
// The whole lines of a file, as SplitLines gives them; none when the file is missing.
std::vector<std::string> ReadLines(const std::string& path);
// A new path in the temporary folder; the file is not created.
std::string TempFilePath(const char* pszPrefix);
} // namespace testsupport
