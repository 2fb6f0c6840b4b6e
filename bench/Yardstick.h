#pragma once
#include <windows.h>

// The service skeleton that both yardsticks share (Yardstick.cpp): it reports running, blocks
// in GetMessageA and stops on request. Each yardstick supplies its name and what it does
// around that, so the two differ in nothing else.

// The service name under the control manager.
extern char g_szYardstickName[];

// Called on the service thread before running is reported. On failure it leaves nothing to
// undo, and the service stops at once with the result as its service-specific exit code.
HRESULT YardstickSetUp();

// Called on the service thread once the loop has ended, only after a set-up that succeeded.
void YardstickTearDown();
