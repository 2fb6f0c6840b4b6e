/*
 * Starts a child with its standard output on a pipe and collects what it prints while the test
 * goes on. Start launches ReaderThread, which appends to m_output under m_lock; Output copies the
 * text under the same lock, and WaitForOutput polls that copy. Kill has to end the child first,
 * since that is what lets the reader finish.
 */
#include "RunningProcess.h"

namespace testsupport
{
RunningProcess::~RunningProcess()
{
    Kill();
}

DWORD WINAPI RunningProcess::ReaderThread(LPVOID pv)
{
    RunningProcess* self = static_cast<RunningProcess*>(pv);
    char buffer[4096];
    DWORD cbRead = 0;
    while (ReadFile(self->m_read.Get(), buffer, sizeof(buffer), &cbRead, NULL) && cbRead > 0)
    {
        CSlimLockExclusive lock(self->m_lock);
        self->m_output.append(buffer, cbRead);
    }
    return 0;
}

bool RunningProcess::Start(const std::string& commandLine)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, TRUE};
    CKernelHandle write;
    if (!CreatePipe(m_read.Put(), write.Put(), &sa, 0))
        return false;
    // The child is to inherit the write end only, so the read end is taken out of inheritance.
    SetHandleInformation(m_read.Get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write.Get();
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::string cmd = commandLine;
    if (!CreateProcessA(NULL, &cmd[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    m_process.Attach(pi.hProcess);
    m_reader.Attach(CreateThread(NULL, 0, ReaderThread, this, 0, NULL));
    return true;
}

std::string RunningProcess::Output()
{
    CSlimLockExclusive lock(m_lock);
    return m_output;
}

bool RunningProcess::WaitForOutput(const std::string& text, DWORD dwTimeoutMs)
{
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        if (Output().find(text) != std::string::npos)
            return true;
        // The subtraction is unsigned, so the elapsed time stays right when the tick count wraps
        // to 0.
        if (GetTickCount() - dwStart >= dwTimeoutMs)
            return false;
        Sleep(100);
    }
}

void RunningProcess::Kill()
{
    if (m_process.IsValid())
    {
        TerminateProcess(m_process.Get(), 999);
        WaitForSingleObject(m_process.Get(), 10000);
        m_process.Close();
    }
    // With the child's end of the pipe closed, ReadFile fails and the thread returns; m_read is
    // closed only after this wait.
    if (m_reader.IsValid())
    {
        WaitForSingleObject(m_reader.Get(), 10000);
        m_reader.Close();
    }
    m_read.Close();
}
} // namespace testsupport
