#pragma once
#include <windows.h>

// The last error of a call that has just failed, as a failure code. Some calls fail without
// setting one, and a 0 passed up would read as success, so that case becomes dwFallback.
// Call it on the line right after the failing call, before anything can overwrite the value.
inline DWORD LastFailure(DWORD dwFallback)
{
    DWORD dwError = GetLastError();
    return dwError != ERROR_SUCCESS ? dwError : dwFallback;
}
