// The directory table of incremental dumps: one record per directory known
// from the snapshot or met in this run, indexed by canonical name and by
// identity; the scan that marks each entry 'Y', 'N' or 'D'; and the rename
// entries that let restore repeat the directory moves since the last dump.
#include "src/incremental/incremental.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/diag.h"
#include "lib/interrupt.h"
#include "lib/misc.h"
#include "lib/safer_name.h"
#include "src/core/options.h"
#include "src/core/tar.h"
#include "src/incremental/scanahead.h"
#include "src/names/names.h"
#include "util/quotearg.h"
#include "util/savedir.h"

namespace {

// ---- Dumpdir walking ------------------------------------------------------------

// Entries of possibly unterminated contents: each call yields the next
// entry's start and length (without its NUL); false at the empty entry or
// at the end of the data.
struct entry_walk {
  const char *p;
  const char *end;
  bool next(const char **entry, std::size_t *len) {
    if (p >= end) return false;
    const char *nul = static_cast<const char *>(std::memchr(p, '\0', end - p));
    std::size_t n = nul ? static_cast<std::size_t>(nul - p) : static_cast<std::size_t>(end - p);
    if (n == 0) return false;
    *entry = p;
    *len = n;
    p += n + (nul ? 1 : 0);
    return true;
  }
};

int timespec_cmp_full(struct timespec a, struct timespec b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  return a.tv_nsec < b.tv_nsec ? -1 : a.tv_nsec > b.tv_nsec;
}

// ---- The table ------------------------------------------------------------------

// The records live for the whole run, and so do the tables: they are never
// destroyed, which spares the exit a walk over every record.
std::vector<std::unique_ptr<directory>> &directory_store =
    *new std::vector<std::unique_ptr<directory>>;
directory *dirhead = nullptr;
directory *dirtail = nullptr;

struct meta_key {
  dev_t dev;
  ino_t ino;
  bool operator==(const meta_key &o) const { return dev == o.dev && ino == o.ino; }
};
struct meta_hash {
  std::size_t operator()(const meta_key &k) const {
    return static_cast<std::size_t>(k.dev) + static_cast<std::size_t>(k.ino);
  }
};

std::unordered_map<std::string_view, directory *> &directory_table =
    *new std::unordered_map<std::string_view, directory *>;
std::unordered_map<meta_key, directory *, meta_hash> &directory_meta_table =
    *new std::unordered_map<meta_key, directory *, meta_hash>;

// ---- Canonical names ------------------------------------------------------------

// What normalize_filename needs of a directory's entries: which are
// directories, which are links, which need a look (file systems that do
// not give the type). One read of each directory whose entries are
// resolved replaces a lookup per name; other entries (files, nothing) end
// the resolution, as no component below them can exist. Only directories
// and links are kept, so the memory follows the number of directories.
struct dir_listing {
  std::unordered_map<std::string, unsigned char> types;  // DT_DIR, DT_LNK, DT_UNKNOWN
  std::unordered_map<std::string, std::string> targets;  // of the links read so far
  bool readable = false;
};
std::unordered_map<std::string, dir_listing> &listing_cache =
    *new std::unordered_map<std::string, dir_listing>;
constexpr std::size_t LISTING_CACHE_MAX = 1u << 18;

const dir_listing &listing_of(const std::string &dir) {
  auto it = listing_cache.find(dir);
  if (it != listing_cache.end()) return it->second;
  if (listing_cache.size() >= LISTING_CACHE_MAX) listing_cache.clear();
  dir_listing &l = listing_cache[dir];
  if (DIR *d = opendir(dir.c_str())) {
    l.readable = true;
    while (struct dirent *e = readdir(d)) {
      unsigned char t = e->d_type;
      if (t == DT_DIR || t == DT_LNK || t == DT_UNKNOWN) l.types.emplace(e->d_name, t);
    }
    closedir(d);
  }
  return l;
}

// A link's target, read once per run (empty when it cannot be read).
std::string link_target(dir_listing &l, const std::string &c, const std::string &path) {
  auto it = l.targets.find(c);
  if (it != l.targets.end()) return it->second;
  std::string target(256, '\0');
  ssize_t n;
  while ((n = readlink(path.c_str(), target.data(), target.size())) >= 0 &&
         static_cast<std::size_t>(n) >= target.size())
    target.resize(target.size() * 2);
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  l.targets.emplace(c, target);
  return target;
}

// The working directory, asked again only after it changed.
std::string cached_cwd;
unsigned long cached_cwd_generation = static_cast<unsigned long>(-1);

const std::string &current_dir() {
  unsigned long g = working_directory_generation();
  if (g != cached_cwd_generation || cached_cwd.empty()) {
    std::unique_ptr<char, void (*)(void *)> cwd(getcwd(nullptr, 0), free);
    // An unreachable working directory still gives a usable key.
    cached_cwd = cwd ? cwd.get() : ".";
    cached_cwd_generation = g;
  }
  return cached_cwd;
}

void zap_slashes(std::string *s) {
  while (s->size() > 1 && s->back() == '/') s->pop_back();
}

void pop_component(std::string *canon) {
  std::size_t slash = canon->rfind('/');
  canon->resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

void push_component(std::string *canon, std::string_view c) {
  if (canon->size() > 1) canon->push_back('/');
  canon->append(c);
}

unsigned char type_by_lstat(const std::string &dir, const std::string &c) {
  std::string candidate = dir;
  push_component(&candidate, c);
  struct stat st;
  if (lstat(candidate.c_str(), &st) != 0) return DT_REG;
  return S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
}

// Split text into components onto the stack, last component first.
void push_components(std::vector<std::string> *stack, std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.rfind('/', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    if (end > start) stack->emplace_back(text.substr(start, end - start));
    end = start > 0 ? start - 1 : 0;
  }
}

}  // namespace

int (*exclusion_tag_hook)(const char *dirname, const char **tag_file_name) = nullptr;
void (*exclusion_tag_warning_hook)(const char *dirname, const char *tag_name,
                                   const char *message) = nullptr;

std::string normalize_filename(const char *name) {
  std::string canon;
  if (name[0] == '/')
    canon.assign(1, '/');  // GCC 12 misreads the literal assign (-Wrestrict)
  else
    canon = current_dir();
  // Components come from the name itself until a link brings others.
  std::string_view rest(name);
  std::vector<std::string> stack;
  bool missing = false;
  int links = 0;
  std::string c;
  for (;;) {
    if (!stack.empty()) {
      c = std::move(stack.back());
      stack.pop_back();
    } else {
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (rest.empty()) break;
      std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) slash = rest.size();
      c.assign(rest.data(), slash);
      rest.remove_prefix(slash);
    }
    if (c == ".") continue;
    if (c == "..") {
      pop_component(&canon);
      continue;
    }
    if (missing) {
      push_component(&canon, c);
      continue;
    }
    const dir_listing &l = listing_of(canon);
    auto it = l.types.find(c);
    unsigned char type;
    if (l.readable && it == l.types.end())
      type = DT_REG;  // a file, or nothing: no component below it exists
    else if (l.readable && it->second != DT_UNKNOWN)
      type = it->second;
    else
      // The file system gives no type, or the directory cannot be listed
      // but may still be searchable.
      type = type_by_lstat(canon, c);
    std::string candidate = canon;
    push_component(&candidate, c);
    if (type == DT_LNK && links < 40) {
      std::string target = link_target(listing_cache[canon], c, candidate);
      if (!target.empty()) {
        links++;
        if (target[0] == '/') canon.assign(1, '/');
        // What is left of the name comes after the link's target.
        if (stack.empty() && !rest.empty()) {
          push_components(&stack, rest);
          rest = std::string_view();
        }
        push_components(&stack, target);
        continue;
      }
    }
    if (type != DT_DIR) missing = true;
    canon = std::move(candidate);
  }
  zap_slashes(&canon);
  return canon;
}

