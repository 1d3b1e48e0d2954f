// SPDX-License-Identifier: MIT
// The host program's answer to SIGINT, SIGTERM and SIGHUP: the first one sets
// the plug-in's in-process stop flag, so the running Filter call and every later
// one stop (no other process can block that, as it could a cancellation set), and
// the program ends with 128 + the signal once the script returns; a second one
// removes the set and the temporary files of the saves in progress, lets a copy
// in place finish, and ends the program; a third ends it at once.
#pragma once

#include <atomic>

namespace hostengine {

// Installs the handlers and starts the thread that waits for a second. Call once,
// from the main thread, before the script runs.
void StartStopSignals();

// The flag the first stop signal sets (the plug-in's, and the bitmap module's
// loads and saves read it); a signal that came before is passed on at once.
void ShareStopFlag(std::atomic<int>* flag);

// The status to end with: 128 + the stop signal when one came, else status.
int StopStatus(int status);

}  // namespace hostengine
