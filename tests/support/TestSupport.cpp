/*
 * Runs programs for the tests and reads back what they leave: output, registry values, trace log
 * lines and service states. RunProcess waits for a child and returns its captured output, while
 * RunningProcess leaves it running and gathers output on a thread under a lock. Event messages and
 * message boxes are not captured directly but parsed out of Wine trace text, the former from the
 * log that TEST_TRACE_LOG names. The waiting functions poll until a condition holds or their time
 * is up.
 */
#include "TestSupport.h"

#include <stdio.h>
#include <stdlib.h>

namespace testsupport
{
const char kServiceName[] = "Marl Orvanta Generate Self Billed Invoice Service";
const char kAppIdKey[] = "AppID\\{E48A537A-684D-41A2-8D8A-445D3FBEA10A}";
// The key carries the short name that the executable also has, not kServiceName.
const char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\TovrinGenerateSBInvSVC\\Parameters";

namespace
{
// Returns an empty string for a variable that is unset, empty or too long. When the buffer is too
// small the call returns the size needed, so 4095 characters still fit, while a value of 4096
// gives 4097 and counts as unset.
std::string EnvText(const char* name)
{
    char buffer[4096];
    DWORD cch = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
    return (cch > 0 && cch < sizeof(buffer)) ? std::string(buffer, cch) : std::string();
}

// The current environment with the entries of extraEnv added or replaced, as a block.
std::string EnvironmentBlock(const std::vector<std::string>& extraEnv)
{
    std::string block;
    LPCH pEnv = GetEnvironmentStringsA();
    // The block is a run of zero-terminated strings closed by an empty one, so each step skips one
    // string and its zero.
    for (LPCH p = pEnv; *p != '\0'; p += lstrlenA(p) + 1)
    {
        std::string entry(p);
        bool bReplaced = false;
        for (const std::string& extra : extraEnv)
        {
            size_t eq = extra.find('=');
            // Comparing eq + 1 characters includes the equals sign, so an extra of PATH=x replaces
            // Path=y but leaves PATHEXT=z alone. Case is ignored, as Windows does for variable
            // names.
            if (eq != std::string::npos && _strnicmp(entry.c_str(), extra.c_str(), eq + 1) == 0)
                bReplaced = true;
        }
        if (!bReplaced)
            block += entry + '\0';
    }
    FreeEnvironmentStringsA(pEnv);
    for (const std::string& extra : extraEnv)
        block += extra + '\0';
    // The second zero in a row ends the block; without it CreateProcessA would read on past the
    // end.
    block += '\0';
    return block;
}

// What one ReadAll thread works on; it owns neither the handle nor the string.
struct PipeReader
{
    HANDLE hRead;
    std::string* pText;
};

// Reads until every write end of the pipe is closed, when ReadFile fails. Standard output and
// standard error each have their own thread and string, so no lock is needed between them.
DWORD WINAPI ReadAll(LPVOID pv)
{
    PipeReader* pReader = static_cast<PipeReader*>(pv);
    char buffer[4096];
    DWORD cbRead = 0;
    while (ReadFile(pReader->hRead, buffer, sizeof(buffer), &cbRead, NULL) && cbRead > 0)
        pReader->pText->append(buffer, cbRead);
    return 0;
}

// Makes a pipe whose write end a child can inherit. Both ends start inheritable through sa, and
// the read end is then taken out, so that the child does not hold a reader of its own output.
bool MakePipe(HANDLE* phRead, HANDLE* phWrite)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, TRUE};
    if (!CreatePipe(phRead, phWrite, &sa, 0))
        return false;
    SetHandleInformation(*phRead, HANDLE_FLAG_INHERIT, 0);
    return true;
}
} // namespace

std::string BinDir()
{
    // TEST_BIN_DIR takes precedence over the folder of the running test program.
    std::string dir = EnvText("TEST_BIN_DIR");
    if (!dir.empty())
        return dir;
    char path[MAX_PATH];
    DWORD cch = GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string self(path, cch);
    // Cuts at the last separator and drops it: C:\out\tests.exe gives C:\out, to which the callers
    // add a backslash and a name.
    return self.substr(0, self.find_last_of("\\/"));
}

std::string ProductExe()
{
    return BinDir() + "\\TovrinGenerateSBInvSVC.EXE";
}

std::string DemoDll()
{
    return BinDir() + "\\DemoJob.dll";
}

