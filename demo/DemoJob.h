#pragma once
#include <windows.h>
#include <oaidl.h>

// The DLL's own instance handle, set when it is loaded; its path places the default log.
extern HINSTANCE g_hDemoModule;

// Live objects, factory references and LockServer locks; the DLL may unload at 0.
void DemoLockModule();
void DemoUnlockModule();
bool DemoModuleInUse();

const DWORD kDemoMaxPathChars = 1024;

// The component's settings (DemoJobSettings.h) as one call finds them.
struct DemoSettings
{
    DWORD dwDelayMs;
    DWORD dwResult;
    DWORD dwNoRun;
    DWORD dwFault;
    DWORD dwFaultSite;
    DWORD dwPumpMessages;
    DWORD dwCreateDelayMs;
    DWORD dwPostQuit;
    char szLogFile[kDemoMaxPathChars];
    char szStartedEvent[kDemoMaxPathChars];
    char szCreatingEvent[kDemoMaxPathChars];
};

// Read afresh at every call, so a test can change the behaviour of a live object.
void ReadDemoSettings(DemoSettings& settings);
// Commits the fault the settings ask for if dwSite is where they ask for it; otherwise returns.
void DemoFaultIfAt(const DemoSettings& settings, DWORD dwSite);
// The start of a creation: sets CreatingEvent, then waits out CreateDelayMs.
void DemoCreationStarts(const DemoSettings& settings);

// The job object, IDispatch without a type library: one method, Run, with one argument.
// Starts with one reference; the module stays locked while it lives. Created with the
// settings its factory read, for the faults of its constructor and its last Release.
class DemoJob final : public IDispatch
{
public:
    explicit DemoJob(const DemoSettings& settings);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                               DISPID* rgDispId) override;
    STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                        VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    DemoJob(const DemoJob&) = delete;
    DemoJob& operator=(const DemoJob&) = delete;

private:
    ~DemoJob();
    LONG m_cRef;
    bool m_bFaultAtLastRelease;
};
