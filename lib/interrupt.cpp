#include "lib/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "lib/diag.h"
#include "lib/progress.h"

volatile std::sig_atomic_t interrupt_signal = 0;
void (*interrupt_hook)() = nullptr;

namespace {

pthread_t main_thread;
pid_t owner;  // the process that installed the handlers
bool installed;

void on_signal(int sig) {
  if (!interrupt_signal) interrupt_signal = sig;
}

}  // namespace

void interrupt_install() {
  main_thread = pthread_self();
  owner = getpid();
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read that waits on a pipe or a terminal returns, so
    // that the signal is noticed even when no more data comes. The reads
    // and writes of the program retry after EINTR and poll first.
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
  }
}

bool interrupt_main_thread() { return installed && pthread_equal(pthread_self(), main_thread); }

void interrupt_end() {
  // A forked child that copies the archive for a filter has nothing to
  // clean up: it ends as the signal's default action would end it.
  if (installed && getpid() != owner) end_by_signal(interrupt_signal);
  if (!interrupt_main_thread()) return;
  static bool ending;
  if (ending) return;
  ending = true;
  int sig = interrupt_signal;
  progress_end();
  if (interrupt_hook) {
    void (*hook)() = interrupt_hook;
    interrupt_hook = nullptr;
    hook();
  }
  // Listing lines already made go out before the end.
  std::fflush(nullptr);
  end_by_signal(sig);
}
