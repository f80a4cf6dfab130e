// Member deletion: the archive is read and rewritten in one pass on the
// same medium. The read position runs ahead; the kept blocks are gathered
// and written back at the write position, which never overtakes it because
// deletion only removes blocks. Nothing before the first changed record is
// rewritten, and the file is truncated only after every kept block and the
// new end-of-archive marker are written. From standard input the archive
// goes to standard output without the deleted members.
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/misc.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/io/checkpoint.h"
#include "src/names/names.h"
#include "src/pax/xheader.h"
#include "src/core/numbers.h"
#include "src/read/reader.h"
#include "src/write/modify.h"

namespace {

// Kept blocks are gathered here; on a local regular file several records
// go out with one write, elsewhere one record at a time.
constexpr std::size_t NEW_RECORD_BATCH_BYTES = 1 << 20;

bool acting_as_filter;
bool local_file;                 // a local regular file: positioned by offset
std::unique_ptr<char[]> new_record_storage;
block *new_record;
std::size_t new_record_blocks;   // capacity, whole records
std::size_t new_blocks;          // blocks filled
off_t write_offset;              // byte offset of the write position

// Move a tape (or, failing that, the file offset) by count records.
void move_archive(off_t count) {
  if (count == 0) return;
  struct mtop operation;
  operation.mt_op = count > 0 ? MTFSR : MTBSR;
  operation.mt_count = static_cast<int>(count > 0 ? count : -count);
  if (operation.mt_count == (count > 0 ? count : -count)) {
    if (deckioctl(archive, MTIOCTOP, &operation) >= 0) return;
    if (errno == EIO && deckioctl(archive, MTIOCTOP, &operation) >= 0) return;
  }
  off_t position = decklseek(archive, 0, SEEK_CUR);
  off_t rs = static_cast<off_t>(record_size);
  off_t target;
  bool overflow = position < 0 || __builtin_mul_overflow(count, rs, &target) ||
                  __builtin_add_overflow(position, target, &target);
  if (!overflow) {
    if (target < 0) target = 0;
    if (decklseek(archive, target, SEEK_SET) == target) return;
  }
  // Writing anywhere else would overwrite members that must be kept.
  seek_error_details(archive_name(), overflow ? position : target);
  fatal_exit();
}

// Put the medium at byte offset target; from is where it is now.
void position_medium(off_t from, off_t target) {
  if (local_file || deck_is_remote_fd(archive)) {
    if (decklseek(archive, target, SEEK_SET) != target) {
      seek_error_details(archive_name(), target);
      fatal_exit();
    }
    return;
  }
  move_archive((target - from) / static_cast<off_t>(record_size));
}

// Where the medium stands after the reads so far.
off_t read_position() {
  if (local_file || deck_is_remote_fd(archive)) {
    off_t here = decklseek(archive, 0, SEEK_CUR);
    if (here < 0) {
      seek_error_details(archive_name(), 0);
      fatal_exit();
    }
    return here;
  }
  return (record_start_block + (record_end - record_start)) * static_cast<off_t>(BLOCKSIZE);
}

// Write the gathered blocks (whole records) at the write position; unless
// this is the last write, go back to the read position afterwards.
void write_record(bool last) {
  std::size_t bytes = new_blocks * BLOCKSIZE;
  if (bytes == 0) return;
  // Each record written is a checkpoint, as in every other operation.
  for (std::size_t r = 0; r < bytes; r += record_size) checkpoint_run(true);
  std::size_t status;
  if (acting_as_filter) {
    status = full_write(STDOUT_FILENO, block_bytes(new_record), bytes);
  } else {
    off_t back = read_position();
    position_medium(back, write_offset);
    status = deckwrite(archive, block_bytes(new_record), bytes);
    if (status == bytes && !last) position_medium(write_offset + static_cast<off_t>(bytes), back);
  }
  // A local file is rewritten from a block that need not start a record:
  // the bytes count, the records only as far as they are whole.
  std::size_t whole = status / record_size;
  records_written += static_cast<off_t>(whole);
  bytes_written += static_cast<double>(status);
  if (status != bytes) archive_write_error(static_cast<ssize_t>(status - whole * record_size));
  write_offset += static_cast<off_t>(bytes);
  new_blocks = 0;
}

// Append count blocks to the gathered ones, writing them whenever the
// batch is full.
void write_recent_blocks(const char *blocks, std::size_t count) {
  while (count > 0) {
    std::size_t room = new_record_blocks - new_blocks;
    std::size_t n = count < room ? count : room;
    std::memcpy(block_bytes(&new_record[new_blocks]), blocks, n * BLOCKSIZE);
    new_blocks += n;
    blocks += n * BLOCKSIZE;
    count -= n;
    if (new_blocks == new_record_blocks) write_record(false);
  }
}

void write_zero_blocks(std::size_t count) {
  while (count > 0) {
    std::size_t room = new_record_blocks - new_blocks;
    std::size_t n = count < room ? count : room;
    std::memset(block_bytes(&new_record[new_blocks]), 0, n * BLOCKSIZE);
    new_blocks += n;
    count -= n;
    if (new_blocks == new_record_blocks) write_record(false);
  }
}

// On a local file, the whole records of a long run of kept data go from
// the file straight into the batch of kept blocks, a batch per read, and
// the record buffer is then moved past them as if it had skipped them.
// Returns the blocks copied (0: none, the buffer reads them instead).
off_t copy_records_directly(off_t count) {
  if (!local_file || current_block != record_end) return 0;
  off_t rs = static_cast<off_t>(record_size);
  off_t position = current_block_ordinal() * static_cast<off_t>(BLOCKSIZE);
  off_t bytes = count * static_cast<off_t>(BLOCKSIZE) / rs * rs;
  off_t copied = 0;
  while (copied < bytes) {
    std::size_t room = (new_record_blocks - new_blocks) * BLOCKSIZE;
    std::size_t want = bytes - copied < static_cast<off_t>(room)
                           ? static_cast<std::size_t>(bytes - copied)
                           : room;
    ssize_t got = pread(archive, block_bytes(&new_record[new_blocks]), want, position + copied);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The buffer reads these records again and reports the failure.
      break;
    }
    if (got == 0) break;
    std::size_t whole = static_cast<std::size_t>(got) / BLOCKSIZE;
    new_blocks += whole;
    copied += static_cast<off_t>(whole * BLOCKSIZE);
    if (static_cast<std::size_t>(got) != want) break;
    if (new_blocks == new_record_blocks) write_record(false);
  }
  // Whole records only: a partial one is taken back and left to the buffer.
  off_t taken = copied / rs * rs;
  new_blocks -= static_cast<std::size_t>((copied - taken) / static_cast<off_t>(BLOCKSIZE));
  if (taken == 0) return 0;
  if (seek_archive(taken) != taken / static_cast<off_t>(BLOCKSIZE)) {
    // The buffer must stand right after what went into the batch.
    seek_error_details(archive_name(), position + taken);
    fatal_exit();
  }
  return taken / static_cast<off_t>(BLOCKSIZE);
}

