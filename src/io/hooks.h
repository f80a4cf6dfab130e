// User commands run by the archiver: the --to-command child that receives a
// member's data, the volume-change script and the checkpoint command. All
// run as "/bin/sh" "-c" TEXT with SIGPIPE at its default, and learn about
// the run and the member only from TAR_* environment variables: nothing of
// the archive is ever put into the command text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

struct tar_stat;

// The running --to-command child, -1 when none.
extern pid_t global_pid;

// Start the --to-command child for one member (name as extracted, its type
// letter, its descriptor) and return the write end of a pipe to its
// standard input. Writes to it may fail (the command need not read); the
// caller closes it and then calls sys_wait_command.
int sys_exec_command(const char *file_name, int typechar, const tar_stat *st);
// Wait for that child and report how it ended.
void sys_wait_command();
// At a record boundary of a local regular-file archive: hand the whole
// records of the next size bytes of member data to the command's pipe fd
// straight from the archive file (spliced, not copied through the record
// buffer) and step the buffer past them. Returns the bytes consumed, 0
// when the data must go through the record buffer instead. Checkpoints
// count these records as read; a command that stops reading only ends the
// copying early.
off_t sys_splice_command_data(int fd, off_t size);

// Run the volume-change script for the volume wanted next. Its exit status,
// or -1 when waiting failed or it did not exit normally; after an exit
// status of 0, a line it wrote to TAR_FD replaces *archive_name.
int sys_exec_info_script(std::string *archive_name, int volume_number);

// Run a checkpoint's command and wait for it; how it ended is ignored.
void sys_exec_checkpoint_script(const char *script_name, const char *archive_name,
                                unsigned checkpoint_number);

// The environment of a child, one variable each; a null string removes it.
// These run in the child: a variable that cannot be set ends it as memory
// exhaustion.
void str_to_env(const char *envar, const char *str);
void dec_to_env(const char *envar, std::uintmax_t num);
void oct_to_env(const char *envar, unsigned long num);
void time_to_env(const char *envar, struct timespec t);
void chr_to_env(const char *envar, char c);
// Everything --to-command tells about a member.
void stat_to_env(const char *name, char type, const tar_stat *st);
