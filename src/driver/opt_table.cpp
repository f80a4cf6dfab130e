// The option table: every option with its names, argument, help line and
// group, in the order --help lists them. Parsing is in options.cpp.
#include <argp.h>

#include <string>

#include "lib/deckio.h"
#include "src/driver/opt_keys.h"

namespace {

// The compression help lines name their program.
std::string compress_doc(const char *program) {
  // The result comes back by value, so a caller that needs a lasting pointer must first keep the
  // string in a variable. The option table stores a bare const char * for its help text, and
  // c_str() on the returned temporary would dangle as soon as the row was built. With "gzip" the
  // text is "filter the archive through gzip". program must not be null, because it is appended as
  // a C string.
  return std::string("filter the archive through ") + program;
}

// These strings own the help text that the option table points into through c_str(), so they must
// last as long as the table is read. Being const objects at namespace scope, they live until the
// program ends, and their buffers do not move. They must also stay above the table: objects in one
// source file are initialized in the order they are defined, and a string placed below it would
// still be unconstructed when the table took its pointer.
const std::string doc_bzip2 = compress_doc("bzip2");
// The text names the plain program of the format even when a faster one of the same format runs in
// its place. The TAR_PLAIN_COMPRESSORS row in the table tells the user about that choice, so the
// two texts need to be kept in agreement.
const std::string doc_gzip = compress_doc("gzip");
// Only the -Z row carries this text. The --uncompress row after it is an alias with a null help
// text, and --gunzip and --ungzip stand in the same relation to the gzip row, so a single string
// serves all the spellings of a format.
const std::string doc_compress = compress_doc("compress");
// The row that uses this text has a named key constant, not a letter, as do those for lzma, lzop,
// zstd and lz4. argp takes a key that is a printable ASCII character as a short option as well, so
// such a constant must lie outside that range or the option would gain an unintended one-letter
// form.
const std::string doc_lzip = compress_doc("lzip");
const std::string doc_lzma = compress_doc("lzma");
const std::string doc_lzop = compress_doc("lzop");
const std::string doc_xz = compress_doc("xz");
const std::string doc_zstd = compress_doc("zstd");
// Another format needs a string here, above the table, and a row in the compression group that
// points to it. If its program can end up in use_compress_program_option, its name also has to be
// in the list in confine.cpp, since a run whose compression program is not found there goes
// unconfined.
const std::string doc_lz4 = compress_doc("lz4");

// The server's default is where the install put it.
const std::string doc_deck =
    std::string("run COMMAND as the remote server (default ") + default_deck_command + ")";

// The format names and the environment note are help lines only, not
// options to offer in --usage.
constexpr int FORMAT_DOC = OPTION_DOC | OPTION_NO_USAGE;

}  // namespace

