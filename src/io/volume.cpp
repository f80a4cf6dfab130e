// Multi-volume archives at the level of the record buffer: which volume
// comes next and how it is obtained, the checks that accept a volume for
// reading, and the carrying over of a record that did not fit.
#include "src/io/volume.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/interrupt.h"
#include "lib/misc.h"
#include "lib/progress.h"
#include "src/core/backup.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/io/confirm.h"
#include "src/io/hooks.h"
#include "util/quotearg.h"

std::string real_s_name;
off_t real_s_totsize;
off_t real_s_sizeleft;
std::string volume_label;
std::string continued_file_name;
std::uintmax_t continued_file_size;
std::uintmax_t continued_file_offset;
int volno = 1;

// The name field of the own formats' continuation header.
constexpr std::size_t kNameField = 100;

namespace {

bool unbuilt_read_headers() { fatal_msg(0, "Multi-volume archives are not supported yet"); }
void unbuilt_write_headers() { fatal_msg(0, "Multi-volume archives are not supported yet"); }
void unbuilt_label() { fatal_msg(0, "Volume labels are not supported yet"); }

}  // namespace

volume_hooks volume_hook = {unbuilt_read_headers, unbuilt_write_headers, unbuilt_label,
                            unbuilt_label};

// ---- Which member a volume switch interrupts ------------------------------
//
// Writing, the member that continues on the next volume is found from the
// block positions of the members' data in the stream of blocks the
// operations wrote (the volume headers a switch inserts are not part of
// it): a record may hold the end of one member and the start of others,
// and the bytes carried over may be any of them.

namespace {

struct member_extent {
  std::string name;
  off_t totsize;
  off_t start;  // first data block, in the writers' stream
};
// The members whose data may not all be on a volume yet, oldest first.
std::vector<member_extent> extents;
// Blocks of the writers' stream that are on a volume.
off_t stream_written;
// Volume headers at the start of the current record, before its first
// block of the writers' stream.
off_t record_volume_blocks;

off_t extent_end(const member_extent &e) {
  return e.start + (e.totsize + BLOCKSIZE - 1) / BLOCKSIZE;
}

// Forget the members whose data is all on volumes.
void prune_extents() {
  std::size_t keep = 0;
  while (keep < extents.size() && extent_end(extents[keep]) <= stream_written) keep++;
  if (keep) extents.erase(extents.begin(), extents.begin() + static_cast<std::ptrdiff_t>(keep));
}

// real_s_* from the member whose data holds the first block not on a
// volume, or none.
void find_interrupted_member() {
  real_s_name.clear();
  for (const member_extent &e : extents) {
    if (e.start <= stream_written && stream_written < extent_end(e)) {
      real_s_name = e.name;
      real_s_totsize = e.totsize;
      real_s_sizeleft = e.totsize - (stream_written - e.start) * BLOCKSIZE;
      return;
    }
  }
}

}  // namespace

void mv_note_member(const std::string &name, off_t size) {
  off_t start = stream_written + (current_block - record_start) - record_volume_blocks;
  extents.push_back({name, size, start});
}

void mv_note_total_size(off_t size) {
  if (!extents.empty()) extents.back().totsize = size;
}

void mv_forget_members() {
  extents.clear();
  stream_written = 0;
  record_volume_blocks = 0;
}

void multi_volume_sync() {
  if (!multi_volume_option) return;
  if (access_mode == ACCESS_MODE_WRITE) {
    // A whole record reached the volume.
    stream_written += blocking_factor - record_volume_blocks;
    record_volume_blocks = 0;
    prune_extents();
    find_interrupted_member();
    return;
  }
  real_s_name = save_name;
  real_s_totsize = save_totsize;
  real_s_sizeleft = save_sizeleft;
}

void increase_volume_number() {
  if (global_volno == INT_MAX) fatal_msg(0, "Volume number overflow");
  global_volno++;
  volno++;
}

void write_volume_label() { volume_hook.write_label(); }
void match_volume_label() { volume_hook.match_label(); }

// ---- Labels --------------------------------------------------------------------

std::string drop_volume_label_suffix(const std::string &label) {
  static const char volume_text[] = " Volume ";
  const std::size_t vlen = sizeof volume_text - 1;
  if (label.empty()) return std::string();
  std::size_t p = label.size() - 1;
  while (p > 0 && label[p] >= '0' && label[p] <= '9') p--;
  if (p > 0 && p >= vlen && p - (vlen - 1) > 0) {
    std::size_t start = p - (vlen - 1);
    if (label.compare(start, vlen, volume_text) == 0) return label.substr(0, start);
  }
  return std::string();
}

