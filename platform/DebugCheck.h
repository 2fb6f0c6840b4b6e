#pragma once
#include <windows.h>

// A check on a result that cannot fail in a sound installation. Debug builds report a broken
// one to the debugger and carry on; release builds compile it away. It never stops the process.
#ifdef NDEBUG
#define DEBUG_CHECK(expr) ((void)sizeof(expr))
#else
#define DEBUG_CHECK_STR2(x) #x
#define DEBUG_CHECK_STR(x) DEBUG_CHECK_STR2(x)
#define DEBUG_CHECK(expr) \
    ((expr) ? (void)0 \
            : OutputDebugStringA(__FILE__ "(" DEBUG_CHECK_STR(__LINE__) "): check failed: " #expr "\n"))
#endif
