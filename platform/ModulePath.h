#pragma once
#include <windows.h>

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

    // Win32 error code. On failure the holder is empty.
    DWORD Load(HMODULE hModule)
    {
        Free();
        HANDLE hHeap = GetProcessHeap();
        // GetModuleFileName cuts a path that does not fit without failing, so grow the buffer
        // until the whole path and its terminator fit.
        for (DWORD cch = MAX_PATH; cch <= kMaxPathChars; cch *= 2)
        {
            Ch* psz = static_cast<Ch*>(HeapAlloc(hHeap, 0, cch * sizeof(Ch)));
            if (psz == NULL)
                return ERROR_NOT_ENOUGH_MEMORY;
            DWORD cchGot = module_path_detail::ModuleFileName(hModule, psz, cch);
            DWORD dwError = GetLastError();
            if (cchGot == 0)
            {
                HeapFree(hHeap, 0, psz);
                return dwError != ERROR_SUCCESS ? dwError : ERROR_INVALID_HANDLE;
            }
            if (cchGot < cch)
            {
                psz[cchGot] = 0;
                m_psz = psz;
                return ERROR_SUCCESS;
            }
            HeapFree(hHeap, 0, psz);
        }
        return ERROR_FILENAME_EXCED_RANGE;
    }

    const Ch* Get() const { return m_psz; }

    CModulePath(const CModulePath&) = delete;
    CModulePath& operator=(const CModulePath&) = delete;

private:
    // The longest path the platform hands out, in characters.
    static const DWORD kMaxPathChars = 32768;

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
