/*
 * Serves one COM class from a DLL and writes or removes that class's entries under
 * HKEY_CLASSES_ROOT. A client comes through DllGetClassObject to the single static factory, whose
 * CreateInstance takes one snapshot of the settings and passes it to the new object. Factory
 * references and LockServer locks share the counter s_cLocks with whatever else calls
 * DemoLockModule, and DllCanUnloadNow answers from that counter. Registration needs the module
 * handle that DllMain stored, because the registered server path is derived from it, and it checks
 * who holds the ProgID before its first write.
 */
#include <windows.h>
#include <objbase.h>

#include <new>

#include "DemoJob.h"
#include "DemoJobSettings.h"

HINSTANCE g_hDemoModule = NULL;

namespace
{
// {5C539089-8289-4761-8C56-3B42C3E7B9CC}, the same as DEMO_JOB_CLSID_TEXT.
const CLSID kDemoJobClsid = {0x5c539089, 0x8289, 0x4761, {0x8c, 0x56, 0x3b, 0x42, 0xc3, 0xe7, 0xb9, 0xcc}};

const char kProgIdKey[] = DEMO_JOB_PROGID;
const char kClassKey[] = "CLSID\\" DEMO_JOB_CLSID_TEXT;
const char kDescription[] = "Demo job component (test fixture, not the product's job)";
const DWORD kClsidTextChars = 64;

// Changed and read through interlocked calls only, so threads may lock and unlock without another
// guard.
LONG s_cLocks = 0;

// Lives as long as the DLL; its references lock the module instead of counting an object.
class DemoJobFactory final : public IClassFactory
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == NULL)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory))
        {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        DemoLockModule();
        // No count of its own exists, so AddRef and Release return fixed nonzero values; the
        // static factory is not deleted at any count.
        return 2;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        DemoUnlockModule();
        return 1;
    }
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override
    {
        if (ppv == NULL)
            return E_POINTER;
        *ppv = NULL;
        if (pUnkOuter != NULL)
            return CLASS_E_NOAGGREGATION;
        DemoSettings settings = {};
        // Read before the object exists, so the delay, the fault check here and the constructor
        // work from the same values.
        ReadDemoSettings(settings);
        DemoCreationStarts(settings);
        DemoFaultIfAt(settings, DEMO_JOB_FAULT_AT_CREATE_INSTANCE);
        // The nothrow form turns a failed allocation into E_OUTOFMEMORY instead of an exception
        // crossing the COM boundary.
        DemoJob* pJob = new (std::nothrow) DemoJob(settings);
        if (pJob == NULL)
            return E_OUTOFMEMORY;
        HRESULT hr = pJob->QueryInterface(riid, ppv);
        // Gives up the reference the object started with. After a successful QueryInterface the
        // client's reference remains (2 becomes 1); after a failed one this is the last Release.
        pJob->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL fLock) override
    {
        if (fLock)
            DemoLockModule();
        else
            DemoUnlockModule();
        return S_OK;
    }
};

DemoJobFactory s_factory;

// Only a deliberate "1" lets the component into a registry: on a real server the ProgID
// belongs to the product's own job component.
bool RegistrationAllowed()
{
    char szValue[4];
    // The call returns the length without the terminator when the value fits, otherwise the size
    // needed: "1" gives 1, "11" gives 2, "true" gives 5, and an unset variable 0.
    DWORD cch = GetEnvironmentVariableA(DEMO_JOB_ALLOW_REGISTER_ENV, szValue, sizeof(szValue));
    return cch == 1 && szValue[0] == '1';
}

// Reads the default text of HKEY_CLASSES_ROOT\<path>; false when it cannot be read or does not fit.
bool ReadClassesDefault(const char* pszPath, char* pszText, DWORD cchText)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, pszPath, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return false;
    DWORD dwType = 0;
    // One byte is held back because registry text may be stored without a terminator: of 64 bytes
    // the query may fill 63, so the null written at cbData always fits.
    DWORD cbData = cchText - 1;
    LONG lRes = RegQueryValueExA(hKey, NULL, NULL, &dwType, reinterpret_cast<BYTE*>(pszText), &cbData);
    RegCloseKey(hKey);
    if (lRes != ERROR_SUCCESS || dwType != REG_SZ)
        return false;
    pszText[cbData] = '\0';
    return true;
}

