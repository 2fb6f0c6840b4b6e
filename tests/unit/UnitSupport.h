#pragma once
#include <windows.h>

#include <string>
#include <vector>

// What the in-process test groups share: a host set up as the process entry sets it up, the
// process's own standard output, and the event-log calls in the group's Wine trace.

namespace unitsupport
{
// Initialises g_host from this test program's own resources (the product's string table,
// registry script and type library are linked in), as the process entry does.
void InitHost();

// Redirects the C runtime's standard output (descriptor 1, text mode as at start-up) to a
// temporary file until Finish, which returns every byte written, CR LF as written.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string Finish();

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

private:
    std::string m_path;
    int m_fdFile = -1;
    int m_fdSaved = -1;
};

// One message as the trace shows it: the source registration, the report's argument list as
// printed, the insertion string, and whether the source was deregistered before the next.
struct TracedEvent
{
    std::string source;     // RegisterEventSourceA's second argument, unquoted
    std::string reportArgs; // the text between the parentheses of the ReportEventA line
    std::string text;       // ReportEventW's string
    bool bDeregistered = false;
};

// Size of the group's trace log now, so that a test reads only what it caused.
size_t TraceMark();
// Event-log calls made by the calling thread since the mark, oldest first.
std::vector<TracedEvent> TracedEventsSince(size_t mark);

// Lines of a text file, without their line ends; empty when the file is missing.
std::vector<std::string> ReadLines(const std::string& path);
// A new path in the temporary folder; the file is not created.
std::string TempFilePath(const char* prefix);

// Removes a WM_QUIT waiting in the calling thread's queue, waiting at most dwTimeoutMs.
bool TakeQuitMessage(DWORD dwTimeoutMs);
} // namespace unitsupport
