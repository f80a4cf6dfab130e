// The main operations whose subsystems are not built yet. The driver
// dispatches to them and src/driver/unbuilt.cpp holds their placeholders,
// which end the run with a clear error. Every built operation is declared
// in its own subsystem's header; whoever builds one of these moves its
// declaration there and removes its placeholder in the same change.
#pragma once

// EXTENSION POINT(modify): -r, -u and -A, and -D.
void update_archive();
void delete_archive_members();
