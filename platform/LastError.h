#pragma once
#include <windows.h>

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

// The last error of a call that has just failed, as a failure code. Some calls fail without
// setting one, and a 0 passed up would read as success, so that case becomes dwFallback.
// Call it on the line right after the failing call, before anything can overwrite the value.
inline DWORD LastFailure(DWORD dwFallback)
{
    DWORD dwError = GetLastError();
    return dwError != ERROR_SUCCESS ? dwError : dwFallback;
}
