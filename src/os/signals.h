// Signal handling of the console program. The handlers only note what arrived (in a pipe
// the application loop reads); the loop does the work. The SIGSEGV handler prints its
// lines itself with write(2).
#pragma once

namespace jov {

// Creates the note pipe and remembers the start (for the 3-minute rule of SIGSEGV).
void InitSignalNotes();
// SIGHUP: noted; the loop reloads the settings.
void InstallHangupHandler();
// SIGSEGV: prints "SIGSEGV" and restores the default action; more than 3 minutes after
// the start it also ignores further SIGSEGV, prints "Reloading" and notes a restart.
void InstallFaultHandler();
void IgnoreBrokenPipe();

// The handlers themselves.
void OnHangupSignal(int);
void OnFaultSignal(int);

struct TSignalNotes {
    bool Hangup = false;
    bool Restart = false;
};
// What arrived since the last call; never blocks.
TSignalNotes TakeSignalNotes();
// The descriptor that becomes readable when a note arrives (-1 without notes), so that a
// loop may wait on it.
int SignalNoteFd();

// Tests: pretend the process started this many seconds ago.
void SetStartedSecondsAgo(long seconds);

}  // namespace jov
