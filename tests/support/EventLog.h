#pragma once
#include <windows.h>

#include <string>
#include <vector>

// The event-log messages of the group's Wine session. Wine's event log only traces: each
// message is a "trace:eventlog:ReportEventW" line of the trace log, written by whichever
// process of the session reported it (a service under the control manager included).

namespace testsupport
{
// The messages (their one insertion string) since the trace mark, oldest first.
std::vector<std::string> EventMessages(size_t mark = 0);
// Waits up to dwTimeoutMs for a message equal to text at index nFrom or later of
// EventMessages(); returns its index, or -1.
int WaitForEventMessage(const std::string& text, size_t nFrom, DWORD dwTimeoutMs);
} // namespace testsupport
