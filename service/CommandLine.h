#pragma once
#include <windows.h>

// What the command line asks of the process.
enum HostCommand
{
    HostCommandRun,         // no switch: decide the mode from the registry and run
    HostCommandUnregServer, // -UnregServer or /UnregServer
    HostCommandRegServer,   // -RegServer or /RegServer
    HostCommandService      // -Service or /Service
};

// A switch counts only when it stands last with nothing after it, not even a blank, so of
// several switches only the last can count; letter case is ignored.
HostCommand ParseCommandLine(LPCSTR pszCommandLine);

// Position just after the first character of pszText that is in pszSeparators, or NULL;
// steps by whole characters of the ANSI code page.
LPCSTR FindSwitch(LPCSTR pszText, LPCSTR pszSeparators);
