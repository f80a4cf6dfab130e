/*
 * Picks a backup name for a file and renames the file to it, so that a new file can take its
 * place. backup_file examines the file, asks find_backup_file_name for a name in the same
 * directory and renames; for the numbered types that directory is scanned for the highest number
 * in use. The names of the last move and the calls it used stay in globals, so undo_backup_file
 * can reverse only the latest backup and must run before the next backup_file.
 */
#include "util/backupfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/savedir.h"

std::string simple_backup_suffix = "~";
std::string before_backup_name;
std::string after_backup_name;

const backup_name backup_names[8] = {
    {"none", no_backups},
    {"off", no_backups},
    {"simple", simple_backups},
    {"never", simple_backups},
    {"existing", numbered_existing_backups},
    {"nil", numbered_existing_backups},
    {"numbered", numbered_backups},
    {"t", numbered_backups},
};

// A prefix is ambiguous only when its matches differ in type: "nu" gives numbered_backups, but "n"
// fits both "none" and "never" and gives -2. *type is written only when 0 is returned.
int backup_type_lookup(const char *name, backup_type *type) {
  std::size_t len = std::strlen(name);
  int found = -1;
  bool ambiguous = false;
  for (int i = 0; i < 8; i++) {
    if (std::strncmp(backup_names[i].name, name, len) != 0) continue;
    if (std::strlen(backup_names[i].name) == len) {
      *type = backup_names[i].type;
      return 0;
    }
    if (found < 0) found = i;
    else if (backup_names[found].type != backup_names[i].type) ambiguous = true;
  }
  if (found < 0) return -1;
  if (ambiguous) return -2;
  *type = backup_names[found].type;
  return 0;
}

namespace {

// The highest N among the entries "BASE.~N~" of dir; 0 when there is none.
unsigned long highest_version(const std::string &dir, const std::string &base) {
  std::string entries;
  // An unreadable directory shows no backups (the names read so far count).
  read_dir_entries(dir.c_str(), &entries);
  unsigned long highest = 0;
  // The names lie end to end, each closed by a NUL; the string's own terminator ends the walk as
  // an empty name.
  for (const char *n = entries.c_str(); *n; n += std::strlen(n) + 1) {
    std::size_t nlen = std::strlen(n);
    // The shortest tail, ".~1~", has four characters, so a name passing this test can be read that
    // far beyond base.
    if (nlen < base.size() + 4 || std::memcmp(n, base.data(), base.size()) != 0) continue;
    const char *p = n + base.size();
    if (p[0] != '.' || p[1] != '~') continue;
    p += 2;
    unsigned long v = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') {
      unsigned long next = v * 10 + static_cast<unsigned long>(*p - '0');
      // A wrapped product no longer divides back to v. Leaving the loop with p on a digit makes
      // the '~' test below drop the entry.
      if (next / 10 != v) break;  // absurdly long: ignore
      v = next;
      p++;
    }
    if (p == digits || p[0] != '~' || p[1] || *digits == '0') continue;
    if (v > highest) highest = v;
  }
  return highest;
}

// An empty suffix would make the backup the file itself (lost as soon as
// the file is replaced), and a slash would put it in another directory.
const char *simple_suffix() {
  const std::string &s = simple_backup_suffix;
  return s.empty() || s.find('/') != std::string::npos ? "~" : s.c_str();
}

// A backup name whose last component the directory cannot hold is cut
// back to the file's own last component (one byte less than the limit when
// that is shorter) followed by "~".
void fit_name_limit(std::string &name, const std::string &dir, std::size_t base_offset,
                    std::size_t base_len) {
  std::size_t len = name.size() - base_offset;
  // Names of up to 255 bytes skip the pathconf call; 255 also stays the limit when pathconf gives
  // no positive answer.
  std::size_t limit = 255;
  if (len > limit) {
    long max = pathconf(dir.c_str(), _PC_NAME_MAX);
    if (max > 0) limit = static_cast<std::size_t>(max);
  }
  if (len <= limit) return;
  // With a limit of 255, a base of 252 bytes plus ".~12~" is 257 long and becomes the base plus
  // "~", 253; a base of 255 is cut to 254 to leave room for the "~".
  std::size_t keep = base_len < limit ? base_len : limit - 1;
  name.resize(base_offset + keep);
  name += '~';
}

}  // namespace

std::string find_backup_file_name(const char *file, backup_type type) {
  if (type == no_backups) return std::string();
  const char *slash = std::strrchr(file, '/');
  // The slash stays in dir, so "/x" is looked up in "/" and not in an empty path.
  std::string dir = slash ? std::string(file, slash - file + 1) : std::string(".");
  std::string base = slash ? std::string(slash + 1) : std::string(file);
  std::size_t base_offset = std::strlen(file) - base.size();

  std::string name;
  unsigned long highest = 0;
  if (type != simple_backups) highest = highest_version(dir, base);
  if (type == simple_backups || (type == numbered_existing_backups && highest == 0))
    name = std::string(file) + simple_suffix();
  else
    name = std::string(file) + ".~" + std::to_string(highest + 1) + "~";
  fit_name_limit(name, dir, base_offset, base.size());
  return name;
}

namespace {
const backup_calls plain_calls = {stat, std::rename};
const backup_calls *last_calls = &plain_calls;
}  // namespace

backup_outcome backup_file(const char *file_name, backup_type type, bool keep_devices,
                           const backup_calls *calls) {
  before_backup_name = file_name;
  // Cleared before the early returns, so that they leave no backup pending.
  after_backup_name.clear();
  // Only the pointer is kept, so the caller's table must live until undo_backup_file has run.
  last_calls = calls ? calls : &plain_calls;

  struct stat file_stat;
  if (last_calls->stat(file_name, &file_stat) != 0)
    return errno == ENOENT ? BACKUP_DONE : BACKUP_STAT_FAILED;
  if (S_ISDIR(file_stat.st_mode)) return BACKUP_DONE;
  if (keep_devices && (S_ISBLK(file_stat.st_mode) || S_ISCHR(file_stat.st_mode)))
    return BACKUP_DONE;

  after_backup_name = find_backup_file_name(file_name, type);
  return last_calls->rename(file_name, after_backup_name.c_str()) == 0 ? BACKUP_DONE
                                                                       : BACKUP_RENAME_FAILED;
}

int undo_backup_file() {
  int e = 0;
  // Call this only while after_backup_name is set, since it is the source of the rename.
  if (last_calls->rename(after_backup_name.c_str(), before_backup_name.c_str()) != 0) e = errno;
  after_backup_name.clear();
  return e;
}
