#pragma once
#include <windows.h>

#include <gtest/gtest.h>

namespace testsupport
{
// The status record the service keeps and reports, in the state given: a service of its own
// process that accepts only stop, the Win32 exit code given (0 but for a stop that a fault
// ended), the other exit code, the checkpoint and the wait hint 0.
inline void ExpectStatusRecord(const char* pszFile, int nLine, const SERVICE_STATUS& status, DWORD dwState,
                               DWORD dwWin32ExitCode = 0)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "status record");
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), status.dwServiceType);
    EXPECT_EQ(dwState, status.dwCurrentState);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP), status.dwControlsAccepted);
    EXPECT_EQ(dwWin32ExitCode, status.dwWin32ExitCode);
    EXPECT_EQ(0u, status.dwServiceSpecificExitCode);
    EXPECT_EQ(0u, status.dwCheckPoint);
    EXPECT_EQ(0u, status.dwWaitHint);
}
} // namespace testsupport

#define EXPECT_STATUS_RECORD(status, state) ::testsupport::ExpectStatusRecord(__FILE__, __LINE__, status, state)
#define EXPECT_STATUS_RECORD_WITH_EXIT_CODE(status, state, code) \
    ::testsupport::ExpectStatusRecord(__FILE__, __LINE__, status, state, code)
