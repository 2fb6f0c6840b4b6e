#pragma once
#include <windows.h>

#include "LastError.h"

// The one owner shape for a value that must be released exactly once. Traits names what it
// holds and how it is released:
//   typedef ... Type;              the raw value
//   static Type Invalid();         the value that holds nothing
//   static void Release(Type v);   frees a valid value
template <class Traits>
class CUniqueHandle
{
public:
    typedef typename Traits::Type Type;

    CUniqueHandle() : m_value(Traits::Invalid()) {}
    // Adopts a value the caller owns.
    explicit CUniqueHandle(Type value) : m_value(value) {}
    ~CUniqueHandle() { Close(); }

    Type Get() const { return m_value; }
    bool IsValid() const { return m_value != Traits::Invalid(); }

    // Frees the value held before, then takes over this one.
    void Attach(Type value)
    {
        if (value == m_value)
            return;
        Close();
        m_value = value;
    }
    // Hands the value out; the holder is empty afterwards.
    Type Detach()
    {
        Type value = m_value;
        m_value = Traits::Invalid();
        return value;
    }
    // Frees the value if one is held; the caller's last error survives.
    void Close()
    {
        if (!IsValid())
            return;
        CLastErrorGuard guard;
        Type value = Detach();
        Traits::Release(value);
    }
    // For out-parameters: frees the value held first, so a reused holder never leaks.
    Type* Put()
    {
        Close();
        return &m_value;
    }

    CUniqueHandle(const CUniqueHandle&) = delete;
    CUniqueHandle& operator=(const CUniqueHandle&) = delete;

private:
    Type m_value;
};

// A kernel object's handle (event, thread, process) whose failure value is NULL.
struct KernelHandleTraits
{
    typedef HANDLE Type;
    static Type Invalid() { return NULL; }
    static void Release(Type h) { CloseHandle(h); }
};
typedef CUniqueHandle<KernelHandleTraits> CKernelHandle;

// A block of LocalAlloc (or of a platform call that hands out local memory), typed.
template <class T>
struct LocalMemoryTraits
{
    typedef T* Type;
    static Type Invalid() { return NULL; }
    static void Release(Type p) { LocalFree(p); }
};
template <class T>
using CLocalMemory = CUniqueHandle<LocalMemoryTraits<T>>;

// A block of the process heap, typed.
template <class T>
struct HeapMemoryTraits
{
    typedef T* Type;
    static Type Invalid() { return NULL; }
    static void Release(Type p) { HeapFree(GetProcessHeap(), 0, p); }
};
template <class T>
using CHeapMemory = CUniqueHandle<HeapMemoryTraits<T>>;

// Allocates a block of cElements of T on the process heap; NULL when there is no memory.
template <class T>
T* HeapAllocArray(SIZE_T cElements)
{
    if (cElements > static_cast<SIZE_T>(-1) / sizeof(T))
        return NULL;
    return static_cast<T*>(HeapAlloc(GetProcessHeap(), 0, cElements * sizeof(T)));
}
