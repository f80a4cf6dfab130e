// Extended attributes, POSIX ACLs, the SELinux label and file flags on
// disk. Every call goes through a descriptor or through the name
// "/proc/self/fd/DIR/BASE" with the l* calls, so a name is resolved from a
// directory already reached beneath the extraction root and its last
// component is never followed. ACLs are the kernel's "system.posix_acl_*"
// attributes, converted here to and from the text form other archivers
// store.
#include "src/xattrs/xattrs.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "lib/beneath.h"
#include "lib/diag.h"
#include "src/names/names.h"
#include "util/quotearg.h"

namespace {

constexpr char ACL_ACCESS[] = "system.posix_acl_access";
constexpr char ACL_DEFAULT[] = "system.posix_acl_default";
constexpr char SELINUX[] = "security.selinux";

// The kernel's ACL attribute: a version word, then entries of tag, perm, id
// (little-endian), sorted by tag and then id.
constexpr std::uint32_t ACL_XATTR_VERSION = 2;
constexpr std::uint16_t TAG_USER_OBJ = 0x01, TAG_USER = 0x02, TAG_GROUP_OBJ = 0x04,
                        TAG_GROUP = 0x08, TAG_MASK = 0x10, TAG_OTHER = 0x20;
constexpr std::uint32_t UNDEFINED_ID = 0xffffffffu;

struct acl_entry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

std::uint32_t get_le32(const unsigned char *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put_le16(std::string *s, std::uint16_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8));
}
void put_le32(std::string *s, std::uint32_t v) {
  for (int i = 0; i < 4; i++) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string proc_fd_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A name for the path-based calls: the file at (dirfd, base), to be used
// with the l* calls.
std::string at_name(int dirfd, const char *base) {
  if (dirfd == AT_FDCWD) return base;
  return proc_fd_name(dirfd) + "/" + base;
}

// A file to read attributes of, never following its last component:
// base in dirfd (AT_FDCWD: base is the whole name), and its name from the
// working directory.
struct file_at {
  int dirfd;
  const char *base;
  const char *name;
};

// The kernels that have them (6.13 on) list and read attributes at a
// directory descriptor, without a path walk; older ones are asked by name.
// The numbers are the same on every architecture.
constexpr long SYS_getxattrat_nr = 464;
constexpr long SYS_listxattrat_nr = 465;
struct xattr_args_at {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};
bool at_calls = true;  // cleared at the first ENOSYS (main thread only)

// The name for the path calls: the shorter walk from the working
// directory, or through "/proc/self/fd" for a name too long for them.
std::string path_of(const file_at &f) {
  return std::strlen(f.name) < 1024 ? std::string(f.name) : at_name(f.dirfd, f.base);
}

ssize_t list_attrs(const file_at &f, char *buf, std::size_t size) {
  if (at_calls) {
    long r = syscall(SYS_listxattrat_nr, f.dirfd, f.base, AT_SYMLINK_NOFOLLOW, buf, size);
    if (r >= 0 || errno != ENOSYS) return r;
    at_calls = false;
  }
  return llistxattr(path_of(f).c_str(), buf, size);
}

ssize_t get_attr_once(const file_at &f, const char *name, char *buf, std::size_t size) {
  if (at_calls) {
    xattr_args_at args{reinterpret_cast<std::uintptr_t>(buf), static_cast<std::uint32_t>(size),
                       0};
    long r = syscall(SYS_getxattrat_nr, f.dirfd, f.base, AT_SYMLINK_NOFOLLOW, name, &args,
                     sizeof args);
    if (r >= 0 || errno != ENOSYS) return r;
    at_calls = false;
  }
  return lgetxattr(path_of(f).c_str(), name, buf, size);
}

// Read one attribute into *value; -1 with errno.
int get_attr(const file_at &f, const char *name, std::string *value) {
  value->resize(256);
  for (;;) {
    ssize_t n = get_attr_once(f, name, value->data(), value->size());
    if (n >= 0) {
      value->resize(static_cast<std::size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return -1;
    ssize_t need = get_attr_once(f, name, nullptr, 0);
    if (need < 0) return -1;
    value->resize(static_cast<std::size_t>(need) + 1);
  }
}

bool is_acl_attr(const char *name) {
  return std::strcmp(name, ACL_ACCESS) == 0 || std::strcmp(name, ACL_DEFAULT) == 0;
}

bool matches_any(const std::vector<std::string> &patterns, const char *name) {
  for (const std::string &p : patterns)
    if (fnmatch(p.c_str(), name, 0) == 0) return true;
  return false;
}

// Attributes set through the ordinary attribute calls: the namespaces
// the kernel has, and not the ACLs, which have their own records.
bool settable_name(const std::string &name, std::string *why) {
  if (name.find('\n') != std::string::npos || name.find('/') != std::string::npos) {
    *why = "invalid name";
    return false;
  }
  if (name.compare(0, 5, "user.") != 0 && name.compare(0, 8, "trusted.") != 0 &&
      name.compare(0, 9, "security.") != 0) {
    *why = "namespace not restored";
    return false;
  }
  if (name.size() == name.find('.') + 1) {
    *why = "invalid name";
    return false;
  }
  return true;
}

// Failures are reported once per kind (what failed and why), naming the
// first file; later ones only count for the exit status.
std::set<std::pair<std::string, int>> reported;

void meta_failure(const char *file_name, const std::string &kind, const char *what, int e) {
  if (reported.insert({kind, e}).second) {
    error_msg(e, "%s: Cannot set %s", quotearg_colon(file_name), what);
  } else {
    set_exit_status(TAREXIT_FAILURE);
  }
}

// The namespace part of an attribute name, for the kinds of failure.
std::string name_space(const std::string &name) {
  std::size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// name without its "no" sets the flags in set (and clears those in clear);
// name as it stands does the opposite ("nodump" sets FS_NODUMP_FL).
struct flag_name {
  const char *name;
  unsigned long set;
  unsigned long clear;
};

// The other archiver's names for the Linux inode flags (its table, in its
// order; the first name of a flag is the one written).
const flag_name flag_names[] = {
    {"nosappnd", FS_APPEND_FL, 0},
    {"nosappend", FS_APPEND_FL, 0},
    {"noschg", FS_IMMUTABLE_FL, 0},
    {"noschange", FS_IMMUTABLE_FL, 0},
    {"nosimmutable", FS_IMMUTABLE_FL, 0},
    {"nodump", 0, FS_NODUMP_FL},
    {"nocompress", FS_COMPR_FL, 0},
    {"noatime", 0, FS_NOATIME_FL},
    {"nodirsync", FS_DIRSYNC_FL, 0},
    {"nojournal-data", FS_JOURNAL_DATA_FL, 0},
    {"nojournal", FS_JOURNAL_DATA_FL, 0},
    {"nosecuredeletion", FS_SECRM_FL, 0},
    {"nosecdel", FS_SECRM_FL, 0},
    {"nosync", FS_SYNC_FL, 0},
    {"notail", 0, FS_NOTAIL_FL},
    {"notopdir", FS_TOPDIR_FL, 0},
    {"nouunlink", FS_UNRM_FL, 0},
    {"nocow", 0, FS_NOCOW_FL},
    {"noprojinherit", FS_PROJINHERIT_FL, 0},
};

unsigned long known_flags() {
  unsigned long all = 0;
  for (const flag_name &f : flag_names) all |= f.set | f.clear;
  return all;
}

// The inode flags of an open file; false when the file system has none.
bool get_flags(int fd, unsigned long *flags) {
  int v = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &v) != 0) return false;
  *flags = static_cast<unsigned int>(v);
  return true;
}

bool acl_perm_text(std::uint16_t perm, std::string *out) {
  out->push_back(perm & 4 ? 'r' : '-');
  out->push_back(perm & 2 ? 'w' : '-');
  out->push_back(perm & 1 ? 'x' : '-');
  return (perm & ~7u) == 0;
}

void read_acl(const file_at &f, const char *attr, std::string *text);

// The attributes (want_xattrs) and the ACLs (want_acls) of the file, from
// one listing: the ACLs are looked up only when the listing names them.
void read_xattrs(tar_stat *st, const file_at &f, bool want_xattrs, bool want_acls) {
  const char *name = f.name;
  // Reused: called for every file on the one thread that walks the tree.
  static std::string list(1024, '\0');
  ssize_t n;
  for (;;) {
    n = list_attrs(f, list.data(), list.size());
    if (n >= 0 || errno != ERANGE) break;
    ssize_t need = list_attrs(f, nullptr, 0);
    if (need < 0) {
      n = -1;
      break;
    }
    list.resize(static_cast<std::size_t>(need) + 1);
  }
  if (n < 0) {
    if (errno != ENOTSUP && errno != ENODATA)
      warn_msg(errno, "%s: Cannot list extended attributes", quotearg_colon(name));
    return;
  }
  std::string value;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
    const char *attr = list.c_str() + i;
    i += std::strlen(attr) + 1;
    if (is_acl_attr(attr)) {
      if (want_acls && !S_ISLNK(st->stat.st_mode)) {
        bool is_default = std::strcmp(attr, ACL_DEFAULT) == 0;
        if (!is_default || S_ISDIR(st->stat.st_mode))
          read_acl(f, attr, is_default ? &st->meta.set().acl_default : &st->meta.set().acl_access);
      }
      continue;
    }
    if (!want_xattrs || !xattr_selected(attr, true)) continue;
    if (get_attr(f, attr, &value) != 0) {
      if (errno != ENODATA)
        warn_msg(errno, "%s: Cannot read extended attribute %s", quotearg_colon(name),
                 quote_n(1, attr));
      continue;
    }
    st->meta.set().xattrs.push_back({attr, value});
  }
}

void read_acl(const file_at &f, const char *attr, std::string *text) {
  const char *name = f.name;
  std::string value;
  if (get_attr(f, attr, &value) != 0) {
    if (errno != ENODATA && errno != ENOTSUP)
      warn_msg(errno, "%s: Cannot read the ACL", quotearg_colon(name));
    return;
  }
  if (!acl_text_from_xattr(value.data(), value.size(), text, std::strcmp(attr, ACL_DEFAULT) == 0))
    warn_msg(0, "%s: Cannot read the ACL: unknown layout", quotearg_colon(name));
}

// An open descriptor for the ioctls of file flags: fd when it is no O_PATH
// one, else one opened anew (closed by the caller: *opened).
int flags_fd(int fd, int dirfd, const char *base, bool *opened) {
  *opened = false;
  if (fd >= 0) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_PATH)) return fd;
  }
  int r = fd >= 0 ? open(proc_fd_name(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                  : openat(dirfd, base, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (r >= 0) *opened = true;
  return r;
}

}  // namespace

// ---- Codecs -------------------------------------------------------------------

bool acl_text_from_xattr(const char *value, std::size_t size, std::string *text,
                         bool is_default) {
  text->clear();
  const unsigned char *p = reinterpret_cast<const unsigned char *>(value);
  if (size < 4 || (size - 4) % 8 != 0 || get_le32(p) != ACL_XATTR_VERSION) return false;
  std::size_t count = (size - 4) / 8;
  bool extended = false;
  std::string out;
  for (std::size_t i = 0; i < count; i++) {
    const unsigned char *e = p + 4 + 8 * i;
    std::uint16_t tag = static_cast<std::uint16_t>(e[0] | (e[1] << 8));
    std::uint16_t perm = static_cast<std::uint16_t>(e[2] | (e[3] << 8));
    std::uint32_t id = get_le32(e + 4);
    if (!out.empty()) out.push_back(',');
    std::string who;
    switch (tag) {
      case TAG_USER_OBJ: out.append("user::"); break;
      case TAG_GROUP_OBJ: out.append("group::"); break;
      case TAG_MASK: out.append("mask::"); extended = true; break;
      case TAG_OTHER: out.append("other::"); break;
      case TAG_USER:
        uid_to_uname(static_cast<uid_t>(id), &who);
        out.append("user:").append(who.empty() ? std::to_string(id) : who).push_back(':');
        extended = true;
        break;
      case TAG_GROUP:
        gid_to_gname(static_cast<gid_t>(id), &who);
        out.append("group:").append(who.empty() ? std::to_string(id) : who).push_back(':');
        extended = true;
        break;
      default: return false;
    }
    if (!acl_perm_text(perm, &out)) return false;
    if (tag == TAG_USER || tag == TAG_GROUP) out.append(":").append(std::to_string(id));
  }
  // An access ACL of the three base entries only repeats the mode; a
  // default ACL is information even then.
  if (extended || count > 3 || is_default) *text = std::move(out);
  return true;
}

namespace {

bool parse_perm(const std::string &s, std::uint16_t *perm) {
  *perm = 0;
  if (s.empty() || s.size() > 3) return false;
  for (char c : s) {
    switch (c) {
      case 'r': *perm |= 4; break;
      case 'w': *perm |= 2; break;
      case 'x': *perm |= 1; break;
      case '-': break;
      default: return false;
    }
  }
  return true;
}

bool parse_id(const std::string &s, std::uint32_t *id) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v >= UNDEFINED_ID) return false;
  *id = static_cast<std::uint32_t>(v);
  return true;
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

}  // namespace

