#include "ServiceHost.h"

#include <stdio.h>

#include <type_traits>

#include "../platform/UniqueHandle.h"

// Nothing of it runs at exit: the service thread may still be reporting stopped, inside the
// lock, while the main thread leaves the process.
ServiceHost g_host;
static_assert(std::is_trivially_destructible<ServiceHost>::value, "g_host must need no destruction");

namespace
{
// Every message, its terminator included, fits in this many characters.
const int kMessageChars = 256;
// A registration of an event source, for reporting events.
using CEventSourceHandle = CUniqueHandle<HANDLE, DeregisterEventSource>;
}

void ServiceHost::Initialize(ObjectMapEntry* pObjMap, HINSTANCE hInstance, UINT nNameId, const GUID* plibid)
{
    Init(pObjMap, hInstance, plibid);
    m_bAsService = TRUE;

    // A missing string leaves the name empty; nothing is reported.
    m_szName[0] = '\0';
    LoadStringA(hInstance, nNameId, m_szName, sizeof(m_szName));

    m_hStatus = NULL;
    m_svcStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_svcStatus.dwCurrentState = SERVICE_STOPPED;
    m_svcStatus.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    m_svcStatus.dwWin32ExitCode = 0;
    m_svcStatus.dwServiceSpecificExitCode = 0;
    m_svcStatus.dwCheckPoint = 0;
    m_svcStatus.dwWaitHint = 0;
    m_eTickStage = TickIdle;
    m_nTickLoggedId = 0;
    m_hJobStatus = NULL;
    m_eStopStage = StopNone;
    m_ullStopAskedMs = 0;
    m_bQuitIgnored = FALSE;
    m_eLoopStage = LoopRuns;
    m_hStopWaiter = NULL;
    m_bWaiterGone = FALSE;
    m_lStopQuitPosted = 0;
    m_lLoopEnding = 0;

    ReadIntervalSetting();
}

void ServiceHost::LogText(LPCSTR pszText)
{
    char szMessage[kMessageChars];
    lstrcpynA(szMessage, pszText != NULL ? pszText : "", kMessageChars);

    if (!m_bAsService)
    {
        // One call, so that lines of concurrent threads never interleave; text mode turns the
        // line feed into carriage return and line feed.
        printf("%s\n", szMessage);
        (void)fflush(stdout);
        return;
    }

    // A registration of its own for each message: no event-log handle stays open in between.
    CEventSourceHandle eventSource(RegisterEventSourceA(NULL, m_szName));
    if (!eventSource.IsValid())
        return;
    LPCSTR apszStrings[1] = {szMessage};
    ReportEventA(eventSource.Get(), EVENTLOG_INFORMATION_TYPE, 0, 0, NULL, 1, 0, apszStrings, NULL);
}

void ServiceHost::LogResourceText(UINT nId)
{
    char szMessage[kMessageChars];
    szMessage[0] = '\0';
    LoadStringA(GetModuleInstance(), nId, szMessage, kMessageChars);
    LogText(szMessage);
}
