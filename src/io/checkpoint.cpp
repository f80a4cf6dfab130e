// Checkpoint actions: compiled once from the option texts, run at every
// checkpoint_option-th record transfer. The count itself is one increment
// per record, so checkpoints cost nothing between the ones that fall due.
#include "src/io/checkpoint.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/diag.h"
#include "lib/misc.h"
#include "lib/progress.h"
#include "src/core/listing.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/io/hooks.h"

std::vector<checkpoint_action_entry> checkpoint_action;
unsigned checkpoint;

namespace {

// An action's text without one pair of enclosing quotes, escapes decoded
// as in names read with --files-from.
std::string unquoted(const char *str) {
  std::size_t len = std::strlen(str);
  std::string text(str, len);
  if (len >= 2 && (str[0] == '"' || str[0] == '\'') && str[len - 1] == str[0])
    text = text.substr(1, len - 2);
  unquote_string(text.data());
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The rest of str after prefix, or null.
const char *after_prefix(const char *str, const char *prefix) {
  std::size_t n = std::strlen(prefix);
  return std::strncmp(str, prefix, n) == 0 ? str + n : nullptr;
}

checkpoint_action_entry &alloc_action(checkpoint_opcode opcode) {
  checkpoint_action.push_back(checkpoint_action_entry{opcode, std::string(), false, 0});
  return checkpoint_action.back();
}

void add_text_action(checkpoint_opcode opcode, const char *arg) {
  checkpoint_action_entry &act = alloc_action(opcode);
  act.text = unquoted(arg);
  act.has_text = true;
}

// The terminal, opened once per checkpoint by the first action that needs
// it; none when it cannot be opened.
struct tty_stream {
  FILE *fp = nullptr;
  bool tried = false;
  FILE *get() {
    if (!tried) {
      tried = true;
      fp = std::fopen("/dev/tty", "we");  // not inherited by an exec action
    }
    return fp;
  }
  ~tty_stream() {
    if (fp) std::fclose(fp);
  }
};

void run_actions(bool do_write) {
  tty_stream tty;
  for (const checkpoint_action_entry &act : checkpoint_action) {
    switch (act.opcode) {
      case cop_dot:
        progress_clear_for(stdlis);
        std::fputc('.', stdlis);
        std::fflush(stdlis);
        break;
      case cop_bell:
        if (FILE *fp = tty.get()) {
          std::fputc('\a', fp);
          std::fflush(fp);
        }
        break;
      case cop_echo: {
        const std::string &text =
            act.has_text ? act.text
                         : std::string(do_write ? "Write checkpoint %u" : "Read checkpoint %u");
        warn_msg(0, "%s", expand_checkpoint_string(text, do_write, checkpoint).c_str());
        break;
      }
      case cop_ttyout:
        if (FILE *fp = tty.get()) {
          // The terminal is the one the progress line is on, as a rule.
          progress_clear();
          std::string msg = expand_checkpoint_string(act.text, do_write, checkpoint);
          std::fputs(msg.c_str(), fp);
          std::fflush(fp);
        }
        break;
      case cop_sleep:
        // Nothing listed so far waits for the pause.
        listing_flush();
        sleep(act.seconds);
        break;
      case cop_exec:
        progress_clear();
        sys_exec_checkpoint_script(act.text.c_str(), archive_name(), checkpoint);
        break;
    }
  }
}

}  // namespace

std::string checkpoint_action_list() {
  // In the order of the parser below.
  return "dot (or .)\tprint a dot on the listing stream\n"
         "bell\t\tring the terminal bell\n"
         "echo\t\tprint the default message on standard error\n"
         "echo=STRING\tprint STRING on standard error\n"
         "exec=COMMAND\trun COMMAND with /bin/sh -c\n"
         "ttyout=STRING\tprint STRING on the terminal\n"
         "sleep=SECONDS\twait that many seconds\n";
}

void checkpoint_compile_action(const char *str) {
  const char *arg;
  if (std::strcmp(str, ".") == 0 || std::strcmp(str, "dot") == 0) {
    alloc_action(cop_dot);
  } else if (std::strcmp(str, "bell") == 0) {
    alloc_action(cop_bell);
  } else if (std::strcmp(str, "echo") == 0) {
    alloc_action(cop_echo);
  } else if ((arg = after_prefix(str, "echo="))) {
    add_text_action(cop_echo, arg);
  } else if ((arg = after_prefix(str, "exec="))) {
    add_text_action(cop_exec, arg);
  } else if ((arg = after_prefix(str, "ttyout="))) {
    add_text_action(cop_ttyout, arg);
  } else if ((arg = after_prefix(str, "sleep="))) {
    // Digits only: no sign, no blanks, nothing after them.
    const char *p = arg;
    unsigned long n = 0;
    bool ok = true;
    for (; *p >= '0' && *p <= '9'; p++) {
      n = n * 10 + static_cast<unsigned long>(*p - '0');
      if (n > 0xffffffffUL) ok = false;
    }
    if (*p || !ok) fatal_msg(0, "%s: not a valid timeout", str);
    alloc_action(cop_sleep).seconds = static_cast<unsigned>(n);
  } else {
    fatal_msg(0, "%s: unknown checkpoint action", str);
  }
}

void checkpoint_finish_compile() {
  if (checkpoint_option) {
    if (checkpoint_action.empty()) alloc_action(cop_echo);
  } else if (!checkpoint_action.empty()) {
    checkpoint_option = 10;
  }
}

namespace {
bool checkpoint_held;
unsigned held_reads;
}  // namespace

void checkpoint_run(bool do_write) {
  if (checkpoint_option == 0) return;
  if (checkpoint_held) {
    held_reads++;
    return;
  }
  if (++checkpoint % checkpoint_option == 0) run_actions(do_write);
}

unsigned checkpoint_records_until_due() {
  if (checkpoint_option == 0 || checkpoint_held) return 0;
  return checkpoint_option - checkpoint % checkpoint_option;
}

bool checkpoint_runs_commands() {
  for (const checkpoint_action_entry &act : checkpoint_action)
    if (act.opcode == cop_exec) return true;
  return false;
}

void checkpoint_hold() {
  checkpoint_held = true;
  held_reads = 0;
}

void checkpoint_release(bool count) {
  checkpoint_held = false;
  unsigned n = count ? held_reads : 0;
  held_reads = 0;
  while (n--) checkpoint_run(false);
}

std::string expand_checkpoint_string(const std::string &input, bool do_write, unsigned cpn) {
  std::string out;
  out.reserve(input.size() + 16);
  for (std::size_t i = 0; i < input.size(); i++) {
    char c = input[i];
    if (c == '%' && i + 1 < input.size()) {
      char next = input[i + 1];
      if (next == 's') {
        out += do_write ? "write" : "read";
        i++;
        continue;
      }
      if (next == 'u') {
        out += std::to_string(cpn);
        i++;
        continue;
      }
      out += c;
      out += next;
      i++;
      continue;
    }
    out += c;
  }
  return out;
}
