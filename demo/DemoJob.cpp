#include "DemoJob.h"

#include <oleauto.h>
#include <stdio.h>
#include <string.h>

#include "DemoJobSettings.h"

namespace
{
// The high half of the log lock's offset: past the end of any file the log will be.
const DWORD kLogLockOffsetHigh = 0x7FFFFFFF;
// Inside the first page, which the platform never maps: a write there is an access violation.
const ULONG_PTR kUnmappedAddress = 0x10;

// The "faults" line of a DEMO_JOB_FAULT_SITE; NULL for a site there is none of.
const char* FaultLine(DWORD dwSite)
{
    switch (dwSite)
    {
    case DEMO_JOB_FAULT_AT_RUN: return "Run faults\r\n";
    case DEMO_JOB_FAULT_AT_CREATE_INSTANCE: return "CreateInstance faults\r\n";
    case DEMO_JOB_FAULT_AT_CONSTRUCTOR: return "constructor faults\r\n";
    case DEMO_JOB_FAULT_AT_GET_IDS_OF_NAMES: return "GetIDsOfNames faults\r\n";
    case DEMO_JOB_FAULT_AT_LAST_RELEASE: return "Release faults\r\n";
    }
    return NULL;
}

// Leaves dwValue as it was unless the value is a four-byte REG_DWORD.
void QueryDword(HKEY hKey, const char* pszName, DWORD& dwValue)
{
    DWORD dwType = 0;
    DWORD dwData = 0;
    DWORD cbData = sizeof(dwData);
    if (RegQueryValueExA(hKey, pszName, NULL, &dwType, reinterpret_cast<BYTE*>(&dwData), &cbData) ==
            ERROR_SUCCESS &&
        dwType == REG_DWORD && cbData == sizeof(dwData))
        dwValue = dwData;
}

// Leaves the buffer empty unless the value is a text that fits.
void QueryText(HKEY hKey, const char* pszName, char* pszText, DWORD cchText)
{
    pszText[0] = '\0';
    DWORD dwType = 0;
    DWORD cbData = cchText - 1;
    if (RegQueryValueExA(hKey, pszName, NULL, &dwType, reinterpret_cast<BYTE*>(pszText), &cbData) !=
            ERROR_SUCCESS ||
        (dwType != REG_SZ && dwType != REG_EXPAND_SZ))
    {
        pszText[0] = '\0';
        return;
    }
    // Stored text need not carry its terminator.
    pszText[cbData] = '\0';
}
} // namespace

void ReadDemoSettings(DemoSettings& settings)
{
    settings.dwDelayMs = 0;
    settings.dwResult = S_OK;
    settings.dwNoRun = 0;
    settings.dwFault = 0;
    settings.dwFaultSite = DEMO_JOB_FAULT_AT_RUN;
    settings.dwPumpMessages = 0;
    settings.dwCreateDelayMs = 0;
    settings.dwPostQuit = 0;
    settings.szLogFile[0] = '\0';
    settings.szStartedEvent[0] = '\0';
    settings.szCreatingEvent[0] = '\0';

    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY, 0, KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS)
    {
        QueryDword(hKey, DEMO_JOB_DELAY_MS, settings.dwDelayMs);
        QueryDword(hKey, DEMO_JOB_RESULT, settings.dwResult);
        QueryDword(hKey, DEMO_JOB_NO_RUN, settings.dwNoRun);
        QueryDword(hKey, DEMO_JOB_FAULT, settings.dwFault);
        QueryDword(hKey, DEMO_JOB_FAULT_SITE, settings.dwFaultSite);
        QueryDword(hKey, DEMO_JOB_PUMP_MESSAGES, settings.dwPumpMessages);
        QueryDword(hKey, DEMO_JOB_CREATE_DELAY_MS, settings.dwCreateDelayMs);
        QueryDword(hKey, DEMO_JOB_POST_QUIT, settings.dwPostQuit);
        QueryText(hKey, DEMO_JOB_LOG_FILE, settings.szLogFile, kDemoMaxPathChars);
        QueryText(hKey, DEMO_JOB_STARTED_EVENT, settings.szStartedEvent, kDemoMaxPathChars);
        QueryText(hKey, DEMO_JOB_CREATING_EVENT, settings.szCreatingEvent, kDemoMaxPathChars);
        RegCloseKey(hKey);
    }

    if (settings.szLogFile[0] == '\0')
    {
        DWORD cch = GetModuleFileNameA(g_hDemoModule, settings.szLogFile, kDemoMaxPathChars);
        char* pszSlash = cch > 0 && cch < kDemoMaxPathChars ? strrchr(settings.szLogFile, '\\') : NULL;
        size_t cchFolder = pszSlash != NULL ? static_cast<size_t>(pszSlash - settings.szLogFile + 1) : 0;
        if (cchFolder + sizeof(DEMO_JOB_DEFAULT_LOG_NAME) <= kDemoMaxPathChars)
            memcpy(settings.szLogFile + cchFolder, DEMO_JOB_DEFAULT_LOG_NAME, sizeof(DEMO_JOB_DEFAULT_LOG_NAME));
        else
            settings.szLogFile[0] = '\0';
    }
}

