#pragma once
#include <windows.h>
#include <objbase.h>

// The platform's calls that build the descriptor and hand it to COM, in one table so that tests
// can make them fail as the platform here never does. Every entry is the platform's own by default.
struct SecurityPlatform
{
    BOOL(WINAPI* pfnConvertStringSecurityDescriptorToSecurityDescriptorA)(LPCSTR pszText, DWORD dwRevision,
                                                                          PSECURITY_DESCRIPTOR* ppSd, PULONG pcbSd);
    HRESULT(STDAPICALLTYPE* pfnCoInitializeSecurity)(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                                                     SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* pReserved1,
                                                     DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                                                     DWORD dwCapabilities, void* pReserved3);
};

extern SecurityPlatform g_securityPlatform;
