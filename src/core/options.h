// The program's settings: every process-wide variable that an option sets,
// written only while the options are decoded, and the decoding entry points.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "lib/deckio.h"
#include "src/core/tar.h"
#include "util/backupfile.h"
#include "util/modechange.h"
#include "util/savedir.h"

enum subcommand {
  SUBCOMMAND_NONE = 0,
  SUBCOMMAND_APPEND,      // -r
  SUBCOMMAND_CAT,         // -A
  SUBCOMMAND_CREATE,      // -c
  SUBCOMMAND_DELETE,      // -D
  SUBCOMMAND_DIFF,        // -d
  SUBCOMMAND_EXTRACT,     // -x
  SUBCOMMAND_LIST,        // -t
  SUBCOMMAND_UPDATE,      // -u
  SUBCOMMAND_TEST_LABEL,  // --test-label
};

// What extraction does with files already on disk.
enum old_files {
  OLD_FILES_DEFAULT,          // overwrite, except directories' metadata
  OLD_FILES_NO_OVERWRITE_DIR, // --no-overwrite-dir
  OLD_FILES_OVERWRITE,        // --overwrite
  OLD_FILES_UNLINK_FIRST,     // -U
  OLD_FILES_KEEP_OLD,         // -k
  OLD_FILES_SKIP_OLD,         // --skip-old-files (unused by the table)
  OLD_FILES_KEEP_NEWER,       // --keep-newer-files
};

enum atime_preserve {
  ATIME_PRESERVE_NO,
  ATIME_PRESERVE_REPLACE,
  ATIME_PRESERVE_SYSTEM,
};

// Pattern flags stored with each name and exclusion pattern (besides the
// fnmatch bits FNM_CASEFOLD, FNM_LEADING_DIR and FNM_FILE_NAME).
constexpr int MATCH_ANCHORED = 1 << 30;
#ifndef MATCH_WILDCARDS
constexpr int MATCH_WILDCARDS = 1 << 28;
#define MATCH_WILDCARDS MATCH_WILDCARDS
#endif
enum wildcards { WILDCARDS_DEFAULT, WILDCARDS_OFF, WILDCARDS_ON };

extern subcommand subcommand_option;
extern int verbose_option;
extern std::vector<std::string> archive_name_array;  // -f, in order
extern std::size_t archive_name_cursor;              // the volume in use
extern int blocking_factor;
extern std::size_t record_size;
extern off_t tape_length_option;  // bytes; 0 means no limit
extern int recursion_option;      // FNM_LEADING_DIR or 0
extern bool unquote_option;
extern int tar_sparse_major;
extern int tar_sparse_minor;
extern uid_t owner_option;        // (uid_t) -1: none
extern gid_t group_option;        // (gid_t) -1: none
extern bool check_device_option;
extern int incremental_level;     // -1: none
extern int seek_option;           // -1 undecided, 0 no, 1 yes
extern int filename_terminator;
extern struct timespec newer_mtime_option;  // unset: TYPE_MINIMUM secs, -1 ns
extern bool after_date_option;
// deck_command, rsh_command_option and force_local_option belong to the
// remote client: lib/deckio.h.

// Operation modifiers.
extern bool sparse_option;
extern bool incremental_option;
extern const char *listed_incremental_option;
extern bool ignore_zeros_option;
extern unsigned long occurrence_option;  // 0: every occurrence
extern bool verify_option;
extern bool remove_files_option;
extern old_files old_files_option;
extern bool recursive_unlink_option;
// --safe-writes: extracted files are written under a temporary name and
// renamed into place.
extern bool safe_writes_option;
// --sync: what was written is flushed to the disk before success is
// reported.
extern bool sync_option;
extern bool to_stdout_option;
extern const char *to_command_option;
extern bool ignore_command_error_option;

