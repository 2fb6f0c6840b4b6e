#pragma once
#include <windows.h>

// Owns one slim reader/writer lock, taken only exclusively. Every lock starts as SRWLOCK_INIT,
// wherever it is declared, and needs no deletion, so nothing of it runs at exit. A thread that
// holds it must not take it again.
class CSlimLock
{
public:
    CSlimLock() = default;
    ~CSlimLock() = default;

    SRWLOCK* Get() { return &m_lock; }

    CSlimLock(const CSlimLock&) = delete;
    CSlimLock& operator=(const CSlimLock&) = delete;

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

// Holds a slim lock exclusively for the scope it lives in.
class CSlimLockExclusive
{
public:
    explicit CSlimLockExclusive(CSlimLock& lock) : m_pLock(lock.Get()) { AcquireSRWLockExclusive(m_pLock); }
    ~CSlimLockExclusive() { ReleaseSRWLockExclusive(m_pLock); }

    CSlimLockExclusive(const CSlimLockExclusive&) = delete;
    CSlimLockExclusive& operator=(const CSlimLockExclusive&) = delete;

private:
    SRWLOCK* m_pLock;
};
