// --remove-files: a file is removed only once the archive has moved at
// least one record past its member, so its last bytes have been handed to
// the medium; whatever is still queued goes after the archive is closed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "lib/diag.h"
#include "src/incremental/incremental.h"
#include "src/io/buffer.h"
#include "src/write/create.h"

namespace {

struct dunlink {
  dunlink *next = nullptr;
  std::string name;   // absolute: valid across -C changes
  std::string shown;  // as the user knows it, for messages
  bool is_dir = false;
  off_t records_written = 0;
};

// Every entry ever made is owned here; the queue, the spare list and the
// waiting directories only point into it.
std::vector<std::unique_ptr<dunlink>> dunlink_store;
dunlink *dunlink_head = nullptr;
dunlink *dunlink_tail = nullptr;
dunlink *dunlink_avail = nullptr;  // spare entries, reused first
std::vector<dunlink *> waiting_dirs;
off_t deferred_unlink_delay = 0;

bool due(const dunlink *p) { return records_written > p->records_written + deferred_unlink_delay; }

void release(dunlink *p) {
  p->name.clear();
  p->shown.clear();
  p->next = dunlink_avail;
  dunlink_avail = p;
}

// Remove one entry; true when it is done with (removed, gone, or failed
// for good), false when a directory must wait for its contents.
bool remove_entry(dunlink *p, bool force) {
  if (p->is_dir) {
    if (rmdir(p->name.c_str()) == 0 || errno == ENOENT) return true;
    if ((errno == ENOTEMPTY || errno == EEXIST) && !force) return false;
    // By the name queued: after -C changes the name as given would not
    // say which directory it was.
    rmdir_error(p->name.c_str());
    return true;
  }
  if (unlink(p->name.c_str()) != 0 && errno != ENOENT) unlink_error(p->shown.c_str());
  return true;
}

// Entries stand in the order queued, so the due ones are at the head. A
// directory whose contents are not all gone yet waits aside until the
// final flush: an incremental dump stores a directory before its files.
void flush_deferred_unlinks(bool force) {
  while (dunlink_head && (force || due(dunlink_head))) {
    dunlink *p = dunlink_head;
    dunlink_head = p->next;
    if (!dunlink_head) dunlink_tail = nullptr;
    if (remove_entry(p, false))
      release(p);
    else
      waiting_dirs.push_back(p);
  }
  if (!force) return;
  // A directory's name is longer than any of its ancestors', so the
  // longest go first and every directory comes after its subdirectories.
  std::stable_sort(waiting_dirs.begin(), waiting_dirs.end(),
                   [](const dunlink *a, const dunlink *b) { return a->name.size() > b->name.size(); });
  for (dunlink *p : waiting_dirs) {
    remove_entry(p, true);
    release(p);
  }
  waiting_dirs.clear();
}

// The directory part in canonical form, the last component as it is, so
// that a symbolic link itself is removed, never its target.
std::string absolute_form(const char *name) {
  std::string n = name;
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  std::size_t slash = n.rfind('/');
  if (slash == std::string::npos) return normalize_filename(".") + "/" + n;
  std::string dir = slash == 0 ? "/" : n.substr(0, slash);
  std::string canon = normalize_filename(dir.c_str());
  if (canon.empty() || canon.back() != '/') canon.push_back('/');
  return canon + n.substr(slash + 1);
}

}  // namespace

void queue_deferred_unlink(const char *name, bool is_dir) {
  if (dunlink_head && due(dunlink_head)) flush_deferred_unlinks(false);
  dunlink *p = dunlink_avail;
  if (p)
    dunlink_avail = p->next;
  else
    p = dunlink_store.emplace_back(std::make_unique<dunlink>()).get();
  p->next = nullptr;
  p->name = absolute_form(name);
  p->shown = name;
  p->is_dir = is_dir;
  p->records_written = records_written;
  if (dunlink_tail)
    dunlink_tail->next = p;
  else
    dunlink_head = p;
  dunlink_tail = p;
}

void finish_deferred_unlinks() {
  flush_deferred_unlinks(true);
  // Every entry is spare now.
  dunlink_avail = nullptr;
  dunlink_store.clear();
}

void discard_deferred_unlinks() {
  while (dunlink_head) {
    dunlink *p = dunlink_head;
    dunlink_head = p->next;
    release(p);
  }
  dunlink_tail = nullptr;
  for (dunlink *p : waiting_dirs) release(p);
  waiting_dirs.clear();
}