bool check_label_pattern(const char *label) {
  if (fnmatch(volume_label_option, label, 0) == 0) return true;
  if (!multi_volume_option) return false;
  std::string base = drop_volume_label_suffix(label);
  return !base.empty() && fnmatch(volume_label_option, base.c_str(), 0) == 0;
}

// ---- Choosing the next volume -------------------------------------------------

namespace {

// The -f names have all been used once: from now on every volume is asked
// for.
bool names_looped = false;
// Where the operator's replies come from, chosen once per run; null when
// the terminal could not be opened (which reads as end of input).
FILE *reply_stream = nullptr;
bool reply_stream_chosen = false;

bool operation_only_reads() {
  return subcommand_option == SUBCOMMAND_EXTRACT || subcommand_option == SUBCOMMAND_LIST ||
         subcommand_option == SUBCOMMAND_DIFF;
}

[[noreturn]] void give_up(const char *message) {
  warn_msg(0, "%s", message);
  if (!operation_only_reads()) warn_msg(0, "WARNING: Archive is incomplete");
  fatal_exit();
}

void sys_spawn_shell() {
  const char *shell = std::getenv("SHELL");
  if (!shell) shell = "/bin/sh";
  pid_t child = xfork();
  if (child == 0) {
    execlp(shell, "-sh", "-i", static_cast<char *>(nullptr));
    exec_fatal(shell);
  }
  int wait_status;
  while (waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      waitpid_error(shell);
      break;
    }
  }
}

void choose_reply_stream() {
  if (reply_stream_chosen) return;
  reply_stream_chosen = true;
  bool archive_on_stdin = stdin_used_by != nullptr;
  for (const std::string &n : archive_name_array)
    if (n == "-") archive_on_stdin = true;
  if (archive_on_stdin) {
    reply_stream = std::fopen("/dev/tty", "r");
  } else {
    reply_stream = stdin;
  }
}

void change_tape_menu() {
  choose_reply_stream();
  char *line = nullptr;
  std::size_t line_size = 0;
  for (;;) {
    progress_clear();
    std::fprintf(stderr, "\007Prepare volume #%d for %s and hit return: ", global_volno + 1,
                 quote(archive_name()));
    std::fflush(stderr);
    if (!reply_stream || getline(&line, &line_size, reply_stream) < 0) {
      std::free(line);
      // Ctrl-C at the prompt cuts the read short: the run ends by the
      // signal, not as if no reply had come.
      interrupt_poll();
      give_up("EOF where user reply was expected");
    }
    char c = line[0];
    if (c == '\n' || c == 'y' || c == 'Y') break;
    if (c == '?') {
      std::fprintf(stderr,
                   " n name        Give a new file name for the next (and subsequent) volume(s)\n"
                   " q             Abort tar\n"
                   " y or newline  Continue operation\n");
      if (!restrict_option) std::fprintf(stderr, " !             Spawn a subshell\n");
      std::fprintf(stderr, " ?             Print this list\n");
      continue;
    }
    if (c == 'q') {
      std::free(line);
      give_up("No new volume; exiting.\n");
    }
    if (c == 'n') {
      char *name = line + 1;
      while (*name == ' ' || *name == '\t') name++;
      char *end = name;
      while (*end && *end != '\n') end++;
      if (end == name) {
        std::fprintf(stderr, "File name not specified. Try again.\n");
        continue;
      }
      archive_name_array[archive_name_cursor].assign(name, static_cast<std::size_t>(end - name));
      break;
    }
    if (c == '!' && !restrict_option) {
      sys_spawn_shell();
      continue;
    }
    std::fprintf(stderr, "Invalid input. Type ? for help.\n");
  }
  std::free(line);
}

// Ask for the next volume: the info script, or the operator.
void prompt_for_volume() {
  if (info_script_option) {
    if (volno_file_option) closeout_volume_number();
    if (sys_exec_info_script(&archive_name_array[archive_name_cursor], global_volno + 1) != 0)
      fatal_msg(0, "%s command failed", quote(info_script_option));
  } else {
    change_tape_menu();
  }
}

}  // namespace

