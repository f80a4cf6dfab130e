// The archive's system calls. Every call on the archive descriptor goes
// through one of these dispatches, which send it either to the local
// descriptor or, for descriptors at or above REMOTE_FD_BIAS, to the remote
// tape client (connection number = descriptor - REMOTE_FD_BIAS).
#pragma once

#include <sys/types.h>

#include <cstddef>

constexpr int REMOTE_FD_BIAS = 1 << 30;

// The read-error value of safe_read and deckread: all bits set.
constexpr std::size_t SAFE_READ_ERROR = static_cast<std::size_t>(-1);

// read, retried on EINTR; returns the count or SAFE_READ_ERROR.
std::size_t safe_read(int fd, void *buf, std::size_t count);
// write until all bytes are written; returns the count written, 0..count,
// never -1. A write of zero bytes sets ENOSPC.
std::size_t full_write(int fd, const void *buf, std::size_t count);
// The same at offset (pwrite), or at the file offset when offset < 0.
std::size_t full_pwrite(int fd, const void *buf, std::size_t count, off_t offset);
// Read until count bytes, the end of the file or an error, at offset
// (pread) or at the file offset when offset < 0: the count read, or -1
// when an error came before anything was read.
ssize_t full_pread(int fd, void *buf, std::size_t count, off_t offset);

// Where the install puts the server (the configured prefix's libexec
// directory): the default of --deck-command.
extern const char default_deck_command[];

// The remote client's settings (--deck-command, --rsh-command,
// --force-local), written only while the options are decoded.
extern const char *deck_command;
extern const char *rsh_command_option;
extern bool force_local_option;

// Position of the first ':' of the last name tested remote by
// deck_is_remote (null when the name was local).
extern const char *deck_dev_name__;

// The one test of a remote archive name: unless force_local (the
// --force-local setting), a name is remote when it has a ':' that is not
// its first character and no '/' before that first ':'.
bool deck_is_remote(const char *name, bool force_local);
inline bool deck_is_remote_fd(int fd) { return fd >= REMOTE_FD_BIAS; }

// The remote tape client. Connections are numbered 0 to 3; all but the
// open take the connection number (descriptor - REMOTE_FD_BIAS).
int deck_open__(const char *name, int oflag, int bias, const char *remote_shell);
int deck_close__(int handle);
std::size_t deck_read__(int handle, char *buffer, std::size_t length);
// Returns the count the server reports written: 0 when it reports an
// error or never answers, never the count merely sent.
std::size_t deck_write__(int handle, const char *buffer, std::size_t length);
off_t deck_lseek__(int handle, off_t offset, int whence);
int deck_ioctl__(int handle, unsigned long request, void *argument);
// Close the connection's pipes, free its slot, set errno to errno_value.
void _deck_shutdown(int handle, int errno_value);

// Give a remote connection up in this process without a word to the
// server: a child forked just before goes on using it (a local descriptor
// is left alone). Its remote shell, still this process's child, is
// collected by deck_reap_detached once that child has ended.
void deck_detach(int fd);
void deck_reap_detached();

int deckopen(const char *name, int flags, mode_t mode);
// Create for writing: creat() locally; remotely O_CREAT|O_WRONLY, no O_TRUNC.
int deckcreat(const char *name, mode_t mode);
std::size_t deckread(int fd, void *buf, std::size_t count);
std::size_t deckwrite(int fd, const void *buf, std::size_t count);
off_t decklseek(int fd, off_t offset, int whence);
int deckioctl(int fd, unsigned long request, void *arg);
int deckclose(int fd);
