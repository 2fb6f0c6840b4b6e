#pragma once
#include <windows.h>

// Gives back the pages of the calling thread's committed stack that lie more than cbKept below
// its current use: they keep no data, and read as zero when touched again. A memory measure for
// a thread that then sleeps for long: Windows commits a stack as it grows, so there is nothing to
// give back there; Wine commits at least 1 MB and clears all of it before the thread's entry, and
// those pages would stay resident for as long as the thread waits. Never reaches below the
// committed region that holds the caller's frame, so never a guard page.
void ResetUnusedStack(SIZE_T cbKept);
