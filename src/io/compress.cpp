// Compression filter processes and the suffix table.
#include "src/io/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/interrupt.h"
#include "lib/misc.h"
#include "src/core/backup.h"
#include "src/core/options.h"
#include "src/io/buffer.h"

namespace {

constexpr int PREAD = 0;
constexpr int PWRITE = 1;

struct compression_suffix {
  const char *suffix;
  std::size_t length;
  const char *program;
};

const compression_suffix compression_suffixes[] = {
    {"gz", 2, "gzip"},     {"tgz", 3, "gzip"},   {"taz", 3, "gzip"},  {"Z", 1, "compress"},
    {"taZ", 3, "compress"}, {"bz2", 3, "bzip2"}, {"tbz", 3, "bzip2"}, {"tbz2", 4, "bzip2"},
    {"tz2", 3, "bzip2"},   {"lz", 2, "lzip"},    {"lzma", 4, "lzma"}, {"tlz", 3, "lzma"},
    {"lzo", 3, "lzop"},    {"xz", 2, "xz"},      {"zst", 3, "zstd"},  {"tzst", 4, "zstd"},
    {"lz4", 3, "lz4"},
};
constexpr std::size_t nsuffixes = sizeof compression_suffixes / sizeof compression_suffixes[0];

// fork with the standard streams flushed first, so that nothing buffered
// in the archiver is written a second time by a child that exits.
pid_t fork_flushed() {
  std::fflush(nullptr);
  return xfork();
}

// The state every filter process starts with.
void become_filter_process(const char *name) {
  program_name = name;
  signal(SIGPIPE, SIG_DFL);
}

// A pipe between the archiver and a program: the default 64 KiB makes the
// two take turns every few records, and at hundreds of megabytes a second
// those switches cost more than the copying. A larger one is only a wish:
// past the system's limit for the user the pipe keeps its size, which
// changes nothing but the speed.
constexpr int PIPE_BYTES = 1024 * 1024;
void make_pipe(int fd[2]) {
  xpipe(fd);
  fcntl(fd[PWRITE], F_SETPIPE_SZ, PIPE_BYTES);
}

// The command chosen by the parent before the fork.
filter_command filter;

// A program on the search path, looked up as execlp would (an empty entry
// is the working directory): the first regular executable file of that
// name. Searched by this process, once per name in a run, with no shell.
bool find_on_path(const char *program, std::string &path) {
  struct found_program {
    std::string name;
    std::string path;
  };
  static std::vector<found_program> cache;
  for (const found_program &f : cache) {
    if (f.name == program) {
      path = f.path;
      return !path.empty();
    }
  }
  std::string search;
  if (const char *env = std::getenv("PATH")) {
    search = env;
  } else {
    std::size_t n = confstr(_CS_PATH, nullptr, 0);
    search.resize(n);
    if (n) confstr(_CS_PATH, search.data(), n);
    search.resize(std::strlen(search.c_str()));
  }
  path.clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  cache.push_back({program, path});
  return !path.empty();
}

[[noreturn]] void exec_program(bool decompress) {
  const char *prog = use_compress_program_option;
  // A faster peer that cannot be run after all leaves the plain program,
  // whose failure is reported as ever.
  if (!filter.path.empty()) execv(filter.path.c_str(), const_cast<char **>(filter.argv.data()));
  if (decompress)
    execlp(prog, prog, "-d", static_cast<char *>(nullptr));
  else
    execlp(prog, prog, static_cast<char *>(nullptr));
  exec_fatal(prog);
}

// In the middle process: end as the grandchild ended.
[[noreturn]] void wait_for_grandchild(pid_t pid) {
  int wait_status;
  while (waitpid(pid, &wait_status, 0) == -1) {
    if (errno != EINTR) {
      waitpid_error(use_compress_program_option);
      // The program's fate is unknown: that is no success.
      std::exit(TAREXIT_FAILURE);
    }
  }
  // A filter that the same signal ended is no fault of its own.
  interrupt_poll();
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    signal(sig, SIG_DFL);
    raise(sig);
    std::exit(TAREXIT_FAILURE);
  }
  std::exit(WEXITSTATUS(wait_status));
}