// The result keeps its defaults, bFinished false and exit code 0, when the pipes or the process
// cannot be made, so a failed start differs from a time-out only in the exit code.
ProcessResult RunProcess(const std::string& commandLine, DWORD dwTimeoutMs, const std::vector<std::string>& extraEnv)
{
    ProcessResult result;
    HANDLE hOutRead = NULL, hOutWrite = NULL, hErrRead = NULL, hErrWrite = NULL;
    if (!MakePipe(&hOutRead, &hOutWrite) || !MakePipe(&hErrRead, &hErrWrite))
        return result;

    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hOutWrite;
    si.hStdError = hErrWrite;
    PROCESS_INFORMATION pi = {};
    std::string env = EnvironmentBlock(extraEnv);
    // CreateProcessA takes a writable buffer for the command line, hence the copy.
    std::string cmd = commandLine;
    BOOL bStarted = CreateProcessA(NULL, &cmd[0], NULL, NULL, TRUE, 0, env.empty() ? NULL : &env[0], NULL, &si, &pi);
    // The parent's own write ends must go before reading starts; while they are open the readers
    // would never see the end of the output.
    CloseHandle(hOutWrite);
    CloseHandle(hErrWrite);
    if (!bStarted)
    {
        CloseHandle(hOutRead);
        CloseHandle(hErrRead);
        return result;
    }

    PipeReader outReader = {hOutRead, &result.stdOut};
    PipeReader errReader = {hErrRead, &result.stdErr};
    // Both pipes are drained while the child runs. A child that fills a pipe nobody reads blocks
    // in its write and would never exit, and reading the two in turn could block the same way.
    HANDLE hThreads[2] = {CreateThread(NULL, 0, ReadAll, &outReader, 0, NULL),
                          CreateThread(NULL, 0, ReadAll, &errReader, 0, NULL)};
    result.bFinished = WaitForSingleObject(pi.hProcess, dwTimeoutMs) == WAIT_OBJECT_0;
    if (!result.bFinished)
    {
        // 999 then shows up as dwExitCode. Termination is asynchronous, so the wait comes before
        // the exit code is read.
        TerminateProcess(pi.hProcess, 999);
        WaitForSingleObject(pi.hProcess, 10000);
    }
    GetExitCodeProcess(pi.hProcess, &result.dwExitCode);
    // A grandchild may still hold the pipes; give the readers a bounded time.
    WaitForMultipleObjects(2, hThreads, TRUE, 10000);
    for (HANDLE h : hThreads)
        CloseHandle(h);
    CloseHandle(hOutRead);
    CloseHandle(hErrRead);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

ProcessResult RunProduct(const std::string& arguments, DWORD dwTimeoutMs, const std::vector<std::string>& extraEnv)
{
    // The quotes keep a folder with spaces in one piece: the result reads "C:\my
    // tests\TovrinGenerateSBInvSVC.EXE" -RegServer.
    std::string cmd = "\"" + ProductExe() + "\"";
    if (!arguments.empty())
        cmd += " " + arguments;
    return RunProcess(cmd, dwTimeoutMs, extraEnv);
}

RunningProcess::~RunningProcess()
{
    // The reader enters m_pLock, so Kill, which waits for the reader, comes before the lock is
    // deleted.
    Kill();
    if (m_pLock != nullptr)
    {
        DeleteCriticalSection(m_pLock);
        delete m_pLock;
    }
}

DWORD WINAPI RunningProcess::ReaderThread(LPVOID pv)
{
    RunningProcess* self = static_cast<RunningProcess*>(pv);
    char buffer[4096];
    DWORD cbRead = 0;
    while (ReadFile(self->m_hRead, buffer, sizeof(buffer), &cbRead, NULL) && cbRead > 0)
    {
        // Held for the append only, not for the blocking ReadFile, so that Output can copy the
        // text while the child is silent.
        EnterCriticalSection(self->m_pLock);
        self->m_output.append(buffer, cbRead);
        LeaveCriticalSection(self->m_pLock);
    }
    return 0;
}

bool RunningProcess::Start(const std::string& commandLine)
{
    HANDLE hWrite = NULL;
    if (!MakePipe(&m_hRead, &hWrite))
        return false;
    // The lock has to exist before the reader thread is created, since the thread uses it from its
    // first block on.
    m_pLock = new CRITICAL_SECTION;
    InitializeCriticalSection(m_pLock);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string cmd = commandLine;
    BOOL bStarted = CreateProcessA(NULL, &cmd[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &m_pi);
    // After this only the child's side holds the write end, so the reader sees the end of the
    // output when that side closes.
    CloseHandle(hWrite);
    // The read end and the lock remain after a failed start and are released by the destructor.
    if (!bStarted)
        return false;
    m_hReader = CreateThread(NULL, 0, ReaderThread, this, 0, NULL);
    return true;
}

std::string RunningProcess::Output()
{
    // There is no lock until Start has made its pipe, and no output either.
    if (m_pLock == nullptr)
        return std::string();
    EnterCriticalSection(m_pLock);
    std::string copy = m_output;
    LeaveCriticalSection(m_pLock);
    return copy;
}

// Searches everything printed since the start, so text that arrives in two reads is still found
// and text printed before the call matches at once. The process ending does not cut the wait
// short.
bool RunningProcess::WaitForOutput(const std::string& text, DWORD dwTimeoutMs)
{
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        if (Output().find(text) != std::string::npos)
            return true;
        // Unsigned subtraction gives the right elapsed time across a wrap: from 0xFFFFFFF0 to 0x10
        // is 32 ms.
        if (GetTickCount() - dwStart >= dwTimeoutMs)
            return false;
        Sleep(100);
    }
}

// Can be called again, because each handle is cleared once closed. The order matters: ending the
// process closes its end of the pipe, which lets the reader leave ReadFile, and only then is the
// read end closed. The collected output stays available through Output.
void RunningProcess::Kill()
{
    if (m_pi.hProcess != NULL)
    {
        TerminateProcess(m_pi.hProcess, 999);
        WaitForSingleObject(m_pi.hProcess, 10000);
        CloseHandle(m_pi.hProcess);
        CloseHandle(m_pi.hThread);
        // Process() and Pid() give NULL and 0 from here on.
        m_pi = PROCESS_INFORMATION();
    }
    if (m_hReader != NULL)
    {
        WaitForSingleObject(m_hReader, 10000);
        CloseHandle(m_hReader);
        m_hReader = NULL;
    }
    if (m_hRead != NULL)
    {
        CloseHandle(m_hRead);
        m_hRead = NULL;
    }
}

bool KeyExists(HKEY hRoot, const std::string& path)
{
    HKEY hKey = NULL;
    // A key that exists but cannot be opened for reading also counts as missing.
    if (RegOpenKeyExA(hRoot, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

// Returns the raw bytes of a value of whatever type; an empty name means the key's default value.
// Either out pointer may be null, and neither is written on failure.
bool ReadValue(HKEY hRoot, const std::string& path, const std::string& name, DWORD* pdwType, std::string* pData)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExA(hRoot, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    DWORD cb = 0;
    DWORD dwType = 0;
    // With no data buffer this call only reports type and size. An empty value is then complete,
    // and the second call is skipped.
    LONG lRes = RegQueryValueExA(hKey, name.empty() ? NULL : name.c_str(), NULL, &dwType, NULL, &cb);
    std::string data(cb, '\0');
    if (lRes == ERROR_SUCCESS && cb > 0)
        lRes = RegQueryValueExA(hKey, name.empty() ? NULL : name.c_str(), NULL, &dwType,
                                reinterpret_cast<BYTE*>(&data[0]), &cb);
    RegCloseKey(hKey);
    if (lRes != ERROR_SUCCESS)
        return false;
    // The second call sets cb to the bytes it really stored, which may be fewer than the first one
    // announced.
    data.resize(cb);
    if (pdwType != nullptr)
        *pdwType = dwType;
    if (pData != nullptr)
        *pData = data;
    return true;
}

bool ReadString(HKEY hRoot, const std::string& path, const std::string& name, std::string* pText)
{
    DWORD dwType = 0;
    std::string data;
    // Only REG_SZ passes; a REG_EXPAND_SZ value gives false, as a missing one does.
    if (!ReadValue(hRoot, path, name, &dwType, &data) || dwType != REG_SZ)
        return false;
    // The data carries its terminating zero.
    if (!data.empty() && data.back() == '\0')
        data.pop_back();
    *pText = data;
    return true;
}

bool ReadDword(HKEY hRoot, const std::string& path, const std::string& name, DWORD* pdwValue)
{
    DWORD dwType = 0;
    std::string data;
    // The size check keeps the copy of 4 bytes within the data, since the registry does not tie
    // the length to the type.
    if (!ReadValue(hRoot, path, name, &dwType, &data) || dwType != REG_DWORD || data.size() != 4)
        return false;
    memcpy(pdwValue, data.data(), 4);
    return true;
}

// Creates the key, with missing parents, when it is not there. Failures are not reported, so a
// test that depends on the value has to read it back. For string types cbData has to count the
// terminating zero.
void WriteValue(HKEY hRoot, const std::string& path, const std::string& name, DWORD dwType, const void* pData,
                DWORD cbData)
{
    HKEY hKey = NULL;
    if (RegCreateKeyExA(hRoot, path.c_str(), 0, NULL, 0, KEY_WRITE, NULL, &hKey, NULL) != ERROR_SUCCESS)
        return;
    RegSetValueExA(hKey, name.c_str(), 0, dwType, static_cast<const BYTE*>(pData), cbData);
    RegCloseKey(hKey);
}

void WriteDword(HKEY hRoot, const std::string& path, const std::string& name, DWORD dwValue)
{
    WriteValue(hRoot, path, name, REG_DWORD, &dwValue, sizeof(dwValue));
}

// Neither result is looked at, so a tree that was never there is no error for the caller.
void DeleteTree(HKEY hRoot, const std::string& path)
{
    RegDeleteTreeA(hRoot, path.c_str());
    RegDeleteKeyA(hRoot, path.c_str());
}

std::string ReadFileText(const std::string& path, size_t nFrom)
{
    std::string text;
    // Sharing read, write and delete lets the open succeed while another process has the file open
    // for writing.
    HANDLE hFile = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, OPEN_EXISTING, 0, NULL);
    if (hFile == INVALID_HANDLE_VALUE)
        return text;
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(nFrom);
    // A position past the end is allowed; the first read then returns 0 bytes and the text stays
    // empty.
    if (SetFilePointerEx(hFile, pos, NULL, FILE_BEGIN))
    {
        char buffer[65536];
        DWORD cbRead = 0;
        while (ReadFile(hFile, buffer, sizeof(buffer), &cbRead, NULL) && cbRead > 0)
            text.append(buffer, cbRead);
    }
    CloseHandle(hFile);
    return text;
}

std::string TraceLogText(size_t nFrom)
{
    std::string path = EnvText("TEST_TRACE_LOG");
    // Without TEST_TRACE_LOG there is no text, so EventMessages finds nothing and
    // WaitForEventMessage runs to its limit.
    return path.empty() ? std::string() : ReadFileText(path, nFrom);
}

std::vector<std::string> EventMessages()
{
    std::vector<std::string> messages;
    // The log is read from its start each time, so a message keeps its index from call to call as
    // the log grows. WaitForEventMessage relies on that for nFrom.
    std::string text = TraceLogText();

    // Lines like: 0114:trace:eventlog:ReportEventW L"the message text"
    static const char kMarker[] = ":trace:eventlog:ReportEventW L\"";
    size_t pos = 0;
    while ((pos = text.find(kMarker, pos)) != std::string::npos)
    {
        // Minus 1 for the terminating zero, which sizeof counts but the log does not contain.
        pos += sizeof(kMarker) - 1;
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // The carriage return goes first, because the closing quote is only last once it is gone:
        // a line ending in Started" and a return gives Started.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line.back() == '"')
            line.pop_back();
        messages.push_back(line);
    }
    return messages;
}

// Pass the number of messages seen before an action as nFrom to match only later ones: with 3
// already logged, nFrom 3 skips indexes 0 to 2. The whole message has to match, not a part of it.
int WaitForEventMessage(const std::string& text, size_t nFrom, DWORD dwTimeoutMs)
{
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        // A last line caught half written does not match yet, and the next round reads it again in
        // full.
        std::vector<std::string> messages = EventMessages();
        for (size_t i = nFrom; i < messages.size(); ++i)
        {
            if (messages[i] == text)
                return static_cast<int>(i);
        }
        if (GetTickCount() - dwStart >= dwTimeoutMs)
            return -1;
        Sleep(200);
    }
}

std::vector<MessageBoxCall> MessageBoxCalls(const std::string& relayTrace)
{
    // Lines like: 0024:Call user32.MessageBoxA(00000000,0040a000 "text",0040b000 "caption",00000000) ret=...
    std::vector<MessageBoxCall> calls;
    static const char kMarker[] = "Call user32.MessageBoxA(";
    size_t pos = 0;
    while ((pos = relayTrace.find(kMarker, pos)) != std::string::npos)
    {
        pos += sizeof(kMarker) - 1;
        // The search for quotes stays within this line, so a call with too few strings cannot take
        // one from the next.
        size_t end = relayTrace.find('\n', pos);
        std::string line = relayTrace.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        std::vector<std::string> quoted;
        for (size_t q = line.find('"'); q != std::string::npos && quoted.size() < 2; q = line.find('"', q))
        {
            std::string s;
            size_t i = q + 1;
            for (; i < line.size() && line[i] != '"'; ++i)
            {
                // A backslash is dropped and the character after it kept, so an escaped quote
                // becomes part of the text instead of ending it.
                if (line[i] == '\\' && i + 1 < line.size())
                    ++i;
                s += line[i];
            }
            quoted.push_back(s);
            // Continues after the closing quote; otherwise that quote would be taken for the start
            // of the caption.
            q = i + 1;
        }
        // A null text or caption is traced as a bare number without quotes, and such a call is
        // left out.
        if (quoted.size() == 2)
            calls.push_back({quoted[0], quoted[1]});
    }
    return calls;
}

std::vector<std::string> RelayMessageBoxEnv()
{
    // Wine applies the entries in order: all channels off, then relay on. The eventlog channel is
    // off too, so EventMessages gets no lines from such a child.
    return {"WINEDEBUG=-all,+relay"};
}

bool QueryServiceStatusRecord(const std::string& name, SERVICE_STATUS* pStatus)
{
    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (hManager == NULL)
        return false;
    SC_HANDLE hService = OpenServiceA(hManager, name.c_str(), SERVICE_QUERY_STATUS);
    // The null check comes first, so the status is asked for only when the service could be
    // opened.
    bool bQueried = hService != NULL && QueryServiceStatus(hService, pStatus);
    if (hService != NULL)
        CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    return bQueried;
}

DWORD QueryServiceState(const std::string& name)
{
    SERVICE_STATUS status = {};
    // No service state has the value 0, as SERVICE_STOPPED is 1, so 0 can mean a failed query.
    return QueryServiceStatusRecord(name, &status) ? status.dwCurrentState : 0;
}

bool WaitForServiceState(const std::string& name, DWORD dwState, DWORD dwTimeoutMs)
{
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        if (QueryServiceState(name) == dwState)
            return true;
        if (GetTickCount() - dwStart >= dwTimeoutMs)
            return false;
        Sleep(100);
    }
}

DWORD StartServiceWithArgs(const std::string& name, const std::vector<std::string>& args)
{
    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (hManager == NULL)
        return GetLastError();
    SC_HANDLE hService = OpenServiceA(hManager, name.c_str(), SERVICE_START);
    DWORD dwError = ERROR_SUCCESS;
    if (hService == NULL)
    {
        // Taken at once, before closing the manager handle could change the last error.
        dwError = GetLastError();
    }
    else
    {
        // Points into the strings of args, which must stay unchanged until StartServiceA returns.
        std::vector<LPCSTR> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        if (!StartServiceA(hService, static_cast<DWORD>(argv.size()), argv.empty() ? NULL : argv.data()))
            dwError = GetLastError();
        CloseServiceHandle(hService);
    }
    CloseServiceHandle(hManager);
    return dwError;
}

DWORD ControlServiceCode(const std::string& name, DWORD dwControl)
{
    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (hManager == NULL)
        return GetLastError();
    // Asks for the rights of all these control kinds at once, so dwControl need not be sorted by
    // the right it requires.
    SC_HANDLE hService =
        OpenServiceA(hManager, name.c_str(), SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                                                 SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS);
    DWORD dwError = ERROR_SUCCESS;
    if (hService == NULL)
    {
        dwError = GetLastError();
    }
    else
    {
        SERVICE_STATUS status = {};
        if (!ControlService(hService, dwControl, &status))
            dwError = GetLastError();
        CloseServiceHandle(hService);
    }
    CloseServiceHandle(hManager);
    return dwError;
}

void UnregisterProduct()
{
    // Skips the stop for a service that is not registered (0) or already stopped.
    if (QueryServiceState(kServiceName) != 0 && QueryServiceState(kServiceName) != SERVICE_STOPPED)
    {
        ControlServiceCode(kServiceName, SERVICE_CONTROL_STOP);
        WaitForServiceState(kServiceName, SERVICE_STOPPED, 30000);
    }
    // Runs even when the stop failed or timed out, and its result is ignored, so clean-up can be
    // called in any state.
    RunProduct("-UnregServer", 60000);
}

void SleepMs(DWORD dwMs)
{
    Sleep(dwMs);
}
} // namespace testsupport
