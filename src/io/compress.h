// Compression filter processes: the archiver never compresses itself; an
// external program runs as a child and the record buffer reads or writes
// plain tar through a pipe to it. For devices, pipes, standard input and
// remote archives a middle process cuts the compressed stream into whole
// records (writing) or feeds the archive to the program (reading).
#pragma once

#include <sys/types.h>

// The program for the archive name's suffix (the text after its last '.',
// matched exactly against the suffix table), else defprog.
const char *find_compression_program(const char *name, const char *defprog);
// Make that program use_compress_program_option when there is one.
void set_comression_program_by_suffix(const char *name, const char *defprog);

// Start the filter; in the parent, archive becomes the pipe's write end
// (compress) or read end (uncompress). Returns the child's id.
pid_t sys_child_open_for_compress();
pid_t sys_child_open_for_uncompress();
// At close: collect the child. A SIGPIPE death before the end of the
// archive was reached is expected; any other signal or a non-zero exit is
// fatal.
void sys_wait_for_child(pid_t pid, bool eof);

// stat says regular file, or the file does not exist yet.
bool is_regular_file(const char *name);
// Make into a copy of from and close from (nothing when equal).
void xdup2(int from, int into);
// close; a failure is reported against "(pipe)".
void xclose(int fd);