namespace {

// The working directory when the first volume was opened: -C may have
// moved the process since, and later volumes are named as the first was.
int first_volume_dir = -1;

// Run open_volume in the directory the volume names are relative to.
int open_in_first_volume_dir(const char *name, int (*open_volume)(const char *, int), int mode) {
  if (first_volume_dir < 0 || name[0] == '/' || deck_is_remote(name, force_local_option))
    return open_volume(name, mode);
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || fchdir(first_volume_dir) != 0) {
    if (here >= 0) close(here);
    return open_volume(name, mode);
  }
  int fd = open_volume(name, mode);
  int saved_errno = errno;
  if (fchdir(here) != 0) chdir_fatal(".");
  close(here);
  errno = saved_errno;
  return fd;
}

int open_volume(const char *name, int mode) {
  bool backed_up = false;
  int fd;
  if (verify_option) {
    fd = deckopen(name, O_RDWR | O_CREAT, 0666);
  } else {
    switch (mode) {
      case ACCESS_MODE_READ:
        fd = deckopen(name, O_RDONLY, 0666);
        break;
      case ACCESS_MODE_WRITE:
        if (backup_option) backed_up = maybe_backup_file(name, true);
        fd = deckcreat(name, 0666);
        break;
      default:
        fd = deckopen(name, O_RDWR | O_CREAT, 0666);
        break;
    }
  }
  if (fd < 0) {
    int saved_errno = errno;
    open_warn(name);
    if (backed_up) undo_last_backup();
    errno = saved_errno;
  }
  return fd;
}

}  // namespace

