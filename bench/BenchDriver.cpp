// Measures the real service against two minimal ones under the same control manager: the bare
// yardstick, and the one that also does the COM set-up and the event-log messages that every
// service of this kind must do. The targets are against the second; the first shows what that
// set-up costs here. Also times the tick in process against the bare COM calls it is made of.
// Prints figures; judges nothing. The idle figures (CPU, context switches, memory) are read on
// the Linux side by idle_stats.py, which this program hands the idle window to through "SAMPLE"
// lines.
//
// Usage: bench_driver.exe [ACK_DIR [IDLE_SECONDS [BEFORE_EXE]]]
//        bench_driver.exe --tick-only
//   ACK_DIR       folder where the sampler drops "<tag>.done" once it has sampled; without it
//                 the idle window is waited out unsampled.
//   IDLE_SECONDS  length of the idle window, 120 by default.
//   BEFORE_EXE    the service's exe of another build (the one before a change), under a name of
//                 its own: measured beside this build's in every round and in the idle window.
//   --tick-only   only the tick in process, for a driver built with another build's code.
#include <windows.h>
#include <oleauto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TickHost.h"
#include "demo/DemoJobSettings.h"
#include "job/JobStatus.h"
#include "service/ServiceHost.h"
#include "support/DemoJobRegistration.h"
#include "support/Expected.h"
#include "support/Processes.h"
#include "support/ServiceControl.h"

