// Archive writing: the header writer (every format's way of storing names,
// links and numbers that do not fit), file dumping with directory walks,
// the hard-link table and the exclusion tags.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "src/core/tar.h"

// ---------------------------------------------------------------------------
// Header writer.
//
// The protocol every member follows: remember current_block_ordinal(), call
// start_header, adjust the returned (still uncommitted) block, call
// finish_header, then write the data blocks.

// Write whatever precedes the header (long-name member, pax records), take
// the header block and fill it from st. Null when the member cannot be
// stored: the message is given and the exit status set.
block *start_header(tar_stat *st);

// Listing line under -v, the pending extended header, checksum and commit.
// block_ordinal is shown by --block-number (-1: no listing position).
void finish_header(tar_stat *st, block *header, off_t block_ordinal);

// Checksum and commit only (extended-header members).
void simple_finish_header(block *header);

// A zeroed block with the fixed fields of an auxiliary member; the caller
// sets the type flag.
block *start_private_header(const char *name, std::size_t size, time_t t);

// Emit st's pending extended header ('x', or 'g' when global) in place of
// header and return the block that now holds the saved header.
block *write_extended(bool global, tar_stat *st, block *header);
// Write an extended-header member of type 'x' or 'g' holding xhdr's text,
// then release xhdr.
void xheader_write(char type, const char *name, time_t t, xheader *xhdr);
// The global header at the start of an archive (volume records already
// stored in xhdr, plus the "=" overrides), when there is anything to say.
void xheader_write_global(xheader *xhdr);

// Store st->link_name when it is longer than the link name field; false when
// the format cannot (the member must then not be stored).
bool write_long_link(tar_stat *st);

// One long-name member ('L' or 'K') holding name and its NUL.
void write_zyn_long_link(tar_stat *st, const char *name, char type);

// End-of-archive marker: two zero blocks at least, zero to the record end.
void write_eot();

// Zero blocks standing in for size_left bytes of data that were not read.
void pad_archive(off_t size_left);

// Longest name or link that fits the header field in the format in use.
std::size_t name_field_size();

// ---------------------------------------------------------------------------
// File dumping.

// dump_status: src/core/tar.h (the sparse engine answers with it too).

// The create operation (-c).
void create_archive();
// Close the archive just written, then run the deferred removals (or drop
// them when closing failed). Create, append and update end with it.
void finish_writing_archive();

// Dump one file or tree. top_level: the name came from the user; parent
// device: st_dev of the directory being walked (0 at top level).
void dump_file(const char *name, bool top_level, dev_t parent_device);

// The global extended header of a posix archive, when --pax-option gave
// global keywords (nothing otherwise).
void write_global_extended_header();
// Its records so far (a pax volume label is stored here by open_archive).
extern xheader global_xheader;

// Store a regular file that looks sparse as a sparse member: the header
// and map in the archive format's layout, then the data regions.
// NOT_IMPLEMENTED when the format has no sparse layout.
dump_status sparse_dump_file(int fd, tar_stat *st);

// Copy a regular file's data (fd -1: the archive is the null device and the
// data need not be read) after its header.
dump_status dump_regular_file(int fd, tar_stat *st);

// "File shrank" warning for name, missing bytes short of its announced
// size (the member is padded with zeros); the exit status becomes 1.
void file_shrank_warning(const char *name, std::uintmax_t missing);

// Make name end in exactly one slash ("/" for a name of slashes only).
void ensure_slash(std::string *name);

// Whether the file's contents must be read.
bool file_dumpable_p(const struct stat *st);

// Warning for a file of a type that cannot be stored.
void unknown_file_error(const char *name);

// ---------------------------------------------------------------------------
// Hard links.

// Register a file just stored (regular file or symlink) with several links.
void file_count_links(tar_stat *st);
// True when st was stored as a hard link to an earlier member (or refused).
bool dump_hard_link(tar_stat *st);
// Report every file whose links were not all stored (-l).
void check_links();

// ---------------------------------------------------------------------------
// Exclusion tags.

enum exclusion_tag_type {
  EXCLUSION_TAG_NONE = 0,
  EXCLUSION_TAG_CONTENTS = 1,  // keep the directory and the tag file only
  EXCLUSION_TAG_UNDER = 2,     // keep the directory member only
  EXCLUSION_TAG_ALL = 3,       // keep nothing of the directory
};

using exclusion_tag_predicate = bool (*)(const char *path);

// Add a tag; the one added last is tested first.
void add_exclusion_tag(const char *name, exclusion_tag_type type,
                       exclusion_tag_predicate predicate);
// The kind of the first tag present in dirname (tag_file_name receives its
// name), or EXCLUSION_TAG_NONE.
exclusion_tag_type check_exclusion_tags(const char *dirname, const char **tag_file_name);
// Whether path carries the cache directory signature.
bool cachedir_file_p(const char *path);
// "%s: contains a cache directory tag %s; %s" under -v.
void exclusion_tag_warning(const char *dirname, const char *tagname, const char *message);

// ---------------------------------------------------------------------------
// Deferred removal (--remove-files).

// Queue a file whose member is complete; it is removed once the archive
// has written a further record.
void queue_deferred_unlink(const char *name, bool is_dir);
// After the archive is closed: remove everything still queued, each
// directory after its contents. Create, append and update call it.
void finish_deferred_unlinks();
// The archive write failed: remove nothing more.
void discard_deferred_unlinks();
