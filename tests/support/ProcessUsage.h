#pragma once
#include <windows.h>

// What the process holds now, for the leak tests and the soak benchmark.

namespace testsupport
{
// Handles the process holds. Wine's GetProcessHandleCount always reports 0, so where it does
// the handles are counted in the system's handle list instead; 0 when neither can be read.
DWORD ProcessHandleCount();
// Private bytes of the process (PrivateUsage, or where the platform leaves that 0, the
// page-file usage); 0 when they cannot be read.
SIZE_T PrivateBytes();
} // namespace testsupport
