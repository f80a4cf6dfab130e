// The driver: option decoding, the usage hint and the --totals signal
// machinery. Nothing below the driver includes this header; what a lower
// layer needs from the driver it gets through a hook the driver installs.
#pragma once

#include <string>

// Decode TAR_OPTIONS, the command line and the consistency checks. Installs
// usage as lib's usage_hook first, so that every usage error ends with the
// hint.
void decode_options(int argc, char **argv);

// Print the "Try ..." hint and exit with status.
[[noreturn]] void usage(int status);

// The compiled-in defaults as --show-defaults prints them.
std::string format_default_settings();

// --totals=SIGNAL: install the totals printer for the signal named
// ("SIGUSR1" or "USR1", ...); an unknown name is fatal.
void set_stat_signal(const char *name);
// Install sigstat for a signal number.
void stat_on_signal(int sig);
// The handler: ask for the totals, which the record buffer prints at its
// next record (a handler may not print).
void sigstat(int sig);
