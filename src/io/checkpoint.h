// Checkpoints: progress reports at every Nth record read from or written to
// the archive. Option decoding compiles the --checkpoint-action texts into
// a list; the record buffer calls checkpoint_run before every record it
// reads or writes, and at every checkpoint_option-th one the actions run in
// the order they were given.
#pragma once

#include <string>
#include <vector>

enum checkpoint_opcode {
  cop_dot,     // "." on the listing stream
  cop_bell,    // the bell character on the terminal
  cop_echo,    // a message on standard error
  cop_ttyout,  // a text on the terminal, no newline added
  cop_sleep,   // pause
  cop_exec,    // run a command and wait for it
};

struct checkpoint_action_entry {
  checkpoint_opcode opcode;
  std::string text;      // echo (empty: the default message), ttyout, exec
  bool has_text = false; // echo with a text of its own
  unsigned seconds = 0;  // sleep
};

// The actions in command-line order.
extern std::vector<checkpoint_action_entry> checkpoint_action;
// The number of the last checkpoint: every record transfer counts once
// checkpoints are enabled.
extern unsigned checkpoint;

// The actions checkpoint_compile_action knows, one a line, with the
// argument each takes (--checkpoint-action=help).
std::string checkpoint_action_list();
// Parse one --checkpoint-action text and add it to the list; an unknown
// action or a bad timeout is fatal.
void checkpoint_compile_action(const char *str);
// After all options: checkpoints without an action echo; actions without
// an interval run every 10 records.
void checkpoint_finish_compile();
// Before every record read (false) or written (true).
void checkpoint_run(bool do_write);
// Records to go, this one included, until the actions run next (0: they
// never run); a caller that moves several records at once lets the
// actions see the data exactly as far as record by record.
unsigned checkpoint_records_until_due();
// Whether an action runs a command, which may change the files being read.
bool checkpoint_runs_commands();
// Compression detection reads the first record before it knows whether
// that record belongs to the archive: checkpoints are held back meanwhile,
// then counted (a plain archive) or dropped (a decompressor reads the data
// again from the start), so that they count the records records_read does.
void checkpoint_hold();
void checkpoint_release(bool count);
// A message with "%s" replaced by "write" or "read" and "%u" by the number;
// any other "%" is kept with the character after it.
std::string expand_checkpoint_string(const std::string &input, bool do_write, unsigned cpn);
