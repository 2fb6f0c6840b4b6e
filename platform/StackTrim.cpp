#include "StackTrim.h"

namespace
{
const SIZE_T kPageBytes = 4096;
}

void ResetUnusedStack(SIZE_T cbKept)
{
    char cHere = 0;
    const ULONG_PTR ulHere = reinterpret_cast<ULONG_PTR>(&cHere);
    // The region of committed pages that holds this frame, walked up to from the stack's base.
    // A guard page has a protection of its own, so it is a region of its own below this one.
    MEMORY_BASIC_INFORMATION region = {};
    if (VirtualQuery(&cHere, &region, sizeof(region)) == 0)
        return;
    const char* pRegion = static_cast<const char*>(region.AllocationBase);
    while (VirtualQuery(pRegion, &region, sizeof(region)) != 0 &&
           reinterpret_cast<ULONG_PTR>(pRegion) + region.RegionSize <= ulHere)
        pRegion += region.RegionSize;
    const ULONG_PTR ulLow = reinterpret_cast<ULONG_PTR>(region.BaseAddress);
    if (region.State != MEM_COMMIT || (region.Protect & PAGE_GUARD) != 0 || ulLow > ulHere ||
        ulHere - ulLow <= cbKept)
        return;
    // Whole pages from the region's start, a page boundary, to below what is kept.
    const SIZE_T cbUnused = (ulHere - cbKept - ulLow) / kPageBytes * kPageBytes;
    if (cbUnused == 0)
        return;
    // cppcheck-suppress leakReturnValNotUsed ; MEM_RESET allocates nothing, it drops what the pages held
    VirtualAlloc(region.BaseAddress, cbUnused, MEM_RESET, PAGE_READWRITE);
}
