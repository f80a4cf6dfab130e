// The reporting layer. Every message is one line on standard error; the
// line is assembled first and written with one call so that it is not torn
// by output of other processes sharing the descriptor.
#include "lib/diag.h"
#include "lib/progress.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "util/filemode.h"
#include "util/quotearg.h"

// Formats diagnostics, keeps the exit status of the run and ends the run when an error is fatal.
// The message functions all pass through report_line; the error kind then raises exit_status,
// while the fatal kind goes on to fatal_exit, which runs the hooks and leaves through
// exit_jump_hook or std::exit. The helpers for failed system calls take their reason from errno,
// so they must be called before anything else can change it. The last part matches keyword
// arguments and turns the warning keywords into bits of warning_option.
int exit_status = TAREXIT_SUCCESS;
const char *program_name = "tar";
// fatal_exit clears this before calling it, so it has to be set again if a jump out of fatal_exit
// lets another run begin.
void (*fatal_exit_hook)() = nullptr;
void (*exit_jump_hook)(int) = nullptr;

namespace {
// Set while memory exhaustion is being reported (see xalloc_die).
bool exhaustion_reported = false;
}  // namespace

// Offers the hook the chance to leave by a jump. With no hook, or one that returns, control comes
// back here and the callers go on to std::exit.
void run_exit_jump_hook(int status) {
  if (!exit_jump_hook) return;
  // The run is over; the next one may report exhaustion again.
  exhaustion_reported = false;
  // The hook need not return, so whatever must be reset for a next run has to be reset above this
  // call.
  exit_jump_hook(status);
}
// Runs ahead of fatal_exit_hook, and like it is cleared by fatal_exit before the call.
void (*fatal_flush_hook)() = nullptr;
// Called by report_line before each message is written, except for messages the hook itself
// reports.
void (*before_report_hook)() = nullptr;
void (*usage_hook)(int) = nullptr;
bool ignore_failed_read_option = false;
// A bit mask of the optional warnings that are on; set_warning_option adds and removes bits.
unsigned warning_option = WARN_ALL;

// Any failure but EINTR drops the rest silently: these bytes are themselves the error report, so
// there is nowhere left to report to.
void write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

namespace {

// Running out of memory in a container or string ends the run like any
// other allocation failure instead of throwing.
void new_handler() { xalloc_die(); }
// The variable exists for its initializer: the comma expression installs the handler during static
// initialization, and true is merely the value left over.
const bool new_handler_installed = (std::set_new_handler(new_handler), true);

// F_GETFL has no side effects and fails on a closed descriptor, so this tells report_line whether
// flushing stdout makes sense.
bool stdout_is_open() {
  int fd = fileno(stdout);
  return fd >= 0 && fcntl(fd, F_GETFL) >= 0;
}

// One writev for the whole line; a partial write finishes piece by piece.
void write_parts(int fd, struct iovec *parts, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; i++) total += parts[i].iov_len;
  ssize_t w;
  do {
    w = ::writev(fd, parts, count);
  } while (w < 0 && errno == EINTR);
  // A failed write is dropped; a complete one needs no more work.
  if (w < 0 || static_cast<std::size_t>(w) == total) return;
  std::size_t done = static_cast<std::size_t>(w);
  // Skips the parts already out and resumes inside the one that was cut. With lengths 3, 2, 10 and
  // 1 and 4 bytes written, the first part reduces done to 1, the second is written from its byte
  // 1, and the last two go out whole.
  for (int i = 0; i < count; i++) {
    std::size_t len = parts[i].iov_len;
    if (done >= len) {
      done -= len;
      continue;
    }
    write_all(fd, static_cast<const char *>(parts[i].iov_base) + done, len - done);
    done = 0;
  }
}

// Offsets are printed as decimal text, whatever the width of off_t.
std::string offset_text(off_t offset) { return std::to_string(static_cast<intmax_t>(offset)); }

}  // namespace

// strerrordesc_np serves only to tell known numbers from unknown ones, for which it returns null.
// The text itself comes from strerror, which follows the locale and may reuse its buffer on a
// later call.
const char *system_error_text(int errnum) {
  const char *desc = strerrordesc_np(errnum);
  if (!desc) return "Unknown system error";
  return std::strerror(errnum);
}

