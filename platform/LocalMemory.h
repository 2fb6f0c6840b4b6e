/*
 * Frees the held block on destruction, Attach or Free and keeps the thread's last error across it;
 * Detach hands the block to the caller unfreed.
 */
#pragma once
#include <windows.h>

// Owns one LocalAlloc'd block and frees it once.
class CLocalMemory
{
public:
    CLocalMemory() : m_p(NULL) {}
    ~CLocalMemory() { Free(); }
    void* Get() const { return m_p; }
    // The new block must not be the one already held, because that one is freed first.
    void Attach(void* p)
    {
        Free();
        m_p = p;
    }
    void* Detach()
    {
        void* p = m_p;
        m_p = NULL;
        return p;
    }
    void Free()
    {
        if (m_p == NULL)
            return;
        DWORD dwLastError = GetLastError();
        LocalFree(m_p);
        m_p = NULL;
        SetLastError(dwLastError);
    }
    CLocalMemory(const CLocalMemory&) = delete;
    CLocalMemory& operator=(const CLocalMemory&) = delete;

private:
    void* m_p;
};
