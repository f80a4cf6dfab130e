// The record buffer: blocks handed out in place from page-aligned records,
// whole records moved with one system call each, and the counters behind
// --totals, checkpoints and block numbers.
#include "src/io/buffer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/interrupt.h"
#include "lib/misc.h"
#include "lib/progress.h"
#include "src/core/listing.h"
#include "src/core/options.h"
#include "src/io/checkpoint.h"
#include "src/io/volume.h"
#include "util/human.h"

std::unique_ptr<char[]> record_buffer[2];
block *record_buffer_aligned[2];
int record_index;
block *record_start;
block *record_end;
block *current_block;
off_t record_start_block;
off_t records_read;
off_t records_written;
off_t records_skipped;
double bytes_written;
double prev_written;
double volume_bytes_before;
int access_mode;
bool hit_eof;
bool read_full_records;
int read_error_count;
bool time_to_start_writing;
block *output_start;
bool write_archive_to_stdout;
bool dev_null_output;
std::size_t record_bytes_read;
std::uintmax_t progress_total;
int progress_reader = -1;
void (*flush_read_ptr)() = simple_flush_read;
void (*flush_write_ptr)(std::size_t) = simple_flush_write;
struct timespec start_time;
struct timespec volume_start_time;
struct timespec last_stat_time;
double duration;
std::string save_name;
off_t save_totsize;
off_t save_sizeleft;

// ---- Read-ahead ----------------------------------------------------------------
//
// Reading a plain local regular file, records are read several at a time:
// a regular file has no record structure of its own, so this changes
// nothing but the number of system calls. The records are handed out in
// place from the read-ahead buffer, one after another, exactly as if each
// had been read by itself. The pipe from a decompressing program carries a
// byte stream that the archiver reads as whole records anyway: there a read
// takes what the pipe holds, up to a megabyte, and is completed to whole
// records. Devices, other pipes, remote archives, update and multi-volume
// runs keep one read per record.

namespace {
constexpr std::size_t READ_AHEAD_BYTES = 128 * 1024;
constexpr std::size_t PIPE_READ_AHEAD_BYTES = 1024 * 1024;
std::unique_ptr<char[]> read_ahead_storage;
block *read_ahead_base;       // null: read-ahead off
const char *read_ahead_limit; // end of the bytes read; null: nothing buffered
std::size_t read_ahead_size;  // whole records
bool read_ahead_from_pipe;
}  // namespace

void start_read_ahead(bool from_pipe) {
  stop_read_ahead();
  std::size_t records = (from_pipe ? PIPE_READ_AHEAD_BYTES : READ_AHEAD_BYTES) / record_size;
  if (records < 2) return;
  read_ahead_size = records * record_size;
  page_aligned_buffer b = page_aligned_alloc(read_ahead_size);
  read_ahead_storage = std::move(b.storage);
  read_ahead_base = reinterpret_cast<block *>(b.data);
  read_ahead_limit = nullptr;
  read_ahead_from_pipe = from_pipe;
}

void stop_read_ahead() {
  read_ahead_storage.reset();
  read_ahead_base = nullptr;
  read_ahead_limit = nullptr;
}

bool read_ahead_active() { return read_ahead_base != nullptr; }

// Fill the read-ahead buffer: from a file as much as one read gives; from
// a pipe what it holds, completed to whole records (a short read there is
// no end). Returns the bytes read, fewer than a whole number of records
// only at the end.
static std::size_t read_ahead_fill() {
  std::size_t got = 0;
  do {
    if (read_ahead_from_pipe) listing_before_read(archive);
    std::size_t status;
    while ((status = deckread(archive, block_bytes(read_ahead_base) + got, read_ahead_size - got)) ==
           SAFE_READ_ERROR)
      archive_read_error();
    if (status == 0) break;
    got += status;
  } while (read_ahead_from_pipe && got % record_size != 0);
  return got;
}

// Make the next record current, reading more when the buffered ones are
// used up. Short reads happen only at the end of the file: the last record
// then holds the whole blocks read, a trailing fragment is dropped.
static void read_ahead_next() {
  block *next = record_start + blocking_factor;
  // While bytes are buffered, the current record lies in the buffer.
  if (!(read_ahead_limit && block_bytes(next) < read_ahead_limit)) {
    read_ahead_limit = block_bytes(read_ahead_base) + read_ahead_fill();
    next = read_ahead_base;
  }
  std::size_t avail = static_cast<std::size_t>(read_ahead_limit - block_bytes(next));
  if (avail > record_size) avail = record_size;
  record_start = current_block = next;
  record_end = record_start + avail / BLOCKSIZE;
  record_bytes_read = avail;
  records_read++;
}

