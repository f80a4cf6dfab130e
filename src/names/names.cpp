// The name list: the user's names and -C directories in command-line order,
// the list that selects archive members, the -C directory table with saved
// working directories, and the user and group name caches.
#include "src/names/names.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <algorithm>
#include <vector>

#include "lib/diag.h"
#include "lib/misc.h"
#include "src/core/options.h"
#include "src/core/tar.h"
#include "src/names/match.h"
#include "src/names/transform.h"
#include "util/quotearg.h"


// Turns the recorded command-line arguments into a selection of archive members and keeps the
// working directory in step with the -C options. name_add_name and name_add_dir fill name_array;
// name_gather reads it through name_next_elt and hands the pieces to chdir_arg and addname;
// name_match then looks a member up and enters the matching entry's directory with chdir_do.
// namelist, the matching index, list_cursor and first_unfound describe the same entries, so list
// changes have to go through the functions here. Exclusion patterns and the user and group lookups
// stand apart from the list and fill their caches on first use.
name_entry *namelist = nullptr;
name_entry *nametail = nullptr;
const name_entry *zyn_list_name = nullptr;

namespace {

// ---- Arguments ---------------------------------------------------------------

// The arguments keep their own copies, so callers may pass transient text.
struct stored_arg {
  name_arg_kind type;
  std::string text;
  // Meaningful in a NAME_ARG_FLAGS element; names and directories store 0 here, and name_next_elt
  // returns the flags in force instead.
  int matching_flags;
};

std::vector<stored_arg> name_array;
std::size_t name_index = 0;     // next argument name_next_elt looks at
int prev_added_flags = 0;       // flags of the last name added
int matching_flags = 0;         // flags in force while reading arguments
// Overwritten by the next name or directory read, so a pointer from name_next_elt or name_next
// holds until then; addname and chdir_arg copy the text.
std::string name_buffer;        // the returned name lives here
int gather_change_dir = 0;      // the -C directory name_gather is at
name_arg returned_elt;

// ---- -C directories ------------------------------------------------------------

struct wd_entry {
  // Unless absolute, this is relative to the entry before it in the table, not to the starting
  // directory.
  std::string name;
  // Set when chdir_do first leaves the directory; from then on fd or saved_name leads back without
  // repeating the relative steps.
  bool saved = false;
  int fd = -1;                  // kept descriptor of the saved directory
  std::string saved_name;       // or its name when no descriptor was kept
};

// Entry 0 stands for the starting directory and is made by the first chdir_arg call;
// previous_chdir is an index into this table.
std::vector<wd_entry> wd;
int previous_chdir = 0;
unsigned long cwd_generation = 0;

// ---- Lists -------------------------------------------------------------------

std::unordered_set<std::string> individual_file_table;
name_entry *list_cursor = nullptr;  // name_from_list's position
name_entry *first_unfound = nullptr; // all_names_found's position

// A null string gives an empty name, which marks an entry that carries a directory and selects
// nothing by name.
name_entry *make_name(const char *string) {
  auto p = std::make_unique<name_entry>();
  p->name = string ? string : "";
  return p.release();
}


// Literal anchored names with exact case are found by hashing the member
// name and its leading directories; every other entry is tried in turn.
// Among several matches the one added first wins, as a walk of the list
// would find it.
struct match_index {
  std::unordered_multimap<std::string, name_entry *> literal;
  // How many literal names there are of each length: a member name is
  // looked up only at the lengths some name has.
  std::map<std::size_t, std::size_t> literal_lengths;
  std::vector<name_entry *> others;   // in order of addition
};
match_index name_index_table;
// Not reset when the list is freed, since just the relative order of live entries counts.
unsigned long next_order = 0;

// A hash lookup needs byte equality with the name or a leading part of it, so wildcards, case
// folding and unanchored matching rule an entry out. The answer must be the same in index_remove
// as it was in index_add, or the entry is sought in the wrong container and a dangling pointer
// stays behind.
bool indexable(const name_entry *e) {
  return !(e->matching_flags & MATCH_WILDCARDS) && (e->matching_flags & MATCH_ANCHORED) &&
         !(e->matching_flags & FNM_CASEFOLD);
}

void index_add(name_entry *e) {
  e->order = next_order++;
  if (e->name.empty()) return;
  if (indexable(e)) {
    name_index_table.literal.emplace(e->name, e);
    name_index_table.literal_lengths[e->name.size()]++;
  } else
    name_index_table.others.push_back(e);
}

void index_remove(name_entry *e) {
  if (e->name.empty()) return;
  if (indexable(e)) {
    auto range = name_index_table.literal.equal_range(e->name);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == e) {
        name_index_table.literal.erase(it);
        auto count = name_index_table.literal_lengths.find(e->name.size());
        if (--count->second == 0) name_index_table.literal_lengths.erase(count);
        break;
      }
  } else {
    auto &v = name_index_table.others;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (*it == e) {
        v.erase(it);
        break;
      }
  }
}

