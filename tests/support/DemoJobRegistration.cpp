/*
 * Loads the demo DLL and calls its registration exports in this process. m_bToUndo links
 * construction to Unregister, so the undo runs at most once, whether asked for or left to the
 * destructor. Construction clears the settings key, so settings must be written after it.
 */
#include "DemoJobRegistration.h"

#include "Registry.h"
#include "demo/DemoJobSettings.h"

namespace testsupport
{
DemoJobRegistration::DemoJobRegistration(const std::string& logFile, const std::string& dllPath)
    : m_dll(LoadLibraryA(dllPath.c_str()))
{
    DeleteTree(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY);
    if (!m_dll.IsValid())
    {
        m_hrRegister = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        return;
    }
    // The component refuses to register itself unless asked to on purpose.
    SetEnvironmentVariableA(DEMO_JOB_ALLOW_REGISTER_ENV, "1");
    // Set before the call, so that a registration failing halfway is undone too.
    m_bToUndo = true;
    m_hrRegister = CallExport("DllRegisterServer");
    SetEnvironmentVariableA(DEMO_JOB_ALLOW_REGISTER_ENV, NULL);
    SetText(DEMO_JOB_LOG_FILE, logFile);
}

DemoJobRegistration::~DemoJobRegistration()
{
    // The members outlive this body, so the DLL is still loaded when its export is called.
    Unregister();
    DeleteTree(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY);
}

HRESULT DemoJobRegistration::Unregister()
{
    if (!m_bToUndo)
        return S_OK;
    // Cleared first: a failed attempt is not repeated, and the next call returns S_OK.
    m_bToUndo = false;
    return CallExport("DllUnregisterServer");
}

HRESULT DemoJobRegistration::CanUnloadNow() const
{
    return CallExport("DllCanUnloadNow");
}

void DemoJobRegistration::SetDword(const char* pszName, DWORD dwValue)
{
    WriteDword(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY, pszName, dwValue);
}

void DemoJobRegistration::SetText(const char* pszName, const std::string& text)
{
    WriteString(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY, pszName, text);
}

HRESULT DemoJobRegistration::CallExport(const char* pszName) const
{
    typedef HRESULT(STDAPICALLTYPE * ExportProc)();
    if (!m_dll.IsValid())
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    // Through void*: the export's real type is not the generic FARPROC.
    ExportProc pfn = reinterpret_cast<ExportProc>(reinterpret_cast<void*>(GetProcAddress(m_dll.Get(), pszName)));
    return pfn != NULL ? pfn() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
}
} // namespace testsupport