// The status only rises: after 2, a later 1 leaves it at 2, so a mild problem cannot hide an
// earlier serious one.
void set_exit_status(int value) {
  if (value > exit_status) exit_status = value;
}

// Writes one message and neither touches exit_status nor ends the run; that is left to the
// callers. An errnum of 0 leaves out the reason. The caller still owns ap and must call va_end,
// but may not read arguments from it afterwards.
void report_line(int errnum, const char *format, va_list ap) {
  // Keep errno for callers that report more than once about one failure.
  int saved_errno = errno;

  // The line is built on the stack: reporting must work when memory is
  // exhausted, and only an unusually long message needs the heap.
  const char *name = program_name ? program_name : "tar";
  char small[2048];
  va_list copy;
  // The arguments may be needed twice, once to measure and once to fill the heap buffer, and a
  // va_list cannot be read again after vsnprintf has used it.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  // A formatting error gives a negative count, which would become a huge length once converted to
  // size_t.
  if (n < 0) n = 0;
  std::size_t textlen = static_cast<std::size_t>(n);
  std::unique_ptr<char[]> big;
  const char *text = small;
  // vsnprintf returns the full length without the terminator, so 2047 characters still fit in
  // small, while 2048 need a heap buffer of 2049.
  if (textlen >= sizeof small) {
    // If this allocation fails, the new handler reaches xalloc_die, whose own message is short
    // enough for the stack buffer.
    big = std::make_unique_for_overwrite<char[]>(textlen + 1);
    std::vsnprintf(big.get(), textlen + 1, format, ap);
    text = big.get();
  }

  // The text is complete before the hook runs: what it prints may reuse
  // the buffers the arguments were quoted into.
  static bool in_hook;
  // A hook that reports something comes back into this function; the flag lets that inner message
  // through without calling the hook again, which would recurse without end.
  if (before_report_hook && !in_hook) {
    in_hook = true;
    before_report_hook();
    in_hook = false;
  }
  // Looked up after the hook, because a message reported there could overwrite the buffer strerror
  // returns.
  const char *errtext = errnum ? system_error_text(errnum) : "";
  // Pending normal output goes first, so that it appears before the message when both streams lead
  // to the same place.
  if (stdout_is_open()) std::fflush(stdout);

  // Six is the exact maximum: name, separator, text, separator, reason and newline. The add lambda
  // checks no bounds, so another part needs a larger array.
  struct iovec parts[6];
  int count = 0;
  auto add = [&](const char *p, std::size_t len) {
    parts[count].iov_base = const_cast<char *>(p);
    parts[count].iov_len = len;
    count++;
  };
  add(name, std::strlen(name));
  add(": ", 2);
  add(text, textlen);
  if (errnum) {
    add(": ", 2);
    add(errtext, std::strlen(errtext));
  }
  add("\n", 1);
  progress_clear();
  // The line bypasses stdio, so text still buffered in stderr must be written first to keep its
  // place.
  std::fflush(stderr);
  write_parts(STDERR_FILENO, parts, count);
  errno = saved_errno;
}

// The attribute makes the compiler check the arguments from the third on against the format. It
// stands on a separate declaration because GCC does not accept it after the parameter list of a
// definition.
static void report(int errnum, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void report(int errnum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  report_line(errnum, format, ap);
  va_end(ap);
}

// Leaves exit_status alone, so a warning by itself does not make the run fail.
void warn_msg(int errnum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  report_line(errnum, format, ap);
  va_end(ap);
}

// Records the failure and returns, so the run goes on and reports it in its final status.
void error_msg(int errnum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  report_line(errnum, format, ap);
  va_end(ap);
  set_exit_status(TAREXIT_FAILURE);
}

// Does not return to the caller; fatal_exit leaves with TAREXIT_FAILURE whatever exit_status
// holds.
void fatal_msg(int errnum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  report_line(errnum, format, ap);
  va_end(ap);
  fatal_exit();
}

// Skips the flush and exit hooks of fatal_exit. If usage_hook returns or is not set, the run still
// ends below.
void usage_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  report_line(0, format, ap);
  va_end(ap);
  if (usage_hook) usage_hook(TAREXIT_FAILURE);
  run_exit_jump_hook(TAREXIT_FAILURE);
  std::exit(TAREXIT_FAILURE);
}