void free_names() {
  name_index_table.literal.clear();
  name_index_table.literal_lengths.clear();
  name_index_table.others.clear();
  for (name_entry *p = namelist; p;) {
    name_entry *next = p->next;
    free_name(p);
    p = next;
  }
  namelist = nametail = nullptr;
  zyn_list_name = nullptr;
  list_cursor = nullptr;
  first_unfound = nullptr;
}

// With --occurrence=3 an entry counts as missing until its third match; without the option one
// match is enough.
bool was_found(const name_entry *p) {
  return occurrence_option == 0 ? p->found_count != 0
                                : p->found_count >= occurrence_option;
}

bool pattern_has_wildcards(const char *s) {
  for (; *s; s++) {
    // A backslash hides the character after it. The inner test stops at a final backslash, where
    // the loop's s++ would otherwise step past the terminator.
    if (*s == '\\') {
      if (!*++s) break;
    } else if (*s == '*' || *s == '?' || *s == '[' || *s == ']') {
      return true;
    }
  }
  return false;
}

// Save the working directory into the entry: a descriptor when one can be
// kept without exhausting the descriptors, else its name.
void save_cwd(wd_entry *e) {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // If a standard stream was closed, open may return one of descriptors 0 to 2. Moving the copy
  // above STDERR_FILENO keeps later input and output on those streams away from the directory.
  if (fd >= 0 && fd <= STDERR_FILENO) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int e2 = errno;
    close(fd);
    fd = moved;
    errno = e2;
  }
  if (fd >= 0) {
    // The probe asks whether one more descriptor can still be had. On EMFILE this one is given up
    // and the directory is kept by name, so that many -C options do not starve later opens; other
    // errors are fatal.
    int probe = dup(fd);
    if (probe >= 0) {
      close(probe);
      e->fd = fd;
      return;
    }
    int err = errno;
    close(fd);
    if (err != EMFILE) fatal_msg(err, "Cannot save working directory");
  }
  // Also reached when open failed, for example in a directory that may be searched but not read.
  // getcwd allocates the buffer here, hence the free deleter.
  std::unique_ptr<char, void (*)(void *)> cwd(getcwd(nullptr, 0), free);
  if (!cwd) fatal_msg(errno, "Cannot save working directory");
  e->saved_name = cwd.get();
}

}  // namespace

// ---- Arguments -----------------------------------------------------------------

void name_add_name(const char *name, int flags) {
  // The reader starts from flags 0 as well, so three names with flags 0, 0 and 8 are stored as
  // name, name, flags 8, name.
  if (flags != prev_added_flags) {
    name_array.push_back({NAME_ARG_FLAGS, std::string(), flags});
    prev_added_flags = flags;
  }
  name_array.push_back({NAME_ARG_NAME, name, 0});
}

void name_add_dir(const char *name) { name_array.push_back({NAME_ARG_CHDIR, name, 0}); }

std::vector<std::string> name_dir_args() {
  std::vector<std::string> dirs;
  for (const stored_arg &a : name_array)
    if (a.type == NAME_ARG_CHDIR) dirs.push_back(a.text);
  return dirs;
}

void name_init() {
  // Parsing now reports a bad --transform expression at start instead of at the first name that
  // needs it.
  transform_parse_recorded();
  name_buffer.reserve(102);
  name_array.reserve(10);
}