// ---- Write batching ------------------------------------------------------------
//
// The write-side counterpart: writing a plain local regular file, records
// are filled in place one after another in a larger buffer and the complete
// ones are written together. Every record is still finished by itself
// (checkpoint, block numbers); only the system calls are fewer, and the
// counters of records and bytes written advance as the bytes really reach
// the file, so a write error reports and counts exactly what a write per
// record would have. The file stays a whole number of records: at close
// only the records in use are written.

namespace {
constexpr std::size_t WRITE_BATCH_BYTES = 160 * 1024;
std::unique_ptr<char[]> write_batch_storage;
block *write_batch_base;  // null: batching off
block *write_batch_end;   // one past the last record of the batch
pid_t write_batch_owner;  // a forked child must never write the parent's records
// Whether the archive being written is a local pipe that member data may
// be spliced into: -1 until asked, forgotten with the batch at every
// opening and closing.
int archive_pipe_state = -1;

// Write the complete records, those before record_start, with one call.
// On failure nothing stays pending: as with one write per record, the run
// ends at the record that failed.
void write_batch_out() {
  std::size_t bytes = static_cast<std::size_t>(block_bytes(record_start) - block_bytes(write_batch_base));
  if (bytes == 0) return;
  std::size_t status = deckwrite(archive, block_bytes(write_batch_base), bytes);
  std::size_t whole = status / record_size;
  records_written += static_cast<off_t>(whole);
  bytes_written += static_cast<double>(whole * record_size);
  if (status != bytes) {
    record_start = current_block = write_batch_base;
    record_end = record_start + blocking_factor;
    // The record that failed, in the terms of writing it by itself.
    archive_write_error(static_cast<ssize_t>(status - whole * record_size));
  }
}

// The record at record_start is complete: keep it and move to the next
// one, writing the batch when it is full.
void write_batch_next() {
  block *next = record_start + blocking_factor;
  if (next == write_batch_end) {
    record_start = write_batch_end;
    write_batch_out();
    next = write_batch_base;
  }
  record_start = current_block = next;
  record_end = record_start + blocking_factor;
}

// Before a fatal end: the records already complete reach the file, as
// they would have one by one; the record in progress does not. A failure
// here is reported, and the run ends as it was going to.
void write_batch_rescue() {
  if (!write_batch_base || getpid() != write_batch_owner) return;
  std::size_t bytes = static_cast<std::size_t>(block_bytes(record_start) - block_bytes(write_batch_base));
  if (bytes == 0) return;
  std::size_t status = deckwrite(archive, block_bytes(write_batch_base), bytes);
  std::size_t whole = status / record_size;
  records_written += static_cast<off_t>(whole);
  bytes_written += static_cast<double>(whole * record_size);
  record_start = current_block = write_batch_base;
  record_end = record_start + blocking_factor;
  if (status != bytes) write_error_details(archive_name(), status - whole * record_size, record_size);
}
}  // namespace

void drop_write_batch() {
  archive_pipe_state = -1;
  if (fatal_flush_hook == write_batch_rescue) fatal_flush_hook = nullptr;
  write_batch_storage.reset();
  write_batch_base = write_batch_end = nullptr;
}

void start_write_batch() {
  drop_write_batch();
  std::size_t records = WRITE_BATCH_BYTES / record_size;
  if (records < 2) return;
  std::size_t size = records * record_size;
  page_aligned_buffer b = page_aligned_alloc(size);
  // As with the single record buffer: nothing stale may reach the archive.
  std::memset(b.data, 0, size);
  write_batch_storage = std::move(b.storage);
  write_batch_base = reinterpret_cast<block *>(b.data);
  write_batch_end = write_batch_base + records * static_cast<std::size_t>(blocking_factor);
  write_batch_owner = getpid();
  record_start = current_block = write_batch_base;
  record_end = record_start + blocking_factor;
  fatal_flush_hook = write_batch_rescue;
}

void stop_write_batch() {
  if (!write_batch_base) return;
  // The complete records go out; the one in progress moves to the single
  // record buffer, where filling it continues.
  std::size_t used = static_cast<std::size_t>(current_block - record_start);
  block *partial = record_start;
  write_batch_out();
  block *single = record_buffer_aligned[record_index];
  if (single) {
    std::memcpy(block_bytes(single), block_bytes(partial), record_size);
    record_start = single;
    current_block = single + used;
    record_end = single + blocking_factor;
  } else {
    record_start = current_block = record_end = nullptr;
  }
  drop_write_batch();
}

bool write_batch_active() { return write_batch_base != nullptr; }

// ---- Block access -----------------------------------------------------------

void init_buffer() {
  if (!record_buffer_aligned[record_index]) {
    page_aligned_buffer b = page_aligned_alloc(record_size);
    // A record written before it was filled (a writer that stops early)
    // must not carry stale heap bytes into the archive. A buffer only read
    // into is never written out: leaving it untouched keeps a huge record
    // size from costing memory beyond the bytes the archive brings.
    if (access_mode != ACCESS_MODE_READ) std::memset(b.data, 0, record_size);
    record_buffer[record_index] = std::move(b.storage);
    record_buffer_aligned[record_index] = reinterpret_cast<block *>(b.data);
  }
  current_block = record_start = record_buffer_aligned[record_index];
  record_end = record_start + blocking_factor;
}

