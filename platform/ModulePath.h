#pragma once
#include <windows.h>

#include "LastError.h"

namespace module_path_detail
{
inline DWORD ModuleFileName(HMODULE hModule, LPSTR psz, DWORD cch) { return GetModuleFileNameA(hModule, psz, cch); }
inline DWORD ModuleFileName(HMODULE hModule, LPWSTR psz, DWORD cch) { return GetModuleFileNameW(hModule, psz, cch); }
}

// Owns the full path of a loaded module, however long, in a heap buffer of its own.
template <class Ch>
class CModulePath
{
public:
    CModulePath() : m_psz(NULL) {}
    ~CModulePath() { Free(); }

    // The platform's call that copies a module's path, cutting it where the buffer ends.
    typedef DWORD (*ModuleFileNameFn)(HMODULE hModule, Ch* psz, DWORD cch);
    // The longest path the platform hands out, in characters, its terminator included.
    static const DWORD kMaxPathChars = 32768;

    // Win32 error code. On failure the holder is empty. pfnFileName stands in for the
    // platform's call only in tests, which cannot make a module with such a long path.
    DWORD Load(HMODULE hModule, ModuleFileNameFn pfnFileName = module_path_detail::ModuleFileName)
    {
        Free();
        HANDLE hHeap = GetProcessHeap();
        // GetModuleFileName cuts a path that does not fit without failing, so grow the buffer
        // until the whole path and its terminator fit, up to the longest path there can be.
        for (DWORD cch = MAX_PATH;; cch = cch < kMaxPathChars / 2 ? cch * 2 : kMaxPathChars)
        {
            Ch* psz = static_cast<Ch*>(HeapAlloc(hHeap, 0, cch * sizeof(Ch)));
            if (psz == NULL)
                return ERROR_NOT_ENOUGH_MEMORY;
            DWORD cchGot = pfnFileName(hModule, psz, cch);
            if (cchGot == 0)
            {
                DWORD dwError = LastFailure(ERROR_INVALID_HANDLE);
                HeapFree(hHeap, 0, psz);
                return dwError;
            }
            if (cchGot < cch)
            {
                psz[cchGot] = 0;
                m_psz = psz;
                return ERROR_SUCCESS;
            }
            HeapFree(hHeap, 0, psz);
            if (cch == kMaxPathChars)
                return ERROR_FILENAME_EXCED_RANGE;
        }
    }

    const Ch* Get() const { return m_psz; }

    CModulePath(const CModulePath&) = delete;
    CModulePath& operator=(const CModulePath&) = delete;

private:
    void Free()
    {
        if (m_psz == NULL)
            return;
        DWORD dwLastError = GetLastError();
        HeapFree(GetProcessHeap(), 0, m_psz);
        m_psz = NULL;
        SetLastError(dwLastError);
    }

    Ch* m_psz;
};

typedef CModulePath<char> CModulePathA;
typedef CModulePath<WCHAR> CModulePathW;
