#pragma once
#include <windows.h>
#include <objbase.h>

// One creatable class of a module. The table ends with an entry whose pclsid is NULL.
struct ObjectMapEntry
{
    const CLSID* pclsid;
    HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
    HRESULT(WINAPI* pfnGetClassObject)(REFIID riid, void** ppv);
    DWORD dwRegister; // cookie of the class-object registration, 0 while not registered
};

// The module object: instance handle, class table and type-library id of one executable.
// It has no virtual operations and is all zero until Init runs.
class CComModule
{
public:
    HRESULT Init(ObjectMapEntry* pObjMap, HINSTANCE hInstance, const GUID* plibid);

    // The handle given to Init: module, resource and type-library instance at once.
    HINSTANCE GetModuleInstance() const { return m_hInst; }

    // Registers every class object of the table with CoRegisterClassObject; stops at the
    // first failure and returns it. An empty table succeeds.
    HRESULT RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags);
    HRESULT RevokeClassObjects();

    // Registers every class of the table, then the type library of the module file.
    HRESULT RegisterServer(BOOL bRegTypeLib);
    // Unregisters every class of the table, then the type library; reports success in every case.
    HRESULT UnregisterServer(BOOL bUnRegTypeLib);

    // Applies (or removes) the registry script resource nResID of type "REGISTRY" through the
    // platform's registrar, with the replacement "Module" = this module's path.
    HRESULT UpdateRegistryFromResourceD(UINT nResID, BOOL bRegister);

protected:
    HINSTANCE m_hInst;
    ObjectMapEntry* m_pObjMap;
    GUID m_libid;
};