// Copy the next count blocks of the archive to the kept ones; false when
// the archive ended first.
bool copy_blocks(off_t count) {
  while (count > 0) {
    off_t direct = copy_records_directly(count);
    count -= direct;
    if (count == 0) break;
    block *b = find_next_block();
    if (!b) return false;
    off_t avail = static_cast<off_t>(available_space_after(b) / BLOCKSIZE);
    off_t n = avail < count ? avail : count;
    write_recent_blocks(block_bytes(b), static_cast<std::size_t>(n));
    set_next_block_after(b + (n - 1));
    count -= n;
  }
  return true;
}

// Consume an extended or long-name member (header and data), keeping its
// blocks as read in raw; false when the archive ended inside it.
bool read_raw_member(block *header, off_t size, std::string *raw) {
  raw->assign(header->buffer, BLOCKSIZE);
  set_next_block_after(header);
  off_t left = (size + static_cast<off_t>(BLOCKSIZE) - 1) / static_cast<off_t>(BLOCKSIZE);
  while (left > 0) {
    block *b = find_next_block();
    if (!b) return false;
    off_t avail = static_cast<off_t>(available_space_after(b) / BLOCKSIZE);
    off_t n = avail < left ? avail : left;
    raw->append(block_bytes(b), static_cast<std::size_t>(n) * BLOCKSIZE);
    set_next_block_after(b + (n - 1));
    left -= n;
  }
  return true;
}

