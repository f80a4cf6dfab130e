// Comparison: -d reports, member by member, how the file system differs
// from the archive; --verify runs the same comparison over an archive right
// after it was written. Differences go to the listing stream and make the
// exit status 1; trouble reading files or the archive is an error (2).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "src/core/tar.h"

// ---- State ------------------------------------------------------------------

// File data read for comparison, allocated by diff_init.
extern char *diff_buffer;
// The file whose contents are being compared.
extern int diff_handle;
// True during the verification pass (the -v lines start with "Verify ").
extern bool now_verifying;

// ---- Operation ----------------------------------------------------------------

// Allocate the comparison buffer (before the first member, or by the
// verification pass).
void diff_init();
// The routine read_and hands each member to.
void diff_archive();
// The verification pass of --verify; the driver installs it as
// verify_volume_hook, which close_archive runs.
void verify_volume();

// ---- Helpers the per-kind checks share ------------------------------------------

// Write "NAME: TEXT" to the listing stream (nothing when format is null,
// after a diagnostic already printed) and raise the exit status to 1.
void report_difference(const tar_stat *st, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// A data processor gets the next piece of member data, in place in the
// record buffer; false stops the comparison (the rest is still consumed).
using data_processor = bool (*)(std::size_t bytes, char *data);
bool process_rawdata(std::size_t bytes, char *data);
bool process_noop(std::size_t bytes, char *data);
// Feed the member's data (st->stat.st_size bytes) to the processor and mark
// it consumed.
void read_and_process(tar_stat *st, data_processor processor);

// stat or lstat by --dereference; a failure is reported (a missing file
// only as a warning) and counts as a difference.
bool get_stat_data(const char *file_name, struct stat *st);

bool sys_compare_uid(const struct stat *a, const struct stat *b);
bool sys_compare_gid(const struct stat *a, const struct stat *b);
bool sys_compare_links(const struct stat *a, const struct stat *b);

// 0 when two directory dumps (NUL-terminated entries, ending with an empty
// one) list the same entries: dumped or not, a file entry matches either
// letter; rename records end the walk.
int dumpdir_cmp(const char *a, std::size_t a_size, const char *b, std::size_t b_size);
