// The names the user gave: file operands, -C directory changes and the
// matching flags in force at each, turned into the name list that selects
// archive members; the table of -C directories; the user and group name
// caches; the set of individually named files; exclusion by pattern.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "lib/misc.h"  // unquote_string

struct tar_stat;
struct directory;  // incremental dumps' directory record

// ---- Name arguments, in command-line order ---------------------------------

enum name_arg_kind {
  NAME_ARG_NAME = 0,   // a file name (not copied)
  NAME_ARG_CHDIR = 1,  // a -C directory (not copied)
  NAME_ARG_FLAGS = 2,  // matching flags for the names that follow
};

struct name_arg {
  name_arg_kind type = NAME_ARG_NAME;
  const char *name = nullptr;  // NAME_ARG_NAME and NAME_ARG_CHDIR
  int matching_flags = 0;      // NAME_ARG_FLAGS
};

// Append a name with the matching flags in force at its place; a flags
// element goes first whenever they differ from the previous name's.
void name_add_name(const char *name, int matching_flags);
// Append a -C directory.
void name_add_dir(const char *name);
// The -C directories given so far, in command-line order (each relative to
// the one before it unless absolute).
std::vector<std::string> name_dir_args();

// Allocate / release the name buffer and the argument array.
void name_init();
void name_term();

// The next name argument, its name copied into the name buffer with
// trailing slashes removed and (by default) escapes undone. A -C element is
// applied at once when change_dirs is set, else returned. Null at the end.
const name_arg *name_next_elt(bool change_dirs);
// Just the next name, or null.
const char *name_next(bool change_dirs);
// Every name and -C argument still to come, in order, as name_next_elt
// gives them (their own copies), without taking them.
struct name_arg_copy {
  name_arg_kind type;
  std::string name;
};
std::vector<name_arg_copy> name_args_ahead();

// ---- The name list ---------------------------------------------------------

struct name_entry {
  name_entry *next = nullptr;
  name_entry *prev = nullptr;
  std::string name;            // length is name.size()
  int matching_flags = 0;
  bool is_explicit = false;    // given by the user, not added by the system
  int change_dir = 0;          // index into the -C directory table
  unsigned long found_count = 0;
  struct directory *directory = nullptr;
  name_entry *parent = nullptr;
  name_entry *child = nullptr;
  name_entry *sibling = nullptr;
  std::string caname;          // canonical form (incremental dumps)
  unsigned long order = 0;     // position of addition, for matching
};

extern name_entry *namelist;
extern name_entry *nametail;
// The entry name_from_list handed out last.
extern const name_entry *zyn_list_name;

// Build the list from the arguments (one entry at a time with
// --preserve-order).
void name_gather();
// Append an entry with the current matching flags and return it. Matching
// keeps literal names in a hash index: an entry's name and flags must not
// change while the list selects members.
name_entry *addname(const char *string, int change_dir, bool is_explicit,
                    name_entry *parent);
// Unlink an entry from the list (the caller frees it with free_name).
void remname(name_entry *entry);
void free_name(name_entry *entry);
// Give an entry another name, keeping the matching index true.
void rename_name_entry(name_entry *entry, std::string name);

// Whether the member of this name is selected (counts the match, changes
// to the entry's directory).
bool name_match(const char *name);
// The matching entry, without counting (delete, update).
name_entry *name_scan(const char *name);
// The first entry matching the name, or null.
name_entry *namelist_match(const char *name);
// With --occurrence: true when reading can stop after this member.
bool all_names_found(const tar_stat *st);
// Report the names never found (exit status 2) and drop the list.
void names_notfound();
// (warn_regex_usage, a setting: src/core/options.h.)
// Warn when a name looks like a pattern but wildcards were not asked for.
bool regex_usage_warning(const char *name);

// Create's walk of the list: the next entry not yet found, marked found,
// with its directory entered; null at the end.
const name_entry *name_from_list();
// Rewind name_from_list and clear every found count.
void blank_name_list();
// Incremental dumps build their list with collect_and_sort_names
// (incremental/), which needs the directory scan.

// ---- -C directories --------------------------------------------------------

// The index of the table entry for a -C argument.
int chdir_arg(const char *dir);
// Change to the directory of that index, saving the current one first.
void chdir_do(int index);
// The number of -C directories given.
int chdir_count();
// The index chdir_do last changed to (0: the starting directory).
int chdir_current();
// Changes whenever the working directory does.
unsigned long working_directory_generation();

// ---- Individually named files ----------------------------------------------

void register_individual_file(const char *name);
bool is_individual_file(const char *name);

// ---- Exclusion -------------------------------------------------------------

// True when an --exclude pattern matches the name.
bool excluded_name(const char *name);

// ---- Helpers ---------------------------------------------------------------

// dir, a '/' unless dir is empty or ends in one, and name.
std::string new_name(const char *dir, const char *name);

// One-entry caches in front of the user and group databases. An unknown id
// gives the empty string; an unknown name gives false.
void uid_to_uname(uid_t uid, std::string *uname);
void gid_to_gname(gid_t gid, std::string *gname);
bool uname_to_uid(const char *uname, uid_t *uidp);
bool gname_to_gid(const char *gname, gid_t *gidp);
