// The second yardstick: the bare one plus what every service of this kind must do around its
// run, and nothing else. It calls an automation object with a text argument, so the automation
// runtime (BSTR and VARIANT) is loaded with it, as with every such caller. Before it reports
// running it enters a single-threaded apartment, sets the process's COM security with a real
// access descriptor (never a null one, which turns the check off) and writes one event-log
// message; once stopped it writes one more and leaves the apartment. Beside the bare yardstick
// it shows what that set-up costs on this platform; beside the real service, what the service
// adds to it.
#include <objbase.h>
#include <oleauto.h>

#include "Yardstick.h"

char g_szYardstickName[] = "BenchComMinimalService";

namespace
{
// Execute, locally and remotely (COM_RIGHTS_EXECUTE | _LOCAL | _REMOTE).
const DWORD kComRightsExecuteAll = 0x7;

// One registration per message, as a service that keeps no event-log handle open does.
void LogText(LPCSTR pszText)
{
    HANDLE hEventSource = RegisterEventSourceA(NULL, g_szYardstickName);
    if (hEventSource == NULL)
        return;
    ReportEventA(hEventSource, EVENTLOG_INFORMATION_TYPE, 0, 0, NULL, 1, 0, &pszText, NULL);
    DeregisterEventSource(hEventSource);
}

bool WellKnownSid(WELL_KNOWN_SID_TYPE type, DWORD* pSid)
{
    DWORD cbSid = SECURITY_MAX_SID_SIZE;
    return CreateWellKnownSid(type, NULL, pSid, &cbSid) != FALSE;
}

// Callers may be the server principal (SELF) and SYSTEM; owner and group are Administrators.
// The security call keeps pointers into the descriptor for the life of the process, so every
// part of it is static.
HRESULT InitializeSecurity()
{
    static DWORD s_self[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    static DWORD s_system[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    static DWORD s_administrators[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    static DWORD s_acl[64];
    static SECURITY_DESCRIPTOR s_descriptor;
    PACL pAcl = reinterpret_cast<PACL>(s_acl);
    if (!WellKnownSid(WinSelfSid, s_self) || !WellKnownSid(WinLocalSystemSid, s_system) ||
        !WellKnownSid(WinBuiltinAdministratorsSid, s_administrators) ||
        !InitializeAcl(pAcl, sizeof(s_acl), ACL_REVISION) ||
        !AddAccessAllowedAce(pAcl, ACL_REVISION, kComRightsExecuteAll, s_self) ||
        !AddAccessAllowedAce(pAcl, ACL_REVISION, kComRightsExecuteAll, s_system) ||
        !InitializeSecurityDescriptor(&s_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&s_descriptor, s_administrators, FALSE) ||
        !SetSecurityDescriptorGroup(&s_descriptor, s_administrators, FALSE) ||
        !SetSecurityDescriptorDacl(&s_descriptor, TRUE, pAcl, FALSE))
    {
        DWORD dwError = GetLastError();
        return dwError != ERROR_SUCCESS ? HRESULT_FROM_WIN32(dwError) : E_FAIL;
    }
    return CoInitializeSecurity(&s_descriptor, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                NULL, EOAC_NONE, NULL);
}
} // namespace

HRESULT YardstickSetUp()
{
    HRESULT hr = CoInitialize(NULL);
    if (FAILED(hr))
        return hr;
    hr = InitializeSecurity();
    if (FAILED(hr))
    {
        CoUninitialize();
        return hr;
    }
    // The job's argument, made once as the caller of an automation object makes it.
    SysFreeString(SysAllocString(L"GenerateSBI"));
    LogText("Service started");
    return S_OK;
}

void YardstickTearDown()
{
    LogText("Service stopped");
    CoUninitialize();
}
