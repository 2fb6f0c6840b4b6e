#pragma once
#include <windows.h>

#include "platform/UniqueHandle.h"

// The test bed's own holders, for what the product has none of; kernel handles, registry keys
// and the control manager's handles are held in the product's holders (platform/UniqueHandle.h).

namespace testsupport
{
struct FileHandleTraits
{
    typedef HANDLE Type;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static void Release(Type h) { CloseHandle(h); }
};
// CreateFile's handles, whose failure value is INVALID_HANDLE_VALUE, which cannot be a template
// argument.
typedef CUniqueValue<FileHandleTraits> CFileHandle;

// A loaded library.
using CModule = CUniqueHandle<HMODULE, FreeLibrary>;
} // namespace testsupport
