#include "ServiceFixture.h"

#include "demo/DemoJobSettings.h"
#include "support/TestSupport.h"

namespace servicetest
{
using namespace testsupport;

const char kNoTickMinutes[] = "30";
const char kStartMessagePrefix[] = "Service started with interval(minutes): ";
const char kServiceStopped[] = "Service stopped";
const char kBadServiceRequest[] = "Bad service request";
const char kCreateFailed[] = "Unable to create instance of NTSevice.NTServiceHandler";
const char kNoRunMethod[] = "Object NTSevice.NTServiceHandler does not support the Run() method";
const char kRunFailed[] = "Error calling Run() on NTService.NTServiceHandler";

namespace
{
const char kRunStartedEventName[] = "ServiceTestRunStarted";
const DWORD kStartLimitMs = 60000;
const DWORD kStopLimitMs = 90000;

typedef HRESULT(STDAPICALLTYPE* RegisterProc)();

HRESULT CallDemoRegistration(const char* pszExport)
{
    // The component refuses to register itself unless asked to on purpose.
    SetEnvironmentVariableA(DEMO_JOB_ALLOW_REGISTER_ENV, "1");
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    HMODULE hDll = LoadLibraryA(DemoDll().c_str());
    if (hDll != NULL)
    {
        RegisterProc pfn = reinterpret_cast<RegisterProc>(reinterpret_cast<void*>(GetProcAddress(hDll, pszExport)));
        hr = pfn != NULL ? pfn() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        FreeLibrary(hDll);
    }
    SetEnvironmentVariableA(DEMO_JOB_ALLOW_REGISTER_ENV, NULL);
    return hr;
}
} // namespace

std::string StartMessage(DWORD dwMinutes)
{
    return kStartMessagePrefix + std::to_string(dwMinutes);
}

ULONGLONG NowMs()
{
    return GetTickCount64();
}

void ExpectServiceStatus(const char* pszFile, int nLine, DWORD dwState)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "service status record");
    SERVICE_STATUS status = {};
    ASSERT_TRUE(QueryServiceStatusRecord(kServiceName, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), status.dwServiceType);
    EXPECT_EQ(dwState, status.dwCurrentState);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP), status.dwControlsAccepted);
    EXPECT_EQ(0u, status.dwWin32ExitCode);
    EXPECT_EQ(0u, status.dwServiceSpecificExitCode);
    EXPECT_EQ(0u, status.dwCheckPoint);
    EXPECT_EQ(0u, status.dwWaitHint);
}

void ProductTest::SetUp()
{
    char szTemp[MAX_PATH];
    GetTempPathA(MAX_PATH, szTemp);
    m_logFile = std::string(szTemp) + "ServiceTestJob.log";
    DeleteFileA(m_logFile.c_str());
    DeleteTree(HKEY_LOCAL_MACHINE, kParametersKey);
    DeleteTree(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY);
}

void ProductTest::TearDown()
{
    DWORD dwState = QueryServiceState(kServiceName);
    if (dwState != 0 && dwState != SERVICE_STOPPED)
    {
        // A job still under way finishes first; its longest delay in these tests is 30 s.
        ControlServiceCode(kServiceName, SERVICE_CONTROL_STOP);
        EXPECT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kStopLimitMs)) << "the service did not stop";
    }
    UnregisterProduct();
    if (m_bDemoRegistered)
    {
        EXPECT_EQ(S_OK, CallDemoRegistration("DllUnregisterServer"));
    }
    if (m_hRunStarted != NULL)
        CloseHandle(m_hRunStarted);
    DeleteTree(HKEY_LOCAL_MACHINE, kParametersKey);
    DeleteTree(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY);
    DeleteFileA(m_logFile.c_str());
}

void ProductTest::Install(const char* pszSwitch)
{
    ProcessResult result = RunProduct(pszSwitch);
    ASSERT_TRUE(result.bFinished) << pszSwitch << " did not end";
    ASSERT_EQ(0u, result.dwExitCode) << pszSwitch;
}

