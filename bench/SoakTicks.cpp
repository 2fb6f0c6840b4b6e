// Runs the tick 100,000 times in process against the demo component and prints what the
// process holds every 10,000 ticks: handles and private bytes, and the growth from the first
// 10,000 ticks to the last. The target is no growth beyond one page. Prints; judges nothing.
//
// Usage: bench_soak.exe [TICKS]     (100000 by default; a multiple of 10000)
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "TickHost.h"
#include "service/ServiceHost.h"
#include "support/DemoJobRegistration.h"
#include "support/ProcessUsage.h"
#include "support/TextFile.h"

namespace
{
const int kDefaultTicks = 100000;
const int kTicksPerReport = 10000;
const SIZE_T kPageBytes = 4096;

void Fail(const char* pszWhat, DWORD dwCode)
{
    printf("soak: %s failed (0x%08lX)\n", pszWhat, static_cast<unsigned long>(dwCode));
    fflush(stdout);
    exit(1);
}

struct Usage
{
    DWORD dwHandles;
    SIZE_T cbPrivate;
};

Usage Measure()
{
    return {testsupport::ProcessHandleCount(), testsupport::PrivateBytes()};
}
} // namespace

int main(int argc, char** argv)
{
    int nTicks = argc > 1 ? atoi(argv[1]) : kDefaultTicks;
    if (nTicks < 2 * kTicksPerReport || nTicks % kTicksPerReport != 0)
    {
        printf("usage: bench_soak.exe [TICKS]   (a multiple of %d, at least %d)\n", kTicksPerReport,
               2 * kTicksPerReport);
        return 2;
    }

    HRESULT hr = CoInitialize(NULL);
    if (FAILED(hr))
        Fail("CoInitialize", static_cast<DWORD>(hr));
    // The job's log lines go nowhere that grows with the run: the file is emptied at each report.
    const std::string logFile = testsupport::TempFilePath("soak");
    testsupport::DemoJobRegistration demo(logFile);
    if (FAILED(demo.Result()))
        Fail("registering the demo component", static_cast<DWORD>(demo.Result()));

    if (!PrepareTicksInProcess())
        Fail("creating the job gate", GetLastError());

    printf("soak: %d ticks in process against the demo component\n", nTicks);
    printf("  %8s %10s %14s\n", "ticks", "handles", "private bytes");
    fflush(stdout);
    Usage first = {0, 0};
    Usage last = {0, 0};
    DWORD dwStart = GetTickCount();
    for (int nTick = 1; nTick <= nTicks; ++nTick)
    {
        OnTimerTick(NULL, WM_TIMER, 0, 0);
        if (nTick % kTicksPerReport != 0)
            continue;
        DeleteFileA(logFile.c_str());
        last = Measure();
        if (nTick == kTicksPerReport)
            first = last;
        printf("  %8d %10lu %14lu\n", nTick, static_cast<unsigned long>(last.dwHandles),
               static_cast<unsigned long>(last.cbPrivate));
        fflush(stdout);
    }
    DWORD dwElapsedMs = GetTickCount() - dwStart;

    long lHandleGrowth = static_cast<long>(last.dwHandles) - static_cast<long>(first.dwHandles);
    long lByteGrowth = static_cast<long>(last.cbPrivate) - static_cast<long>(first.cbPrivate);
    printf("growth from tick %d to tick %d: %+ld handles, %+ld private bytes (target: at most %lu bytes, 0 handles)\n",
           kTicksPerReport, nTicks, lHandleGrowth, lByteGrowth, static_cast<unsigned long>(kPageBytes));
    printf("%.2f ms per tick\n", static_cast<double>(dwElapsedMs) / nTicks);

    EndTicksInProcess();
    demo.Unregister();
    DeleteFileA(logFile.c_str());
    CoUninitialize();
    return 0;
}
