// The driver's shared services: claiming standard input, confirmation
// prompts and the --totals signal machinery.
#pragma once

#include "lib/diag.h"
#include "src/core/options.h"

extern const char *stdin_used_by;

// Claim standard input for the option letter given ("f", "T", "w").
void request_stdin(const char *option);

// Ask "%s %s?" on the listing stream; true for a reply starting with y/Y.
bool confirm(const char *action, const char *name);

// --totals=SIGNAL: install the totals printer for that signal.
void set_stat_signal(const char *name);

// The text of an operation as TAR_SUBCOMMAND exports it ("-x", ...).
const char *subcommand_string(subcommand sub);
