// The option settings and the listing stream: process-wide, written only
// while the driver decodes the options, read by every layer. They live
// here, at the bottom, so that reading a setting never reaches up into the
// option decoder.
#include <fnmatch.h>

#include <limits>

#include "src/core/options.h"

// Gives the process-wide settings the values that stand when no option changes them, and turns an
// operation code into its option text. The settings are plain globals with no locking, so they
// have to be final before other threads read them. Where zero or false is itself a meaningful
// choice, the start value is a sentinel such as -1, which readers must test for before using the
// setting. Lists start empty and text pointers start null.
subcommand subcommand_option = SUBCOMMAND_NONE;
int verbose_option = 0;
std::vector<std::string> archive_name_array;
std::size_t archive_name_cursor = 0;
int blocking_factor = 20;
// Kept in bytes beside blocking_factor: 20 blocks of 512 bytes make 10240. Nothing here ties the
// two together, so a change to one must be matched in the other.
std::size_t record_size = 20 * BLOCKSIZE;
off_t tape_length_option = 0;
// Holds the fnmatch flag itself rather than a bool, so it can be combined directly with other
// match flags; with it, a pattern "dir" also matches "dir/file".
int recursion_option = FNM_LEADING_DIR;
bool unquote_option = true;
int tar_sparse_major = 1;
int tar_sparse_minor = 0;
// Zero cannot stand for "none" here because it is a real id, that of root.
uid_t owner_option = static_cast<uid_t>(-1);
gid_t group_option = static_cast<gid_t>(-1);
bool check_device_option = true;
int incremental_level = -1;
int seek_option = -1;
int filename_terminator = '\n';
// A real timestamp has nanoseconds from 0 to 999999999, so the -1 cannot collide with a date that
// was given.
struct timespec newer_mtime_option = {std::numeric_limits<time_t>::min(), -1};
bool after_date_option = false;

bool sparse_option = false;
bool incremental_option = false;
// Only the pointer is kept, as with the other text settings, so the characters it points to must
// outlive every use.
const char *listed_incremental_option = nullptr;
bool ignore_zeros_option = false;
unsigned long occurrence_option = 0;
bool verify_option = false;
unsigned parallel_workers = 0;
bool remove_files_option = false;
old_files old_files_option = OLD_FILES_DEFAULT;
bool recursive_unlink_option = false;
bool safe_writes_option = false;
bool sync_option = false;
bool to_stdout_option = false;
const char *to_command_option = nullptr;
bool ignore_command_error_option = false;

bool set_mtime_option = false;
// This is also a valid time, the epoch, so the value alone cannot show whether a time was given.
struct timespec mtime_option = {0, 0};
bool clamp_mtime_option = false;
bool mode_option_given = false;
std::vector<mode_change> mode_option;
mode_t initial_umask = 0;
atime_preserve atime_preserve_option = ATIME_PRESERVE_NO;
bool touch_option = false;
// Compare with zero by sign: -1 means no, yet it counts as true in a plain boolean test.
int same_owner_option = 0;
bool numeric_owner_option = false;
bool xattrs_option = false;
bool acls_option = false;
bool selinux_option = false;
bool fflags_option = false;
std::vector<std::string> xattrs_include;
std::vector<std::string> xattrs_exclude;
int same_permissions_option = 0;
bool same_order_option = false;
bool delay_directory_restore_option = false;

bool multi_volume_option = false;
const char *info_script_option = nullptr;
const char *volno_file_option = nullptr;
bool read_full_records_option = false;
const char *volume_label_option = nullptr;

const char *use_compress_program_option = nullptr;
bool compress_program_named_option = false;
bool fast_compressors_option = true;

const char *files_from_option = nullptr;
bool one_file_system_option = false;
bool absolute_names_option = false;
bool dereference_option = false;
bool hard_dereference_option = false;
dir_order sort_option = DIR_ORDER_NONE;
bool starting_file_option = false;
bool backup_option = false;
backup_type backup_type_option = no_backups;
std::size_t strip_name_components = 0;

unsigned checkpoint_option = 0;
bool check_links_option = false;
bool totals_option = false;
bool utc_option = false;
const char *index_file_name = nullptr;
bool block_number_option = false;
bool interactive_option = false;
bool show_omitted_dirs_option = false;
bool show_transformed_names_option = false;
bool restrict_option = false;
progress_mode progress_option = PROGRESS_NEVER;

// Null until a stream is chosen, which must happen before the first listing line is printed.
FILE *stdlis = nullptr;

std::vector<exclude_option_entry> exclude_options;
std::vector<exclusion_tag_option_entry> exclusion_tag_options;
std::vector<std::string> transform_expressions;

// Starts true because neither wildcard option has been seen yet.
bool warn_regex_usage = true;

// Returns string literals, so the caller must not free or modify the result.
const char *subcommand_string(subcommand sub) {
  switch (sub) {
    // Leaves the switch for the shared fallback; without a default label, compilers can warn when
    // a new operation lacks a case.
    case SUBCOMMAND_NONE: break;
    case SUBCOMMAND_APPEND: return "-r";
    case SUBCOMMAND_CAT: return "-A";
    case SUBCOMMAND_CREATE: return "-c";
    case SUBCOMMAND_DELETE: return "-D";
    case SUBCOMMAND_DIFF: return "-d";
    case SUBCOMMAND_EXTRACT: return "-x";
    case SUBCOMMAND_LIST: return "-t";
    case SUBCOMMAND_UPDATE: return "-u";
    case SUBCOMMAND_TEST_LABEL: return "--test-label";
  }
  // Also reached by a value outside the enumeration, so the result is never null.
  return "unknown?";
}
