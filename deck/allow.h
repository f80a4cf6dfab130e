// What the server may open, as the administrator restricts it (typically
// in an ssh forced command): the places given with --allow, each a device,
// a file, or a directory beneath which files may be opened; --read-only.
// A name beneath an allowed directory is resolved beneath it, as
// extraction resolves member names: no ".." or symbolic link leads out.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct deck_place {
  std::string name;       // absolute, without "." components or repeated slashes
  bool directory = false;
  int fd = -1;            // directory: an O_PATH descriptor of it; file: of its parent
  std::string base;       // file: its last component
  bool exists = false;    // file: it existed when allowed (then dev/ino name it)
  dev_t dev = 0;
  ino_t ino = 0;
};

struct deck_policy {
  std::vector<deck_place> places;  // empty: any name
  bool read_only = false;
  bool restricted() const { return !places.empty() || read_only; }
};

// Add an --allow place; false with errno when neither it nor the directory
// that would hold it can be opened.
bool deck_policy_allow(deck_policy *policy, const char *name);

// The name made absolute (against the working directory) and cleaned of
// "." components and repeated or trailing slashes; ".." is kept as it is.
std::string deck_clean_name(const char *name);

// Off: always walk (tests use this to run the fallback on a kernel that has
// openat2).
extern bool deck_use_openat2;

// Open name as the policy permits: a descriptor, or -1 with errno, EACCES
// when the policy refuses it (*why then says why, for the debug output).
int deck_policy_open(const deck_policy &policy, const char *name, int flags, mode_t mode,
                     const char **why);