// The filter program, by its base name, is this one.
bool program_is(const char *name) {
  const char *prog = use_compress_program_option;
  if (!prog) return false;
  const char *base = std::strrchr(prog, '/');
  return std::strcmp(base ? base + 1 : prog, name) == 0;
}

// compress ends with status 2 when its output came out no smaller than its
// input: that output is complete and valid, so writing through it with that
// status succeeded.
bool compress_says_no_savings() { return program_is("compress"); }

// zstd and lz4 refuse bytes that begin no frame, where the other readers
// pass over zeros after the end: the padding of their last record is one
// skippable frame (magic 0x184D2A50, a 32-bit little-endian length, then
// that many bytes), which every reader of the format passes over.
bool pads_with_skippable_frame() { return program_is("zstd") || program_is("lz4"); }

// Write the last, partly filled record (length bytes of it used) and the
// padding after it: zeros, or a skippable frame, whose 8-byte header may
// need one more record.
void write_last_record(std::size_t length) {
  char *buf = block_bytes(record_start);
  std::memset(buf + length, 0, record_size - length);
  std::size_t room = record_size - length;
  bool frame = pads_with_skippable_frame();
  std::size_t frame_size = room >= 8 ? room : room + record_size;
  unsigned char header[8] = {0x50, 0x2A, 0x4D, 0x18};
  for (int i = 0; i < 4; i++) header[4 + i] = static_cast<unsigned char>((frame_size - 8) >> (8 * i));
  std::size_t in_first = frame ? std::min<std::size_t>(room, 8) : 0;
  std::memcpy(buf + length, header, in_first);
  std::size_t written = sys_write_archive_buffer();
  if (written != record_size) archive_write_error(static_cast<ssize_t>(written));
  if (!frame || in_first == 8) return;
  std::memset(buf, 0, record_size);
  std::memcpy(buf, header + in_first, 8 - in_first);
  written = sys_write_archive_buffer();
  if (written != record_size) archive_write_error(static_cast<ssize_t>(written));
}

}  // namespace

const char *find_compression_program(const char *name, const char *defprog) {
  const char *dot = std::strrchr(name, '.');
  if (dot) {
    const char *suffix = dot + 1;
    std::size_t len = std::strlen(suffix);
    for (std::size_t i = 0; i < nsuffixes; i++) {
      const compression_suffix &s = compression_suffixes[i];
      if (s.length == len && std::memcmp(s.suffix, suffix, len) == 0) return s.program;
    }
  }
  return defprog;
}

filter_command choose_filter_command(bool decompress) {
  filter_command command;
  const char *format = use_compress_program_option;
  if (!format || compress_program_named_option || !fast_compressors_option) return command;
  for (const fast_compressor &f : fast_compressor_table()) {
    if (std::strcmp(f.format, format) != 0 || !(decompress ? f.reads : f.writes)) continue;
    if (!find_on_path(f.program, command.path)) continue;
    // A program told to read its input by that name needs the name.
    bool needs_name = false;
    for (const char *arg : decompress ? f.decompress_args : f.compress_args)
      if (arg && std::strcmp(arg, "/dev/stdin") == 0) needs_name = true;
    if (needs_name && access("/dev/stdin", R_OK) != 0) continue;
    command.argv.push_back(f.program);
    for (const char *arg : decompress ? f.decompress_args : f.compress_args)
      if (arg) command.argv.push_back(arg);
    command.argv.push_back(nullptr);
    return command;
  }
  command.path.clear();
  return command;
}

bool suffix_looks_compressed(const char *name) {
  const char *dot = std::strrchr(name, '.');
  if (!dot || !dot[1]) return false;
  const char *suffix = dot + 1;
  // Formats that no row of the table writes, compressed archives of other
  // kinds among them: a user asking for x.zip gets no zip archive either.
  static const char *const other_formats[] = {"br", "bz",  "lrz", "lz5", "lzfse", "sz",
                                              "zz", "zip", "7z",  "rar", "cpio"};
  for (const char *other : other_formats)
    if (strcasecmp(suffix, other) == 0) return true;
  for (const compression_suffix &s : compression_suffixes)
    if (strcasecmp(suffix, s.suffix) == 0 || strcasecmp(suffix, s.program) == 0) return true;
  return false;
}

