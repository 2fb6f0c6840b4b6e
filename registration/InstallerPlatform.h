#pragma once
#include <windows.h>

// The control-manager and message-box calls of the installation, in one table so that tests
// can stand in for the platform where it cannot be made to fail (access checks, a refused
// deletion, a non-interactive window station). Every entry is the platform's own by default.
struct InstallerPlatform
{
    SC_HANDLE(WINAPI* pfnOpenSCManagerA)(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
    SC_HANDLE(WINAPI* pfnOpenServiceA)(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);
    // Wide, so that the entry's path names the file also where a folder's name has characters
    // outside the ANSI code page.
    SC_HANDLE(WINAPI* pfnCreateServiceW)(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                         DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                         LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                         LPCWSTR lpPassword);
    // Only ever called with every field unchanged: it tells whether an entry can still be used.
    BOOL(WINAPI* pfnChangeServiceConfigA)(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                          DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                          LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                          LPCSTR lpPassword, LPCSTR lpDisplayName);
    BOOL(WINAPI* pfnChangeServiceConfig2A)(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo);
    BOOL(WINAPI* pfnControlService)(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
    BOOL(WINAPI* pfnDeleteService)(SC_HANDLE hService);
    BOOL(WINAPI* pfnCloseServiceHandle)(SC_HANDLE hSCObject);
    int(WINAPI* pfnMessageBoxA)(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
    // TRUE when a user can see and answer a message box of this process.
    BOOL (*pfnIsInteractive)();
    // The pause between two looks at an entry marked for deletion.
    void(WINAPI* pfnSleep)(DWORD dwMilliseconds);
};

extern InstallerPlatform g_installerPlatform;