void name_term() {
  free_names();
  name_array.clear();
  name_array.shrink_to_fit();
  name_buffer.clear();
  for (wd_entry &e : wd)
    if (e.fd >= 0) close(e.fd);
  wd.clear();
  // Has to go back to 0 together with the table, since chdir_do uses it as an index into wd.
  previous_chdir = 0;
  gather_change_dir = 0;
  name_index = 0;
  prev_added_flags = 0;
  matching_flags = 0;
}

// An argument's text as it is used: trailing slashes removed and, for a
// name, escapes undone unless --no-unquote.
static void argument_text(const stored_arg &ep, std::string &out) {
  out = ep.text;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (ep.type == NAME_ARG_NAME && unquote_option) {
    unquote_string(out.data());
    out.resize(std::strlen(out.c_str()));
  }
}

std::vector<name_arg_copy> name_args_ahead() {
  std::vector<name_arg_copy> out;
  for (std::size_t i = name_index; i < name_array.size(); i++) {
    const stored_arg &ep = name_array[i];
    if (ep.type == NAME_ARG_FLAGS) continue;
    out.push_back({ep.type, std::string()});
    argument_text(ep, out.back().name);
  }
  return out;
}

const name_arg *name_next_elt(bool change_dirs) {
  while (name_index < name_array.size()) {
    const stored_arg &ep = name_array[name_index++];
    if (ep.type == NAME_ARG_FLAGS) {
      matching_flags = ep.matching_flags;
      continue;
    }
    argument_text(ep, name_buffer);
    if (ep.type == NAME_ARG_CHDIR && change_dirs) {
      if (chdir(name_buffer.c_str()) != 0) chdir_fatal(name_buffer.c_str());
      cwd_generation++;
      continue;
    }
    if (ep.type == NAME_ARG_NAME && incremental_option)
      register_individual_file(name_buffer.c_str());
    returned_elt.type = ep.type;
    returned_elt.name = name_buffer.c_str();
    returned_elt.matching_flags = matching_flags;
    return &returned_elt;
  }
  return nullptr;
}

const char *name_next(bool change_dirs) {
  const name_arg *nc;
  // With change_dirs false, -C elements are dropped here without effect; with true, name_next_elt
  // has already applied them.
  while ((nc = name_next_elt(change_dirs)) && nc->type != NAME_ARG_NAME) {
  }
  return nc ? nc->name : nullptr;
}

// ---- The list ------------------------------------------------------------------

name_entry *addname(const char *string, int change_dir, bool is_explicit,
                    name_entry *parent) {
  name_entry *name = make_name(string);
  name->prev = nametail;
  // The flags come from the argument reader's current state, so an entry must be added before the
  // reader moves on to the next flags element.
  name->matching_flags = matching_flags;
  name->is_explicit = is_explicit;
  name->change_dir = change_dir;
  name->parent = parent;
  if (nametail)
    nametail->next = name;
  else
    namelist = name;
  nametail = name;
  // Null means that there were no entries or that those so far were passed as found, so the new
  // one is the first that may still be wanted.
  if (!first_unfound) first_unfound = name;
  index_add(name);
  return name;
}

// Deletes without unlinking, so an entry still in the list has to go through remname first.
void free_name(name_entry *p) { std::unique_ptr<name_entry> owner(p); }

void rename_name_entry(name_entry *entry, std::string name) {
  // The index is keyed by the old name, so the entry must come out before the name changes.
  index_remove(entry);
  entry->name = std::move(name);
  // index_add stamps a new order; putting the old one back keeps the entry's precedence among
  // literal matches.
  unsigned long order = entry->order;
  index_add(entry);
  entry->order = order;
}

void remname(name_entry *name) {
  index_remove(name);
  // Otherwise all_names_found would go on from an entry that the caller is about to free.
  if (first_unfound == name) first_unfound = name->next;
  if (name->prev)
    name->prev->next = name->next;
  else
    namelist = name->next;
  if (name->next)
    name->next->prev = name->prev;
  else
    nametail = name->prev;
  name->next = name->prev = nullptr;
}

