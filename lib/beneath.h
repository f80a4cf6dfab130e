// Names resolved beneath the extraction root. Extraction never hands a
// member name to a path-based system call: every name is split into the
// directory that holds its last component, reached through directory
// descriptors from the root, and that component, which is then used with
// the *at calls. A symbolic link met on the way to the directory is
// followed only while its whole resolution stays beneath the root; the last
// component is never followed by the operations on the member itself.
//
// The root is the directory current when a member is extracted (after any
// -C). With --absolute-names the names are taken as they stand, relative
// to the current directory or absolute, and links are followed as the
// system follows them: that is the one way to let extraction leave the root.
//
// Incremental restore and any other subsystem that changes the extracted
// tree use these calls too, so that no name on disk can steer them outside;
// they live here, below every subsystem, so that all of them can.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>

// An open directory descriptor shared between the parent cache and its users;
// closed when the last holder lets go.
struct beneath_fd {
  int fd = -1;
  explicit beneath_fd(int f) : fd(f) {}
  beneath_fd(const beneath_fd &) = delete;
  beneath_fd &operator=(const beneath_fd &) = delete;
  ~beneath_fd();
};

// The directory holding a name's last component, and that component.
struct beneath_parent {
  int fd = -1;                 // a directory descriptor, usable with the *at calls
  const char *base = nullptr;  // points into the name that was resolved
  std::shared_ptr<const beneath_fd> hold;  // keeps fd open while this lives
  // Reaching fd took a symbolic link (or --absolute-names, where the system
  // follows them): the name alone no longer tells which directory it is.
  bool via_links = false;
};

// --absolute-names: names are taken as they stand (extraction sets this
// from the option before the first member).
extern bool beneath_absolute_names;

// True when the entry base of dirfd is the archive being read (installed by
// extraction; null: nothing is).
extern bool (*beneath_is_archive_hook)(int dirfd, const char *base);

// Whether the current directory moved (-C does that between members): if
// so the root, and everything cached beneath it, is taken afresh.
void beneath_check_root();

// Drop the root and the cache: the current directory was changed by other
// means than -C (tests do this).
void beneath_reset();

// The root's descriptor (O_PATH); -1 with errno when "." cannot be opened.
int beneath_root_fd();

// Split name into its parent directory, resolved beneath the root, and its
// last component. False with errno set when the parent cannot be reached:
// EXDEV when reaching it would leave the root. The descriptors of the last
// parents resolved are kept, so members of a few directories in turn cost
// one lookup per directory.
bool beneath_parent_of(const char *name, beneath_parent *out);

// Open the directory a whole name designates (O_PATH, following symbolic
// links that stay beneath the root, the last component included). A new
// descriptor the caller closes, or -1 with errno (EXDEV: it would leave).
// readable: a descriptor open for reading where the directory allows it
// (so that fchmod and futimens take it directly), else an O_PATH one.
int beneath_open_dir(const char *name, bool readable = false);

// The status of the name itself (its last component not followed).
int beneath_lstat(const char *name, struct stat *st);

// The status of the directory a whole name designates, as beneath_open_dir
// reaches it (a cached descriptor when there is one, no open).
int beneath_dir_status(const char *name, struct stat *st);

// Changes each time a name reached without symbolic links may have come
// to lead elsewhere (a directory removed or renamed through these calls,
// or beneath_forget(), or the root taken afresh): what such a name led to
// while it is unchanged is still what it leads to, through the same
// directories.
unsigned long beneath_generation();

// Forget the cached parent descriptors. Every removal or rename through the
// calls below does this itself; a subsystem that changes the tree by other
// means must call it: after removing or renaming a directory, or (with
// only_if_links) after removing any other entry, which can only matter when
// a symbolic link led to the cached directory.
void beneath_forget(bool only_if_links = false);

// Removal and renaming of the names themselves, never following their last
// component. Return 0, or -1 with errno.
int beneath_unlink(const char *name);
int beneath_rmdir(const char *name);
int beneath_rename(const char *from, const char *to);
int beneath_link(const char *target, const char *name);  // hard link, target not followed
int beneath_symlink(const char *contents, const char *name);

// Remove the entry base of directory dirfd; with recursive, a directory is
// emptied first, depth first, through descriptors opened with O_NOFOLLOW, so
// that the removal never descends through a symbolic link (a link is
// removed as the entry it is). The archive being read is never removed: a
// tree holding it fails with *hit_archive set (if given) and errno EBUSY.
// Returns 0 on success, -1 with errno.
int beneath_remove_at(int dirfd, const char *base, bool recursive, bool *hit_archive = nullptr);

// True when base in dirfd is the archive being read (through the hook).
bool beneath_is_archive_at(int dirfd, const char *base);

// Metadata of the entry base in dirfd, never following it.
int beneath_utimens_at(int dirfd, const char *base, const struct timespec ts[2]);
int beneath_chown_at(int dirfd, const char *base, uid_t uid, gid_t gid);
int beneath_chmod_at(int dirfd, const char *base, mode_t mode);

// Metadata through a descriptor, which may be an O_PATH one.
int beneath_futimens(int fd, const struct timespec ts[2]);
int beneath_fchown(int fd, uid_t uid, gid_t gid);
int beneath_fchmod(int fd, mode_t mode);

// ---- The resolution itself, open for tests ----

// Resolve path as a directory beneath root_fd, following symbolic links
// only while they stay beneath it; an absolute link counts as inside when
// it starts with root_path (the root's own absolute name; empty: none
// does). Returns a new O_PATH descriptor, or -1 with errno (EXDEV when the
// path leaves the root, ELOOP for too many links). The walk goes one
// component at a time with O_NOFOLLOW | O_DIRECTORY. how: the access mode
// of the descriptor returned (O_PATH, or O_RDONLY).
// met_links (if given) tells whether a symbolic link was followed.
int beneath_walk(int root_fd, const std::string &root_path, const char *path,
                 int how = O_PATH, bool *met_links = nullptr);

// The same through openat2 with RESOLVE_BENEATH where the kernel has it,
// falling back on the walk for what openat2 refuses (absolute links to
// inside) or cannot do (ENOSYS, remembered).
int beneath_resolve(int root_fd, const std::string &root_path, const char *path,
                    int how = O_PATH, bool *met_links = nullptr);

// Off: always walk (tests use this to run the fallback on a kernel that has
// openat2).
extern bool beneath_use_openat2;
