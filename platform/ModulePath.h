#pragma once
#include <windows.h>

#include "LastError.h"
#include "UniqueHandle.h"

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
    // The platform's call that copies a module's path, cutting it where the buffer ends.
    typedef DWORD (*ModuleFileNameFn)(HMODULE hModule, Ch* psz, DWORD cch);
    // The longest path the platform hands out, in characters, its terminator included.
    static const DWORD kMaxPathChars = 32768;

    CModulePath() {}
    ~CModulePath() = default;

    // Win32 error code. On failure the holder is empty. pfnFileName stands in for the
    // platform's call only in tests, which cannot make a module with such a long path.
    [[nodiscard]] DWORD Load(HMODULE hModule, ModuleFileNameFn pfnFileName = module_path_detail::ModuleFileName)
    {
        m_path.Close();
        // GetModuleFileName cuts a path that does not fit without failing, so grow the buffer
        // until the whole path and its terminator fit, up to the longest path there can be.
        for (DWORD cch = MAX_PATH;; cch = cch < kMaxPathChars / 2 ? cch * 2 : kMaxPathChars)
        {
            CHeapMemory<Ch> buffer(HeapAllocArray<Ch>(cch));
            if (!buffer.IsValid())
                return ERROR_NOT_ENOUGH_MEMORY;
            DWORD cchGot = pfnFileName(hModule, buffer.Get(), cch);
            if (cchGot == 0)
                return LastFailure();
            if (cchGot < cch)
            {
                buffer.Get()[cchGot] = 0;
                m_path.Attach(buffer.Detach());
                return ERROR_SUCCESS;
            }
            if (cch == kMaxPathChars)
                return ERROR_FILENAME_EXCED_RANGE;
        }
    }

    const Ch* Get() const { return m_path.Get(); }

    // Moving frees the path held before and leaves the other empty.
    CModulePath(CModulePath&&) noexcept = default;
    CModulePath& operator=(CModulePath&&) noexcept = default;
    CModulePath(const CModulePath&) = delete;
    CModulePath& operator=(const CModulePath&) = delete;

private:
    CHeapMemory<Ch> m_path;
};

typedef CModulePath<char> CModulePathA;
typedef CModulePath<WCHAR> CModulePathW;