block *find_next_block() {
  if (current_block == record_end) {
    if (hit_eof) return nullptr;
    flush_archive();
    if (current_block == record_end) {
      hit_eof = true;
      return nullptr;
    }
  }
  return current_block;
}

// The end of the blocks a caller may fill or consume in one go: the current
// record, or, when records are batched in memory, every record after it up
// to the end of the batch (writing) or of the whole blocks read (reading),
// so that member data moves with one system call per batch.
static block *spanned_records_end() {
  if (write_batch_base) return write_batch_end;
  if (read_ahead_base && read_ahead_limit && access_mode == ACCESS_MODE_READ &&
      record_start >= read_ahead_base && block_bytes(record_start) < read_ahead_limit) {
    std::size_t whole = static_cast<std::size_t>(read_ahead_limit - block_bytes(read_ahead_base)) /
                        BLOCKSIZE;
    block *end = read_ahead_base + whole;
    return end > record_end ? end : record_end;
  }
  return record_end;
}

void set_next_block_after(block *blk) {
  // blk may point anywhere inside its block.
  while (blk >= current_block) current_block++;
  if (current_block > record_end) {
    // Callers only ever pass blocks of the current record, or, when
    // writing a batch or reading ahead, of the records after it up to the
    // end of the batch or of the records read.
    if (current_block > spanned_records_end()) std::abort();
    // Finish each record filled on the way; the last one stays current
    // until the next block is asked for, as when filled by itself.
    block *target = current_block;
    while (target > record_end) {
      current_block = record_end;
      flush_archive();
    }
    current_block = target;
  }
}

std::size_t available_space_after(block *blk) {
  return static_cast<std::size_t>(block_bytes(spanned_records_end()) - block_bytes(blk));
}

off_t current_block_ordinal() { return record_start_block + (current_block - record_start); }

void reset_eof() {
  if (hit_eof) {
    hit_eof = false;
    current_block = record_start;
    record_end = record_start + blocking_factor;
    access_mode = ACCESS_MODE_WRITE;
  }
}

// ---- Record transfer ----------------------------------------------------------

void flush_archive() {
  std::size_t buffer_level =
      static_cast<std::size_t>(block_bytes(current_block) - block_bytes(record_start));
  record_start_block += record_end - record_start;
  current_block = record_start;
  record_end = record_start + blocking_factor;

  if (access_mode == ACCESS_MODE_READ && time_to_start_writing) {
    access_mode = ACCESS_MODE_WRITE;
    time_to_start_writing = false;
    backspace_output();
    // Appending to the last volume of a set: the tape length counts what
    // the volume held before.
    if (tape_length_option) {
      off_t here = decklseek(archive, 0, SEEK_CUR);
      if (here > 0) volume_bytes_before = static_cast<double>(here);
    }
  }

  switch (access_mode) {
    case ACCESS_MODE_READ:
      flush_read();
      break;
    case ACCESS_MODE_WRITE:
      flush_write_ptr(buffer_level);
      break;
    default:
      // The buffer never runs in update mode.
      std::abort();
  }
}

void flush_read() { flush_read_ptr(); }
void flush_write() { flush_write_ptr(record_size); }

std::size_t sys_write_archive_buffer() {
  return deckwrite(archive, block_bytes(record_start), record_size);
}

// Deletion from standard input to standard output: pass on the record read
// before, once it has been dealt with, as long as it came (the last record
// of the input may be shorter).
static void copy_record_to_stdout() {
  if (write_archive_to_stdout && record_start_block != 0) {
    std::size_t status = deckwrite(STDOUT_FILENO, block_bytes(record_start), record_bytes_read);
    if (status != record_bytes_read) archive_write_error(static_cast<ssize_t>(status));
  }
}

// A read of a pipe, a FIFO or a device may block for long: listing lines
// written before it must not wait for it. The remote client cannot be
// polled; its reads only check the age of the lines.
static void listing_before_archive_read() {
  if (deck_is_remote_fd(archive))
    listing_tick();
  else
    listing_before_read(archive);
}

// The --progress line counts at record transfers and seeks, never per
// block: bytes read so far against the archive's size when that is known,
// or bytes written.
volatile std::sig_atomic_t total_stats_requested = 0;

static void note_progress() {
  // A signal that asks to end is dealt with between records.
  interrupt_poll();
  if (total_stats_requested) {
    total_stats_requested = 0;
    compute_duration();
    print_total_stats();
  }
  if (!progress_running || !progress_due()) return;
  progress_draw(progress_done(), access_mode == ACCESS_MODE_WRITE ? progress_estimate()
                                                                  : progress_total);
}