void remember_first_volume_dir() {
  if (first_volume_dir < 0) first_volume_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool new_volume(int mode) {
  volume_label.clear();
  continued_file_name.clear();
  continued_file_size = 0;
  continued_file_offset = 0;
  current_block = record_start;

  // The volume written reaches the disk before the next one is begun.
  if (sync_option && mode == ACCESS_MODE_WRITE) sync_volume_written();
  if (deckclose(archive) < 0) close_error(archive_name());
  archive = -1;

  if (++archive_name_cursor >= archive_name_array.size()) {
    archive_name_cursor = 0;
    names_looped = true;
  }

  for (;;) {
    if (names_looped) prompt_for_volume();
    const char *name = archive_name();
    if (std::strcmp(name, "-") == 0) {
      read_full_records = true;
      archive = mode == ACCESS_MODE_WRITE ? STDOUT_FILENO : STDIN_FILENO;
    } else {
      if (mode == ACCESS_MODE_WRITE) sync_remember_archive(first_volume_dir, name);
      archive = open_in_first_volume_dir(name, open_volume, mode);
      if (archive >= 0 && mode == ACCESS_MODE_READ) guess_seekable_archive();
    }
    if (archive >= 0) break;
    // A name that cannot be opened is asked for again, whatever the list.
    names_looped = true;
  }

  std::memset(&archive_stat, 0, sizeof archive_stat);
  if (!deck_is_remote_fd(archive)) sys_get_archive_stat();
  sys_save_archive_dev_ino();
  // Records of a device or pipe are read one by one.
  if (read_ahead_active() && (deck_is_remote_fd(archive) || !S_ISREG(archive_stat.st_mode)))
    stop_read_ahead();
  return true;
}

// ---- Reading -------------------------------------------------------------------

bool try_new_volume() {
  if (!new_volume(subcommand_option == SUBCOMMAND_APPEND || subcommand_option == SUBCOMMAND_CAT ||
                          subcommand_option == SUBCOMMAND_UPDATE
                      ? ACCESS_MODE_UPDATE
                      : ACCESS_MODE_READ))
    return true;

  std::size_t status;
  while ((status = deckread(archive, block_bytes(record_start), record_size)) == SAFE_READ_ERROR)
    archive_read_error();
  if (status != record_size) {
    short_read(status);
  } else {
    record_bytes_read = status;
    records_read++;
  }
  record_end = record_start + record_bytes_read / BLOCKSIZE;
  hit_eof = false;

  if (!find_next_block()) {
    hit_eof = false;
    return false;
  }
  if (!volume_hook.read_volume_headers()) return false;

  if (!real_s_name.empty()) {
    if (continued_file_name != real_s_name) {
      if ((archive_format == FORMAT_ZYN || archive_format == FORMAT_OLDZYN) &&
          real_s_name.size() >= kNameField && continued_file_name.size() >= kNameField &&
          real_s_name.compare(0, kNameField, continued_file_name, 0, kNameField) == 0) {
        warn_msg(0, "%s is possibly continued on this volume: header contains truncated name",
                 quote(real_s_name.c_str()));
      } else {
        warn_msg(0, "%s is not continued on this volume", quote(real_s_name.c_str()));
        return false;
      }
    }
    std::uintmax_t total = static_cast<std::uintmax_t>(real_s_totsize);
    std::uintmax_t s = continued_file_size + continued_file_offset;
    if (s != total || s < continued_file_offset) {
      warn_msg(0, "%s is the wrong size (%ju != %ju + %ju)", quote(continued_file_name.c_str()),
               total, continued_file_size, continued_file_offset);
      return false;
    }
    std::uintmax_t done = static_cast<std::uintmax_t>(real_s_totsize - real_s_sizeleft);
    if (done != continued_file_offset) {
      warn_msg(0, "This volume is out of sequence (%ju - %ju != %ju)", total,
               static_cast<std::uintmax_t>(real_s_sizeleft), continued_file_offset);
      return false;
    }
  }
  increase_volume_number();
  return true;
}

// ---- Writing -------------------------------------------------------------------

namespace {

// A write that the medium cut short inside a record left part of it on
// the volume. On a file that can be cut back, the part is taken off again
// so that every volume ends at a record boundary and the whole record
// goes to the next volume: what the continuation header says is then
// exact even when the record held the end of one member and the start of
// another. Returns the bytes that stay on the volume.
std::size_t drop_partial_record(std::size_t count) {
  if (count == 0 || count >= record_size || deck_is_remote_fd(archive) ||
      !S_ISREG(archive_stat.st_mode))
    return count;
  off_t end = lseek(archive, 0, SEEK_CUR);
  off_t keep = end - static_cast<off_t>(count);
  if (end < 0 || keep < 0 || ftruncate(archive, keep) != 0) return count;
  records_written--;
  bytes_written -= static_cast<double>(count);
  return 0;
}

}  // namespace

void zyn_flush_write_next_volume(std::size_t level, std::size_t count) {
  count = drop_partial_record(count);
  // Volume headers of this record that did not reach the volume are not
  // carried: the next volume gets its own.
  std::size_t skip = static_cast<std::size_t>(record_volume_blocks) * BLOCKSIZE;
  if (count > skip) {
    stream_written += static_cast<off_t>((count - skip) / BLOCKSIZE);
    skip = count;
  }
  record_volume_blocks = 0;
  prune_extents();
  find_interrupted_member();
  if (!new_volume(ACCESS_MODE_WRITE)) return;

  increase_volume_number();
  prev_written += bytes_written;
  bytes_written = 0;
  volume_bytes_before = 0;

  // The unwritten tail stays in the old buffer; the new record is built
  // in the other one.
  const char *copy_ptr = block_bytes(record_start) + skip;
  std::size_t bytes = level > skip ? level - skip : 0;
  record_index = !record_index;
  init_buffer();

  volume_hook.write_volume_headers();

  // The headers may have filled records already; the record in the buffer
  // starts with what is left of them.
  record_volume_blocks = current_block - record_start;
  std::size_t space;
  while (bytes > (space = available_space_after(current_block))) {
    if (space) {
      std::memcpy(block_bytes(current_block), copy_ptr, space);
      copy_ptr += space;
      bytes -= space;
      set_next_block_after(current_block + space / BLOCKSIZE - 1);
    }
    find_next_block();
    stream_written += static_cast<off_t>(space / BLOCKSIZE);
    record_volume_blocks = 0;
  }
  prune_extents();
  find_interrupted_member();
  if (bytes) {
    std::memcpy(block_bytes(current_block), copy_ptr, bytes);
    std::size_t tail = bytes % BLOCKSIZE;
    if (tail) std::memset(block_bytes(current_block) + bytes, 0, BLOCKSIZE - tail);
    set_next_block_after(current_block + (bytes - 1) / BLOCKSIZE);
  }
  if (current_block == record_end) {
    // The carried bytes filled the record: write it as any full record,
    // which may itself need the next volume.
    flush_write_ptr = zyn_flush_write;
    flush_archive();
    flush_write_ptr = simple_flush_write;
  }
}
