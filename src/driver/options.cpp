// The option settings and their decoding.
#include "src/core/options.h"

#include <argp.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/wordsplit.h"
#include "src/driver/confine.h"
#include "src/driver/driver.h"
#include "src/driver/opt_keys.h"
#include "src/io/checkpoint.h"
#include "src/io/confirm.h"
#include "src/io/compress.h"
#include "src/names/names.h"
#include "src/names/transform.h"
#include "src/pax/xheader.h"
#include "src/read/list.h"
#include "util/getdate.h"
#include "util/quotearg.h"
#include "util/version.h"


// ---------------------------------------------------------------------------
// Services used by other parts of the program.

void usage(int status) {
  // The hint goes to stderr, so output already written to stdout stays free of it.
  std::fprintf(stderr, "Try `%s --help' or `%s --usage' for more information.\n",
               program_name, program_name);
  run_exit_jump_hook(status);
  std::fflush(stdout);
  std::fclose(stdout);
  std::exit(status);
}

// Both --show-defaults and the last lines of the help print this string, so the two cannot drift
// apart.
std::string format_default_settings() {
  return std::string("--format=zyn -f- -b20 --quoting-style=escape --deck-command=") +
         default_deck_command + " --rsh-command=/usr/bin/rsh";
}

namespace {

// ---------------------------------------------------------------------------
// Decoding state, alive only while the options are decoded.

struct date_report {
  // One date given as text, held back until verbosity is known. The text is a copy because
  // expand_pax_option passes a temporary string; the option name is a plain pointer because the
  // callers pass literals.
  struct timespec ts;
  const char *option;
  std::string text;
};

// decode_options owns one of these and hands it to the parser as its input pointer, through which
// parse_opt reaches it. It holds what can only be settled once the whole command line has been
// seen, such as the meaning of -o.
struct option_state {
  // The default is a third state: name_flags treats it as off and exclude_flags treats it as on,
  // so member names are literal and exclusions are patterns until the user says otherwise.
  wildcards wildcard_mode = WILDCARDS_DEFAULT;
  int match_flags = 0;
  // Kept apart from match_flags because only member names are anchored by default. exclude_flags
  // does not read it, so exclusions are anchored only after --anchored.
  int name_anchoring = MATCH_ANCHORED;
  bool old_option_o = false;
  bool pax_given = false;
  // Starts as SIMPLE_BACKUP_SUFFIX from the environment and is replaced by --suffix.
  const char *suffix_text = nullptr;
  const char *backup_control = nullptr;
  bool names_given = false;
  bool auto_compress = false;
  std::vector<date_report> date_reports;
};

// The flags stored with a member name given by the user.
int name_flags(const option_state &st) {
  // With no matching options this gives MATCH_ANCHORED plus the recursion flag. The value is
  // worked out when a name is added, so a matching option affects only the names that come after
  // it.
  return (st.wildcard_mode == WILDCARDS_ON ? MATCH_WILDCARDS : 0) | st.match_flags |
         st.name_anchoring | recursion_option;
}

// The flags stored with an exclusion pattern.
int exclude_flags(const option_state &st) {
  // With no matching options this gives MATCH_WILDCARDS plus the recursion flag. Only
  // --no-wildcards takes the wildcard bit away.
  return (st.wildcard_mode != WILDCARDS_OFF ? MATCH_WILDCARDS : 0) | st.match_flags |
         recursion_option;
}

// The argument vector being parsed. Its strings come from the command line,
// from TAR_OPTIONS and from -T lists, which stay allocated for the whole run
// because the name list refers to them.
std::vector<char *> arg_vector;
// arg_vector points into the characters of these strings, so the vector must not be changed once
// prepend_default_options has filled it.
std::vector<std::string> option_words;           // TAR_OPTIONS words
// The outer vector may reallocate as it grows. That moves the inner vectors without moving their
// heap storage, so pointers into them stay good. Copying or resizing an inner vector would break
// them.
std::vector<std::vector<char>> argv_stk;   // -T lists and expanded letters

// Identities of the -T lists read so far.
struct file_id {
  // Device and inode together identify a file whatever path or link led to it.
  dev_t dev;
  ino_t ino;
};
std::vector<file_id> file_id_list;

// A writable array rather than a literal, because the argument vector holds char pointers. One
// copy serves all the places where it is inserted.
char add_file_word[] = "--add-file";

const char *short_program_name() {
  const char *slash = std::strrchr(program_name, '/');
  return slash ? slash + 1 : program_name;
}

// ---------------------------------------------------------------------------
// Numbers.

// A plain decimal number: leading whitespace allowed; no sign, no suffix,
// nothing after the digits, no more than 64 bits.
bool decode_decimal(const char *arg, std::uintmax_t *value) {
  // " 20" gives 20, while "", "+5" and "20k" are refused. The caller's value is written only on
  // success.
  const char *p = arg;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  // At least one digit is required, which is what refuses an empty or all-blank argument.
  if (*p < '0' || *p > '9') return false;
  std::uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    // Both steps are checked: 18446744073709551615 is accepted, and one more overflows in the
    // addition and is refused.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(*p - '0'), &v))
      return false;
  }
  if (*p) return false;
  *value = v;
  return true;
}

// Digits only, nothing before or after (--level, --sparse-version parts).
bool decode_digits(const char *begin, const char *end, std::uintmax_t limit,
                   std::uintmax_t *value) {
  // An empty part is an error, so a sparse version of "1." fails on its minor number rather than
  // reading as 1.0.
  if (begin == end) return false;
  std::uintmax_t v = 0;
  for (const char *p = begin; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(*p - '0'), &v))
      return false;
  }
  // The limit lets callers narrow the result to int without losing bits; they pass INT_MAX.
  if (v > limit) return false;
  *value = v;
  return true;
}

// ---------------------------------------------------------------------------
// Name lookups with the "invalid/ambiguous argument" report.

struct arg_choice {
  // One accepted keyword. Keywords with the same value are synonyms and must stand next to each
  // other in a table for list_valid_arguments to print them together.
  const char *name;
  int value;
};

// "Valid arguments are:" with the names of one value on one line.
void list_valid_arguments(const arg_choice *choices, std::size_t n) {
  std::fputs("Valid arguments are:", stderr);
  for (std::size_t i = 0; i < n; i++) {
    // Only the previous entry is compared, so a change of value starts a new line and an equal
    // value continues the current one.
    if (i == 0 || choices[i].value != choices[i - 1].value)
      std::fprintf(stderr, "\n  - %s", quote(choices[i].name));
    else
      std::fprintf(stderr, ", %s", quote(choices[i].name));
  }
  std::fputc('\n', stderr);
}

// The value of name among choices (exact, or an unambiguous prefix); a bad
// name is reported for context and ends the run.
int match_argument(const char *context, const char *name, const arg_choice *choices,
                   std::size_t n) {
  // For --sort, "i" selects inode and "na" selects name, but "n" fits both none and name and is
  // reported as ambiguous. An empty name is a prefix of all the keywords, so it is ambiguous as
  // soon as two values differ.
  std::size_t len = std::strlen(name);
  int found = -1;
  bool ambiguous = false;
  for (std::size_t i = 0; i < n; i++) {
    if (std::strncmp(choices[i].name, name, len) != 0) continue;
    // A full match wins at once, even if earlier entries had already made the prefix ambiguous.
    if (std::strlen(choices[i].name) == len) return choices[i].value;
    // The first prefix match is remembered. Later ones matter only when their value differs, so
    // two synonyms sharing a prefix do not clash.
    if (found < 0) found = static_cast<int>(i);
    else if (choices[found].value != choices[i].value) ambiguous = true;
  }
  if (found >= 0 && !ambiguous) return choices[found].value;
  error_msg(0, found < 0 ? "invalid argument %s for %s" : "ambiguous argument %s for %s",
            quote_n(0, name), quote_n(1, context));
  list_valid_arguments(choices, n);
  // This ends the process, which is why no value is returned on this path.
  usage(TAREXIT_FAILURE);
}

// The answer to OPTION=help: the keywords, on standard output.
[[noreturn]] void print_list_and_exit(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Closing the stream flushes it, so output that could not be written, for example to a full
  // disk, shows up in the exit status.
  std::exit(std::fclose(stdout) == 0 ? TAREXIT_SUCCESS : TAREXIT_FAILURE);
}

// The context names where the value came from, --backup or $VERSION_CONTROL, and appears in the
// error for a bad keyword. A missing or empty value is not an error: it selects
// numbered_existing_backups.
backup_type decode_backup_type(const char *context, const char *version) {
  if (!version || !*version) return numbered_existing_backups;
  arg_choice choices[8];
  // Copied into the common table form so that match_argument can do the prefix matching;
  // backup_names must hold at least these eight entries, synonyms side by side.
  for (int i = 0; i < 8; i++) choices[i] = {backup_names[i].name, backup_names[i].type};
  return static_cast<backup_type>(match_argument(context, version, choices, 8));
}