std::uintmax_t progress_done() {
  if (access_mode == ACCESS_MODE_WRITE)
    return static_cast<std::uintmax_t>(prev_written + bytes_written);
  if (progress_reader >= 0) {
    off_t at = lseek(progress_reader, 0, SEEK_CUR);
    return at > 0 ? static_cast<std::uintmax_t>(at) : 0;
  }
  return static_cast<std::uintmax_t>(records_read) * record_size;
}

// Read the next record. Only the multi-volume aware flush may switch to
// the next volume when the medium ends.
static void flush_read_record(bool volume_aware) {
  checkpoint_run(false);
  note_progress();
  read_error_count = 0;
  copy_record_to_stdout();
  if (volume_aware) multi_volume_sync();
  if (read_ahead_active()) {
    listing_tick();
    read_ahead_next();
    if (!(volume_aware && multi_volume_option && record_end == record_start)) return;
    // The volume has ended. Its successor's first record is read by
    // itself into the record buffer; read-ahead resumes after it.
    records_read--;
    read_ahead_limit = nullptr;
    init_buffer();
    while (!try_new_volume()) {
    }
    if (current_block == record_end) flush_archive();
    return;
  }
  std::size_t status;
  for (;;) {
    listing_before_archive_read();
    status = deckread(archive, block_bytes(record_start), record_size);
    if (status == record_size) {
      record_bytes_read = status;
      records_read++;
      return;
    }
    // The archive ending here may be the signal's doing (a terminal's
    // Ctrl-C also ends the decompressor): that ends the run, not a report.
    interrupt_poll();
    if (volume_aware && multi_volume_option &&
        (status == 0 || (status == SAFE_READ_ERROR && errno == ENOSPC))) {
      while (!try_new_volume()) {
      }
      // The volume headers may have used up the new volume's first record.
      if (current_block == record_end) flush_archive();
      return;
    }
    if (status == SAFE_READ_ERROR) {
      archive_read_error();
      continue;
    }
    break;
  }
  short_read(status);
}

void simple_flush_read() { flush_read_record(false); }

static void zyn_flush_read_1() { flush_read_record(true); }

void zyn_flush_read() {
  // The volume switch reads through the buffer: keep it from recursing.
  flush_read_ptr = simple_flush_read;
  zyn_flush_read_1();
  flush_read_ptr = zyn_flush_read;
}

void short_read(std::size_t status) {
  std::size_t left = record_size - status;
  char *more = block_bytes(record_start) + status;

  if (left && left % BLOCKSIZE == 0 && verbose_option && record_start_block == 0 && status != 0 &&
      archive_is_dev()) {
    unsigned long rsize = status / BLOCKSIZE;
    warn_msg(0, rsize == 1 ? "Record size = %lu block" : "Record size = %lu blocks", rsize);
  }

  while (left % BLOCKSIZE != 0 || (left && status && read_full_records)) {
    if (status) {
      listing_before_archive_read();
      while ((status = deckread(archive, more, left)) == SAFE_READ_ERROR) archive_read_error();
    }
    if (status == 0) break;
    if (!read_full_records) {
      unsigned long rest = record_size - left;
      fatal_msg(0,
                rest == 1 ? "Unaligned block (%lu byte) in archive"
                          : "Unaligned block (%lu bytes) in archive",
                rest);
    }
    left -= status;
    more += status;
  }

  record_bytes_read = record_size - left;
  record_end = record_start + (record_size - left) / BLOCKSIZE;
  records_read++;
}

// Write one record, unless the volume is full or the archive is the null
// device.
static std::size_t flush_write_1() {
  listing_tick();
  checkpoint_run(true);
  note_progress();
  if (tape_length_option && tape_length_option <= volume_bytes_before + bytes_written) {
    errno = ENOSPC;
    return 0;
  }
  if (dev_null_output) return record_size;
  return sys_write_archive_buffer();
}

void simple_flush_write(std::size_t) {
  if (write_batch_base) {
    listing_tick();
    checkpoint_run(true);
    note_progress();
    write_batch_next();
    return;
  }
  std::size_t status = flush_write_1();
  if (status != record_size) archive_write_error(static_cast<ssize_t>(status));
  records_written++;
  bytes_written += static_cast<double>(status);
}

static void zyn_flush_write_1(std::size_t level) {
  // Batching never runs with multiple volumes.
  if (write_batch_base) {
    simple_flush_write(level);
    return;
  }
  std::size_t status = flush_write_1();
  if (status == record_size || multi_volume_option) {
    if (status) records_written++;
    bytes_written += static_cast<double>(status);
  } else {
    archive_write_error(static_cast<ssize_t>(status));
  }
  if (status == record_size) {
    multi_volume_sync();
    return;
  }
  if (status % BLOCKSIZE) {
    error_msg(0, "write did not end on a block boundary");
    archive_write_error(static_cast<ssize_t>(status));
  }
  zyn_flush_write_next_volume(level, status);
}

