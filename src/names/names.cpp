// Name list (being built).
#include "src/names/names.h"

name_entry *namelist = nullptr;
name_entry *nametail = nullptr;
const name_entry *zyn_list_name = nullptr;

void name_add_name(const char *, int) {}
void name_add_dir(const char *) {}
const name_arg *name_next_elt(bool) { return nullptr; }
const char *name_next(bool) { return nullptr; }
bool unquote_string(char *) { return true; }
void name_gather() {}
name_entry *addname(const char *, int, bool, name_entry *) { return nullptr; }
void remname(name_entry *) {}
bool name_match(const char *) { return true; }
name_entry *name_scan(const char *) { return nullptr; }
name_entry *namelist_match(const char *) { return nullptr; }
bool all_names_found(const tar_stat *) { return false; }
void names_notfound() {}
bool regex_usage_warning(const char *) { return false; }
const name_entry *name_from_list() { return nullptr; }
void blank_name_list() {}
int chdir_arg(const char *) { return 0; }
void chdir_do(int) {}
int chdir_count() { return 0; }
void register_individual_file(const char *) {}
bool is_individual_file(const char *) { return false; }
bool excluded_name(const char *) { return false; }
std::string new_name(const char *dir, const char *name) {
  std::string r = dir;
  if (!r.empty() && r.back() != '/') r += '/';
  return r + name;
}
void uid_to_uname(uid_t, std::string *uname) { uname->clear(); }
void gid_to_gname(gid_t, std::string *gname) { gname->clear(); }
bool uname_to_uid(const char *, uid_t *) { return false; }
bool gname_to_gid(const char *, gid_t *) { return false; }
