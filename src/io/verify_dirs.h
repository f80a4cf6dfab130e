// The working directories an archive was written from, for --verify. A -C
// between names moves the writer, so the verification pass must compare
// each member from the directory that was current when it was written:
// the writer notes the directory before each top-level name, with the
// archive block the next member starts at, and the pass follows the notes.
#pragma once

#include <sys/types.h>

// Before the operation (under --verify): members already in the archive
// (append, update) are compared from the directory the run starts in.
void note_start_directory();
// Writer, before each top-level name: remember the current directory if it
// is not the one noted last.
void note_write_directory();

// Verification: start following the notes (remembers the directory the run
// is in), change to the directory of the member whose header is at the
// block ordinal, and stop (back to where the run was; the notes are
// forgotten).
void begin_write_directories();
void enter_write_directory(off_t ordinal);
void end_write_directories();