void zyn_flush_write(std::size_t level) {
  flush_write_ptr = simple_flush_write;
  zyn_flush_write_1(level);
  flush_write_ptr = zyn_flush_write;
}

void backspace_output() {
  struct mtop operation;
  operation.mt_op = MTBSR;
  operation.mt_count = 1;
  if (deckioctl(archive, MTIOCTOP, &operation) >= 0) return;
  if (errno == EIO && deckioctl(archive, MTIOCTOP, &operation) >= 0) return;

  // Not a tape: step back over the record just read. Its real length
  // counts, not record_size: the old archive may end in a shorter record,
  // and stepping back a full record would overwrite members before it.
  off_t position = decklseek(archive, 0, SEEK_CUR);
  off_t back = static_cast<off_t>(record_bytes_read);
  off_t target = position - back < 0 ? 0 : position - back;
  if (position < 0 || decklseek(archive, target, SEEK_SET) != target) {
    warn_msg(0, "Cannot backspace archive file; it may be unreadable without -i");
    // The old end-of-archive blocks written again must read as zeros.
    if (output_start && output_start > record_start)
      std::memset(block_bytes(record_start), 0,
                  static_cast<std::size_t>(block_bytes(output_start) - block_bytes(record_start)));
  }
}

off_t seek_archive(off_t size) {
  off_t start = current_block_ordinal();
  off_t bufsize = static_cast<off_t>(blocking_factor - (current_block - record_start)) * BLOCKSIZE;
  if (size <= bufsize) return 0;
  off_t rs = static_cast<off_t>(record_size);
  off_t nrec = (size - bufsize) / rs;
  if (nrec == 0) return 0;
  off_t skip = nrec * rs;

  // With read-ahead the file offset is past the records buffered; the
  // archive continues where the current record ends.
  bool ahead = read_ahead_active();
  off_t here = ahead ? (record_start_block + (record_end - record_start)) *
                           static_cast<off_t>(BLOCKSIZE)
                     : 0;

  // Never seek past the end of a regular file: the reader must still find
  // the archive truncated there.
  if (!deck_is_remote_fd(archive) && S_ISREG(archive_stat.st_mode)) {
    if (!ahead) here = decklseek(archive, 0, SEEK_CUR);
    if (here < 0) return here;
    // Both are at most the largest off_t: compare without adding them.
    if (skip > archive_stat.st_size - here) {
      struct stat st;
      if (fstat(archive, &st) == 0) archive_stat.st_size = st.st_size;
      off_t room = archive_stat.st_size - here;
      if (room < skip) skip = room < 0 ? 0 : room / rs * rs;
      if (skip == 0) return 0;
    }
  }

  // Reading ahead implies a regular file, so here + skip is within its
  // size by now and cannot overflow.
  off_t offset = ahead ? decklseek(archive, here + skip, SEEK_SET) : decklseek(archive, skip, SEEK_CUR);
  if (offset < 0) return offset;
  // Whatever was read ahead lies before the new offset now.
  read_ahead_limit = nullptr;
  if (offset % rs) fatal_msg(0, "decklseek not stopped at a record boundary");

  off_t blocks = offset / static_cast<off_t>(BLOCKSIZE) - start;
  records_read += blocks / blocking_factor;
  record_start_block = offset / static_cast<off_t>(BLOCKSIZE) - blocking_factor;
  current_block = record_end;
  note_progress();
  return blocks;
}

int sys_truncate(int fd) {
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  return ftruncate(fd, pos);
}

// ---- Statistics -----------------------------------------------------------------

void set_start_time() {
  clock_gettime(CLOCK_REALTIME, &start_time);
  volume_start_time = start_time;
  last_stat_time = start_time;
}

void set_volume_start_time() {
  clock_gettime(CLOCK_REALTIME, &volume_start_time);
  last_stat_time = volume_start_time;
}

void compute_duration() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  duration += (now.tv_sec - last_stat_time.tv_sec) +
              (now.tv_nsec - last_stat_time.tv_nsec) / 1000000000.0;
  clock_gettime(CLOCK_REALTIME, &last_stat_time);
}

static void print_stats(FILE *fp, const char *text, double numbytes) {
  std::string rate = "?";
  if (duration > 0) {
    double r = numbytes / duration;
    if (r < 18446744073709551616.0) rate = human_readable(r);
  }
  std::fprintf(fp, "%s: %.0f (%s, %s/s)\n", text, numbytes, human_readable(numbytes).c_str(),
               rate.c_str());
}

