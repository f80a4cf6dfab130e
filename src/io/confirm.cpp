// Standard input claimed by one option at a time, and the confirmation
// prompts of --interactive, which must not read the archive or a name list
// that comes through standard input.
#include "src/io/confirm.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/diag.h"
#include "lib/progress.h"
#include "src/core/options.h"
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

  progress_clear_for(stdlis);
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