// Rows follow argp's conventions. A row with neither name nor key but with a text is a group
// heading; a null name with a character key, such as '0' or 'o', is a short option only. An
// OPTION_ALIAS row takes its key and argument from the nearest row above that is not an alias, so
// --get means 'x' only while it follows --extract, and nothing may be put between them. argp shows
// groups by rising number with negative ones last, hence -1 for --help and its companions. The
// all-zero row ends the table and must stay last.
const argp_option tar_options[] = {
  {nullptr, 0, nullptr, 0, "Main operation mode:", GRID_MAIN},
  {"list", 't', nullptr, 0, "list the contents of an archive", GRID_MAIN},
  {"extract", 'x', nullptr, 0, "extract files from an archive", GRID_MAIN},
  {"get", 0, nullptr, OPTION_ALIAS, nullptr, GRID_MAIN},
  {"create", 'c', nullptr, 0, "create a new archive", GRID_MAIN},
  {"diff", 'd', nullptr, 0, "find differences between archive and file system", GRID_MAIN},
  {"compare", 0, nullptr, OPTION_ALIAS, nullptr, GRID_MAIN},
  {"append", 'r', nullptr, 0, "append files to the end of an archive", GRID_MAIN},
  {"update", 'u', nullptr, 0, "only append files newer than copy in archive", GRID_MAIN},
  {"catenate", 'A', nullptr, 0, "append tar files to an archive", GRID_MAIN},
  {"concatenate", 0, nullptr, OPTION_ALIAS, nullptr, GRID_MAIN},
  {"delete", DELETE_OPTION, nullptr, 0, "delete from the archive (not on mag tapes!)", GRID_MAIN},
  {"test-label", TEST_LABEL_OPTION, nullptr, 0, "test the archive volume label and exit", GRID_MAIN},

  {nullptr, 0, nullptr, 0, "Operation modifiers:", GRID_MODIFIER},
  {"sparse", 'S', nullptr, 0, "handle sparse files efficiently", GRID_MODIFIER},
  {"sparse-version", SPARSE_VERSION_OPTION, "MAJOR[.MINOR]", 0,
   "set version of the sparse format to use (implies --sparse)", GRID_MODIFIER},
  {"incremental", 'G', nullptr, 0, "handle old ZYN-format incremental backup", GRID_MODIFIER},
  {"listed-incremental", 'g', "FILE", 0, "handle new ZYN-format incremental backup", GRID_MODIFIER},
  {"level", LEVEL_OPTION, "NUMBER", 0, "dump level for created listed-incremental archive",
   GRID_MODIFIER},
  {"ignore-failed-read", IGNORE_FAILED_READ_OPTION, nullptr, 0,
   "do not exit with nonzero on unreadable files", GRID_MODIFIER},
  {"occurrence", OCCURRENCE_OPTION, "NUMBER", OPTION_ARG_OPTIONAL,
   "process only the NUMBERth occurrence of each file in the archive; this option is valid only "
   "in conjunction with one of the subcommands --delete, --diff, --extract or --list and when a "
   "list of files is given either on the command line or via the -T option; NUMBER defaults to 1",
   GRID_MODIFIER},
  {"seek", 'n', nullptr, 0, "archive is seekable", GRID_MODIFIER},
  {"no-seek", NO_SEEK_OPTION, nullptr, 0, "archive is not seekable", GRID_MODIFIER},
  {"no-check-device", NO_CHECK_DEVICE_OPTION, nullptr, 0,
   "do not check device numbers when creating incremental archives", GRID_MODIFIER},
  {"check-device", CHECK_DEVICE_OPTION, nullptr, 0,
   "check device numbers when creating incremental archives (default)", GRID_MODIFIER},

  {nullptr, 0, nullptr, 0, "Overwrite control:", GRID_OVERWRITE},
  {"verify", 'W', nullptr, 0, "attempt to verify the archive after writing it", GRID_OVERWRITE},
  {"remove-files", REMOVE_FILES_OPTION, nullptr, 0,
   "remove files after adding them to the archive", GRID_OVERWRITE},
  {"keep-old-files", 'k', nullptr, 0, "don't replace existing files when extracting",
   GRID_OVERWRITE},
  {"keep-newer-files", KEEP_NEWER_FILES_OPTION, nullptr, 0,
   "don't replace existing files that are newer than their archive copies", GRID_OVERWRITE},
  {"overwrite", OVERWRITE_OPTION, nullptr, 0, "overwrite existing files when extracting",
   GRID_OVERWRITE},
  {"unlink-first", 'U', nullptr, 0, "remove each file prior to extracting over it",
   GRID_OVERWRITE},
  {"recursive-unlink", RECURSIVE_UNLINK_OPTION, nullptr, 0,
   "empty hierarchies prior to extracting directory", GRID_OVERWRITE},
  {"safe-writes", SAFE_WRITES_OPTION, nullptr, 0,
   "write each extracted file under a temporary name and rename it into place, so that "
   "an interrupted or failed member leaves the old file intact", GRID_OVERWRITE},
  {"no-safe-writes", NO_SAFE_WRITES_OPTION, nullptr, 0,
   "write extracted files directly under their names (default)", GRID_OVERWRITE},
  {"sync", SYNC_OPTION, nullptr, 0,
   "flush extracted files and directories, or the archive created, to the disk before "
   "reporting success", GRID_OVERWRITE},
  {"no-overwrite-dir", NO_OVERWRITE_DIR_OPTION, nullptr, 0,
   "preserve metadata of existing directories", GRID_OVERWRITE},
  {"overwrite-dir", OVERWRITE_DIR_OPTION, nullptr, 0,
   "overwrite metadata of existing directories when extracting (default)", GRID_OVERWRITE},
  {"confine", CONFINE_OPTION, nullptr, 0,
   "let the kernel refuse every write outside the places the operation writes (default where "
   "the kernel can)", GRID_OVERWRITE},
  {"no-confine", NO_CONFINE_OPTION, nullptr, 0, "do not confine the run", GRID_OVERWRITE},

  {nullptr, 0, nullptr, 0, "Select output stream:", GRID_OUTPUT},
  {"to-stdout", 'O', nullptr, 0, "extract files to standard output", GRID_OUTPUT},
  {"to-command", TO_COMMAND_OPTION, "COMMAND", 0, "pipe extracted files to another program",
   GRID_OUTPUT},
  {"ignore-command-error", IGNORE_COMMAND_ERROR_OPTION, nullptr, 0,
   "ignore exit codes of children", GRID_OUTPUT},
  {"no-ignore-command-error", NO_IGNORE_COMMAND_ERROR_OPTION, nullptr, 0,
   "treat non-zero exit codes of children as error", GRID_OUTPUT},

  {nullptr, 0, nullptr, 0, "Handling of file attributes:", GRID_ATTRIBUTES},
  {"owner", OWNER_OPTION, "NAME", 0, "force NAME as owner for added files", GRID_ATTRIBUTES},
  {"group", GROUP_OPTION, "NAME", 0, "force NAME as group for added files", GRID_ATTRIBUTES},
  {"mtime", MTIME_OPTION, "DATE-OR-FILE", 0, "set mtime for added files from DATE-OR-FILE",
   GRID_ATTRIBUTES},
  {"clamp-mtime", CLAMP_MTIME_OPTION, nullptr, 0,
   "only set time when the file is more recent than what was given with --mtime",
   GRID_ATTRIBUTES},
  {"mode", MODE_OPTION, "CHANGES", 0, "force (symbolic) mode CHANGES for added files",
   GRID_ATTRIBUTES},
  {"atime-preserve", ATIME_PRESERVE_OPTION, "METHOD", OPTION_ARG_OPTIONAL,
   "preserve access times on dumped files, either by restoring the times after reading "
   "(METHOD='replace'; default) or by not setting the times in the first place "
   "(METHOD='system')",
   GRID_ATTRIBUTES},
  {"touch", 'm', nullptr, 0, "don't extract file modified time", GRID_ATTRIBUTES},
  {"same-owner", SAME_OWNER_OPTION, nullptr, 0,
   "try extracting files with the same ownership as exists in the archive (default for "
   "superuser)",
   GRID_ATTRIBUTES},
  {"no-same-owner", NO_SAME_OWNER_OPTION, nullptr, 0,
   "extract files as yourself (default for ordinary users)", GRID_ATTRIBUTES},
  {"numeric-owner", NUMERIC_OWNER_OPTION, nullptr, 0, "always use numbers for user/group names",
   GRID_ATTRIBUTES},
  {"preserve-permissions", 'p', nullptr, 0,
   "extract information about file permissions (default for superuser)", GRID_ATTRIBUTES},
  {"same-permissions", 0, nullptr, OPTION_ALIAS, nullptr, GRID_ATTRIBUTES},
  {"no-same-permissions", NO_SAME_PERMISSIONS_OPTION, nullptr, 0,
   "apply the user's umask when extracting permissions from the archive (default for ordinary "
   "users)",
   GRID_ATTRIBUTES},
  {"preserve-order", 's', nullptr, 0, "sort names to extract to match archive", GRID_ATTRIBUTES},
  {"same-order", 0, nullptr, OPTION_ALIAS, nullptr, GRID_ATTRIBUTES},
  {"preserve", PRESERVE_OPTION, nullptr, 0, "same as both -p and -s", GRID_ATTRIBUTES},
  {"delay-directory-restore", DELAY_DIRECTORY_RESTORE_OPTION, nullptr, 0,
   "delay setting modification times and permissions of extracted directories until the end "
   "of extraction",
   GRID_ATTRIBUTES},
  {"no-delay-directory-restore", NO_DELAY_DIRECTORY_RESTORE_OPTION, nullptr, 0,
   "cancel the effect of --delay-directory-restore option", GRID_ATTRIBUTES},

  {nullptr, 0, nullptr, 0, "Device selection and switching:", GRID_DEVICE},
  {"file", 'f', "ARCHIVE", 0, "use archive file or device ARCHIVE", GRID_DEVICE},
  {"force-local", FORCE_LOCAL_OPTION, nullptr, 0, "archive file is local even if it has a colon",
   GRID_DEVICE},
  {"deck-command", DECK_COMMAND_OPTION, "COMMAND", 0, doc_deck.c_str(), GRID_DEVICE},
  {"rsh-command", RSH_COMMAND_OPTION, "COMMAND", 0, "use remote COMMAND instead of rsh",
   GRID_DEVICE},
  {nullptr, '0', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
  {nullptr, '1', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
  {nullptr, '2', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
  {nullptr, '3', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
  {nullptr, '4', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
  {nullptr, '5', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
  {nullptr, '6', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
  {nullptr, '7', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
  {"multi-volume", 'M', nullptr, 0, "create/list/extract multi-volume archive", GRID_DEVICE},
  {"tape-length", 'L', "NUMBER", 0, "change tape after writing NUMBER x 1024 bytes", GRID_DEVICE},
  {"info-script", 'F', "NAME", 0, "run script at end of each tape (implies -M)", GRID_DEVICE},
  {"new-volume-script", 0, nullptr, OPTION_ALIAS, nullptr, GRID_DEVICE},
  {"volno-file", VOLNO_FILE_OPTION, "FILE", 0, "use/update the volume number in FILE",
   GRID_DEVICE},

  {nullptr, 0, nullptr, 0, "Device blocking:", GRID_BLOCKING},
  {"blocking-factor", 'b', "BLOCKS", 0, "BLOCKS x 512 bytes per record", GRID_BLOCKING},
  {"record-size", RECORD_SIZE_OPTION, "NUMBER", 0, "NUMBER of bytes per record, multiple of 512",
   GRID_BLOCKING},
  {"ignore-zeros", 'i', nullptr, 0, "ignore zeroed blocks in archive (means EOF)", GRID_BLOCKING},
  {"read-full-records", 'B', nullptr, 0, "reblock as we read (for 4.2BSD pipes)", GRID_BLOCKING},

  {nullptr, 0, nullptr, 0, "Archive format selection:", GRID_FORMAT},
  {"format", 'H', "FORMAT", 0, "create archive of the given format", GRID_FORMAT},
  {"old-archive", OLD_ARCHIVE_OPTION, nullptr, 0, "same as --format=v7", GRID_FORMAT},
  {"portability", 0, nullptr, OPTION_ALIAS, nullptr, GRID_FORMAT},
  {"posix", POSIX_OPTION, nullptr, 0, "same as --format=posix", GRID_FORMAT},
  {"pax-option", PAX_OPTION, "keyword[[:]=value][,keyword[[:]=value]]...", 0,
   "control pax keywords", GRID_FORMAT},
  {"label", 'V', "TEXT", 0,
   "create archive with volume name TEXT; at list/extract time, use TEXT as a globbing pattern "
   "for volume name",
   GRID_FORMAT},
  {nullptr, 0, nullptr, 0, "FORMAT is one of the following:", GRID_FORMAT_LIST},
  {"  v7", 0, nullptr, FORMAT_DOC, "old V7 tar format", GRID_FORMAT_LIST},
  {"  oldzyn", 0, nullptr, FORMAT_DOC, "older ZYN format: file-type bits in the mode field", GRID_FORMAT_LIST},
  {"  zyn", 0, nullptr, FORMAT_DOC, "ZYN format (the default)", GRID_FORMAT_LIST},
  {"  ustar", 0, nullptr, FORMAT_DOC, "POSIX 1003.1-1988 (ustar) format", GRID_FORMAT_LIST},
  {"  pax", 0, nullptr, FORMAT_DOC, "POSIX 1003.1-2001 (pax) format", GRID_FORMAT_LIST},
  {"  posix", 0, nullptr, FORMAT_DOC, "same as pax", GRID_FORMAT_LIST},

  {nullptr, 0, nullptr, 0, "Compression options:", GRID_COMPRESS},
  {"auto-compress", 'a', nullptr, 0, "use archive suffix to determine the compression program",
   GRID_COMPRESS},
  {"no-auto-compress", NO_AUTO_COMPRESS_OPTION, nullptr, 0,
   "do not use archive suffix to determine the compression program", GRID_COMPRESS},
  {"use-compress-program", 'I', "PROG", 0, "filter through PROG (must accept -d)",
   GRID_COMPRESS},
  {"bzip2", 'j', nullptr, 0, doc_bzip2.c_str(), GRID_COMPRESS},
  {"gzip", 'z', nullptr, 0, doc_gzip.c_str(), GRID_COMPRESS},
  {"gunzip", 0, nullptr, OPTION_ALIAS, nullptr, GRID_COMPRESS},
  {"ungzip", 0, nullptr, OPTION_ALIAS, nullptr, GRID_COMPRESS},
  {"compress", 'Z', nullptr, 0, doc_compress.c_str(), GRID_COMPRESS},
  {"uncompress", 0, nullptr, OPTION_ALIAS, nullptr, GRID_COMPRESS},
  {"lzip", LZIP_OPTION, nullptr, 0, doc_lzip.c_str(), GRID_COMPRESS},
  {"lzma", LZMA_OPTION, nullptr, 0, doc_lzma.c_str(), GRID_COMPRESS},
  {"lzop", LZOP_OPTION, nullptr, 0, doc_lzop.c_str(), GRID_COMPRESS},
  {"xz", 'J', nullptr, 0, doc_xz.c_str(), GRID_COMPRESS},
  {"zstd", ZSTD_OPTION, nullptr, 0, doc_zstd.c_str(), GRID_COMPRESS},
  {"lz4", LZ4_OPTION, nullptr, 0, doc_lz4.c_str(), GRID_COMPRESS},
  {"TAR_PLAIN_COMPRESSORS", 0, nullptr, FORMAT_DOC,
   "environment variable: when set and not empty, a format chosen by option, by -a or by "
   "detection runs its plain program, not a faster one of the same format (igzip or pigz; "
   "lbzip2 or pbzip2; xz -T0; plzip; zstd -T0); -I always runs exactly the program it names",
   GRID_COMPRESS},

  {nullptr, 0, nullptr, 0, "Local file selection:", GRID_FILE_SELECTION},
  {"add-file", ADD_FILE_OPTION, "FILE", 0,
   "add given FILE to the archive (useful if its name starts with a dash)", GRID_FILE_SELECTION},
  {"directory", 'C', "DIR", 0, "change to directory DIR", GRID_FILE_SELECTION},
  {"files-from", 'T', "FILE", 0, "get names to extract or create from FILE",
   GRID_FILE_SELECTION},
  {"null", NULL_OPTION, nullptr, 0, "-T reads null-terminated names, disable -C",
   GRID_FILE_SELECTION},
  {"no-null", NO_NULL_OPTION, nullptr, 0, "disable the effect of the previous --null option",
   GRID_FILE_SELECTION},
  {"unquote", UNQUOTE_OPTION, nullptr, 0, "unquote filenames read with -T (default)",
   GRID_FILE_SELECTION},
  {"no-unquote", NO_UNQUOTE_OPTION, nullptr, 0, "do not unquote filenames read with -T",
   GRID_FILE_SELECTION},
  {"exclude", EXCLUDE_OPTION, "PATTERN", 0, "exclude files, given as a PATTERN",
   GRID_FILE_SELECTION},
  {"exclude-from", 'X', "FILE", 0, "exclude patterns listed in FILE", GRID_FILE_SELECTION},
  {"exclude-caches", EXCLUDE_CACHES_OPTION, nullptr, 0,
   "exclude contents of directories containing CACHEDIR.TAG, except for the tag file itself",
   GRID_FILE_SELECTION},
  {"exclude-caches-under", EXCLUDE_CACHES_UNDER_OPTION, nullptr, 0,
   "exclude everything under directories containing CACHEDIR.TAG", GRID_FILE_SELECTION},
  {"exclude-caches-all", EXCLUDE_CACHES_ALL_OPTION, nullptr, 0,
   "exclude directories containing CACHEDIR.TAG", GRID_FILE_SELECTION},
  {"exclude-tag", EXCLUDE_TAG_OPTION, "FILE", 0,
   "exclude contents of directories containing FILE, except for FILE itself",
   GRID_FILE_SELECTION},
  {"exclude-tag-under", EXCLUDE_TAG_UNDER_OPTION, "FILE", 0,
   "exclude everything under directories containing FILE", GRID_FILE_SELECTION},
  {"exclude-tag-all", EXCLUDE_TAG_ALL_OPTION, "FILE", 0, "exclude directories containing FILE",
   GRID_FILE_SELECTION},
  {"exclude-vcs", EXCLUDE_VCS_OPTION, nullptr, 0, "exclude version control system directories",
   GRID_FILE_SELECTION},
  {"exclude-backups", EXCLUDE_BACKUPS_OPTION, nullptr, 0, "exclude backup and lock files",
   GRID_FILE_SELECTION},
  {"no-recursion", NO_RECURSION_OPTION, nullptr, 0,
   "avoid descending automatically in directories", GRID_FILE_SELECTION},
  {"one-file-system", ONE_FILE_SYSTEM_OPTION, nullptr, 0,
   "stay in local file system when creating archive", GRID_FILE_SELECTION},
  {"recursion", RECURSION_OPTION, nullptr, 0, "recurse into directories (default)",
   GRID_FILE_SELECTION},
  {"sort", SORT_OPTION, "ORDER", 0,
   "directory sorting order: none (default), name or inode", GRID_FILE_SELECTION},
  {"absolute-names", 'P', nullptr, 0, "don't strip leading `/'s from file names",
   GRID_FILE_SELECTION},
  {"dereference", 'h', nullptr, 0, "follow symlinks; archive and dump the files they point to",
   GRID_FILE_SELECTION},
  {"hard-dereference", HARD_DEREFERENCE_OPTION, nullptr, 0,
   "follow hard links; archive and dump the files they refer to", GRID_FILE_SELECTION},
  {"starting-file", 'K', "MEMBER-NAME", 0, "begin at member MEMBER-NAME in the archive",
   GRID_FILE_SELECTION},
  {"newer", 'N', "DATE-OR-FILE", 0, "only store files newer than DATE-OR-FILE",
   GRID_FILE_SELECTION},
  {"after-date", 0, nullptr, OPTION_ALIAS, nullptr, GRID_FILE_SELECTION},
  {"newer-mtime", NEWER_MTIME_OPTION, "DATE", 0, "compare date and time when data changed only",
   GRID_FILE_SELECTION},
  {"backup", BACKUP_OPTION, "CONTROL", OPTION_ARG_OPTIONAL,
   "backup before removal, choose version CONTROL", GRID_FILE_SELECTION},
  {"suffix", SUFFIX_OPTION, "STRING", 0,
   "backup before removal, override usual suffix ('~' unless overridden by environment "
   "variable SIMPLE_BACKUP_SUFFIX)",
   GRID_FILE_SELECTION},

  {nullptr, 0, nullptr, 0, "File name transformations:", GRID_NAME_XFORM},
  {"strip-components", STRIP_COMPONENTS_OPTION, "NUMBER", 0,
   "strip NUMBER leading components from file names on extraction", GRID_NAME_XFORM},
  {"transform", TRANSFORM_OPTION, "EXPRESSION", 0,
   "use sed replace EXPRESSION to transform file names", GRID_NAME_XFORM},
  {"xform", 0, nullptr, OPTION_ALIAS, nullptr, GRID_NAME_XFORM},

  {nullptr, 0, nullptr, 0,
   "File name matching options (affect both exclude and include patterns):", GRID_MATCHING},
  {"ignore-case", IGNORE_CASE_OPTION, nullptr, 0, "ignore case", GRID_MATCHING},
  {"anchored", ANCHORED_OPTION, nullptr, 0, "patterns match file name start", GRID_MATCHING},
  {"no-anchored", NO_ANCHORED_OPTION, nullptr, 0,
   "patterns match after any `/' (default for exclusion)", GRID_MATCHING},
  {"no-ignore-case", NO_IGNORE_CASE_OPTION, nullptr, 0, "case sensitive matching (default)",
   GRID_MATCHING},
  {"wildcards", WILDCARDS_OPTION, nullptr, 0, "use wildcards (default for exclusion)",
   GRID_MATCHING},
  {"no-wildcards", NO_WILDCARDS_OPTION, nullptr, 0, "verbatim string matching", GRID_MATCHING},
  {"no-wildcards-match-slash", NO_WILDCARDS_MATCH_SLASH_OPTION, nullptr, 0,
   "wildcards do not match `/'", GRID_MATCHING},
  {"wildcards-match-slash", WILDCARDS_MATCH_SLASH_OPTION, nullptr, 0,
   "wildcards match `/' (default for exclusion)", GRID_MATCHING},

  {nullptr, 0, nullptr, 0, "Informative output:", GRID_INFORMATIVE},
  {"verbose", 'v', nullptr, 0, "verbosely list files processed", GRID_INFORMATIVE},
  {"warning", WARNING_OPTION, "KEYWORD", 0, "warning control: KEYWORD on, no-KEYWORD off (=help lists them)", GRID_INFORMATIVE},
  {"checkpoint", CHECKPOINT_OPTION, "NUMBER", OPTION_ARG_OPTIONAL,
   "display progress messages every NUMBERth record (default 10)", GRID_INFORMATIVE},
  {"checkpoint-action", CHECKPOINT_ACTION_OPTION, "ACTION", 0, "execute ACTION on each checkpoint (=help lists them)",
   GRID_INFORMATIVE},
  {"progress", PROGRESS_OPTION, "WHEN", OPTION_ARG_OPTIONAL,
   "show a progress line on standard error: when it is a terminal (WHEN='auto'; default), "
   "'always' or 'never'",
   GRID_INFORMATIVE},
  {"check-links", 'l', nullptr, 0, "print a message if not all links are dumped",
   GRID_INFORMATIVE},
  {"totals", TOTALS_OPTION, "SIGNAL", OPTION_ARG_OPTIONAL,
   "print total bytes after processing the archive; with an argument - print total bytes when "
   "this SIGNAL is delivered; Allowed signals are: SIGHUP, SIGQUIT, SIGINT, SIGUSR1 and SIGUSR2; "
   "the names without SIG prefix are also accepted",
   GRID_INFORMATIVE},
  {"utc", UTC_OPTION, nullptr, 0, "print file modification dates in UTC", GRID_INFORMATIVE},
  {"index-file", INDEX_FILE_OPTION, "FILE", 0, "send verbose output to FILE", GRID_INFORMATIVE},
  {"block-number", 'R', nullptr, 0, "show block number within archive with each message",
   GRID_INFORMATIVE},
  {"interactive", 'w', nullptr, 0, "ask for confirmation for every action", GRID_INFORMATIVE},
  {"confirmation", 0, nullptr, OPTION_ALIAS, nullptr, GRID_INFORMATIVE},
  {"show-defaults", SHOW_DEFAULTS_OPTION, nullptr, 0, "show tar defaults", GRID_INFORMATIVE},
  {"show-omitted-dirs", SHOW_OMITTED_DIRS_OPTION, nullptr, 0,
   "when listing or extracting, list each directory that does not match search criteria",
   GRID_INFORMATIVE},
  {"show-transformed-names", SHOW_TRANSFORMED_NAMES_OPTION, nullptr, 0,
   "show file or archive names after transformation", GRID_INFORMATIVE},
  {"show-stored-names", 0, nullptr, OPTION_ALIAS, nullptr, GRID_INFORMATIVE},
  {"quoting-style", QUOTING_STYLE_OPTION, "STYLE", 0,
   "set name quoting style; see below for valid STYLE values", GRID_INFORMATIVE},
  {"quote-chars", QUOTE_CHARS_OPTION, "STRING", 0, "additionally quote characters from STRING",
   GRID_INFORMATIVE},
  {"no-quote-chars", NO_QUOTE_CHARS_OPTION, "STRING", 0,
   "disable quoting for characters from STRING", GRID_INFORMATIVE},

  {nullptr, 0, nullptr, 0, "Compatibility options:", GRID_COMPAT},
  {nullptr, 'o', nullptr, 0,
   "when creating, same as --old-archive; when extracting, same as --no-same-owner",
   GRID_COMPAT},

  {nullptr, 0, nullptr, 0, "Other options:", GRID_OTHER},
  {"restrict", RESTRICT_OPTION, nullptr, 0, "disable use of some potentially harmful options",
   GRID_OTHER},
  {"TAR_NO_THREADS", 0, nullptr, FORMAT_DOC,
   "environment variable: when set and not empty, create and extract run on one thread; "
   "otherwise worker threads read the files ahead while creating and fill regular files while "
   "extracting (the archive, the listing, the messages and the exit status are the same either "
   "way)",
   GRID_OTHER},

  // The parser's own options, listed last.
  {"help", '?', nullptr, 0, "give this help list", -1},
  {"usage", USAGE_OPTION, nullptr, 0, "give a short usage message", -1},
  {"version", VERSION_OPTION, nullptr, 0, "print program version", -1},
  {"program-name", PROGRAM_NAME_OPTION, "NAME", OPTION_HIDDEN, "set the program name", -1},
  {"HANG", HANG_OPTION, "SECS", OPTION_ARG_OPTIONAL | OPTION_HIDDEN,
   "hang for SECS seconds (default 3600)", -1},

  {nullptr, 0, nullptr, 0, nullptr, 0},
};
