/*
 * Replaces four entries of g_lifecyclePlatform with static functions that record what the service
 * does and act on the one live fake through g_pFake. Registration stores the service's handler,
 * which StopIfAt needs before it can deliver a stop on a separate thread. Threads started here are
 * kept as duplicated handles in m_waiters, so that JoinWaiters can wait for them whatever their
 * creators do with their own handles.
 */
#include "FakeLifecyclePlatform.h"

#include <gtest/gtest.h>

#include "service/ServiceHost.h"

// Only compared, never used as a real handle: SetStatus expects exactly this value back.
const SERVICE_STATUS_HANDLE kFakeStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<INT_PTR>(0x5A5));

namespace
{
// The platform's callbacks carry no object pointer, so they find the fake here.
FakeLifecyclePlatform* g_pFake = nullptr;
}

// The table is copied into m_saved before its entries are replaced; the destructor restores that
// copy.
FakeLifecyclePlatform::FakeLifecyclePlatform() : m_saved(g_lifecyclePlatform)
{
    g_pFake = this;
    g_lifecyclePlatform.pfnRegisterServiceCtrlHandlerA = RegisterHandler;
    g_lifecyclePlatform.pfnSetServiceStatus = SetStatus;
    g_lifecyclePlatform.pfnCreateThread = MakeThread;
    g_lifecyclePlatform.pfnTerminateProcess = EndProcess;
}

// Closing a handle does not end its thread. Threads that still use the fake must have finished by
// now, which is what JoinWaiters is for.
FakeLifecyclePlatform::~FakeLifecyclePlatform()
{
    g_lifecyclePlatform = m_saved;
    g_pFake = nullptr;
    for (HANDLE hWaiter : m_waiters)
        CloseHandle(hWaiter);
}

std::vector<DWORD> FakeLifecyclePlatform::States() const
{
    std::vector<DWORD> states;
    for (const SERVICE_STATUS& status : reports)
        states.push_back(status.dwCurrentState);
    return states;
}

bool FakeLifecyclePlatform::JoinWaiters()
{
    const DWORD kJoinLimitMs = 10000;
    bool bAllEnded = true;
    for (HANDLE hWaiter : m_waiters)
    {
        // The limit holds for each wait. After one failure the remaining threads are not waited
        // for, but their handles are still closed.
        bAllEnded = bAllEnded && WaitForSingleObject(hWaiter, kJoinLimitMs) == WAIT_OBJECT_0;
        CloseHandle(hWaiter);
    }
    // Emptied so that the destructor does not close the same handles again.
    m_waiters.clear();
    return bAllEnded;
}

DWORD WINAPI FakeLifecyclePlatform::DeliverStops(LPVOID pvMoment)
{
    StopMoment moment = static_cast<StopMoment>(reinterpret_cast<INT_PTR>(pvMoment));
    // The handler is called once for each matching entry: with AtRunningReport in both places, two
    // stops arrive one after the other on this thread.
    for (StopMoment m : g_pFake->moments)
    {
        if (m == moment)
            g_pFake->pfnHandler(SERVICE_CONTROL_STOP);
    }
    return 0;
}

HANDLE FakeLifecyclePlatform::StopIfAt(StopMoment moment)
{
    bool bDue = false;
    for (StopMoment m : moments)
        bDue = bDue || m == moment;
    // Without a registered handler there is nobody to stop, even if the moment is due.
    if (!bDue || pfnHandler == NULL)
        return NULL;
    HANDLE hDispatcher =
        CreateThread(NULL, 0, DeliverStops, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(moment)), 0, NULL);
    EXPECT_NE(nullptr, hDispatcher);
    // The returned handle belongs to the caller, who closes it; the duplicate stays in m_waiters
    // for the join.
    HANDLE hKept = NULL;
    if (hDispatcher != NULL &&
        DuplicateHandle(GetCurrentProcess(), hDispatcher, GetCurrentProcess(), &hKept, 0, FALSE, DUPLICATE_SAME_ACCESS))
        m_waiters.push_back(hKept);
    return hDispatcher;
}