namespace
{
// Owns one heap block of the process heap.
class HeapText
{
public:
    explicit HeapText(size_t cb) : m_psz(static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, cb))) {}
    ~HeapText()
    {
        if (m_psz != NULL)
            HeapFree(GetProcessHeap(), 0, m_psz);
    }
    char* Get() const { return m_psz; }

    HeapText(const HeapText&) = delete;
    HeapText& operator=(const HeapText&) = delete;

private:
    char* m_psz;
};

// The file is opened and closed around each line, for appending only, and shared: several
// processes may run the component at once, and a reader may hold the file open.
// pszBody ends in CRLF; the local time and a blank go in front of it.
void AppendLine(const char* pszLogFile, const char* pszBody)
{
    if (pszLogFile[0] == '\0')
        return;
    SYSTEMTIME st;
    GetLocalTime(&st);
    const size_t cbStamp = sizeof("YYYY-MM-DD hh:mm:ss.mmm ");
    size_t cbBody = strlen(pszBody);
    HeapText line(cbStamp + cbBody);
    if (line.Get() == NULL)
        return;
    int cchStamp = snprintf(line.Get(), cbStamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", st.wYear, st.wMonth,
                            st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    if (cchStamp != static_cast<int>(cbStamp - 1))
        return;
    memcpy(line.Get() + cchStamp, pszBody, cbBody);

    // Read access only so that the handle may hold a byte-range lock.
    HANDLE hFile = CreateFileA(pszLogFile, FILE_READ_DATA | FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE)
        return;
    // Windows appends through such a handle atomically, Wine does not: two writers can find
    // the same end of file and one line overwrites the other. A lock far beyond any data
    // serialises the writers without keeping readers from the lines.
    OVERLAPPED lockRange = {};
    lockRange.OffsetHigh = kLogLockOffsetHigh;
    BOOL bLocked = LockFileEx(hFile, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockRange);
    DWORD cbWritten = 0;
    // One write per line keeps lines from different processes whole.
    WriteFile(hFile, line.Get(), static_cast<DWORD>(cchStamp) + static_cast<DWORD>(cbBody), &cbWritten, NULL);
    if (bLocked)
        UnlockFileEx(hFile, 0, 1, 0, &lockRange);
    CloseHandle(hFile);
}

void LogUnexpected(const DemoSettings& settings, DISPID dispid)
{
    char szBody[64];
    // Always fits: the text and at most eleven characters of the number.
    (void)snprintf(szBody, sizeof(szBody), "Invoke(dispid %ld) unexpected\r\n", static_cast<long>(dispid));
    AppendLine(settings.szLogFile, szBody);
}

// Milliseconds since a fixed point, from the performance counter: the tick count can lag
// behind by a scheduler tick, which would make a run look shorter than its delay.
ULONGLONG NowMs()
{
    const LONGLONG kMsPerSecond = 1000;
    LARGE_INTEGER freq;
    LARGE_INTEGER count;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&count);
    return static_cast<ULONGLONG>(count.QuadPart / freq.QuadPart * kMsPerSecond +
                                  count.QuadPart % freq.QuadPart * kMsPerSecond / freq.QuadPart);
}

