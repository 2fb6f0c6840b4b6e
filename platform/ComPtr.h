#pragma once
#include <windows.h>
#include <objbase.h>

#include <memory>

#include "LastError.h"

// Owns one reference to a COM interface and releases it once.
template <class T>
class CComPtr
{
public:
    CComPtr() : p(NULL) {}
    // Adopts a reference the caller already owns.
    explicit CComPtr(T* lp) : p(lp) {}
    ~CComPtr() { Release(); }

    // The reference moves with its ownership; the holder moved from is empty.
    CComPtr(CComPtr&& other) noexcept : p(other.Detach()) {}
    // Releases the reference held before, then takes over the other's.
    CComPtr& operator=(CComPtr&& other) noexcept
    {
        // operator& is the out-parameter accessor, not the object's address.
        if (std::addressof(other) != this)
            Attach(other.Detach());
        return *this;
    }

    T* Get() const { return p; }
    operator T*() const { return p; }
    T* operator->() const { return p; }

    // Releasing the held reference; `ptr = NULL` reads the same.
    void Release()
    {
        T* pOld = p;
        if (pOld == NULL)
            return;
        p = NULL;
        CLastErrorGuard guard;
        pOld->Release();
    }
    CComPtr& operator=(decltype(nullptr))
    {
        Release();
        return *this;
    }
    void Attach(T* lp)
    {
        Release();
        p = lp;
    }
    // Hands the reference out; the holder is empty afterwards and the caller owns it.
    [[nodiscard]] T* Detach()
    {
        T* pOld = p;
        p = NULL;
        return pOld;
    }
    // For out-parameters: releases the old reference first so a reused holder never leaks.
    T** operator&()
    {
        Release();
        return &p;
    }

    // Resolves the ProgID and creates the object for interface T. The first failing result
    // (of CLSIDFromProgID or CoCreateInstance) is returned and the holder stays empty.
    HRESULT CoCreateInstance(LPCOLESTR szProgID, LPUNKNOWN pUnkOuter = NULL, DWORD dwClsContext = CLSCTX_ALL)
    {
        CLSID clsid;
        HRESULT hr = ::CLSIDFromProgID(szProgID, &clsid);
        if (FAILED(hr))
            return hr;
        T* pNew = NULL;
        hr = ::CoCreateInstance(clsid, pUnkOuter, dwClsContext, __uuidof(T), reinterpret_cast<void**>(&pNew));
        if (FAILED(hr))
            return hr;
        Attach(pNew);
        return hr;
    }

    CComPtr(const CComPtr&) = delete;
    CComPtr& operator=(const CComPtr&) = delete;

    T* p;
};
