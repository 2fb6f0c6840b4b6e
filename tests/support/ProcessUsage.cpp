#include "ProcessUsage.h"

#include <psapi.h>

#include <vector>

namespace testsupport
{
DWORD ProcessHandleCount()
{
    DWORD dwCount = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &dwCount) && dwCount != 0)
        return dwCount;

    // SystemHandleInformation (16): a count, then one entry per open handle of the system.
    struct HandleEntry
    {
        ULONG ulOwnerPid;
        BYTE bObjectType;
        BYTE bFlags;
        USHORT usHandle;
        PVOID pObject;
        ACCESS_MASK access;
    };
    typedef LONG(WINAPI * QuerySystemInformationFn)(ULONG, PVOID, ULONG, PULONG);
    QuerySystemInformationFn pfnQuery = reinterpret_cast<QuerySystemInformationFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (pfnQuery == NULL)
        return 0;
    std::vector<BYTE> buffer(1 << 16);
    const LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    LONG status;
    while ((status = pfnQuery(16, buffer.data(), static_cast<ULONG>(buffer.size()), NULL)) == kInfoLengthMismatch &&
           buffer.size() < (64u << 20))
        buffer.resize(buffer.size() * 2);
    if (status != 0)
        return 0;
    ULONG ulEntries = *reinterpret_cast<const ULONG*>(buffer.data());
    const HandleEntry* pEntries = reinterpret_cast<const HandleEntry*>(buffer.data() + sizeof(ULONG_PTR));
    const ULONG ulPid = GetCurrentProcessId();
    for (ULONG i = 0; i < ulEntries; ++i)
    {
        if (pEntries[i].ulOwnerPid == ulPid)
            ++dwCount;
    }
    return dwCount;
}

SIZE_T PrivateBytes()
{
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters)))
        return 0;
    // Wine leaves PrivateUsage 0 and reports the process's anonymous resident memory as the
    // page-file usage, which on Windows is the private commit charge as well.
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}
} // namespace testsupport