// A wait may end early by a fraction of a tick; the delay is a lower bound. Pumping, every
// message that comes for the thread meanwhile is taken and dispatched.
void SleepAtLeast(DWORD dwMs, ULONGLONG ullStartMs, bool bPumpMessages)
{
    for (ULONGLONG ullElapsed = NowMs() - ullStartMs; ullElapsed < dwMs; ullElapsed = NowMs() - ullStartMs)
    {
        DWORD dwLeftMs = static_cast<DWORD>(dwMs - ullElapsed);
        if (!bPumpMessages)
        {
            Sleep(dwLeftMs);
            continue;
        }
        MSG msg;
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE))
            DispatchMessageA(&msg);
        MsgWaitForMultipleObjects(0, NULL, FALSE, dwLeftMs, QS_ALLINPUT);
    }
}

// Sets the existing event of that name, if a name is given and the event exists.
void SetNamedEvent(const char* pszName)
{
    if (pszName[0] == '\0')
        return;
    HANDLE hEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, pszName);
    if (hEvent == NULL)
        return;
    SetEvent(hEvent);
    CloseHandle(hEvent);
}

HRESULT RunJob(const DemoSettings& settings, BSTR bstrArgument)
{
    ULONGLONG ullStartMs = NowMs();
    SetNamedEvent(settings.szStartedEvent);
    SleepAtLeast(settings.dwDelayMs, ullStartMs, settings.dwPumpMessages != 0);
    DemoFaultIfAt(settings, DEMO_JOB_FAULT_AT_RUN);
    HRESULT hr = static_cast<HRESULT>(settings.dwResult);
    if (settings.dwPostQuit != 0)
        PostQuitMessage(0);

    int cchWide = static_cast<int>(SysStringLen(bstrArgument));
    int cbUtf8 = cchWide == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, bstrArgument, cchWide, NULL, 0, NULL, NULL);
    const char szOpening[] = "Run(\"";
    const size_t cchOpening = sizeof(szOpening) - 1;
    const size_t cbBody = cchOpening + static_cast<size_t>(cbUtf8) + sizeof("\") took 4294967295 ms, returned 0x00000000\r\n");
    HeapText body(cbBody);
    if (body.Get() == NULL)
        return hr;
    memcpy(body.Get(), szOpening, cchOpening);
    if (cbUtf8 > 0)
        WideCharToMultiByte(CP_UTF8, 0, bstrArgument, cchWide, body.Get() + cchOpening, cbUtf8, NULL, NULL);
    DWORD dwTookMs = static_cast<DWORD>(NowMs() - ullStartMs);
    (void)snprintf(body.Get() + cchOpening + cbUtf8, cbBody - cchOpening - cbUtf8, "\") took %lu ms, returned 0x%08lX\r\n", dwTookMs,
             static_cast<DWORD>(hr));
    AppendLine(settings.szLogFile, body.Get());
    return hr;
}
} // namespace

void DemoFaultIfAt(const DemoSettings& settings, DWORD dwSite)
{
    const char* pszLine = FaultLine(dwSite);
    if (settings.dwFault == 0 || settings.dwFaultSite != dwSite || pszLine == NULL)
        return;
    AppendLine(settings.szLogFile, pszLine);
    switch (settings.dwFault)
    {
    case DEMO_JOB_FAULT_EXIT_THREAD:
        ExitThread(DEMO_JOB_FAULT_THREAD_EXIT_CODE);
    case DEMO_JOB_FAULT_TERMINATE_THREAD:
        TerminateThread(GetCurrentThread(), DEMO_JOB_FAULT_THREAD_EXIT_CODE);
        break;
    default:
    {
        // Read at run time, so no compiler can tell that the address is never mapped.
        volatile ULONG_PTR ulAddress = kUnmappedAddress;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the fault needs an address that is never mapped
        *reinterpret_cast<volatile LONG*>(ulAddress) = 0;
        break;
    }
    }
}