void print_total_stats() {
  // On a signal the progress line may be drawn.
  progress_clear();
  double written = prev_written + bytes_written;
  double read = static_cast<double>(records_read) * static_cast<double>(record_size);
  switch (subcommand_option) {
    case SUBCOMMAND_CREATE:
    case SUBCOMMAND_CAT:
    case SUBCOMMAND_UPDATE:
    case SUBCOMMAND_APPEND:
      print_stats(stderr, "Total bytes written", written);
      break;
    case SUBCOMMAND_DELETE: {
      print_stats(stderr, "Total bytes read", read);
      print_stats(stderr, "Total bytes written", written);
      double deleted =
          static_cast<double>(records_read - records_skipped) * static_cast<double>(record_size) -
          written;
      std::fprintf(stderr, "Total bytes deleted: %ju\n",
                   static_cast<std::uintmax_t>(deleted < 0 ? 0 : deleted));
      break;
    }
    case SUBCOMMAND_DIFF:
    case SUBCOMMAND_EXTRACT:
    case SUBCOMMAND_LIST:
      print_stats(stderr, "Total bytes read", read);
      break;
    default:
      // --test-label moves no member data: nothing to report.
      break;
  }
}

// ---- Errors -----------------------------------------------------------------------

void archive_read_error() {
  read_error(archive_name());
  if (record_start_block == 0) fatal_msg(0, "At beginning of tape, quitting now");
  if (read_error_count++ > 10) fatal_msg(0, "Too many errors, quitting");
}

void archive_write_error(ssize_t status) {
  if (archive == STDOUT_FILENO && errno == EPIPE) end_by_sigpipe();
  if (totals_option) {
    int e = errno;
    print_total_stats();
    errno = e;
  }
  write_fatal_details(archive_name(), status < 0 ? 0 : static_cast<std::size_t>(status),
                      record_size);
}

void clear_read_error_count() { read_error_count = 0; }

void reset_archive_io_state() {
  stop_read_ahead();
  drop_write_batch();
  // The standard descriptors stay open: they were the archive, not opened for it.
  if (archive > STDERR_FILENO && !deck_is_remote_fd(archive)) close(archive);
  archive = -1;
  for (int i = 0; i < 2; i++) {
    record_buffer[i].reset();
    record_buffer_aligned[i] = nullptr;
  }
  record_index = 0;
  record_start = record_end = current_block = output_start = nullptr;
  record_start_block = records_read = records_written = records_skipped = 0;
  bytes_written = prev_written = 0;
  access_mode = ACCESS_MODE_READ;
  hit_eof = read_full_records = time_to_start_writing = false;
  write_archive_to_stdout = dev_null_output = false;
  read_error_count = 0;
  record_bytes_read = 0;
  flush_read_ptr = simple_flush_read;
  flush_write_ptr = simple_flush_write;
  save_name.clear();
}

bool archive_is_dev() {
  if (deck_is_remote_fd(archive)) return false;
  struct stat st;
  if (fstat(archive, &st) != 0) {
    stat_diag(archive_name());
    return false;
  }
  return S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
}

// ---- Multi-volume bookkeeping ---------------------------------------------------

void mv_begin(tar_stat *st) {
  if (multi_volume_option) {
    save_name = st->stored_name;
    save_sizeleft = save_totsize = st->stat.st_size;
    // Append and update write their first members into the last record
    // read, before the buffer has turned to writing.
    if (access_mode == ACCESS_MODE_WRITE || time_to_start_writing)
      mv_note_member(save_name, save_totsize);
  }
}

void mv_size_left(off_t size) { save_sizeleft = size; }
void mv_total_size(off_t size) {
  save_totsize = size;
  if (multi_volume_option && (access_mode == ACCESS_MODE_WRITE || time_to_start_writing))
    mv_note_total_size(size);
}

void mv_end() {
  if (multi_volume_option) save_name.clear();
}

// ---- Member data moved by the kernel ----------------------------------------------
//
// Large members pass between a regular file and a pipe without being
// copied through the record buffer: splice hands the pipe references to
// the file's pages. Only whole records are moved so, between record
// boundaries, exactly the bytes the buffer would have carried; every
// record is still counted, checkpointed and reported as if it had been
// read or written by itself. A pipe that will not take it (a file system
// without splice, a non-blocking reader) gets the same bytes by read and
// write.

namespace {

// Bytes moved per round: the size the pipes are widened to, so that a
// round fits into the pipe and the two sides take turns seldom.
constexpr off_t SPLICE_CHUNK = 1 << 20;

// The rounds in whole records.
off_t splice_chunk_max() {
  const off_t rs = static_cast<off_t>(record_size);
  return SPLICE_CHUNK > rs ? SPLICE_CHUNK / rs * rs : rs;
}

// Set when the system refused a splice: the rest of the run copies.
bool archive_splice_refused;
bool file_splice_refused;

// splice into the pipe out, waiting for room in poll rather than in the
// transfer, and looking for a signal at least every POLL_MS: a signal that
// came just before the wait (which a sanitizer runtime, delivering signals
// only at calls it knows to block, makes the rule for splice) then still
// ends it.
constexpr int POLL_MS = 100;

ssize_t splice_into_pipe(int in, off_t *in_off, int out, std::size_t len) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime holds back a signal that arrives during a
  // call it does not intercept, such as splice, and was seen never to hand
  // it over while this waits in poll: there the copy goes by read and
  // write, which it intercepts, and a signal still ends a stalled run.
  (void)in, (void)in_off, (void)out, (void)len;
  errno = ENOSYS;
  return -1;
#endif
  unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  bool room = false;
  for (;;) {
    ssize_t n = splice(in, in_off, out, nullptr, len, flags);
    if (n >= 0 || errno != EAGAIN || !(flags & SPLICE_F_NONBLOCK)) return n;
    // Room was reported and still none taken: what is waited for is not
    // the pipe, and the transfer may block.
    if (room) flags = SPLICE_F_MOVE;
    struct pollfd p = {out, POLLOUT, 0};
    int r;
    while ((r = poll(&p, 1, POLL_MS)) == 0 || (r < 0 && errno == EINTR)) interrupt_poll();
    if (r < 0) return -1;
    room = true;
    interrupt_poll();
  }
}

