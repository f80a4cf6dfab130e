// The record buffer between the operations and the archive medium, and the
// opening and closing of archives (with compression detection).
//
// Every block of the archive passes through here. Readers and writers work
// in place: find_next_block hands out the next 512-byte block of the
// current record, the caller fills or consumes it (as many blocks as
// available_space_after allows) and marks them used with
// set_next_block_after; a whole record is read or written with one system
// call whenever the current one is used up. A block pointer stays valid
// only until the next record transfer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "src/core/tar.h"

// Access modes of open_archive. The buffer itself only ever runs in read or
// write mode: update is stored as read at open.
constexpr int ACCESS_MODE_READ = 0;
constexpr int ACCESS_MODE_WRITE = 1;
constexpr int ACCESS_MODE_UPDATE = 2;

// ---- The buffer -----------------------------------------------------------

extern std::unique_ptr<char[]> record_buffer[2];  // as allocated
extern block *record_buffer_aligned[2];           // page aligned
extern int record_index;                          // active buffer, 0 or 1
extern block *record_start;    // first block of the active buffer
extern block *record_end;      // one past the last valid block of the record
extern block *current_block;   // next block to hand out or consume
extern off_t record_start_block;  // archive block number of record_start

extern off_t records_read;     // records read from the medium
extern off_t records_written;  // records written to the medium
extern off_t records_skipped;  // set by deletion, for --totals only
extern double bytes_written;   // to the current volume
extern double prev_written;    // to earlier volumes
extern double volume_bytes_before;  // on the volume before appending began

extern int access_mode;        // ACCESS_MODE_READ or ACCESS_MODE_WRITE
extern bool hit_eof;           // a read found the end of the medium
extern bool read_full_records; // complete short reads (-B, pipes, filters)
extern int read_error_count;   // read errors during the current record
extern bool time_to_start_writing;  // append/update: turn round at next flush
extern block *output_start;    // where writing starts in the last record read
extern bool write_archive_to_stdout;  // delete from stdin to stdout
extern bool dev_null_output;   // writes are counted, not performed
// Bytes the last record read actually brought, a dropped trailing fragment
// included (compression detection looks at them even when no whole block
// came; turning round from reading to writing backs up by this much).
extern std::size_t record_bytes_read;
// The size of an archive read from a local regular file, for the
// --progress line; 0 when it is not known.
extern std::uintmax_t progress_total;
// A descriptor sharing the offset of the local file a decompressor's
// feeder reads: how far it got is the progress against progress_total,
// the file's size (-1: none).
extern int progress_reader;
// The bytes done for the --progress line: written, or read of the archive.
std::uintmax_t progress_done();

extern void (*flush_read_ptr)();
extern void (*flush_write_ptr)(std::size_t level);

extern struct timespec start_time;
extern struct timespec volume_start_time;
extern struct timespec last_stat_time;
extern double duration;        // seconds spent on archive I/O

// The next block of the current record, reading or writing a record when
// the current one is used up. Null (with hit_eof set) when a read brought
// no block; never null when writing.
block *find_next_block();
// Mark every block up to and including blk as used.
void set_next_block_after(block *blk);
// Bytes from blk to the end of the current record.
std::size_t available_space_after(block *blk);
// Archive block number of the next block.
off_t current_block_ordinal();
// After the end of the medium was hit: empty the buffer and turn to writing.
void reset_eof();

// Allocate the active buffer on first use and make it empty.
void init_buffer();

void flush_archive();
void flush_read();
void flush_write();
void simple_flush_read();
void simple_flush_write(std::size_t level);
void zyn_flush_read();
void zyn_flush_write(std::size_t level);

// Read several records per system call from a plain local regular file or
// from the pipe of a decompressing program (open_archive decides); records
// are still handed out one at a time, in place. Stopped by close_archive
// and whenever records must be read singly.
void start_read_ahead(bool from_pipe = false);
void stop_read_ahead();
bool read_ahead_active();

// Write several records per system call to a plain local regular file
// (open_archive decides). Records are still filled in place one at a time
// as far as the callers can tell, except that available_space_after reaches
// to the end of the batch, so a writer may fill several records at once;
// every record is finished (checkpoint, block numbers) as it completes and
// the complete ones go out together when the batch is full, at close, or
// before a fatal end. The archive bytes are those of the one-record path.
// Stopping writes out the complete records and keeps the current one.
void start_write_batch();
void stop_write_batch();
// Forget a batch without writing it (an archive never closed).
void drop_write_batch();
bool write_batch_active();

// Write the whole active record through deckwrite; returns the count.
std::size_t sys_write_archive_buffer();
// Back the medium up by one record (append/update turning round).
void backspace_output();

