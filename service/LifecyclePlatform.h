#pragma once
#include <windows.h>

// The control manager's calls of the service lifecycle, the creation of the stop's waiter thread
// and the end of a process that a fault ends, in one table so that tests can stand in for them:
// deliver a stop at a chosen moment, see every status report, make the thread fail, see the
// process end. Every entry is the platform's own by default.
struct LifecyclePlatform
{
    SERVICE_STATUS_HANDLE(WINAPI* pfnRegisterServiceCtrlHandlerA)(LPCSTR lpServiceName,
                                                                   LPHANDLER_FUNCTION lpHandlerProc);
    BOOL(WINAPI* pfnSetServiceStatus)(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);
    HANDLE(WINAPI* pfnCreateThread)(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                    DWORD dwCreationFlags, LPDWORD lpThreadId);
    BOOL(WINAPI* pfnTerminateProcess)(HANDLE hProcess, UINT uExitCode);
};

extern LifecyclePlatform g_lifecyclePlatform;
