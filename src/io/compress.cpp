// Compression filter processes and the suffix table.
#include "src/io/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/deckio.h"
#include "lib/diag.h"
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
    {"lzo", 3, "lzop"},    {"xz", 2, "xz"},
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

[[noreturn]] void exec_program(bool decompress) {
  const char *prog = use_compress_program_option;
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
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    signal(sig, SIG_DFL);
    raise(sig);
    std::exit(TAREXIT_FAILURE);
  }
  std::exit(WEXITSTATUS(wait_status));
}

// compress ends with status 2 when its output came out no smaller than its
// input: that output is complete and valid, so writing through it with that
// status succeeded.
bool compress_says_no_savings() {
  const char *prog = use_compress_program_option;
  if (!prog) return false;
  const char *base = std::strrchr(prog, '/');
  return std::strcmp(base ? base + 1 : prog, "compress") == 0;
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
  int parent_pipe[2];
  xpipe(parent_pipe);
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
  xpipe(child_pipe);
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
    if (length > 0) {
      std::memset(block_bytes(record_start) + length, 0, record_size - length);
      std::size_t written = sys_write_archive_buffer();
      if (written != record_size) archive_write_error(static_cast<ssize_t>(written));
    }
    break;
  }

  if (!is_stdout && deckclose(archive) != 0) close_error(name);
  wait_for_grandchild(grandchild);
}

pid_t sys_child_open_for_uncompress() {
  int parent_pipe[2];
  xpipe(parent_pipe);
  pid_t child = fork_flushed();
  if (child != 0) {
    archive = parent_pipe[PREAD];
    xclose(parent_pipe[PWRITE]);
    // Commands run later must not hold the pipe open: the program would
    // never be told that the archiver stopped reading.
    fcntl(archive, F_SETFD, FD_CLOEXEC);
    return child;
  }

  become_filter_process("tar (child)");
  xdup2(parent_pipe[PWRITE], STDOUT_FILENO);
  xclose(parent_pipe[PREAD]);

  const char *name = archive_name();
  bool is_stdin = std::strcmp(name, "-") == 0;

  if (!is_stdin && !deck_is_remote(name, force_local_option) && is_regular_file(name)) {
    // The program itself reads the file.
    archive = open(name, O_RDONLY, 0666);
    if (archive < 0) open_fatal(name);
    xdup2(archive, STDIN_FILENO);
    exec_program(true);
  }

  // Standard input, a device, FIFO or remote archive: this process feeds
  // the archive, record by record, to the program running as a grandchild.
  int child_pipe[2];
  xpipe(child_pipe);
  pid_t grandchild = fork_flushed();
  if (grandchild == 0) {
    become_filter_process("tar (grandchild)");
    xdup2(child_pipe[PREAD], STDIN_FILENO);
    xclose(child_pipe[PWRITE]);
    exec_program(true);
  }

  xdup2(child_pipe[PWRITE], STDOUT_FILENO);
  xclose(child_pipe[PREAD]);

  if (is_stdin) {
    archive = STDIN_FILENO;
  } else {
    archive = deckopen(name, O_RDONLY, 0666);
    if (archive < 0) open_fatal(name);
  }

  for (;;) {
    clear_read_error_count();
    std::size_t status;
    while ((status = deckread(archive, record_start->buffer, record_size)) == SAFE_READ_ERROR)
      archive_read_error();
    if (status == 0) break;
    // The program reads a byte stream: what was read goes on in one write
    // (writing it block by block only multiplies the system calls).
    if (full_write(STDOUT_FILENO, record_start->buffer, status) != status)
      write_error(use_compress_program_option);
  }

  xclose(STDOUT_FILENO);
  wait_for_grandchild(grandchild);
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
    if (!eof && sig == SIGPIPE) return;
    fatal_msg(0, "Child died with signal %d", sig);
  }
  int status = WEXITSTATUS(wait_status);
  if (status == 2 && access_mode == ACCESS_MODE_WRITE && compress_says_no_savings())
    return;
  if (status != 0) fatal_msg(0, "Child returned status %d", status);
}
