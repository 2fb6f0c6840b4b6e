#include "ComBstr.h"

#include "LastError.h"

CComBSTR::CComBSTR(LPCSTR pszText) : m_str(NULL)
{
    if (pszText == NULL)
        return;
    // The length with its terminator, so the conversion also works for an empty text.
    int cch = MultiByteToWideChar(CP_ACP, 0, pszText, -1, NULL, 0);
    if (cch <= 0)
        return;
    WCHAR* pszWide = AllocateBuffer(static_cast<UINT>(cch - 1));
    if (pszWide != NULL)
        MultiByteToWideChar(CP_ACP, 0, pszText, -1, pszWide, cch);
}

void CComBSTR::Attach(BSTR str)
{
    if (str != m_str)
    {
        Empty();
        m_str = str;
    }
}

BSTR CComBSTR::Detach()
{
    BSTR str = m_str;
    m_str = NULL;
    return str;
}

void CComBSTR::Empty()
{
    if (m_str == NULL)
        return;
    CLastErrorGuard guard;
    BSTR str = Detach();
    SysFreeString(str);
}

BSTR* CComBSTR::operator&()
{
    Empty();
    return &m_str;
}

WCHAR* CComBSTR::AllocateBuffer(UINT cch)
{
    Attach(SysAllocStringLen(NULL, cch));
    if (m_str != NULL)
        m_str[cch] = 0;
    return m_str;
}
