#include <windows.h>
#include <oleauto.h>

#include "../platform/ComBstr.h"
#include "../platform/ComPtr.h"
#include "../platform/LastError.h"
#include "../resources/resource.h"
#include "../service/ServiceHost.h"
#include "JobStatus.h"

namespace
{
const char kJobProgId[] = "NTService.NTServiceHandler";
const char kJobMethod[] = "Run";
const WCHAR kJobArgument[] = L"GenerateSBI";
// In-process, in-process handler, local and remote server: 23.
const DWORD kJobClsContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Takes the job gate for Run: S_OK once taken; else the tick's result, for a gate that stayed
// held (WAIT_TIMEOUT) or could not be waited for (the wait's error).
HRESULT TakeGate(HANDLE hGate)
{
    DWORD dwWait = WaitForSingleObject(hGate, kGateWaitMs);
    if (dwWait == WAIT_OBJECT_0)
        return S_OK;
    return HRESULT_FROM_WIN32(dwWait == WAIT_FAILED ? LastFailure() : WAIT_TIMEOUT);
}

// A tick that falls due while a stop is under way: it creates nothing and runs nothing.
void TickDuringStop()
{
    g_host.DisarmTimer();
    ULONGLONG ullWaitedMs = 0;
    // Any other stage ends the loop after this message.
    if (!g_host.StopWaitsForHolder(&ullWaitedMs))
        return;
    // Another program has held the gate for as long as the stop has waited: once that is a
    // whole period, the holder is taken for one that ended without giving it back (nothing else
    // would ever free it), and the gate is set after the tick's own wait, as after any wait that
    // did not take it. A holder that lets go within a period of the stop request is never set;
    // the stop ends at the latest a tick's wait after two periods.
    if (ullWaitedMs >= g_host.m_dwPeriodMs)
        g_host.SetGateForStop(TakeGate(g_host.m_hJobGate) == S_OK);
    // Armed again in case someone else takes the gate before the stop's waiter does.
    g_host.ArmTimer();
}
}

BOOL ServiceHost::ArmTimer()
{
    m_dwPeriodLeftMs = m_dwPeriodMs;
    return ArmTimerStep();
}

BOOL ServiceHost::ArmTimerStep()
{
    DWORD dwStepMs = m_dwPeriodLeftMs < USER_TIMER_MAXIMUM ? m_dwPeriodLeftMs : USER_TIMER_MAXIMUM;
    m_dwPeriodLeftMs -= dwStepMs;
    m_nTimerId = 0;
    m_nTimerId = static_cast<UINT>(SetTimer(NULL, 0, dwStepMs, OnTimerTick));
    if (m_nTimerId == 0)
    {
        LogText("Failed to create timer");
        return FALSE;
    }
    return TRUE;
}

void ServiceHost::DisarmTimer()
{
    if (m_nTimerId == 0)
        return;
    KillTimer(NULL, m_nTimerId);
    m_nTimerId = 0;
}

// Runs on the loop thread, inside DispatchMessageA, in its single-threaded apartment.
void CALLBACK OnTimerTick(HWND, UINT, UINT_PTR, DWORD)
{
    if (g_host.m_dwPeriodLeftMs != 0)
    {
        // Only a step of a long period has passed.
        g_host.DisarmTimer();
        g_host.ArmTimerStep();
        return;
    }
    // A stop under way waits for the gate: no run starts.
    if (g_host.IsStopRequested())
    {
        TickDuringStop();
        return;
    }

    // Cleared again only at the end: if the dispatch returns with a stage still set, an
    // exception ended this tick early in that step (see EndIfTickCutShort).
    g_host.m_eTickStage = TickCreating;
    g_host.m_nTickLoggedId = 0;
    RecordRunStart(g_host.m_hJobStatus);
    UINT nFailureId = 0;
    HRESULT hrResult = S_OK; // of the step that decides the tick
    CComBSTR bstrArgument;
    bstrArgument.Attach(SysAllocString(kJobArgument));
    VARIANT varArgument;
    VariantInit(&varArgument);
    varArgument.vt = VT_BSTR;
    varArgument.bstrVal = bstrArgument; // lent: the holder frees it
    DISPPARAMS params = {&varArgument, NULL, 1, 0};

    // Disarmed first and armed last, so ticks never overlap or queue up.
    g_host.DisarmTimer();

    CComBSTR bstrProgId(kJobProgId);
    CComPtr<IDispatch> spJob;
    hrResult = spJob.CoCreateInstance(bstrProgId, NULL, kJobClsContext);
    if (hrResult != S_OK)
    {
        nFailureId = IDS_CREATE_FAILED;
    }
    else
    {
        g_host.m_eTickStage = TickLookingUp;
        CComBSTR bstrMethod(kJobMethod);
        LPOLESTR pszMethod = bstrMethod;
        DISPID dispidRun = DISPID_UNKNOWN;
        hrResult = spJob->GetIDsOfNames(IID_NULL, &pszMethod, 1, LOCALE_USER_DEFAULT, &dispidRun);
        if (hrResult != S_OK)
        {
            nFailureId = IDS_NO_RUN_METHOD;
        }
        else
        {
            g_host.m_eTickStage = TickWaitingForGate;
            // Holding the gate during Run makes a stop request wait for the job to finish.
            hrResult = TakeGate(g_host.m_hJobGate);
            if (g_host.KeepGateForRun(hrResult == S_OK))
            {
                g_host.m_eTickStage = TickHoldsGate;
                hrResult = spJob->Invoke(dispidRun, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, NULL,
                                         NULL, NULL);
                if (hrResult != S_OK)
                    nFailureId = IDS_RUN_FAILED;
                SetEvent(g_host.m_hJobGate);
                g_host.m_eTickStage = TickAfterRun;
            }
            else if (hrResult == S_OK)
            {
                // Taken, but a stop came first and has it now: skipped, as for a gate held
                // elsewhere.
                hrResult = HRESULT_FROM_WIN32(WAIT_TIMEOUT);
            }
        }
    }

    if (nFailureId != 0)
    {
        g_host.LogResourceText(nFailureId);
        g_host.m_nTickLoggedId = nFailureId;
    }
    g_host.m_eTickStage = TickReleasing;
    spJob.Release();
    g_host.ArmTimer();
    RecordRunEnd(g_host.m_hJobStatus, hrResult);
    if (g_host.m_nTimerId != 0)
        RecordNextRunDue(g_host.m_hJobStatus, g_host.m_dwPeriodMs);
    else
        RecordNoRunDue(g_host.m_hJobStatus);
    g_host.m_eTickStage = TickIdle;
}