// ---------------------------------------------------------------------------
// Setters with checks.

void set_subcommand_option(subcommand sub) {
  // Repeating the same mode is accepted, as in "-x -x"; only two different modes clash.
  if (subcommand_option != SUBCOMMAND_NONE && subcommand_option != sub)
    usage_error("You may not specify more than one `-Acdtrux' or `--test-label' option");
  subcommand_option = sub;
}

// Names must match in full here, unlike the keywords that go through match_argument. "posix" and
// "pax" select the same format.
void set_archive_format(const char *name) {
  static const struct {
    const char *name;
    archive_format_t format;
  } formats[] = {
      {"v7", FORMAT_V7},       {"oldzyn", FORMAT_OLDZYN}, {"ustar", FORMAT_USTAR},
      {"posix", FORMAT_POSIX}, {"zyn", FORMAT_ZYN},       {"pax", FORMAT_POSIX},
  };
  for (const auto &f : formats) {
    if (std::strcmp(f.name, name) == 0) {
      archive_format = f.format;
      return;
    }
  }
  usage_error("%s: Invalid archive format", quotearg_colon(name));
}

void set_use_compress_program_option(const char *program) {
  // The comparison is by text, so -z together with "-I gzip" is accepted while -z with -j is a
  // conflict.
  if (use_compress_program_option && std::strcmp(use_compress_program_option, program) != 0)
    usage_error("Conflicting compression options");
  // Only the pointer is kept, so the string must last for the whole run. The callers pass literals
  // or argument strings, and both do.
  use_compress_program_option = program;
}

// -a when creating: the suffix chooses the program (replacing one that -I
// named); an unknown suffix keeps what the options chose. A name that only
// looks compressed (a known suffix in other letter case, a program's name,
// a format this tar has no program for) would otherwise give a plain
// archive without a word.
void auto_compress(const std::string &name) {
  const char *program = find_compression_program(name.c_str(), nullptr);
  if (program) {
    use_compress_program_option = program;
    // The program now comes from the suffix, so it no longer counts as one named with -I.
    compress_program_named_option = false;
    return;
  }
  if (!use_compress_program_option && suffix_looks_compressed(name.c_str()))
    warn_msg(0, "%s: Unknown compression suffix; the archive is not compressed",
             quotearg_colon(name.c_str()));
}

// decode_options sets the nanoseconds to -1 as the mark for "no date". A date that could not be
// read sets them to 0, so it still counts as given.
bool threshold_date_given() { return newer_mtime_option.tv_nsec >= 0; }

// ---------------------------------------------------------------------------
// Dates.

// Parse a date, or take the modification time of a file named with a
// leading '/' or '.'. Returns false (after a warning) for unreadable text.
bool get_date_or_file(option_state &st, const char *option, const char *text,
                      struct timespec *ts) {
  if (text[0] == '/' || text[0] == '.') {
    struct stat sb;
    // The flag is read as it stands now, so -h affects a sample file that is a symbolic link only
    // when it comes earlier on the command line.
    int r = dereference_option ? stat(text, &sb) : lstat(text, &sb);
    if (r != 0) {
      stat_error(text);
      usage_error("Date sample file not found");
    }
    *ts = sb.st_mtim;
    return true;
  }
  struct timespec now;
  // Relative dates are measured from this moment.
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec parsed;
  if (!get_date(&parsed, text, &now)) {
    warn_msg(0, "Substituting %s for unknown date format %s", tartime(*ts, false), quote(text));
    // The caller's seconds stay as the substitute. For --newer-mtime that is the earliest possible
    // time, and the zero nanoseconds mark the date as given.
    ts->tv_nsec = 0;
    return false;
  }
  *ts = parsed;
  // Only dates written as text are recorded. A date taken from a file has returned already and is
  // not reported.
  st.date_reports.push_back({parsed, option, text});
  return true;
}

// Called at the end of decoding, because a -v that follows the date option must still turn the
// report on. A date typed exactly as it would be printed is left out, since the message would tell
// the user nothing.
void report_textual_dates(option_state &st) {
  if (verbose_option) {
    for (const date_report &r : st.date_reports) {
      const char *rendered = tartime(r.ts, true);
      if (r.text != rendered)
        warn_msg(0, "Option %s: Treating date `%s' as %s", r.option, r.text.c_str(), rendered);
    }
  }
  st.date_reports.clear();
}

// Replace "{DATE}" values inside a --pax-option argument by their seconds.
std::string expand_pax_option(option_state &st, const char *arg) {
  // Items are split at commas and rebuilt in order. "a={1970-01-02 00:00 UTC},b" becomes
  // "a=86400,b". A comma ends an item even inside braces, so a date written this way cannot
  // contain one.
  std::string out;
  const char *p = arg;
  for (;;) {
    const char *comma = std::strchr(p, ',');
    std::size_t len = comma ? static_cast<std::size_t>(comma - p) : std::strlen(p);
    std::string item(p, len);
    std::size_t eq = item.find('=');
    // An item without '=' has no value to expand and is copied unchanged.
    if (eq == std::string::npos) {
      out += item;
    } else {
      // Copying up to and including '=' keeps a ":=" whole, since the colon lies before the
      // position found. Whitespace after the sign is dropped.
      out.append(item, 0, eq + 1);
      std::size_t v = eq + 1;
      while (v < item.size() && (item[v] == ' ' || (item[v] >= '\t' && item[v] <= '\r'))) v++;
      std::string value = item.substr(v);
      // The length test stops a lone "{" or "}" from being taken for an empty pair.
      if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
        std::string date = value.substr(1, value.size() - 2);
        struct timespec ts = {0, 0};
        // The braces may also hold a file name starting with '/' or '.', which gives that file's
        // modification time. Only whole seconds are written out; an unreadable date leaves the
        // value as typed, braces included.
        if (get_date_or_file(st, "--pax-option", date.c_str(), &ts))
          out += std::to_string(static_cast<long long>(ts.tv_sec));
        else
          out += value;
      } else {
        out += value;
      }
    }
    if (!comma) break;
    // The comma goes back even when nothing follows it, so "a=1," keeps its trailing comma.
    out += ',';
    p = comma + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// -T lists.

void add_file_id(const char *filename) {
  // Lines of a list can themselves be -T options, so a list that names itself would be read over
  // and over. Stopping at the second sight of a file breaks such a loop.
  struct stat sb;
  // stat follows symbolic links, so a link to a list already read is recognised too.
  if (stat(filename, &sb) != 0) stat_fatal(filename);
  for (const file_id &id : file_id_list)
    if (id.dev == sb.st_dev && id.ino == sb.st_ino)
      fatal_msg(0, "%s: file list already read", quotearg_colon(filename));
  file_id_list.push_back({sb.st_dev, sb.st_ino});
}

// The whole content of a stream; false on a read error.
template <typename Buffer>
bool slurp(FILE *fp, Buffer &data) {
  // Works for any container with insert at the end, here a char vector and a string. Whatever was
  // read before an error stays in data, and the caller decides what to do with it.
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) data.insert(data.end(), buf, buf + n);
  return !std::ferror(fp);
}

// Split a list's content, in place, into NUL-terminated names. A NUL met
// while names end in newlines turns everything read so far into one name
// and switches the rest of the list to NUL endings. Returns the terminator
// in force at the end.
int split_name_list(std::vector<char> &data, int term, const char *listname,
                    std::vector<char *> &names) {
  // The length is taken before the extra NUL is added, so that NUL is never mistaken for part of
  // the content. The names point into data, so the caller must move the buffer and not copy it.
  std::size_t n = data.size();
  data.push_back('\0');  // ends the last name
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t end = pos;
    if (term == 0) {
      while (end < n && data[end] != '\0') end++;
    } else {
      while (end < n && data[end] != static_cast<char>(term) && data[end] != '\0') end++;
    }
    // Being short of n shows that this NUL came from the list. For example "a\nb\0c" has given the
    // name "a" when the NUL after "b" is met; the result is the two names "a\nb" and "c", and 0 is
    // returned.
    if (end < n && term != 0 && data[end] == '\0') {
      WARNOPT(WARN_FILENAME_WITH_NULS, 0, "%s: file name read contains nul character",
              quotearg_colon(listname));
      std::string joined;
      for (char *name : names) {
        joined += name;
        joined += '\n';
      }
      // The text in front of this NUL belongs to the joined name too and is not in names yet.
      joined.append(&data[pos], end - pos);
      names.clear();
      // Like any empty name, an empty joined one is skipped.
      if (!joined.empty()) {
        std::vector<char> chunk(joined.begin(), joined.end());
        chunk.push_back('\0');
        // The pointer is taken before the chunk moves into argv_stk, which is fine because the
        // move hands over the same heap block.
        names.push_back(chunk.data());
        argv_stk.push_back(std::move(chunk));
      }
      term = 0;
      pos = end + 1;
      // The rest of the list is scanned by the first branch above, where newlines are ordinary
      // characters.
      continue;
    }
    // Blank lines and doubled NULs give empty names, which are dropped.
    if (end > pos) {
      // Overwrites the newline. For the last name this position may be the NUL added at the start,
      // which is then simply written again.
      data[end] = '\0';
      names.push_back(&data[pos]);
    }
    pos = end + 1;
  }
  return term;
}