// The text of a long-name member: its data up to the first NUL.
std::string long_member_name(const std::string &raw, off_t size) {
  std::size_t len = raw.size() - BLOCKSIZE;
  if (static_cast<std::size_t>(size) < len) len = static_cast<std::size_t>(size);
  const char *p = raw.data() + BLOCKSIZE;
  return std::string(p, strnlen(p, len));
}

// Whether the member just read is one to delete (counting the match).
bool member_is_deleted() {
  xheader_decode_name(&current_stat_info);
  name_entry *entry = name_scan(current_stat_info.file_name.c_str());
  if (!entry) return false;
  entry->found_count++;
  return occurrence_option == 0 || entry->found_count == occurrence_option;
}

// The member whose header is current and whose preamble (its extended
// and long-name members) is in raw: copied whole to the kept blocks.
bool keep_member(const std::string &preamble) {
  decode_header(current_header, &current_stat_info, &current_format, false);
  write_recent_blocks(preamble.data(), preamble.size() / BLOCKSIZE);
  bool map_extended = false;
  if (current_stat_info.sparse && current_header->header.typeflag == SPARSE_TYPE)
    map_extended = current_format == FORMAT_STAR
                       ? current_header->star_in_header.isextended != 0
                       : current_header->oldzyn_header.isextended != 0;
  off_t data = member_stored_size(current_header, &current_stat_info);
  write_recent_blocks(current_header->buffer, 1);
  set_next_block_after(current_header);
  while (map_extended) {
    block *e = find_next_block();
    if (!e) return false;
    map_extended = e->sparse_header.isextended != 0;
    write_recent_blocks(e->buffer, 1);
    set_next_block_after(e);
  }
  return copy_blocks((data + static_cast<off_t>(BLOCKSIZE) - 1) / static_cast<off_t>(BLOCKSIZE));
}

void delete_member() {
  decode_header(current_header, &current_stat_info, &current_format, false);
  skip_member();
}

// Copy a raw extended header (header block and data) into an xheader for
// decoding.
void raw_to_xheader(const std::string &raw, off_t size, xheader *x) {
  x->buffer.assign(raw, 0, BLOCKSIZE + static_cast<std::size_t>(size));
  x->size = x->buffer.size();
  x->buffer.push_back('\0');
  x->has_buffer = true;
}

// One member as read: its extended and long-name members kept raw, then
// its header (current_header), with the name they give applied.
struct member_group {
  std::string preamble;
  std::string globals;  // global headers among them, before the search ended
  off_t start = 0;  // block number of its first block
};

