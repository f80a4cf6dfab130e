// The main operations whose subsystems are not built yet. The driver
// dispatches to them and src/driver/unbuilt.cpp holds their placeholders,
// which end the run with a clear error. Every built operation is declared
// in its own subsystem's header; whoever builds one of these moves its
// declaration there and removes its placeholder in the same change.
#pragma once

// EXTENSION POINT(compare): the -d operation, run through read_and.
void diff_init();
void diff_archive();

