// Record buffer and archive open/close (placeholder bodies; being built).
#include "src/io/buffer.h"

#include <cstdlib>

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
int access_mode;
bool hit_eof;
bool read_full_records;
int read_error_count;
bool time_to_start_writing;
block *output_start;
bool write_archive_to_stdout;
bool dev_null_output;
void (*flush_read_ptr)() = simple_flush_read;
void (*flush_write_ptr)(std::size_t) = simple_flush_write;
struct timespec start_time;
struct timespec volume_start_time;
struct timespec last_stat_time;
double duration;
std::string save_name;
off_t save_totsize;
off_t save_sizeleft;
int archive = -1;
struct stat archive_stat;
dev_t ar_dev;
ino_t ar_ino;
bool seekable_archive;
pid_t child_pid;

block *find_next_block() { return nullptr; }
void set_next_block_after(block *) {}
std::size_t available_space_after(block *) { return 0; }
off_t current_block_ordinal() { return 0; }
void reset_eof() {}
void init_buffer() {}
void flush_archive() {}
void flush_read() {}
void flush_write() {}
void simple_flush_read() {}
void simple_flush_write(std::size_t) {}
void zyn_flush_read() {}
void zyn_flush_write(std::size_t) {}
std::size_t sys_write_archive_buffer() { return 0; }
void backspace_output() {}
off_t seek_archive(off_t) { return 0; }
int sys_truncate(int) { return -1; }
void set_volume_start_time() {}
void archive_read_error() {}
void archive_write_error(ssize_t) { std::abort(); }
void short_read(std::size_t) {}
void clear_read_error_count() { read_error_count = 0; }
bool archive_is_dev() { return false; }
void mv_begin(tar_stat *) {}
void mv_size_left(off_t size) { save_sizeleft = size; }
void mv_total_size(off_t size) { save_totsize = size; }
void mv_end() {}
const char *archive_name() { return ""; }
void open_archive(int) {}
void close_archive() {}
compress_type check_compressed_archive(bool *) { return ct_none; }
int open_compressed_archive() { return -1; }
void guess_seekable_archive() {}
bool sys_get_archive_stat() { return false; }
void sys_save_archive_dev_ino() {}
bool sys_file_is_archive(const struct stat *) { return false; }
void sys_detect_dev_null_output() {}
