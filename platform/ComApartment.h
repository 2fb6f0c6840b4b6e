#pragma once
#include <windows.h>
#include <objbase.h>

#include "UniqueHandle.h"

namespace com_apartment_detail
{
// The release of an entered apartment; the held value only says that there is one.
inline void Leave(bool)
{
    CoUninitialize();
}
}

// The calling thread's place in a single-threaded apartment, held like a handle: left once,
// when the holder goes or by Leave, and only if entering it succeeded.
class CComApartment
{
public:
    CComApartment() {}
    ~CComApartment() = default;

    // CoInitialize's result; on failure there is nothing to leave. Called once per holder.
    HRESULT Enter()
    {
        HRESULT hr = CoInitialize(NULL);
        if (SUCCEEDED(hr))
            m_entered.Attach(true);
        return hr;
    }
    void Leave() { m_entered.Close(); }

    CComApartment(const CComApartment&) = delete;
    CComApartment& operator=(const CComApartment&) = delete;

private:
    CUniqueHandle<bool, com_apartment_detail::Leave> m_entered;
};