void fatal_exit() {
  // Nothing drawn after the last message may stay on the screen.
  progress_end();
  // Each hook runs once even if it dies fatally itself. Records the
  // archive writer still holds go out first, whatever else ends here.
  void (*flush)() = fatal_flush_hook;
  fatal_flush_hook = nullptr;
  if (flush) flush();
  // If the flush above dies fatally, the nested fatal_exit finds that hook cleared, runs this one
  // and ends the run from there, so control does not come back here.
  void (*hook)() = fatal_exit_hook;
  fatal_exit_hook = nullptr;
  if (hook) hook();
  // Uses report and not fatal_msg, which would call this function again.
  report(0, "%s", "Error is not recoverable: exiting now");
  run_exit_jump_hook(TAREXIT_FAILURE);
  std::exit(TAREXIT_FAILURE);
}

// Ends the process by the signal itself, so that the parent sees a death by signal in the wait
// status and not an ordinary exit. The default action is restored first, as a handler or an
// ignored signal would swallow the raise, and the signal is unblocked, as it would otherwise stay
// pending.
void end_by_signal(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // Not reached: the default action ends the process.
  _exit(128 + sig);
}

void end_by_sigpipe() { end_by_signal(SIGPIPE); }

// A reader that closed the pipe early ends the run as SIGPIPE would by default, even where that
// signal is ignored. Other flush failures are not reported here.
void flush_output(FILE *stream) {
  if (std::fflush(stream) != 0 && stream == stdout && errno == EPIPE) end_by_sigpipe();
}

// The first call reports and takes the normal fatal path. A second one, made while that path is
// still running, comes out below without hooks, exit handlers or allocation.
void xalloc_die() {
  // Allocating while reporting exhaustion would come back here; end at once.
  if (exhaustion_reported) {
    // The 17 bytes are the 16 characters of the text and its newline.
    write_all(STDERR_FILENO, "memory exhausted\n", 17);
    std::_Exit(TAREXIT_FAILURE);
  }
  exhaustion_reported = true;
  report(0, "%s", "memory exhausted");
  set_exit_status(TAREXIT_FAILURE);
  fatal_exit();
}

// Ends the run with the status gathered so far, without the fatal hooks or a closing message.
void pax_exit() {
  run_exit_jump_hook(exit_status);
  std::exit(exit_status);
}

// Failed system calls.

void call_arg_error(const char *call, const char *name) {
  // Saved first because quoting the name may change errno, and the order in which arguments are
  // evaluated is unspecified. The other helpers do the same.
  int e = errno;
  error_msg(e, "%s: Cannot %s", quotearg_colon(name), call);
}

void call_arg_warn(const char *call, const char *name) {
  int e = errno;
  warn_msg(e, "%s: Warning: Cannot %s", quotearg_colon(name), call);
}

void call_arg_fatal(const char *call, const char *name) {
  int e = errno;
  fatal_msg(e, "%s: Cannot %s", quotearg_colon(name), call);
}

// In these wrappers the suffix sets the outcome: error marks the run as failed, warn only prints,
// fatal ends it. The word passed completes "Cannot ...", so open_error with ENOENT ends in "Cannot
// open: No such file or directory".
void close_error(const char *name) { call_arg_error("close", name); }
void close_warn(const char *name) { call_arg_warn("close", name); }
void exec_fatal(const char *name) { call_arg_fatal("exec", name); }
void mkdir_error(const char *name) { call_arg_error("mkdir", name); }
void mkfifo_error(const char *name) { call_arg_error("mkfifo", name); }
void mknod_error(const char *name) { call_arg_error("mknod", name); }
void open_error(const char *name) { call_arg_error("open", name); }
void open_warn(const char *name) { call_arg_warn("open", name); }
void open_fatal(const char *name) { call_arg_fatal("open", name); }
void read_error(const char *name) { call_arg_error("read", name); }
void read_fatal(const char *name) { call_arg_fatal("read", name); }
void readlink_error(const char *name) { call_arg_error("readlink", name); }
void readlink_warn(const char *name) { call_arg_warn("readlink", name); }
void rmdir_error(const char *name) { call_arg_error("rmdir", name); }
void savedir_error(const char *name) { call_arg_error("savedir", name); }
void savedir_warn(const char *name) { call_arg_warn("savedir", name); }
void seek_error(const char *name) { call_arg_error("seek", name); }
void seek_warn(const char *name) { call_arg_warn("seek", name); }
void stat_error(const char *name) { call_arg_error("stat", name); }
void stat_warn(const char *name) { call_arg_warn("stat", name); }
void stat_fatal(const char *name) { call_arg_fatal("stat", name); }
void truncate_error(const char *name) { call_arg_error("truncate", name); }
void truncate_warn(const char *name) { call_arg_warn("truncate", name); }
void unlink_error(const char *name) { call_arg_error("unlink", name); }
void utime_error(const char *name) { call_arg_error("utime", name); }
void waitpid_error(const char *name) { call_arg_error("waitpid", name); }
void write_error(const char *name) { call_arg_error("write", name); }
void write_fatal(const char *name) { call_arg_fatal("write", name); }
void chdir_fatal(const char *name) { call_arg_fatal("chdir", name); }

