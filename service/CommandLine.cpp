#include "CommandLine.h"

namespace
{
const char kSwitchSeparators[] = "-/";
}

LPCSTR FindSwitch(LPCSTR pszText, LPCSTR pszSeparators)
{
    if (pszText == NULL)
        return NULL;
    // Whole characters of the ANSI code page: a trail byte of a double-byte character is
    // never taken for a separator.
    for (LPCSTR p = pszText; *p != '\0'; p = CharNextA(p))
    {
        for (LPCSTR q = pszSeparators; *q != '\0'; ++q)
        {
            if (*p == *q)
                return CharNextA(p);
        }
    }
    return NULL;
}

HostCommand ParseCommandLine(LPCSTR pszCommandLine)
{
    for (LPCSTR pszToken = FindSwitch(pszCommandLine, kSwitchSeparators); pszToken != NULL;
         pszToken = FindSwitch(pszToken, kSwitchSeparators))
    {
        if (lstrcmpiA(pszToken, "UnregServer") == 0)
            return HostCommandUnregServer;
        if (lstrcmpiA(pszToken, "RegServer") == 0)
            return HostCommandRegServer;
        if (lstrcmpiA(pszToken, "Service") == 0)
            return HostCommandService;
    }
    return HostCommandRun;
}
