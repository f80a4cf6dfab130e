// Extraction: the per-member dispatcher with its overwrite policy, the
// extractors for every member type, and the metadata that has to wait until
// a directory's contents or the run's delayed links are in place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/core/tar.h"

// ---- Process-wide state, fixed by extr_init before the first member ----

extern bool we_are_root;        // effective uid is 0
extern mode_t newdir_umask;     // the umask the process started with
extern mode_t current_umask;    // applied to archived modes; 0 when preserving

// The device of the starting directory under --one-file-system, found by the
// first directory member (0: not yet known); incremental restore keeps
// purging on it.
extern dev_t root_device;


// ---- Dispatcher and overwrite policy ----

enum recover {
  RECOVERY_GIVE_UP = 0,
  RECOVERY_RETRY = 1,
  RECOVERY_SKIP = 2,
};

enum remove_option {
  REMOVE_PLAIN = 0,
  REMOVE_RECURSIVE = 1,
};

// How far the mode of a created object can be trusted.
enum permstatus {
  PERMS_UNKNOWN = 0,           // may have existed before: set the mode explicitly
  PERMS_FROM_ARCHIVE = 1,      // created with the archived mode (less inverted bits)
  PERMS_INTERMEDIATE_DIR = 2,  // made only as a missing parent of a member
};

// An extractor creates the object for the member in current_stat_info and
// returns 0 on success.
using extractor = int (*)(char *file_name, int typeflag);

void extr_init();
void extract_archive();
void extract_finish();

// True when the member is to be extracted; *fun gets the extractor.
bool prepare_to_extract(char *file_name, int typeflag, extractor *fun);

// After a creating call failed (errno from it): can the obstacle be cleared?
// *interdir_made is false at the start of each member and set once parents
// were created for it.
recover maybe_recoverable(char *file_name, bool *interdir_made);

// Create the missing parent directories of file_name (never its last
// component); true when at least one was made.
bool make_directories(char *file_name);

// True when the file on disk is not older than the member (directories never
// count as newer).
bool file_newer_p(const char *file_name, const tar_stat *st);

// Positive when removed; 0 on failure with errno set (errno 0: a name that
// must never be removed, such as "." or "/"; its entries are left alone
// too, even when removing recursively).
int remove_any_file(const char *file_name, remove_option option);

// The member would replace or remove the archive being read: report it
// (once per member, status 2); the member is skipped. member_hit_archive
// tells whether that happened to the current member.
void refuse_archive(const char *file_name);
bool member_hit_archive();
// Set whether the current member hit the archive; the previous value.
bool exchange_member_hit_archive(bool value);

// rmdir, refusing "." and "/" spellings with errno 0.
int safer_rmdir(const char *file_name);
bool must_be_dot_or_slash(const char *file_name);

// True when the process cannot unlink directories.
bool cannot_unlink_dir();


// ---- Extractors ----

// Skip the current member's data unless something consumed it already.
void skip_member_once();

// After mkdir of dir with mode, which holds the owner write and search bits
// an ordinary user needs to fill it: put back those of them the umask took.
// Returns the bits put back, which the directory's final mode must drop.
mode_t give_back_owner_access(const char *dir, mode_t mode);

int extract_file(char *file_name, int typeflag);
int extract_dir(char *file_name, int typeflag);
int extract_link(char *file_name, int typeflag);
int extract_symlink(char *file_name, int typeflag);
int extract_node(char *file_name, int typeflag);
int extract_fifo(char *file_name, int typeflag);
int extract_volhdr(char *file_name, int typeflag);
int extract_failure(char *file_name, int typeflag);

// Open the member's file for writing; with safe (not null) a temporary
// where safe writes apply (*use_safe tells). Recorded as the output in
// progress (safe_write.h) until output_end.
int open_output_file(const char *file_name, int typeflag, mode_t mode, struct safe_output *safe,
                     bool *use_safe);
// open_output_file in two halves. The first, on the thread that reads the
// archive, does the checks and the clearing: the member's parent resolved
// into *p, and whether the open must create the file (else it truncates a
// regular file kept in place); -1 with errno when the file cannot be
// opened so. The second is the open itself, on any thread; *archive: what
// it opened is the archive being read (it fails then, with EEXIST).
int prepare_output_file(const char *file_name, int typeflag, struct beneath_parent *p,
                        bool *create);
int open_prepared_file(int dirfd, const char *base, bool create, mode_t mode, bool *archive);

// A regular member's data held in memory, in the pieces the archive handed
// it out in (a write that fails is reported per piece). Fewer bytes than
// the member's size: the archive ended before its data did.
// Its bytes are left uninitialised when it grows: they are copied over at
// once, and clearing them first would cost as much as the copy.
template <typename T>
struct uninit_allocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = uninit_allocator<U>;
  };
  uninit_allocator() = default;
  template <typename U>
  uninit_allocator(const uninit_allocator<U> &) noexcept {}
  template <typename U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};
using byte_buffer = std::vector<char, uninit_allocator<char>>;
struct member_data {
  byte_buffer bytes;
  std::vector<std::size_t> chunks;
};
// extract_file with the data from mem (null: from the archive).
int extract_file_from(char *file_name, int typeflag, const member_data *mem);
int create_placeholder_file(char *file_name, bool is_symlink, bool *interdir_made);

