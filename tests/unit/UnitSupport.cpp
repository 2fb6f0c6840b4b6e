#include "UnitSupport.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

#include "resources/Identity.h"
#include "resources/resource.h"
#include "service/ServiceHost.h"
#include "support/TextFile.h"

namespace unitsupport
{
namespace
{
// The product offers no creatable classes; neither do the tests.
ObjectMapEntry s_objectMap[] = {{NULL, NULL, NULL, 0}};
} // namespace

void InitHost()
{
    g_host.Initialize(s_objectMap, GetModuleHandleA(NULL), IDS_SERVICENAME, &LIBID_HostTypeLib);
}

void InitHostOnLoopThread()
{
    InitHost();
    g_host.m_bAsService = FALSE;
    g_host.m_hJobGate = NULL;
    g_host.m_nTimerId = 0;
    g_host.BindLoopThread();
}

bool JoinLoopThread(HANDLE hThread, DWORD dwTimeoutMs)
{
    if (WaitForSingleObject(hThread, dwTimeoutMs) == WAIT_OBJECT_0)
        return true;
    // The stop was lost: end the loop as a stop without a gate would, so that the thread is
    // gone before the next test uses the host.
    {
        CSlimLockExclusive lock(g_host.m_lock);
        g_host.m_eStopStage = StopNoGate;
    }
    PostThreadMessageA(g_host.m_dwLoopThreadId, WM_QUIT, 0, 0);
    WaitForSingleObject(hThread, dwTimeoutMs);
    return false;
}

StdoutCapture::StdoutCapture()
{
    m_path = testsupport::TempFilePath("out");
    fflush(stdout);
    m_fdFile = _open(m_path.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
    if (m_fdFile < 0)
        return;
    m_fdSaved = _dup(1);
    _dup2(m_fdFile, 1);
}

StdoutCapture::~StdoutCapture()
{
    Finish();
}

std::string StdoutCapture::Finish()
{
    if (m_fdFile < 0)
        return std::string();
    fflush(stdout);
    if (m_fdSaved >= 0)
    {
        _dup2(m_fdSaved, 1);
        _close(m_fdSaved);
        m_fdSaved = -1;
    }
    _close(m_fdFile);
    m_fdFile = -1;
    std::string text = testsupport::ReadFileText(m_path);
    DeleteFileA(m_path.c_str());
    return text;
}
} // namespace unitsupport