// The bytes [offset, chunk_end) of the archive file into the pipe; false
// when the copying stopped early, with *error the errno of a failed write
// (0 when the archive file ended early: the reader notices).
bool copy_chunk_to_pipe(int fd, off_t offset, off_t chunk_end, int *error) {
  while (offset < chunk_end) {
    std::size_t want = static_cast<std::size_t>(chunk_end - offset);
    if (!archive_splice_refused) {
      ssize_t n = splice_into_pipe(archive, &offset, fd, want);
      // A signal cuts a transfer short or fails it: it is dealt with here,
      // or the rest could wait for ever on a reader that stopped.
      if (n == 0) return false;
      if (n > 0 || errno == EINTR) {
        interrupt_poll();
        continue;
      }
      if (errno == EPIPE) {
        *error = errno;
        return false;
      }
      archive_splice_refused = true;
    }
    // The record buffer's contents are used up here: it serves as the copy.
    if (want > record_size) want = record_size;
    ssize_t n = pread(archive, block_bytes(record_start), want, offset);
    if (n < 0) {
      if (errno != EINTR) archive_read_error();
      interrupt_poll();
      continue;
    }
    if (n == 0) return false;
    std::size_t got = static_cast<std::size_t>(n);
    if (full_write(fd, block_bytes(record_start), got) != got) {
      *error = errno ? errno : EIO;
      return false;
    }
    offset += n;
  }
  return true;
}

}  // namespace

bool pipe_takes_splice(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK)) return false;
  // A failure leaves the size it had, which only costs speed.
  fcntl(fd, F_SETPIPE_SZ, static_cast<int>(SPLICE_CHUNK));
  return true;
}

off_t splice_archive_records(int fd, off_t size, bool reader_may_stop, int *error) {
  *error = 0;
  if (!seekable_archive || multi_volume_option || deck_is_remote_fd(archive) ||
      !S_ISREG(archive_stat.st_mode))
    return 0;
  const off_t rs = static_cast<off_t>(record_size);
  const off_t chunk_max = splice_chunk_max();
  // Only between records: the rest of the current one goes through the
  // buffer first. A record or two is not worth it.
  if (current_block != record_start + blocking_factor || size < 2 * rs) return 0;
  off_t done = 0;
  bool copying = true;
  // A round at a time, each stepped over as seek_archive steps, so that
  // the counts and the progress line advance as the data moves.
  while (size - done >= rs) {
    off_t here = read_ahead_active()
                     ? (record_start_block + (record_end - record_start)) * off_t{BLOCKSIZE}
                     : decklseek(archive, 0, SEEK_CUR);
    if (here < 0) break;
    off_t blocks = seek_archive(size - done > chunk_max ? chunk_max : size - done);
    if (blocks <= 0) break;
    off_t bytes = blocks * off_t{BLOCKSIZE};
    // Each record's checkpoint runs before the round holding it moves,
    // and, for a reader that may stop, also after it stopped: the records
    // count as read, as they do when they pass through the record buffer.
    for (off_t r = 0; r < bytes; r += rs) checkpoint_run(false);
    if (copying) copying = copy_chunk_to_pipe(fd, here, here + bytes, error);
    done += bytes;
    if (*error && !reader_may_stop) break;
  }
  return done;
}