// Reads a list and splices its names into the argument vector right after the -T argument, so the
// parser meets them next. "-T list z" with x and y in the list becomes "-T list x y z". In a
// newline-separated list a line that starts with '-' is therefore read as an option.
void update_argv(const char *filename, argp_state *state) {
  FILE *fp;
  bool is_stdin = std::strcmp(filename, "-") == 0;
  if (is_stdin) {
    request_stdin("T");
    fp = stdin;
  } else {
    // Standard input has no entry in the identity list; request_stdin is told about it instead.
    add_file_id(filename);
    fp = std::fopen(filename, "r");
    if (!fp) open_fatal(filename);
  }
  std::vector<char> data;
  if (!slurp(fp, data)) read_fatal(filename);
  if (!is_stdin) std::fclose(fp);

  std::vector<char *> names;
  // The terminator in force at this moment is used, so --null has to come before the -T it is
  // meant for. The result can be 0 even for a newline list, if a NUL turned up in it.
  int term = split_name_list(data, filename_terminator, filename, names);
  // With no names nothing points into data, so it can go and the arguments stay as they are.
  if (names.empty()) return;

  // In a NUL-separated list every entry is a name, even one that looks
  // like an option.
  std::size_t dashes = 0;
  // The count only sizes the new vector: each of these names takes two places instead of one.
  if (term == 0)
    for (char *name : names) dashes += name[0] == '-';

  // The index of the first argument not yet parsed. It can be used on arg_vector because the
  // parser works on that array and, with ARGP_IN_ORDER, does not reorder it.
  std::size_t at = static_cast<std::size_t>(state->next);
  std::vector<char *> fresh;
  fresh.reserve(arg_vector.size() + names.size() + dashes);
  fresh.insert(fresh.end(), arg_vector.begin(), arg_vector.begin() + at);
  for (char *name : names) {
    // The next word becomes the argument of --add-file, so a file called "-v" is added under that
    // name rather than read as an option.
    if (term == 0 && name[0] == '-') fresh.push_back(add_file_word);
    fresh.push_back(name);
  }
  // The tail includes the final null pointer, which therefore stays last.
  fresh.insert(fresh.end(), arg_vector.begin() + at, arg_vector.end());
  // Moving the vector keeps its storage, which the names point into.
  argv_stk.push_back(std::move(data));
  arg_vector.swap(fresh);
  // The old pointer array is freed when this function returns, so the parser must be given the new
  // one before then.
  state->argv = arg_vector.data();
  state->argc = static_cast<int>(arg_vector.size() - 1);  // the final null
}

// ---------------------------------------------------------------------------
// --exclude-from and the built-in exclusion tables.

void add_exclude_file_patterns(const char *filename, int flags) {
  bool is_stdin = std::strcmp(filename, "-") == 0;
  FILE *fp = is_stdin ? stdin : std::fopen(filename, "r");
  if (!fp) fatal_msg(errno, "%s", quotearg_colon(filename));
  std::string data;
  bool ok = slurp(fp, data);
  // fclose may change errno, so the reason for a failed read is saved first.
  int saved = errno;
  // A failed close matters only after a good read; otherwise the earlier error is the one to
  // report.
  if (!is_stdin && std::fclose(fp) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // With a newline at the end, each search below is certain to find one. An empty file becomes a
  // single blank line, which is skipped.
  if (data.empty() || data.back() != '\n') data += '\n';
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    // Whitespace at the end of a line is cut, including the '\r' of a DOS file, while blanks at
    // the start stay part of the pattern.
    std::size_t end = nl;
    while (end > pos && std::isspace(static_cast<unsigned char>(data[end - 1]))) end--;
    if (end > pos) exclude_options.push_back({data.substr(pos, end - pos), flags});
    pos = nl + 1;
  }
  // Reported last from the saved errno, since the work in between may have changed errno.
  if (!ok) fatal_msg(saved, "%s", quotearg_colon(filename));
}

// Added with no flags at all, so these are compared as literal names, not as wildcard patterns.
const char *const vcs_names[] = {
    "CVS",   ".cvsignore", "RCS",       "SCCS",          ".svn",    ".git",  ".gitignore",
    ".arch-ids", "{arch}", "=RELEASE-ID", "=meta-update", "=update", ".bzr", ".bzrignore",
    ".bzrtags", ".hg",     ".hgignore", ".hgtags",       "_darcs",
};

// Unlike the names above these contain real wildcards and are added with MATCH_WILDCARDS.
const char *const backup_patterns[] = {".#*", "*~", "#*#"};

// ---------------------------------------------------------------------------
// Owner and group.

uid_t decode_owner(const char *arg) {
  // The name is looked up before the number is tried, so a user who is called "1000" wins over the
  // numeric ID 1000. Longer arguments skip the lookup and can only be numbers.
  if (std::strlen(arg) < 32) {
    if (struct passwd *pw = getpwnam(arg)) return pw->pw_uid;
  }
  std::uintmax_t u;
  // The ID of -1 is refused because decode_options uses it for "no owner given". With a 32-bit
  // uid_t, 4294967294 is accepted and 4294967295 is not.
  if (decode_decimal(arg, &u) && u <= UINT32_MAX && u == static_cast<uid_t>(u) &&
      static_cast<uid_t>(u) != static_cast<uid_t>(-1))
    return static_cast<uid_t>(u);
  fatal_msg(0, "%s: %s", quotearg_colon(arg), "Invalid owner");
}

// Follows the same order and limits as decode_owner: name first, then a number that fits and is
// not the "not given" mark.
gid_t decode_group(const char *arg) {
  if (std::strlen(arg) < 32) {
    if (struct group *gr = getgrnam(arg)) return gr->gr_gid;
  }
  std::uintmax_t u;
  if (decode_decimal(arg, &u) && u <= UINT32_MAX && u == static_cast<gid_t>(u) &&
      static_cast<gid_t>(u) != static_cast<gid_t>(-1))
    return static_cast<gid_t>(u);
  fatal_msg(0, "%s: %s", quotearg_colon(arg), "Invalid group");
}

// ---------------------------------------------------------------------------
// Help and version.

constexpr int HELP_DOC_COLUMN = 29;
// The largest number of columns a wrapped line may fill; a line of exactly 79 still fits.
constexpr int HELP_WIDTH = 79;

// Append text to out, wrapped at HELP_WIDTH with continuation lines
// indented to indent. The first word goes where out ends, at column col.
void wrap_text(std::string &out, int indent, const char *text, int col = 0) {
  // Words are separated by blanks only, and a run of blanks shrinks to one. The result ends with a
  // newline even if the text is empty.
  const char *p = text;
  bool first = true;
  while (*p) {
    while (*p == ' ') p++;
    const char *w = p;
    while (*p && *p != ' ') p++;
    int len = static_cast<int>(p - w);
    // Only trailing blanks were left, so there is no further word.
    if (len == 0) break;
    // The 1 stands for the blank in front of the word. At column 60 a word of 18 letters ends at
    // 79 and stays, and one of 19 goes to the next line. The first word is not wrapped, however
    // long it is.
    if (!first && col + 1 + len > HELP_WIDTH) {
      out += '\n';
      out.append(indent, ' ');
      col = indent;
    } else if (!first) {
      out += ' ';
      col++;
    }
    out.append(w, len);
    col += len;
    first = false;
  }
  out += '\n';
}

// Paragraphs of free text, line by line; short lines are kept as written.
void wrap_paragraphs(std::string &out, const char *text) {
  const char *p = text;
  while (*p) {
    const char *nl = std::strchr(p, '\n');
    std::string line = nl ? std::string(p, nl) : std::string(p);
    // Only longer lines are rewrapped, because wrapping collapses blanks and would spoil the
    // aligned columns in the examples and the backup table.
    if (static_cast<int>(line.size()) <= HELP_WIDTH) {
      out += line;
      out += '\n';
    } else {
      wrap_text(out, 0, line.c_str());
    }
    // A newline at the very end of the text adds no blank line, since the loop then finds nothing
    // left.
    if (!nl) break;
    p = nl + 1;
  }
}

const char help_description[] =
    "ZYN `tar' saves many files together into a single tape or disk archive, and can restore "
    "individual files from the archive.\n"
    "\n"
    "Examples:\n"
    "  tar -cf archive.tar foo bar  # Create archive.tar from files foo and bar.\n"
    "  tar -tvf archive.tar         # List all files in archive.tar verbosely.\n"
    "  tar -xf archive.tar          # Extract all files from archive.tar.";

