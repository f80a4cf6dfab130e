// Files written under a temporary name and put in place in one step
// (--safe-writes), and what the main thread is writing right now, so that
// a signal that ends the run leaves no member cut short under its name.
//
// With safe writes a regular file is created as a temporary in its own
// directory: an unnamed O_TMPFILE where the file system has it, else a
// hidden name made with O_EXCL. The data and the metadata go to its
// descriptor; only then does the file take its name, with renameat (or
// linkat where nothing stands there). Until that moment whatever stood at
// the name is untouched; a member that fails or is cut short is dropped
// with its temporary.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

struct beneath_fd;

struct safe_output {
  int fd = -1;
  int dirfd = -1;     // the directory of the file, kept open by its holder
  std::string base;   // the final name in it
  std::string temp;   // the hidden name, empty for an unnamed temporary
  bool replace = false;  // whatever stands at base may be replaced
  bool exists = false;   // something stood at base when it was looked at
};

// Whether the file base of dirfd goes through a temporary: only with
// --safe-writes, and only where nothing but a regular file or a symbolic
// link stands at the name that the overwrite policy lets go. A directory,
// a FIFO or a device in the way, an existing file under --keep-old-files,
// or the archive itself take the usual path, which has the rules for them.
// *replace: an entry at the name may be replaced; *exists: one stands there.
bool safe_write_applies(int dirfd, const char *base, bool *replace, bool *exists);

// Create the temporary beside base with the mode; its descriptor, or -1
// with errno from the directory (ENOENT: it is missing).
int safe_write_open(int dirfd, const char *base, mode_t mode, bool replace, bool exists,
                    safe_output *out);

// Give the complete file its name. 0, or -1 with errno and the temporary
// removed (the descriptor stays open either way; the caller closes it).
int safe_write_commit(safe_output *out);

// Drop the temporary: remove its name (an unnamed one goes with its
// descriptor, which the caller closes).
void safe_write_discard(safe_output *out);

// The member the main thread is writing. Set once its file is open; a
// signal that ends the run removes what it would leave cut short: the
// temporary, or a file that was created for this member.
void output_begin(const std::shared_ptr<const beneath_fd> &dir, int dirfd, const char *base,
                  bool created, safe_output *safe);
void output_end();

// At an interruption: remove what output_begin recorded and not yet ended;
// true when there was such a member.
bool output_abandon();

// --sync: note the file system of a directory files are written into (p is
// a beneath_parent; cheap when it is the one noted last), and at the end
// flush every file system noted, and the root's, with syncfs: one call per
// file system instead of an fsync per file. A failure is an error naming
// the directory.
void sync_note(const std::shared_ptr<const beneath_fd> &hold, int dirfd);
void sync_extracted();
