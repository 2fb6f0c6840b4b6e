#pragma once
#include <windows.h>

#include "../platform/UniqueHandle.h"

// The machine's default COM access permissions as an absolute security descriptor, the form
// CoInitializeSecurity takes: the stored machine default where there is a valid one, else the
// platform's documented built-in default (the server principal and SYSTEM may call, locally
// and remotely). Owns the one buffer that all parts of the descriptor point into.
class CDefaultAccessPermissions
{
public:
    CDefaultAccessPermissions() : m_absolute() {}
    ~CDefaultAccessPermissions() = default;

    // Win32 error code, never 0 on failure; on failure Get() is NULL.
    [[nodiscard]] DWORD Load();
    PSECURITY_DESCRIPTOR Get() { return m_selfRelative.IsValid() ? &m_absolute : NULL; }

    CDefaultAccessPermissions(const CDefaultAccessPermissions&) = delete;
    CDefaultAccessPermissions& operator=(const CDefaultAccessPermissions&) = delete;

private:
    CLocalMemory<void> m_selfRelative; // m_absolute borrows every part of it
    SECURITY_DESCRIPTOR m_absolute;
};

// CoInitializeSecurity for the run loop: packet-level authentication, impersonation, and the
// machine's default access permissions for callers. A descriptor that cannot be built is a
// failure result and COM is not called: a null descriptor would turn its access check off.
HRESULT InitializeProcessSecurity();
