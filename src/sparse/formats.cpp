// The sparse header formats: 'S' members of the own formats (map in the
// header and in extension blocks), star's variant of them (read only), and
// the pax layouts 0.0, 0.1 and 1.0.
#include <cstring>
#include <string>

#include "lib/diag.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/pax/xheader.h"
#include "src/read/numbers.h"
#include "src/sparse/sparse.h"
#include "src/write/create.h"

namespace {

const char SPARSE_NAME_TEMPLATE[] = "%d/ZYNSparseFile.%p/%f";

bool map_error(const tar_stat *st, sparse_map_status status) {
  const char *name = st->stored_name.c_str();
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

bool oldzyn_fixup_header(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  st->stored_size = st->stat.st_size;
  st->stat.st_size = off_from_header(file->header->oldzyn_header.realsize,
                                     sizeof file->header->oldzyn_header.realsize);
  return true;
}

bool star_fixup_header(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  st->stored_size = st->stat.st_size;
  st->stat.st_size = off_from_header(file->header->star_in_header.realsize,
                                     sizeof file->header->star_in_header.realsize);
  return true;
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
    if (status != SPARSE_MAP_INVALID)
      status = sparse_add_header_entries(ext->sparse_header.sp, SPARSES_IN_SPARSE_HEADER,
                                         st->stat.st_size, &st->sparse_map);
    extended = ext->sparse_header.isextended != 0;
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

void store_entry(sparse_entry *e, const sp_array &a) {
  off_to_chars(a.offset, e->offset, sizeof e->offset);
  size_to_chars(static_cast<std::size_t>(a.numbytes), e->numbytes, sizeof e->numbytes);
}

bool oldzyn_dump_header(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  off_t block_ordinal = current_block_ordinal();
  block *header = start_header(st);
  if (!header) return false;
  header->header.typeflag = SPARSE_TYPE;
  if (!off_to_chars(st->stat.st_size, header->oldzyn_header.realsize,
                    sizeof header->oldzyn_header.realsize) ||
      !off_to_chars(st->stored_size, header->header.size, sizeof header->header.size))
    return false;
  const std::vector<sp_array> &map = st->sparse_map;
  std::size_t i = 0;
  for (; i < map.size() && i < SPARSES_IN_OLDZYN_HEADER; i++)
    store_entry(&header->oldzyn_header.sp[i], map[i]);
  header->oldzyn_header.isextended = i < map.size();
  finish_header(st, header, block_ordinal);

  while (i < map.size()) {
    block *ext = find_next_block();
    std::memset(ext->buffer, 0, BLOCKSIZE);
    for (int j = 0; j < SPARSES_IN_SPARSE_HEADER && i < map.size(); j++, i++)
      store_entry(&ext->sparse_header.sp[j], map[i]);
    ext->sparse_header.isextended = i < map.size();
    set_next_block_after(ext);
  }
  return true;
}

// ---- pax -------------------------------------------------------------------

bool pax_sparse_member_p(tar_sparse_file *file) {
  const tar_stat *st = file->stat_info;
  return !st->sparse_map.empty() || st->sparse_version_major > 0 || st->sparse_records;
}

// The header of a pax sparse member holds the stored size; a stored size
// too large for the field goes to a "size" record, which then says what it
// says for every other member: the length of the data in the archive.
block *start_pax_sparse_header(tar_stat *st) {
  off_t real_size = st->stat.st_size;
  st->stat.st_size = st->stored_size;
  block *header = start_header(st);
  st->stat.st_size = real_size;
  return header;
}

bool pax_dump_header_0(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  off_t block_ordinal = current_block_ordinal();
  xheader_store("ZYN.sparse.size", st, nullptr);
  xheader_store("ZYN.sparse.numblocks", st, nullptr);
  std::string actual_name;
  bool renamed = false;
  if (xheader_keyword_deleted_p("ZYN.sparse.map") || tar_sparse_minor == 0) {
    for (std::size_t i = 0; i < st->sparse_map.size(); i++) {
      xheader_store("ZYN.sparse.offset", st, &i);
      xheader_store("ZYN.sparse.numbytes", st, &i);
    }
  } else {
    xheader_store("ZYN.sparse.name", st, nullptr);
    actual_name = st->file_name;
    st->file_name = xheader_format_name(st, SPARSE_NAME_TEMPLATE, 0);
    renamed = true;
    xheader_string_begin(&st->ext_header);
    char buf[48];
    for (std::size_t i = 0; i < st->sparse_map.size(); i++) {
      std::snprintf(buf, sizeof buf, "%s%jd,%jd", i ? "," : "",
                    static_cast<std::intmax_t>(st->sparse_map[i].offset),
                    static_cast<std::intmax_t>(st->sparse_map[i].numbytes));
      xheader_string_add(&st->ext_header, buf);
    }
    if (!xheader_string_end(&st->ext_header, "ZYN.sparse.map")) {
      st->file_name = std::move(actual_name);
      return false;
    }
  }
  block *header = start_pax_sparse_header(st);
  if (header) finish_header(st, header, block_ordinal);
  if (renamed) st->file_name = std::move(actual_name);
  return header != nullptr;
}

bool pax_dump_header_1(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  off_t block_ordinal = current_block_ordinal();
  std::string text = sparse_text_encode(st->sparse_map);
  st->stored_size += static_cast<off_t>(text.size());
  file->dumped_size += static_cast<off_t>(text.size());

  xheader_store("ZYN.sparse.major", st, nullptr);
  xheader_store("ZYN.sparse.minor", st, nullptr);
  xheader_store("ZYN.sparse.name", st, nullptr);
  xheader_store("ZYN.sparse.realsize", st, nullptr);
  std::string actual_name = st->file_name;
  st->file_name = xheader_format_name(st, SPARSE_NAME_TEMPLATE, 0);
  block *header = start_pax_sparse_header(st);
  if (header) finish_header(st, header, block_ordinal);
  st->file_name = std::move(actual_name);
  if (!header) return false;

  for (std::size_t done = 0; done < text.size(); done += BLOCKSIZE) {
    block *b = find_next_block();
    std::memcpy(b->buffer, text.data() + done, BLOCKSIZE);
    set_next_block_after(b);
  }
  return true;
}

bool pax_dump_header(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  st->sparse_version_major = tar_sparse_major;
  st->sparse_version_minor = tar_sparse_minor;
  return st->sparse_version_major ? pax_dump_header_1(file) : pax_dump_header_0(file);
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
    oldzyn_dump_header,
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
    pax_dump_header,
    nullptr,  // fixup_header
    pax_decode_header,
    nullptr,  // scan_block
    sparse_dump_region,
    sparse_extract_region,
};
