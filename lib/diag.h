// The reporting layer: one line per message on standard error, three
// severities, the "%s: Cannot %s" family for failed system calls, the
// optional warnings of --warning and the exit status.
#pragma once

#include <string>

#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstdint>

// Exit statuses.
constexpr int TAREXIT_SUCCESS = 0;
constexpr int TAREXIT_DIFFERS = 1;
constexpr int TAREXIT_FAILURE = 2;
constexpr int TAREXIT_USAGE = 64;   // errors of the command-line parser

extern int exit_status;             // only ever raised
extern const char *program_name;    // argv[0] as invoked
extern void (*fatal_exit_hook)();   // run once before a fatal end
extern void (*fatal_flush_hook)();  // run once first: write out the archive records held
// Run at the start of every message, before anything is written, but not
// again for messages it prints itself: work still pending on other threads
// reports its own messages first, so that all come out in order.
extern void (*before_report_hook)();
// Set only by in-process harnesses (the fuzz targets): called with the exit
// status where the run would end the process, and must not return (it
// unwinds to the harness). Null in the program.
extern void (*exit_jump_hook)(int status);
// Call exit_jump_hook when it is set; the callers then end the process.
void run_exit_jump_hook(int status);
extern bool ignore_failed_read_option;

// The system's text for errnum, or "Unknown system error" when it has none.
const char *system_error_text(int errnum);

// write(2) until all n bytes are out or an error other than EINTR.
void write_all(int fd, const char *p, std::size_t n);

// Raise exit_status to value if it is greater.
void set_exit_status(int value);

// The message line: flush stdout, then program name, ": ", text and, when
// errnum is not 0, ": " and its system text; errnum 0 means none.
void report_line(int errnum, const char *format, va_list ap);

