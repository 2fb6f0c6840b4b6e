#include "ProcessSecurity.h"

#include <objbase.h>
#include <sddl.h>

#include "../platform/LastError.h"
#include "../platform/RegKey.h"
#include "../platform/UniqueHandle.h"
#include "SecurityPlatform.h"

SecurityPlatform g_securityPlatform = {ConvertStringSecurityDescriptorToSecurityDescriptorA, CoInitializeSecurity};

namespace
{
const char kOleKey[] = "SOFTWARE\\Microsoft\\Ole";
const char kDefaultAccessValue[] = "DefaultAccessPermission";
// Owner and group Administrators; they take no part in the access check of a caller.
const char kOwnerAndGroup[] = "O:BAG:BA";
// The built-in default: execute, local and remote (COM_RIGHTS_EXECUTE*, 0x7) for the server
// principal (SELF) and SYSTEM.
const char kBuiltInDacl[] = "D:(A;;0x7;;;PS)(A;;0x7;;;SY)";

// The DACL of the stored machine default in text form, in local memory the caller frees, or
// NULL when there is no usable one: absent, invalid, or without an access list (which would
// let everyone call).
LPSTR LoadStoredDacl()
{
    CRegKey keyOle;
    if (keyOle.Open(HKEY_LOCAL_MACHINE, kOleKey, KEY_READ) != ERROR_SUCCESS)
        return NULL;
    DWORD dwType = 0;
    DWORD cbData = 0;
    if (RegQueryValueExA(keyOle, kDefaultAccessValue, NULL, &dwType, NULL, &cbData) != ERROR_SUCCESS ||
        dwType != REG_BINARY || cbData < SECURITY_DESCRIPTOR_MIN_LENGTH)
        return NULL;
    CLocalMemory<BYTE> stored(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, cbData)));
    if (!stored.IsValid())
        return NULL;
    DWORD cbRead = cbData;
    if (RegQueryValueExA(keyOle, kDefaultAccessValue, NULL, &dwType, stored.Get(), &cbRead) != ERROR_SUCCESS ||
        cbRead != cbData || !IsValidSecurityDescriptor(stored.Get()))
        return NULL;

    BOOL bPresent = FALSE;
    BOOL bDefaulted = FALSE;
    PACL pDacl = NULL;
    if (!GetSecurityDescriptorDacl(stored.Get(), &bPresent, &pDacl, &bDefaulted) || !bPresent || pDacl == NULL)
        return NULL;
    LPSTR pszDacl = NULL;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(stored.Get(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &pszDacl, NULL))
        return NULL;
    return pszDacl;
}
}

DWORD CDefaultAccessPermissions::Load()
{
    m_selfRelative.Close();
    CLocalMemory<char> storedDacl(LoadStoredDacl());
    LPCSTR pszDacl = storedDacl.IsValid() ? storedDacl.Get() : kBuiltInDacl;

    const int cchText = lstrlenA(kOwnerAndGroup) + lstrlenA(pszDacl) + 1;
    CLocalMemory<char> text(static_cast<LPSTR>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(cchText))));
    if (!text.IsValid())
        return ERROR_NOT_ENOUGH_MEMORY;
    lstrcpyA(text.Get(), kOwnerAndGroup);
    lstrcatA(text.Get(), pszDacl);

    CLocalMemory<void> selfRelative;
    if (!g_securityPlatform.pfnConvertStringSecurityDescriptorToSecurityDescriptorA(text.Get(), SDDL_REVISION_1,
                                                                                   selfRelative.Put(), NULL))
        return LastFailure();
    PSECURITY_DESCRIPTOR pSelfRelative = selfRelative.Get();
    if (pSelfRelative == NULL)
        return ERROR_INVALID_SECURITY_DESCR;

    // The absolute form that the security call takes borrows every part from the one buffer.
    BOOL bPresent = FALSE;
    BOOL bDefaulted = FALSE;
    PACL pDacl = NULL;
    PSID pOwner = NULL;
    PSID pGroup = NULL;
    if (!GetSecurityDescriptorDacl(pSelfRelative, &bPresent, &pDacl, &bDefaulted) ||
        !GetSecurityDescriptorOwner(pSelfRelative, &pOwner, &bDefaulted) ||
        !GetSecurityDescriptorGroup(pSelfRelative, &pGroup, &bDefaulted) ||
        !InitializeSecurityDescriptor(&m_absolute, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&m_absolute, pOwner, FALSE) ||
        !SetSecurityDescriptorGroup(&m_absolute, pGroup, FALSE) ||
        !SetSecurityDescriptorDacl(&m_absolute, TRUE, pDacl, FALSE))
        return LastFailure();
    // A missing or null access list lets every caller in, as a null descriptor does.
    if (!bPresent || pDacl == NULL)
        return ERROR_INVALID_SECURITY_DESCR;
    m_selfRelative.Attach(selfRelative.Detach());
    return ERROR_SUCCESS;
}

HRESULT InitializeProcessSecurity()
{
    CDefaultAccessPermissions permissions;
    DWORD dwError = permissions.Load();
    if (dwError != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(dwError);
    if (permissions.Get() == NULL)
        return E_UNEXPECTED;
    return g_securityPlatform.pfnCoInitializeSecurity(permissions.Get(), -1, NULL, NULL, RPC_C_AUTHN_LEVEL_PKT,
                                                      RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE, NULL);
}