const char help_closing[] =
    "The backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
    "The version control may be set with --backup or VERSION_CONTROL, values are:\n"
    "\n"
    "  none, off       never make backups\n"
    "  t, numbered     make numbered backups\n"
    "  nil, existing   numbered if numbered backups exist, simple otherwise\n"
    "  never, simple   always make simple backups";

// Used both by the full help and by --quoting-style=help.
std::string quoting_style_list() {
  std::string out = "Valid arguments for the --quoting-style option are:\n\n";
  tar_list_quoting_styles(out, "  ");
  return out;
}

// One help entry: the option's names (with those of its aliases) and doc.
void help_entry(std::string &out, const argp_option *opt) {
  // Relies on the table order: the aliases of an option directly follow it. The names are
  // collected first, because the form of the short ones depends on whether there are long ones.
  std::string header;
  bool doc_only = opt->flags & OPTION_DOC;
  if (doc_only) {
    header = std::string("  ") + (opt->name ? opt->name : "");
  } else {
    std::vector<char> shorts;
    std::vector<const char *> longs;
    for (const argp_option *a = opt;; a++) {
      // The first entry that is not an alias ends the group. The empty entry closing the table has
      // no alias flag, so the scan stops there as well.
      if (a != opt && !(a->flags & OPTION_ALIAS)) break;
      // Keys outside the printable characters are only codes for long options and are not shown.
      // Short letters of aliases are left out, while their long names are listed.
      if (a->key > 0 && a->key < 256 && std::isprint(a->key) && (a->flags & OPTION_ALIAS) == 0)
        shorts.push_back(static_cast<char>(a->key));
      if (a->name) longs.push_back(a->name);
    }
    bool optional = opt->flags & OPTION_ARG_OPTIONAL;
    // Six blanks are the width of "  -x, ", so long names line up whether or not a short one
    // precedes them.
    header = shorts.empty() ? "      " : "  ";
    bool first = true;
    for (char c : shorts) {
      if (!first) header += ", ";
      header += '-';
      header += c;
      // The argument is attached to the short letter only if there is no long name to carry it.
      // This gives "-x ARG", or "-x[ARG]" when it is optional.
      if (opt->arg && longs.empty()) {
        header += optional ? "[" : " ";
        header += opt->arg;
        if (optional) header += "]";
      }
      first = false;
    }
    for (const char *l : longs) {
      if (!first) header += ", ";
      header += "--";
      header += l;
      if (opt->arg) {
        // Gives "--name=ARG" for a required argument and "--name[=ARG]" for an optional one.
        header += optional ? "[=" : "=";
        header += opt->arg;
        if (optional) header += "]";
      }
      first = false;
    }
  }
  out += header;
  int col = static_cast<int>(header.size());
  if (!opt->doc) {
    out += '\n';
    return;
  }
  // The help line starts in its column, or three blanks after a long header.
  int gap = col + 2 <= HELP_DOC_COLUMN ? HELP_DOC_COLUMN - col : 3;
  // A header of 20 columns gets 9 blanks and one of 27 gets 2. One of 28 gets 3, so its text
  // starts at column 31 while its continuation lines still return to column 29.
  out.append(gap, ' ');
  wrap_text(out, HELP_DOC_COLUMN, opt->doc, col + gap);
}

std::string help_text() {
  std::string out = "Usage: ";
  out += short_program_name();
  out += " [OPTION...] [FILE]...\n";
  wrap_paragraphs(out, help_description);

  // Groups in ascending order (negative ones last), table order inside.
  auto group_order = [](int g) { return g < 0 ? 1000000 - g : g; };
  // Groups 0, 1 and 2 keep their numbers as sort keys, while -1 becomes 1000001 and -2 becomes
  // 1000002. So -1 follows the positive groups and -2 follows -1.
  std::vector<int> groups;
  // The table ends at the first entry with no name, key or documentation.
  for (const argp_option *o = tar_options; o->name || o->key || o->doc; o++) {
    // Aliases are printed by help_entry together with the option they belong to.
    if (o->flags & OPTION_ALIAS) continue;
    if (std::find(groups.begin(), groups.end(), o->group) == groups.end())
      groups.push_back(o->group);
  }
  std::sort(groups.begin(), groups.end(),
            [&](int a, int b) { return group_order(a) < group_order(b); });
  for (int g : groups) {
    out += '\n';
    for (const argp_option *o = tar_options; o->name || o->key || o->doc; o++) {
      if (o->group != g || (o->flags & (OPTION_ALIAS | OPTION_HIDDEN))) continue;
      // An entry with only documentation is a heading. Its doc cannot be null here, because the
      // loop would have taken such an entry for the end of the table.
      if (!o->name && !o->key) {
        out += ' ';
        out += o->doc;
        out += "\n\n";
        continue;
      }
      help_entry(out, o);
    }
  }
  out += '\n';
  wrap_text(out, 0,
            "Mandatory or optional arguments to long options are also mandatory or optional for "
            "any corresponding short options.");
  out += '\n';
  wrap_paragraphs(out, help_closing);
  out += '\n';
  out += quoting_style_list();
  out += "\n*This* tar defaults to:\n";
  out += format_default_settings();
  out += '\n';
  return out;
}

[[noreturn]] void show_help() {
  std::string text = help_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::exit(std::fclose(stdout) == 0 ? TAREXIT_SUCCESS : TAREXIT_FAILURE);
}

[[noreturn]] void show_version() {
  print_version(stdout, "tar");
  std::exit(std::fclose(stdout) == 0 ? TAREXIT_SUCCESS : TAREXIT_FAILURE);
}

// ---------------------------------------------------------------------------
// The option handler.

