// Services the operations share: claiming standard input, confirmation
// prompts, the operation names, and totals printed on a signal.
#include "src/core/driver.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/core/operations.h"
#include "src/io/buffer.h"
#include "util/quotearg.h"

const char *stdin_used_by = nullptr;

void request_stdin(const char *option) {
  if (stdin_used_by)
    usage_error("Options `-%s' and `-%s' both want standard input", stdin_used_by, option);
  stdin_used_by = option;
}

namespace {

const char TTY_NAME[] = "/dev/tty";

// Opened once and never closed; once it reached end of file every later
// question is answered no without reading.
FILE *confirm_file = nullptr;
bool confirm_file_eof = false;

}  // namespace

bool confirm(const char *action, const char *name) {
  bool status = false;
  if (!confirm_file) {
    if (archive == STDIN_FILENO || stdin_used_by) {
      confirm_file = std::fopen(TTY_NAME, "r");
      if (!confirm_file) open_fatal(TTY_NAME);
    } else {
      request_stdin("w");
      confirm_file = stdin;
    }
  }

  std::fprintf(stdlis, "%s %s?", action, quote(name));
  std::fflush(stdlis);

  if (!confirm_file_eof) {
    char *response = nullptr;
    std::size_t response_size = 0;
    if (getline(&response, &response_size, confirm_file) < 0)
      confirm_file_eof = true;
    else
      status = response[0] == 'y' || response[0] == 'Y';
    std::free(response);
  }

  if (confirm_file_eof) {
    // No answer came; start the next output on a fresh line.
    std::fputc('\n', stdlis);
    std::fflush(stdlis);
  }
  return status;
}

const char *subcommand_string(subcommand sub) {
  switch (sub) {
    case SUBCOMMAND_NONE: break;
    case SUBCOMMAND_APPEND: return "-r";
    case SUBCOMMAND_CAT: return "-A";
    case SUBCOMMAND_CREATE: return "-c";
    case SUBCOMMAND_DELETE: return "-D";
    case SUBCOMMAND_DIFF: return "-d";
    case SUBCOMMAND_EXTRACT: return "-x";
    case SUBCOMMAND_LIST: return "-t";
    case SUBCOMMAND_UPDATE: return "-u";
    case SUBCOMMAND_TEST_LABEL: return "--test-label";
  }
  return "unknown?";
}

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