// With --preserve-order each call reads one name and replaces the list with it; otherwise the
// whole rest is read at once. The current -C index outlives the call, so a name read later still
// gets the directory set earlier.
void name_gather() {
  int &change_dir = gather_change_dir;

  if (same_order_option) {
    const name_arg *ep;
    while ((ep = name_next_elt(false)) && ep->type == NAME_ARG_CHDIR)
      change_dir = chdir_arg(ep->name);
    if (ep) {
      // ep->name points into name_buffer, not into an entry, so it outlives the old list.
      free_names();
      addname(ep->name, change_dir, true, nullptr);
    } else if (change_dir && !(nametail && nametail->name.empty())) {
      // Called again for every member that does not match once the
      // arguments are used up: one empty entry is enough.
      addname(nullptr, change_dir, false, nullptr);
    }
    return;
  }

  int change_dir_at_last_name = change_dir;
  const name_arg *ep;
  while ((ep = name_next_elt(false))) {
    if (ep->type == NAME_ARG_CHDIR) {
      change_dir = chdir_arg(ep->name);
    } else {
      addname(ep->name, change_dir, true, nullptr);
      change_dir_at_last_name = change_dir;
    }
  }
  // A -C after the last name has no entry to carry it. For "a -C out" the last name has index 0
  // and change_dir ends as 1, so an empty entry with directory 1 is added.
  if (change_dir_at_last_name != change_dir) addname(nullptr, change_dir, false, nullptr);
}

name_entry *namelist_match(const char *file_name) {
  name_entry *best = nullptr;
  for (name_entry *p : name_index_table.others)
    if (exclude_fnmatch(p->name.c_str(), file_name, p->matching_flags)) {
      best = p;
      break;
    }

  if (!name_index_table.literal.empty()) {
    auto consider = [&](std::string_view key, bool whole) {
      auto range = name_index_table.literal.equal_range(std::string(key));
      for (auto it = range.first; it != range.second; ++it) {
        name_entry *e = it->second;
        if (!whole && !(e->matching_flags & FNM_LEADING_DIR)) continue;
        if (!best || e->order < best->order) best = e;
      }
    };
    std::string_view f(file_name);
    for (const auto &[len, count] : name_index_table.literal_lengths) {
      if (len > f.size()) break;
      if (len == f.size())
        consider(f, true);
      else if (f[len] == '/')
        consider(f.substr(0, len), false);
    }
  }
  return best;
}

// Without a list the member is accepted. Otherwise the matching entry is counted, its directory
// entered and the count held against --occurrence; a miss rejects the member unless
// --preserve-order can bring in the next name.
bool name_match(const char *file_name) {
  std::size_t length = std::strlen(file_name);
  for (;;) {
    name_entry *cursor = namelist;
    if (!cursor) return true;

    // An empty entry at the head comes from a -C without names. Its directory is entered once and
    // the list dropped, so later members are accepted by the test above.
    if (cursor->name.empty()) {
      chdir_do(cursor->change_dir);
      free_names();
      return true;
    }

    cursor = namelist_match(file_name);
    if (cursor) {
      // Members below a named directory are not further occurrences of it.
      bool below = length > cursor->name.size() && file_name[cursor->name.size()] == '/';
      // For the entry "dir", member "dir/" raises the count to 1 and "dir/a" leaves it there, so
      // with --occurrence=1 both are selected. A first match below the directory still counts,
      // because the directory itself may be absent from the archive.
      if (!(below && recursion_option) || cursor->found_count == 0) cursor->found_count++;
      // Copied now because free_names may delete the entry that cursor points to.
      int dir = cursor->change_dir;
      unsigned long count = cursor->found_count;
      // A starting file is needed just to find the first member; with the list gone, the members
      // after it are accepted.
      if (starting_file_option) free_names();
      chdir_do(dir);
      // Equality makes --occurrence=2 select the second match alone, whereas was_found uses >=
      // because further matches do not make an entry missing again.
      return occurrence_option == 0 ? count != 0 : count == occurrence_option;
    }

    // With --preserve-order only the current name is in the list: once it
    // has been found, move on to the next one.
    if (same_order_option && namelist->found_count) {
      name_gather();
      // When the arguments are used up, the old entry is still at the head with its count set;
      // without this return the loop would not end.
      if (namelist->found_count) return false;
    } else {
      return false;
    }
  }
}

