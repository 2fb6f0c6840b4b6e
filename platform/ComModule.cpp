/*
 * Registers a module's COM classes in two ways: as running class objects, and in the registry
 * together with the type library. Init must come first, because the other methods walk the table
 * it stores, up to the entry with a NULL pclsid, or find the module's file through its handle.
 * RegisterClassObjects leaves a cookie in each table entry it registers, and RevokeClassObjects
 * uses it up. Registering and unregistering the server both find the type library through
 * LoadModuleTypeLib.
 */
#include "ComModule.h"

#include <oleauto.h>

#include "ComBstr.h"
#include "ComPtr.h"
#include "ModulePath.h"
#include "Registrar.h"

namespace
{
// Loads the type library of the module file; when the file holds none, the .tlb file beside
// it. On success bstrLoadedFrom names the file it came from.
HRESULT LoadModuleTypeLib(HINSTANCE hInst, CComPtr<ITypeLib>& spTypeLib, CComBSTR& bstrLoadedFrom)
{
    CModulePathW path;
    DWORD dwError = path.Load(hInst);
    if (dwError != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(dwError);

    HRESULT hr = LoadTypeLib(path.Get(), &spTypeLib);
    if (SUCCEEDED(hr))
    {
        // The path holder ends with this function, so the caller gets a copy of its own.
        bstrLoadedFrom.Attach(SysAllocString(path.Get()));
        return bstrLoadedFrom.Get() != NULL ? hr : E_OUTOFMEMORY;
    }

    // Everything from the last "." on (or nothing, when there is none) becomes ".tlb".
    const WCHAR* pszPath = path.Get();
    // For C:\app\svc.exe the length is 14 and the dot is found at i = 11, so the stem is the first
    // 10 characters and the new name C:\app\svc.tlb. Without a dot the whole path is the stem.
    UINT cchStem = static_cast<UINT>(lstrlenW(pszPath));
    for (UINT i = cchStem; i > 0; --i)
    {
        if (pszPath[i - 1] == L'.')
        {
            cchStem = i - 1;
            break;
        }
    }
    static const WCHAR kTlb[] = L".tlb";
    const UINT cchTlb = static_cast<UINT>(sizeof(kTlb) / sizeof(kTlb[0]) - 1);
    CComBSTR bstrTlb;
    WCHAR* pszTlb = bstrTlb.AllocateBuffer(cchStem + cchTlb);
    if (pszTlb == NULL)
        return E_OUTOFMEMORY;
    CopyMemory(pszTlb, pszPath, cchStem * sizeof(WCHAR));
    // Copies five characters, the terminator included; AllocateBuffer reserves room for it beyond
    // the count it is given.
    CopyMemory(pszTlb + cchStem, kTlb, (cchTlb + 1) * sizeof(WCHAR));

    hr = LoadTypeLib(bstrTlb, &spTypeLib);
    if (SUCCEEDED(hr))
        bstrLoadedFrom.Attach(bstrTlb.Detach());
    return hr;
}

typedef HRESULT(WINAPI* UnRegisterTypeLibFn)(REFGUID, WORD, WORD, LCID, SYSKIND);
}

// The table is kept by pointer, not copied: it must outlive the module object and be writable,
// since the cookies are stored in it.
HRESULT CComModule::Init(ObjectMapEntry* pObjMap, HINSTANCE hInstance, const GUID* plibid)
{
    m_hInst = hInstance;
    m_pObjMap = pObjMap;
    if (plibid != NULL)
        m_libid = *plibid;
    return S_OK;
}

// Entries registered before a failure stay registered and keep their cookies, so
// RevokeClassObjects can still undo them.
HRESULT CComModule::RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags)
{
    for (ObjectMapEntry* pEntry = m_pObjMap; pEntry != NULL && pEntry->pclsid != NULL; ++pEntry)
    {
        // Released at the end of each pass; COM holds its own reference to the factory while it is
        // registered.
        CComPtr<IUnknown> spFactory;
        HRESULT hr = pEntry->pfnGetClassObject(IID_IUnknown, reinterpret_cast<void**>(&spFactory));
        if (SUCCEEDED(hr))
            hr = CoRegisterClassObject(*pEntry->pclsid, spFactory, dwClsContext, dwFlags, &pEntry->dwRegister);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CComModule::RevokeClassObjects()
{
    for (ObjectMapEntry* pEntry = m_pObjMap; pEntry != NULL && pEntry->pclsid != NULL; ++pEntry)
    {
        // Skips entries that were never registered. Clearing the cookie afterwards makes a second
        // call harmless.
        if (pEntry->dwRegister != 0)
        {
            CoRevokeClassObject(pEntry->dwRegister);
            pEntry->dwRegister = 0;
        }
    }
    return S_OK;
}

HRESULT CComModule::RegisterServer(BOOL bRegTypeLib)
{
    for (ObjectMapEntry* pEntry = m_pObjMap; pEntry != NULL && pEntry->pclsid != NULL; ++pEntry)
    {
        HRESULT hr = pEntry->pfnUpdateRegistry(TRUE);
        if (FAILED(hr))
            return hr;
    }
    if (!bRegTypeLib)
        return S_OK;

    CComPtr<ITypeLib> spTypeLib;
    CComBSTR bstrPath;
    HRESULT hr = LoadModuleTypeLib(m_hInst, spTypeLib, bstrPath);
    if (FAILED(hr))
        return hr;

    // The help directory is the folder of the file, with its trailing separator.
    UINT cchDir = 0;
    // Keeps the position after the last separator: for C:\app\svc.tlb that is 7, which gives
    // C:\app\. With no separator the help directory is an empty string.
    for (UINT i = 0; bstrPath.Get()[i] != 0; ++i)
    {
        WCHAR ch = bstrPath.Get()[i];
        if (ch == L'\\' || ch == L'/' || ch == L':')
            cchDir = i + 1;
    }
    CComBSTR bstrHelpDir;
    bstrHelpDir.Attach(SysAllocStringLen(bstrPath, cchDir));
    if (bstrHelpDir.Get() == NULL)
        return E_OUTOFMEMORY;

    return RegisterTypeLib(spTypeLib, bstrPath, bstrHelpDir);
}

HRESULT CComModule::UnregisterServer(BOOL bUnRegTypeLib)
{
    // Results are ignored here, so one class that fails does not keep the others from being
    // removed.
    for (ObjectMapEntry* pEntry = m_pObjMap; pEntry != NULL && pEntry->pclsid != NULL; ++pEntry)
        pEntry->pfnUpdateRegistry(FALSE);
    if (!bUnRegTypeLib)
        return S_OK;

    CComPtr<ITypeLib> spTypeLib;
    CComBSTR bstrPath;
    if (FAILED(LoadModuleTypeLib(m_hInst, spTypeLib, bstrPath)))
        return S_OK;
    TLIBATTR* pAttr = NULL;
    if (FAILED(spTypeLib->GetLibAttr(&pAttr)) || pAttr == NULL)
        return S_OK;
    // Copied by value because ReleaseTLibAttr frees the structure, and the fields are needed
    // further down.
    TLIBATTR attr = *pAttr;
    spTypeLib->ReleaseTLibAttr(pAttr);

    // Looked up at run time: older platforms' automation runtime lacks it.
    HMODULE hOleAut = GetModuleHandleA("oleaut32.dll");
    UnRegisterTypeLibFn pfnUnRegister =
        hOleAut != NULL ? reinterpret_cast<UnRegisterTypeLibFn>(reinterpret_cast<void*>(GetProcAddress(hOleAut, "UnRegisterTypeLib"))) : NULL;
    if (pfnUnRegister != NULL)
        pfnUnRegister(attr.guid, attr.wMajorVerNum, attr.wMinorVerNum, attr.lcid, attr.syskind);
    return S_OK;
}

HRESULT CComModule::UpdateRegistryFromResourceD(UINT nResID, BOOL bRegister)
{
    CModulePathW path;
    DWORD dwError = path.Load(m_hInst);
    if (dwError != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(dwError);

    CComPtr<IRegistrar> spRegistrar;
    // COM must already be initialised when this runs, or the registrar cannot be created.
    HRESULT hr = CoCreateInstance(CLSID_PlatformRegistrar, NULL, CLSCTX_INPROC_SERVER, __uuidof(IRegistrar),
                                  reinterpret_cast<void**>(&spRegistrar));
    if (FAILED(hr))
        return hr;

    // Inside a script's quoted text an apostrophe is written twice.
    const WCHAR* pszPath = path.Get();
    // Counted first so the buffer fits exactly: C:\it's\a.exe has 13 characters and needs 14, plus
    // the terminator that AllocateBuffer adds.
    UINT cchEscaped = 0;
    for (const WCHAR* p = pszPath; *p != 0; ++p)
        cchEscaped += (*p == L'\'') ? 2 : 1;
    CComBSTR bstrModule;
    WCHAR* pOut = bstrModule.AllocateBuffer(cchEscaped);
    if (pOut == NULL)
        return E_OUTOFMEMORY;
    for (const WCHAR* p = pszPath; *p != 0; ++p)
    {
        *pOut++ = *p;
        if (*p == L'\'')
            *pOut++ = L'\'';
    }
    *pOut = 0;

    // Must come before the script is run, which is when the replacement is put into its text.
    hr = spRegistrar->AddReplacement(L"Module", bstrModule);
    if (FAILED(hr))
        return hr;
    // The registrar opens the module file by this path, so it gets the plain one; the doubled
    // apostrophes belong only in script text.
    return bRegister ? spRegistrar->ResourceRegister(pszPath, nResID, L"REGISTRY")
                     : spRegistrar->ResourceUnregister(pszPath, nResID, L"REGISTRY");
}