// ---- Delayed metadata and links ----

// A directory whose times, owner and final mode wait until its contents are
// written. The list is newest first.
struct delayed_set_stat {
  std::unique_ptr<delayed_set_stat> next;  // the next older record
  // The directory on disk, as created or first met: the metadata goes to
  // that directory only, never to what may stand at its name later.
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;      // archived mode bits
  uid_t uid = 0;
  gid_t gid = 0;
  struct timespec atime {};
  struct timespec mtime {};
  std::size_t file_name_len = 0;
  mode_t invert_permissions = 0;  // bits flipped at creation, to flip back
  permstatus perm_status = PERMS_UNKNOWN;
  bool after_links = false;  // apply only after the delayed links are made
  // The beneath generation at which the directory was made at its name,
  // reached without symbolic links (0: not known so): while it holds, the
  // name still leads to that directory the same way.
  unsigned long made_at = 0;
  int change_dir = 0;        // the -C directory the name is relative to
  std::string file_name;
  file_meta meta;            // attributes, ACLs, flags, restored last

  delayed_set_stat() = default;
  delayed_set_stat(const delayed_set_stat &) = delete;
  delayed_set_stat &operator=(const delayed_set_stat &) = delete;
  ~delayed_set_stat();  // unlinks the tail iteratively: lists can be long
};

// A link whose target could lead outside the extraction area: an empty
// placeholder file stands at its names until the end of the run.
struct delayed_link {
  std::unique_ptr<delayed_link> next;
  dev_t dev = 0;        // identity of the placeholder as created
  ino_t ino = 0;
  struct timespec mtime {};
  bool is_symlink = false;
  uid_t uid = 0;        // symbolic links only
  gid_t gid = 0;
  struct timespec archived_atime {};  // symbolic links only
  struct timespec archived_mtime {};
  file_meta meta;  // symbolic links only: attributes, ACLs, flags
  // Names to replace by the link, newest first; the placeholder's own name
  // is the last one.
  std::vector<std::string> sources;
  int change_dir = 0;  // the -C directory the names are relative to
  std::string target;

  delayed_link() = default;
  delayed_link(const delayed_link &) = delete;
  delayed_link &operator=(const delayed_link &) = delete;
  ~delayed_link();
};

extern std::unique_ptr<delayed_set_stat> delayed_set_stat_head;
extern std::unique_ptr<delayed_link> delayed_link_head;

// Put a placeholder's record at the head of delayed_link_head; find the
// pending record of the placeholder a stat describes (null: none).
void push_delayed_link(std::unique_ptr<delayed_link> link);
delayed_link *find_delayed_link(const struct stat &st);

// Set times, owner and mode of an extracted object. cur_info: its current
// stat, or null when unknown. fd: an open descriptor of the object to set
// them through (saving the path lookups; O_PATH ones do), or -1 to go by
// name beneath the root, never following the name's last component.
void set_stat(const char *file_name, const tar_stat *st, const struct stat *cur_info,
              mode_t invert_permissions, permstatus permstatus, int typeflag,
              int fd = -1);

// set_stat in two halves: the calls, with what failed recorded (through a
// descriptor this touches nothing but the descriptor, st and the option
// settings, so a worker thread may run it), and the messages about them.
struct meta_outcome {
  bool times_set = false;  // tried, and then:
  int times_errno = 0;
  struct timespec times[2] {};
  bool owner_set = false;
  int owner_errno = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  int stat_errno = 0;  // looking up the current mode failed
  int mode_errno = 0;
  mode_t mode = 0;
};
void apply_stat(const char *file_name, const tar_stat *st, const struct stat *cur_info,
                mode_t invert_permissions, permstatus permstatus, int typeflag, int fd,
                meta_outcome *out);
void report_stat(const char *file_name, int typeflag, const meta_outcome &out);
void check_time(const char *file_name, struct timespec t);

// disk: the directory's own status when the caller has it (else it is
// looked up beneath the root).
void delay_set_stat(const char *file_name, const tar_stat *st,
                    mode_t invert_permissions, permstatus permstatus,
                    const struct stat *disk = nullptr);
void repair_delayed_set_stat(const char *dir, const struct stat *dir_stat_info);
void apply_nonancestor_delayed_set_stat(const char *file_name, bool after_links);
void apply_delayed_links();
// Apply a record apply_nonancestor_delayed_set_stat took off the list and
// handed to the workers to apply later (from its -C directory).
void apply_deferred_delayed_set_stat(const delayed_set_stat &data);
// The metadata of a record handed to the workers is on disk: a later
// member in the directory puts it back on the pending list.
void remember_finished_directory(const delayed_set_stat &data);
// The mode, owner and times a record gives the directory.
void delayed_stat_of(const delayed_set_stat &data, tar_stat *st);

// Before a member is created: if its parent directory was already finished,
// put it back on the pending list, since the new entry changes its time.
void reopen_parent_directory(const char *file_name);
void forget_finished_directories();