error_t parse_opt(int key, char *arg, argp_state *state) {
  // The same object that decode_options passed to argp_parse.
  option_state &st = *static_cast<option_state *>(state->input);
  switch (key) {
    case ARGP_KEY_ARG:
      // The flags are fixed here, so "--wildcards '*.c' --no-wildcards b" treats the first name as
      // a pattern and the second as plain text.
      name_add_name(arg, name_flags(st));
      st.names_given = true;
      break;

    // Main operation mode.
    case 't':
      set_subcommand_option(SUBCOMMAND_LIST);
      // Listing counts as one -v of its own, so -tv raises the level by two.
      verbose_option++;
      break;
    case 'x': set_subcommand_option(SUBCOMMAND_EXTRACT); break;
    case 'c': set_subcommand_option(SUBCOMMAND_CREATE); break;
    case 'd': set_subcommand_option(SUBCOMMAND_DIFF); break;
    case 'r': set_subcommand_option(SUBCOMMAND_APPEND); break;
    case 'u': set_subcommand_option(SUBCOMMAND_UPDATE); break;
    case 'A': set_subcommand_option(SUBCOMMAND_CAT); break;
    case DELETE_OPTION: set_subcommand_option(SUBCOMMAND_DELETE); break;
    case TEST_LABEL_OPTION: set_subcommand_option(SUBCOMMAND_TEST_LABEL); break;

    // Operation modifiers.
    case 'S': sparse_option = true; break;
    // "1.0" and "1" both give major 1 and minor 0. "1.0.2" is refused because the second dot is
    // not a digit.
    case SPARSE_VERSION_OPTION: {
      sparse_option = true;
      const char *dot = std::strchr(arg, '.');
      const char *end = dot ? dot : arg + std::strlen(arg);
      std::uintmax_t major, minor = 0;
      if (!decode_digits(arg, end, INT_MAX, &major) ||
          (dot && !decode_digits(dot + 1, dot + std::strlen(dot), INT_MAX, &minor)))
        usage_error("Invalid sparse version value");
      tar_sparse_major = static_cast<int>(major);
      tar_sparse_minor = static_cast<int>(minor);
      break;
    }
    case 'G': incremental_option = true; break;
    case 'g':
      listed_incremental_option = arg;
      after_date_option = true;
      incremental_option = true;
      break;
    case LEVEL_OPTION: {
      std::uintmax_t v;
      if (!decode_digits(arg, arg + std::strlen(arg), INT_MAX, &v))
        usage_error("Invalid incremental level value");
      incremental_level = static_cast<int>(v);
      break;
    }
    case IGNORE_FAILED_READ_OPTION: ignore_failed_read_option = true; break;
    case OCCURRENCE_OPTION:
      if (!arg) {
        occurrence_option = 1;
      } else {
        std::uintmax_t v;
        if (!decode_decimal(arg, &v) || v > ULONG_MAX)
          fatal_msg(0, "%s: %s", quotearg_colon(arg), "Invalid number");
        occurrence_option = static_cast<unsigned long>(v);
      }
      break;
    // Together with the starting value of -1 this makes three states: not stated, wanted and not
    // wanted.
    case 'n': seek_option = 1; break;
    case NO_SEEK_OPTION: seek_option = 0; break;
    case NO_CHECK_DEVICE_OPTION: check_device_option = false; break;
    case CHECK_DEVICE_OPTION: check_device_option = true; break;

    // Overwrite control.
    case 'W': verify_option = true; break;
    case REMOVE_FILES_OPTION: remove_files_option = true; break;
    // These options share one setting, so the last one given wins. The exception is
    // --recursive-unlink, which check_consistency turns into OLD_FILES_UNLINK_FIRST whatever was
    // chosen here.
    case 'k': old_files_option = OLD_FILES_KEEP_OLD; break;
    case KEEP_NEWER_FILES_OPTION: old_files_option = OLD_FILES_KEEP_NEWER; break;
    case OVERWRITE_OPTION: old_files_option = OLD_FILES_OVERWRITE; break;
    case 'U': old_files_option = OLD_FILES_UNLINK_FIRST; break;
    case RECURSIVE_UNLINK_OPTION: recursive_unlink_option = true; break;
    case NO_OVERWRITE_DIR_OPTION: old_files_option = OLD_FILES_NO_OVERWRITE_DIR; break;
    case OVERWRITE_DIR_OPTION: old_files_option = OLD_FILES_DEFAULT; break;
    case SAFE_WRITES_OPTION: safe_writes_option = true; break;
    case NO_SAFE_WRITES_OPTION: safe_writes_option = false; break;
    case SYNC_OPTION: sync_option = true; break;

    // Output stream.
    case 'O': to_stdout_option = true; break;
    case TO_COMMAND_OPTION:
      if (to_command_option) usage_error("Only one --to-command option allowed");
      to_command_option = arg;
      break;
    case IGNORE_COMMAND_ERROR_OPTION: ignore_command_error_option = true; break;
    case NO_IGNORE_COMMAND_ERROR_OPTION: ignore_command_error_option = false; break;

    // File attributes.
    case OWNER_OPTION: owner_option = decode_owner(arg); break;
    case GROUP_OPTION: group_option = decode_group(arg); break;
    case MTIME_OPTION:
      get_date_or_file(st, "--mtime", arg, &mtime_option);
      set_mtime_option = true;
      break;
    case CLAMP_MTIME_OPTION: clamp_mtime_option = true; break;
    case MODE_OPTION:
      if (!mode_compile(arg, mode_option)) fatal_msg(0, "Invalid mode given on option");
      mode_option_given = true;
      // The mask can be read only by setting a new one, so it is set to 0 for a moment and put
      // back on the next line.
      initial_umask = umask(0);
      umask(initial_umask);
      break;
    case ATIME_PRESERVE_OPTION: {
      static const arg_choice methods[] = {
          {"replace", ATIME_PRESERVE_REPLACE},
          {"system", ATIME_PRESERVE_SYSTEM},
      };
      atime_preserve_option =
          arg ? static_cast<atime_preserve>(match_argument("--atime-preserve", arg, methods, 2))
              : ATIME_PRESERVE_REPLACE;
      // "system" is a known keyword, so that it gets this message instead of being reported as an
      // invalid argument.
      if (atime_preserve_option == ATIME_PRESERVE_SYSTEM)
        fatal_msg(0, "--atime-preserve='system' is not supported on this platform");
      break;
    }
    case 'm': touch_option = true; break;
    case SORT_OPTION: {
      static const arg_choice orders[] = {
          {"none", DIR_ORDER_NONE},
          {"name", DIR_ORDER_NAME},
          {"inode", DIR_ORDER_INODE},
      };
      sort_option = static_cast<dir_order>(match_argument("--sort", arg, orders, 3));
      break;
    }
    case PROGRESS_OPTION: {
      static const arg_choice whens[] = {
          {"auto", PROGRESS_TTY},
          {"always", PROGRESS_ALWAYS},
          {"never", PROGRESS_NEVER},
      };
      progress_option =
          arg ? static_cast<progress_mode>(match_argument("--progress", arg, whens, 3))
              : PROGRESS_TTY;
      break;
    }
    // Set to 1 or -1 rather than to a bool, so that code reading it can tell an explicit choice
    // from none. Outside create mode, -o also ends up as -1.
    case SAME_OWNER_OPTION: same_owner_option = 1; break;
    case NO_SAME_OWNER_OPTION: same_owner_option = -1; break;
    case NUMERIC_OWNER_OPTION: numeric_owner_option = true; break;
    case XATTRS_OPTION: xattrs_option = true; break;
    case NO_XATTRS_OPTION: xattrs_option = false; break;
    case XATTRS_INCLUDE_OPTION:
      // Giving a pattern implies --xattrs, here and for the exclude form below.
      xattrs_option = true;
      xattrs_include.push_back(arg);
      break;
    case XATTRS_EXCLUDE_OPTION:
      xattrs_option = true;
      xattrs_exclude.push_back(arg);
      break;
    case ACLS_OPTION: acls_option = true; break;
    case NO_ACLS_OPTION: acls_option = false; break;
    case SELINUX_OPTION: selinux_option = true; break;
    case NO_SELINUX_OPTION: selinux_option = false; break;
    case FFLAGS_OPTION: fflags_option = true; break;
    case NO_FFLAGS_OPTION: fflags_option = false; break;
    case 'p': same_permissions_option = 1; break;
    case NO_SAME_PERMISSIONS_OPTION: same_permissions_option = -1; break;
    case 's': same_order_option = true; break;
    case PRESERVE_OPTION:
      warn_msg(0, "The --preserve option is deprecated, use --preserve-permissions "
                  "--preserve-order instead");
      same_permissions_option = 1;
      same_order_option = true;
      break;
    case DELAY_DIRECTORY_RESTORE_OPTION: delay_directory_restore_option = true; break;
    case NO_DELAY_DIRECTORY_RESTORE_OPTION: delay_directory_restore_option = false; break;

    // Devices.
    case 'f': archive_name_array.push_back(arg); break;
    case FORCE_LOCAL_OPTION: force_local_option = true; break;
    case DECK_COMMAND_OPTION: deck_command = arg; break;
    case RSH_COMMAND_OPTION: rsh_command_option = arg; break;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      argp_error(state, "Options `-[0-7][lmh]' not supported by *this* tar");
      break;
    case 'M': multi_volume_option = true; break;
    case 'L': {
      // The length is given in units of 1024 bytes, so "-L 100" means 102400 bytes. The limit is
      // divided by 1024 beforehand to keep the multiplication below within off_t.
      std::uintmax_t v;
      if (!decode_decimal(arg, &v) ||
          v > static_cast<std::uintmax_t>(std::numeric_limits<off_t>::max()) / 1024)
        usage_error("%s: %s", quotearg_colon(arg), "Invalid tape length");
      tape_length_option = static_cast<off_t>(v) * 1024;
      multi_volume_option = true;
      break;
    }
    case 'F':
      info_script_option = arg;
      multi_volume_option = true;
      break;
    case VOLNO_FILE_OPTION: volno_file_option = arg; break;

    // Blocking.
    case 'b': {
      // blocking_factor and record_size describe the same thing and must change together. With
      // 512-byte blocks, "-b 20" gives records of 10240 bytes. Both upper limits are needed: one
      // for the int, one for the product.
      std::uintmax_t v;
      if (!decode_decimal(arg, &v) || v < 1 || v > INT_MAX ||
          v > std::numeric_limits<std::size_t>::max() / BLOCKSIZE)
        usage_error("%s: %s", quotearg_colon(arg), "Invalid blocking factor");
      blocking_factor = static_cast<int>(v);
      record_size = static_cast<std::size_t>(v) * BLOCKSIZE;
      break;
    }
    case RECORD_SIZE_OPTION: {
      // The reverse of -b: 10240 bytes give a factor of 20, and 1000 is refused because it is not
      // a whole number of blocks. Whichever of the two options comes last decides.
      std::uintmax_t v;
      // A zero record would leave the record buffer without blocks.
      if (!decode_decimal(arg, &v) || v == 0 || v / BLOCKSIZE > INT_MAX)
        usage_error("%s: %s", quotearg_colon(arg), "Invalid record size");
      if (v % BLOCKSIZE != 0) usage_error("Record size must be a multiple of %d.", 512);
      record_size = static_cast<std::size_t>(v);
      blocking_factor = static_cast<int>(v / BLOCKSIZE);
      break;
    }
    case 'i': ignore_zeros_option = true; break;
    case 'B': read_full_records_option = true; break;

    // Format.
    case 'H': set_archive_format(arg); break;
    case OLD_ARCHIVE_OPTION: set_archive_format("v7"); break;
    case POSIX_OPTION: set_archive_format("posix"); break;
    case PAX_OPTION: {
      // Remembered because it makes posix the default format when none is named.
      st.pax_given = true;
      std::string expanded = expand_pax_option(st, arg);
      xheader_set_option(expanded.c_str());
      break;
    }
    case 'V': volume_label_option = arg; break;

    // Compression.
    case 'a': st.auto_compress = true; break;
    case NO_AUTO_COMPRESS_OPTION: st.auto_compress = false; break;
    case 'I':
      // The conflict check comes first, so the program is marked as named by -I only once it has
      // been accepted.
      set_use_compress_program_option(arg);
      compress_program_named_option = true;
      break;
    case 'j': set_use_compress_program_option("bzip2"); break;
    case 'z': set_use_compress_program_option("gzip"); break;
    case 'Z': set_use_compress_program_option("compress"); break;
    case LZIP_OPTION: set_use_compress_program_option("lzip"); break;
    case LZMA_OPTION: set_use_compress_program_option("lzma"); break;
    case LZOP_OPTION: set_use_compress_program_option("lzop"); break;
    case 'J': set_use_compress_program_option("xz"); break;
    case ZSTD_OPTION: set_use_compress_program_option("zstd"); break;
    case LZ4_OPTION: set_use_compress_program_option("lz4"); break;

    // Local file selection.
    case ADD_FILE_OPTION:
      // Handled like a bare file name, except that the name may begin with '-'. update_argv
      // depends on that for NUL-separated lists.
      name_add_name(arg, name_flags(st));
      st.names_given = true;
      break;
    case 'C': name_add_dir(arg); break;
    case 'T':
      // Remembered apart from the names, so a list that turns out to be empty still keeps create
      // mode from being refused for want of files.
      files_from_option = arg;
      update_argv(arg, state);
      break;
    case NULL_OPTION: filename_terminator = '\0'; break;
    case CONFINE_OPTION: confine_option = 1; break;
    case NO_CONFINE_OPTION: confine_option = 0; break;
    case NO_NULL_OPTION: filename_terminator = '\n'; break;
    case UNQUOTE_OPTION: unquote_option = true; break;
    case NO_UNQUOTE_OPTION: unquote_option = false; break;
    case EXCLUDE_OPTION: exclude_options.push_back({arg, exclude_flags(st)}); break;
    case 'X': add_exclude_file_patterns(arg, exclude_flags(st)); break;
    case EXCLUDE_CACHES_OPTION: exclusion_tag_options.push_back({"CACHEDIR.TAG", 1, true}); break;
    case EXCLUDE_CACHES_UNDER_OPTION:
      exclusion_tag_options.push_back({"CACHEDIR.TAG", 2, true});
      break;
    case EXCLUDE_CACHES_ALL_OPTION:
      exclusion_tag_options.push_back({"CACHEDIR.TAG", 3, true});
      break;
    case EXCLUDE_TAG_OPTION: exclusion_tag_options.push_back({arg, 1, false}); break;
    case EXCLUDE_TAG_UNDER_OPTION: exclusion_tag_options.push_back({arg, 2, false}); break;
    case EXCLUDE_TAG_ALL_OPTION: exclusion_tag_options.push_back({arg, 3, false}); break;
    case EXCLUDE_VCS_OPTION:
      for (const char *n : vcs_names) exclude_options.push_back({n, 0});
      break;
    case EXCLUDE_BACKUPS_OPTION:
      for (const char *n : backup_patterns) exclude_options.push_back({n, MATCH_WILDCARDS});
      break;
    // The setting is itself a match flag. FNM_LEADING_DIR lets "dir" also match "dir/file", and
    // name_flags and exclude_flags add it in, so it too applies only to what follows.
    case NO_RECURSION_OPTION: recursion_option = 0; break;
    case ONE_FILE_SYSTEM_OPTION: one_file_system_option = true; break;
    case RECURSION_OPTION: recursion_option = FNM_LEADING_DIR; break;
    case 'P': absolute_names_option = true; break;
    case 'h': dereference_option = true; break;
    case HARD_DEREFERENCE_OPTION: hard_dereference_option = true; break;
    case 'K': {
      starting_file_option = true;
      // The starting name is compared literally, so the flags in force for other names are
      // cleared. It does not count as a member name either, as names_given stays unchanged.
      name_entry *entry = addname(arg, 0, true, nullptr);
      if (entry) entry->matching_flags = 0;
      break;
    }
    case 'N':
    case NEWER_MTIME_OPTION:
      // Both spellings set the same threshold, and only -N also sets after_date_option. One date
      // is allowed between them, so "-N" followed by "--newer-mtime" is refused.
      if (key == 'N') after_date_option = true;
      if (threshold_date_given()) usage_error("More than one threshold date");
      get_date_or_file(st, key == 'N' ? "--after-date" : "--newer-mtime", arg,
                       &newer_mtime_option);
      break;
    case BACKUP_OPTION:
      backup_option = true;
      // Without an argument an earlier control word is kept. If there is none, finish_decoding
      // turns to VERSION_CONTROL.
      if (arg) st.backup_control = arg;
      break;
    case SUFFIX_OPTION:
      // Asking for a suffix asks for backups as well, whereas the suffix from the environment does
      // not turn them on.
      backup_option = true;
      st.suffix_text = arg;
      break;

    // Name transformations.
    case STRIP_COMPONENTS_OPTION: {
      std::uintmax_t v;
      if (!decode_decimal(arg, &v) || v > std::numeric_limits<std::size_t>::max())
        usage_error("%s: %s", quotearg_colon(arg), "Invalid number of elements");
      strip_name_components = static_cast<std::size_t>(v);
      break;
    }
    case TRANSFORM_OPTION:
      // Parsed here so that a bad expression is refused in its place.
      set_transform_expr(arg);
      transform_expressions.push_back(arg);
      break;

    // Matching.
    case IGNORE_CASE_OPTION: st.match_flags |= FNM_CASEFOLD; break;
    // Needs no change to name_anchoring: name_flags combines both values, so the bit set here is
    // enough for names and exclusions alike.
    case ANCHORED_OPTION: st.match_flags |= MATCH_ANCHORED; break;
    case NO_ANCHORED_OPTION:
      // Both places must be cleared, since the default anchoring of member names is held outside
      // match_flags.
      st.name_anchoring = 0;
      st.match_flags &= ~MATCH_ANCHORED;
      break;
    case NO_IGNORE_CASE_OPTION: st.match_flags &= ~FNM_CASEFOLD; break;
    case WILDCARDS_OPTION: st.wildcard_mode = WILDCARDS_ON; break;
    case NO_WILDCARDS_OPTION: st.wildcard_mode = WILDCARDS_OFF; break;
    // With this flag '*' and '?' stop at a slash, so "*.c" does not match "src/a.c".
    case NO_WILDCARDS_MATCH_SLASH_OPTION: st.match_flags |= FNM_FILE_NAME; break;
    case WILDCARDS_MATCH_SLASH_OPTION: st.match_flags &= ~FNM_FILE_NAME; break;

    // Informative output.
    case 'v':
      verbose_option++;
      warning_option |= WARN_VERBOSE_WARNINGS;
      break;
    case WARNING_OPTION:
      if (std::strcmp(arg, "help") == 0) print_list_and_exit(warning_keyword_list());
      set_warning_option(arg);
      break;
    case CHECKPOINT_OPTION:
      if (!arg) {
        checkpoint_option = 10;
      } else {
        const char *p = arg;
        // A leading dot is short for the "." action: ".100" adds that action and sets the interval
        // to 100.
        if (*p == '.') {
          checkpoint_compile_action(".");
          p++;
        }
        char *end;
        // strtoul reports overflow through errno and leaves it alone on success, so an old value
        // has to be cleared first.
        errno = 0;
        // Base 0 accepts C notation: "0x10" is 16 and "010" is 8.
        unsigned long v = std::strtoul(p, &end, 0);
        if (*end || errno == ERANGE || v > UINT_MAX)
          fatal_msg(0, "--checkpoint value is not an integer");
        checkpoint_option = static_cast<unsigned>(v);
      }
      break;
    case CHECKPOINT_ACTION_OPTION:
      if (std::strcmp(arg, "help") == 0) print_list_and_exit(checkpoint_action_list());
      checkpoint_compile_action(arg);
      break;
    case 'l': check_links_option = true; break;
    case TOTALS_OPTION:
      if (arg) set_stat_signal(arg);
      else totals_option = true;
      break;
    case UTC_OPTION: utc_option = true; break;
    case INDEX_FILE_OPTION: index_file_name = arg; break;
    case 'R': block_number_option = true; break;
    case 'w': interactive_option = true; break;
    case SHOW_DEFAULTS_OPTION: {
      std::string text = format_default_settings();
      std::printf("%s\n", text.c_str());
      // Exits while still parsing, so the options after this one are not looked at.
      std::exit(std::fclose(stdout) == 0 ? TAREXIT_SUCCESS : TAREXIT_FAILURE);
    }
    case SHOW_OMITTED_DIRS_OPTION: show_omitted_dirs_option = true; break;
    case SHOW_TRANSFORMED_NAMES_OPTION: show_transformed_names_option = true; break;
    case QUOTING_STYLE_OPTION:
      // The message for an unknown style points here for the list.
      if (std::strcmp(arg, "help") == 0) print_list_and_exit(quoting_style_list());
      tar_set_quoting_style(arg);
      break;
    case QUOTE_CHARS_OPTION:
      for (const char *p = arg; *p; p++) set_char_quoting(nullptr, *p, 1);
      break;
    case NO_QUOTE_CHARS_OPTION:
      for (const char *p = arg; *p; p++) set_char_quoting(nullptr, *p, 0);
      break;

    // Compatibility and other options.
    case 'o': st.old_option_o = true; break;
    case RESTRICT_OPTION: restrict_option = true; break;

    // The parser's own options.
    case '?': show_help();
    // The parser's built-in help is turned off by ARGP_NO_HELP, so --help, --usage and --version
    // are answered by these cases.
    case USAGE_OPTION: argp_state_help(state, stdout, ARGP_HELP_USAGE | ARGP_HELP_EXIT_OK); break;
    case VERSION_OPTION: show_version();
    case PROGRAM_NAME_OPTION:
      // Both names are set: program_name serves this program's own messages and state->name those
      // of the parser.
      program_name = arg;
      state->name = const_cast<char *>(short_program_name());
      break;
    case HANG_OPTION: {
      long secs = arg ? std::atol(arg) : 3600;
      while (secs-- > 0) sleep(1);
      break;
    }

    default:
      // The parser also sends keys for its own events, such as the end of the arguments, and takes
      // this answer as "not handled" without complaint. A real option that gets it is an error.
      return ARGP_ERR_UNKNOWN;
  }
  return 0;
}

