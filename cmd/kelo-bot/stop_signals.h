// How SIGINT and SIGTERM reach the agent.
//
// InstallStopSignals blocks both signals in the calling thread, and so in
// every thread started after it, and starts one thread that takes them with
// sigwait until EndStopSignals. During start-up (until StartUpDone) a stop
// signal ends the process at once by that same signal,
// as its default action would: whatever start-up is waiting on (a file, a
// standard error nobody reads, a slow disk) cannot hold the process, and
// nothing is written on the way out, as writing could hang too. After
// StartUpDone the first stop signal is handed to WaitForStopSignal and the
// orderly shutdown runs; later ones are dropped. EndStopSignals stops and
// joins the thread; the signals stay blocked, so later ones are dropped
// still.
#pragma once

namespace kelo::cmd {

// Call first in main, before any other thread exists.
void InstallStopSignals();

// Start-up is over: from now on a stop signal is kept for WaitForStopSignal.
void StartUpDone();

// Blocks until a stop signal has arrived after StartUpDone; returns its
// number (SIGINT or SIGTERM).
int WaitForStopSignal();

// Stops the signal thread and joins it; for the shutdown, once
// WaitForStopSignal has returned. Call once, from the thread that called
// InstallStopSignals.
void EndStopSignals();

}  // namespace kelo::cmd
