#pragma once
#include <windows.h>

// Creates the job gate, or opens the one another process of the product made: the event
// HOST_JOB_GATE_NAME (global), auto-reset, created free, that LocalSystem and the Administrators
// group may wait on and set; where the global name cannot be had (a user who may neither create
// nor open a global object), the bare name with default security, as before there was a global
// one. The handle may wait on and set the event; NULL when neither can be had.
[[nodiscard]] HANDLE CreateJobGate();

// The calls that make the gate, in one table so that tests can see the names and the security
// asked for and refuse the global name, which Wine never refuses. The platform's own by default.
struct JobGatePlatform
{
    HANDLE(WINAPI* pfnCreateEventExA)(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCSTR lpName, DWORD dwFlags,
                                      DWORD dwDesiredAccess);
    HANDLE(WINAPI* pfnCreateEventA)(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                    LPCSTR lpName);
};

extern JobGatePlatform g_jobGatePlatform;
