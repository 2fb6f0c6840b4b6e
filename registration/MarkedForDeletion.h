#pragma once
#include <windows.h>

// An entry marked for deletion (its service still stopping, or a handle to it still open
// somewhere) opens and reads like any other, but goes once it is let go. A configuration change
// that changes nothing is refused for it alone, with ERROR_SERVICE_MARKED_FOR_DELETE: that is
// the one way to tell. hService needs SERVICE_CHANGE_CONFIG. The program's registration and the
// package's custom actions both ask so; the registration passes its stand-in for the call.
using ChangeServiceConfigProc = BOOL(WINAPI*)(SC_HANDLE, DWORD, DWORD, DWORD, LPCSTR, LPCSTR, LPDWORD, LPCSTR,
                                              LPCSTR, LPCSTR, LPCSTR);

inline bool IsMarkedForDeletion(SC_HANDLE hService, ChangeServiceConfigProc pfnChange = ChangeServiceConfigA)
{
    return !pfnChange(hService, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, NULL, NULL, NULL, NULL, NULL,
                      NULL, NULL) &&
           GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}