namespace {

bool archive_is_splice_pipe() {
  if (archive_pipe_state < 0)
    archive_pipe_state = !deck_is_remote_fd(archive) && pipe_takes_splice(archive);
  return archive_pipe_state == 1;
}

// Up to want bytes of fd (from its offset) into the archive pipe: the
// bytes moved, 0 at the end of the file, -1 on a failed read (errno set)
// and -2 on a failed write (errno set).
ssize_t move_file_bytes(int fd, std::size_t want) {
  for (;;) {
    if (!file_splice_refused) {
      ssize_t n = splice_into_pipe(fd, nullptr, archive, want);
      if (n >= 0) return n;
      if (errno == EINTR) {
        interrupt_poll();
        continue;
      }
      if (errno == EPIPE) return -2;
      // Neither side can tell what the other did: copy, which can.
      file_splice_refused = true;
    }
    // The current record is empty: it serves as the copy.
    if (want > record_size) want = record_size;
    ssize_t n = read(fd, block_bytes(record_start), want);
    if (n < 0) {
      if (errno != EINTR) return -1;
      interrupt_poll();
      continue;
    }
    std::size_t got = static_cast<std::size_t>(n);
    if (full_write(archive, block_bytes(record_start), got) != got) {
      if (!errno) errno = EIO;
      return -2;
    }
    return n;
  }
}

// The pipe holds references to the file's pages until the reader takes
// them, not copies: a change made to the file until then would still reach
// the archive, after the status taken once the data is read found the file
// unchanged. Return only once the reader has taken every byte in the pipe,
// so that status stands for all the data, as it does for a copy. A reader
// that is gone takes nothing more: the next write reports it.
void wait_until_taken(int pipe_fd) {
  long pause_ns = 10000;
  for (;;) {
    int queued = 0;
    if (ioctl(pipe_fd, FIONREAD, &queued) != 0 || queued <= 0) return;
    struct pollfd reader = {pipe_fd, POLLOUT, 0};
    if (poll(&reader, 1, 0) > 0 && (reader.revents & POLLERR)) return;
    interrupt_poll();
    struct timespec pause = {0, pause_ns};
    nanosleep(&pause, nullptr);
    if (pause_ns < 1000000) pause_ns *= 2;
  }
}

// Records that went into the pipe whole: finished as the buffer finishes
// each record it writes, and counted.
void finish_spliced_records(off_t records) {
  for (off_t r = 0; r < records; r++) {
    listing_tick();
    checkpoint_run(true);
    note_progress();
  }
  records_written += records;
  bytes_written += static_cast<double>(records) * static_cast<double>(record_size);
  record_start_block += records * blocking_factor;
}

}  // namespace

off_t splice_file_records(int fd, off_t size, off_t *got) {
  *got = 0;
  const off_t rs = static_cast<off_t>(record_size);
  if (access_mode != ACCESS_MODE_WRITE || multi_volume_option || tape_length_option ||
      dev_null_output || verify_option || size < 2 * rs)
    return 0;
  // The pipe holds references to the file's pages, not copies: a command
  // run at a checkpoint to change the file would change what the reader
  // still has to take from the pipe.
  if (checkpoint_runs_commands()) return 0;
  // Only into an empty record, the ones before it already complete.
  if (find_next_block() != record_start || !archive_is_splice_pipe()) return 0;
  if (write_batch_base) {
    // What is batched goes out first, in order; the empty record moves
    // to the start of the batch.
    write_batch_out();
    record_start = current_block = write_batch_base;
    record_end = record_start + blocking_factor;
  }
  const off_t chunk_max = splice_chunk_max();
  const off_t want = size / rs * rs;
  off_t moved = 0;     // bytes of file data in the pipe
  off_t finished = 0;  // records finished and counted
  while (moved < want) {
    off_t chunk = want - moved > chunk_max ? chunk_max : want - moved;
    // A round ends where checkpoint actions fall due, so that they find
    // the file read exactly as far as record by record.
    if (unsigned due = checkpoint_records_until_due(); due && due < chunk / rs)
      chunk = static_cast<off_t>(due) * rs;
    off_t end = moved + chunk;
    while (moved < end) {
      ssize_t n = move_file_bytes(fd, static_cast<std::size_t>(end - moved));
      if (n > 0) {
        moved += n;
        // A transfer a signal cut short: the rest could wait for ever.
        interrupt_poll();
        continue;
      }
      off_t partial = moved % rs;
      if (n == -2) {
        int e = errno;
        finish_spliced_records(moved / rs - finished);
        errno = e;
        archive_write_error(static_cast<ssize_t>(partial));
      }
      // A file that cannot be read from the start is left to the caller,
      // which reads it and reports as always. One that ends early, or
      // fails later (as a short read does), shrank: its last record is
      // completed with zeros, as the buffer would have held them.
      if (moved == 0) return 0;
      if (partial) {
        std::size_t pad = static_cast<std::size_t>(rs - partial);
        std::memset(block_bytes(record_start), 0, pad);
        if (full_write(archive, block_bytes(record_start), pad) != pad) {
          int e = errno;
          finish_spliced_records(moved / rs - finished);
          errno = e;
          archive_write_error(static_cast<ssize_t>(partial));
        }
      }
      *got = moved;
      off_t done = (moved + rs - 1) / rs;
      finish_spliced_records(done - finished);
      wait_until_taken(archive);
      return done * rs;
    }
    finish_spliced_records(moved / rs - finished);
    finished = moved / rs;
  }
  wait_until_taken(archive);
  *got = moved;
  return moved;
}