SERVICE_STATUS_HANDLE WINAPI FakeLifecyclePlatform::RegisterHandler(LPCSTR, LPHANDLER_FUNCTION pfnHandler)
{
    const DWORD kDeliveryLimitMs = 10000;
    // Must be stored before StopIfAt, which delivers nothing while the handler is NULL.
    g_pFake->pfnHandler = pfnHandler;
    // The registering thread holds nothing yet: it can wait for the handler to return.
    HANDLE hDispatcher = g_pFake->StopIfAt(DuringRegistration);
    if (hDispatcher != NULL)
    {
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hDispatcher, kDeliveryLimitMs));
        CloseHandle(hDispatcher);
    }
    return kFakeStatusHandle;
}

BOOL WINAPI FakeLifecyclePlatform::SetStatus(SERVICE_STATUS_HANDLE hStatus, LPSERVICE_STATUS pStatus)
{
    EXPECT_EQ(kFakeStatusHandle, hStatus);
    // Copied before a stop is started, so this report stands ahead of those the stop brings about.
    g_pFake->reports.push_back(*pStatus);
    // The reporting thread may hold the service's lock: the stop comes when it can.
    HANDLE hDispatcher = NULL;
    if (pStatus->dwCurrentState == SERVICE_RUNNING)
        hDispatcher = g_pFake->StopIfAt(AtRunningReport);
    if (pStatus->dwCurrentState == SERVICE_STOPPED)
        hDispatcher = g_pFake->StopIfAt(AtStoppedReport);
    // Gives up only this handle; the delivery goes on, and its duplicate can still be joined.
    if (hDispatcher != NULL)
        CloseHandle(hDispatcher);
    return TRUE;
}

BOOL WINAPI FakeLifecyclePlatform::EndProcess(HANDLE hProcess, UINT uExitCode)
{
    const DWORD kDeliveryLimitMs = 10000;
    EXPECT_EQ(GetCurrentProcess(), hProcess);
    // Recorded first, because this function never returns to its caller.
    g_pFake->uProcessExitCode = uExitCode;
    g_pFake->bProcessEnded = true;
    // A thread never gets a slim lock it holds already: the host's lock must be free here, or a
    // stop that comes now waits for it for ever. It is given back, so that the tests go on.
    if (!TryAcquireSRWLockExclusive(g_host.m_lock.Get()))
    {
        ADD_FAILURE() << "the process ends inside the host's lock";
        ReleaseSRWLockExclusive(g_host.m_lock.Get());
    }
    else
    {
        ReleaseSRWLockExclusive(g_host.m_lock.Get());
    }
    // The process would be gone only once the handler has answered: a handler that waits for
    // something the ending thread holds is never answered.
    HANDLE hDispatcher = g_pFake->StopIfAt(AtProcessEnd);
    if (hDispatcher != NULL)
    {
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hDispatcher, kDeliveryLimitMs))
            << "the stop during the process's end was never answered";
        CloseHandle(hDispatcher);
    }
    // Ends the thread instead of returning, so the code after the caller's request to end the
    // process does not run, just as in a real process end.
    ExitThread(uExitCode);
}

HANDLE WINAPI FakeLifecyclePlatform::MakeThread(LPSECURITY_ATTRIBUTES pAttributes, SIZE_T cbStack,
                                                LPTHREAD_START_ROUTINE pfnStart, LPVOID pvParameter, DWORD dwFlags,
                                                LPDWORD pdwThreadId)
{
    // Noted before the refusal below, so a failed attempt also shows the stack it asked for.
    g_pFake->threadStacks.emplace_back(cbStack, dwFlags);
    if (g_pFake->bNoWaiterThread)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    HANDLE hThread = CreateThread(pAttributes, cbStack, pfnStart, pvParameter, dwFlags, pdwThreadId);
    // The service may close the handle it gets back; the duplicate keeps the thread joinable.
    HANDLE hKept = NULL;
    if (hThread != NULL &&
        DuplicateHandle(GetCurrentProcess(), hThread, GetCurrentProcess(), &hKept, 0, FALSE, DUPLICATE_SAME_ACCESS))
        g_pFake->m_waiters.push_back(hKept);
    return hThread;
}
