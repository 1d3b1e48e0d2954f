// SPDX-License-Identifier: MIT
// The host program's answer to SIGINT, SIGTERM and SIGHUP: the first one asks
// the running Filter call to stop through the process's own cancellation set,
// as filter-cancel does, and the program ends with 128 + the signal once the
// script returns; a second one removes the set and ends the program at once.
#pragma once

namespace hostengine {

// Installs the handlers and starts the thread that sets the request. Call once,
// from the main thread, before the script runs.
void StartStopSignals();

// The status to end with: 128 + the stop signal when one came, else status.
int StopStatus(int status);

}  // namespace hostengine