// ERROR_SUCCESS when the ProgID is free or names this class already.
LONG CheckProgIdFree()
{
    char szClsid[kClsidTextChars];
    if (!ReadClassesDefault(DEMO_JOB_PROGID "\\CLSID", szClsid, kClsidTextChars))
        return ERROR_SUCCESS;
    // Hex digits in a class id may be stored in either case.
    return lstrcmpiA(szClsid, DEMO_JOB_CLSID_TEXT) == 0 ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

LONG WriteText(const char* pszPath, const char* pszName, const char* pszText)
{
    HKEY hKey = NULL;
    // Opens the key if it exists and creates it, parents included, if not, so a repeated
    // registration overwrites its own values.
    LONG lRes = RegCreateKeyExA(HKEY_CLASSES_ROOT, pszPath, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, NULL,
                                &hKey, NULL);
    if (lRes != ERROR_SUCCESS)
        return lRes;
    // The size of a REG_SZ value includes the terminating null.
    lRes = RegSetValueExA(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszText),
                          static_cast<DWORD>(lstrlenA(pszText)) + 1);
    RegCloseKey(hKey);
    return lRes;
}

LONG DeleteClassesTree(const char* pszPath)
{
    LONG lRes = RegDeleteTreeA(HKEY_CLASSES_ROOT, pszPath);
    if (lRes == ERROR_SUCCESS)
        lRes = RegDeleteKeyA(HKEY_CLASSES_ROOT, pszPath);
    // A key that is already gone counts as removed, which lets unregistration be repeated.
    return lRes == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : lRes;
}

// Removes what registration writes, and the ProgID only while it still names this class.
LONG RemoveRegistration()
{
    LONG lProgId = CheckProgIdFree() == ERROR_SUCCESS ? DeleteClassesTree(kProgIdKey) : ERROR_SUCCESS;
    // Tried even if deleting the ProgID failed; the ProgID's error is then the one reported.
    LONG lClass = DeleteClassesTree(kClassKey);
    return lProgId != ERROR_SUCCESS ? lProgId : lClass;
}

struct RegistryText
{
    const char* pszPath;
    const char* pszName; // NULL: the key's default value
    const char* pszText;
};
} // namespace

void DemoLockModule()
{
    InterlockedIncrement(&s_cLocks);
}

void DemoUnlockModule()
{
    InterlockedDecrement(&s_cLocks);
}

bool DemoModuleInUse()
{
    // Exchanging 0 for 0 changes nothing, which makes this an interlocked read.
    return InterlockedCompareExchange(&s_cLocks, 0, 0) != 0;
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH)
    {
        g_hDemoModule = hInstance;
        DisableThreadLibraryCalls(hInstance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (ppv == NULL)
        return E_POINTER;
    *ppv = NULL;
    if (!IsEqualCLSID(rclsid, kDemoJobClsid))
        return CLASS_E_CLASSNOTAVAILABLE;
    return s_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow()
{
    return DemoModuleInUse() ? S_FALSE : S_OK;
}

STDAPI DllRegisterServer()
{
    if (!RegistrationAllowed())
        return E_ACCESSDENIED;
    char szPath[kDemoMaxPathChars];
    DWORD cchPath = GetModuleFileNameA(g_hDemoModule, szPath, kDemoMaxPathChars);
    if (cchPath == 0)
        return HRESULT_FROM_WIN32(GetLastError());
    // A truncated path is reported as the full buffer size, 1024, so equality already means that
    // it was cut.
    if (cchPath >= kDemoMaxPathChars)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    // Taking over another class's ProgID would leave that class broken after unregistration.
    LONG lRes = CheckProgIdFree();
    if (lRes != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(lRes);

    // The table holds pointers only, so szPath must stay in scope until the loop ends.
    const RegistryText entries[] = {
        {kProgIdKey, NULL, kDescription},
        {DEMO_JOB_PROGID "\\CLSID", NULL, DEMO_JOB_CLSID_TEXT},
        {kClassKey, NULL, kDescription},
        {"CLSID\\" DEMO_JOB_CLSID_TEXT "\\ProgID", NULL, DEMO_JOB_PROGID},
        {"CLSID\\" DEMO_JOB_CLSID_TEXT "\\InprocServer32", NULL, szPath},
        {"CLSID\\" DEMO_JOB_CLSID_TEXT "\\InprocServer32", "ThreadingModel", "Apartment"},
    };
    for (const RegistryText& entry : entries)
    {
        lRes = WriteText(entry.pszPath, entry.pszName, entry.pszText);
        if (lRes != ERROR_SUCCESS)
        {
            // Takes back the entries already written; the result is dropped so that the caller
            // gets the error of the failed write.
            RemoveRegistration();
            return HRESULT_FROM_WIN32(lRes);
        }
    }
    return S_OK;
}

// Does not ask for the environment variable. A ProgID held by another class is skipped and still
// gives S_OK.
STDAPI DllUnregisterServer()
{
    LONG lRes = RemoveRegistration();
    return lRes == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(lRes);
}
