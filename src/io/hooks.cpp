// User commands: --to-command, the volume-change script and the checkpoint
// command. Each runs through "/bin/sh" "-c" with the command text exactly
// as the user gave it; what it needs to know about the run and the member
// reaches it only through TAR_* environment variables, set in the child
// after the fork, so no name from an archive is ever parsed by the shell.
#include "src/io/hooks.h"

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
#include "src/core/options.h"
#include "src/core/tar.h"
#include "src/io/buffer.h"
#include "src/io/checkpoint.h"
#include "src/io/compress.h"

pid_t global_pid = -1;

namespace {

constexpr int PREAD = 0;
constexpr int PWRITE = 1;
// The pipe to a --to-command child with a large member holds this much, so
// that the command and the archiver take turns less often.
constexpr off_t PIPE_BYTES = 1 << 20;

// The SIGPIPE disposition saved while a --to-command child runs.
void (*pipe_handler)(int) = SIG_DFL;

void xsetenv(const char *envar, const char *value) {
  if (setenv(envar, value, 1) != 0) xalloc_die();
}

// fork with the standard streams flushed: a child whose exec fails ends
// through exit, which must not write the parent's buffered output again.
pid_t fork_child() {
  std::fflush(nullptr);
  pid_t pid = xfork();
  if (pid == 0) {
    // A failure in the child ends the child alone: the parent's pending
    // directory metadata and unwritten records are the parent's business.
    fatal_exit_hook = nullptr;
    fatal_flush_hook = nullptr;
  }
  return pid;
}

// In the child: run the command. The archiver ignores SIGPIPE for its own
// sake; a user's command (a pipeline, say) expects the usual disposition.
[[noreturn]] void exec_shell(const char *command, const char *name) {
  std::signal(SIGPIPE, SIG_DFL);
  const char *argv[] = {"/bin/sh", "-c", command, nullptr};
  execv(argv[0], const_cast<char *const *>(argv));
  exec_fatal(name);
}

// waitpid, retried when interrupted; another failure is reported for name.
bool wait_child(pid_t pid, int *status, const char *name) {
  while (waitpid(pid, status, 0) == -1) {
    if (errno != EINTR) {
      waitpid_error(name);
      return false;
    }
  }
  return true;
}

const char *format_name() {
  return archive_format_string(current_format != FORMAT_DEFAULT ? current_format
                                                                : archive_format);
}

// What every command learns about the run.
void run_to_env(const char *archive) {
  str_to_env("TAR_VERSION", "1.23");
  str_to_env("TAR_ARCHIVE", archive);
  dec_to_env("TAR_BLOCKING_FACTOR", static_cast<std::uintmax_t>(blocking_factor));
  str_to_env("TAR_FORMAT", format_name());
}

}  // namespace

void str_to_env(const char *envar, const char *str) {
  if (str)
    xsetenv(envar, str);
  else
    unsetenv(envar);
}

void dec_to_env(const char *envar, std::uintmax_t num) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ju", num);
  xsetenv(envar, buf);
}

void oct_to_env(const char *envar, unsigned long num) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0%lo", num);
  xsetenv(envar, buf);
}

void time_to_env(const char *envar, struct timespec t) {
  char buf[TIMESPEC_STRSIZE_BOUND];
  xsetenv(envar, code_timespec(t, buf));
}

void chr_to_env(const char *envar, char c) {
  char buf[2] = {c, '\0'};
  xsetenv(envar, buf);
}

void stat_to_env(const char *name, char type, const tar_stat *st) {
  run_to_env(archive_name());
  dec_to_env("TAR_VOLUME", archive_name_cursor + 1);
  chr_to_env("TAR_FILETYPE", type);
  // Only regular members are given to commands; the header's mode field
  // holds the permissions alone.
  oct_to_env("TAR_MODE", static_cast<unsigned long>((st->stat.st_mode & 07777) | S_IFREG));
  str_to_env("TAR_FILENAME", name);
  str_to_env("TAR_REALNAME", st->stored_name.c_str());
  str_to_env("TAR_UNAME", st->uname.empty() ? nullptr : st->uname.c_str());
  str_to_env("TAR_GNAME", st->gname.empty() ? nullptr : st->gname.c_str());
  time_to_env("TAR_ATIME", st->atime);
  time_to_env("TAR_MTIME", st->mtime);
  time_to_env("TAR_CTIME", st->ctime);
  dec_to_env("TAR_SIZE", static_cast<std::uintmax_t>(st->stat.st_size));
  dec_to_env("TAR_UID", static_cast<std::uintmax_t>(st->stat.st_uid));
  dec_to_env("TAR_GID", static_cast<std::uintmax_t>(st->stat.st_gid));
  str_to_env("TAR_MAJOR", nullptr);
  str_to_env("TAR_MINOR", nullptr);
  str_to_env("TAR_LINKNAME", nullptr);
}

