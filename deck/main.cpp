// deck: the remote tape server. The archiver starts it on the host that
// holds the tape or file, through a remote shell, and speaks the request
// protocol over its standard input and output.
#include <argp.h>
#include <error.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deck/allow.h"
#include "deck/server.h"
#include "util/version.h"

namespace {

// Values from 256 up lie outside the character range, so argp gives these options no short form.
enum { DEBUG_FILE_OPTION = 256, ALLOW_OPTION, READ_ONLY_OPTION, SIZE_LIMIT_OPTION };

const char *debug_file;
long debug_level = -1;  // -1: not given
const char *operand;
// Filled by parse_opt and then lent to deck_serve by pointer through the config.
deck_policy policy;
rlim_t size_limit = RLIM_INFINITY;

const argp_option options[] = {
    {"debug", 'd', "NUMBER", 0, "set debug level", 0},
    {"debug-file", DEBUG_FILE_OPTION, "FILE", 0, "set debug output file name", 0},
    {"allow", ALLOW_OPTION, "PATH", 0,
     "open only PATH (a device or file) or names beneath PATH (a directory); repeatable", 0},
    {"read-only", READ_ONLY_OPTION, nullptr, 0, "refuse every open for writing", 0},
    {"size-limit", SIZE_LIMIT_OPTION, "BYTES", 0,
     "let no file written grow beyond BYTES (suffixes K, M, G, T: powers of 1024)", 0},
    {nullptr, 0, nullptr, 0, nullptr, 0}};

// A byte count with an optional binary suffix; false when it is none.
bool parse_size(const char *arg, rlim_t *out) {
  char *end;
  errno = 0;
  // strtoull would accept leading blanks and a sign, turning "-1" into a huge count, so the first
  // character must be a digit.
  if (*arg < '0' || *arg > '9') return false;
  unsigned long long v = std::strtoull(arg, &end, 10);
  if (errno) return false;
  int shift = 0;
  switch (*end) {
    case '\0': break;
    case 'K': case 'k': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case 'T': shift = 40; break;
    default: return false;
  }
  if (*end && end[1]) return false;
  // Refuses values whose top bits the shift would lose: with K the largest is 2^54 - 1. "2M"
  // passes and gives 2 << 20 = 2097152.
  if (shift && v > (~0ULL >> shift)) return false;
  *out = static_cast<rlim_t>(v << shift);
  // RLIM_INFINITY stands for "no limit" in size_limit, so it cannot be accepted as a byte count.
  return *out != RLIM_INFINITY;
}

error_t parse_opt(int key, char *arg, argp_state *state) {
  switch (key) {
    case 'd': {
      char *end;
      errno = 0;
      long v = std::strtol(arg, &end, 0);
      // Base 0 also takes hexadecimal and octal, so "0x10" is 16. argp_error exits the program
      // here, so the assignment below sees only valid levels.
      if (end == arg || *end || errno || v < 0) argp_error(state, "invalid debug level");
      debug_level = v;
      break;
    }
    case DEBUG_FILE_OPTION: debug_file = arg; break;
    case ALLOW_OPTION:
      // The place is opened during parsing, so a relative PATH is taken against the directory the
      // server was started in.
      if (!deck_policy_allow(&policy, arg)) argp_failure(state, EXIT_FAILURE, errno, "%s", arg);
      break;
    case READ_ONLY_OPTION: policy.read_only = true; break;
    case SIZE_LIMIT_OPTION:
      if (!parse_size(arg, &size_limit)) argp_error(state, "invalid size limit");
      break;
    case ARGP_KEY_ARG:
      if (operand) argp_error(state, "too many arguments");
      operand = arg;
      break;
    // argp also calls this with keys for its own stages, such as the end of parsing; this answer
    // leaves them to its defaults.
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
  // When stdout is not a terminal it carries the replies, and the strerror texts sent in them stay
  // untranslated.
  if (isatty(STDOUT_FILENO)) std::setlocale(LC_MESSAGES, "");
  // Must precede argp_parse, which would otherwise exit with its own usage status on a bad option.
  argp_err_exit_status = EXIT_FAILURE;
  if (argp_parse(&parser, argc, argv, ARGP_IN_ORDER, nullptr, nullptr) != 0) return EXIT_FAILURE;

  // The operand wins over --debug-file, but a level given with -d is kept.
  if (operand) {
    debug_file = operand;
    if (debug_level < 0) debug_level = 1;
  }
  deck_config config;
  if (debug_file) {
    config.debug_out = std::fopen(debug_file, "w");
    if (!config.debug_out) error(EXIT_FAILURE, errno, "cannot open %s", debug_file);
    config.debug_level = debug_level < 0 ? 1 : static_cast<int>(debug_level);
  } else if (debug_level >= 0) {
    // A level without a file sends the output to stderr, because stdout belongs to the protocol.
    config.debug_out = stderr;
    config.debug_level = static_cast<int>(debug_level);
  }
  config.debug_level = config.debug_level > 1000 ? 1000 : config.debug_level;
  config.policy = &policy;
  if (size_limit != RLIM_INFINITY) {
    // The kernel holds every file written to the limit; a write beyond it
    // then fails with EFBIG, which the client gets as the reply.
    std::signal(SIGXFSZ, SIG_IGN);
    // Setting the hard limit as well keeps an unprivileged process from raising it again. The call
    // fails if the limit asked for is above the hard limit already in force.
    struct rlimit rl = {size_limit, size_limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) error(EXIT_FAILURE, errno, "cannot set the size limit");
  }

  // The server keeps references into config, which therefore has to live until this returns; the
  // debug file is closed only afterwards.
  int status = deck_serve(STDIN_FILENO, STDOUT_FILENO, config);
  if (config.debug_out && config.debug_out != stderr) std::fclose(config.debug_out);
  return status;
}
