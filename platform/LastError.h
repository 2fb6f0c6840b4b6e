#pragma once
#include <windows.h>

#include "DebugCheck.h"

// Saves the calling thread's last error and puts it back when it goes out of scope. Every
// release of a held resource runs under one, so that a destructor or a reset never changes
// what the caller is about to read with GetLastError.
class CLastErrorGuard
{
public:
    CLastErrorGuard() : m_dwError(GetLastError()) {}
    ~CLastErrorGuard() { SetLastError(m_dwError); }

    CLastErrorGuard(const CLastErrorGuard&) = delete;
    CLastErrorGuard& operator=(const CLastErrorGuard&) = delete;

private:
    DWORD m_dwError;
};

// What a failed call that left the last error at 0 reports: ERROR_UNIDENTIFIED_ERROR (1287),
// "Insufficient information exists to identify the cause of failure", which is just what is
// known. One code for every such call, never one that reads as a real failure (a timeout).
const DWORD kFailureWithoutError = ERROR_UNIDENTIFIED_ERROR;

// The last error of a call that has just failed, as a failure code: a 0 passed up would read
// as success, so that case becomes kFailureWithoutError, and a debug check says so. Call it on
// the line right after the failing call, before anything can overwrite the value.
inline DWORD LastFailure()
{
    DWORD dwError = GetLastError();
    DEBUG_CHECK(dwError != ERROR_SUCCESS);
    return dwError != ERROR_SUCCESS ? dwError : kFailureWithoutError;
}
