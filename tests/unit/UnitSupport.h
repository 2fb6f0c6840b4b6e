#pragma once
#include <windows.h>

#include <string>

// What the in-process test groups share: a host set up as the process entry sets it up, and
// the process's own standard output.

namespace unitsupport
{
// Initialises g_host from this test program's own resources (the product's string table,
// registry script and type library are linked in), as the process entry does.
void InitHost();
// InitHost, then the host as its loop thread finds it before the loop starts: stand-alone
// messages, no gate, no timer armed, and the calling thread, with a message queue, as the loop
// thread.
void InitHostOnLoopThread();
// Waits at most dwTimeoutMs for a thread that runs the host's loop (or the service entry) to
// end; true when it ended by itself. One that did not (its stop was lost) is then ended as a
// stop without a gate ends it, and waited for once more, so the next test finds no loop.
bool JoinLoopThread(HANDLE hThread, DWORD dwTimeoutMs);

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
} // namespace unitsupport
