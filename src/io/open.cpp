// Opening and closing the archive: where its records come from or go to,
// recognising compressed archives by their first bytes or their suffix,
// seekability, the null device and the archive's own identity.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/interrupt.h"
#include "lib/misc.h"
#include "lib/progress.h"
#include "src/core/backup.h"
#include "src/core/numbers.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/io/checkpoint.h"
#include "src/io/compress.h"
#include "src/io/volume.h"

int archive = -1;
struct stat archive_stat;
dev_t ar_dev;
ino_t ar_ino;
bool seekable_archive;
pid_t child_pid;

namespace {

// --sync: the archive just written, a local regular file (also one written
// by a compressor, or standard output redirected to a file), reaches the
// disk, with the directory entry of a new one, before success is reported.
// The descriptor is synced before it is closed; a file a compressor wrote
// is opened again by name once the compressor is done. Returns whether it
// is done (nothing to do counts as done).
bool sync_archive_fd(int fd, const char *name) {
  struct stat st;
  if (deck_is_remote_fd(fd) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (fsync(fd) == 0) return true;
  call_arg_error("fsync", name);
  return false;
}

// The directory of the archive being written, opened with it: -C moves the
// process before the end, and later volumes are named relative to the
// directory the first one was opened in.
int sync_dir_fd = -1;
std::string sync_dir_name;
std::string sync_base_name;

void sync_archive_directory() {
  if (sync_dir_fd < 0 || (fsync(sync_dir_fd) != 0 && errno != EINVAL))
    call_arg_error("fsync", sync_dir_name.c_str());
}

void sync_filtered_archive(const char *name) {
  // The compressor wrote to standard output itself.
  if (std::strcmp(name, "-") == 0) {
    sync_archive_fd(STDOUT_FILENO, name);
    return;
  }
  struct stat st;
  if (deck_is_remote(name, force_local_option) || sync_dir_fd < 0 ||
      fstatat(sync_dir_fd, sync_base_name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
    return;
  int fd = openat(sync_dir_fd, sync_base_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    call_arg_error("fsync", name);
    return;
  }
  bool ok = sync_archive_fd(fd, name);
  close(fd);
  if (ok) sync_archive_directory();
}

struct zip_magic {
  compress_type type;
  std::size_t length;
  const char *magic;
  const char *program;
  const char *option;
};

// Indexed by compress_type; the first two rows have nothing to compare.
const zip_magic magic[] = {
    {ct_tar, 0, nullptr, nullptr, nullptr},
    {ct_none, 0, nullptr, nullptr, nullptr},
    {ct_compress, 2, "\037\235", "compress", "-Z"},
    {ct_gzip, 2, "\037\213", "gzip", "-z"},
    {ct_bzip2, 3, "BZh", "bzip2", "-j"},
    {ct_lzip, 4, "LZIP", "lzip", "--lzip"},
    {ct_lzma, 6, "\377LZMA\0", "lzma", "--lzma"},
    {ct_lzop, 4, "\211LZO", "lzop", "--lzop"},
    {ct_xz, 6, "\3757zXZ\0", "xz", "-J"},
    {ct_zstd, 4, "\050\265\057\375", "zstd", "--zstd"},
    {ct_lz4, 4, "\004\042\115\030", "lz4", "--lz4"},
};

// Faster programs of the formats above, tried in this order when the format
// was chosen by option, by -a or by detection (-I runs exactly what it
// names). Each writes the very format the plain program reads, and its
// output is the same whatever the number of cores: pigz splits by size, not
// by thread, but stamps the time of a piped input unless told -n; lbzip2,
// pbzip2 and plzip cut fixed-size blocks; xz cuts blocks of a fixed size
// only in its threaded mode, which -T0 always takes; to stay within half
// the memory it runs fewer threads, which leaves the output alone (only
// where one thread does not fit does it fall back to its single-threaded
// output); zstd gives the same frames at every -T.
// The block sizes of xz and plzip are set well below their defaults (24 and
// 16 MiB at the default level): an archive is read back on as many threads
// as it has blocks, and a hundred megabytes cut in 8 MiB pieces keep a
// dozen cores busy, for about 2% more bytes.
// For reading they use every core. igzip inflates on one thread, but three
// times as fast as gzip or pigz (whose inflating is not parallel either);
// it does not write (its levels are not gzip's). Reading its standard
// input unnamed, it says "for file (null)" in its messages: it is given
// the input's name. pbzip2 does not read: it
// refuses the zero padding that ends a record-blocked archive, which bzip2
// accepts; zstd reads with one thread whatever -T says, so the plain
// program does as well.
const fast_compressor fast_compressors[] = {
    {"gzip", "igzip", {}, {"-d", "-c", "/dev/stdin"}, false, true},
    {"gzip", "pigz", {"-n"}, {"-d"}, true, true},
    {"bzip2", "lbzip2", {}, {"-d"}, true, true},
    {"bzip2", "pbzip2", {}, {}, true, false},
    {"xz", "xz", {"-T0", "--memlimit-compress=50%", "--block-size=8MiB"}, {"-T0", "-d"}, true, true},
    {"lzip", "plzip", {"-B", "8MiB"}, {"-d"}, true, true},
    {"zstd", "zstd", {"-T0"}, {}, true, false},
};

}  // namespace

std::span<const fast_compressor> fast_compressor_table() { return fast_compressors; }

const char *archive_name() {
  if (archive_name_cursor < archive_name_array.size())
    return archive_name_array[archive_name_cursor].c_str();
  return "-";
}

compress_type check_compressed_archive(bool *pshort) {
  record_end = record_start;
  bool saved = read_full_records;
  read_full_records = true;
  bool got_block = find_next_block() != nullptr;
  read_full_records = saved;
  if (pshort) *pshort = !got_block;

  if (got_block && tar_checksum(record_start, true) == HDR_SUCCESS) return ct_tar;

  // A compressed archive smaller than one block brings no whole block, yet
  // its first bytes are in the buffer all the same.
  for (int t = ct_compress; t <= ct_lz4; t++) {
    const zip_magic &m = magic[t];
    if (record_bytes_read >= m.length && std::memcmp(record_start->buffer, m.magic, m.length) == 0)
      return m.type;
  }
  return ct_none;
}

// Look at the first record of the archive just opened for reading and,
// when it is compressed (by its first bytes, or by the name's suffix when
// they tell nothing), make the program that reads it the filter. True
// when a filter is to be started; otherwise the record stays in the
// buffer as the archive's first.
static bool detect_compression(const char *name) {
  bool shortfile;
  // The record read to look at the first bytes counts as a checkpoint
  // only if it is the archive's; a decompressor reads it again.
  checkpoint_hold();
  compress_type type = check_compressed_archive(&shortfile);
  switch (type) {
    case ct_tar:
      break;
    case ct_none:
      // A compressed archive too small to fill one block, of a format
      // without a magic number (raw lzma), is still known by its suffix;
      // the decompressor then judges the data.
      if (std::strcmp(name, "-") != 0) set_comression_program_by_suffix(name, nullptr);
      break;
    default:
      use_compress_program_option = magic[type].program;
      break;
  }
  if (use_compress_program_option) {
    checkpoint_release(false);
    return true;
  }
  checkpoint_release(true);
  if (shortfile) error_msg(0, "This does not look like a tar archive");
  return false;
}

// The progress line will be drawn (progress_begin decides the same way).
static bool progress_wanted() {
  return progress_option == PROGRESS_ALWAYS ||
         (progress_option == PROGRESS_TTY && isatty(STDERR_FILENO));
}

// Start the decompressor of the archive named, with fd open on it when
// it is open already (else -1). Usually the program reads a local file
// itself. For the progress line the feeder reads it instead, through a
// descriptor this process shares: the offset then tells how far it got
// whatever the program does with its input (igzip opens it anew), and
// without asking the system about another process, which a confined run
// may not.
static void start_decompressor(int fd) {
  const char *name = archive_name();
  struct stat st;
  bool local = fd >= 0 ? !deck_is_remote_fd(fd)
                       : std::strcmp(name, "-") != 0 && !deck_is_remote(name, force_local_option);
  if (fd >= 0 && !(local && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))) {
    // A FIFO, a device or a remote archive, open already: opened again it
    // may not give the same bytes, so the feeder takes it over.
    child_pid = sys_child_open_for_uncompress_from(fd, nullptr, 0);
    return;
  }
  if (progress_wanted() && local) {
    if (fd < 0 && stat(name, &st) == 0 && S_ISREG(st.st_mode))
      fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && lseek(fd, 0, SEEK_SET) == 0) {
      progress_reader = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      child_pid = sys_child_open_for_uncompress_from(fd, nullptr, 0);
      return;
    }
  }
  if (fd >= 0) close(fd);
  child_pid = sys_child_open_for_uncompress();
}

// Start the decompressor for the archive open on `archive`, whose first
// record was read to recognise it. A local regular file is simply read
// again; anything else (standard input, a FIFO, a device, a remote
// archive) cannot be, so the feeder takes the descriptor over and passes
// on the bytes already read before the rest.
static void start_detected_decompressor(bool is_stdio) {
  struct stat st;
  bool read_again = !is_stdio && !deck_is_remote_fd(archive) && fstat(archive, &st) == 0 &&
                    S_ISREG(st.st_mode);
  hit_eof = false;
  if (read_again) {
    start_decompressor(archive);
  } else {
    child_pid = sys_child_open_for_uncompress_from(archive, record_start->buffer,
                                                   record_bytes_read);
  }
  read_full_records = true;
  records_read = 0;
  record_bytes_read = 0;
  record_end = record_start;
}

int open_compressed_archive() {
  const char *name = archive_name();
  archive = deckopen(name, O_RDONLY, 0666);
  if (archive < 0) return archive;

  if (multi_volume_option) {
    // A multi-volume archive is never probed: it is read as plain tar.
  } else if (use_compress_program_option) {
    hit_eof = false;
    start_decompressor(archive);
    read_full_records = true;
  } else if (detect_compression(name)) {
    start_detected_decompressor(false);
    return archive;
  } else {
    return archive;
  }
  records_read = 0;
  record_bytes_read = 0;
  record_end = record_start;
  return archive;
}

void reset_compression_detection() {
  use_compress_program_option = nullptr;
  child_pid = 0;
  seekable_archive = false;
}

void guess_seekable_archive() {
  if (subcommand_option == SUBCOMMAND_DELETE) {
    // Deletion must read every record it passes.
    seekable_archive = false;
    return;
  }
  if (seek_option != -1) {
    seekable_archive = seek_option != 0;
    return;
  }
  struct stat st;
  seekable_archive = !multi_volume_option && !use_compress_program_option &&
                     !deck_is_remote_fd(archive) && fstat(archive, &st) == 0 &&
                     S_ISREG(st.st_mode);
}

bool sys_get_archive_stat() { return fstat(archive, &archive_stat) == 0; }

void sys_save_archive_dev_ino() {
  if (!deck_is_remote_fd(archive) && S_ISREG(archive_stat.st_mode)) {
    ar_dev = archive_stat.st_dev;
    ar_ino = archive_stat.st_ino;
  } else {
    ar_dev = 0;
  }
}

namespace {
// Reading several volumes named by -f: those still to come are the archive
// too, and a member of the first must not take their place.
std::vector<std::pair<dev_t, ino_t>> named_volumes;
}  // namespace

bool sys_archive_has_identity() { return ar_dev != 0 || !named_volumes.empty(); }

bool sys_file_is_archive(const struct stat *st) {
  if (ar_dev && st->st_dev == ar_dev && st->st_ino == ar_ino) return true;
  for (const auto &v : named_volumes)
    if (st->st_dev == v.first && st->st_ino == v.second) return true;
  return false;
}

void sys_detect_dev_null_output() {
  static const char dev_null[] = "/dev/null";
  struct stat dev_null_stat;
  dev_null_output = std::strcmp(archive_name(), dev_null) == 0 ||
                    (!deck_is_remote_fd(archive) && S_ISCHR(archive_stat.st_mode) &&
                     stat(dev_null, &dev_null_stat) == 0 &&
                     archive_stat.st_dev == dev_null_stat.st_dev &&
                     archive_stat.st_ino == dev_null_stat.st_ino);
}

// Opening for append, update, concatenate or delete: read the first record
// (so that the scan starts with it) and refuse compressed data, which tar
// records written into it would destroy. A compressed archive too small to
// fill a block is known by its first bytes all the same.
static void refuse_compressed_update() {
  compress_type type = check_compressed_archive(nullptr);
  if (type != ct_tar && type != ct_none) fatal_msg(0, "Cannot update compressed archives");
}

static void open_archive_1(int wanted_access) {
  if (record_size == 0) fatal_msg(0, "Invalid value for record_size");
  if (archive_name_array.empty()) fatal_msg(0, "No archive name given");

  tar_stat_destroy(&current_stat_info);
  save_name.clear();
  real_s_name.clear();

  // The buffer is zero-filled unless it is only ever read into.
  access_mode = wanted_access == ACCESS_MODE_READ ? ACCESS_MODE_READ : ACCESS_MODE_WRITE;
  record_index = 0;
  init_buffer();

  access_mode = wanted_access == ACCESS_MODE_UPDATE ? ACCESS_MODE_READ : wanted_access;
  read_full_records = read_full_records_option;
  records_read = 0;
  record_bytes_read = 0;
  // Block numbers and the end-of-medium flag describe this archive only
  // (volumes opened later by a volume switch carry them on).
  record_start_block = 0;
  hit_eof = false;
  volume_bytes_before = 0;
  if (wanted_access != ACCESS_MODE_READ) sync_remember_archive(AT_FDCWD, archive_name());
  std::memset(&archive_stat, 0, sizeof archive_stat);

  const char *name = archive_name();
  bool is_stdio = std::strcmp(name, "-") == 0;
  bool backed_up = false;

  // Without -f the archive is standard input or output. A terminal there
  // is a forgotten -f: reading would wait silently for typed bytes, and
  // writing would put binary data on the screen.
  if (is_stdio) {
    if (wanted_access != ACCESS_MODE_WRITE && isatty(STDIN_FILENO))
      fatal_msg(0, "Refusing to read the archive from a terminal (missing -f option?)");
    if (wanted_access != ACCESS_MODE_READ && isatty(STDOUT_FILENO))
      fatal_msg(0, "Refusing to write the archive to a terminal (missing -f option?)");
  }

  if (use_compress_program_option) {
    switch (wanted_access) {
      case ACCESS_MODE_READ:
        start_decompressor(-1);
        read_full_records = true;
        record_end = record_start;
        break;
      case ACCESS_MODE_WRITE:
        child_pid = sys_child_open_for_compress();
        if (is_stdio && !index_file_name) stdlis = stderr;
        break;
      default:
        // Option decoding refuses compression with append, update,
        // concatenate and delete.
        std::abort();
    }
  } else if (is_stdio) {
    read_full_records = true;
    if (verify_option) fatal_msg(0, "Cannot verify stdin/stdout archive");
    switch (wanted_access) {
      case ACCESS_MODE_READ: {
        archive = STDIN_FILENO;
        if (multi_volume_option) {
          // Volumes cannot be decompressed one by one.
          bool shortfile;
          compress_type type = check_compressed_archive(&shortfile);
          if (type != ct_tar && type != ct_none)
            fatal_msg(0, "Archive is compressed. Use %s option", magic[type].option);
          if (shortfile) error_msg(0, "This does not look like a tar archive");
        } else if (detect_compression(name)) {
          start_detected_decompressor(true);
        }
        break;
      }
      case ACCESS_MODE_WRITE:
        archive = STDOUT_FILENO;
        if (!index_file_name) stdlis = stderr;
        break;
      case ACCESS_MODE_UPDATE:
        archive = STDIN_FILENO;
        write_archive_to_stdout = true;
        if (!index_file_name) stdlis = stderr;
        refuse_compressed_update();
        break;
    }
  } else if (verify_option) {
    // Verification reads back what was written; the file is not truncated.
    // Updating still needs the first record and the compression check.
    archive = deckopen(name, O_RDWR | O_CREAT, 0666);
    if (archive >= 0 && wanted_access == ACCESS_MODE_UPDATE) refuse_compressed_update();
    // Reading starts with the first record, not the zeroed buffer.
    if (wanted_access == ACCESS_MODE_READ) record_end = record_start;
  } else {
    switch (wanted_access) {
      case ACCESS_MODE_READ:
        archive = open_compressed_archive();
        if (archive >= 0) guess_seekable_archive();
        break;
      case ACCESS_MODE_WRITE:
        if (backup_option) {
          maybe_backup_file(name, true);
          backed_up = true;
        }
        archive = deckcreat(name, 0666);
        break;
      case ACCESS_MODE_UPDATE: {
        archive = deckopen(name, O_RDWR | O_CREAT, 0666);
        if (archive >= 0) refuse_compressed_update();
        break;
      }
    }
  }

  if (archive < 0 || (!deck_is_remote_fd(archive) && !sys_get_archive_stat())) {
    int saved_errno = errno;
    if (backed_up) undo_last_backup();
    errno = saved_errno;
    open_fatal(name);
  }

  sys_detect_dev_null_output();
  sys_save_archive_dev_ino();
  named_volumes.clear();
  if (wanted_access == ACCESS_MODE_READ && multi_volume_option) {
    for (const std::string &v : archive_name_array) {
      struct stat st;
      if (v != "-" && !deck_is_remote(v.c_str(), force_local_option) &&
          stat(v.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        named_volumes.emplace_back(st.st_dev, st.st_ino);
    }
  }
  // A compressed archive reaches us through the program's pipe, but the
  // file it reads is still the archive: extraction must never replace it.
  if (wanted_access == ACCESS_MODE_READ && use_compress_program_option && !ar_dev &&
      (is_stdio || !deck_is_remote(name, force_local_option))) {
    struct stat st;
    if ((is_stdio ? fstat(STDIN_FILENO, &st) : stat(name, &st)) == 0 && S_ISREG(st.st_mode)) {
      ar_dev = st.st_dev;
      ar_ino = st.st_ino;
    }
  }
  // The file a decompressor reads gives the progress line its total.
  std::uintmax_t filter_file_size = 0;
  struct stat progress_stat;
  if (progress_reader >= 0 && fstat(progress_reader, &progress_stat) == 0)
    filter_file_size = static_cast<std::uintmax_t>(progress_stat.st_size);

  stop_read_ahead();
  drop_write_batch();
  // With several volumes records go out one by one, so that the write
  // that fails is the one the switch carries over: the medium may end
  // before the tape length does. The pipe to a compressor takes them in
  // batches too: a write per record there makes the two processes take
  // turns every few records.
  if (wanted_access == ACCESS_MODE_WRITE && !multi_volume_option && !tape_length_option &&
      !verify_option && !dev_null_output &&
      (use_compress_program_option ||
       (!deck_is_remote_fd(archive) && S_ISREG(archive_stat.st_mode))))
    start_write_batch();
  if (wanted_access == ACCESS_MODE_READ && !use_compress_program_option && !verify_option &&
      !is_stdio && !deck_is_remote_fd(archive) && S_ISREG(archive_stat.st_mode))
    start_read_ahead();
  else if (wanted_access == ACCESS_MODE_READ && use_compress_program_option)
    start_read_ahead(true);

  // The first volume's size is not the archive's when more follow.
  progress_total = wanted_access != ACCESS_MODE_WRITE && !use_compress_program_option &&
                           !multi_volume_option && !deck_is_remote_fd(archive) &&
                           S_ISREG(archive_stat.st_mode)
                       ? static_cast<std::uintmax_t>(archive_stat.st_size)
                       : filter_file_size;
  if (progress_option != PROGRESS_NEVER) progress_begin(progress_option == PROGRESS_ALWAYS);

  if (wanted_access == ACCESS_MODE_READ)
    find_next_block();
  else
    records_written = 0;
}

void open_archive(int wanted_access) {
  flush_read_ptr = zyn_flush_read;
  flush_write_ptr = zyn_flush_write;

  if (multi_volume_option) {
    remember_first_volume_dir();
    mv_forget_members();
  }
  open_archive_1(wanted_access);
  switch (wanted_access) {
    case ACCESS_MODE_READ:
      if (volume_label_option) match_volume_label();
      break;
    case ACCESS_MODE_WRITE:
      records_written = 0;
      if (volume_label_option) write_volume_label();
      break;
    default:
      break;
  }
  set_volume_start_time();
  if (archive_opened_hook) {
    void (*hook)() = archive_opened_hook;
    archive_opened_hook = nullptr;
    hook();
  }
}

void sync_remember_archive(int at, const char *name) {
  if (sync_dir_fd >= 0) close(sync_dir_fd);
  sync_dir_fd = -1;
  if (!sync_option || std::strcmp(name, "-") == 0 || deck_is_remote(name, force_local_option))
    return;
  const char *slash = std::strrchr(name, '/');
  sync_dir_name = dir_part(name);
  sync_base_name = slash ? slash + 1 : name;
  sync_dir_fd = openat(name[0] == '/' || at < 0 ? AT_FDCWD : at, sync_dir_name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool sync_volume_written() {
  if (!sync_archive_fd(archive, archive_name())) return false;
  if (std::strcmp(archive_name(), "-") != 0) sync_archive_directory();
  return true;
}

void (*archive_opened_hook)();
void (*verify_volume_hook)();
void (*before_verify_hook)();

void close_archive() {
  bool writing = time_to_start_writing || access_mode != ACCESS_MODE_READ;
  if (time_to_start_writing || access_mode == ACCESS_MODE_WRITE) {
    flush_archive();
    // A volume switch during that flush may have left blocks carried over,
    // and writing those may need one more volume in turn.
    while (current_block > record_start) flush_archive();
    // The records still held in a batch, the last one included.
    stop_write_batch();
  }

  compute_duration();
  progress_finish(progress_done());
  if (progress_reader >= 0) close(progress_reader);
  progress_reader = -1;
  if (verify_option) {
    // Written whole: a signal while it is read back has nothing to report.
    if (writing) interrupt_hook = nullptr;
    if (before_verify_hook) before_verify_hook();
    verify_volume_hook();
  }

  // With a filter the descriptor is its pipe: the file is synced below.
  bool synced = false;
  if (sync_option && writing && !child_pid) synced = sync_volume_written();
  if (deckclose(archive) < 0) close_error(archive_name());
  archive = -1;

  sys_wait_for_child(child_pid, hit_eof);
  if (sync_option && writing && child_pid && !synced) sync_filtered_archive(archive_name());
  child_pid = 0;
  // A remote connection handed to the feeder has ended with it.
  deck_reap_detached();

  tar_stat_destroy(&current_stat_info);
  save_name.clear();
  real_s_name.clear();
  stop_read_ahead();
  drop_write_batch();
  for (int i = 0; i < 2; i++) {
    record_buffer[i].reset();
    record_buffer_aligned[i] = nullptr;
  }
  record_start = record_end = current_block = nullptr;
}
