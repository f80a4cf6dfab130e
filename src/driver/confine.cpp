#include "src/driver/confine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/io/checkpoint.h"
#include "src/names/names.h"

int confine_option = -1;

namespace {

// The compression programs that only read and write their pipes: a child
// running one of them needs no place to write, so a restriction it
// inherits (one started after the archive was opened) does not hurt it.
bool is_usual_compressor(const char *command) {
  static const char *const programs[] = {
      "gzip", "gunzip", "pigz", "igzip", "bzip2", "bunzip2", "lbzip2", "pbzip2", "xz",
      "unxz", "lzma", "unlzma", "lzip", "plzip", "lzop", "zstd", "unzstd", "pzstd",
      "lz4", "compress", "uncompress", "ncompress"};
  // The whole text is the program's name: it is run without splitting.
  std::string_view program(command);
  std::size_t slash = program.rfind('/');
  if (slash != std::string_view::npos) program = program.substr(slash + 1);
  for (const char *p : programs)
    if (program == p) return true;
  return false;
}

// The directory holding name ("." when it has no slash).
std::string dir_of(const char *name) {
  const char *slash = std::strrchr(name, '/');
  if (!slash) return ".";
  if (slash == name) return "/";
  return std::string(name, slash);
}

// Why the run cannot be confined, or null when it can.
const char *refusal() {
  if (to_command_option) return "--to-command runs a command that may write anywhere";
  for (const checkpoint_action_entry &a : checkpoint_action)
    if (a.opcode == cop_exec) return "a checkpoint action runs a command";
  if (info_script_option) return "a volume script runs";
  if (rsh_command_option) return "--rsh-command runs a command";
  for (const std::string &name : archive_name_array)
    if (deck_is_remote(name.c_str(), force_local_option)) return "the archive is remote";
  if (use_compress_program_option && !is_usual_compressor(use_compress_program_option))
    return "the compression program is not a usual one";
  if (remove_files_option) return "--remove-files removes the files archived";
  bool writes_archive = subcommand_option == SUBCOMMAND_CREATE ||
                        subcommand_option == SUBCOMMAND_APPEND ||
                        subcommand_option == SUBCOMMAND_UPDATE ||
                        subcommand_option == SUBCOMMAND_CAT || subcommand_option == SUBCOMMAND_DELETE;
  // The names of later volumes may come from the operator.
  if (multi_volume_option && writes_archive) return "later volumes may be named at the prompt";
  if (subcommand_option == SUBCOMMAND_EXTRACT && absolute_names_option)
    return "--absolute-names lets extraction leave its directory";
  return nullptr;
}

std::unique_ptr<confine_plan> prepared;
int confine_mode_env = 0;  // 0 on, 1 off, 2 debug, 3 require
long long setup_ns = 0;    // time spent on the plan and the ruleset, for the debug line

long long now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void apply_prepared() {
  std::unique_ptr<confine_plan> plan = std::move(prepared);
  if (!plan) return;
  std::string why;
  long long start = now_ns();
  confine_result result = confine_apply(*plan, &why);
  bool ok = result == CONFINE_APPLIED;
  setup_ns += now_ns() - start;
  if (confine_mode_env == 2) {
    if (ok)
      warn_msg(0, "confinement: on (Landlock ABI %d, %zu places to write, set up in %lld us)",
               confine_abi(), plan->rules.size(), setup_ns / 1000);
    else
      warn_msg(0, "confinement: off: %s", why.c_str());
  } else if (confine_mode_env == 3 && result == CONFINE_FAILED) {
    // A kernel without Landlock is no fault of the run; one that has it
    // and refused what the run could be confined to is, when asked.
    fatal_msg(0, "confinement: not applied: %s", why.c_str());
  }
}

}  // namespace

void confine_plan_for_options(confine_plan *plan) {
  if (const char *why = refusal()) {
    plan->refused = why;
    return;
  }
  auto add = [plan](const char *name, confine_grant grant, bool directory) {
    if (!confine_add(plan, name, grant, directory)) {
      plan->refused = std::string("cannot open ") + name;
      return false;
    }
    return true;
  };
  plan->reads_by_name_only = subcommand_option != SUBCOMMAND_EXTRACT;
  if (subcommand_option == SUBCOMMAND_EXTRACT) {
    // Extraction writes beneath the directory it starts in and beneath
    // every -C directory, each relative to the one before it.
    plan->needs_refer = true;
    if (!add(".", CONFINE_TREE, true)) return;
    std::string at = ".";
    for (const std::string &d : name_dir_args()) {
      at = d[0] == '/' ? d : at + "/" + d;
      if (!add(at.c_str(), CONFINE_TREE, true)) return;
    }
  }
  // The snapshot is replaced through a new file beside it.
  if (listed_incremental_option &&
      !add(dir_of(listed_incremental_option).c_str(), CONFINE_FILES, true))
    return;
  if (volno_file_option) {
    struct stat st;
    if (stat(volno_file_option, &st) == 0) {
      if (!add(volno_file_option, CONFINE_WRITE, false)) return;
    } else if (!add(dir_of(volno_file_option).c_str(), CONFINE_FILES, true)) {
      return;
    }
  }
  // A checkpoint text for the terminal opens it when first needed.
  for (const checkpoint_action_entry &a : checkpoint_action)
    if (a.opcode == cop_ttyout || a.opcode == cop_bell) {
      if (!confine_add(plan, "/dev/tty", CONFINE_WRITE, false)) {
        // No terminal: the action fails as it would unconfined.
      }
      break;
    }
  // The archive itself is open before the restriction starts, and every
  // write to it goes through that descriptor.
}

void confine_prepare() {
  const char *env = std::getenv("TAR_CONFINE");
  confine_mode_env = 0;
  if (env) {
    if (std::strcmp(env, "off") == 0 || std::strcmp(env, "no") == 0 || std::strcmp(env, "0") == 0)
      confine_mode_env = 1;
    else if (std::strcmp(env, "debug") == 0)
      confine_mode_env = 2;
    else if (std::strcmp(env, "require") == 0)
      confine_mode_env = 3;
  }
  bool on = confine_option >= 0 ? confine_option == 1 : confine_mode_env != 1;
  if (!on) {
    if (confine_mode_env == 2) warn_msg(0, "confinement: off: turned off");
    return;
  }
  long long start = now_ns();
  prepared = std::make_unique<confine_plan>();
  confine_plan_for_options(prepared.get());
  setup_ns = now_ns() - start;
  archive_opened_hook = apply_prepared;
}
