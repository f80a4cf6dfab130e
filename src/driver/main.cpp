// The program's entry: prepare the process, decode the options, run the
// one main operation, and turn the accumulated trouble into the exit
// status.
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "lib/diag.h"
#include "lib/interrupt.h"
#include "lib/stdopen.h"
#include "src/compare/compare.h"
#include "src/core/options.h"
#include "src/driver/confine.h"
#include "src/driver/driver.h"
#include "src/extract/extract.h"
#include "src/io/buffer.h"
#include "src/io/verify_dirs.h"
#include "src/io/volume.h"
#include "src/names/names.h"
#include "src/read/list.h"
#include "src/read/reader.h"
#include "src/volume/volume.h"
#include "src/write/create.h"
#include "src/write/modify.h"
#include "util/quotearg.h"

namespace {

// Flush and close a stream; true when it was written without error.
bool close_stream(FILE *stream) {
  bool prev_fail = std::ferror(stream) != 0;
  bool some_pending = __fpending(stream) != 0;
  bool fclose_fail = std::fclose(stream) != 0;
  if (prev_fail || (fclose_fail && (some_pending || errno != EBADF))) {
    if (!fclose_fail) errno = 0;
    return false;
  }
  return true;
}

// Output that could not be written is a failure of the whole run, even
// when everything else went well.
void close_stdout() {
  if (!close_stream(stdout)) {
    // Standard output is gone, so the report cannot go through the usual
    // layer, which flushes it first.
    int e = errno;
    if (e == EPIPE) end_by_sigpipe();
    if (e)
      std::fprintf(stderr, "%s: write error: %s\n", program_name, std::strerror(e));
    else
      std::fprintf(stderr, "%s: write error\n", program_name);
    _exit(TAREXIT_FAILURE);
  }
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizers may still report on stderr after main returns.
  if (!close_stream(stderr)) _exit(TAREXIT_FAILURE);
#endif
}

bool stderr_closes() {
#if defined(__SANITIZE_ADDRESS__)
  return std::fflush(stderr) == 0;
#else
  return std::fclose(stderr) == 0;
#endif
}

// Create and append ended by a signal: what was written is no archive one
// can trust, and the snapshot file stays as it was.
void report_incomplete_archive() {
  error_msg(0, "%s: Archive is incomplete", quotearg_colon(archive_name()));
}

void run_operation() {
  switch (subcommand_option) {
    case SUBCOMMAND_CAT:
    case SUBCOMMAND_UPDATE:
    case SUBCOMMAND_APPEND:
    case SUBCOMMAND_CREATE:
      interrupt_hook = report_incomplete_archive;
      interrupt_install();
      break;
    case SUBCOMMAND_EXTRACT:
      interrupt_install();
      break;
    default:
      break;
  }
  switch (subcommand_option) {
    case SUBCOMMAND_NONE:
      usage_error("You must specify one of the `-Acdtrux' or `--test-label'  options");

    case SUBCOMMAND_CAT:
    case SUBCOMMAND_UPDATE:
    case SUBCOMMAND_APPEND:
      update_archive();
      break;

    case SUBCOMMAND_DELETE:
      delete_archive_members();
      break;

    case SUBCOMMAND_CREATE:
      create_archive();
      break;

    case SUBCOMMAND_EXTRACT:
      extr_init();
      before_verify_hook = extract_finish;
      read_and(extract_archive);
      extract_finish();
      break;

    case SUBCOMMAND_LIST:
      read_and(list_archive);
      break;

    case SUBCOMMAND_DIFF:
      diff_init();
      read_and(diff_archive);
      break;

    case SUBCOMMAND_TEST_LABEL:
      test_archive_label();
      break;
  }
}

}  // namespace

int main(int argc, char **argv) {
  set_start_time();
  program_name = argv[0];

  std::setlocale(LC_ALL, "");

  exit_status = TAREXIT_SUCCESS;

  filename_terminator = '\n';
  set_quoting_style(nullptr, escape_quoting_style);

  // A closed descriptor must not be taken by the archive or a file.
  stdopen();

  archive_name_array.reserve(10);

  std::signal(SIGPIPE, SIG_IGN);
  // A parent that ignores SIGCHLD would make waiting for children fail.
  std::signal(SIGCHLD, SIG_DFL);

  // This platform has no process privilege sets: no directory-link
  // privilege to drop.

  volume_install();
  decode_options(argc, argv);
  // The record buffer runs the verification pass, which lies above it.
  verify_volume_hook = verify_volume;
  // What an archive held before this run was written from where it starts.
  if (verify_option &&
      (subcommand_option == SUBCOMMAND_CREATE || subcommand_option == SUBCOMMAND_APPEND ||
       subcommand_option == SUBCOMMAND_UPDATE || subcommand_option == SUBCOMMAND_CAT ||
       subcommand_option == SUBCOMMAND_DELETE))
    note_start_directory();
  name_init();

  if (volno_file_option) init_volume_number();

  // Every place the run may write is known now; the restriction itself
  // starts once the archive is open.
  confine_prepare();

  run_operation();

  // A totals report after --test-label would describe no transfer.
  if (totals_option && subcommand_option != SUBCOMMAND_TEST_LABEL) print_total_stats();

  if (check_links_option) check_links();

  if (volno_file_option) closeout_volume_number();

  archive_name_array.clear();
  name_term();

  // A signal that came after the last point that looks for one still ends
  // the run by that signal, the work being done.
  interrupt_poll();

  if (exit_status == TAREXIT_FAILURE)
    error_msg(0, "Exiting with failure status due to previous errors");

  if (stdlis == stdout)
    close_stdout();
  else if (std::ferror(stderr) || !stderr_closes())
    set_exit_status(TAREXIT_FAILURE);

  return exit_status;
}
