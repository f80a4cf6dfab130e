// The remote tape server's request loop, apart from its command line so
// that it can be driven over any pair of descriptors (the program uses
// standard input and output; the fuzz target a buffer).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// Requests asking to read or write more bytes than this get an error
// reply: the data buffer is sized by the request, and a request must not
// decide how much memory the server takes. The archiver's largest record
// is far below it.
constexpr std::size_t DECK_MAX_COUNT = 64u << 20;

// A request line longer than this (an open request carries a path, so it
// must hold the longest path the host allows) is answered with an error;
// the line is skipped, never stored whole.
constexpr std::size_t DECK_MAX_LINE = 16384;

// The calls the server makes on the device. The program uses the system
// calls; a test harness may put the device somewhere harmless.
struct deck_device_ops {
  int (*open)(const char *path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void *buf, std::size_t count);
  ssize_t (*write)(int fd, const void *buf, std::size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ioctl)(int fd, unsigned long request, void *arg);
};
extern const deck_device_ops deck_system_ops;

struct deck_policy;  // deck/allow.h

struct deck_config {
  int debug_level = 0;
  std::FILE *debug_out = nullptr;  // null: no debug output
  const deck_device_ops *ops = &deck_system_ops;
  // What may be opened (--allow, --read-only); null: anything the open
  // call allows, through ops.
  const deck_policy *policy = nullptr;
};

// Answer requests read from in_fd on out_fd until a close request or the
// end of the input; returns the exit status (0, or 1 after an unknown
// request, an input that ends inside a request, or memory exhaustion).
int deck_serve(int in_fd, int out_fd, const deck_config &config);

// Decode an open mode line (flag names with or without "O_", decimal
// numbers, joined by '|'); false when it cannot be parsed.
bool decode_open_flag(const char *text, int *flags);