// Steps through the names like name_match but touches neither count nor directory, so with
// --preserve-order it moves on once the found count has been raised elsewhere.
name_entry *name_scan(const char *file_name) {
  for (;;) {
    name_entry *cursor = namelist_match(file_name);
    if (cursor) return cursor;
    if (same_order_option && namelist && namelist->found_count) {
      name_gather();
      if (namelist->found_count) return nullptr;
    } else {
      return nullptr;
    }
  }
}

bool all_names_found(const tar_stat *st) {
  // Without --occurrence a later copy of a member may replace an earlier one, so reading has to go
  // on. After a directory its contents may still follow.
  if (st->file_name.empty() || occurrence_option == 0 || st->trailing_slash) return false;
  // Found counts only grow while reading, so the entries before the first
  // one still wanted need not be looked at again.
  while (first_unfound && (first_unfound->name.empty() || was_found(first_unfound)))
    first_unfound = first_unfound->next;
  if (first_unfound) return false;
  std::size_t len = st->file_name.size();
  // The current member may lie inside a listed directory, with more of that directory still to
  // come, so its name must not go on with '/' at an entry's length.
  for (const name_entry *cursor = namelist; cursor; cursor = cursor->next)
    if (len >= cursor->name.size() && st->file_name[cursor->name.size()] == '/') return false;
  return true;
}

bool regex_usage_warning(const char *name) {
  if (warn_regex_usage) {
    for (const char *p = name; *p; p++) {
      if (*p == '\\') {
        if (!*++p) break;
      } else if (*p == '*' || *p == '?' || *p == '[') {
        warn_msg(0, "Pattern matching characters used in file names");
        warn_msg(0, "Use --wildcards to enable pattern matching, or --no-wildcards to "
                    "suppress this warning");
        return true;
      }
    }
  }
  return false;
}

void names_notfound() {
  for (const name_entry *cursor = namelist; cursor; cursor = cursor->next) {
    if (!was_found(cursor) && !cursor->name.empty()) {
      regex_usage_warning(cursor->name.c_str());
      error_msg(0,
                cursor->found_count == 0 ? "%s: Not found in archive"
                                         : "%s: Required occurrence not found in archive",
                quotearg_colon(cursor->name.c_str()));
    }
  }
  free_names();

  // Names not yet read have not reached the list, so they are reported straight from the
  // arguments, with -C applied on the way.
  if (same_order_option) {
    const char *name;
    while ((name = name_next(true))) {
      regex_usage_warning(name);
      error_msg(0, "%s: Not found in archive", quotearg_colon(name));
    }
  }
}

// Goes on from the entry handed out last, which the loop steps past because its count is now set.
// At the end list_cursor becomes null, so a further call starts again at the head and gives null
// unless an unfound entry has been added.
const name_entry *name_from_list() {
  name_entry *p = list_cursor ? list_cursor : namelist;
  while (p && (p->found_count || p->name.empty())) p = p->next;
  list_cursor = p;
  zyn_list_name = p;
  if (p) {
    p->found_count++;
    chdir_do(p->change_dir);
  }
  return p;
}

void blank_name_list() {
  list_cursor = nullptr;
  // With the counts cleared, the entries that all_names_found had skipped are wanted again.
  first_unfound = namelist;
  zyn_list_name = nullptr;
  for (name_entry *p = namelist; p; p = p->next) p->found_count = 0;
}

// ---- -C directories --------------------------------------------------------------

int chdir_arg(const char *dir) {
  // Made on demand; before that, chdir_do(0) returns at once because previous_chdir is 0 too, and
  // wd is not touched.
  if (wd.empty()) wd.push_back({".", false, -1, {}});

  // The working directory itself, or with it as a prefix, adds no entry.
  if (dir[0]) {
    while (dir[0] == '.' && dir[1] == '/') {
      dir += 2;
      while (*dir == '/') dir++;
    }
    // The comparison gives 1 or 0, so this tests the character after a leading '.' or, without
    // one, the first character. "." and "./" return the index already in force, while "./a" goes
    // on as "a".
    if (!dir[dir[0] == '.']) return static_cast<int>(wd.size()) - 1;
  }
  wd.push_back({dir, false, -1, {}});
  return static_cast<int>(wd.size()) - 1;
}

