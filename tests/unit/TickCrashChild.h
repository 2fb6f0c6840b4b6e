#pragma once

// What tick_crash_child.exe and the tick tests that run it agree on.

// The event the child makes for the demo component's StartedEvent setting.
#define kChildRunStartedEvent "TickCrashChildRunStarted"
// Each status report of the child's service mode is a line "<tag> <state> <exit code>".
#define kChildStatusTag "status"