// Read the rest of a member whose first header, an extended or long-name
// one, is current. Global headers met on the way are applied, and copied to
// the kept blocks when keep_globals. Returns the status of the header that
// ends the group; HDR_END_OF_FILE also when the archive ended inside it.
enum read_header read_member_group(member_group *g, bool keep_globals) {
  std::string raw;
  std::string long_name;
  bool have_long_name = false;
  for (;;) {
    char type = current_header->header.typeflag;
    off_t size = current_stat_info.stat.st_size;
    if (size < 0) size = 0;
    if (!read_raw_member(current_header, size, &raw)) {
      error_msg(0, "Unexpected EOF in archive");
      return HDR_END_OF_FILE;
    }
    if (type == XGLOBAL_TYPE) {
      // Global headers describe every member after them: always kept.
      if (keep_globals)
        write_recent_blocks(raw.data(), raw.size() / BLOCKSIZE);
      else if (g->preamble.empty())
        g->start = current_block_ordinal();  // the search passes it
      else
        g->globals += raw;  // inside what is rewritten: written first
      xheader x;
      raw_to_xheader(raw, size, &x);
      xheader_decode_global(&x);
      xheader_destroy(&x);
    } else {
      if (type == LONGNAME_TYPE) {
        long_name = long_member_name(raw, size);
        while (long_name.size() > 1 && long_name.back() == '/') long_name.pop_back();
        have_long_name = true;
      } else if (type == LONGLINK_TYPE) {
        current_stat_info.link_name = long_member_name(raw, size);
      } else {
        raw_to_xheader(raw, size, &current_stat_info.ext_header);
      }
      g->preamble += raw;
    }
    enum read_header status = read_header(&current_header, &current_stat_info, READ_X_RAW);
    if (status == HDR_SUCCESS_EXTENDED) continue;
    // read_header named the member from its own header block.
    if (status == HDR_SUCCESS && have_long_name) current_stat_info.file_name = long_name;
    return status;
  }
}

// The next member from the current position. Before the first change on a
// medium other than a local file (where the records passed are gone, or
// already on standard output) an extended header ends the search at once:
// *stop is set and nothing is consumed.
enum read_header read_member(member_group *g, bool keep_globals, bool *stop) {
  g->preamble.clear();
  g->globals.clear();
  tar_stat_destroy(&current_stat_info);
  g->start = current_block_ordinal();
  enum read_header status = read_header(&current_header, &current_stat_info, READ_X_RAW);
  if (status != HDR_SUCCESS_EXTENDED) return status;
  if (stop && !local_file) {
    *stop = true;
    return status;
  }
  return read_member_group(g, keep_globals);
}

// Search: the first member to delete, where copying starts (on a medium
// other than a local file, also the first extended or long-name header).
// True when one was found: *deleting tells whether the current member is
// to be deleted, *at_extended that the search stopped at an extended
// header; false at the end of the archive.
bool find_first_change(member_group *g, bool *deleting, bool *at_extended) {
  enum read_header status = HDR_UNREAD;
  for (;;) {
    enum read_header prev_status = status;
    bool stop = false;
    status = read_member(g, false, &stop);
    if (stop) {
      *at_extended = true;
      return true;
    }
    switch (status) {
      case HDR_SUCCESS:
        if (member_is_deleted()) {
          *deleting = true;
          return true;
        }
        decode_header(current_header, &current_stat_info, &current_format, false);
        skip_member();
        continue;
      case HDR_ZERO_BLOCK:
        if (ignore_zeros_option) {
          set_next_block_after(current_header);
          continue;
        }
        return false;
      case HDR_END_OF_FILE:
        return false;
      case HDR_FAILURE:
        set_next_block_after(current_header);
        report_bad_header(prev_status);
        continue;
      default:
        std::abort();
    }
  }
}

// Copying: every member from the current position on is kept or deleted;
// deleting: the member found by the search comes first.
// at_extended: the search stopped at an extended header, still unread.
void copy_rest(member_group *g, bool deleting, bool at_extended) {
  bool resume = at_extended;
  write_recent_blocks(g->globals.data(), g->globals.size() / BLOCKSIZE);
  for (;;) {
    enum read_header status;
    if (deleting) {
      status = HDR_SUCCESS;
    } else if (resume) {
      g->preamble.clear();
      status = read_member_group(g, true);
      resume = false;
    } else {
      status = read_member(g, true, nullptr);
    }
    switch (status) {
      case HDR_SUCCESS:
        if (deleting || member_is_deleted()) {
          delete_member();
        } else if (!keep_member(g->preamble)) {
          error_msg(0, "Unexpected EOF in archive");
          return;
        }
        deleting = false;
        continue;
      case HDR_ZERO_BLOCK:
        if (ignore_zeros_option) {
          set_next_block_after(current_header);
          continue;
        }
        return;
      case HDR_END_OF_FILE:
        return;
      case HDR_FAILURE:
        // Extended headers before it describe no member any more: they go
        // with it.
        error_msg(0, "Deleting non-header from archive");
        set_next_block_after(current_header);
        continue;
      default:
        std::abort();
    }
  }
}

