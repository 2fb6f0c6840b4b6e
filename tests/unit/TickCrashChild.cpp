// A run loop as the program runs it stand-alone, for a tick test that must watch the process
// end: the job component is expected to fault inside Run. Messages go to standard output.

#include <windows.h>

#include "resources/resource.h"
#include "resources/Identity.h"
#include "service/ServiceHost.h"

namespace
{
ObjectMapEntry s_objectMap[] = {{NULL, NULL, NULL, 0}};
// Short, so that the first tick comes at once.
const DWORD kPeriodMs = 10;
}

int main()
{
    g_host.Initialize(s_objectMap, GetModuleHandleA(NULL), IDS_SERVICENAME, &LIBID_HostTypeLib);
    g_host.m_bAsService = FALSE;
    g_host.m_dwPeriodMs = kPeriodMs;
    g_host.BindLoopThread();
    g_host.RunLoop();
    // Reached only if the loop ever ends, which a cut-short tick must not let it.
    return 0;
}
