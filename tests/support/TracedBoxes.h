#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "Processes.h"

// A program run with its MessageBoxA calls traced. Wine writes a child's relay trace to the
// unix stderr it inherited from the session, the group's trace log, not to the pipe the child
// was given, so the calls are read from the log written during the run.

namespace testsupport
{
struct MessageBoxCall
{
    std::string text;
    std::string caption;
};

struct TracedRun
{
    ProcessResult result;
    bool bTraced = false; // the relay trace was on at all
    std::vector<MessageBoxCall> boxes;
};

// pszDesktop, when given, is the "station\desktop" the program starts in.
TracedRun RunWithBoxes(const std::string& commandLine, DWORD dwTimeoutMs, const char* pszDesktop = nullptr);
} // namespace testsupport
