#pragma once
#include <windows.h>
#include <oleauto.h>

#include "UniqueHandle.h"

// Owns one BSTR and frees it once.
class CComBSTR
{
public:
    CComBSTR() {}
    // Always a new copy, converted from the ANSI code page; NULL text gives an empty holder.
    explicit CComBSTR(LPCSTR pszText);
    ~CComBSTR() = default;

    BSTR Get() const { return m_str.Get(); }
    operator BSTR() const { return m_str.Get(); }
    unsigned int Length() const { return SysStringLen(m_str.Get()); }

    // Takes over an existing allocation.
    void Attach(BSTR str) { m_str.Attach(str); }
    [[nodiscard]] BSTR Detach() { return m_str.Detach(); }
    void Empty() { m_str.Close(); }
    // For out-parameters: frees the old string first so a reused holder never leaks.
    BSTR* operator&() { return m_str.Put(); }
    // Frees the held string and holds a new one of cch characters and its terminator, for the
    // caller to fill; returns where to write them, or NULL (and an empty holder) without memory.
    WCHAR* AllocateBuffer(UINT cch);

    // Moving frees the string held before and leaves the other empty.
    CComBSTR(CComBSTR&&) noexcept = default;
    CComBSTR& operator=(CComBSTR&&) noexcept = default;
    CComBSTR(const CComBSTR&) = delete;
    CComBSTR& operator=(const CComBSTR&) = delete;

private:
    CUniqueHandle<BSTR, SysFreeString> m_str;
};
