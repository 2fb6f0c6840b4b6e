#pragma once
#include <windows.h>

#include <string>

#include "Holders.h"
#include "platform/SlimLock.h"

namespace testsupport
{
// A process left running, with its standard output going to a pipe that a thread of this
// object reads; the process is ended in the destructor.
class RunningProcess
{
public:
    RunningProcess() = default;
    ~RunningProcess();
    bool Start(const std::string& commandLine);
    // Waits up to dwTimeoutMs until the output holds text; returns whether it does.
    bool WaitForOutput(const std::string& text, DWORD dwTimeoutMs);
    std::string Output();
    HANDLE Process() const { return m_process.Get(); }
    // Ends the process and waits (bounded) for the reader to see the end of the output.
    void Kill();

    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

private:
    static DWORD WINAPI ReaderThread(LPVOID pv);
    CKernelHandle m_process;
    CKernelHandle m_read;
    CKernelHandle m_reader;
    CSlimLock m_lock; // guards m_output
    std::string m_output;
};
} // namespace testsupport
