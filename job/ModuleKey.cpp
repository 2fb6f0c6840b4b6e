/*
 * Builds a registry path from the services key, a name loaded from the module's string resources
 * and the caller's suffix, which brings its own leading backslash.
 */
#include "ModuleKey.h"

#include "../resources/Identity.h"
#include "../resources/resource.h"

namespace
{
const char kServicesKey[] = HOST_SERVICES_KEY;

void Append(char (&szKeyName)[kModuleKeyChars], LPCSTR pszPart)
{
    const int cchUsed = lstrlenA(szKeyName);
    // The limit counts the terminator, so a long path is cut to fit.
    lstrcpynA(szKeyName + cchUsed, pszPart, static_cast<int>(kModuleKeyChars) - cchUsed);
}
}

void ModuleKeyName(HINSTANCE hInstance, LPCSTR pszSubkey, char (&szKeyName)[kModuleKeyChars])
{
    char szModule[256];
    szModule[0] = '\0';
    LoadStringA(hInstance, IDS_SETTINGS_KEY_NAME, szModule, sizeof(szModule));
    szKeyName[0] = '\0';
    Append(szKeyName, kServicesKey);
    Append(szKeyName, szModule);
    Append(szKeyName, pszSubkey);
}
