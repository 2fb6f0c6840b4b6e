#include "TickHost.h"

#include <windows.h>

#include "resources/Identity.h"
#include "resources/resource.h"
#include "service/ServiceHost.h"
#include "support/Expected.h"

namespace
{
// The benchmarks create no classes of their own.
ObjectMapEntry s_objectMap[] = {{NULL, NULL, NULL, 0}};
const DWORD kNoTickPeriodMs = 30 * 60000;
} // namespace

bool PrepareTicksInProcess()
{
    g_host.Initialize(s_objectMap, GetModuleHandleA(NULL), IDS_SERVICENAME, &LIBID_HostTypeLib);
    g_host.m_bAsService = FALSE;
    g_host.m_dwPeriodMs = kNoTickPeriodMs;
    g_host.m_hJobGate = CreateEventA(NULL, FALSE, TRUE, expect::kJobGateName);
    return g_host.m_hJobGate != NULL;
}

void EndTicksInProcess()
{
    g_host.DisarmTimer();
    CloseHandle(g_host.m_hJobGate);
    g_host.m_hJobGate = NULL;
}
