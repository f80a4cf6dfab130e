// deck: the remote tape server. The archiver starts it on the host that
// holds the tape or file, through a remote shell, and speaks the request
// protocol over its standard input and output.
#include <argp.h>
#include <error.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deck/server.h"
#include "util/version.h"

namespace {

// Starts above any character value, so argp gives the option no one-letter form and its key cannot
// clash with 'd'.
enum { DEBUG_FILE_OPTION = 256 };

const char *debug_file;
long debug_level = -1;  // -1: not given
const char *operand;

const argp_option options[] = {
    {"debug", 'd', "NUMBER", 0, "set debug level", 0},
    {"debug-file", DEBUG_FILE_OPTION, "FILE", 0, "set debug output file name", 0},
    {nullptr, 0, nullptr, 0, nullptr, 0}};

error_t parse_opt(int key, char *arg, argp_state *state) {
  switch (key) {
    case 'd': {
      char *end;
      errno = 0;
      // Base 0 takes 0x10 as 16 and 010 as 8. Overflow shows only in errno, hence the reset before
      // the call.
      long v = std::strtol(arg, &end, 0);
      // Refusing negatives keeps -1 free to mean that no level was given. argp_error exits here,
      // so a bad value is never stored.
      if (end == arg || *end || errno || v < 0) argp_error(state, "invalid debug level");
      debug_level = v;
      break;
    }
    case DEBUG_FILE_OPTION: debug_file = arg; break;
    case ARGP_KEY_ARG:
      if (operand) argp_error(state, "too many arguments");
      operand = arg;
      break;
    default: return ARGP_ERR_UNKNOWN;
  }
  return 0;
}

void show_version(FILE *stream, argp_state *) { print_version(stream, "deck"); }

const argp parser = {
    options, parse_opt, "[FILE]",
    "Manipulate a tape drive, accepting commands from a remote process.\v"
    "With FILE, debug output goes to FILE at debug level 1.",
    nullptr, nullptr, nullptr};

}  // namespace

void (*argp_program_version_hook)(FILE *, argp_state *) = show_version;

int main(int argc, char **argv) {
  // When stdout is a pipe to the client, the C locale stays in force and strerror texts in error
  // replies are not translated.
  if (isatty(STDOUT_FILENO)) std::setlocale(LC_MESSAGES, "");
  // Must precede argp_parse, which exits with this status on a usage error.
  argp_err_exit_status = EXIT_FAILURE;
  if (argp_parse(&parser, argc, argv, ARGP_IN_ORDER, nullptr, nullptr) != 0) return EXIT_FAILURE;

  if (operand) {
    // The operand wins over --debug-file in whatever order they came; an explicit -d 0 still
    // holds.
    debug_file = operand;
    if (debug_level < 0) debug_level = 1;
  }
  deck_config config;
  if (debug_file) {
    config.debug_out = std::fopen(debug_file, "w");
    if (!config.debug_out) error(EXIT_FAILURE, errno, "cannot open %s", debug_file);
    config.debug_level = debug_level < 0 ? 1 : static_cast<int>(debug_level);
  } else if (debug_level >= 0) {
    // Stdout carries the replies, so debug text must not go there.
    config.debug_out = stderr;
    config.debug_level = static_cast<int>(debug_level);
  }
  config.debug_level = config.debug_level > 1000 ? 1000 : config.debug_level;

  int status = deck_serve(STDIN_FILENO, STDOUT_FILENO, config);
  if (config.debug_out && config.debug_out != stderr) std::fclose(config.debug_out);
  return status;
}
