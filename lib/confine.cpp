/*
 * Limits the process, through Landlock, to changing files only in places named beforehand. A plan
 * gathers places through confine_add, each held as an open descriptor with its grant, and
 * confine_apply turns them into a ruleset and enters it. The kernel's ABI number, asked once and
 * kept, decides which rights the ruleset handles. A skipped plan leaves the process as it was,
 * while a failed one may already have set no_new_privs.
 */
#include "lib/confine.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The kernel's structures, declared here for the same reason as the bits.
struct ruleset_attr {
  std::uint64_t handled_access_fs;
};
// Packed to 12 bytes, 8 and 4, with no tail padding, which is the layout the kernel reads.
struct path_beneath_attr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif

using namespace confine_access;

constexpr std::uint64_t kAbi1 = WRITE_FILE | REMOVE_DIR | REMOVE_FILE | MAKE_CHAR | MAKE_DIR |
                                MAKE_REG | MAKE_SOCK | MAKE_FIFO | MAKE_BLOCK | MAKE_SYM;
// What applies to a file that is not a directory.
constexpr std::uint64_t kFileAccess = WRITE_FILE | TRUNCATE | IOCTL_DEV;

}  // namespace

confine_plan::~confine_plan() {
  for (const confine_rule &r : rules)
    if (r.fd >= 0) close(r.fd);
}

bool confine_add(confine_plan *plan, const char *name, confine_grant grant, bool directory) {
  // O_PATH needs no read or write permission on the file itself and does not start a device or
  // wait on a FIFO.
  int fd = open(name, O_PATH | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  plan->rules.push_back({fd, grant, name});
  return true;
}

int confine_abi() {
  static int abi = -1;
  if (abi < 0) {
    // With the version flag, a null attribute and size 0, the call returns the ABI number instead
    // of a descriptor. An error gives -1, kept as 0.
    long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    abi = v > 0 ? static_cast<int>(v) : 0;
  }
  return abi;
}

// A handled right is denied wherever no rule grants it, and the kernel rejects bits it does not
// know. ABI 3, for example, gives kAbi1, REFER and TRUNCATE, but not IOCTL_DEV.
std::uint64_t confine_handled(int abi, bool reads_by_name_only) {
  if (abi < 1) return 0;
  std::uint64_t h = kAbi1;
  if (abi >= 2) h |= REFER;
  if (abi >= 3 && !reads_by_name_only) h |= TRUNCATE;
  if (abi >= 5 && !reads_by_name_only) h |= IOCTL_DEV;
  return h;
}

std::uint64_t confine_allowed(confine_grant grant, int abi) {
  std::uint64_t handled = confine_handled(abi);
  switch (grant) {
    case CONFINE_TREE:
      return handled;
    case CONFINE_FILES:
      return handled & (WRITE_FILE | TRUNCATE | MAKE_REG | REMOVE_FILE);
    case CONFINE_WRITE:
      // A terminal is asked whether it is one before it is written.
      return handled & (WRITE_FILE | TRUNCATE | IOCTL_DEV);
  }
  return 0;
}

confine_result confine_apply(const confine_plan &plan, std::string *why) {
  auto say = [why](confine_result r, const char *text) {
    if (why) *why = text;
    return r;
  };
  if (!plan.refused.empty()) {
    if (why) *why = plan.refused;
    return CONFINE_SKIPPED;
  }
  int abi = confine_abi();
  if (abi == 0) return say(CONFINE_SKIPPED, "the kernel has no Landlock");
  // The first ABI refuses every rename and link across directories.
  if (plan.needs_refer && abi < 2)
    return say(CONFINE_SKIPPED, "the kernel's Landlock cannot allow links across directories");
  for (const confine_rule &r : plan.rules)
    if (r.fd < 0) return say(CONFINE_SKIPPED, "a place the run writes could not be opened");

  std::uint64_t handled = confine_handled(abi, plan.reads_by_name_only);
  ruleset_attr attr{handled};
  int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U));
  if (ruleset < 0) return say(CONFINE_FAILED, "the kernel refused the ruleset");
  bool ok = true;
  for (const confine_rule &r : plan.rules) {
    // The second mask matters when reads_by_name_only took rights out of handled: a rule granting
    // an unhandled right is refused.
    path_beneath_attr rule{confine_allowed(r.grant, abi) & handled, r.fd};
    struct stat st;
    // A rule on a file may hold only what applies to files.
    if (fstat(r.fd, &st) == 0 && !S_ISDIR(st.st_mode)) rule.allowed_access &= kFileAccess;
    // The kernel rejects a rule with no rights, which would fail the whole plan.
    if (rule.allowed_access == 0) continue;
    if (syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0U) != 0) {
      ok = false;
      break;
    }
  }
  // Without no_new_privs an unprivileged process may not restrict itself.
  if (ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ok = false;
  // This cannot be undone, and later children inherit it.
  if (ok && syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0) ok = false;
  int saved = errno;
  close(ruleset);
  errno = saved;
  if (!ok) return say(CONFINE_FAILED, "the kernel refused the ruleset");
  return CONFINE_APPLIED;
}
