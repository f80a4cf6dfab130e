// Member name sanitising. The sets of removed prefixes live for the whole
// run, so each distinct prefix is reported once whether it was met while
// creating or while reading.
#include "lib/safer_name.h"

#include <cstring>
#include <string>
#include <unordered_set>

#include "lib/diag.h"
#include "util/quotearg.h"

namespace {

// Index 0: member names, 1: hard link targets.
std::unordered_set<std::string> prefix_table[2];

bool slash_p(char c) { return c == '/'; }

// Whether p starts a ".." component (followed by '/' or the end).
bool dot_dot_at(const char *p) {
  return p[0] == '.' && p[1] == '.' && (p[2] == '\0' || slash_p(p[2]));
}

}  // namespace

const char *safer_name_suffix(const char *file_name, bool link_target,
                              bool absolute_names) {
  const char *p;

  if (absolute_names) {
    p = file_name;
  } else {
    // The prefix ends after the last ".." component, or else after the
    // leading slashes; slashes that follow it go with it.
    const char *prefix_end = file_name;
    for (const char *q = file_name; *q;) {
      if (dot_dot_at(q)) prefix_end = q + 2;
      while (*q && !slash_p(*q)) q++;
      while (slash_p(*q)) q++;
    }
    p = prefix_end;
    while (slash_p(*p)) p++;

    if (p != file_name) {
      std::string prefix(file_name, static_cast<std::size_t>(p - file_name));
      if (prefix_table[link_target].insert(prefix).second) {
        if (link_target)
          warn_msg(0, "Removing leading `%s' from hard link targets",
                   quotearg(prefix.c_str()));
        else
          warn_msg(0, "Removing leading `%s' from member names",
                   quotearg(prefix.c_str()));
      }
    }
  }

  if (!*p) {
    if (p == file_name) {
      if (link_target)
        warn_msg(0, "Substituting `.' for empty hard link target");
      else
        warn_msg(0, "Substituting `.' for empty member name");
    }
    p = ".";
  }
  return p;
}

bool removed_prefixes_p() {
  return !prefix_table[0].empty() || !prefix_table[1].empty();
}

bool contains_dot_dot(const char *name) {
  const char *p = name;
  for (;;) {
    if (dot_dot_at(p)) return true;
    while (*p && !slash_p(*p)) p++;
    if (!*p) return false;
    p++;
  }
}

long stripped_prefix_len(const char *file_name, std::size_t num_components) {
  if (num_components == 0) return 0;
  const char *p = file_name;
  while (slash_p(*p)) p++;
  while (*p) {
    bool slash = slash_p(*p);
    p++;
    if (slash) {
      if (--num_components == 0) {
        while (slash_p(*p)) p++;
        return p - file_name;
      }
      while (slash_p(*p)) p++;
    }
  }
  return -1;
}

void forget_removed_prefixes() {
  prefix_table[0].clear();
  prefix_table[1].clear();
}
