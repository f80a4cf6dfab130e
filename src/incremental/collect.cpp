// The name list of an incremental dump: the names given, every directory
// below them found by scanning (so each directory gets its dumpdir before
// anything is written), sorted by name and without duplicates.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/diag.h"
#include "lib/misc.h"
#include "src/core/options.h"
#include "src/incremental/incremental.h"
#include "src/incremental/scanahead.h"
#include "src/names/names.h"

namespace {

void add_hierarchy_to_namelist(name_entry *name, dev_t device, bool cmdline) {
  name_fill_directory(name, device, cmdline);
  const char *buffer = directory_contents(name->directory);
  if (!buffer) return;
  // A copy: scanning the subdirectories may rebuild dumpdirs.
  std::string contents(buffer, dumpdir_size(buffer));
  std::string prefix = name->name;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  name_entry *child_head = nullptr;
  name_entry *child_tail = nullptr;
  for (const char *p = contents.c_str(); *p; p += std::strlen(p) + 1) {
    if (*p != 'D') continue;
    name_entry *np = addname((prefix + (p + 1)).c_str(), name->change_dir, false, name);
    if (child_tail)
      child_tail->sibling = np;
    else
      child_head = np;
    child_tail = np;
    add_hierarchy_to_namelist(np, device, false);
  }
  name->child = child_head;
}

// The children of one entry move under another: their names change
// prefix, and so do their directory records.
void rebase_child_list(name_entry *child, name_entry *parent) {
  if (!child) return;
  std::string old_prefix = child->parent->name;
  const std::string &new_prefix = parent->name;
  for (; child; child = child->sibling) {
    rename_name_entry(child, new_prefix + child->name.substr(old_prefix.size()));
    child->parent = parent;
    rebase_directory(child->directory, old_prefix.c_str(), new_prefix.c_str());
  }
}

// Stable merge sort of the list, then the back links rebuilt.
template <typename Less>
void sort_names(Less less) {
  std::vector<name_entry *> v;
  for (name_entry *p = namelist; p; p = p->next) v.push_back(p);
  std::stable_sort(v.begin(), v.end(), less);
  name_entry *prev = nullptr;
  for (name_entry *p : v) {
    p->prev = prev;
    if (prev)
      prev->next = p;
    else
      namelist = p;
    prev = p;
  }
  if (prev) prev->next = nullptr;
  nametail = prev;
  if (v.empty()) namelist = nullptr;
  blank_name_list();  // the list's cursors start again at the new head
}

}  // namespace

void collect_and_sort_names() {
  name_gather();
  if (!namelist) addname(".", 0, false, nullptr);

  if (listed_incremental_option) {
    switch (chdir_count()) {
      case 0:
        break;
      case 1:
        if (namelist->change_dir == 0) {
          usage_error("Using -C option inside file list is not allowed with "
                      "--listed-incremental");
        }
        break;
      default:
        usage_error("Only one -C option is allowed with --listed-incremental");
    }
    read_directory_file();
  }

  // Workers read the directories the scan comes to next. A fatal end
  // during the scan leaves them running with this frame alive: they touch
  // only the object and the file system.
  std::unique_ptr<scan_ahead> ahead;
  if (parallel_workers > 0) {
    ahead = std::make_unique<scan_ahead>(parallel_workers, dereference_option);
    directory_scan_ahead = ahead.get();
  }
  for (name_entry *name = namelist; name; name = name->next) {
    if (name->found_count || name->directory) continue;
    if (name->matching_flags & MATCH_WILDCARDS) continue;
    chdir_do(name->change_dir);
    if (name->name.empty()) continue;
    struct stat st;
    if (deref_stat(name->name.c_str(), &st, dereference_option) != 0) {
      stat_diag(name->name.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      name->found_count++;
      add_hierarchy_to_namelist(name, st.st_dev, true);
      // Names are opened relative to the working directory, which the
      // next name may change.
      if (ahead) ahead->drop();
    }
  }
  directory_scan_ahead = nullptr;
  ahead.reset();

  sort_names([](const name_entry *a, const name_entry *b) { return a->name < b->name; });

  // One entry per canonical name; the one the user gave is kept.
  std::unordered_map<std::string, name_entry *> seen;
  for (name_entry *name = namelist; name;) {
    name_entry *next = name->next;
    chdir_do(name->change_dir);
    name->caname = normalize_filename(name->name.c_str());
    auto [it, inserted] = seen.emplace(name->caname, name);
    if (!inserted) {
      name_entry *kept = it->second;
      if (name->parent) {
        rebase_child_list(name->child, kept);
        remname(name);
        free_name(name);
      } else {
        rebase_child_list(kept->child, name);
        remname(kept);
        free_name(kept);
        it->second = name;
        name->found_count = 0;
      }
    } else {
      name->found_count = 0;
    }
    name = next;
  }

  sort_names([](const name_entry *a, const name_entry *b) {
    if ((a->found_count != 0) != (b->found_count != 0)) return a->found_count != 0;
    return a->name < b->name;
  });

  if (listed_incremental_option) {
    for (name_entry *name = namelist; name; name = name->next)
      if (!name->name.empty()) {
        append_incremental_renames(name->directory);
        break;
      }
  }
}