// ---- Dumpdirs ---------------------------------------------------------------------

std::unique_ptr<dumpdir> dumpdir_create0(const char *contents, std::size_t size,
                                         const char *letters) {
  auto dump = std::make_unique<dumpdir>();
  entry_walk w{contents, contents + size};
  const char *e;
  std::size_t len;
  std::size_t total = 0;
  std::size_t stored = 0;
  while (w.next(&e, &len)) {
    total++;
    stored = static_cast<std::size_t>(w.p - contents);
  }
  dump->contents.assign(contents, stored);
  // Keep the stored form: every entry ends with its NUL, and one more ends
  // the dumpdir.
  if (!dump->contents.empty() && dump->contents.back() != '\0') dump->contents.push_back('\0');
  dump->contents.push_back('\0');
  dump->total = total;
  dump->index.reserve(total);
  const char *base = dump->contents.c_str();
  entry_walk v{base, base + dump->contents.size()};
  while (v.next(&e, &len))
    if (!letters || std::strchr(letters, *e)) dump->index.push_back(e + 1);
  // dumpdir_locate searches the index by halves. A dumpdir read from an
  // archive is in whatever order its writer chose (another byte order, or
  // none), and an entry not found there is removed by the purge of restore.
  auto less = [](const char *a, const char *b) { return std::strcmp(a, b) < 0; };
  if (!std::is_sorted(dump->index.begin(), dump->index.end(), less))
    std::stable_sort(dump->index.begin(), dump->index.end(), less);
  return dump;
}