const argp tar_argp = {tar_options, parse_opt, "[FILE]...", nullptr, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------------------
// Rewriting the argument vector before parsing.

const argp_option *find_option_by_key(int key) {
  // Returns the first entry with this key, or null when there is none. The empty entry closes the
  // table.
  for (const argp_option *o = tar_options; o->name || o->key || o->doc; o++)
    if (o->key == key) return o;
  return nullptr;
}

// The traditional first argument: "cvbf 20 a.tar x" is -c -v -b 20 -f a.tar x.
void expand_traditional_letters(std::vector<char *> &args) {
  // A first word that starts with '-' is in the modern form and stays as it is.
  if (args.size() < 2 || args[1][0] == '-') return;
  const char *bundle = args[1];
  std::size_t count = std::strlen(bundle);
  // The "-X" words, kept for the run like the other argument strings.
  std::vector<char> words(3 * count);
  // "tar cvbf 20 a.tar x" is rebuilt as "tar -c -v -b 20 -f a.tar x": b and f take the two words
  // after the bundle in the order of the letters, and x is left over as a name.
  std::vector<char *> out;
  out.reserve(args.size() + count);
  out.push_back(args[0]);
  std::size_t in = 2;
  for (std::size_t i = 0; i < count; i++) {
    // Three bytes for each letter: dash, letter, NUL. The buffer has its full size from the start,
    // so these pointers do not move.
    char *word = words.data() + 3 * i;
    word[0] = '-';
    word[1] = bundle[i];
    word[2] = '\0';
    out.push_back(word);
    // An unknown letter finds no entry and takes no argument. Its "-X" word is passed on all the
    // same, and the parser reports it.
    const argp_option *opt = find_option_by_key(static_cast<unsigned char>(bundle[i]));
    if (opt && opt->arg) {
      if (in < args.size()) out.push_back(args[in++]);
      else usage_error("Old option `%c' requires an argument.", bundle[i]);
    }
  }
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(in), args.end());
  // The pointers in out refer to this buffer, and moving it leaves its storage in place.
  argv_stk.push_back(std::move(words));
  args.swap(out);
}

