// Incremental dumps: the directory table that carries each directory's
// identity and entry list (its dumpdir) from one dump to the next, the
// snapshot file that stores the table, and the restore side that repeats
// renames and removes what a later dump no longer lists.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "src/core/tar.h"

struct tar_stat;
struct name_entry;

// ---- Dumpdirs ----------------------------------------------------------------
//
// A dumpdir is a run of entries, each a letter, a name and a NUL, ended by
// one more NUL. 'Y' dumped here, 'N' present but not dumped, 'D' a
// subdirectory, 'R'/'T' a rename source and target, 'X' the directory in
// which restore makes its temporary directory. While a dumpdir is built,
// ' ' (present at the last dump, still undecided) and 'I' (ignored under an
// exclusion tag) exist in memory only.

struct dumpdir {
  std::string contents;             // the entries, final NUL included
  std::size_t total = 0;            // number of entries
  std::vector<const char *> index;  // names (after the letter) of the indexed entries
};

// Index the entries whose letter is in letters (every entry when null).
// contents need not be terminated: entries stop at the end of the data.
std::unique_ptr<dumpdir> dumpdir_create0(const char *contents, std::size_t size,
                                         const char *letters);
// Index only the 'Y', 'N' and 'D' entries.
std::unique_ptr<dumpdir> dumpdir_create(const char *contents, std::size_t size);
// The letter of the indexed entry called name, or null (also for no dumpdir).
char *dumpdir_locate(const dumpdir *dump, const char *name);
// dumpdir_size: src/core/tar.h.

// ---- Directory table ---------------------------------------------------------

enum children_type {
  CHILDREN_NONE = 0,
  CHILDREN_CHANGED = 1,
  CHILDREN_ALL = 2,
};

constexpr unsigned DIR_INITED = 1;
constexpr unsigned DIR_NFS = 2;
constexpr unsigned DIR_FOUND = 4;
constexpr unsigned DIR_NEW = 8;
constexpr unsigned DIR_RENAMED = 16;

// procdir flags: the low two bits carry a children_type.
constexpr int PROCDIR_FORCE_CHILDREN = 0x10;
constexpr int PROCDIR_FORCE_INIT = 0x20;

struct directory {
  directory *next = nullptr;  // creation order
  struct timespec mtime {};
  dev_t device_number = 0;
  ino_t inode_number = 0;
  std::unique_ptr<dumpdir> dump;   // current dumpdir
  std::unique_ptr<dumpdir> idump;  // the one dump held before this run's rebuild
  children_type children = CHILDREN_CHANGED;
  unsigned flags = 0;
  directory *orig = nullptr;  // renamed from
  std::string tagfile;        // exclusion tag of kind "under", or empty
  std::string caname;         // canonical name (the table key; never changes)
  std::string name;
  // The status this run's scan took after reading the entries, kept when
  // nothing but a change to the directory could make a later status
  // differ (reading it again cannot move its access time); else null.
  std::unique_ptr<struct stat> scanned;
};

// Exclusion tags belong to the writer, which installs its test (the kinds
// below, 0 for none) and its warning before an incremental dump.
constexpr int INCREMENTAL_TAG_CONTENTS = 1;  // keep the directory and the tag file only
constexpr int INCREMENTAL_TAG_UNDER = 2;     // keep the directory member only
constexpr int INCREMENTAL_TAG_ALL = 3;       // keep nothing of the directory
extern int (*exclusion_tag_hook)(const char *dirname, const char **tag_file_name);
extern void (*exclusion_tag_warning_hook)(const char *dirname, const char *tag_name,
                                          const char *message);

// The canonical absolute form: relative to the working directory, with
// ".", "..", repeated slashes and symbolic links resolved, missing
// components allowed, trailing slashes removed.
std::string normalize_filename(const char *name);

directory *note_directory(const char *name, struct timespec mtime, dev_t dev, ino_t ino,
                          bool nfs, bool found, const char *contents, std::size_t size);
// Room for about count records (a hint, from data at hand).
void reserve_directories(std::size_t count);
// Forget every record, as at the start of a run (for a process that reads
// more than one snapshot, such as a fuzz target).
void clear_directory_table();
directory *find_directory(const char *name);
directory *find_directory_meta(dev_t dev, ino_t ino);
directory *scan_directory(const char *dir, dev_t device, bool cmdline);
// The read-ahead the scan takes directories from, when one runs (set by
// collect_and_sort_names, main thread only).
class scan_ahead;
extern scan_ahead *directory_scan_ahead;
void name_fill_directory(name_entry *name, dev_t device, bool cmdline);
// The record's dumpdir contents, or null; the safe form gives an empty dumpdir.
const char *directory_contents(const directory *dir);
const char *safe_directory_contents(const directory *dir);
// After a file was dumped: record its directory's current mtime.
void update_parent_directory(const char *name);
// The directory update_parent_directory looks at for name.
std::string parent_directory_name(const char *name);
void rebase_directory(directory *dir, const char *old_prefix, const char *new_prefix);
void append_incremental_renames(directory *dir);
// The records in creation order.
directory *directory_list_head();

// The incremental create's name list: every directory below the names
// added and scanned, sorted by name, without duplicates; the snapshot is
// read first under --listed-incremental.
void collect_and_sort_names();

// ---- Snapshot file -----------------------------------------------------------

// Open and read the --listed-incremental file.
void read_directory_file();
// Read a snapshot from an open stream (file_name for messages); malformed
// content ends the run as the file's messages say.
void read_snapshot_stream(FILE *fp, const char *file_name);
// Write the new snapshot, leaving the old one intact until it is complete.
void write_directory_file();
// Write the table in the version 2 format.
bool write_snapshot_stream(FILE *fp);

// ---- Restore -----------------------------------------------------------------

// Whether the member carries a dumpdir; reads it from the archive data when
// it was not known yet.
bool is_dumpdir(tar_stat *st);
// Read the member's data as its dumpdir and mark the data consumed.
void get_zyn_dumpdir(tar_stat *st);
// The member's dumpdir contents (read from the archive if needed), or null.
const std::string *member_dumpdir(tar_stat *st);
// Whether the dumpdir is well formed (reports the fault, exit status 2).
bool dumpdir_ok(const char *contents, std::size_t size);
// Before a directory member is made: repeat its renames and remove the
// entries its dumpdir does not list (with --one-file-system only those on
// root_device). False when nothing was applied; the member's data is then
// still to be skipped unless is_dumpdir read it.
bool try_purge_directory(const char *dir_name, dev_t root_device);
// Print a dumpdir, one entry a line, to the listing stream.
void list_dumpdir(const char *contents, std::size_t size);
// Rename a directory beneath the working directory, making the target's
// missing parents; reports a failure.
bool rename_directory(const char *src, const char *dst);