void DemoCreationStarts(const DemoSettings& settings)
{
    ULONGLONG ullStartMs = NowMs();
    SetNamedEvent(settings.szCreatingEvent);
    SleepAtLeast(settings.dwCreateDelayMs, ullStartMs, false);
}

DemoJob::DemoJob(const DemoSettings& settings)
    : m_cRef(1), m_bFaultAtLastRelease(settings.dwFault != 0 && settings.dwFaultSite == DEMO_JOB_FAULT_AT_LAST_RELEASE)
{
    DemoLockModule();
    DemoFaultIfAt(settings, DEMO_JOB_FAULT_AT_CONSTRUCTOR);
}

DemoJob::~DemoJob()
{
    DemoUnlockModule();
}

STDMETHODIMP DemoJob::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == NULL)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch))
    {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) DemoJob::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) DemoJob::Release()
{
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0)
    {
        if (m_bFaultAtLastRelease)
        {
            DemoSettings settings = {};
            ReadDemoSettings(settings);
            DemoFaultIfAt(settings, DEMO_JOB_FAULT_AT_LAST_RELEASE);
        }
        delete this;
    }
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP DemoJob::GetTypeInfoCount(UINT* pctinfo)
{
    if (pctinfo == NULL)
        return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

STDMETHODIMP DemoJob::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo)
{
    if (ppTInfo == NULL)
        return E_POINTER;
    *ppTInfo = NULL;
    return DISP_E_BADINDEX;
}

STDMETHODIMP DemoJob::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId)
{
    if (!IsEqualIID(riid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    if (rgszNames == NULL || rgDispId == NULL || cNames == 0)
        return E_INVALIDARG;
    DemoSettings settings = {};
    ReadDemoSettings(settings);
    DemoFaultIfAt(settings, DEMO_JOB_FAULT_AT_GET_IDS_OF_NAMES);

    for (UINT i = 0; i < cNames; ++i)
        rgDispId[i] = DISPID_UNKNOWN;
    if (settings.dwNoRun != 0 || rgszNames[0] == NULL ||
        CompareStringOrdinal(rgszNames[0], -1, L"Run", -1, TRUE) != CSTR_EQUAL)
        return DISP_E_UNKNOWNNAME;
    rgDispId[0] = DEMO_JOB_DISPID_RUN;
    // Run has no named parameters.
    return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

STDMETHODIMP DemoJob::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                             VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr)
{
    if (!IsEqualIID(riid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    DemoSettings settings = {};
    ReadDemoSettings(settings);

    // An object told to lack Run has no members at all, so a call that reaches it shows up.
    if (dispIdMember != DEMO_JOB_DISPID_RUN || settings.dwNoRun != 0)
    {
        LogUnexpected(settings, dispIdMember);
        return DISP_E_MEMBERNOTFOUND;
    }
    if ((wFlags & DISPATCH_METHOD) == 0)
        return DISP_E_MEMBERNOTFOUND;
    if (pDispParams == NULL)
        return E_INVALIDARG;
    if (pDispParams->cNamedArgs != 0)
        return DISP_E_NONAMEDARGS;
    if (pDispParams->cArgs != 1 || pDispParams->rgvarg == NULL)
        return DISP_E_BADPARAMCOUNT;

    VARIANT varArgument;
    VariantInit(&varArgument);
    if (FAILED(VariantChangeType(&varArgument, &pDispParams->rgvarg[0], 0, VT_BSTR)))
    {
        if (puArgErr != NULL)
            *puArgErr = 0;
        return DISP_E_TYPEMISMATCH;
    }
    if (pVarResult != NULL)
        VariantInit(pVarResult);
    HRESULT hr = RunJob(settings, varArgument.bstrVal);
    VariantClear(&varArgument);
    return hr;
}
