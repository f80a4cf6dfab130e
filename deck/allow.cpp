/*
 * Opens files by name within the places a policy lists, or under any name when it lists none.
 * deck_policy_allow turns a path into a place that holds an O_PATH descriptor; deck_policy_open
 * cleans the requested name, compares it as text with the places in order, and opens it relative
 * to the descriptor of the first match. Names beneath a directory go to openat2, or to a walk by
 * component once deck_use_openat2 is off. Refusals set errno to EACCES, while other failures keep
 * the system's errno.
 */
#include "deck/allow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define DECK_HAVE_OPENAT2 1
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

bool deck_use_openat2 = true;

namespace {

int refuse(const char **why, const char *text) {
  if (why) *why = text;
  errno = EACCES;
  return -1;
}

// The component walk for kernels without openat2: every directory on the
// way and the last component are opened without following links, and ".."
// is refused outright.
int walk_beneath(int dirfd, const std::string &rest, int flags, mode_t mode, const char **why) {
  // While cur equals dirfd it belongs to the caller; after the first step down it is the walk's
  // own, so each exit closes it only then. For "a/b/c", a and b are opened as O_PATH directories
  // and c with the caller's flags.
  int cur = dirfd;
  std::size_t at = 0;
  for (;;) {
    std::size_t slash = rest.find('/', at);
    std::string part = rest.substr(at, slash == std::string::npos ? slash : slash - at);
    if (part == "..") {
      if (cur != dirfd) close(cur);
      return refuse(why, "\"..\" in a name beneath an allowed directory");
    }
    if (slash == std::string::npos) {
      int fd = openat(cur, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      int e = errno;
      if (cur != dirfd) close(cur);
      if (fd < 0 && e == ELOOP) return refuse(why, "a symbolic link beneath an allowed directory");
      errno = e;
      return fd;
    }
    int next = openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    struct stat st;
    // With O_DIRECTORY a link fails just as a plain file does, so the entry is examined again to
    // tell them apart. This needs cur still open, and errno already saved in e.
    bool link = next < 0 && fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
    if (cur != dirfd) close(cur);
    if (link) return refuse(why, "a symbolic link beneath an allowed directory");
    if (next < 0) {
      errno = e;
      return -1;
    }
    cur = next;
    at = slash + 1;
  }
}

int open_beneath(int dirfd, const std::string &rest, int flags, mode_t mode, const char **why) {
#if defined DECK_HAVE_OPENAT2 && defined SYS_openat2
  if (deck_use_openat2) {
    struct open_how how {};
    how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
    // openat2 fails with EINVAL on a nonzero mode when nothing can be created.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, dirfd, rest.c_str(), &how, sizeof how));
    if (fd >= 0) return fd;
    if (errno == EXDEV) return refuse(why, "the name leads out of the allowed directory");
    // Either error turns openat2 off for the rest of the process, and this same request goes on to
    // the walk. The walk is stricter: it refuses links that RESOLVE_BENEATH would follow because
    // they stay inside.
    if (errno != ENOSYS && errno != EPERM) return -1;
    deck_use_openat2 = false;
  }
#endif
  return walk_beneath(dirfd, rest, flags, mode, why);
}

}  // namespace

std::string deck_clean_name(const char *name) {
  std::string in;
  if (name[0] != '/') {
    std::unique_ptr<char, void (*)(void *)> cwd(getcwd(nullptr, 0), free);
    if (cwd) in = cwd.get();
    in += '/';
  }
  in += name;
  std::string out;
  std::size_t at = 0;
  while (at < in.size()) {
    std::size_t slash = in.find('/', at);
    if (slash == std::string::npos) slash = in.size();
    std::string_view part(in.data() + at, slash - at);
    // "/a//./b/" becomes "/a/b". ".." has to stay, since dropping it as text could name another
    // file when the component before it is a link.
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    at = slash + 1;
  }
  return out.empty() ? "/" : out;
}

bool deck_policy_allow(deck_policy *policy, const char *name) {
  deck_place place;
  place.name = deck_clean_name(name);
  struct stat st;
  if (stat(place.name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    place.directory = true;
    place.fd = open(place.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (place.fd < 0) return false;
  } else {
    // "/dev/tape" gives parent "/dev" and base "tape"; for "/tape" the slash is at 0 and the
    // parent is "/".
    std::size_t slash = place.name.rfind('/');
    std::string parent = slash == 0 ? "/" : place.name.substr(0, slash);
    place.base = place.name.substr(slash + 1);
    place.fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (place.fd < 0) return false;
    // stat follows links, so dev and ino are those of the target. A name that does not exist yet
    // leaves exists false, and deck_policy_open then follows no link there.
    if (stat(place.name.c_str(), &st) == 0) {
      place.exists = true;
      place.dev = st.st_dev;
      place.ino = st.st_ino;
    }
  }
  policy->places.push_back(std::move(place));
  return true;
}

int deck_policy_open(const deck_policy &policy, const char *name, int flags, mode_t mode,
                     const char **why) {
  // The creating and truncating flags are tested apart from the access mode because O_RDONLY |
  // O_CREAT can still make a file.
  if (policy.read_only &&
      ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE))))
    return refuse(why, "the server is read-only");
  if (policy.places.empty()) return open(name, flags | O_CLOEXEC, mode);
  std::string clean = deck_clean_name(name);
  for (const deck_place &p : policy.places) {
    if (p.directory) {
      // The slash test keeps "/srv" from matching "/srvx"; "/srv/a" matches and passes on "a". The
      // directory itself does not match, and a failure here is final: later places are not tried.
      if (clean.size() > p.name.size() && clean.compare(0, p.name.size(), p.name) == 0 &&
          (p.name == "/" || clean[p.name.size()] == '/'))
        return open_beneath(p.fd, clean.substr(p.name == "/" ? 1 : p.name.size() + 1), flags,
                            mode, why);
      continue;
    }
    if (clean != p.name) continue;
    // That very entry of its directory; truncation waits until it is
    // known to be the file allowed.
    int plain = flags & ~O_TRUNC;
    int fd = openat(p.fd, p.base.c_str(), plain | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == ELOOP && p.exists) {
      // A device or file the administrator named through a link (as
      // /dev/tape often is): it must still lead to the same one.
      fd = openat(p.fd, p.base.c_str(), (plain & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
      struct stat st;
      if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != p.dev || st.st_ino != p.ino)) {
        close(fd);
        return refuse(why, "the allowed name leads elsewhere");
      }
    }
    if (fd < 0) return -1;
    struct stat st;
    // Only regular files are truncated, as ftruncate fails on a device where O_TRUNC would be
    // ignored.
    if ((flags & O_TRUNC) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    return fd;
  }
  return refuse(why, "the name is not allowed");
}