std::unique_ptr<dumpdir> dumpdir_create(const char *contents, std::size_t size) {
  return dumpdir_create0(contents, size, "YND");
}

char *dumpdir_locate(const dumpdir *dump, const char *name) {
  if (!dump) return nullptr;
  auto it = std::lower_bound(dump->index.begin(), dump->index.end(), name,
                             [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
  if (it == dump->index.end() || std::strcmp(*it, name) != 0) return nullptr;
  return const_cast<char *>(*it - 1);
}


// ---- Records --------------------------------------------------------------------------

void reserve_directories(std::size_t count) {
  directory_store.reserve(count);
  directory_table.reserve(count);
  directory_meta_table.reserve(count);
}

directory *note_directory(const char *name, struct timespec mtime, dev_t dev, ino_t ino,
                          bool nfs, bool found, const char *contents, std::size_t size) {
  auto owned = std::make_unique<directory>();
  directory *d = owned.get();
  directory_store.push_back(std::move(owned));
  d->name = name;
  zap_slashes(&d->name);
  d->caname = normalize_filename(name);
  d->mtime = mtime;
  d->device_number = dev;
  d->inode_number = ino;
  d->children = CHILDREN_CHANGED;
  if (nfs) d->flags |= DIR_NFS;
  if (found) d->flags |= DIR_FOUND;
  // An empty list needs no object: no dumpdir and an empty one read alike.
  if (contents && size > 1 && contents[0]) d->dump = dumpdir_create(contents, size);
  if (dirtail)
    dirtail->next = d;
  else
    dirhead = d;
  dirtail = d;
  directory_table.emplace(std::string_view(d->caname), d);
  directory_meta_table.emplace(meta_key{dev, ino}, d);
  return d;
}

void clear_directory_table() {
  directory_table.clear();
  directory_meta_table.clear();
  directory_store.clear();
  dirhead = dirtail = nullptr;
}

directory *find_directory(const char *name) {
  if (directory_table.empty()) return nullptr;
  std::string caname = normalize_filename(name);
  auto it = directory_table.find(caname);
  return it == directory_table.end() ? nullptr : it->second;
}

directory *find_directory_meta(dev_t dev, ino_t ino) {
  auto it = directory_meta_table.find(meta_key{dev, ino});
  return it == directory_meta_table.end() ? nullptr : it->second;
}

namespace {

// Change the prefix old (followed by '/') of *name into repl.
void replace_prefix(std::string *name, const std::string &old, const std::string &repl) {
  if (name->size() > old.size() && (*name)[old.size()] == '/' &&
      name->compare(0, old.size(), old) == 0)
    name->replace(0, old.size(), repl);
}

void dirlist_replace_prefix(const std::string &old, const std::string &repl) {
  std::string o = old;
  std::string r = repl;  // the arguments may be names of records being changed
  for (directory *d = dirhead; d; d = d->next) replace_prefix(&d->name, o, r);
}

// Whether the directory name, on device dev, is on NFS: asked of the
// system once per device, as every directory of a tree is asked about
// twice (as an entry and as itself).
// The file system's answer for the directory name, on device dev: asked
// once per device; null when it cannot be asked.
const struct statfs *file_system_of(const char *name, dev_t dev) {
  static bool known = false;
  static dev_t known_dev = 0;
  static struct statfs fs;
  if (known && known_dev == dev) return &fs;
  if (statfs(name, &fs) != 0) {
    known = false;
    return nullptr;
  }
  known = true;
  known_dev = dev;
  return &fs;
}

bool is_nfs(const char *name, dev_t dev) {
  const struct statfs *fs = file_system_of(name, dev);
  return fs && fs->f_type == 0x6969;  // NFS_SUPER_MAGIC
}

// Whether reading the directory again leaves the access time in st (its
// status just after its entries were read) as it is: never on a file
// system mounted without access times (for directories); with relative
// ones once the access time is past both other times (the read that just
// happened put it there, and no other read moves it within a day); never
// with strict ones, where every read moves it.
bool access_time_settled(const char *name, const struct stat &st) {
  const struct statfs *fs = file_system_of(name, st.st_dev);
  if (!fs) return false;
  if (fs->f_flags & (ST_NOATIME | ST_NODIRATIME)) return true;
  return (fs->f_flags & ST_RELATIME) && timespec_cmp_full(st.st_atim, st.st_mtim) > 0 &&
         timespec_cmp_full(st.st_atim, st.st_ctim) > 0;
}

void note_rename(directory *d, directory *old, const char *name) {
  WARNOPT(WARN_RENAME_DIRECTORY, 0, "%s: Directory has been renamed from %s",
          quotearg_colon(name), quote_n(1, old->name.c_str()));
  d->orig = old;
  d->flags |= DIR_RENAMED;
  dirlist_replace_prefix(old->name, name);
}

directory *procdir(const char *name, const struct stat *st, dev_t device, int flag,
                   char *entry) {
  bool nfs = is_nfs(name, st->st_dev);
  directory *d = find_directory(name);
  auto same_identity = [&](const directory *r) {
    return r->inode_number == st->st_ino &&
           (!check_device_option || r->device_number == st->st_dev ||
            ((r->flags & DIR_NFS) && nfs));
  };
  std::string stripped = name;
  zap_slashes(&stripped);
  // A record of the snapshot that now goes by another name (one moved
  // away with its renamed parent) and is another directory belongs to
  // that other one: the directory standing here gets a record of its own,
  // or the moved one would lose its identity and this one its dump.
  if (d && !(d->flags & DIR_INITED) && d->name != stripped && !same_identity(d)) d = nullptr;
  if (d) {
    if (d->flags & DIR_INITED) {
      if (flag & PROCDIR_FORCE_INIT) {
        d->name = name;
        zap_slashes(&d->name);
      } else {
        *entry = 'N';  // met already under another name
        return d;
      }
    }
    // A record not met yet in this run comes from the snapshot, and the
    // same directory may be named differently this time ("./src" after
    // "src"). Marking it not dumped would leave its changed files out of
    // the archive and its record out of the new snapshot, without a word;
    // it takes the name it is met under instead. A second name met later
    // in this run finds the record inited and is 'N' above.
    d->name = stripped;
    if (same_identity(d)) {
      d->children = CHILDREN_CHANGED;
    } else {
      directory *old = find_directory_meta(st->st_dev, st->st_ino);
      if (old) {
        if (old->name != d->name) note_rename(d, old, name);
        d->children = CHILDREN_CHANGED;
      } else {
        WARNOPT(WARN_RENAME_DIRECTORY, 0, "%s: Directory has been renamed",
                quotearg_colon(name));
        d->children = CHILDREN_ALL;
        d->device_number = st->st_dev;
        d->inode_number = st->st_ino;
      }
      if (nfs) d->flags |= DIR_NFS;
    }
    d->flags |= DIR_FOUND;
  } else {
    directory *old = find_directory_meta(st->st_dev, st->st_ino);
    d = note_directory(name, st->st_mtim, st->st_dev, st->st_ino, nfs, true, nullptr, 0);
    directory_table.insert_or_assign(std::string_view(d->caname), d);
    if (old) {
      if (old->name != d->name)
        note_rename(d, old, name);
      else
        d->orig = old;  // moved along with a renamed parent: same entries
      d->children = CHILDREN_CHANGED;
    } else {
      d->flags |= DIR_NEW;
      WARNOPT(WARN_NEW_DIRECTORY, 0, "%s: Directory is new", quotearg_colon(name));
      d->children = (listed_incremental_option ||
                     timespec_cmp_full(st->st_mtim, newer_mtime_option) < 0 ||
                     (after_date_option && timespec_cmp_full(st->st_ctim, newer_mtime_option) < 0))
                        ? CHILDREN_ALL
                        : CHILDREN_CHANGED;
    }
  }

  if (one_file_system_option && st->st_dev != device && !is_individual_file(name)) {
    d->children = CHILDREN_NONE;
  } else if (flag & PROCDIR_FORCE_CHILDREN) {
    d->children = static_cast<children_type>(flag & 3);
    if (d->children == CHILDREN_NONE) *entry = 'N';
  }

  d->flags |= DIR_INITED;

  if (d->children != CHILDREN_NONE && exclusion_tag_hook) {
    const char *tag = nullptr;
    switch (exclusion_tag_hook(name, &tag)) {
      case INCREMENTAL_TAG_ALL:
        exclusion_tag_warning_hook(name, tag, "directory not dumped");
        *entry = 'N';
        d->children = CHILDREN_NONE;
        break;
      case INCREMENTAL_TAG_CONTENTS:
        exclusion_tag_warning_hook(name, tag, "contents not dumped");
        d->children = CHILDREN_NONE;
        break;
      case INCREMENTAL_TAG_UNDER:
        exclusion_tag_warning_hook(name, tag, "contents not dumped");
        d->tagfile = tag;
        break;
      default:
        break;
    }
  }
  return d;
}

// Build the record's new dumpdir from the listing (NUL-ended names).
void makedumpdir(directory *d, const std::string &listing) {
  const dumpdir *old;
  if (d->children == CHILDREN_ALL)
    old = nullptr;
  else if (d->orig)
    old = d->orig->idump ? d->orig->idump.get() : d->orig->dump.get();
  else
    old = d->dump.get();

  std::vector<const char *> names;
  for (std::size_t i = 0; i < listing.size();) {
    const char *n = listing.c_str() + i;
    std::size_t len = std::strlen(n);
    if (len == 0) break;
    names.push_back(n);
    i += len + 1;
  }
  auto less = [](const char *a, const char *b) { return std::strcmp(a, b) < 0; };
  // The scan lists them sorted already.
  if (!std::is_sorted(names.begin(), names.end(), less))
    std::sort(names.begin(), names.end(), less);

  std::string contents;
  contents.reserve(listing.size() + names.size() + 1);
  // The old dumpdir's index is sorted too: one walk along it finds every
  // name it has.
  auto seen = old ? old->index.begin() : std::vector<const char *>::const_iterator();
  for (const char *n : names) {
    char letter;
    if (!d->tagfile.empty()) {
      letter = d->tagfile == n ? ' ' : 'I';
    } else if (!old) {
      letter = 'Y';
    } else {
      while (seen != old->index.end() && std::strcmp(*seen, n) < 0) ++seen;
      letter = seen != old->index.end() && std::strcmp(*seen, n) == 0 ? ' ' : 'Y';
    }
    contents.push_back(letter);
    contents.append(n);
    contents.push_back('\0');
  }
  contents.push_back('\0');
  d->idump = std::move(d->dump);
  d->dump = dumpdir_create0(contents.data(), contents.size(), nullptr);
}

}  // namespace

scan_ahead *directory_scan_ahead = nullptr;

directory *scan_directory(const char *dir, dev_t device, bool cmdline) {
  // The scan of a large tree comes before any record is written: a signal
  // is acted on here too, not only once the dump begins.
  interrupt_poll();
  std::string name = dir;
  zap_slashes(&name);

  // A worker may have read the directory and looked at its entries; the
  // scan takes that for its own calls, and makes any it did not.
  std::shared_ptr<const scan_ahead::result> ahead;
  if (directory_scan_ahead) ahead = directory_scan_ahead->take(name);
  int fd = -1;
  std::string own_listing, own_types;
  // The worker's listing stays in place: it may still be at the entries.
  const std::string &listing = ahead ? ahead->listing : own_listing;
  const std::string &types = ahead ? ahead->types : own_types;
  bool have_listing;
  if (ahead) {
    have_listing = ahead->have_listing;
    errno = ahead->open_errno ? ahead->open_errno : ahead->list_errno;
  } else {
    fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // By name, the order of the dumpdir's entries, so that each entry's
    // kind is found beside it.
    have_listing = fd >= 0 && read_dir_entries(fd, &own_listing, DIR_ORDER_NAME, &own_types);
  }
  if (!have_listing) savedir_error(name.c_str());

  struct stat st;
  bool no_status;
  if (ahead) {
    st = ahead->self;
    errno = ahead->self_errno;
    no_status = errno != 0;
  } else {
    no_status = deref_stat(name.c_str(), &st, dereference_option) != 0;
  }
  if (no_status) {
    dir_removed_diag(name.c_str(), cmdline, stat_diag);
    if (fd >= 0) close(fd);
    return nullptr;
  }

  char scratch = 0;
  directory *d = procdir(name.c_str(), &st, device, cmdline ? PROCDIR_FORCE_INIT : 0, &scratch);
  if (have_listing && access_time_settled(name.c_str(), st)) {
    if (!d->scanned) d->scanned = std::make_unique<struct stat>();
    *d->scanned = st;
  } else {
    d->scanned.reset();
  }

  if (have_listing && d->children != CHILDREN_NONE) {
    makedumpdir(d, listing);
    std::string path = name;
    if (path.empty() || path.back() != '/') path.push_back('/');
    std::size_t dirlen = path.size();
    int stat_flags = dereference_option ? 0 : AT_SYMLINK_NOFOLLOW;
    std::size_t listed = 0, type_at = 0;  // the listing's next name, and its kind
    // The subdirectories, scanned next in this order.
    std::vector<std::pair<std::string, scan_ahead::depth>> next;
    // The letters are rewritten in place; the names stay as they are.
    for (const char *entry : d->dump->index) {
      char *letter = const_cast<char *>(entry - 1);
      path.resize(dirlen);
      path.append(entry);
      unsigned char type = DT_UNKNOWN;
      std::size_t len = std::strlen(entry);
      std::size_t at = SIZE_MAX;  // the entry's place in the listing
      if (listed < listing.size() && listing.compare(listed, len + 1, entry, len + 1) == 0) {
        type = static_cast<unsigned char>(types[type_at]);
        at = type_at;
        listed += len + 1;
        type_at++;
      }
      if (*letter == 'I' || excluded_name(path.c_str())) {
        *letter = 'N';
        continue;
      }
      // A new entry that is no directory is dumped whatever its status
      // says: the dump looks at it then.
      if (*letter == 'Y' && type != DT_UNKNOWN && type != DT_DIR && !dereference_option &&
          !one_file_system_option)
        continue;
      struct stat own;
      const struct stat *est = &own;
      int seen_errno = ahead && at != SIZE_MAX && ahead->ready(at) ? ahead->errs[at] : -1;
      if (seen_errno == 0) {
        est = &ahead->stats[at];
      } else if (seen_errno > 0) {
        errno = seen_errno;
        file_removed_diag(path.c_str(), false, stat_diag);
        *letter = 'N';
        continue;
      } else if (fd >= 0 ? fstatat(fd, entry, &own, stat_flags) != 0
                         : fstatat(AT_FDCWD, path.c_str(), &own, stat_flags) != 0) {
        file_removed_diag(path.c_str(), false, stat_diag);
        *letter = 'N';
        continue;
      }
      if (S_ISDIR(est->st_mode)) {
        *letter = 'D';
        int pd_flag = 0;
        if (!recursion_option)
          pd_flag = PROCDIR_FORCE_CHILDREN | CHILDREN_NONE;
        else if (d->children == CHILDREN_ALL)
          pd_flag = PROCDIR_FORCE_CHILDREN | CHILDREN_ALL;
        directory *sub = procdir(path.c_str(), est, device, pd_flag, letter);
        if (directory_scan_ahead && *letter == 'D') {
          // What the subdirectory's scan will look at.
          scan_ahead::depth what = scan_ahead::STAT_ALL;
          if (sub->children == CHILDREN_NONE)
            what = scan_ahead::STAT_NONE;
          else if (sub->children == CHILDREN_ALL && sub->tagfile.empty() && !dereference_option &&
                   !one_file_system_option)
            what = scan_ahead::STAT_DIRS;
          next.emplace_back(path, what);
        }
      } else if (one_file_system_option && device != est->st_dev) {
        *letter = 'N';
      } else if (*letter == 'Y') {
        // new since the last dump
      } else if (timespec_cmp_full(est->st_mtim, newer_mtime_option) >= 0 ||
                 (after_date_option && timespec_cmp_full(est->st_ctim, newer_mtime_option) >= 0)) {
        *letter = 'Y';
      } else {
        *letter = 'N';
      }
    }
    if (directory_scan_ahead) directory_scan_ahead->plan(std::move(next));
  }
  if (fd >= 0) close(fd);
  return d;
}

void name_fill_directory(name_entry *name, dev_t device, bool cmdline) {
  name->directory = scan_directory(name->name.c_str(), device, cmdline);
}

const char *directory_contents(const directory *dir) {
  if (!dir || !dir->dump) return nullptr;
  return dir->dump->contents.c_str();
}

const char *safe_directory_contents(const directory *dir) {
  const char *p = directory_contents(dir);
  return p ? p : "\0";
}

std::string parent_directory_name(const char *name) {
  std::string parent = name;
  zap_slashes(&parent);
  std::size_t slash = parent.rfind('/');
  if (slash == std::string::npos)
    parent.assign(1, '.');
  else
    parent.resize(slash == 0 ? 1 : slash);
  return parent;
}

void update_parent_directory(const char *name) {
  std::string parent = parent_directory_name(name);
  directory *d = find_directory(parent.c_str());
  if (!d) return;
  struct stat st;
  if (deref_stat(parent.c_str(), &st, dereference_option) != 0) {
    if (errno != ENOENT) stat_diag(parent.c_str());
  } else {
    d->mtime = st.st_mtim;
  }
}

void rebase_directory(directory *dir, const char *old_prefix, const char *new_prefix) {
  if (!dir) return;
  std::string o = old_prefix;
  std::string r = new_prefix;
  if (dir->name == o)
    dir->name = r;
  else
    replace_prefix(&dir->name, o, r);
}

namespace {

void code_rename(std::string *out, const std::string &from, const std::string &to) {
  out->push_back('R');
  if (!from.empty()) out->append(safer_name_suffix(from.c_str(), false, absolute_names_option));
  out->push_back('\0');
  out->push_back('T');
  if (!to.empty()) out->append(safer_name_suffix(to.c_str(), false, absolute_names_option));
  out->push_back('\0');
}

std::string dir_part(const std::string &name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

void store_rename(directory *dir, std::string *out) {
  if (!(dir->flags & DIR_RENAMED)) return;
  // A chain that loops elsewhere than back to dir must still end.
  std::size_t steps = directory_store.size() + 1;
  directory *prev = dir;
  while (prev && prev->orig != dir && steps--) {
    prev->flags &= ~DIR_RENAMED;
    prev = prev->orig;
  }
  if (!prev || steps == static_cast<std::size_t>(-1)) {
    steps = directory_store.size();
    for (directory *p = dir; p && p->orig && steps--; p = p->orig)
      code_rename(out, p->orig->name, p->name);
    return;
  }
  prev->flags &= ~DIR_RENAMED;
  out->push_back('X');
  out->append(dir_part(dir->name));
  out->push_back('\0');
  code_rename(out, dir->name, "");
  for (directory *p = dir; p != prev; p = p->orig) code_rename(out, p->orig->name, p->name);
  code_rename(out, "", prev->name);
}

}  // namespace

void append_incremental_renames(directory *dir) {
  if (!dirhead || !dir) return;
  std::string contents;
  if (dir->dump) {
    contents = dir->dump->contents;
    contents.pop_back();  // the final NUL
  }
  std::size_t start = contents.size();

  // The restore repeats the renames one after another, and the names they
  // hold are those of the end of the dump: a directory renamed inside, or
  // into, another renamed one is found or put there only once that one has
  // moved. So a rename waits while a directory above its source or its
  // target is still to be renamed; what waits in a circle goes in the
  // order the records were made.
  std::vector<directory *> renamed;
  for (directory *d = dirhead; d; d = d->next)
    if ((d->flags & DIR_RENAMED) && d->orig) renamed.push_back(d);
  std::unordered_map<std::string_view, std::size_t> pending;  // new names still to store
  for (const directory *d : renamed) pending[d->name]++;
  auto below_pending = [&](const std::string &name, const directory *self) {
    for (std::size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0;
         slash = name.rfind('/', slash - 1)) {
      auto it = pending.find(std::string_view(name.data(), slash));
      if (it != pending.end() && it->first != self->name) return true;
    }
    return false;
  };
  std::vector<bool> settled(renamed.size());
  for (bool progress = true; progress;) {
    progress = false;
    for (directory *d : renamed)
      if ((d->flags & DIR_RENAMED) && !below_pending(d->orig->name, d) &&
          !below_pending(d->name, d)) {
        store_rename(d, &contents);
        progress = true;
      }
    for (std::size_t i = 0; i < renamed.size(); i++)
      if (!settled[i] && !(renamed[i]->flags & DIR_RENAMED)) {
        settled[i] = true;
        auto it = pending.find(renamed[i]->name);
        if (it != pending.end() && --it->second == 0) pending.erase(it);
      }
  }
  for (directory *d = dirhead; d; d = d->next) store_rename(d, &contents);
  if (contents.size() == start) return;
  contents.push_back('\0');
  dir->dump = dumpdir_create(contents.data(), contents.size());
}

// ---- Iteration for the snapshot writer ------------------------------------------------

directory *directory_list_head() { return dirhead; }
