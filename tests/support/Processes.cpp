/*
 * Locates the programs under test and runs a command line as a child process with its output
 * captured. RunProcess gives the child the write ends of two pipes, drains the read ends on two
 * threads while it waits, and kills a child that outlasts the limit. RunProduct does the same with
 * a command line made by ProductCommand from the folder BinDir finds. The order around the start
 * matters: the pipes exist before the child, and the parent's write ends are closed before the
 * reading begins.
 */
#include "Processes.h"

#include <string.h>

#include "Expected.h"
#include "Holders.h"

namespace testsupport
{
namespace
{
// A process's standard output or error, read to its end on a thread of its own.
struct PipeReader
{
    HANDLE hRead;
    std::string* pText;
};

DWORD WINAPI ReadAll(LPVOID pv)
{
    PipeReader* pReader = static_cast<PipeReader*>(pv);
    char buffer[4096];
    DWORD cbRead = 0;
    // ReadFile fails once the last write end is closed and the pipe is empty, which is the normal
    // way out of this loop.
    while (ReadFile(pReader->hRead, buffer, sizeof(buffer), &cbRead, NULL) && cbRead > 0)
        pReader->pText->append(buffer, cbRead);
    return 0;
}

// A pipe whose write end the child inherits.
bool MakePipe(CKernelHandle* pRead, CKernelHandle* pWrite)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, TRUE};
    if (!CreatePipe(pRead->Put(), pWrite->Put(), &sa, 0))
        return false;
    // The security attributes made both ends inheritable, so the read end is taken back: it
    // belongs to the parent alone.
    SetHandleInformation(pRead->Get(), HANDLE_FLAG_INHERIT, 0);
    return true;
}

// The current environment with the entries of extraEnv added or replaced, as a block.
std::string EnvironmentBlock(const std::vector<std::string>& extraEnv)
{
    std::string block;
    LPCH pEnv = GetEnvironmentStringsA();
    // The block is a run of terminated strings closed by an empty one, so each step skips a string
    // and its terminator.
    for (LPCH p = pEnv; *p != '\0'; p += lstrlenA(p) + 1)
    {
        std::string entry(p);
        bool bReplaced = false;
        for (const std::string& extra : extraEnv)
        {
            size_t eq = extra.find('=');
            // Comparing up to and including the "=" keeps an extra "PATH=x" from replacing
            // "PATHEXT=...". Case is ignored, as Windows does for variable names.
            if (eq != std::string::npos && _strnicmp(entry.c_str(), extra.c_str(), eq + 1) == 0)
                bReplaced = true;
        }
        if (!bReplaced)
            block += entry + '\0';
    }
    FreeEnvironmentStringsA(pEnv);
    for (const std::string& extra : extraEnv)
        block += extra + '\0';
    // An empty string ends the block; without it CreateProcessA would read past the last entry.
    block += '\0';
    return block;
}
} // namespace

std::string EnvText(const char* pszName)
{
    char buffer[4096];
    DWORD cch = GetEnvironmentVariableA(pszName, buffer, sizeof(buffer));
    // When the buffer is too small the call returns the size it needs, so a value of 4096
    // characters or more comes back empty, just like one that is not set.
    return (cch > 0 && cch < sizeof(buffer)) ? std::string(buffer, cch) : std::string();
}

std::string BinDir()
{
    std::string dir = EnvText("TEST_BIN_DIR");
    if (!dir.empty())
        return dir;
    char path[MAX_PATH];
    DWORD cch = GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string self(path, cch);
    return self.substr(0, self.find_last_of("\\/"));
}

std::string ProductExe()
{
    return BinDir() + "\\" + expect::kExeName;
}

std::string DemoDll()
{
    return BinDir() + "\\DemoJob.dll";
}

std::string ProductCommand(const std::string& arguments)
{
    std::string cmd = "\"" + ProductExe() + "\"";
    if (!arguments.empty())
        cmd += " " + arguments;
    return cmd;
}

ProcessResult RunProcess(const std::string& commandLine, DWORD dwTimeoutMs, const std::vector<std::string>& extraEnv,
                         const char* pszDesktop)
{
    ProcessResult result;
    CKernelHandle outRead, outWrite, errRead, errWrite;
    if (!MakePipe(&outRead, &outWrite) || !MakePipe(&errRead, &errWrite))
        return result;

    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite.Get();
    si.hStdError = errWrite.Get();
    // lpDesktop takes a writable pointer, so the name is copied into a string that lives until the
    // process has been started. NULL lets the child use the parent's desktop.
    std::string desktop = pszDesktop != nullptr ? pszDesktop : "";
    si.lpDesktop = pszDesktop != nullptr ? &desktop[0] : NULL;
    PROCESS_INFORMATION pi = {};
    std::string env = EnvironmentBlock(extraEnv);
    // CreateProcessA wants a writable command line, hence the copy of the const parameter.
    std::string cmd = commandLine;
    BOOL bStarted = CreateProcessA(NULL, &cmd[0], NULL, NULL, TRUE, 0, &env[0], NULL, &si, &pi);
    // Only the child may hold the write ends, or the readers never see the end.
    outWrite.Close();
    errWrite.Close();
    if (!bStarted)
        return result;
    CKernelHandle process(pi.hProcess);
    CKernelHandle thread(pi.hThread);

    PipeReader outReader = {outRead.Get(), &result.stdOut};
    PipeReader errReader = {errRead.Get(), &result.stdErr};
    // Both readers must run before the wait below: a child that fills a pipe nobody empties would
    // block in its write and never end. One thread per pipe keeps a full error pipe from stalling
    // the output, and the reverse.
    CKernelHandle outThread(CreateThread(NULL, 0, ReadAll, &outReader, 0, NULL));
    CKernelHandle errThread(CreateThread(NULL, 0, ReadAll, &errReader, 0, NULL));
    result.bFinished = WaitForSingleObject(process.Get(), dwTimeoutMs) == WAIT_OBJECT_0;
    if (!result.bFinished)
    {
        TerminateProcess(process.Get(), 999);
        // Termination is only requested by the call above. Waiting lets the process really end, so
        // that the exit code read next is 999 and not the code for a process still active.
        WaitForSingleObject(process.Get(), 10000);
    }
    GetExitCodeProcess(process.Get(), &result.dwExitCode);
    // A grandchild may still hold the pipes; give the readers a bounded time.
    HANDLE hReaders[2] = {outThread.Get(), errThread.Get()};
    WaitForMultipleObjects(2, hReaders, TRUE, 10000);
    return result;
}

ProcessResult RunProduct(const std::string& arguments, DWORD dwTimeoutMs, const std::vector<std::string>& extraEnv)
{
    return RunProcess(ProductCommand(arguments), dwTimeoutMs, extraEnv);
}
} // namespace testsupport
