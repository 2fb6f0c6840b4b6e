#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "Holders.h"

// The control manager as a test asks it: a service's state, configuration and process, its
// start, its controls, and entries of other programs made and removed. Results that can fail
// are Win32 errors, 0 on success.

namespace testsupport
{
// A service opened through the control manager; both handles close with it, the service's first.
struct OpenedService
{
    CServiceHandle manager;
    CServiceHandle service;
};
DWORD OpenServiceByName(const std::string& name, DWORD dwAccess, OpenedService* pOpened);

bool QueryServiceStatusRecord(const std::string& name, SERVICE_STATUS* pStatus);
DWORD QueryServiceState(const std::string& name); // 0 when it cannot be queried
bool WaitForServiceState(const std::string& name, DWORD dwState, DWORD dwTimeoutMs);
// The process id of the running service; 0 when it does not run.
DWORD ServicePid(const std::string& name);

// The service's configuration as QueryServiceConfigA reports it.
struct ServiceConfig
{
    bool bFound = false;
    DWORD dwServiceType = 0;
    DWORD dwStartType = 0;
    DWORD dwErrorControl = 0;
    std::string binaryPath;
    std::string loadOrderGroup;
    std::string startName;
    std::string displayName;
};
ServiceConfig QueryConfig(const std::string& name);

DWORD StartServiceWithArgs(const std::string& name, const std::vector<std::string>& args);
// Sends the control code dwControl to the service: 0 when the control manager passed it on,
// else the error of the open or of ControlService (1052, 1061, ...).
DWORD SendServiceControl(const std::string& name, DWORD dwControl);

// A plain service entry, demand-started in a process of its own, that another program owns.
DWORD CreateOtherService(const std::string& name, const std::string& displayName,
                         const std::string& binaryPath = "C:\\windows\\system32\\cmd.exe");
DWORD DeleteServiceByName(const std::string& name);

// Stops the product's service if it runs and waits for it, then unregisters the product; for
// clean-up.
void UnregisterProduct();
} // namespace testsupport