void set_comression_program_by_suffix(const char *name, const char *defprog) {
  const char *program = find_compression_program(name, defprog);
  if (program) use_compress_program_option = program;
}

bool is_regular_file(const char *name) {
  struct stat st;
  if (stat(name, &st) == 0) return S_ISREG(st.st_mode);
  return errno == ENOENT;
}

void xdup2(int from, int into) {
  if (from == into) return;
  int fd = dup2(from, into);
  if (fd < 0) fatal_msg(errno, "Cannot dup");
  // dup2 either gives the descriptor asked for or fails.
  if (fd != into) std::abort();
  xclose(from);
}

void xclose(int fd) {
  if (close(fd) != 0) close_error("(pipe)");
}

pid_t sys_child_open_for_compress() {
  filter = choose_filter_command(false);
  int parent_pipe[2];
  make_pipe(parent_pipe);
  pid_t child = fork_flushed();
  if (child != 0) {
    archive = parent_pipe[PWRITE];
    xclose(parent_pipe[PREAD]);
    // Commands run later must not hold the pipe open: the program would
    // never see the end of its input.
    fcntl(archive, F_SETFD, FD_CLOEXEC);
    return child;
  }

  become_filter_process("tar (child)");
  xdup2(parent_pipe[PREAD], STDIN_FILENO);
  xclose(parent_pipe[PWRITE]);

  const char *name = archive_name();
  bool is_stdout = std::strcmp(name, "-") == 0;

  if (!deck_is_remote(name, force_local_option) && (is_stdout || is_regular_file(name))) {
    // The program itself writes the file or standard output.
    if (!is_stdout) {
      if (backup_option) maybe_backup_file(name, true);
      int fd = creat(name, 0666);
      if (fd < 0) {
        int saved_errno = errno;
        if (backup_option) undo_last_backup();
        errno = saved_errno;
        open_fatal(name);
      }
      xdup2(fd, STDOUT_FILENO);
    }
    exec_program(false);
  }

  // A device, FIFO or remote archive needs whole records: the program runs
  // as a grandchild and this process reblocks its output.
  int child_pipe[2];
  make_pipe(child_pipe);
  pid_t grandchild = fork_flushed();
  if (grandchild == 0) {
    become_filter_process("tar (grandchild)");
    xdup2(child_pipe[PWRITE], STDOUT_FILENO);
    xclose(child_pipe[PREAD]);
    exec_program(false);
  }

  xdup2(child_pipe[PREAD], STDIN_FILENO);
  xclose(child_pipe[PWRITE]);

  if (is_stdout) {
    archive = STDOUT_FILENO;
  } else {
    archive = deckcreat(name, 0666);
    if (archive < 0) open_fatal(name);
  }

  for (;;) {
    std::size_t length = 0;
    std::size_t status = 0;
    while (length < record_size) {
      status = safe_read(STDIN_FILENO, block_bytes(record_start) + length, record_size - length);
      if (status == SAFE_READ_ERROR) read_fatal(use_compress_program_option);
      if (status == 0) break;
      length += status;
    }
    if (length == record_size) {
      std::size_t written = sys_write_archive_buffer();
      if (written != record_size) archive_write_error(static_cast<ssize_t>(written));
      continue;
    }
    if (length > 0) write_last_record(length);
    break;
  }

  if (!is_stdout && deckclose(archive) != 0) close_error(name);
  wait_for_grandchild(grandchild);
}