// Reports with their own formats.

void chmod_error_details(const char *name, mode_t mode) {
  int e = errno;
  // The size is not passed on, so mode_permissions_string has to stay within nine characters and
  // the terminator.
  char buf[10];
  mode_permissions_string(mode, buf);
  error_msg(e, "%s: Cannot change mode to %s", quotearg_colon(name), buf);
}

void chown_error_details(const char *name, uid_t uid, gid_t gid) {
  int e = errno;
  error_msg(e, "%s: Cannot change ownership to uid %lu, gid %lu", quotearg_colon(name),
            static_cast<unsigned long>(uid), static_cast<unsigned long>(gid));
}

void link_error(const char *target, const char *source) {
  int e = errno;
  // The line opens with the name being created and quotes the existing one after it. The quoted
  // target takes slot 1 so that it does not share a buffer with the other name.
  error_msg(e, "%s: Cannot hard link to %s", quotearg_colon(source), quote_n(1, target));
}

void symlink_error(const char *contents, const char *name) {
  int e = errno;
  error_msg(e, "%s: Cannot create symlink to %s", quotearg_colon(name), quote_n(1, contents));
}

// The read-error report, singular for one byte.
static const char *read_details_format(std::size_t size, bool warning) {
  // All four formats take the same arguments, a name, an offset as text and an unsigned long. The
  // compiler cannot check them through this function, so a change here must be matched in its
  // three callers.
  if (warning)
    return size == 1 ? "%s: Warning: Read error at byte %s, while reading %lu byte"
                     : "%s: Warning: Read error at byte %s, while reading %lu bytes";
  return size == 1 ? "%s: Read error at byte %s, while reading %lu byte"
                   : "%s: Read error at byte %s, while reading %lu bytes";
}

void read_error_details(const char *name, off_t offset, std::size_t size) {
  int e = errno;
  // The temporary string from offset_text lives until the whole call is finished, so its c_str
  // stays valid while the message is formatted.
  error_msg(e, read_details_format(size, false), quotearg_colon(name),
            offset_text(offset).c_str(), static_cast<unsigned long>(size));
}

void read_warn_details(const char *name, off_t offset, std::size_t size) {
  int e = errno;
  warn_msg(e, read_details_format(size, true), quotearg_colon(name),
           offset_text(offset).c_str(), static_cast<unsigned long>(size));
}

void read_fatal_details(const char *name, off_t offset, std::size_t size) {
  int e = errno;
  fatal_msg(e, read_details_format(size, false), quotearg_colon(name),
            offset_text(offset).c_str(), static_cast<unsigned long>(size));
}

void seek_error_details(const char *name, off_t offset) {
  int e = errno;
  error_msg(e, "%s: Cannot seek to %s", quotearg_colon(name), offset_text(offset).c_str());
}

void seek_warn_details(const char *name, off_t offset) {
  int e = errno;
  warn_msg(e, "%s: Warning: Cannot seek to %s", quotearg_colon(name),
           offset_text(offset).c_str());
}

