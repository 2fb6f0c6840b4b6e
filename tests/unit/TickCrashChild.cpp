// The run loop in a process of its own, for the tick tests that must watch the process end:
// the job component is expected to fault in a tick, or to end the thread it was called on.
//
//   tick_crash_child.exe                  the loop as the program runs it stand-alone
//   tick_crash_child.exe service <stop>   the loop on a thread of its own, as the service runs
//                                         it once running has been reported, with this
//                                         program's main thread as the dispatcher; <stop> is
//                                         none, before (once Run has started, see
//                                         kChildRunStartedEvent) or after (once the loop
//                                         thread is gone)
//
// Messages go to standard output in both modes, so that one stream holds everything, and in
// service mode so does each status report (kChildStatusTag).

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "TickCrashChild.h"
#include "resources/Identity.h"
#include "resources/resource.h"
#include "service/LifecyclePlatform.h"
#include "service/ServiceHost.h"

namespace
{
ObjectMapEntry s_objectMap[] = {{NULL, NULL, NULL, 0}};
// Short, so that the first tick comes at once.
const DWORD kPeriodMs = 10;
const SERVICE_STATUS_HANDLE kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<INT_PTR>(0x5A5));
// Bounds the child's own waits, well within the test's.
const DWORD kChildWaitMs = 20000;

BOOL WINAPI PrintStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS pStatus)
{
    printf("%s %lu %lu\n", kChildStatusTag, static_cast<unsigned long>(pStatus->dwCurrentState),
           static_cast<unsigned long>(pStatus->dwWin32ExitCode));
    (void)fflush(stdout);
    return TRUE;
}

// The service thread from its running report on; the service entry itself would adopt an
// interval of at least a minute.
DWORD WINAPI ServiceThread(LPVOID)
{
    g_host.BindLoopThread();
    g_host.RunLoop();
    return 0;
}

int RunAsService(const char* pszStop)
{
    g_lifecyclePlatform.pfnSetServiceStatus = PrintStatus;
    g_host.m_hStatus = kStatusHandle;
    g_host.m_svcStatus.dwCurrentState = SERVICE_RUNNING;
    HANDLE hRunStarted = CreateEventA(NULL, FALSE, FALSE, kChildRunStartedEvent);
    HANDLE hService = CreateThread(NULL, 0, ServiceThread, NULL, 0, NULL);
    if (hService == NULL || hRunStarted == NULL)
        return 1;
    if (strcmp(pszStop, "before") == 0)
    {
        if (WaitForSingleObject(hRunStarted, kChildWaitMs) != WAIT_OBJECT_0)
            return 1;
        g_host.HandleControl(SERVICE_CONTROL_STOP);
    }
    else if (strcmp(pszStop, "after") == 0)
    {
        if (WaitForSingleObject(hService, kChildWaitMs) != WAIT_OBJECT_0)
            return 1;
        g_host.HandleControl(SERVICE_CONTROL_STOP);
    }
    // The process is to end before the service thread returns, whatever the stop.
    WaitForSingleObject(hService, kChildWaitMs);
    Sleep(kChildWaitMs);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    g_host.Initialize(s_objectMap, GetModuleHandleA(NULL), IDS_SERVICENAME, &LIBID_HostTypeLib);
    g_host.m_bAsService = FALSE;
    g_host.m_dwPeriodMs = kPeriodMs;
    if (argc == 3 && strcmp(argv[1], "service") == 0)
        return RunAsService(argv[2]);
    g_host.BindLoopThread();
    g_host.RunLoop();
    // Reached only if the loop ever ends, which a cut-short tick must not let it.
    return 0;
}
