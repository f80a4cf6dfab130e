// Services the operations share: claiming standard input, confirmation
// prompts, the operation names, and totals printed on a signal.
#include "src/core/driver.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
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

// The volume number file.

int global_volno = 1;

void init_volume_number() {
  FILE *file = std::fopen(volno_file_option, "r");
  if (!file) {
    // A missing file means this is the first run: numbering starts at 1.
    if (errno != ENOENT) open_error(volno_file_option);
    return;
  }
  // One decimal number, optionally after blanks; anything else, a negative
  // number or one too large for the counter is not a volume number.
  int c;
  do c = std::getc(file);
  while (c != EOF && std::isspace(c));
  bool negative = c == '-';
  if (c == '-' || c == '+') c = std::getc(file);
  bool digits = false;
  bool overflow = false;
  long long n = 0;
  for (; c != EOF && std::isdigit(c); c = std::getc(file)) {
    digits = true;
    n = n * 10 + (c - '0');
    if (n > INT_MAX) {
      overflow = true;
      n = INT_MAX;
    }
  }
  if (std::ferror(file)) read_error(volno_file_option);
  if (!digits || (negative && n != 0) || overflow)
    fatal_msg(0, "%s: contains invalid volume number", quote(volno_file_option));
  global_volno = static_cast<int>(n);
  if (std::fclose(file) != 0) close_error(volno_file_option);
}

void closeout_volume_number() {
  FILE *file = std::fopen(volno_file_option, "w");
  if (!file) {
    open_error(volno_file_option);
    return;
  }
  std::fprintf(file, "%d\n", global_volno);
  if (std::fflush(file) != 0 || std::ferror(file)) write_error(volno_file_option);
  if (std::fclose(file) != 0) close_error(volno_file_option);
}
