/*
 * Asks the control manager about services by name, and starts, controls, creates and deletes them.
 * Calls on an existing service go through OpenServiceByName with the access they need, and no
 * handle is kept between calls, so the name is looked up afresh each time. UnregisterProduct
 * combines the state query, the stop control and the wait before it runs the product.
 */
#include "ServiceControl.h"

#include "Expected.h"
#include "Processes.h"
#include "platform/LastError.h"

namespace testsupport
{
namespace
{
// A std::string cannot be built from a null pointer, so a configuration string that is null
// becomes empty.
std::string Text(LPCSTR psz)
{
    return psz != NULL ? psz : "";
}
} // namespace

DWORD OpenServiceByName(const std::string& name, DWORD dwAccess, OpenedService* pOpened)
{
    // Connect access is enough to open a service; dwAccess alone decides what the caller may do
    // with it.
    pOpened->manager.Attach(OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT));
    if (!pOpened->manager.IsValid())
        return LastFailure();
    pOpened->service.Attach(OpenServiceA(pOpened->manager.Get(), name.c_str(), dwAccess));
    return pOpened->service.IsValid() ? ERROR_SUCCESS : LastFailure();
}

bool QueryServiceStatusRecord(const std::string& name, SERVICE_STATUS* pStatus)
{
    OpenedService opened;
    return OpenServiceByName(name, SERVICE_QUERY_STATUS, &opened) == ERROR_SUCCESS &&
           QueryServiceStatus(opened.service.Get(), pStatus);
}

DWORD QueryServiceState(const std::string& name)
{
    SERVICE_STATUS status = {};
    // The real states start at 1 (SERVICE_STOPPED), so 0 is free to mean a failed query.
    return QueryServiceStatusRecord(name, &status) ? status.dwCurrentState : 0;
}

// Looks at least once, even with a limit of 0. A dwState of 0 waits until the service can no
// longer be queried, for instance after its entry is deleted.
bool WaitForServiceState(const std::string& name, DWORD dwState, DWORD dwTimeoutMs)
{
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        if (QueryServiceState(name) == dwState)
            return true;
        if (GetTickCount() - dwStart >= dwTimeoutMs)
            return false;
        Sleep(100);
    }
}

DWORD ServicePid(const std::string& name)
{
    OpenedService opened;
    SERVICE_STATUS_PROCESS status = {};
    DWORD cbNeeded = 0;
    if (OpenServiceByName(name, SERVICE_QUERY_STATUS, &opened) != ERROR_SUCCESS ||
        !QueryServiceStatusEx(opened.service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof(status), &cbNeeded))
        return 0;
    return status.dwProcessId;
}

ServiceConfig QueryConfig(const std::string& name)
{
    ServiceConfig config;
    OpenedService opened;
    if (OpenServiceByName(name, SERVICE_QUERY_CONFIG, &opened) != ERROR_SUCCESS)
        return config;
    DWORD cbNeeded = 0;
    // Without a buffer this call fails but sets cbNeeded to the size of the structure together
    // with its strings.
    QueryServiceConfigA(opened.service.Get(), NULL, 0, &cbNeeded);
    std::vector<BYTE> buffer(cbNeeded > 0 ? cbNeeded : 1);
    QUERY_SERVICE_CONFIGA* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (cbNeeded == 0 || !QueryServiceConfigA(opened.service.Get(), pConfig, cbNeeded, &cbNeeded))
        return config;
    // Set only after both calls succeed, so a failed query looks like a missing service. The
    // string pointers lead into buffer, hence the copies.
    config.bFound = true;
    config.dwServiceType = pConfig->dwServiceType;
    config.dwStartType = pConfig->dwStartType;
    config.dwErrorControl = pConfig->dwErrorControl;
    config.binaryPath = Text(pConfig->lpBinaryPathName);
    config.loadOrderGroup = Text(pConfig->lpLoadOrderGroup);
    config.startName = Text(pConfig->lpServiceStartName);
    config.displayName = Text(pConfig->lpDisplayName);
    return config;
}

DWORD StartServiceWithArgs(const std::string& name, const std::vector<std::string>& args)
{
    OpenedService opened;
    DWORD dwError = OpenServiceByName(name, SERVICE_START, &opened);
    if (dwError != ERROR_SUCCESS)
        return dwError;
    // Holds pointers into args, which stays alive and unchanged until StartServiceA returns.
    std::vector<LPCSTR> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    if (!StartServiceA(opened.service.Get(), static_cast<DWORD>(argv.size()), argv.empty() ? NULL : argv.data()))
        return LastFailure();
    return ERROR_SUCCESS;
}

DWORD SendServiceControl(const std::string& name, DWORD dwControl)
{
    // One open covers stop, pause, continue, interrogate and user-defined codes, so the caller
    // need not match the access to dwControl.
    const DWORD kAccess =
        SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS;
    OpenedService opened;
    DWORD dwError = OpenServiceByName(name, kAccess, &opened);
    if (dwError != ERROR_SUCCESS)
        return dwError;
    SERVICE_STATUS status = {};
    if (!ControlService(opened.service.Get(), dwControl, &status))
        return LastFailure();
    return ERROR_SUCCESS;
}

DWORD CreateOtherService(const std::string& name, const std::string& displayName, const std::string& binaryPath)
{
    CServiceHandle manager(OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS));
    if (!manager.IsValid())
        return LastFailure();
    // With no account given the service runs as LocalSystem. A name already in use makes the call
    // fail, and the existing entry stays as it was.
    CServiceHandle service(CreateServiceA(manager.Get(), name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                          binaryPath.c_str(), NULL, NULL, NULL, NULL, NULL));
    return service.IsValid() ? ERROR_SUCCESS : LastFailure();
}

DWORD DeleteServiceByName(const std::string& name)
{
    OpenedService opened;
    DWORD dwError = OpenServiceByName(name, DELETE, &opened);
    if (dwError != ERROR_SUCCESS)
        return dwError;
    // This only marks the entry for deletion; it goes once the service is stopped and the last
    // open handle to it is closed.
    return DeleteService(opened.service.Get()) ? ERROR_SUCCESS : LastFailure();
}

void UnregisterProduct()
{
    DWORD dwState = QueryServiceState(expect::kServiceName);
    // 0 covers a service that is not registered, which has nothing to stop.
    if (dwState != 0 && dwState != SERVICE_STOPPED)
    {
        SendServiceControl(expect::kServiceName, SERVICE_CONTROL_STOP);
        WaitForServiceState(expect::kServiceName, SERVICE_STOPPED, 30000);
    }
    // Runs whatever came of the stop, because clean-up must also work on a half-registered
    // product.
    RunProduct("-UnregServer");
}
} // namespace testsupport
