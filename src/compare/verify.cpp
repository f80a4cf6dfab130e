// --verify: rewind the archive just written and compare every member with
// the file system. Members are compared from the directory they were
// written from: a -C change between names moves the writer, so each one is
// remembered with the first archive block written after it.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/safer_name.h"
#include "src/compare/compare.h"
#include "src/core/operations.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/io/volume.h"
#include "src/read/reader.h"

namespace {

// A working directory the writer was in, from the archive block ordinal on.
struct written_from {
  off_t ordinal = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;          // a descriptor on it, or -1 when only the name is kept
  std::string name;     // its absolute name when no descriptor could be kept
};

std::vector<written_from> write_dirs;
std::size_t entered = SIZE_MAX;   // index of the entry verification is in

// A descriptor on the current directory, or -1 with its absolute name in
// *name (empty when even that is unknown).
int save_current_directory(std::string *name) {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (char *cwd = getcwd(nullptr, 0)) {
    *name = cwd;
    std::free(cwd);
  }
  return -1;
}

void return_to(int fd, const std::string &name) {
  if (fd >= 0) {
    if (fchdir(fd) != 0) fatal_msg(errno, "Cannot change working directory");
  } else if (!name.empty()) {
    if (chdir(name.c_str()) != 0) chdir_fatal(name.c_str());
  }
}

// Before comparing the member whose header is at ordinal: go to the
// directory it was written from.
void enter_written_directory(off_t ordinal) {
  std::size_t i = entered == SIZE_MAX ? 0 : entered;
  if (write_dirs.empty() || write_dirs[0].ordinal > ordinal) return;
  while (i + 1 < write_dirs.size() && write_dirs[i + 1].ordinal <= ordinal) i++;
  if (i == entered) return;
  entered = i;
  return_to(write_dirs[i].fd, write_dirs[i].name);
}

void forget_written_directories() {
  for (written_from &w : write_dirs)
    if (w.fd >= 0) close(w.fd);
  write_dirs.clear();
  entered = SIZE_MAX;
}

// Back to the start of the medium: over the file mark of a tape, else by
// seeking. False when neither works.
bool rewind_archive() {
  struct mtop op;
  op.mt_op = MTBSF;
  op.mt_count = 1;
  int status = deckioctl(archive, MTIOCTOP, &op);
  if (status < 0 && errno == EIO) status = deckioctl(archive, MTIOCTOP, &op);
  if (status < 0 && decklseek(archive, 0, SEEK_SET) != 0) {
    seek_warn(archive_name());
    return false;
  }
  return true;
}

// Consume a run of invalid headers and report it; returns the result for
// the first header after it.
enum read_header skip_invalid_headers() {
  int count = 0;
  enum read_header status;
  do {
    count++;
    set_next_block_after(current_header);
    tar_stat_destroy(&current_stat_info);
    status = read_header(&current_header, &current_stat_info, READ_AUTO);
  } while (status == HDR_FAILURE);
  error_msg(0,
            count == 1 ? "VERIFY FAILURE: %d invalid header detected"
                       : "VERIFY FAILURE: %d invalid headers detected",
            count);
  return status;
}

enum read_header next_header() {
  tar_stat_destroy(&current_stat_info);
  return read_header(&current_header, &current_stat_info, READ_AUTO);
}

}  // namespace

void verify_note_directory() {
  struct stat st;
  if (stat(".", &st) != 0) return;
  if (!write_dirs.empty() && write_dirs.back().dev == st.st_dev && write_dirs.back().ino == st.st_ino)
    return;
  written_from w;
  w.ordinal = current_block_ordinal();
  w.dev = st.st_dev;
  w.ino = st.st_ino;
  w.fd = save_current_directory(&w.name);
  write_dirs.push_back(std::move(w));
}

void verify_volume() {
  if (removed_prefixes_p()) {
    warn_msg(0, "Archive contains file names with leading prefixes removed.");
    warn_msg(0, "Verification may fail to locate original files.");
  }
  if (!diff_buffer) diff_init();

  if (!deck_is_remote_fd(archive)) fsync(archive);
  if (!rewind_archive()) {
    forget_written_directories();
    return;
  }

  std::string start_name;
  int start_fd = write_dirs.empty() ? -1 : save_current_directory(&start_name);

  // Read the medium again from its first record.
  access_mode = ACCESS_MODE_READ;
  now_verifying = true;
  hit_eof = false;
  record_start_block = 0;
  current_block = record_start;
  record_end = record_start + blocking_factor;
  flush_read();

  enum read_header status = next_header();
  for (;;) {
    if (status == HDR_FAILURE) status = skip_invalid_headers();
    if (status == HDR_END_OF_FILE) break;
    if (status == HDR_ZERO_BLOCK) {
      set_next_block_after(current_header);
      status = next_header();
      if (ignore_zeros_option) continue;
      if (status == HDR_ZERO_BLOCK) break;
      WARNOPT(WARN_ALONE_ZERO_BLOCK, 0, "A lone zero block at %jd",
              static_cast<std::intmax_t>(current_block_ordinal()));
      continue;
    }
    enter_written_directory(current_block_ordinal());
    diff_archive();
    status = next_header();
  }
  tar_stat_destroy(&current_stat_info);

  if (!write_dirs.empty()) {
    return_to(start_fd, start_name);
    if (start_fd >= 0) close(start_fd);
  }
  forget_written_directories();

  access_mode = ACCESS_MODE_WRITE;
  now_verifying = false;
}
