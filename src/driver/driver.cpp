// Totals printed on a signal.
#include "src/driver/driver.h"

#include <csignal>
#include <cstring>

#include "lib/diag.h"
#include "src/io/buffer.h"

void sigstat(int sig) {
  compute_duration();
  print_total_stats();
  // The platform's signal() resets the handler on delivery.
  stat_on_signal(sig);
}

void stat_on_signal(int sig) { std::signal(sig, sigstat); }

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