// Skip size bytes of member data by seeking. Returns the blocks skipped
// beyond the current record, 0 when nothing was skipped (read instead), or
// a negative value when the seek failed (read instead). On a regular file
// the seek never goes past the archive's end: what lies beyond is left to
// be read, so a truncated archive is still noticed as an unexpected end;
// in that case more than one record of the member may remain to be read.
off_t seek_archive(off_t size);
// Member data moved between a regular file and a pipe by the kernel
// (splice) instead of through the record buffer, whole records only.
//
// A local pipe that is no non-blocking one: data may be spliced into it.
// The pipe is widened on the way, so that reader and writer take turns
// seldom.
bool pipe_takes_splice(int fd);
// Reading a local regular-file archive, at a record boundary: the whole
// records of the next size bytes of member data go from the archive file
// into the pipe fd, and the buffer steps past them as seek_archive does,
// every record counted and checkpointed as read. Returns the bytes
// consumed, 0 when the data must go through the record buffer instead.
// A write that fails leaves its errno in *error (0 otherwise) and ends the
// copying; when the reader may stop (a command), the rest of the records
// are still stepped over and count as read, else the call returns.
off_t splice_archive_records(int fd, off_t size, bool reader_may_stop, int *error);
// Writing to a local pipe, with an empty current record: the whole records
// of the next size bytes of member data go from fd (read from its offset)
// into the archive, each finished as flush_write finishes a record.
// Returns the bytes of the archive so written (whole records), 0 when
// nothing was done (the data must go through the buffer); *got is the
// bytes of the file among them, fewer when the file ended early (the rest
// of its last record is zeros). A write that fails is fatal, as always.
off_t splice_file_records(int fd, off_t size, off_t *got);
// Truncate a local file at its current offset.
int sys_truncate(int fd);

// Statistics.
void set_start_time();
void set_volume_start_time();
void compute_duration();
void print_total_stats();
// Set by the --totals=SIGNAL handler, which may do nothing else safely
// (printing allocates and takes stdio's locks, which the interrupted code
// may hold); the totals are printed at the next record read or written.
extern volatile std::sig_atomic_t total_stats_requested;

// Errors.
void archive_read_error();
[[noreturn]] void archive_write_error(ssize_t status);
void short_read(std::size_t status);
void clear_read_error_count();
// Character or block device (a remote archive counts as none).
bool archive_is_dev();

// Multi-volume bookkeeping: record the member whose data is moving now.
extern std::string save_name;   // empty: none
extern off_t save_totsize;
extern off_t save_sizeleft;
void mv_begin(tar_stat *st);
void mv_size_left(off_t size);
void mv_total_size(off_t size);
void mv_end();

// The buffer and its counters as at program start, the archive descriptor
// closed (a run ended by exit_jump_hook leaves them behind).
void reset_archive_io_state();

// ---- Opening and closing ----------------------------------------------------

extern int archive;             // descriptor; >= REMOTE_FD_BIAS when remote
extern struct stat archive_stat;  // fstat of a local archive at open
extern dev_t ar_dev;            // 0 when the archive is no local regular file
extern ino_t ar_ino;
extern bool seekable_archive;
extern pid_t child_pid;         // the filter child, 0 if none

// Compression kinds found by check_compressed_archive: rows of the magic
// table.
enum compress_type {
  ct_tar = 0,     // plain tar archive
  ct_none = 1,    // unrecognised
  ct_compress,
  ct_gzip,
  ct_bzip2,
  ct_lzip,
  ct_lzma,
  ct_lzop,
  ct_xz,
  ct_zstd,
  ct_lz4,
};

// The name of the current volume.
const char *archive_name();

void open_archive(int mode);
// Called once, after the first archive of the run is open (the driver
// confines the run there); null: nothing is.
extern void (*archive_opened_hook)();
void close_archive();

// --sync: note the directory of the archive (or volume) about to be opened
// for writing by name, relative to at, so that it can be synced with it;
// sync_volume_written syncs the file written and that directory, and says
// whether it was done (only a local regular file is).
void sync_remember_archive(int at, const char *name);
bool sync_volume_written();
compress_type check_compressed_archive(bool *pshort);
int open_compressed_archive();
void guess_seekable_archive();
bool sys_get_archive_stat();
void sys_save_archive_dev_ino();
bool sys_file_is_archive(const struct stat *st);
// Whether the archive is a local file whose identity is known (the file a
// compression program reads counts).
bool sys_archive_has_identity();
void sys_detect_dev_null_output();
// Forget the compression program the last archive's first bytes chose.
void reset_compression_detection();
