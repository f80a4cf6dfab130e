// Sparse files: finding the data regions of a file, storing only them with
// a map of (offset, size) pairs in one of the sparse header formats, and
// restoring the holes on extraction. The format-independent engine calls
// the format through a table of operations; the map codecs at the end work
// on plain buffers so that they can be tested and fuzzed on their own.
//
// This layer sits below the header writer and the member loop: writing a
// sparse member's header (sparse_dump_file, src/write/sparse_dump.cpp) and
// skipping the data left after a map are done by the callers above.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/core/tar.h"

// ---------------------------------------------------------------------------
// The engine.

struct tar_sparse_file;

enum sparse_scan_state {
  scan_begin,
  scan_block,
  scan_end,
};

// One table per family of formats; an empty slot has the default result
// noted beside it.
struct sparse_ops {
  bool (*init)(tar_sparse_file *);               // true
  bool (*done)(tar_sparse_file *);               // true
  bool (*sparse_member_p)(tar_sparse_file *);    // false
  // Writing the header needs the header writer above this layer: the slot
  // stays empty here and sparse_dump_file supplies it.
  bool (*dump_header)(tar_sparse_file *);        // false
  bool (*fixup_header)(tar_sparse_file *);       // true
  bool (*decode_header)(tar_sparse_file *);      // true
  bool (*scan_block)(tar_sparse_file *, sparse_scan_state, const void *);  // true
  bool (*dump_region)(tar_sparse_file *, std::size_t);     // false: cannot dump
  bool (*extract_region)(tar_sparse_file *, std::size_t);  // false
};

struct tar_sparse_file {
  int fd = -1;              // the file, or -1 when skipping
  bool seekable = false;    // holes are made by seeking, not by writing zeros
  off_t offset = 0;         // non-seekable output: the offset written up to
  off_t dumped_size = 0;    // member data moved through the archive so far
  off_t missing = 0;        // dump: bytes the file was short of its map
  tar_stat *stat_info = nullptr;
  const block *header = nullptr;  // the member's header block, when reading
  const sparse_ops *optab = nullptr;
};

// The region copies the tables share: one map entry from the file into the
// archive, and from the archive into the file.
bool sparse_dump_region(tar_sparse_file *file, std::size_t i);
bool sparse_extract_region(tar_sparse_file *file, std::size_t i);

extern const sparse_ops oldzyn_optab;
extern const sparse_ops star_optab;
extern const sparse_ops pax_optab;

// Zero the state and select the table for format (the archive's when
// writing, the member's when reading); false when no table serves it.
bool tar_sparse_init(tar_sparse_file *file, archive_format_t format, tar_stat *st,
                     const block *header);
bool tar_sparse_done(tar_sparse_file *file);
// The member's data bytes not moved yet (never negative).
off_t sparse_bytes_left(const tar_sparse_file *file);
// Find the data regions of the file open on file->fd, up to its st_size:
// fills sparse_map and stored_size.
bool sparse_scan_file(tar_sparse_file *file);

// Whether the member just read (header in header, records applied to st,
// its format in format) is sparse.
bool sparse_member_p(const block *header, archive_format_t format, tar_stat *st);
// Sizes after the header was decoded: st_size becomes the real size,
// stored_size what the member occupies in the archive.
bool sparse_fixup_header(const block *header, archive_format_t format, tar_stat *st);

// Extraction in two steps, so that a member whose map is refused creates
// nothing. First read and check the current member's map into file (the
// header block must have been consumed already): DUMP_STATUS_OK, or
// DUMP_STATUS_SHORT when the map was refused (reported), or
// DUMP_STATUS_NOT_IMPLEMENTED; *size_left receives the member's data bytes
// not consumed, for the caller to skip when it goes no further.
dump_status sparse_extract_begin(tar_sparse_file *file, tar_stat *st, off_t *size_left);
// Then, after a successful begin, write the regions into fd (open for
// writing, empty), restoring the holes; *size_left as above.
dump_status sparse_extract_file(tar_sparse_file *file, int fd, off_t *size_left);

// Consume the current member's map; *size_left receives the data bytes
// after it, for the caller to skip.
dump_status sparse_skip_file(tar_stat *st, off_t *size_left);

// Compare the current member with the file open on fd, walking its map:
// each hole must read as zeros, each region must equal the file.
// Differences are handed to report with a message (the caller adds the
// name); true when they are the same. *size_left receives the member's
// data bytes not consumed, for the caller to skip.
using sparse_difference_fn = void (*)(tar_stat *st, const char *message);
bool sparse_diff_file(int fd, tar_stat *st, sparse_difference_fn report, off_t *size_left);

// ---------------------------------------------------------------------------
// Map codecs over buffers.

enum sparse_map_status {
  SPARSE_MAP_OK = 0,
  SPARSE_MAP_MORE = 1,       // the text continues in the next block
  SPARSE_MAP_END = 2,        // an unused entry ended the map
  SPARSE_MAP_INVALID = 3,    // "invalid sparse archive member"
  SPARSE_MAP_MALFORMED = 4,  // "malformed sparse archive member"
  SPARSE_MAP_OVERFLOW = 5,   // "numeric overflow in sparse archive member"
};

// Add the header entries e[0..n) of an 'S' member (real_size: the file's
// real size) to *map. SPARSE_MAP_END when an unused entry ended the map,
// SPARSE_MAP_INVALID when an entry was refused, else SPARSE_MAP_OK.
sparse_map_status sparse_add_header_entries(const sparse_entry *e, std::size_t n,
                                            off_t real_size, std::vector<sp_array> *map);

// Add the entries of one extension block of an 'S' member, given the
// status so far (a refused entry stops the adding, not the walk); *more
// tells whether another extension block follows.
sparse_map_status sparse_add_ext_block(const sparse_ext_header &ext, off_t real_size,
                                       sparse_map_status status, std::vector<sp_array> *map,
                                       bool *more);

// The text map at the start of a 1.0 member's data: the entry count, then
// each entry's offset and size, one decimal number a line.
struct sparse_text_decoder {
  std::uintmax_t count = 0;   // entries announced
  int field = 0;              // 0: count, 1: offset, 2: size
  char line[21] = {};
  std::size_t length = 0;
  off_t pending_offset = 0;
};
// Decode n bytes at p into *map. SPARSE_MAP_OK once the map is complete
// (*used: the bytes taken), SPARSE_MAP_MORE when all n bytes were taken and
// more are needed, or the error. Entries are added only as their text is
// read, so a huge count costs nothing until its entries are present.
sparse_map_status sparse_text_decode(sparse_text_decoder *d, const char *p, std::size_t n,
                                     std::vector<sp_array> *map, std::size_t *used);

// Whether a decoded map can be restored: every region within real_size
// (in any order, overlapping or not), and the regions, each
// padded to whole blocks, within the data_size bytes (rounded up to whole
// blocks) that the archive holds for them.
bool sparse_map_valid(const std::vector<sp_array> &map, off_t real_size, off_t data_size);

// The 1.0 map text of map, padded with zeros to whole blocks.
std::string sparse_text_encode(const std::vector<sp_array> &map);