void ProductTest::SetIntervalSetting(DWORD dwMinutes)
{
    WriteDword(HKEY_LOCAL_MACHINE, kParametersKey, "Interval", dwMinutes);
}

void ProductTest::RegisterDemoJob()
{
    ASSERT_EQ(S_OK, CallDemoRegistration("DllRegisterServer")) << DemoDll();
    m_bDemoRegistered = true;
    WriteValue(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY, DEMO_JOB_LOG_FILE, REG_SZ, m_logFile.c_str(),
               static_cast<DWORD>(m_logFile.size() + 1));
}

void ProductTest::SetDemoDword(const char* pszName, DWORD dwValue)
{
    WriteDword(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY, pszName, dwValue);
}

HANDLE ProductTest::WatchRunStarts()
{
    if (m_hRunStarted == NULL)
    {
        m_hRunStarted = CreateEventA(NULL, FALSE, FALSE, kRunStartedEventName);
        WriteValue(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY, DEMO_JOB_STARTED_EVENT, REG_SZ,
                   kRunStartedEventName, sizeof(kRunStartedEventName));
    }
    return m_hRunStarted;
}

std::vector<std::string> ProductTest::DemoLogLines()
{
    std::vector<std::string> lines;
    std::string text = testsupport::ReadFileText(m_logFile);
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break; // a line still being written
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

void ProductTest::StartService(const std::vector<std::string>& args)
{
    m_nFirstMessage = EventMessages().size();
    ASSERT_EQ(0u, StartServiceWithArgs(kServiceName, args));
    ULONGLONG start = NowMs();
    for (;;)
    {
        DWORD dwState = QueryServiceState(kServiceName);
        if (dwState == SERVICE_RUNNING)
            break;
        ASSERT_TRUE(dwState == SERVICE_START_PENDING || dwState == SERVICE_STOPPED) << "state " << dwState;
        ASSERT_LT(NowMs() - start, kStartLimitMs) << "the service did not reach running";
        Sleep(10);
    }
    EXPECT_SERVICE_STATUS(SERVICE_RUNNING);
    // Reported running: the start message has to be out already. This sees a message that
    // comes late; a plain swap of the two calls is over too fast to see from another process.
    std::vector<std::string> messages = MessagesSinceStart();
    bool bStartLogged = false;
    for (const std::string& message : messages)
        bStartLogged = bStartLogged || message.compare(0, strlen(kStartMessagePrefix), kStartMessagePrefix) == 0;
    ASSERT_TRUE(bStartLogged) << "running was reported before the start message";
}

std::vector<std::string> ProductTest::MessagesSinceStart()
{
    std::vector<std::string> messages = EventMessages();
    if (messages.size() <= m_nFirstMessage)
        return std::vector<std::string>();
    return std::vector<std::string>(messages.begin() + m_nFirstMessage, messages.end());
}

int ProductTest::WaitForMessage(const std::string& text, DWORD dwTimeoutMs)
{
    int nIndex = WaitForEventMessage(text, m_nFirstMessage, dwTimeoutMs);
    return nIndex < 0 ? -1 : nIndex - static_cast<int>(m_nFirstMessage);
}

HANDLE ProductTest::OpenJobGate()
{
    // The loop creates the gate right after it has reported running.
    ULONGLONG start = NowMs();
    HANDLE hGate = NULL;
    while (hGate == NULL && NowMs() - start < 20000)
    {
        hGate = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "ObjectRunning");
        if (hGate == NULL)
            Sleep(20);
    }
    return hGate;
}

DWORD ProductTest::ServicePid()
{
    DWORD dwPid = 0;
    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (hManager == NULL)
        return 0;
    SC_HANDLE hService = OpenServiceA(hManager, kServiceName, SERVICE_QUERY_STATUS);
    if (hService != NULL)
    {
        SERVICE_STATUS_PROCESS status = {};
        DWORD cbNeeded = 0;
        if (QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                                 &cbNeeded))
            dwPid = status.dwProcessId;
        CloseServiceHandle(hService);
    }
    CloseServiceHandle(hManager);
    return dwPid;
}
} // namespace servicetest
