#include "ComBstr.h"

CComBSTR::CComBSTR(LPCSTR pszText) : m_str(NULL)
{
    if (pszText == NULL)
        return;
    // The length with its terminator, so the conversion also works for an empty text.
    int cch = MultiByteToWideChar(CP_ACP, 0, pszText, -1, NULL, 0);
    if (cch <= 0)
        return;
    m_str = SysAllocStringLen(NULL, static_cast<UINT>(cch - 1));
    if (m_str != NULL)
        MultiByteToWideChar(CP_ACP, 0, pszText, -1, m_str, cch);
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
    DWORD dwLastError = GetLastError();
    SysFreeString(m_str);
    m_str = NULL;
    SetLastError(dwLastError);
}

BSTR* CComBSTR::operator&()
{
    Empty();
    return &m_str;
}
