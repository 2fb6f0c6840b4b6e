#pragma once
#include <windows.h>

// Owns one critical section: initialised on construction, deleted on destruction. A thread
// that holds it may enter it again.
class CCriticalSection
{
public:
    CCriticalSection() noexcept : m_cs() { InitializeCriticalSection(&m_cs); }
    ~CCriticalSection() { DeleteCriticalSection(&m_cs); }

    CRITICAL_SECTION* Get() { return &m_cs; }

    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

private:
    CRITICAL_SECTION m_cs;
};

// Holds a critical section for the scope it lives in.
class CCriticalSectionLock
{
public:
    explicit CCriticalSectionLock(CCriticalSection& cs) : m_pcs(cs.Get()) { EnterCriticalSection(m_pcs); }
    ~CCriticalSectionLock() { LeaveCriticalSection(m_pcs); }

    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION* m_pcs;
};