namespace
{
using testsupport::BinDir;

const char kMinimalService[] = "BenchMinimalService";
const char kMinimalExe[] = "bench_minimal_service.exe";
const char kComMinimalService[] = "BenchComMinimalService";
const char kComMinimalExe[] = "bench_com_minimal_service.exe";
const char kBeforeService[] = "BenchBeforeService";
// Long enough that no tick falls into any window measured here.
const char kNoTickMinutes[] = "30";
const int kStartStopRounds = 8;
// How long the three services run side by side in each round before their memory is read.
const DWORD kRoundSettleMs = 2000;
const int kTickRounds = 25;
const int kTickCallsPerBlock = 50;
const DWORD kStateLimitMs = 30000;
const DWORD kAckLimitMs = 60000;
const WCHAR kJobProgId[] = L"" DEMO_JOB_PROGID;
const WCHAR kJobArgument[] = L"GenerateSBI";

double NowMs()
{
    static LARGE_INTEGER s_frequency = {};
    if (s_frequency.QuadPart == 0)
        QueryPerformanceFrequency(&s_frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(s_frequency.QuadPart);
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double Least(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

void Fail(const char* pszWhat, DWORD dwCode)
{
    printf("bench: %s failed (%lu)\n", pszWhat, static_cast<unsigned long>(dwCode));
    fflush(stdout);
    exit(1);
}

// Runs the product with a registration switch; its exit code, or ERROR_TIMEOUT when it did not end.
DWORD RunProductSwitch(const char* pszSwitch)
{
    testsupport::ProcessResult result = testsupport::RunProduct(pszSwitch, 120000);
    return result.bFinished ? result.dwExitCode : static_cast<DWORD>(ERROR_TIMEOUT);
}

// One service under the control manager, with the handles kept open so that polling its state
// costs one call.
class BenchService
{
public:
    explicit BenchService(const char* pszName) : m_pszName(pszName)
    {
        DWORD dwError =
            testsupport::OpenServiceByName(pszName, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS, &m_opened);
        if (dwError != ERROR_SUCCESS)
            Fail(pszName, dwError);
    }

    SERVICE_STATUS_PROCESS Status()
    {
        SERVICE_STATUS_PROCESS status = {};
        DWORD cbNeeded = 0;
        QueryServiceStatusEx(m_opened.service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                             sizeof(status), &cbNeeded);
        return status;
    }

    // Milliseconds from the start request until running is reported.
    double Start(const char* pszArgument)
    {
        LPCSTR argv[1] = {pszArgument};
        double start = NowMs();
        if (!StartServiceA(m_opened.service.Get(), pszArgument != NULL ? 1 : 0, pszArgument != NULL ? argv : NULL))
            Fail(m_pszName, GetLastError());
        return WaitFor(SERVICE_RUNNING, start);
    }

    // Milliseconds from the stop request until stopped is reported; then waits for the process
    // to be gone, so the next start finds none.
    double Stop()
    {
        HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, Status().dwProcessId);
        SERVICE_STATUS status = {};
        double start = NowMs();
        if (!ControlService(m_opened.service.Get(), SERVICE_CONTROL_STOP, &status))
            Fail(m_pszName, GetLastError());
        double ms = WaitFor(SERVICE_STOPPED, start);
        if (hProcess != NULL)
        {
            WaitForSingleObject(hProcess, kStateLimitMs);
            CloseHandle(hProcess);
        }
        return ms;
    }

    BenchService(const BenchService&) = delete;
    BenchService& operator=(const BenchService&) = delete;

private:
    double WaitFor(DWORD dwState, double start)
    {
        // Polled without sleeping: a sleep would round every figure up to the timer's tick.
        SERVICE_STATUS_PROCESS status = Status();
        while (status.dwCurrentState != dwState)
        {
            // A service that stops on its way to running failed its set-up.
            if (dwState == SERVICE_RUNNING && status.dwCurrentState == SERVICE_STOPPED)
                Fail(m_pszName, status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                                    ? status.dwServiceSpecificExitCode
                                    : status.dwWin32ExitCode);
            if (NowMs() - start > kStateLimitMs)
                Fail(m_pszName, ERROR_TIMEOUT);
            Sleep(0);
            status = Status();
        }
        return NowMs() - start;
    }

    const char* m_pszName;
    testsupport::OpenedService m_opened;
};

void InstallYardstick(const char* pszName, const char* pszExe)
{
    DWORD dwError = testsupport::CreateOtherService(pszName, pszName, "\"" + BinDir() + "\\" + pszExe + "\"");
    if (dwError != ERROR_SUCCESS)
        Fail((std::string("installing ") + pszName).c_str(), dwError);
}

double Ratio(double value, double yardstick)
{
    return yardstick > 0.0 ? value / yardstick : 0.0;
}

// The same columns as idle_stats.py prints: the service, each yardstick and the ratio to it.
void PrintRow(const std::string& what, double service, double bare, double com, const char* pszTarget)
{
    printf("  %-40s %10.2f %10.2f %7.3f %10.2f %7.3f   %s\n", what.c_str(), service, bare, Ratio(service, bare), com,
           Ratio(service, com), pszTarget);
}

// The services measured: this build's, the one of the build before when there is one, then the
// bare yardstick and the one with the COM set-up.
struct Measured
{
    const char* pszService;
    const char* pszExe;
    const char* pszLabel; // in front of each row of a service under test
};

std::vector<Measured> g_measured;

void Sample(const std::string& ackDir, const char* pszTag);

void PrintHeader(const char* pszTitle)
{
    printf("\n%s\n  %-40s %10s %10s %7s %10s %7s   %s\n", pszTitle, "", "service", "bare", "x bare", "with COM",
           "x COM", "target (x COM)");
}

// Hands a moment to the sampler (the memory of a round, the idle window's edges) and waits until
// it has read its figures.
void Sample(const std::string& ackDir, const char* pszTag)
{
    printf("SAMPLE %s", pszTag);
    for (const Measured& measured : g_measured)
        printf(" %s", measured.pszExe);
    printf("\n");
    fflush(stdout);
    if (ackDir.empty())
        return;
    std::string done = ackDir + "\\" + pszTag + ".done";
    double start = NowMs();
    while (GetFileAttributesA(done.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        if (NowMs() - start > kAckLimitMs)
            Fail("waiting for the sampler", ERROR_TIMEOUT);
        Sleep(100);
    }
}

void MeasureStartAndStop(const std::string& ackDir)
{
    const size_t nServices = g_measured.size();
    const size_t nUnderTest = nServices - 2;
    std::vector<std::unique_ptr<BenchService>> services;
    for (const Measured& measured : g_measured)
        services.emplace_back(new BenchService(measured.pszService));
    std::vector<std::vector<double>> startMs(nServices), stopMs(nServices);
    for (int round = 0; round < kStartStopRounds; ++round)
    {
        // Rotating which goes first evens out whatever the first start or stop of a round pays.
        for (size_t turn = 0; turn < nServices; ++turn)
        {
            size_t which = (static_cast<size_t>(round) + turn) % nServices;
            startMs[which].push_back(services[which]->Start(which < nUnderTest ? kNoTickMinutes : NULL));
        }
        // The memory of each, side by side, once start-up has settled.
        Sleep(kRoundSettleMs);
        Sample(ackDir, ("rss-" + std::to_string(round)).c_str());
        for (size_t turn = 0; turn < nServices; ++turn)
        {
            size_t which = (static_cast<size_t>(round) + turn) % nServices;
            stopMs[which].push_back(services[which]->Stop());
            Sleep(500);
        }
    }
    char szTitle[128];
    snprintf(szTitle, sizeof(szTitle), "Start and stop, %d rounds (ms)", kStartStopRounds);
    PrintHeader(szTitle);
    const size_t bare = nServices - 2, com = nServices - 1;
    for (size_t i = 0; i < nUnderTest; ++i)
    {
        const std::string label = g_measured[i].pszLabel;
        PrintRow(label + "StartService to RUNNING, median", Median(startMs[i]), Median(startMs[bare]),
                 Median(startMs[com]), "<= 1.10");
        PrintRow(label + "StartService to RUNNING, least", Least(startMs[i]), Least(startMs[bare]),
                 Least(startMs[com]), "");
        PrintRow(label + "stop to STOPPED, idle, median", Median(stopMs[i]), Median(stopMs[bare]),
                 Median(stopMs[com]), "<= 1.10");
        PrintRow(label + "stop to STOPPED, idle, least", Least(stopMs[i]), Least(stopMs[bare]), Least(stopMs[com]),
                 "<= 1.00");
    }
    fflush(stdout);
    // The sampler prints the rounds' memory.
    Sample(ackDir, "rss-done");
}

void MeasureIdle(const std::string& ackDir, DWORD dwIdleMs)
{
    std::vector<std::unique_ptr<BenchService>> services;
    for (size_t i = 0; i < g_measured.size(); ++i)
    {
        services.emplace_back(new BenchService(g_measured[i].pszService));
        services.back()->Start(i + 2 < g_measured.size() ? kNoTickMinutes : NULL);
    }
    // Let what start-up set in motion settle before the window opens.
    Sleep(5000);
    printf("\nIdle: the %u services running side by side for %lu s, no tick due\n",
           static_cast<unsigned>(services.size()), static_cast<unsigned long>(dwIdleMs / 1000));
    Sample(ackDir, "idle-begin");
    Sleep(dwIdleMs);
    Sample(ackDir, "idle-end");
    for (std::unique_ptr<BenchService>& service : services)
        service->Stop();
}

// What the tick is built from, called directly: resolve, create, look up Run, call, release.
void BareCall(VARIANT* pArgument, DWORD dwClsContext = CLSCTX_INPROC_SERVER)
{
    CLSID clsid;
    IDispatch* pJob = NULL;
    if (FAILED(CLSIDFromProgID(kJobProgId, &clsid)) ||
        FAILED(CoCreateInstance(clsid, NULL, dwClsContext, IID_IDispatch, reinterpret_cast<void**>(&pJob))))
        Fail("creating the demo component", 0);
    LPOLESTR pszName = const_cast<LPOLESTR>(L"Run");
    DISPID dispid = DISPID_UNKNOWN;
    DISPPARAMS params = {pArgument, NULL, 1, 0};
    if (FAILED(pJob->GetIDsOfNames(IID_NULL, &pszName, 1, LOCALE_USER_DEFAULT, &dispid)) ||
        pJob->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, NULL, NULL, NULL) != S_OK)
        Fail("calling Run", 0);
    pJob->Release();
}

// Per-call microseconds of a block of calls.
template <class Call>
double BlockUs(Call call)
{
    double start = NowMs();
    for (int i = 0; i < kTickCallsPerBlock; ++i)
        call();
    return (NowMs() - start) * 1000.0 / kTickCallsPerBlock;
}

void MeasureTick(const char* pszLabel)
{
    HRESULT hr = CoInitialize(NULL);
    if (FAILED(hr))
        Fail("CoInitialize", static_cast<DWORD>(hr));
    if (!PrepareTicksInProcess())
        Fail("creating the job gate", GetLastError());

    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_BSTR;
    argument.bstrVal = SysAllocString(kJobArgument);
    const DWORD kTickContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
    auto bare = [&] { BareCall(&argument); };
    auto tick = [] { OnTimerTick(NULL, WM_TIMER, 0, 0); };
    // The parts the tick adds to the bare calls, each on its own.
    auto bareInTickContext = [&] { BareCall(&argument, kTickContext); };
    auto gate = [] {
        WaitForSingleObject(g_host.m_hJobGate, 2000);
        SetEvent(g_host.m_hJobGate);
    };
    auto timer = [] {
        g_host.DisarmTimer();
        g_host.ArmTimer();
    };
    auto status = [] {
        RecordRunStart(g_host.m_hJobStatus);
        RecordRunEnd(g_host.m_hJobStatus, S_OK);
        RecordNextRunDue(g_host.m_hJobStatus, g_host.m_dwPeriodMs);
    };

    // Warm-up: the first creation loads the component's DLL.
    BlockUs(bare);
    BlockUs(tick);
    // Short blocks side by side, so that the machine's load, which drifts, weighs on both alike;
    // the ratio is taken within each round.
    std::vector<double> bareUs, tickUs, ratios, contextUs, gateUs, timerUs, statusUs;
    for (int round = 0; round < kTickRounds; ++round)
    {
        double b1 = BlockUs(bare);
        double t = BlockUs(tick);
        double b2 = BlockUs(bare);
        bareUs.push_back((b1 + b2) / 2.0);
        tickUs.push_back(t);
        ratios.push_back(2.0 * t / (b1 + b2));
        contextUs.push_back(BlockUs(bareInTickContext));
        gateUs.push_back(BlockUs(gate));
        timerUs.push_back(BlockUs(timer));
        statusUs.push_back(BlockUs(status));
    }
    EndTicksInProcess();
    VariantClear(&argument);
    CoUninitialize();

    printf("\n%sTick in process, demo component without delay, median of %d rounds of %d calls (us per call)\n",
           pszLabel, kTickRounds, kTickCallsPerBlock);
    // The ratio is the median of the ratios within each round, not the ratio of the medians.
    printf("  %-36s %10s %10s %8s   %s\n", "", "tick", "bare", "ratio*", "target");
    printf("  %-36s %10.2f %10.2f %8.3f   %s\n", "OnTimerTick vs bare COM calls", Median(tickUs), Median(bareUs),
           Median(ratios), "<= 1.20");
    printf("  * median of the rounds' own ratios\n  parts the tick adds, each alone:\n");
    printf("    %-34s %10.2f\n", "bare calls in the tick's context 23", Median(contextUs));
    printf("    %-34s %10.2f\n", "gate: wait and set", Median(gateUs));
    printf("    %-34s %10.2f\n", "timer: disarm and arm", Median(timerUs));
    printf("    %-34s %10.2f\n", "status record: a tick's writes", Median(statusUs));
    fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    const bool bTickOnly = argc > 1 && strcmp(argv[1], "--tick-only") == 0;
    std::string ackDir = argc > 1 && !bTickOnly ? argv[1] : "";
    DWORD dwIdleMs = argc > 2 ? static_cast<DWORD>(strtoul(argv[2], NULL, 10)) * 1000 : 120000;
    const char* pszBeforeExe = argc > 3 ? argv[3] : NULL;

    char szTemp[MAX_PATH];
    GetTempPathA(MAX_PATH, szTemp);
    std::string logFile = std::string(szTemp) + "BenchDemoJob.log";
    // The tick needs only the component; the services need the product registered.
    DWORD dwExit = bTickOnly ? 0 : RunProductSwitch("-Service");
    if (dwExit != 0)
        Fail("-Service", dwExit);
    testsupport::DemoJobRegistration demo(logFile);
    if (FAILED(demo.Result()))
        Fail("registering the demo component", static_cast<DWORD>(demo.Result()));
    demo.SetDword(DEMO_JOB_DELAY_MS, 0);

    if (bTickOnly)
    {
        MeasureTick("before: ");
    }
    else
    {
        g_measured.push_back({expect::kServiceName, expect::kExeName, ""});
        std::string beforeName;
        if (pszBeforeExe != NULL)
        {
            // The same program of another build: it takes the service name of its table, but a
            // service process of one service answers for whatever entry started it.
            DWORD dwError = testsupport::CreateOtherService(kBeforeService, kBeforeService,
                                                            std::string("\"") + pszBeforeExe + "\"");
            if (dwError != ERROR_SUCCESS)
                Fail("installing the build before", dwError);
            const char* pszSlash = strrchr(pszBeforeExe, '\\');
            beforeName = pszSlash != NULL ? pszSlash + 1 : pszBeforeExe;
            g_measured.push_back({kBeforeService, beforeName.c_str(), "before: "});
        }
        g_measured.push_back({kMinimalService, kMinimalExe, ""});
        g_measured.push_back({kComMinimalService, kComMinimalExe, ""});
        InstallYardstick(kMinimalService, kMinimalExe);
        InstallYardstick(kComMinimalService, kComMinimalExe);

        MeasureStartAndStop(ackDir);
        MeasureIdle(ackDir, dwIdleMs);
        MeasureTick("");

        testsupport::DeleteServiceByName(kMinimalService);
        testsupport::DeleteServiceByName(kComMinimalService);
        if (pszBeforeExe != NULL)
            testsupport::DeleteServiceByName(kBeforeService);
    }
    if (!bTickOnly)
        RunProductSwitch("-UnregServer");
    demo.Unregister();
    DeleteFileA(logFile.c_str());
    printf("\nbench: done\n");
    return 0;
}