// File attributes.
extern bool set_mtime_option;
extern struct timespec mtime_option;
extern bool clamp_mtime_option;  // --mtime replaces only later times
extern bool mode_option_given;
extern std::vector<mode_change> mode_option;  // compiled --mode CHANGES
extern mode_t initial_umask;
extern atime_preserve atime_preserve_option;
extern bool touch_option;
extern int same_owner_option;        // 1 yes, -1 no, 0 by privilege
extern bool numeric_owner_option;
extern int same_permissions_option;  // 1 yes, -1 no, 0 by privilege
extern bool same_order_option;
extern bool delay_directory_restore_option;
// Extended attributes, POSIX ACLs, the SELinux label and file flags: read
// when creating, restored when extracting, compared with -d. All off by
// default; xattrs_include/xattrs_exclude are globs on attribute names.
extern bool xattrs_option;
extern bool acls_option;
extern bool selinux_option;
extern bool fflags_option;
extern std::vector<std::string> xattrs_include;
extern std::vector<std::string> xattrs_exclude;

// Devices and volumes.
extern bool multi_volume_option;
extern const char *info_script_option;
extern const char *volno_file_option;
extern bool read_full_records_option;
extern const char *volume_label_option;

// Compression.
extern const char *use_compress_program_option;
// The program came from -I: run exactly it, never a faster peer.
extern bool compress_program_named_option;
// Run a faster program of the chosen format when one is installed (off
// when TAR_PLAIN_COMPRESSORS is set to a non-empty value).
extern bool fast_compressors_option;

// Worker threads for reading files ahead while creating and for filling
// regular files while extracting; 0 runs everything on the main thread.
// The driver decides once, after the options: 0 when TAR_NO_THREADS is set
// and not empty, and wherever the order of side effects is visible or the
// work is not plain files (--to-command, -O, -w, checkpoint actions,
// incremental archives, multi-volume, -W, every operation other than
// create and extract, remote archives; -R while extracting).
extern unsigned parallel_workers;

// Local file selection.
extern const char *files_from_option;
extern bool one_file_system_option;
extern bool absolute_names_option;
extern bool dereference_option;
extern bool hard_dereference_option;
extern dir_order sort_option;  // order of a directory's entries when creating
extern bool starting_file_option;
extern bool backup_option;
extern backup_type backup_type_option;
// simple_backup_suffix: util/backupfile.h
extern std::size_t strip_name_components;

// Informative output.
extern unsigned checkpoint_option;  // records between checkpoints; 0: none
extern bool check_links_option;
extern bool totals_option;
extern bool utc_option;
extern const char *index_file_name;
extern bool block_number_option;
extern bool interactive_option;
extern bool show_omitted_dirs_option;
extern bool show_transformed_names_option;
extern bool restrict_option;
// --progress: never, when standard error is a terminal, or always.
enum progress_mode { PROGRESS_NEVER, PROGRESS_TTY, PROGRESS_ALWAYS };
extern progress_mode progress_option;

// The listing stream: the index file, stderr under -O, else stdout.
extern FILE *stdlis;

// Settings recorded in command-line order for the subsystems that build them.

// One exclusion pattern (from --exclude, --exclude-from, --exclude-vcs or
// --exclude-backups) with the pattern flags in force where it was given.
struct exclude_option_entry {
  std::string pattern;
  int flags;
};
extern std::vector<exclude_option_entry> exclude_options;

// One exclusion tag (--exclude-tag*, --exclude-caches*); kind is 1 contents,
// 2 under, 3 all (the values of exclusion_tag_type); cachedir asks for the
// cache-directory signature test.
struct exclusion_tag_option_entry {
  std::string name;
  int kind;
  bool cachedir;
};
extern std::vector<exclusion_tag_option_entry> exclusion_tag_options;

// --transform texts in order (each already handed to set_transform_expr).
extern std::vector<std::string> transform_expressions;

// Warn about pattern characters in member names: neither --wildcards nor
// --no-wildcards was given.
extern bool warn_regex_usage;

// The text of an operation as TAR_SUBCOMMAND exports it ("-x", ...).
const char *subcommand_string(subcommand sub);
