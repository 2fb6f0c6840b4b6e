#pragma once
#include <windows.h>

#include <string>
#include <vector>

// What the test programs share: starting a program and reading what it left behind (exit
// code, output, registry, the Wine trace with the event-log messages, service states).

namespace testsupport
{
// The product's service name (string 100), also its display name and event source.
extern const char kServiceName[];
// The application identity's key below HKEY_CLASSES_ROOT\AppID.
extern const char kAppIdKey[];
// The interval setting's key below HKEY_LOCAL_MACHINE.
extern const char kParametersKey[];

// The folder of the test program, where the product and the demo component are built.
std::string BinDir();
std::string ProductExe();
std::string DemoDll();

struct ProcessResult
{
    bool bFinished = false; // false: still running at the limit, then killed
    DWORD dwExitCode = 0;
    std::string stdOut;
    std::string stdErr;
};

// Runs a command line with standard output and standard error captured, waiting at most
// dwTimeoutMs. extraEnv holds "NAME=value" entries added to (or replacing in) the environment.
ProcessResult RunProcess(const std::string& commandLine, DWORD dwTimeoutMs,
                         const std::vector<std::string>& extraEnv = {});
// The product with arguments, e.g. RunProduct("-RegServer").
ProcessResult RunProduct(const std::string& arguments, DWORD dwTimeoutMs = 60000,
                         const std::vector<std::string>& extraEnv = {});

// A process left running, with its standard output going to a pipe; ended in the destructor.
class RunningProcess
{
public:
    RunningProcess() = default;
    ~RunningProcess();
    bool Start(const std::string& commandLine);
    // Waits up to dwTimeoutMs until the output holds text; returns whether it does.
    bool WaitForOutput(const std::string& text, DWORD dwTimeoutMs);
    std::string Output();
    DWORD Pid() const { return m_pi.dwProcessId; }
    HANDLE Process() const { return m_pi.hProcess; }
    void Kill();

    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

private:
    static DWORD WINAPI ReaderThread(LPVOID pv);
    PROCESS_INFORMATION m_pi = {};
    HANDLE m_hRead = NULL;
    HANDLE m_hReader = NULL;
    CRITICAL_SECTION* m_pLock = nullptr;
    std::string m_output;
};

// The whole text of a file that others may still be writing (from byte nFrom on); empty when
// it cannot be read.
std::string ReadFileText(const std::string& path, size_t nFrom = 0);
// The group's Wine trace log (see in-prefix.sh), from byte nFrom on.
std::string TraceLogText(size_t nFrom = 0);

// Registry reading and writing; string values come back with their type.
bool KeyExists(HKEY hRoot, const std::string& path);
bool ReadValue(HKEY hRoot, const std::string& path, const std::string& name, DWORD* pdwType, std::string* pData);
bool ReadString(HKEY hRoot, const std::string& path, const std::string& name, std::string* pText);
bool ReadDword(HKEY hRoot, const std::string& path, const std::string& name, DWORD* pdwValue);
void WriteDword(HKEY hRoot, const std::string& path, const std::string& name, DWORD dwValue);
void WriteValue(HKEY hRoot, const std::string& path, const std::string& name, DWORD dwType, const void* pData,
                DWORD cbData);
void DeleteTree(HKEY hRoot, const std::string& path);

// The event-log messages (their one insertion string) written so far in this test group's
// Wine session, oldest first.
std::vector<std::string> EventMessages();
// Waits up to dwTimeoutMs for a message equal to text at index nFrom or later; returns its
// index, or -1.
int WaitForEventMessage(const std::string& text, size_t nFrom, DWORD dwTimeoutMs);

// Message boxes found in a relay trace of user32.MessageBoxA (text and caption). Wine writes a
// child's trace to the stderr it inherited from the session, the group's trace log, not to the
// pipe RunProcess gives it: read the trace log written during the run.
struct MessageBoxCall
{
    std::string text;
    std::string caption;
};
std::vector<MessageBoxCall> MessageBoxCalls(const std::string& relayTrace);
// The environment entries that make a child trace its MessageBoxA calls.
std::vector<std::string> RelayMessageBoxEnv();

// Service control manager.
bool QueryServiceStatusRecord(const std::string& name, SERVICE_STATUS* pStatus);
DWORD QueryServiceState(const std::string& name); // 0 when it cannot be queried
bool WaitForServiceState(const std::string& name, DWORD dwState, DWORD dwTimeoutMs);
DWORD StartServiceWithArgs(const std::string& name, const std::vector<std::string>& args); // Win32 error
DWORD ControlServiceCode(const std::string& name, DWORD dwControl);                           // Win32 error
// Stops the service if it runs and waits for it, then unregisters the product; for clean-up.
void UnregisterProduct();

void SleepMs(DWORD dwMs);
} // namespace testsupport
