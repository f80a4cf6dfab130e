// Kernel confinement of a run (Linux Landlock): once every place a run may
// write is known, the process gives up the right to create, change or
// remove anything else. Reading and running programs stay unrestricted.
// This is a second wall behind the resolution of names beneath the
// extraction root: a fault there still cannot write outside.
//
// The caller (the driver) decides whether a run can be confined and which
// places it may write; this layer turns that into a ruleset for the ABI the
// kernel offers and applies it. A kernel without Landlock, or one that
// refuses the ruleset, leaves the run as it was: confinement never makes a
// legitimate run fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a rule lets the run do beneath one place.
enum confine_grant {
  CONFINE_TREE,   // create, change, remove, rename and link anything beneath a directory
  CONFINE_FILES,  // create, rewrite and remove plain files in a directory (and beneath it)
  CONFINE_WRITE,  // rewrite one existing file (or use one device)
};

struct confine_rule {
  int fd = -1;  // an O_PATH descriptor of the place (owned by the plan)
  confine_grant grant = CONFINE_TREE;
  std::string name;  // for the report only
};

struct confine_plan {
  // Empty: the run may be confined; else why it is not (for the report).
  std::string refused;
  std::vector<confine_rule> rules;
  // Renames and links from one directory to another will be needed (the
  // kernel's first ABI refuses them whatever the rules say).
  bool needs_refer = false;
  // The run opens files by name only to read them (many of them, as create
  // and compare do): truncation and device ioctls are then left alone,
  // since a ruleset that handles them makes the kernel walk up the tree at
  // every open, and such a run never truncates or controls a device by
  // name (what it writes, it writes through descriptors opened before).
  bool reads_by_name_only = false;
  confine_plan() = default;
  confine_plan(const confine_plan &) = delete;
  confine_plan &operator=(const confine_plan &) = delete;
  ~confine_plan();
};

// Open name (O_PATH) and add it to the plan; false with errno when it
// cannot be opened (directory: it must be one).
bool confine_add(confine_plan *plan, const char *name, confine_grant grant, bool directory);

// The Landlock ABI version the kernel offers, 0 when it has none (cached).
int confine_abi();

// Landlock access bits, defined here as well so that older kernel headers
// do not limit what a newer kernel can be asked for.
namespace confine_access {
constexpr std::uint64_t WRITE_FILE = 1ULL << 1;
constexpr std::uint64_t REMOVE_DIR = 1ULL << 4;
constexpr std::uint64_t REMOVE_FILE = 1ULL << 5;
constexpr std::uint64_t MAKE_CHAR = 1ULL << 6;
constexpr std::uint64_t MAKE_DIR = 1ULL << 7;
constexpr std::uint64_t MAKE_REG = 1ULL << 8;
constexpr std::uint64_t MAKE_SOCK = 1ULL << 9;
constexpr std::uint64_t MAKE_FIFO = 1ULL << 10;
constexpr std::uint64_t MAKE_BLOCK = 1ULL << 11;
constexpr std::uint64_t MAKE_SYM = 1ULL << 12;
constexpr std::uint64_t REFER = 1ULL << 13;     // ABI 2
constexpr std::uint64_t TRUNCATE = 1ULL << 14;  // ABI 3
constexpr std::uint64_t IOCTL_DEV = 1ULL << 15; // ABI 5
}  // namespace confine_access

// The write accesses a ruleset handles under ABI abi (0: none); with
// reads_by_name_only, without truncation and device ioctls.
std::uint64_t confine_handled(int abi, bool reads_by_name_only = false);
// The accesses one grant allows under ABI abi, within confine_handled(abi).
std::uint64_t confine_allowed(confine_grant grant, int abi);

enum confine_result {
  CONFINE_APPLIED,  // the kernel holds the run to the plan
  CONFINE_SKIPPED,  // not to be had here: the plan refused, no Landlock, an ABI too old for it
  CONFINE_FAILED,   // the kernel has Landlock and rejected the ruleset
};

// Apply the plan to the process (and every child it starts later). Unless
// applied nothing changes; *why says why (may be null).
confine_result confine_apply(const confine_plan &plan, std::string *why);
