#pragma once

// The host set up for ticks called in process, as the run loop has it between ticks: g_host
// initialised from this program's resources, stand-alone (a failed tick prints its message
// between the figures), a period no tick of a run waits for, the job gate "ObjectRunning" free,
// and the job's status record open. The caller is in its apartment already. Returns whether the
// gate could be made.
bool PrepareTicksInProcess();
// Disarms the timer and closes the gate and the record.
void EndTicksInProcess();