// For "-C a -C b", chdir_do(2) from the start saves entry 0, calls chdir_do(1) to enter "a" and
// then enters "b". The index must be 0 or come from chdir_arg, as it is not checked.
void chdir_do(int i) {
  if (previous_chdir == i) return;
  wd_entry &prev = wd[previous_chdir];
  // Has to happen while the process is still in that directory, since the steps below leave it.
  if (!prev.saved) {
    prev.saved = true;
    save_cwd(&prev);
  }
  wd_entry &curr = wd[i];
  if (curr.saved) {
    int r = curr.fd >= 0 ? fchdir(curr.fd) : chdir(curr.saved_name.c_str());
    if (r != 0) fatal_msg(errno, "Cannot change working directory");
  } else {
    // An absolute name needs no starting point. A relative one goes back through the table until
    // it meets an entry that is current, saved or absolute.
    if (i != 0 && curr.name[0] != '/') chdir_do(i - 1);
    if (chdir(curr.name.c_str()) != 0) chdir_fatal(curr.name.c_str());
  }
  previous_chdir = i;
  cwd_generation++;
}

unsigned long working_directory_generation() { return cwd_generation; }

int chdir_current() { return previous_chdir; }

// Entry 0 was not given by the user and is left out.
int chdir_count() { return wd.empty() ? 0 : static_cast<int>(wd.size()) - 1; }

// ---- Individual files ------------------------------------------------------------

void register_individual_file(const char *name) {
  struct stat st;
  // Directories and names that cannot be examined stay out of the set without a message.
  if (deref_stat(name, &st, dereference_option) != 0) return;
  if (S_ISDIR(st.st_mode)) return;
  individual_file_table.insert(name);
}

bool is_individual_file(const char *name) { return individual_file_table.count(name) != 0; }

// ---- Exclusion ----------------------------------------------------------------------