// Severities. ERROR sets exit_status to 2, FATAL ends the run, USAGE_ERROR
// ends through usage_hook(2), WARN leaves the status alone.
void warn_msg(int errnum, const char *format, ...) __attribute__((format(printf, 2, 3)));
void error_msg(int errnum, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fatal_msg(int errnum, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Standard output is a pipe whose reader has gone: end at once, quietly,
// as a process killed by SIGPIPE (the archiver ignores the signal so that
// the pipes to its filter children report their errors).
[[noreturn]] void end_by_sigpipe();
// End the process by sig with its default action (so the parent sees the
// signal), whatever the process had set for it.
[[noreturn]] void end_by_signal(int sig);
// fflush(stream); when stream is stdout and the flush failed because its
// reader has gone, end_by_sigpipe.
void flush_output(FILE *stream);

[[noreturn]] void fatal_exit();     // hooks, "Error is not recoverable: exiting now", exit 2
[[noreturn]] void xalloc_die();     // "memory exhausted", then fatal_exit
[[noreturn]] void pax_exit();       // exit with exit_status

// Installed by the program's driver: print its "Try ..." hint and exit with
// status. Without one, a usage error just exits.
extern void (*usage_hook)(int status);

// Failed system calls: the current errno, the quoted name first.
void call_arg_error(const char *call, const char *name);
void call_arg_warn(const char *call, const char *name);
[[noreturn]] void call_arg_fatal(const char *call, const char *name);

void close_error(const char *name);
void close_warn(const char *name);
[[noreturn]] void exec_fatal(const char *name);
void mkdir_error(const char *name);
void mkfifo_error(const char *name);
void mknod_error(const char *name);
void open_error(const char *name);
void open_warn(const char *name);
[[noreturn]] void open_fatal(const char *name);
void read_error(const char *name);
[[noreturn]] void read_fatal(const char *name);
void readlink_error(const char *name);
void readlink_warn(const char *name);
void rmdir_error(const char *name);
void savedir_error(const char *name);
void savedir_warn(const char *name);
void seek_error(const char *name);
void seek_warn(const char *name);
void stat_error(const char *name);
void stat_warn(const char *name);
[[noreturn]] void stat_fatal(const char *name);
void truncate_error(const char *name);
void truncate_warn(const char *name);
void unlink_error(const char *name);
void utime_error(const char *name);
void waitpid_error(const char *name);
void write_error(const char *name);
[[noreturn]] void write_fatal(const char *name);
[[noreturn]] void chdir_fatal(const char *name);

void chmod_error_details(const char *name, mode_t mode);
void chown_error_details(const char *name, uid_t uid, gid_t gid);
void link_error(const char *target, const char *source);     // source: new name
void symlink_error(const char *contents, const char *name);
void read_error_details(const char *name, off_t offset, std::size_t size);
void read_warn_details(const char *name, off_t offset, std::size_t size);
[[noreturn]] void read_fatal_details(const char *name, off_t offset, std::size_t size);
void seek_error_details(const char *name, off_t offset);
void seek_warn_details(const char *name, off_t offset);
void write_error_details(const char *name, std::size_t written, std::size_t size);
// A write taken on until the system refused it (full_write): its reason
// in errno ("No space left on device") is what the user needs, reported
// as write_error does; without one, the count as write_error_details.
void write_error_reason(const char *name, std::size_t written, std::size_t size);
[[noreturn]] void write_fatal_details(const char *name, std::size_t written, std::size_t size);

// Warnings under --ignore-failed-read, errors otherwise.
void close_diag(const char *name);
void open_diag(const char *name);
void read_diag_details(const char *name, off_t offset, std::size_t size);
void readlink_diag(const char *name);
void savedir_diag(const char *name);
void seek_diag_details(const char *name, off_t offset);
void stat_diag(const char *name);

// A file or directory that vanished: report through diagfn when top_level or
// errno is not ENOENT; otherwise an optional warning and exit status 1.
void file_removed_diag(const char *name, bool top_level, void (*diagfn)(const char *));
void dir_removed_diag(const char *name, bool top_level, void (*diagfn)(const char *));

// Optional warnings of --warning.
constexpr unsigned WARN_ALONE_ZERO_BLOCK = 0x00001;
constexpr unsigned WARN_BAD_DUMPDIR = 0x00002;
constexpr unsigned WARN_CACHEDIR = 0x00004;
constexpr unsigned WARN_CONTIGUOUS_CAST = 0x00008;
constexpr unsigned WARN_FILE_CHANGED = 0x00010;
constexpr unsigned WARN_FILE_IGNORED = 0x00020;
constexpr unsigned WARN_FILE_REMOVED = 0x00040;
constexpr unsigned WARN_FILE_SHRANK = 0x00080;
constexpr unsigned WARN_FILE_UNCHANGED = 0x00100;
constexpr unsigned WARN_FILENAME_WITH_NULS = 0x00200;
constexpr unsigned WARN_IGNORE_ARCHIVE = 0x00400;
constexpr unsigned WARN_IGNORE_NEWER = 0x00800;
constexpr unsigned WARN_NEW_DIRECTORY = 0x01000;
constexpr unsigned WARN_RENAME_DIRECTORY = 0x02000;
constexpr unsigned WARN_SYMLINK_CAST = 0x04000;
constexpr unsigned WARN_TIMESTAMP = 0x08000;
constexpr unsigned WARN_UNKNOWN_CAST = 0x10000;
constexpr unsigned WARN_UNKNOWN_KEYWORD = 0x20000;
constexpr unsigned WARN_XDEV = 0x40000;
constexpr unsigned WARN_ALL = 0x7ffff & ~(WARN_NEW_DIRECTORY | WARN_RENAME_DIRECTORY);
constexpr unsigned WARN_VERBOSE_WARNINGS = WARN_NEW_DIRECTORY | WARN_RENAME_DIRECTORY;

extern unsigned warning_option;
inline bool warning_enabled(unsigned opt) { return (warning_option & opt) != 0; }

// Apply one --warning keyword ("none", "KEYWORD", "no-KEYWORD"); a bad one
// lists the valid keywords and ends the run with status 2.
// The keywords --warning takes, one a line (--warning=help).
std::string warning_keyword_list();
void set_warning_option(const char *arg);

// Keyword arguments (exact name or unambiguous prefix). Returns the index
// in the null-terminated arglist, -1 when nothing matches, -2 when the prefix
// is ambiguous; vallist (may be null) lets synonyms share a value without
// being ambiguous.
int argmatch_exact_or_prefix(const char *arg, const char *const *arglist, const int *vallist);
// Report a failed match: "invalid argument %s for %s" (problem -1) or
// "ambiguous argument %s for %s" (-2), then "Valid arguments are:" and the
// list, one value per line ("  - `a', `b'" for synonyms), and exit 2.
[[noreturn]] void argmatch_die(const char *context, const char *value, int problem,
                               const char *const *arglist, const int *vallist);

// An optional warning: printed only when its bit is enabled.
#define WARNOPT(opt, ...)                     \
  do {                                        \
    if (warning_enabled(opt)) warn_msg(__VA_ARGS__); \
  } while (0)
