// Extended attributes, POSIX ACLs, the SELinux label and file flags of the
// files on disk: read for an archive member, restored from one, compared
// with one. The records themselves are the pax layer's; this layer fills
// and applies tar_stat::meta. Nothing here runs unless one of --xattrs,
// --acls, --selinux or --fflags is given (meta_options_on).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/core/options.h"
#include "src/core/tar.h"

inline bool meta_options_on() {
  return xattrs_option || acls_option || selinux_option || fflags_option;
}

// Creating: fill st->meta for the file at (dirfd, base) (AT_FDCWD: base is
// the whole name), whose status is in st->stat; symbolic links are never
// followed. A file whose attributes cannot be read gets a warning naming
// it (name) and is archived without them.
void meta_read(tar_stat *st, int dirfd, const char *base, const char *name);

// Extracting: whether the member holds anything the options restore (the
// worker pool leaves such members to the main thread).
bool meta_restore_wanted(const tar_stat *st);
// Restore st->meta on the extracted file, after its owner and mode: ACLs,
// then attributes (capabilities need the final owner), then file flags
// (immutable and append-only forbid any later change). fd: a descriptor of
// the file (O_PATH ones too), or -1 to go by name beneath the root without
// following the last component. Failures are reported once per kind.
void meta_restore(const char *file_name, const tar_stat *st, int typeflag, int fd);

// meta_restore in three steps, so that the calls may run on another
// thread with the same outcome: the plan (on the main thread: ACL names
// looked up, records checked), the calls (any thread; fd, or dirfd and
// base for the name), the messages (main thread, in the plan's order).
struct meta_step {
  enum kind_t { WARN, XATTR, FLAGS } kind = WARN;
  std::string text;   // WARN: the message; else what failed, for its message
  std::string name;   // XATTR: the attribute
  std::string value;
  std::string group;  // the kind of failure reported once
  unsigned long set = 0, clear = 0;  // FLAGS
  int err = 0;        // the call's outcome
};
struct meta_plan {
  std::vector<meta_step> steps;
};
void meta_prepare(const tar_stat *st, int typeflag, meta_plan *plan);
void meta_execute(meta_plan *plan, int fd, int dirfd, const char *base);
void meta_report(const char *file_name, const meta_plan &plan);

// Comparing: the first difference between the member's records and the file
// (by name, not followed), as a message, or null when they agree. Only what
// the options select is compared.
const char *meta_differs(const tar_stat *st, const char *file_name);

// ---- Codecs, also used by the unit tests ----

// The text form of an ACL as stored in the archive, from the kernel's
// attribute value ("system.posix_acl_access"/"_default"); false when the
// value is malformed. An ACL that only repeats the mode gives "".
// A default ACL (is_default) is kept even then: it still says what new
// files inherit.
bool acl_text_from_xattr(const char *value, std::size_t size, std::string *text,
                         bool is_default = false);
// The kernel's attribute value for an ACL text ("user::rw-,user:bob:r--:1001,
// group::r--,mask::r--,other::r--"; names are looked up unless
// --numeric-owner, the trailing id serves when they are unknown). False with
// *why set when the text does not parse or names nobody.
bool acl_xattr_from_text(const std::string &text, std::string *value, std::string *why);
// File flags as names ("schg,sappnd,nodump") and back; unknown names go to
// *unknown (comma-separated).
std::string fflags_to_text(unsigned long flags);
void fflags_from_text(const std::string &text, unsigned long *set, unsigned long *clear,
                      std::string *unknown);
// Whether an attribute name is chosen by the options; creating: the default
// without --xattrs-include is every namespace for root, "user." for others.
bool xattr_selected(const char *name, bool creating);
