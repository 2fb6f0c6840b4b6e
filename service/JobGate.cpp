#include "JobGate.h"

#include <sddl.h>

#include "../platform/UniqueHandle.h"
#include "../resources/Identity.h"

JobGatePlatform g_jobGatePlatform = {CreateEventExA, CreateEventA};

namespace
{
const char kGlobalGateName[] = HOST_JOB_GATE_NAME;
const char kBareGateName[] = HOST_JOB_GATE_BARE_NAME;
// What the gate's handle does: wait on it and set it.
const DWORD kGateAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;
// An event created with default security takes its ACLs from its creator's token (CreateEvent's
// documentation). The default DACL of a LocalSystem process's token (its TokenDefaultDacl) is
// (A;;GA;;;SY)(A;;GRGXRC;;;BA): mapped for an event, Administrators may query it, read its
// security and wait on it (0x120001), but not set it. The gate adds that one right for them, so
// that an administrator's hand-started exe can take and give back the service's gate, and grants
// nobody else anything, as the default grants nobody else.
const char kGateSecurity[] = "D:(A;;0x1f0003;;;SY)(A;;0x120003;;;BA)";
}

HANDLE CreateJobGate()
{
    HANDLE hGate = NULL;
    CLocalMemory<void> descriptor;
    SECURITY_ATTRIBUTES security = {sizeof(security), NULL, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(kGateSecurity, SDDL_REVISION_1, descriptor.Put(), NULL))
    {
        security.lpSecurityDescriptor = descriptor.Get();
        // Auto-reset (no manual-reset flag), created free. An existing gate is opened as it is,
        // with only the rights the handle needs, which the descriptor above grants.
        hGate = g_jobGatePlatform.pfnCreateEventExA(&security, kGlobalGateName, CREATE_EVENT_INITIAL_SET, kGateAccess);
    }
    if (hGate == NULL)
        hGate = g_jobGatePlatform.pfnCreateEventA(NULL, FALSE, TRUE, kBareGateName);
    return hGate;
}
