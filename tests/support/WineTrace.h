#pragma once
#include <string>
#include <vector>

// The group's Wine trace log (see in-prefix.sh): what every Wine process of the group's
// session writes to its stderr, the services it starts and the programs a test runs included.

namespace testsupport
{
// A point in the trace log, so that a test reads only what came after it; 0 is its start.
size_t TraceMark();
// The trace log from the mark on, as far as it is written now.
std::string TraceTextSince(size_t mark);
// The whole lines of the trace log from the mark on.
std::vector<std::string> TraceLinesSince(size_t mark);
// The quoted strings of a trace line, in order, with the escapes of Wine's debug strings
// undone (\\ \" \n \r \t; \xNN and the like stay as written). L"text" counts as "text".
std::vector<std::string> QuotedStrings(const std::string& line);
} // namespace testsupport
