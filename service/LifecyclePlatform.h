#pragma once
#include <windows.h>

// The control manager's calls of the service lifecycle and the creation of a stop's thread, in
// one table so that tests can stand in for them: deliver a stop at a chosen moment, see every
// status report, make the thread fail. Every entry is the platform's own by default.
struct LifecyclePlatform
{
    SERVICE_STATUS_HANDLE(WINAPI* pfnRegisterServiceCtrlHandlerA)(LPCSTR lpServiceName,
                                                                   LPHANDLER_FUNCTION lpHandlerProc);
    BOOL(WINAPI* pfnSetServiceStatus)(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);
    HANDLE(WINAPI* pfnCreateThread)(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                    DWORD dwCreationFlags, LPDWORD lpThreadId);
};

extern LifecyclePlatform g_lifecyclePlatform;
