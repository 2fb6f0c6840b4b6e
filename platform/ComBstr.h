#pragma once
#include <windows.h>
#include <oleauto.h>

// Owns one BSTR and frees it once.
class CComBSTR
{
public:
    CComBSTR() : m_str(NULL) {}
    // Always a new copy, converted from the ANSI code page; NULL text gives an empty holder.
    explicit CComBSTR(LPCSTR pszText);
    ~CComBSTR() { Empty(); }

    BSTR Get() const { return m_str; }
    operator BSTR() const { return m_str; }
    unsigned int Length() const { return SysStringLen(m_str); }

    // Takes over an existing allocation.
    void Attach(BSTR str);
    BSTR Detach();
    void Empty();
    // For out-parameters: frees the old string first so a reused holder never leaks.
    BSTR* operator&();
    // Frees the held string and holds a new one of cch characters and its terminator, for the
    // caller to fill; returns where to write them, or NULL (and an empty holder) without memory.
    WCHAR* AllocateBuffer(UINT cch);

    CComBSTR(const CComBSTR&) = delete;
    CComBSTR& operator=(const CComBSTR&) = delete;

private:
    BSTR m_str;
};