bool acl_xattr_from_text(const std::string &text, std::string *value, std::string *why) {
  std::vector<acl_entry> entries;
  for (std::string item : split(text, ',')) {
    while (!item.empty() && (item.back() == '\n' || item.back() == ' ')) item.pop_back();
    while (!item.empty() && (item.front() == '\n' || item.front() == ' ')) item.erase(0, 1);
    if (item.empty()) continue;
    std::vector<std::string> f = split(item, ':');
    if (f.size() < 3 || f.size() > 4) {
      *why = "malformed entry " + item;
      return false;
    }
    const std::string &t = f[0];
    bool named = !f[1].empty();
    acl_entry e{0, 0, UNDEFINED_ID};
    if (t == "user" || t == "u") {
      e.tag = named ? TAG_USER : TAG_USER_OBJ;
    } else if (t == "group" || t == "g") {
      e.tag = named ? TAG_GROUP : TAG_GROUP_OBJ;
    } else if ((t == "mask" || t == "m") && !named) {
      e.tag = TAG_MASK;
    } else if ((t == "other" || t == "o") && !named) {
      e.tag = TAG_OTHER;
    } else {
      *why = "malformed entry " + item;
      return false;
    }
    if (!parse_perm(f[2], &e.perm)) {
      *why = "malformed entry " + item;
      return false;
    }
    if (f.size() == 4 && !named) {
      *why = "malformed entry " + item;
      return false;
    }
    if (named) {
      std::uint32_t id = UNDEFINED_ID;
      bool have_id = f.size() == 4 && parse_id(f[3], &id);
      if (f.size() == 4 && !have_id) {
        *why = "malformed entry " + item;
        return false;
      }
      bool found = false;
      if (!numeric_owner_option || !have_id) {
        if (e.tag == TAG_USER) {
          uid_t u;
          if (uname_to_uid(f[1].c_str(), &u)) {
            id = static_cast<std::uint32_t>(u);
            found = true;
          }
        } else {
          gid_t g;
          if (gname_to_gid(f[1].c_str(), &g)) {
            id = static_cast<std::uint32_t>(g);
            found = true;
          }
        }
      }
      if (!found && !have_id && !parse_id(f[1], &id)) {
        *why = "unknown " + std::string(e.tag == TAG_USER ? "user " : "group ") + f[1];
        return false;
      }
      e.id = id;
    }
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const acl_entry &a, const acl_entry &b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  int objs[3] = {0, 0, 0};
  bool has_mask = false, has_named = false;
  std::uint16_t group_class = 0;
  for (std::size_t i = 0; i < entries.size(); i++) {
    const acl_entry &e = entries[i];
    if (i > 0 && entries[i - 1].tag == e.tag && entries[i - 1].id == e.id) {
      *why = "duplicate entry";
      return false;
    }
    if (e.tag == TAG_USER_OBJ) objs[0]++;
    if (e.tag == TAG_GROUP_OBJ) objs[1]++;
    if (e.tag == TAG_OTHER) objs[2]++;
    if (e.tag == TAG_MASK) has_mask = true;
    if (e.tag == TAG_USER || e.tag == TAG_GROUP) has_named = true;
    if (e.tag == TAG_USER || e.tag == TAG_GROUP || e.tag == TAG_GROUP_OBJ) group_class |= e.perm;
  }
  if (objs[0] != 1 || objs[1] != 1 || objs[2] != 1) {
    *why = "the user, group and other entries are required";
    return false;
  }
  if (has_named && !has_mask) {
    // As setfacl does: the mask admits what the group class holds.
    entries.push_back({TAG_MASK, group_class, UNDEFINED_ID});
    std::sort(entries.begin(), entries.end(), [](const acl_entry &a, const acl_entry &b) {
      return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
  }
  value->clear();
  put_le32(value, ACL_XATTR_VERSION);
  for (const acl_entry &e : entries) {
    put_le16(value, e.tag);
    put_le16(value, e.perm);
    put_le32(value, e.id);
  }
  return true;
}

std::string fflags_to_text(unsigned long flags) {
  std::string out;
  for (const flag_name &f : flag_names) {
    const char *name = nullptr;
    if (f.set & flags) {
      name = f.name + 2;
      flags &= ~f.set;
    } else if (f.clear & flags) {
      name = f.name;
      flags &= ~f.clear;
    }
    if (!name) continue;
    if (!out.empty()) out.push_back(',');
    out.append(name);
  }
  return out;
}

void fflags_from_text(const std::string &text, unsigned long *set, unsigned long *clear,
                      std::string *unknown) {
  *set = *clear = 0;
  unknown->clear();
  for (std::string item : split(text, ',')) {
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
    if (item.empty()) continue;
    bool found = false;
    for (const flag_name &f : flag_names) {
      if (item == f.name) {
        // The full name: clears what the short one sets, or sets a flag
        // whose name starts with "no".
        *clear |= f.set;
        *set |= f.clear;
        found = true;
        break;
      }
      if (item == f.name + 2) {
        *set |= f.set;
        *clear |= f.clear;
        found = true;
        break;
      }
    }
    if (!found) {
      if (!unknown->empty()) unknown->push_back(',');
      unknown->append(item);
    }
  }
}

bool xattr_selected(const char *name, bool creating) {
  if (std::strcmp(name, SELINUX) == 0) return selinux_option;
  if (!xattrs_option) return false;
  if (!xattrs_include.empty()) {
    if (!matches_any(xattrs_include, name)) return false;
  } else if (creating && geteuid() != 0 && std::strncmp(name, "user.", 5) != 0) {
    return false;
  }
  return !matches_any(xattrs_exclude, name);
}

// ---- Creating --------------------------------------------------------------------

void meta_read(tar_stat *st, int dirfd, const char *base, const char *name) {
  mode_t mode = st->stat.st_mode;
  if (xattrs_option || selinux_option || acls_option)
    read_xattrs(st, file_at{dirfd, base, name}, xattrs_option || selinux_option, acls_option);
  if (fflags_option && (S_ISREG(mode) || S_ISDIR(mode))) {
    bool opened;
    int fd = flags_fd(-1, dirfd, base, &opened);
    unsigned long flags;
    if (fd >= 0 && get_flags(fd, &flags) && (flags & known_flags()))
      st->meta.set().fflags = fflags_to_text(flags & known_flags());
    if (opened) close(fd);
  }
}

// ---- Extracting ------------------------------------------------------------------

bool meta_restore_wanted(const tar_stat *st) {
  if (st->meta.empty()) return false;
  const file_meta_data &meta = st->meta.get();
  return (acls_option && (!meta.acl_access.empty() || !meta.acl_default.empty())) ||
         (fflags_option && !meta.fflags.empty()) ||
         ((xattrs_option || selinux_option) && !(meta.xattrs.empty() && meta.bad_xattrs.empty()));
}

void meta_prepare(const tar_stat *st, int typeflag, meta_plan *plan) {
  plan->steps.clear();
  if (!meta_restore_wanted(st)) return;
  const file_meta_data &meta = st->meta.get();
  auto warn = [&](std::string text) {
    meta_step step;
    step.kind = meta_step::WARN;
    step.text = std::move(text);
    plan->steps.push_back(std::move(step));
  };
  auto set = [&](const std::string &name, std::string value, std::string group,
                 std::string what) {
    meta_step step;
    step.kind = meta_step::XATTR;
    step.name = name;
    step.value = std::move(value);
    step.group = std::move(group);
    step.text = std::move(what);
    plan->steps.push_back(std::move(step));
  };
  bool is_link = typeflag == SYMTYPE;

  if (acls_option) {
    const std::string *texts[2] = {&meta.acl_access, &meta.acl_default};
    const char *attrs[2] = {ACL_ACCESS, ACL_DEFAULT};
    for (int i = 0; i < 2; i++) {
      if (texts[i]->empty()) continue;
      if (is_link || (i == 1 && typeflag != DIRTYPE)) {
        warn(std::string("Ignoring an ACL a ") +
             (is_link ? "symbolic link" : "file other than a directory") + " cannot have");
        continue;
      }
      std::string value, why;
      if (!acl_xattr_from_text(*texts[i], &value, &why)) {
        warn("Ignoring the ACL: " + why);
        continue;
      }
      set(attrs[i], std::move(value), "acl", "the ACL");
    }
  }

  if (xattrs_option || selinux_option) {
    for (const std::string &why : meta.bad_xattrs) warn(why);
    for (const xattr_entry &x : meta.xattrs) {
      if (!xattr_selected(x.name.c_str(), false)) continue;
      std::string why;
      if (!settable_name(x.name, &why)) {
        warn("Ignoring extended attribute " + std::string(quote(x.name.c_str())) + ": " + why);
        continue;
      }
      set(x.name, x.value, "xattr " + name_space(x.name),
          "extended attribute " + std::string(quote(x.name.c_str())));
    }
  }

  if (fflags_option && !meta.fflags.empty() &&
      (typeflag == DIRTYPE || typeflag == REGTYPE || typeflag == AREGTYPE ||
       typeflag == CONTTYPE)) {
    meta_step step;
    std::string unknown;
    fflags_from_text(meta.fflags, &step.set, &step.clear, &unknown);
    if (!unknown.empty()) warn("Ignoring unknown file flags " + std::string(quote(unknown.c_str())));
    if (step.set | step.clear) {
      step.kind = meta_step::FLAGS;
      step.group = "fflags";
      step.text = "file flags";
      plan->steps.push_back(std::move(step));
    }
  }
}

namespace {

// A user attribute needs write permission, which the file's final mode may
// not give its owner (0444 files): lend the owner the write bit for the
// call and put the mode back. -1 with EACCES when that cannot be done.
template <typename F>
int set_while_writable(int fd, int dirfd, const char *base, F call) {
  struct stat sb;
  int r = fd >= 0 ? fstat(fd, &sb) : fstatat(dirfd, base, &sb, AT_SYMLINK_NOFOLLOW);
  if (r != 0 || !(S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode)) || (sb.st_mode & S_IWUSR) ||
      sb.st_uid != geteuid()) {
    errno = EACCES;
    return -1;
  }
  mode_t mode = sb.st_mode & 07777;
  auto chmod_to = [&](mode_t m) {
    return fd >= 0 ? beneath_fchmod(fd, m) : beneath_chmod_at(dirfd, base, m);
  };
  if (chmod_to(mode | S_IWUSR) != 0) {
    errno = EACCES;
    return -1;
  }
  r = call();
  int e = errno;
  chmod_to(mode);
  errno = e;
  return r;
}

}  // namespace

void meta_execute(meta_plan *plan, int fd, int dirfd, const char *base) {
  if (plan->steps.empty()) return;
  // A descriptor that is no O_PATH one takes the calls itself; through an
  // O_PATH one the magic link is followed to the file; by name the last
  // component is never followed.
  int fl = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  bool direct = fl >= 0 && !(fl & O_PATH);
  std::string path = fd >= 0 ? proc_fd_name(fd) : at_name(dirfd, base);
  auto set_one = [&](const meta_step &step) {
    const std::string &v = step.value;
    return direct ? fsetxattr(fd, step.name.c_str(), v.data(), v.size(), 0)
           : fd >= 0 ? setxattr(path.c_str(), step.name.c_str(), v.data(), v.size(), 0)
                     : lsetxattr(path.c_str(), step.name.c_str(), v.data(), v.size(), 0);
  };
  for (meta_step &step : plan->steps) {
    int r = 0;
    if (step.kind == meta_step::XATTR) {
      r = set_one(step);
      if (r != 0 && errno == EACCES && step.name.compare(0, 5, "user.") == 0)
        r = set_while_writable(fd, dirfd, base, [&] { return set_one(step); });
    } else if (step.kind == meta_step::FLAGS) {
      bool opened;
      int ffd = flags_fd(fd, dirfd, base, &opened);
      unsigned long cur;
      if (ffd < 0 || !get_flags(ffd, &cur)) {
        r = -1;
      } else {
        unsigned long want = (cur | step.set) & ~step.clear;
        int v = static_cast<int>(want);
        if (want != cur) r = ioctl(ffd, FS_IOC_SETFLAGS, &v);
      }
      int e = errno;
      if (opened) close(ffd);
      errno = e;
    }
    step.err = r != 0 ? errno : 0;
  }
}

void meta_report(const char *file_name, const meta_plan &plan) {
  for (const meta_step &step : plan.steps) {
    if (step.kind == meta_step::WARN)
      warn_msg(0, "%s: %s", quotearg_colon(file_name), step.text.c_str());
    else if (step.err)
      meta_failure(file_name, step.group, step.text.c_str(), step.err);
  }
}

void meta_restore(const char *file_name, const tar_stat *st, int typeflag, int fd) {
  if (!meta_restore_wanted(st)) return;
  meta_plan plan;
  meta_prepare(st, typeflag, &plan);
  beneath_parent p;
  if (fd < 0 && !plan.steps.empty() && !beneath_parent_of(file_name, &p)) {
    meta_failure(file_name, "resolve", "extended attributes", errno);
    return;
  }
  meta_execute(&plan, fd, p.fd, p.base);
  meta_report(file_name, plan);
}

// ---- Comparing ---------------------------------------------------------------------

const char *meta_differs(const tar_stat *st, const char *file_name) {
  tar_stat disk;
  disk.stat = st->stat;
  struct stat s;
  if (lstat(file_name, &s) != 0) return nullptr;  // the caller reports a missing file
  disk.stat = s;
  // What creating would store now, with the same options, against what
  // the member holds; names selected the same way on both sides.
  read_xattrs(&disk, file_at{AT_FDCWD, file_name, file_name}, xattrs_option || selinux_option,
              acls_option);
  if (xattrs_option || selinux_option) {
    std::vector<std::pair<std::string, std::string>> a, b;
    for (const xattr_entry &x : st->meta.get().xattrs)
      if (xattr_selected(x.name.c_str(), true)) a.emplace_back(x.name, x.value);
    for (const xattr_entry &x : disk.meta.get().xattrs) b.emplace_back(x.name, x.value);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) return "Extended attributes differ";
  }
  if (acls_option && !S_ISLNK(s.st_mode)) {
    const file_meta_data &m = st->meta.get(), &d = disk.meta.get();
    const std::string *mine[2] = {&m.acl_access, &m.acl_default};
    const std::string *theirs[2] = {&d.acl_access, &d.acl_default};
    for (int i = 0; i < 2; i++) {
      // Compared in the kernel's form, where the order and the spelling of
      // the entries no longer count.
      std::string va, vb, why;
      bool oka = mine[i]->empty() || acl_xattr_from_text(*mine[i], &va, &why);
      bool okb = theirs[i]->empty() || acl_xattr_from_text(*theirs[i], &vb, &why);
      if (!oka || !okb || va != vb) return "ACLs differ";
    }
  }
  if (fflags_option && (S_ISREG(s.st_mode) || S_ISDIR(s.st_mode))) {
    unsigned long flags = 0;
    int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (!get_flags(fd, &flags)) flags = 0;
      close(fd);
    }
    unsigned long set, clear;
    std::string unknown;
    fflags_from_text(st->meta.get().fflags, &set, &clear, &unknown);
    if ((flags & known_flags()) != set) return "File flags differ";
  }
  return nullptr;
}