// Insert the words of TAR_OPTIONS right after the program name.
void prepend_default_options(std::vector<char *> &args) {
  // Words in front are parsed first, so for settings where the last one wins the command line
  // overrides the environment. With "-v" in TAR_OPTIONS, "tar -c x" is parsed as "tar -v -c x".
  const char *value = std::getenv("TAR_OPTIONS");
  if (!value) return;
  option_words = split_option_words(value);
  if (option_words.empty()) return;
  std::vector<char *> out;
  out.reserve(args.size() + option_words.size());
  out.push_back(args[0]);
  // These point into option_words itself, not into copies.
  for (std::string &w : option_words) out.push_back(w.data());
  out.insert(out.end(), args.begin() + 1, args.end());
  args.swap(out);
}

// ---------------------------------------------------------------------------
// After parsing.

bool any_archive_is_stdin() {
  for (const std::string &n : archive_name_array)
    if (n == "-") return true;
  return false;
}

// Runs after parsing, once the default format is settled. The steps build on each other: the
// archive name is filled in before the number of archives is checked and before the last switch
// looks at the names.
void check_consistency(option_state &st) {
  // 1
  if ((volume_label_option && subcommand_option == SUBCOMMAND_CREATE) || incremental_option ||
      multi_volume_option || sparse_option) {
    if (archive_format != FORMAT_OLDZYN && archive_format != FORMAT_POSIX &&
        archive_format != FORMAT_ZYN)
      usage_error("ZYN features wanted on incompatible archive format");
  }
  // 2, 3
  if (occurrence_option) {
    // An occurrence count applies to named members, so it needs at least one name.
    if (!st.names_given) usage_error("--occurrence is meaningless without a file list");
    if (subcommand_option != SUBCOMMAND_DELETE && subcommand_option != SUBCOMMAND_DIFF &&
        subcommand_option != SUBCOMMAND_EXTRACT && subcommand_option != SUBCOMMAND_LIST)
      usage_error("--occurrence cannot be used in the requested operation mode");
  }
  // 4
  if (archive_name_array.empty()) {
    // With no -f the archive is the one named by TAPE, or else "-", standard input or output. From
    // here on the list has at least one entry, which the create case below needs.
    const char *tape = std::getenv("TAPE");
    archive_name_array.push_back(tape ? tape : "-");
  }
  // 5
  if (archive_name_array.size() > 1 && !multi_volume_option)
    usage_error("Multiple archive files require `-M' option");
  // 6
  if (listed_incremental_option && threshold_date_given())
    usage_error("Cannot combine --listed-incremental with --newer");
  if (clamp_mtime_option && !set_mtime_option)
    usage_error("--clamp-mtime needs --mtime to say the latest time");
  // 7
  if (incremental_level != -1 && !listed_incremental_option)
    warn_msg(0, "--level is meaningless without --listed-incremental");
  // 8
  if (volume_label_option && (archive_format == FORMAT_ZYN || archive_format == FORMAT_OLDZYN)) {
    // A label of 90 bytes is accepted for a single volume and refused with -M.
    unsigned long limit = multi_volume_option ? 81 : 99;
    if (std::strlen(volume_label_option) > limit)
      usage_error(limit == 1 ? "%s: Volume label is too long (limit is %lu byte)"
                             : "%s: Volume label is too long (limit is %lu bytes)",
                  quotearg_colon(volume_label_option), limit);
  }
  // 9, 10
  if (verify_option) {
    if (multi_volume_option) usage_error("Cannot verify multi-volume archives");
    if (use_compress_program_option) usage_error("Cannot verify compressed archives");
  }
  // 11, 12, 13
  if (use_compress_program_option) {
    if (multi_volume_option) usage_error("Cannot use multi-volume compressed archives");
    if (subcommand_option == SUBCOMMAND_UPDATE || subcommand_option == SUBCOMMAND_APPEND ||
        subcommand_option == SUBCOMMAND_DELETE)
      usage_error("Cannot update compressed archives");
    if (subcommand_option == SUBCOMMAND_CAT) usage_error("Cannot concatenate compressed archives");
  }
  // 14
  if (st.pax_given && archive_format != FORMAT_POSIX && subcommand_option != SUBCOMMAND_EXTRACT &&
      subcommand_option != SUBCOMMAND_DIFF && subcommand_option != SUBCOMMAND_LIST)
    usage_error("--pax-option can be used only on POSIX archives");
  // The format defaults to posix when one of these is given, so only another format chosen by
  // option fails here. Modes that do not write members are left alone.
  if ((xattrs_option || acls_option || selinux_option || fflags_option) &&
      archive_format != FORMAT_POSIX &&
      (subcommand_option == SUBCOMMAND_CREATE || subcommand_option == SUBCOMMAND_APPEND ||
       subcommand_option == SUBCOMMAND_UPDATE))
    usage_error("--xattrs, --acls, --selinux and --fflags need the posix archive format");
  // 15
  if (recursive_unlink_option) old_files_option = OLD_FILES_UNLINK_FIRST;
  // 16
  if (subcommand_option == SUBCOMMAND_TEST_LABEL) {
    // Without names to compare, one level of verbosity is added for this mode.
    if (!st.names_given) verbose_option++;
  } else if (utc_option) {
    // The level is set, not raised, so it becomes 2 whatever number of -v options came before.
    verbose_option = 2;
  }
  // 17
  if (tape_length_option && tape_length_option < static_cast<off_t>(record_size))
    usage_error("Volume length cannot be less than record size");
  // 18
  if (same_order_option && listed_incremental_option)
    usage_error("--preserve-order is not compatible with --listed-incremental");
  // 19, 20, 21, 22
  switch (subcommand_option) {
    case SUBCOMMAND_APPEND:
    case SUBCOMMAND_CAT:
    case SUBCOMMAND_UPDATE:
      if (any_archive_is_stdin()) usage_error("Options `-Aru' are incompatible with `-f -'");
      break;
    case SUBCOMMAND_CREATE:
      // This looks at whether a list was given, not at whether it held names.
      if (!st.names_given && !files_from_option)
        usage_error("Cowardly refusing to create an empty archive");
      // Only the first archive name is examined, and "-" is left out because it has no suffix to
      // go by.
      if (st.auto_compress && archive_name_array[0] != "-") auto_compress(archive_name_array[0]);
      break;
    case SUBCOMMAND_DIFF:
    case SUBCOMMAND_EXTRACT:
    case SUBCOMMAND_LIST:
    case SUBCOMMAND_TEST_LABEL:
      // In these modes the archive is read, so "-" means standard input, which is requested here
      // as it is for "-T -".
      for (const std::string &n : archive_name_array)
        if (n == "-") request_stdin("f");
      break;
    default:
      break;
  }
}

