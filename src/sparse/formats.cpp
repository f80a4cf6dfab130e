// The sparse header formats: 'S' members of the own formats (map in the
// header and in extension blocks), star's variant of them (read only), and
// the pax layouts 0.0, 0.1 and 1.0.
#include <cstring>
#include <string>

#include "lib/diag.h"
#include "util/quotearg.h"
#include "src/io/buffer.h"
#include "src/core/numbers.h"
#include "src/sparse/sparse.h"

namespace {

bool map_error(const tar_stat *st, sparse_map_status status) {
  const char *name = quotearg_colon(st->stored_name.c_str());
  switch (status) {
    case SPARSE_MAP_MALFORMED: error_msg(0, "%s: malformed sparse archive member", name); break;
    case SPARSE_MAP_OVERFLOW:
      error_msg(0, "%s: numeric overflow in sparse archive member", name);
      break;
    default: error_msg(0, "%s: invalid sparse archive member", name); break;
  }
  return false;
}

// A map that would write outside the file or take more data than the
// member holds is refused before anything is written.
bool check_map(const tar_sparse_file *file) {
  const tar_stat *st = file->stat_info;
  if (sparse_map_valid(st->sparse_map, st->stat.st_size, st->stored_size - file->dumped_size))
    return true;
  return map_error(st, SPARSE_MAP_INVALID);
}

// ---- 'S' members ----------------------------------------------------------

bool oldzyn_sparse_member_p(tar_sparse_file *file) {
  return file->header->header.typeflag == SPARSE_TYPE;
}

// The header's size is what the member stores; the real size has a field
// of its own.
bool fixup_sizes(tar_sparse_file *file, const char (&real_size)[12]) {
  tar_stat *st = file->stat_info;
  st->stored_size = st->stat.st_size;
  st->stat.st_size = off_from_header(real_size, sizeof real_size);
  return true;
}

bool oldzyn_fixup_header(tar_sparse_file *file) {
  return fixup_sizes(file, file->header->oldzyn_header.realsize);
}

bool star_fixup_header(tar_sparse_file *file) {
  return fixup_sizes(file, file->header->star_in_header.realsize);
}

// The entries of the header (when header_entries) and of the extension
// blocks that follow while extended. An unused entry ends the entries of
// its block, as other readers of the layout take it; every extension block
// the chain announces is consumed even after a refused entry, so the
// member's data is still found where its header says.
bool read_entry_blocks(tar_sparse_file *file, const sparse_entry *header_entries,
                       std::size_t count, bool extended) {
  tar_stat *st = file->stat_info;
  st->sparse_map.clear();
  sparse_map_status status = SPARSE_MAP_OK;
  if (header_entries)
    status = sparse_add_header_entries(header_entries, count, st->stat.st_size, &st->sparse_map);
  while (extended) {
    block *ext = find_next_block();
    if (!ext) {
      error_msg(0, "Unexpected EOF in archive");
      file->dumped_size = st->stored_size;  // nothing left to skip
      return false;
    }
    set_next_block_after(ext);
    status = sparse_add_ext_block(ext->sparse_header, st->stat.st_size, status, &st->sparse_map,
                                  &extended);
  }
  if (status == SPARSE_MAP_INVALID) return map_error(st, status);
  return check_map(file);
}

bool oldzyn_get_sparse_info(tar_sparse_file *file) {
  // The header's own fields are taken before further blocks are read,
  // which may replace the record that holds it.
  const oldzyn_header &h = file->header->oldzyn_header;
  sparse_entry entries[SPARSES_IN_OLDZYN_HEADER];
  std::memcpy(entries, h.sp, sizeof entries);
  return read_entry_blocks(file, entries, SPARSES_IN_OLDZYN_HEADER, h.isextended != 0);
}

bool star_get_sparse_info(tar_sparse_file *file) {
  const star_in_header &h = file->header->star_in_header;
  sparse_entry entries[SPARSES_IN_STAR_HEADER];
  std::memcpy(entries, h.sp, sizeof entries);
  // The old star layout has the map in the header; the newer one only in
  // extension blocks.
  if (h.prefix[0] == '\0' && h.sp[0].offset[10] != '\0')
    return read_entry_blocks(file, entries, SPARSES_IN_STAR_HEADER, h.isextended != 0);
  return read_entry_blocks(file, nullptr, 0, true);
}

// ---- pax -------------------------------------------------------------------

bool pax_sparse_member_p(tar_sparse_file *file) {
  const tar_stat *st = file->stat_info;
  return !st->sparse_map.empty() || st->sparse_version_major > 0 || st->sparse_records;
}

bool pax_decode_header(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  if (st->sparse_map_bad) return false;  // reported when the record was read
  if (st->sparse_version_major == 0) return check_map(file);

  st->sparse_map.clear();
  sparse_text_decoder d;
  for (;;) {
    // The map is part of the member's data and cannot reach beyond it.
    if (file->dumped_size >= st->stored_size) return map_error(st, SPARSE_MAP_MALFORMED);
    block *b = find_next_block();
    if (!b) {
      error_msg(0, "Unexpected EOF in archive");
      file->dumped_size = st->stored_size;
      return false;
    }
    set_next_block_after(b);
    file->dumped_size += static_cast<off_t>(BLOCKSIZE);
    std::size_t used;
    sparse_map_status status = sparse_text_decode(&d, b->buffer, BLOCKSIZE, &st->sparse_map, &used);
    if (status == SPARSE_MAP_OK) break;
    if (status != SPARSE_MAP_MORE) return map_error(st, status);
  }
  return check_map(file);
}

}  // namespace

const sparse_ops oldzyn_optab = {
    nullptr,  // init
    nullptr,  // done
    oldzyn_sparse_member_p,
    nullptr,  // dump_header: sparse_dump_file
    oldzyn_fixup_header,
    oldzyn_get_sparse_info,
    nullptr,  // scan_block
    sparse_dump_region,
    sparse_extract_region,
};

const sparse_ops star_optab = {
    nullptr,  // init
    nullptr,  // done
    oldzyn_sparse_member_p,
    nullptr,  // dump_header
    star_fixup_header,
    star_get_sparse_info,
    nullptr,  // scan_block
    nullptr,  // dump_region: star is never written
    sparse_extract_region,
};

const sparse_ops pax_optab = {
    nullptr,  // init
    nullptr,  // done
    pax_sparse_member_p,
    nullptr,  // dump_header: sparse_dump_file
    nullptr,  // fixup_header
    pax_decode_header,
    nullptr,  // scan_block
    sparse_dump_region,
    sparse_extract_region,
};
