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

// --totals=SIGNAL: install the totals printer for the signal named
// ("SIGUSR1" or "USR1", ...); an unknown name is fatal.
void set_stat_signal(const char *name);
// Install sigstat for a signal number.
void stat_on_signal(int sig);
// The handler: bring the elapsed time up to date, print the totals, re-arm.
void sigstat(int sig);

// The text of an operation as TAR_SUBCOMMAND exports it ("-x", ...).
const char *subcommand_string(subcommand sub);

// The number of the current volume counting earlier runs: loaded from and
// saved to the --volno-file (init_volume_number, closeout_volume_number).
extern int global_volno;
