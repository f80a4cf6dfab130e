// Compression filter processes: the archiver never compresses itself; an
// external program runs as a child and the record buffer reads or writes
// plain tar through a pipe to it. For devices, pipes, standard input and
// remote archives a middle process cuts the compressed stream into whole
// records (writing) or feeds the archive to the program (reading).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

// A faster program for one format (named by its plain program): the
// arguments it runs with to compress and to decompress (at most three, the
// rest null), and whether it is used for each.
struct fast_compressor {
  const char *format;
  const char *program;
  const char *compress_args[4];
  const char *decompress_args[4];
  bool writes;
  bool reads;
};
// The table of them, in the order they are tried.
std::span<const fast_compressor> fast_compressor_table();

// The program for the archive name's suffix (the text after its last '.',
// matched exactly against the suffix table), else defprog.
const char *find_compression_program(const char *name, const char *defprog);
// The suffix is no table suffix, yet one in other letter case, the name of
// a compression program or the suffix of a format without a program here.
bool suffix_looks_compressed(const char *name);
// Make that program use_compress_program_option when there is one.
void set_comression_program_by_suffix(const char *name, const char *defprog);

// The program the filter process runs for use_compress_program_option:
// the first faster peer found on the search path (none for -I, none when
// fast_compressors_option is off), else the plain program itself. The
// vector holds the arguments, argv[0] included, null-ended.
struct filter_command {
  std::string path;  // empty: run use_compress_program_option through execlp
  std::vector<const char *> argv;
};
filter_command choose_filter_command(bool decompress);

// Start the filter; in the parent, archive becomes the pipe's write end
// (compress) or read end (uncompress). Returns the child's id.
pid_t sys_child_open_for_compress();
pid_t sys_child_open_for_uncompress();
// The same for an archive already open on fd (standard input, a FIFO, a
// device or a remote connection) whose first head_length bytes, at head,
// were read to recognise it: the feeder, which takes fd over, passes them
// on first and then the rest of fd, so nothing is read twice.
pid_t sys_child_open_for_uncompress_from(int fd, const char *head, std::size_t head_length);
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
