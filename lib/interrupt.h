// A clean end on SIGINT, SIGTERM, SIGHUP and SIGQUIT.
//
// The handler only records the signal. The main thread notices it at the
// next point where it can stop (a record of the archive, a member, a read
// or write that the signal cut short), runs interrupt_hook, which leaves
// the files it was writing in a consistent state, and then ends by the same
// signal with its default action, so that the parent sees the signal.
#pragma once

#include <csignal>

// The signal received, 0 while none.
extern volatile std::sig_atomic_t interrupt_signal;

// Run once, on the main thread, before the process ends by the signal.
extern void (*interrupt_hook)();

// Catch the four signals, except those that are ignored (a shell's
// background job, nohup) or already taken (--totals=SIGNAL). Also records
// the calling thread as the one that handles them.
void interrupt_install();

// Whether the calling thread is the one that handles the signal.
bool interrupt_main_thread();

// Run the hook and end by the signal received; on another thread than the
// main one, or while the hook itself runs, it returns at once.
void interrupt_end();

// If a signal came: interrupt_end. Cheap enough for every record.
inline void interrupt_poll() {
  if (interrupt_signal) interrupt_end();
}
