// The member line of listings and verbose output, the created-directory
// and volume-label lines, and the time-stamp formatter.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>

#include "src/core/tar.h"

// Column widths that only grow during a run.
extern int ugswidth;   // owner/group and size, initially 19
extern int datewidth;  // date, initially 16
extern bool volume_label_printed;

// The -t operation routine handed to read_and.
void list_archive();

// Print one member line; a negative ordinal stands for the current block.
void print_header(tar_stat *st, block *blk, off_t block_ordinal);
// The same, without printing a pending volume label first.
void simple_print_header(tar_stat *st, block *blk, off_t block_ordinal);
// "Creating directory:" line of extraction (verbosity 2 or more).
void print_for_mkdir(const char *dirname, std::size_t length, mode_t mode);
// The line of the current volume label.
void print_volume_label();

// Format a time stamp: "YYYY-MM-DD HH:MM", or with full set the seconds and
// the significant nanosecond digits. The result is overwritten by the next
// call.
const char *tartime(struct timespec t, bool full);

// Nine permission characters and a NUL.
void pax_decode_mode(mode_t mode, char *string);
// ".DIGITS" with trailing zeros removed, or "" when ns is 0; out needs 11 bytes.
void code_ns_fraction(int ns, char *out);
