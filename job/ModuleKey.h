#pragma once
#include <windows.h>

// The program's own key below HKEY_LOCAL_MACHINE, SYSTEM\CurrentControlSet\Services\<string 106>,
// which holds Parameters (the administrator's) and Status (the job's). It is named after the
// module, string 106, not after the service, whose entry is a key of its own beside it.

// Room for the longest name ModuleKeyName composes: the services key's 34 characters, string 106
// of up to 255, a subkey's few, and the terminator.
const size_t kModuleKeyChars = 64 + 256 + 16;

// The key's name below HKEY_LOCAL_MACHINE, followed by pszSubkey ("" for the key itself, or
// "\\Parameters"); a longer text is cut to fit. A missing string 106 leaves the module part empty.
void ModuleKeyName(HINSTANCE hInstance, LPCSTR pszSubkey, char (&szKeyName)[kModuleKeyChars]);
