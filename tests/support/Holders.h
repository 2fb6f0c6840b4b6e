#pragma once
#include <windows.h>

#include "platform/UniqueHandle.h"

// The test bed's own handles, in the product's one holder shape: each closes what it holds
// in its destructor and keeps the caller's last error.

namespace testsupport
{
// Events, threads, processes, pipes: the handles whose failure value is NULL.
typedef CKernelHandle CHandle;

struct FileHandleTraits
{
    typedef HANDLE Type;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static void Release(Type h) { CloseHandle(h); }
};
// CreateFile's handles, whose failure value is INVALID_HANDLE_VALUE.
typedef CUniqueHandle<FileHandleTraits> CFileHandle;

struct KeyTraits
{
    typedef HKEY Type;
    static Type Invalid() { return NULL; }
    static void Release(Type h) { RegCloseKey(h); }
};
typedef CUniqueHandle<KeyTraits> CKey;

struct ServiceHandleTraits
{
    typedef SC_HANDLE Type;
    static Type Invalid() { return NULL; }
    static void Release(Type h) { CloseServiceHandle(h); }
};
// A handle of the control manager itself or of one of its services.
typedef CUniqueHandle<ServiceHandleTraits> CServiceHandle;

struct ModuleTraits
{
    typedef HMODULE Type;
    static Type Invalid() { return NULL; }
    static void Release(Type h) { FreeLibrary(h); }
};
typedef CUniqueHandle<ModuleTraits> CModule;
} // namespace testsupport
