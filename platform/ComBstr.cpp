#include "ComBstr.h"

CComBSTR::CComBSTR(LPCSTR pszText)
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

WCHAR* CComBSTR::AllocateBuffer(UINT cch)
{
    // Its contents are the caller's to write; the length and the terminator are set.
    m_str.Attach(SysAllocStringLen(NULL, cch));
    return m_str.Get();
}