void write_error_details(const char *name, std::size_t written, std::size_t size) {
  // Nothing written means the call itself failed and errno holds the reason. After a partial write
  // errno need not mean anything, so only the counts are given, as in "Wrote only 512 of 10240
  // bytes".
  if (written == 0) {
    write_error(name);
    return;
  }
  error_msg(0, size == 1 ? "%s: Wrote only %lu of %lu byte" : "%s: Wrote only %lu of %lu bytes",
            quotearg_colon(name), static_cast<unsigned long>(written),
            static_cast<unsigned long>(size));
}

void write_error_reason(const char *name, std::size_t written, std::size_t size) {
  // Useful only if errno was zeroed before the write; otherwise a stale value would be reported as
  // the reason.
  if (errno != 0)
    write_error(name);
  else
    write_error_details(name, written, size);
}

void write_fatal_details(const char *name, std::size_t written, std::size_t size) {
  write_error_details(name, written, size);
  fatal_exit();
}

// Read-failure switches.

void close_diag(const char *name) {
  // The option turns a failure to read into a warning, so it no longer affects exit_status. The
  // functions below choose in the same way and leave errno untouched for the one they call.
  if (ignore_failed_read_option)
    close_warn(name);
  else
    close_error(name);
}

void open_diag(const char *name) {
  if (ignore_failed_read_option)
    open_warn(name);
  else
    open_error(name);
}

void read_diag_details(const char *name, off_t offset, std::size_t size) {
  if (ignore_failed_read_option)
    read_warn_details(name, offset, size);
  else
    read_error_details(name, offset, size);
}

void readlink_diag(const char *name) {
  if (ignore_failed_read_option)
    readlink_warn(name);
  else
    readlink_error(name);
}

void savedir_diag(const char *name) {
  if (ignore_failed_read_option)
    savedir_warn(name);
  else
    savedir_error(name);
}

void seek_diag_details(const char *name, off_t offset) {
  if (ignore_failed_read_option)
    seek_warn_details(name, offset);
  else
    seek_error_details(name, offset);
}

void stat_diag(const char *name) {
  if (ignore_failed_read_option)
    stat_warn(name);
  else
    stat_error(name);
}

// Vanished files.

static void removed_diag(const char *name, bool top_level, void (*diagfn)(const char *),
                         const char *format) {
  // A file that vanishes below the top level is an ordinary race with other processes. A name at
  // the top level, or any other error, goes to diagfn, which still finds errno as it was.
  if (!top_level && errno == ENOENT) {
    if (warning_enabled(WARN_FILE_REMOVED)) warn_msg(0, format, quotearg_colon(name));
    // Set even when the warning is switched off: silencing the message does not hide the
    // difference from the exit status.
    set_exit_status(TAREXIT_DIFFERS);
  } else {
    diagfn(name);
  }
}

void file_removed_diag(const char *name, bool top_level, void (*diagfn)(const char *)) {
  removed_diag(name, top_level, diagfn, "%s: File removed before we read it");
}

void dir_removed_diag(const char *name, bool top_level, void (*diagfn)(const char *)) {
  removed_diag(name, top_level, diagfn, "%s: Directory removed before we read it");
}

// Keyword arguments.

int argmatch_exact_or_prefix(const char *arg, const char *const *arglist, const int *vallist) {
  // Returns the index of the match, -1 for none or -2 for an ambiguous prefix. Among the warning
  // keywords "time" finds only "timestamp", while "file-" fits several words with different values
  // and gives -2.
  std::size_t arglen = std::strlen(arg);
  int matchind = -1;
  bool ambiguous = false;
  for (int i = 0; arglist[i]; i++) {
    if (std::strncmp(arglist[i], arg, arglen) != 0) continue;
    // The scan goes on after an ambiguity because an exact word further down the list still
    // settles it.
    if (std::strlen(arglist[i]) == arglen) return i;  // exact match wins
    // The first prefix match is kept, and later ones are harmless if they have the same value.
    // Without vallist any second match counts as ambiguous.
    if (matchind == -1)
      matchind = i;
    else if (!vallist || vallist[matchind] != vallist[i])
      ambiguous = true;  // two prefixes that mean different things
  }
  return ambiguous ? -2 : matchind;
}

