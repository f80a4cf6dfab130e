// The reporting layer: message lines, severities and exit statuses, the
// "Cannot" family, the detail formats, the read-failure switches, vanished
// files and --warning keywords. Each report runs in a child process whose
// standard error is captured, so fatal ends can be observed too.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/diag.h"
#include "lib/misc.h"
#include "util/filemode.h"
#include "util/quotearg.h"

namespace {

// Carries what the parent learns about one child: its text from the pipe, its exit code from
// waitpid, and the status derived from that code. A child that returns with exit_status 2 gives
// code 102 and status 2, while a fatal end gives code 2 and status -1, so tests can tell the two
// apart.
struct outcome {
  std::string err;  // everything written to standard error (and stdout when merged)
  // Is -1 when the child did not exit by itself, for example after a signal, or when no pipe could
  // be made.
  int code;         // exit code of the child
  int status;       // exit_status after fn, or -1 when fn ended the process
};

// A normal return is signalled with exit codes 100 + exit_status, so that it
// cannot be confused with a fatal end (2).
outcome run(const std::function<void()> &fn, bool merge_stdout = false) {
  int fd[2];
  if (pipe(fd) != 0) return {"pipe failed", -1, -1};
  // The child inherits a copy of the stdio buffer. Text still waiting in it would be printed a
  // second time by the child's own flush, and with merge_stdout it would even land in the captured
  // text.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptor 2 now leads into the pipe, and with merge_stdout descriptor 1 does too. Sharing
    // one pipe keeps the two streams in the order in which they were written.
    dup2(fd[1], 2);
    if (merge_stdout) dup2(fd[1], 1);
    close(fd[0]);
    close(fd[1]);
    // These globals change only in the child's copy of memory. For the same reason fn may set
    // hooks, options or the program name without disturbing the next case or the test process.
    program_name = "tar";
    exit_status = 0;
    set_default_quoting_escape();
    fn();
    // _exit does not flush stdio, so pending output has to be written out here.
    std::fflush(stdout);
    // _exit rather than exit keeps the child from running the exit handlers and static destructors
    // it inherited from the test program.
    _exit(100 + exit_status);
  }
  // The parent has to give up its write end before it reads. While any write end stays open, read
  // waits for more data and does not report the end, so the loop below would hang.
  close(fd[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fd[0]);
  int wstatus = 0;
  // The child is collected after the pipe is drained. Waiting first could deadlock on long output,
  // since the child would block on a full pipe and never exit.
  waitpid(pid, &wstatus, 0);
  int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return {text, code, code >= 100 ? code - 100 : -1};
}

// The system's text for EACCES. Tests set errno to EACCES just before a report and expect this
// text at the end of the line.
const std::string EACCES_TEXT = "Permission denied";
// Closes the output of a fatal end, after the message and after anything the hook printed. It
// holds the name "tar" literally, so it fits only while program_name keeps the value that run
// gives it.
const std::string FATAL_TAIL = "tar: Error is not recoverable: exiting now\n";

// Selects what a report must do: WARNING adds a "Warning: " mark and leaves the status at 0, ERROR
// raises the status to 2 and returns, and FATAL ends the process with code 2.
enum severity { WARNING, ERROR, FATAL };

struct wrapper_case {
  void (*fn)(const char *);
  // The word expected after "Cannot " in the message.
  const char *verb;
  severity sev;
};

// Fatal wrappers are [[noreturn]]; they are called through plain pointers.
void exec_fatal_p(const char *n) { exec_fatal(n); }
void open_fatal_p(const char *n) { open_fatal(n); }
void read_fatal_p(const char *n) { read_fatal(n); }
void stat_fatal_p(const char *n) { stat_fatal(n); }
void write_fatal_p(const char *n) { write_fatal(n); }
void chdir_fatal_p(const char *n) { chdir_fatal(n); }

// One row for each wrapper and severity, so that open and stat appear three times. The test below
// loops over the table, and a further wrapper of this kind needs no more than a row.
const wrapper_case wrappers[] = {
    {close_error, "close", ERROR},       {close_warn, "close", WARNING},
    {exec_fatal_p, "exec", FATAL},       {mkdir_error, "mkdir", ERROR},
    {mkfifo_error, "mkfifo", ERROR},     {mknod_error, "mknod", ERROR},
    {open_error, "open", ERROR},         {open_warn, "open", WARNING},
    {open_fatal_p, "open", FATAL},       {read_error, "read", ERROR},
    {read_fatal_p, "read", FATAL},       {readlink_error, "readlink", ERROR},
    {readlink_warn, "readlink", WARNING}, {rmdir_error, "rmdir", ERROR},
    {savedir_error, "savedir", ERROR},   {savedir_warn, "savedir", WARNING},
    {seek_error, "seek", ERROR},         {seek_warn, "seek", WARNING},
    {stat_error, "stat", ERROR},         {stat_warn, "stat", WARNING},
    {stat_fatal_p, "stat", FATAL},       {truncate_error, "truncate", ERROR},
    {truncate_warn, "truncate", WARNING}, {unlink_error, "unlink", ERROR},
    {utime_error, "utime", ERROR},       {waitpid_error, "waitpid", ERROR},
    {write_error, "write", ERROR},       {write_fatal_p, "write", FATAL},
    {chdir_fatal_p, "chdir", FATAL},
};

TEST(Diag, CannotFamilyFormatsAndSeverities) {
  for (const wrapper_case &w : wrappers) {
    outcome o = run([&] {
      // errno is set inside the child, directly before the call, because the pipe, fork and setup
      // calls in run may change it.
      errno = EACCES;
      w.fn("dir/a:b");
    });
    // The colon inside the name is expected as "\:", which keeps it apart from the colons that
    // separate the parts of the line. For open_warn the result is "tar: dir/a\:b: Warning: Cannot
    // open: Permission denied".
    std::string line = "tar: dir/a\\:b: " + std::string(w.sev == WARNING ? "Warning: " : "") +
                       "Cannot " + w.verb + ": " + EACCES_TEXT + "\n";
    switch (w.sev) {
      case WARNING:
        EXPECT_EQ(o.err, line) << w.verb;
        // Status 0 also shows that the wrapper returned, since a process that ended inside it
        // would give -1.
        EXPECT_EQ(o.status, 0) << w.verb;
        break;
      case ERROR:
        EXPECT_EQ(o.err, line) << w.verb;
        EXPECT_EQ(o.status, 2) << w.verb;
        break;
      case FATAL:
        EXPECT_EQ(o.err, line + FATAL_TAIL) << w.verb;
        // Code 2 and not 102 means that the process ended inside the wrapper and never got back to
        // run.
        EXPECT_EQ(o.code, 2) << w.verb;
        break;
    }
  }
}

// The first argument of the message functions is an error number. With 0 the line ends after the
// formatted text; otherwise ": " and the system's text follow, and a number without a known text
// gets a fixed phrase that leaves the number out.
TEST(Diag, MessageLineShape) {
  struct {
    std::function<void()> fn;
    std::string expected;
    int status;
  } cases[] = {
      {[] { warn_msg(0, "plain %d", 7); }, "tar: plain 7\n", 0},
      {[] { error_msg(ENOENT, "%s: gone", "x"); }, "tar: x: gone: No such file or directory\n", 2},
      {[] { warn_msg(99999, "odd"); }, "tar: odd: Unknown system error\n", 0},
      // The program name is argv[0] exactly as invoked.
      {[] {
         program_name = "./bin/tar";
         warn_msg(0, "named");
       },
       "./bin/tar: named\n", 0},
      // A long message is not cut.
      {[] { warn_msg(0, "%s", std::string(3000, 'y').c_str()); },
       "tar: " + std::string(3000, 'y') + "\n", 0},
  };
  for (const auto &tc : cases) {
    outcome o = run(tc.fn);
    EXPECT_EQ(o.err, tc.expected);
    EXPECT_EQ(o.status, tc.status) << tc.expected;
  }
}

TEST(Diag, StandardOutputIsFlushedFirst) {
  outcome o = run(
      [] {
        // The text has no newline, so it stays in the stdio buffer whether stdout is line or fully
        // buffered. If warn_msg did not flush stdout before writing to standard error, "tar:
        // after" would come first in the pipe.
        std::fputs("listing line", stdout);
        warn_msg(0, "after");
      },
      true);
  EXPECT_EQ(o.err, "listing linetar: after\n");
}

TEST(Diag, ExitStatusOnlyRises) {
  // The status goes to 1, stays there on 0, rises to 2 through error_msg, and must not drop back
  // when 1 is set again.
  outcome o = run([] {
    set_exit_status(1);
    set_exit_status(0);
    error_msg(0, "bad");
    set_exit_status(1);
  });
  EXPECT_EQ(o.status, 2);
  // The second run leaves out the error, because a final 2 would hide a wrong drop from 1 to 0.
  o = run([] {
    set_exit_status(1);
    set_exit_status(0);
  });
  EXPECT_EQ(o.status, 1);
}

// Enters fatal_exit again from within the hook. If the hook were still armed at that point, the
// two functions would call each other without end, so the expected text has "hook ran" just once.
void record_hook() {
  std::fputs("hook ran\n", stderr);
  // A fatal end inside the hook must not run the hook again.
  fatal_exit();
}

// Checks the order of a fatal end: the message if there is one, then the hook's output, then the
// closing line. A bare fatal_exit has no message of its own.
TEST(Diag, FatalEndsRunTheHookOnceAndExitTwo) {
  struct {
    std::function<void()> fn;
    std::string expected;
  } cases[] = {
      {[] { fatal_msg(0, "broke %s", "here"); }, "tar: broke here\n" + FATAL_TAIL},
      {[] {
         // A lambda without captures converts to a plain function pointer. The assignment happens
         // in the child, so no hook is left behind for later cases.
         fatal_exit_hook = [] { std::fputs("hook ran\n", stderr); };
         fatal_msg(EACCES, "x");
       },
       "tar: x: " + EACCES_TEXT + "\nhook ran\n" + FATAL_TAIL},
      {[] {
         fatal_exit_hook = record_hook;
         fatal_exit();
       },
       "hook ran\n" + FATAL_TAIL},
      {[] { xalloc_die(); }, "tar: memory exhausted\n" + FATAL_TAIL},
  };
  for (const auto &tc : cases) {
    outcome o = run(tc.fn);
    EXPECT_EQ(o.err, tc.expected);
    EXPECT_EQ(o.code, 2);
  }
}

// Code 1 instead of 101 shows that pax_exit itself ended the process with the collected status.
// The empty text shows that this is an orderly end, without the closing line of a fatal one.
TEST(Diag, PaxExitUsesTheStatus) {
  outcome o = run([] {
    set_exit_status(1);
    pax_exit();
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "");
}

// Counts choose the noun: "1 byte" but "2 bytes" or "20 bytes". In a short write the total
// decides, as in "1 of 1 byte".
TEST(Diag, DetailFormats) {
  // 2 to the power 40 is 1099511627776, which does not fit in 32 bits, so an offset cut down on
  // its way into the message would show.
  const off_t big = off_t{1} << 40;
  struct {
    std::function<void()> fn;
    std::string expected;
    // Holds the raw exit code rather than the status, so that one column covers both reports that
    // return and reports that end the process.
    int code;  // 102: error, 100: warning, 2: fatal
  } cases[] = {
      {[] { chmod_error_details("f:1", 04755); },
       "tar: f\\:1: Cannot change mode to rwsr-xr-x: " + EACCES_TEXT + "\n", 102},
      {[] { chmod_error_details("f", 01640); },
       "tar: f: Cannot change mode to rw-r----T: " + EACCES_TEXT + "\n", 102},
      {[] { chown_error_details("f", 1000, 100); },
       "tar: f: Cannot change ownership to uid 1000, gid 100: " + EACCES_TEXT + "\n", 102},
      // The new name comes first; the existing file is a quoted word.
      {[] { link_error("old:one", "new:one"); },
       "tar: new\\:one: Cannot hard link to `old:one': " + EACCES_TEXT + "\n", 102},
      {[] { symlink_error("it's", "l"); },
       "tar: l: Cannot create symlink to `it\\'s': " + EACCES_TEXT + "\n", 102},
      {[=] { read_error_details("f", big, 512); },
       "tar: f: Read error at byte 1099511627776, while reading 512 bytes: " + EACCES_TEXT +
           "\n",
       102},
      {[] { read_error_details("f", 0, 1); },
       "tar: f: Read error at byte 0, while reading 1 byte: " + EACCES_TEXT + "\n", 102},
      {[] { read_warn_details("f", 10, 2); },
       "tar: f: Warning: Read error at byte 10, while reading 2 bytes: " + EACCES_TEXT + "\n",
       100},
      {[] { read_warn_details("f", 10, 1); },
       "tar: f: Warning: Read error at byte 10, while reading 1 byte: " + EACCES_TEXT + "\n",
       100},
      {[] { read_fatal_details("f", 3, 20); },
       "tar: f: Read error at byte 3, while reading 20 bytes: " + EACCES_TEXT + "\n" + FATAL_TAIL,
       2},
      {[=] { seek_error_details("f", big); },
       "tar: f: Cannot seek to 1099511627776: " + EACCES_TEXT + "\n", 102},
      {[] { seek_warn_details("f", 7); },
       "tar: f: Warning: Cannot seek to 7: " + EACCES_TEXT + "\n", 100},
      // A short write quotes the name like every report and has no system text.
      {[] { write_error_details("a:b\n", 3, 10); },
       "tar: a\\:b\\n: Wrote only 3 of 10 bytes\n", 102},
      {[] { write_error_details("f", 1, 1); }, "tar: f: Wrote only 1 of 1 byte\n", 102},
      {[] { write_error_details("a:b", 0, 10); },
       "tar: a\\:b: Cannot write: " + EACCES_TEXT + "\n", 102},
      {[] { write_fatal_details("f", 5, 9); },
       "tar: f: Wrote only 5 of 9 bytes\n" + FATAL_TAIL, 2},
      {[] { write_fatal_details("f", 0, 9); },
       "tar: f: Cannot write: " + EACCES_TEXT + "\n" + FATAL_TAIL, 2},
  };
  for (const auto &tc : cases) {
    outcome o = run([&] {
      // errno is EACCES for every row, including the short writes. Their expected lines lack its
      // text, which shows that the error is reported only when nothing was written: 3 of 10 bytes
      // gives "Wrote only", 0 of 10 gives "Cannot write".
      errno = EACCES;
      tc.fn();
    });
    EXPECT_EQ(o.err, tc.expected);
    EXPECT_EQ(o.code, tc.code) << tc.expected;
  }
}

// These reports pick their severity when called, from ignore_failed_read_option, so each row runs
// with the option off and on. Only the "Warning: " mark and the status may differ between the two
// runs.
TEST(Diag, IgnoreFailedReadTurnsErrorsIntoWarnings) {
  struct {
    std::function<void()> fn;
    std::string tail;  // the text after "tar: f: " and the optional "Warning: "
  } cases[] = {
      {[] { close_diag("f"); }, "Cannot close"},
      {[] { open_diag("f"); }, "Cannot open"},
      {[] { readlink_diag("f"); }, "Cannot readlink"},
      {[] { savedir_diag("f"); }, "Cannot savedir"},
      {[] { stat_diag("f"); }, "Cannot stat"},
      {[] { read_diag_details("f", 4, 8); }, "Read error at byte 4, while reading 8 bytes"},
      {[] { seek_diag_details("f", 4); }, "Cannot seek to 4"},
  };
  for (bool ignore : {false, true}) {
    for (const auto &tc : cases) {
      outcome o = run([&] {
        // Set in the child, so the option keeps its old value in the test process.
        ignore_failed_read_option = ignore;
        errno = EACCES;
        tc.fn();
      });
      std::string expected =
          "tar: f: " + std::string(ignore ? "Warning: " : "") + tc.tail + ": " + EACCES_TEXT + "\n";
      EXPECT_EQ(o.err, expected);
      EXPECT_EQ(o.status, ignore ? 0 : 2) << expected;
    }
  }
}

// Covers the choice between a mild "removed before we read it" warning with status 1 and the
// ordinary report with status 2. The mild form needs both ENOENT and a name that is not top level.
TEST(Diag, VanishedFiles) {
  struct {
    bool dir, top_level;
    int err;
    bool warning_on;
    std::string expected;
    int status;
  } cases[] = {
      {false, false, ENOENT, true, "tar: a\\:b: File removed before we read it\n", 1},
      {true, false, ENOENT, true, "tar: a\\:b: Directory removed before we read it\n", 1},
      // Silenced warning: still status 1.
      {false, false, ENOENT, false, "", 1},
      {true, false, ENOENT, false, "", 1},
      // Top-level operands and other failures go to the given report.
      {false, true, ENOENT, true, "tar: a\\:b: Cannot stat: No such file or directory\n", 2},
      {true, true, ENOENT, true, "tar: a\\:b: Cannot stat: No such file or directory\n", 2},
      {false, false, EACCES, true, "tar: a\\:b: Cannot stat: " + EACCES_TEXT + "\n", 2},
  };
  for (const auto &tc : cases) {
    outcome o = run([&] {
      // Clears one bit of the mask in the child. The message must vanish with it, but not the
      // status.
      if (!tc.warning_on) warning_option &= ~WARN_FILE_REMOVED;
      // Set last before the call, since the error number decides between the two kinds of report.
      errno = tc.err;
      (tc.dir ? dir_removed_diag : file_removed_diag)("a:b", tc.top_level, stat_error);
    });
    EXPECT_EQ(o.err, tc.expected);
    EXPECT_EQ(o.status, tc.status) << tc.expected;
  }
}

// Keywords change a bit mask from left to right, so order matters: "none" then "timestamp" leaves
// one bit, while "timestamp" then "none" leaves 0. A "no-" prefix clears bits instead of setting
// them.
TEST(Diag, WarningKeywordsInOrder) {
  const unsigned start = WARN_ALL;
  struct {
    std::vector<const char *> args;
    unsigned expected;
  } cases[] = {
      {{}, WARN_ALL},
      {{"none"}, 0},
      {{"none", "timestamp"}, WARN_TIMESTAMP},
      {{"timestamp", "none"}, 0},
      {{"no-timestamp"}, WARN_ALL & ~WARN_TIMESTAMP},
      {{"none", "time"}, WARN_TIMESTAMP},                  // unambiguous prefix
      {{"none", "x"}, WARN_XDEV},
      {{"none", "file-r"}, WARN_FILE_REMOVED},
      {{"new-directory"}, WARN_ALL | WARN_NEW_DIRECTORY},
      // "all" leaves out the two verbose-only warnings, both ways.
      {{"none", "all"}, WARN_ALL},
      {{"new-dir", "rename-dir", "no-all"}, WARN_NEW_DIRECTORY | WARN_RENAME_DIRECTORY},
      {{"no-alone-zero-block", "no-bad-dumpdir", "no-cachedir", "no-contiguous-cast"},
       WARN_ALL & ~0xfu},
      {{"none", "symlink-cast", "unknown-cast", "unknown-keyword", "ignore-newer"},
       WARN_SYMLINK_CAST | WARN_UNKNOWN_CAST | WARN_UNKNOWN_KEYWORD | WARN_IGNORE_NEWER},
  };
  for (const auto &tc : cases) {
    // This test runs in the test process itself, without run, so each row has to start from a
    // fresh mask or it would inherit the bits of the row before.
    warning_option = start;
    for (const char *a : tc.args) set_warning_option(a);
    // On failure only the last keyword is printed; the row without keywords prints an empty text.
    EXPECT_EQ(warning_option, tc.expected) << (tc.args.empty() ? "" : tc.args.back());
  }
  // Puts the mask back for tests that run later in the same process.
  warning_option = WARN_ALL;
}

TEST(Diag, BadWarningKeywordListsTheValidOnes) {
  // Expected after either kind of complaint. "none" is accepted as a keyword but is not in this
  // list, and "no-none" is refused.
  const std::string list =
      "Valid arguments are:\n"
      "  - `all'\n  - `alone-zero-block'\n  - `bad-dumpdir'\n  - `cachedir'\n"
      "  - `contiguous-cast'\n  - `file-changed'\n  - `file-ignored'\n  - `file-removed'\n"
      "  - `file-shrank'\n  - `file-unchanged'\n  - `filename-with-nuls'\n"
      "  - `ignore-archive'\n  - `ignore-newer'\n  - `new-directory'\n"
      "  - `rename-directory'\n  - `symlink-cast'\n  - `timestamp'\n  - `unknown-cast'\n"
      "  - `unknown-keyword'\n  - `xdev'\n";
  struct {
    // The complaint quotes the argument without its "no-" prefix. It says "ambiguous" when several
    // names begin with the argument, as with "file" or "un", and "invalid" when none does. The
    // empty argument is a prefix of every name and so counts as ambiguous.
    const char *arg, *first_line;
  } cases[] = {
      {"bogus", "tar: invalid argument `bogus' for `--warning'\n"},
      {"no-bogus", "tar: invalid argument `bogus' for `--warning'\n"},
      {"no-none", "tar: invalid argument `none' for `--warning'\n"},
      {"", "tar: ambiguous argument `' for `--warning'\n"},
      {"file", "tar: ambiguous argument `file' for `--warning'\n"},
      {"no-un", "tar: ambiguous argument `un' for `--warning'\n"},
  };
  for (const auto &tc : cases) {
    outcome o = run([&] { set_warning_option(tc.arg); });
    EXPECT_EQ(o.err, tc.first_line + list);
    EXPECT_EQ(o.code, 2) << tc.arg;
  }
}

// The result is an index into the name list, -1 for no match or -2 for an ambiguous prefix.
TEST(Diag, ArgmatchSynonyms) {
  // The list ends with a null pointer, and vals runs parallel to it without an end mark. Names
  // with equal values are synonyms: "none" and "off" both stand for 0.
  const char *const args[] = {"none", "off", "simple", "never", "existing", "nil", nullptr};
  const int vals[] = {0, 0, 1, 1, 2, 2};
  EXPECT_EQ(argmatch_exact_or_prefix("ne", args, vals), 3);   // only "never"
  EXPECT_EQ(argmatch_exact_or_prefix("n", args, vals), -2);   // none, never, nil
  EXPECT_EQ(argmatch_exact_or_prefix("no", args, vals), 0);
  EXPECT_EQ(argmatch_exact_or_prefix("nil", args, vals), 5);
  EXPECT_EQ(argmatch_exact_or_prefix("zzz", args, vals), -1);
  // Prefixes of two synonyms are not ambiguous.
  const char *const syn[] = {"offline", "offset", nullptr};
  const int same[] = {4, 4};
  // Both names match, but they share the value 4, so the first index is returned.
  EXPECT_EQ(argmatch_exact_or_prefix("off", syn, same), 0);
  // Without a value table nothing shows that the two names mean the same, and the same prefix is
  // ambiguous.
  EXPECT_EQ(argmatch_exact_or_prefix("off", syn, nullptr), -2);

  // The -1 is the failed match result and leads to the word "invalid". Names that share a value
  // are printed on one line, separated by commas.
  outcome o = run([&] { argmatch_die("--backup", "x", -1, args, vals); });
  EXPECT_EQ(o.err,
            "tar: invalid argument `x' for `--backup'\nValid arguments are:\n"
            "  - `none', `off'\n  - `simple', `never'\n  - `existing', `nil'\n");
  EXPECT_EQ(o.code, 2);
}

// Nanoseconds count forward from the second, also before zero: -2 seconds plus 500000000
// nanoseconds is -1.5. Trailing zeros of the fraction are dropped, and a zero fraction loses its
// point as well.
TEST(Misc, CodeTimespec) {
  struct {
    time_t sec;
    long nsec;
    const char *expected;
  } cases[] = {
      {0, 0, "0"},
      {5, 0, "5"},
      {5, 500000000, "5.5"},
      {1, 1, "1.000000001"},
      {1, 120000000, "1.12"},
      {-2, 500000000, "-1.5"},
      {-1, 500000000, "-0.5"},
      {-1, 0, "-1"},
      {-1, 999999999, "-0.000000001"},
      {7, 1000000000, "7"},  // out of range: counts as 0
      {7, -1, "7"},
      {INT64_MAX, 0, "9223372036854775807"},
      {INT64_MIN, 0, "-9223372036854775808"},
      {INT64_MIN, 1, "-9223372036854775807.999999999"},
  };
  for (const auto &tc : cases) {
    struct timespec t;
    t.tv_sec = tc.sec;
    t.tv_nsec = tc.nsec;
    // Has to hold the longest result. The last row needs 30 characters and a NUL: a sign, 19
    // digits, a point and 9 digits.
    char buf[TIMESPEC_STRSIZE_BOUND];
    EXPECT_STREQ(code_timespec(t, buf), tc.expected);
    // The form without a buffer must give the same text as the one that fills a caller's buffer.
    EXPECT_EQ(code_timespec(t), tc.expected);
  }
}

TEST(Misc, PageAlignedAlloc) {
  long ps = sysconf(_SC_PAGESIZE);
  // Sizes from a single byte up to 1 MiB, since alignment must not depend on the request being a
  // multiple of the page size.
  for (std::size_t size : {std::size_t{1}, std::size_t{512}, std::size_t{10240},
                           std::size_t{1} << 20}) {
    page_aligned_buffer b = page_aligned_alloc(size);
    auto p = reinterpret_cast<std::uintptr_t>(b.data);
    EXPECT_EQ(p % static_cast<std::uintptr_t>(ps), 0u);
    // The whole requested range lies inside the allocation.
    std::memset(b.data, 0xa5, size);
    // data points into the block held by storage, at or after its start, so the buffer object must
    // outlive every use of data.
    EXPECT_GE(b.data, b.storage.get());
  }
  // Adding room for alignment to a size this close to SIZE_MAX would wrap round to a small number.
  // The request must end as exhausted memory and not as a tiny block.
  outcome o = run([] { page_aligned_alloc(SIZE_MAX - 1); });
  EXPECT_EQ(o.err, "tar: memory exhausted\n" + FATAL_TAIL);
  EXPECT_EQ(o.code, 2);
}

// The set-user-ID, set-group-ID and sticky bits share the place of an execute bit: lower case when
// that bit is set too, upper case when not. So 04755 starts with "rws" and 04644 with "rwS".
TEST(Misc, PermissionStrings) {
  struct {
    mode_t mode;
    const char *expected;
  } cases[] = {
      {0, "---------"},         {0777, "rwxrwxrwx"},      {0644, "rw-r--r--"},
      {04755, "rwsr-xr-x"},     {04644, "rwSr--r--"},     {02755, "rwxr-sr-x"},
      {02745, "rwxr-Sr-x"},     {01777, "rwxrwxrwt"},     {01776, "rwxrwxrwT"},
      {07000, "--S--S--T"},     {07111, "--s--s--t"},     {0421, "r---w---x"},
      // Type bits are not part of the string.
      {S_IFDIR | 0755, "rwxr-xr-x"},
  };
  for (const auto &tc : cases) {
    char buf[10];
    // The filler makes a position that was never written, or a missing NUL after the nine
    // characters, show up in the comparison.
    std::memset(buf, '#', sizeof buf);
    mode_permissions_string(tc.mode, buf);
    EXPECT_STREQ(buf, tc.expected) << std::oct << tc.mode;
    char full[11];
    // The type letter comes from the caller, not from the mode, so 'd' is expected in front even
    // when the mode has no directory bit.
    mode_string_with_type(tc.mode, 'd', full);
    EXPECT_EQ(std::string(full), std::string("d") + tc.expected);
  }
}

TEST(Misc, PipeFailureIsFatal) {
  outcome o = run([] {
    // Descriptors 0, 1 and 2 are open: no room for a pipe. The hook lifts
    // the limit again so that the exit handlers can open what they need.
    static struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // A limit of 3 allows descriptor numbers 0 to 2 only. The hard limit is left as it was,
    // because the hook could not otherwise raise the soft limit again without privileges.
    struct rlimit lim = {3, saved.rlim_max};
    setrlimit(RLIMIT_NOFILE, &lim);
    // The hook must be a plain function pointer, so the lambda cannot capture; it reaches saved
    // because that variable is static.
    fatal_exit_hook = [] { setrlimit(RLIMIT_NOFILE, &saved); };
    int fd[2];
    xpipe(fd);
  });
  EXPECT_EQ(o.err, "tar: interprocess channel: Cannot pipe: Too many open files\n" + FATAL_TAIL);
  EXPECT_EQ(o.code, 2);
}

TEST(Misc, AssignString) {
  std::string s = "old";
  assign_string(s, "new");
  EXPECT_EQ(s, "new");
  // A null source empties the string, so callers may pass an absent value without a test of their
  // own.
  assign_string(s, nullptr);
  EXPECT_TRUE(s.empty());
}

}  // namespace