namespace {

// The decompressing processes. With open_fd the archive is open already
// and its first head_length bytes, at head, were read from it: the feeder
// passes them on before the rest.
pid_t start_uncompress(int open_fd, const char *head, std::size_t head_length) {
  filter = choose_filter_command(true);
  int parent_pipe[2];
  make_pipe(parent_pipe);
  pid_t child = fork_flushed();
  if (child != 0) {
    archive = parent_pipe[PREAD];
    xclose(parent_pipe[PWRITE]);
    // Commands run later must not hold the pipe open: the program would
    // never be told that the archiver stopped reading.
    fcntl(archive, F_SETFD, FD_CLOEXEC);
    // The feeder owns the archive now.
    if (deck_is_remote_fd(open_fd))
      deck_detach(open_fd);
    else if (open_fd > STDIN_FILENO)
      close(open_fd);
    return child;
  }

  become_filter_process("tar (child)");
  xdup2(parent_pipe[PWRITE], STDOUT_FILENO);
  xclose(parent_pipe[PREAD]);

  const char *name = archive_name();
  bool is_stdin = std::strcmp(name, "-") == 0;

  if (open_fd < 0 && !is_stdin && !deck_is_remote(name, force_local_option) &&
      is_regular_file(name)) {
    // The program itself reads the file.
    archive = open(name, O_RDONLY, 0666);
    if (archive < 0) open_fatal(name);
    xdup2(archive, STDIN_FILENO);
    exec_program(true);
  }

  // Standard input, a device, FIFO or remote archive: this process feeds
  // the archive, record by record, to the program running as a grandchild.
  int child_pipe[2];
  make_pipe(child_pipe);
  pid_t grandchild = fork_flushed();
  if (grandchild == 0) {
    become_filter_process("tar (grandchild)");
    xdup2(child_pipe[PREAD], STDIN_FILENO);
    xclose(child_pipe[PWRITE]);
    // The program must see the end of its input when the feeder ends, not
    // hold the archive itself (a remote connection closes on exec).
    if (open_fd > STDIN_FILENO && !deck_is_remote_fd(open_fd)) close(open_fd);
    exec_program(true);
  }

  xdup2(child_pipe[PWRITE], STDOUT_FILENO);
  xclose(child_pipe[PREAD]);

  if (open_fd >= 0) {
    archive = open_fd;
  } else if (is_stdin) {
    archive = STDIN_FILENO;
  } else {
    archive = deckopen(name, O_RDONLY, 0666);
    if (archive < 0) open_fatal(name);
  }

  if (head_length && full_write(STDOUT_FILENO, head, head_length) != head_length)
    write_error(use_compress_program_option);
  for (;;) {
    clear_read_error_count();
    std::size_t status;
    while ((status = deckread(archive, block_bytes(record_start), record_size)) == SAFE_READ_ERROR)
      archive_read_error();
    if (status == 0) break;
    // The program reads a byte stream: what was read goes on in one write
    // (writing it block by block only multiplies the system calls).
    if (full_write(STDOUT_FILENO, block_bytes(record_start), status) != status)
      write_error(use_compress_program_option);
  }

  xclose(STDOUT_FILENO);
  wait_for_grandchild(grandchild);
}

}  // namespace

pid_t sys_child_open_for_uncompress() { return start_uncompress(-1, nullptr, 0); }

pid_t sys_child_open_for_uncompress_from(int fd, const char *head, std::size_t head_length) {
  return start_uncompress(fd, head, head_length);
}

void sys_wait_for_child(pid_t pid, bool eof) {
  if (pid == 0) return;
  int wait_status;
  while (waitpid(pid, &wait_status, 0) == -1) {
    if (errno != EINTR) {
      waitpid_error(use_compress_program_option);
      return;
    }
  }
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    // The archiver stopped reading before the end and closed the pipe.
    // Writing, the same death means the compressor's own output was cut
    // short: the archive is incomplete, which must not pass for success.
    if (!eof && sig == SIGPIPE && access_mode != ACCESS_MODE_WRITE) return;
    fatal_msg(0, "Child died with signal %d", sig);
  }
  int status = WEXITSTATUS(wait_status);
  if (status == 2 && access_mode == ACCESS_MODE_WRITE && compress_says_no_savings())
    return;
  if (status != 0) fatal_msg(0, "Child returned status %d", status);
}