// ---- --to-command -------------------------------------------------------------

int sys_exec_command(const char *file_name, int typechar, const tar_stat *st) {
  int p[2];
  xpipe(p);
  pipe_handler = std::signal(SIGPIPE, SIG_IGN);
  global_pid = fork_child();
  if (global_pid != 0) {
    xclose(p[PREAD]);
    // A failure leaves the default size, which only costs speed.
    if (st->stat.st_size > 65536) fcntl(p[PWRITE], F_SETPIPE_SZ, static_cast<int>(PIPE_BYTES));
    // Later children (the next command, a checkpoint's) must not hold this
    // pipe open, or this command would never see the end of its input.
    fcntl(p[PWRITE], F_SETFD, FD_CLOEXEC);
    return p[PWRITE];
  }

  xdup2(p[PREAD], STDIN_FILENO);
  xclose(p[PWRITE]);
  stat_to_env(file_name, static_cast<char>(typechar), st);
  exec_shell(to_command_option, file_name);
}

void sys_wait_command() {
  if (global_pid < 0) return;
  std::signal(SIGPIPE, pipe_handler);

  int status;
  if (!wait_child(global_pid, &status, to_command_option)) {
    global_pid = -1;
    return;
  }
  unsigned long pid = static_cast<unsigned long>(global_pid);
  global_pid = -1;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0 && !ignore_command_error_option)
      error_msg(0, "%lu: Child returned status %d", pid, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    warn_msg(0, "%lu: Child terminated on signal %d", pid, WTERMSIG(status));
  } else {
    error_msg(0, "%lu: Child terminated on unknown reason", pid);
  }
}

off_t sys_splice_command_data(int fd, off_t size) {
  // The command may stop reading whenever it likes: that only ends the
  // copying early, and is not reported.
  int error;
  return splice_archive_records(fd, size, true, &error);
}

// ---- The volume-change script ------------------------------------------------------

int sys_exec_info_script(std::string *archive_name, int volume_number) {
  int p[2];
  xpipe(p);
  void (*saved_handler)(int) = std::signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork_child();

  if (pid == 0) {
    run_to_env(archive_name->c_str());
    dec_to_env("TAR_VOLUME", static_cast<std::uintmax_t>(volume_number));
    str_to_env("TAR_SUBCOMMAND", subcommand_string(subcommand_option));
    dec_to_env("TAR_FD", static_cast<std::uintmax_t>(p[PWRITE]));
    xclose(p[PREAD]);
    exec_shell(info_script_option, info_script_option);
  }

  xclose(p[PWRITE]);
  // One line: up to the first newline, or all of it without one.
  std::string line;
  char buf[256];
  for (;;) {
    std::size_t n = safe_read(p[PREAD], buf, sizeof buf);
    if (n == 0 || n == SAFE_READ_ERROR) break;
    const char *nl = static_cast<const char *>(std::memchr(buf, '\n', n));
    if (nl) {
      line.append(buf, static_cast<std::size_t>(nl - buf));
      break;
    }
    line.append(buf, n);
  }
  xclose(p[PREAD]);

  int status;
  bool waited = wait_child(pid, &status, info_script_option);
  std::signal(SIGPIPE, saved_handler);
  if (!waited || !WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == 0 && !line.empty()) *archive_name = line;
  return WEXITSTATUS(status);
}

// ---- The checkpoint command --------------------------------------------------------

namespace {

// In the child: when the archive or member data travels on the standard
// streams, the command must neither read the archive away from the
// archiver nor write into the archive or the data: it reads nothing and
// writes where the listing would go.
void keep_data_streams_from_child() {
  bool stdio_archive = std::strcmp(archive_name(), "-") == 0;
  if (stdio_archive) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != STDIN_FILENO) {
      dup2(fd, STDIN_FILENO);
      close(fd);
    }
  }
  if (to_stdout_option || write_archive_to_stdout ||
      (stdio_archive && access_mode != ACCESS_MODE_READ))
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

}  // namespace

void sys_exec_checkpoint_script(const char *script_name, const char *archive_name,
                                unsigned checkpoint_number) {
  pid_t pid = fork_child();
  if (pid == 0) {
    keep_data_streams_from_child();
    run_to_env(archive_name);
    dec_to_env("TAR_CHECKPOINT", checkpoint_number);
    str_to_env("TAR_SUBCOMMAND", subcommand_string(subcommand_option));
    exec_shell(script_name, script_name);
  }
  int status;
  wait_child(pid, &status, script_name);
}