// Standard input to standard output with nothing deleted: the rest of the
// input goes out as it came, from the record in the buffer on.
void pass_rest_through() {
  std::size_t bytes = record_bytes_read;
  for (;;) {
    if (bytes && full_write(STDOUT_FILENO, block_bytes(record_start), bytes) != bytes)
      archive_write_error(0);
    checkpoint_run(false);
    bytes = deckread(archive, block_bytes(record_start), record_size);
    if (bytes == SAFE_READ_ERROR) {
      archive_read_error();
      bytes = 0;
      continue;
    }
    if (bytes == 0) return;
  }
}

}  // namespace

void delete_archive_members() {
  name_gather();
  open_archive(ACCESS_MODE_UPDATE);
  acting_as_filter = std::strcmp(archive_name(), "-") == 0;
  local_file = !acting_as_filter && !deck_is_remote_fd(archive) && S_ISREG(archive_stat.st_mode);
  if (local_file) {
    // Member data before the first change, and that of deleted members,
    // is passed by seeking; the rest is read in large pieces.
    seekable_archive = seek_option != 0;
    start_read_ahead();
  }

  bool deleting = false;
  bool at_extended = false;
  member_group group;
  bool found = find_first_change(&group, &deleting, &at_extended);
  if (!found) {
    if (acting_as_filter) pass_rest_through();
    close_archive();
    names_notfound();
    return;
  }

  write_archive_to_stdout = false;
  std::size_t records = local_file ? NEW_RECORD_BATCH_BYTES / record_size : 1;
  if (records == 0) records = 1;
  new_record_blocks = records * static_cast<std::size_t>(blocking_factor);
  page_aligned_buffer b = page_aligned_alloc(new_record_blocks * BLOCKSIZE);
  new_record_storage = std::move(b.storage);
  new_record = reinterpret_cast<block *>(b.data);
  new_blocks = 0;

  if (local_file) {
    // A file has no records to keep: rewriting starts at the first block
    // of the first member deleted, its extended headers included.
    write_offset = group.start * static_cast<off_t>(BLOCKSIZE);
  } else {
    // Elsewhere whole records are written: the blocks of this record
    // before the first change go out again as they are.
    write_offset = record_start_block * static_cast<off_t>(BLOCKSIZE);
    write_recent_blocks(block_bytes(record_start),
                        static_cast<std::size_t>(current_header - record_start));
  }
  records_skipped = write_offset / static_cast<off_t>(record_size);
  copy_rest(&group, deleting, at_extended);

  // The end: zeros to the end of the record, and at least two of them.
  std::size_t bf = static_cast<std::size_t>(blocking_factor);
  std::size_t end = static_cast<std::size_t>(write_offset / static_cast<off_t>(BLOCKSIZE)) +
                    new_blocks;
  std::size_t pad = (bf - end % bf) % bf;
  // With one block per record a single record of zeros is not enough.
  while (pad < 2) pad += bf;
  write_zero_blocks(pad);
  write_record(true);

  // Only now that everything kept is written may the old tail go. A
  // failure leaves a valid archive with stale blocks after its end.
  if (local_file && ftruncate(archive, write_offset) != 0) truncate_error(archive_name());
  // --sync: the rewritten archive is on the disk before success is told.
  if (sync_option && local_file) sync_volume_written();

  new_record_storage.reset();
  new_record = nullptr;
  close_archive();
  names_notfound();
}
