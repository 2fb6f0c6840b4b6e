#include "TickHost.h"

#include <windows.h>

#include "job/JobStatus.h"
#include "platform/RegKey.h"
#include "resources/Identity.h"
#include "resources/resource.h"
#include "service/ServiceHost.h"
#include "support/Expected.h"

namespace
{
// The benchmarks create no classes of their own.
ObjectMapEntry s_objectMap[] = {{NULL, NULL, NULL, 0}};
const DWORD kNoTickPeriodMs = 30 * 60000;
// The job's status record, held open for the ticks as the run loop holds it.
CRegKey s_status;
} // namespace

bool PrepareTicksInProcess()
{
    g_host.Initialize(s_objectMap, GetModuleHandleA(NULL), IDS_SERVICENAME, &LIBID_HostTypeLib);
    g_host.m_bAsService = FALSE;
    g_host.m_dwPeriodMs = kNoTickPeriodMs;
    s_status.Attach(OpenJobStatus(g_host.GetModuleInstance(), TRUE));
    g_host.m_hJobStatus = s_status.Get();
    g_host.m_hJobGate = CreateEventA(NULL, FALSE, TRUE, expect::kJobGateName);
    return g_host.m_hJobGate != NULL;
}

void EndTicksInProcess()
{
    g_host.DisarmTimer();
    CloseHandle(g_host.m_hJobGate);
    g_host.m_hJobGate = NULL;
    g_host.m_hJobStatus = NULL;
    s_status.Close();
}
