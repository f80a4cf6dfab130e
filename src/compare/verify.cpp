// --verify: rewind the archive just written and compare every member with
// the file system, each from the directory it was written from (the notes
// of src/io/verify_dirs).

#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/safer_name.h"
#include "src/compare/compare.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/io/verify_dirs.h"
#include "src/read/reader.h"

namespace {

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

void verify_volume() {
  if (removed_prefixes_p()) {
    warn_msg(0, "Archive contains file names with leading prefixes removed.");
    warn_msg(0, "Verification may fail to locate original files.");
  }
  if (!diff_buffer) diff_init();

  if (!deck_is_remote_fd(archive)) fsync(archive);
  if (!rewind_archive()) {
    end_write_directories();
    return;
  }
  begin_write_directories();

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
    enter_write_directory(current_block_ordinal());
    diff_archive();
    status = next_header();
  }
  tar_stat_destroy(&current_stat_info);

  end_write_directories();

  access_mode = ACCESS_MODE_WRITE;
  now_verifying = false;
}
