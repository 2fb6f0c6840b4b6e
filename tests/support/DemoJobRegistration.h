#pragma once
#include <windows.h>

#include <string>

#include "Holders.h"
#include "Processes.h"

namespace testsupport
{
// The demo job component registered as the job ("NTService.NTServiceHandler") for as long as
// this object lives, with settings of its own: registered on construction, its log going to
// logFile; unregistered, its settings removed and the DLL unloaded on destruction.
class DemoJobRegistration
{
public:
    explicit DemoJobRegistration(const std::string& logFile, const std::string& dllPath = DemoDll());
    ~DemoJobRegistration();

    // Of loading the DLL and of DllRegisterServer; S_OK when it is registered.
    HRESULT Result() const { return m_hrRegister; }
    // Unregisters now; DllUnregisterServer's result, S_OK when there is nothing left to undo.
    HRESULT Unregister();
    // DllCanUnloadNow of the loaded DLL: S_OK once no object of it is alive.
    HRESULT CanUnloadNow() const;

    // The component's settings (DemoJobSettings.h), read at every call.
    static void SetDword(const char* pszName, DWORD dwValue);
    static void SetText(const char* pszName, const std::string& text);

    DemoJobRegistration(const DemoJobRegistration&) = delete;
    DemoJobRegistration& operator=(const DemoJobRegistration&) = delete;

private:
    HRESULT CallExport(const char* pszName) const;

    CModule m_dll;
    HRESULT m_hrRegister = E_UNEXPECTED;
    bool m_bToUndo = false; // a registration was tried and not undone yet
};
} // namespace testsupport