namespace {

// The exclusion patterns compiled for testing: literal names in hash sets,
// one per combination of the bits that change how a literal matches, so
// long lists of plain names cost one lookup per tried part of a name; the
// wildcard patterns are tried one by one. Excluded means any of them
// matches, so grouping does not change the result.
struct exclusion_list {
  std::size_t built_from = SIZE_MAX;   // exclude_options.size() when built
  std::unordered_set<std::string> literals[8];
  std::vector<std::size_t> lengths[8];   // of each set's names: distinct, ascending
  std::vector<std::pair<std::string, int>> patterns;
};

exclusion_list exclusions;

// Packs the three flags into a table number: anchored with leading directory gives 1 | 4 = 5.
// literal_excluded tests the same bits, so the two must change together.
int literal_index(int flags) {
  return ((flags & MATCH_ANCHORED) ? 1 : 0) | ((flags & FNM_CASEFOLD) ? 2 : 0) |
         ((flags & FNM_LEADING_DIR) ? 4 : 0);
}

std::string fold_case(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void build_exclusions() {
  for (auto &set : exclusions.literals) set.clear();
  for (auto &lengths : exclusions.lengths) lengths.clear();
  exclusions.patterns.clear();
  for (const exclude_option_entry &e : exclude_options) {
    if ((e.flags & MATCH_WILDCARDS) && pattern_has_wildcards(e.pattern.c_str())) {
      exclusions.patterns.emplace_back(e.pattern, e.flags);
    } else {
      int i = literal_index(e.flags);
      exclusions.literals[i].insert((i & 2) ? fold_case(e.pattern) : e.pattern);
      exclusions.lengths[i].push_back(e.pattern.size());
    }
  }
  for (auto &lengths : exclusions.lengths) {
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  }
  exclusions.built_from = exclude_options.size();
}

// A hit for the name itself or, unless anchored, the rest after any '/';
// with the leading-directory rule also for a leading part of either that
// ends before a '/'. Only parts as long as some name of the table are
// looked up, so a name of many components costs its starts times the
// table's lengths, not its starts times its components.
bool literal_excluded(const std::unordered_set<std::string> &table,
                      const std::vector<std::size_t> &lengths, int index, const char *f) {
  std::string folded;
  if (index & 2) {
    folded = fold_case(f);
    f = folded.c_str();
  }
  std::size_t n = std::strlen(f);
  std::string part;
  for (std::size_t s = 0;;) {
    for (std::size_t len : lengths) {
      std::size_t e = s + len;
      if (e > n) break;
      if (e != n && !((index & 4) && f[e] == '/')) continue;
      part.assign(f + s, len);
      if (table.count(part)) return true;
    }
    if (index & 1) return false;
    const void *slash = std::memchr(f + s, '/', n - s);
    if (!slash) return false;
    s = static_cast<std::size_t>(static_cast<const char *>(slash) - f) + 1;
  }
}

}  // namespace

bool excluded_name(const char *name) {
  if (exclusions.built_from != exclude_options.size()) build_exclusions();
  for (int i = 0; i < 8; i++)
    if (!exclusions.literals[i].empty() &&
        literal_excluded(exclusions.literals[i], exclusions.lengths[i], i, name))
      return true;
  for (const auto &[pattern, flags] : exclusions.patterns)
    if (exclude_fnmatch(pattern.c_str(), name, flags)) return true;
  return false;
}

// ---- Helpers ---------------------------------------------------------------------

std::string new_name(const char *dir, const char *name) {
  std::string r = dir;
  if (!r.empty() && r.back() != '/') r += '/';
  r += name;
  return r;
}

namespace {
// One name and id pair serves both directions, so a lookup by id can answer a later one by name.
// The valid flag tells an unset cache from a cached id 0.
std::string cached_uname;
uid_t cached_uid;
bool cached_uid_valid = false;
std::string cached_gname;
gid_t cached_gid;
bool cached_gid_valid = false;
// 0 means that no missing id is remembered, which is why the lookups by id test for 0 first and
// send it to the database. For the two names below, the empty string plays this part.
uid_t cached_no_such_uid = 0;
gid_t cached_no_such_gid = 0;
std::string cached_no_such_uname;
std::string cached_no_such_gname;
}  // namespace

// A failed lookup leaves the cached pair as it was, so switching between one known and one unknown
// id needs no further database calls.
void uid_to_uname(uid_t uid, std::string *uname) {
  if (uid != 0 && uid == cached_no_such_uid) {
    uname->clear();
    return;
  }
  if (!cached_uid_valid || cached_uid != uid) {
    struct passwd *pw = getpwuid(uid);
    if (!pw) {
      cached_no_such_uid = uid;
      uname->clear();
      return;
    }
    cached_uid = uid;
    cached_uid_valid = true;
    // getpwuid may reuse its storage on the next call, so the name is copied.
    cached_uname = pw->pw_name;
  }
  *uname = cached_uname;
}

void gid_to_gname(gid_t gid, std::string *gname) {
  if (gid != 0 && gid == cached_no_such_gid) {
    gname->clear();
    return;
  }
  if (!cached_gid_valid || cached_gid != gid) {
    struct group *gr = getgrgid(gid);
    if (!gr) {
      cached_no_such_gid = gid;
      gname->clear();
      return;
    }
    cached_gid = gid;
    cached_gid_valid = true;
    cached_gname = gr->gr_name;
  }
  *gname = cached_gname;
}

// *uidp is written on success alone; for an unknown name the caller's value stays.
bool uname_to_uid(const char *uname, uid_t *uidp) {
  if (!cached_no_such_uname.empty() && cached_no_such_uname == uname) return false;
  if (!cached_uid_valid || cached_uname != uname) {
    struct passwd *pw = getpwnam(uname);
    if (!pw) {
      cached_no_such_uname = uname;
      return false;
    }
    cached_uid = pw->pw_uid;
    cached_uid_valid = true;
    cached_uname = pw->pw_name;
  }
  *uidp = cached_uid;
  return true;
}

// The group counterpart of uname_to_uid, with the same rule that *gidp is untouched on false.
bool gname_to_gid(const char *gname, gid_t *gidp) {
  if (!cached_no_such_gname.empty() && cached_no_such_gname == gname) return false;
  if (!cached_gid_valid || cached_gname != gname) {
    struct group *gr = getgrnam(gname);
    if (!gr) {
      cached_no_such_gname = gname;
      return false;
    }
    cached_gid = gr->gr_gid;
    cached_gid_valid = true;
    cached_gname = gname;
  }
  *gidp = cached_gid;
  return true;
}