void argmatch_die(const char *context, const char *value, int problem,
                  const char *const *arglist, const int *vallist) {
  // problem is the negative result of argmatch_exact_or_prefix. The two quoted words use different
  // slots because both must stay intact until the line is formatted.
  report(0, problem == -1 ? "invalid argument %s for %s" : "ambiguous argument %s for %s",
         quote_n(0, value), quote_n(1, context));
  std::string text = "Valid arguments are:";
  for (int i = 0; arglist[i]; i++) {
    // Words with equal values share a line as synonyms. Only the previous entry is compared, so
    // synonyms have to be neighbours in the table.
    if (i == 0 || !vallist || vallist[i] != vallist[i - 1]) {
      text += "\n  - ";
    } else {
      text += ", ";
    }
    text += quote(arglist[i]);
  }
  text += '\n';
  progress_clear();
  std::fflush(stderr);
  write_all(STDERR_FILENO, text.data(), text.size());
  run_exit_jump_hook(TAREXIT_FAILURE);
  std::exit(TAREXIT_FAILURE);
}

// Optional warnings.

namespace {

// Runs parallel to warning_types: entry i here names the bits at i there, so a keyword must be
// added to both at the same position. The null at the end stops the loops, and the other table has
// no such mark.
const char *const warning_args[] = {
    "all",           "alone-zero-block", "bad-dumpdir",       "cachedir",
    "contiguous-cast", "file-changed",   "file-ignored",      "file-removed",
    "file-shrank",   "file-unchanged",   "filename-with-nuls", "ignore-archive",
    "ignore-newer",  "new-directory",    "rename-directory",  "symlink-cast",
    "timestamp",     "unknown-cast",     "unknown-keyword",   "xdev",
    nullptr};

// Stored as int because the argmatch functions take int values; set_warning_option converts the
// chosen one back to unsigned.
const int warning_types[] = {
    static_cast<int>(WARN_ALL),
    static_cast<int>(WARN_ALONE_ZERO_BLOCK),
    static_cast<int>(WARN_BAD_DUMPDIR),
    static_cast<int>(WARN_CACHEDIR),
    static_cast<int>(WARN_CONTIGUOUS_CAST),
    static_cast<int>(WARN_FILE_CHANGED),
    static_cast<int>(WARN_FILE_IGNORED),
    static_cast<int>(WARN_FILE_REMOVED),
    static_cast<int>(WARN_FILE_SHRANK),
    static_cast<int>(WARN_FILE_UNCHANGED),
    static_cast<int>(WARN_FILENAME_WITH_NULS),
    static_cast<int>(WARN_IGNORE_ARCHIVE),
    static_cast<int>(WARN_IGNORE_NEWER),
    static_cast<int>(WARN_NEW_DIRECTORY),
    static_cast<int>(WARN_RENAME_DIRECTORY),
    static_cast<int>(WARN_SYMLINK_CAST),
    static_cast<int>(WARN_TIMESTAMP),
    static_cast<int>(WARN_UNKNOWN_CAST),
    static_cast<int>(WARN_UNKNOWN_KEYWORD),
    static_cast<int>(WARN_XDEV)};

}  // namespace

std::string warning_keyword_list() {
  // "none" is added by hand because it is not in the table; set_warning_option handles it before
  // any lookup.
  std::string text = "none\n";
  for (const char *const *p = warning_args; *p; p++) text += std::string(*p) + "\n";
  text += "(each but none also as no-KEYWORD, to turn it off)\n";
  return text;
}

// Successive options build on each other, so their order matters: "none" followed by "timestamp"
// leaves only that warning on. For "no-timestamp" the first three characters are skipped, the rest
// is looked up and its bit is cleared.
void set_warning_option(const char *arg) {
  if (std::strcmp(arg, "none") == 0) {
    warning_option = 0;
    return;
  }
  bool negate = false;
  const char *word = arg;
  if (std::strncmp(word, "no-", 3) == 0) {
    negate = true;
    word += 3;
  }
  int i = argmatch_exact_or_prefix(word, warning_args, warning_types);
  // This call must not return, since a negative i would index outside the table below.
  if (i < 0) argmatch_die("--warning", word, i, warning_args, warning_types);
  unsigned bits = static_cast<unsigned>(warning_types[i]);
  if (negate)
    warning_option &= ~bits;
  else
    warning_option |= bits;
}
