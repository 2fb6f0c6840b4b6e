#pragma once
#include <windows.h>

#include "LastError.h"

// The one owner shape for a value that must be released exactly once. Traits names what it
// holds and how it is released:
//   typedef ... Type;              the raw value
//   static Type Invalid();         the value that holds nothing
//   static void Release(Type v);   frees a valid value
// Written with traits only where the empty value cannot be a template argument
// (INVALID_HANDLE_VALUE); every other holder is a CUniqueHandle below, in one line.
template <class Traits>
class CUniqueValue
{
public:
    typedef typename Traits::Type Type;

    CUniqueValue() : m_value(Traits::Invalid()) {}
    // Adopts a value the caller owns.
    explicit CUniqueValue(Type value) : m_value(value) {}
    ~CUniqueValue() { Close(); }

    // The value moves with its ownership; the holder moved from is empty.
    CUniqueValue(CUniqueValue&& other) noexcept : m_value(other.Detach()) {}
    // Frees the value held before, then takes over the other's.
    CUniqueValue& operator=(CUniqueValue&& other) noexcept
    {
        if (&other != this)
            Attach(other.Detach());
        return *this;
    }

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
    // Hands the value out; the holder is empty afterwards and the caller owns it.
    [[nodiscard]] Type Detach()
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
        Traits::Release(Detach());
    }
    // For out-parameters: frees the value held first, so a reused holder never leaks.
    Type* Put()
    {
        Close();
        return &m_value;
    }

    CUniqueValue(const CUniqueValue&) = delete;
    CUniqueValue& operator=(const CUniqueValue&) = delete;

private:
    Type m_value;
};

// The traits of a holder whose release is a function (taking the value; its result is not
// looked at) and whose empty value is a constant.
template <class T, auto pfnRelease, T invalid>
struct ReleaseTraits
{
    typedef T Type;
    static Type Invalid() { return invalid; }
    static void Release(Type value) { static_cast<void>(pfnRelease(value)); }
};

// A holder of T that releases through pfnRelease and holds nothing when it holds invalid
// (zero, NULL or false unless named), e.g. `using CRegKeyHandle = CUniqueHandle<HKEY, RegCloseKey>;`.
template <class T, auto pfnRelease, T invalid = T()>
using CUniqueHandle = CUniqueValue<ReleaseTraits<T, pfnRelease, invalid>>;

// A kernel object's handle (event, thread, process, pipe) whose failure value is NULL.
using CKernelHandle = CUniqueHandle<HANDLE, CloseHandle>;
// An open registry key.
using CRegKeyHandle = CUniqueHandle<HKEY, RegCloseKey>;
// A handle of the control manager itself or of one of its services.
using CServiceHandle = CUniqueHandle<SC_HANDLE, CloseServiceHandle>;

// A block of LocalAlloc (or of a platform call that hands out local memory), typed.
template <class T>
using CLocalMemory = CUniqueHandle<T*, LocalFree>;

// Frees a block of the process heap.
inline void FreeHeapBlock(void* p)
{
    HeapFree(GetProcessHeap(), 0, p);
}
// A block of the process heap, typed.
template <class T>
using CHeapMemory = CUniqueHandle<T*, FreeHeapBlock>;

// Allocates a block of cElements of T on the process heap; NULL when there is no memory.
template <class T>
T* HeapAllocArray(SIZE_T cElements)
{
    if (cElements > static_cast<SIZE_T>(-1) / sizeof(T))
        return NULL;
    return static_cast<T*>(HeapAlloc(GetProcessHeap(), 0, cElements * sizeof(T)));
}