void finish_decoding(option_state &st) {
  // The listing stream.
  if (index_file_name) {
    stdlis = std::fopen(index_file_name, "w");
    if (!stdlis) {
      // Nothing could be listed where the user asked; stop rather than
      // lose the listing.
      open_error(index_file_name);
      fatal_exit();
    }
  } else {
    // With -O the members' contents take stdout, and the listing moves to stderr so that the two
    // do not mix.
    stdlis = to_stdout_option ? stderr : stdout;
  }
  archive_name_cursor = 0;

  // A null suffix, with neither the option nor the variable set, leaves simple_backup_suffix as it
  // was.
  if (st.suffix_text) simple_backup_suffix = st.suffix_text;

  if (backup_option) {
    // The argument of --backup comes before the VERSION_CONTROL variable, and a bad keyword is
    // reported under the name it came from. With neither, decode_backup_type falls back to its
    // default.
    if (st.backup_control && *st.backup_control)
      backup_type_option = decode_backup_type("--backup", st.backup_control);
    else
      backup_type_option = decode_backup_type("$VERSION_CONTROL", std::getenv("VERSION_CONTROL"));
    // A control of "none" or "off" cancels the backups that the option itself had turned on.
    if (backup_type_option == no_backups) backup_option = false;
  }
  // Members sent to stdout or to a command replace no files, so there is nothing to back up.
  if (to_stdout_option || to_command_option) backup_option = false;
  checkpoint_finish_compile();

  // Done last, when verbose_option has its final value, including what check_consistency added.
  report_textual_dates(st);
}

// The pools pay off only for plain files read or written in bulk; wherever
// the order of side effects can be seen (a command run per member, output
// on stdout, a question per member, checkpoint actions) or the work is
// more than plain files (incremental restores, volumes, compare and
// verify, modifying archives, remote archives) everything stays on the
// main thread. Incremental dumps read their files ahead like plain ones.
unsigned decide_parallel_workers() {
  // Setting the variable to any non-empty text, even "0", turns the workers off.
  const char *off = std::getenv("TAR_NO_THREADS");
  if (off && *off) return 0;
  if (subcommand_option != SUBCOMMAND_CREATE && subcommand_option != SUBCOMMAND_EXTRACT)
    return 0;
  if (to_command_option || to_stdout_option || interactive_option || !checkpoint_action.empty() ||
      multi_volume_option || verify_option)
    return 0;
  // Creating is exempt, as incremental dumps can use the workers; only extraction is held back
  // here.
  if ((incremental_option || listed_incremental_option) && subcommand_option != SUBCOMMAND_CREATE)
    return 0;
  for (const std::string &name : archive_name_array)
    if (deck_is_remote(name.c_str(), force_local_option)) return 0;
  // Block numbers go straight to the listing stream, past the lines that
  // extraction holds back while earlier files may still report.
  if (subcommand_option == SUBCOMMAND_EXTRACT && block_number_option) return 0;
  // The cores this process may run on (taskset narrows them), asked of the
  // kernel directly rather than through files under /sys.
  cpu_set_t set;
  // If the mask cannot be read, the work stays on the main thread rather than relying on a guessed
  // count.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  // Four usable cores give 4 workers and thirty-two give 8. A single core gives 0, since workers
  // would only take turns with the main thread.
  unsigned cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores <= 1) return 0;
  // Beyond this the jobs wait on the one thread that feeds them.
  return std::min(cores, 8u);
}

}  // namespace

// Works in a fixed order: defaults, rewriting of the arguments, parsing, choices that need the
// whole command line, checks, finishing, and last the number of workers. Each stage reads what the
// ones before it have set.
void decode_options(int argc, char **argv) {
  usage_hook = usage;
  option_state st;
  st.suffix_text = std::getenv("SIMPLE_BACKUP_SUFFIX");
  const char *plain = std::getenv("TAR_PLAIN_COMPRESSORS");
  // An unset or empty variable leaves the fast compressors on; any other text turns them off.
  fast_compressors_option = !plain || !*plain;
  compress_program_named_option = false;

  subcommand_option = SUBCOMMAND_NONE;
  archive_format = FORMAT_DEFAULT;
  blocking_factor = 20;
  record_size = 20 * BLOCKSIZE;
  exclude_options.clear();
  // The earliest possible second with -1 nanoseconds means that no threshold was given, which is
  // what threshold_date_given tests.
  newer_mtime_option = {std::numeric_limits<time_t>::min(), -1};
  recursion_option = FNM_LEADING_DIR;
  unquote_option = true;
  tar_sparse_major = 1;
  tar_sparse_minor = 0;
  // An ID of -1 stands for "not given" here and for the group, and so decode_owner and
  // decode_group refuse it as a value.
  owner_option = static_cast<uid_t>(-1);
  group_option = static_cast<gid_t>(-1);
  check_device_option = true;
  // Zero is a level the user can ask for, so "not given" has to be negative.
  incremental_level = -1;
  seek_option = -1;

  // Only the pointers are copied, so words can be inserted later without touching the caller's
  // array.
  arg_vector.assign(argv, argv + argc);
  // A program can be started with no arguments at all, yet the rewriting below reads the first
  // element.
  if (arg_vector.empty()) arg_vector.push_back(const_cast<char *>(program_name));
  // The order matters: the old-style letters must be the user's own first word. If TAR_OPTIONS
  // were inserted first, its words would stand in that place.
  expand_traditional_letters(arg_vector);
  prepend_default_options(arg_vector);
  // Added after both rewrites, so that it is last. From here on the argument count is the vector's
  // size minus one, and update_argv keeps it that way.
  arg_vector.push_back(nullptr);

  argp_err_exit_status = TAREXIT_USAGE;
  int idx = 0;
  // ARGP_IN_ORDER hands over names and options in the order typed, which options that affect only
  // later names depend on. A -T list may replace arg_vector during this call, so the pointer
  // passed here must not be used afterwards.
  if (argp_parse(&tar_argp, static_cast<int>(arg_vector.size() - 1), arg_vector.data(),
                 ARGP_IN_ORDER | ARGP_NO_HELP, &idx, &st) != 0)
    std::exit(TAREXIT_FAILURE);

  // The letter has two meanings and the mode may come after it, so it is settled here: the v7
  // format when creating, otherwise the same as --no-same-owner.
  if (st.old_option_o) {
    if (subcommand_option == SUBCOMMAND_CREATE) archive_format = FORMAT_V7;
    else same_owner_option = -1;
  }
  // Any words the parser left unread become member names with the final matching flags. The upper
  // bound leaves out the closing null pointer.
  for (int i = idx; i < static_cast<int>(arg_vector.size()) - 1; i++) {
    name_add_name(arg_vector[i], name_flags(st));
    st.names_given = true;
  }
  // True only if neither --wildcards nor --no-wildcards was given, so an explicit choice turns
  // this off.
  warn_regex_usage = st.wildcard_mode == WILDCARDS_DEFAULT;
  // Attributes, ACLs and flags have records only in the posix format: asking
  // for them picks it when no format is given.
  bool meta_wanted = xattrs_option || acls_option || selinux_option || fflags_option;
  // Must come before check_consistency, which compares against real formats. A format named by the
  // user is kept, even if it is then refused for not suiting the other options.
  if (archive_format == FORMAT_DEFAULT)
    archive_format = st.pax_given || meta_wanted ? FORMAT_POSIX : FORMAT_ZYN;

  check_consistency(st);
  finish_decoding(st);
  // Comes last because it depends on the archive names that check_consistency may have filled in
  // and on the checkpoint actions, which are complete only after finish_decoding.
  parallel_workers = decide_parallel_workers();
}
