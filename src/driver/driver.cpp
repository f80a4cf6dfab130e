// Totals printed on a signal.
#include "src/driver/driver.h"

#include <csignal>
#include <cstring>

#include "lib/diag.h"
#include "src/io/buffer.h"

void sigstat(int) { total_stats_requested = 1; }

void stat_on_signal(int sig) {
  struct sigaction action = {};
  action.sa_handler = sigstat;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes go on: the totals wait for the next record.
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

void set_stat_signal(const char *name) {
  static const struct {
    const char *name;
    int signo;
  } sigtab[] = {
      {"SIGUSR1", SIGUSR1}, {"USR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"USR2", SIGUSR2},
      {"SIGHUP", SIGHUP},   {"HUP", SIGHUP},   {"SIGINT", SIGINT},   {"INT", SIGINT},
      {"SIGQUIT", SIGQUIT}, {"QUIT", SIGQUIT},
  };
  for (const auto &entry : sigtab)
    if (std::strcmp(entry.name, name) == 0) {
      stat_on_signal(entry.signo);
      return;
    }
  fatal_msg(0, "Unknown signal name: %s", name);
}

