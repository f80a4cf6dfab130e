// Writing sparse members: the hole scan of the sparse engine, then the
// header and map in the archive format's layout ('S' members with
// extension blocks, or the pax layouts 0.0, 0.1 and 1.0), then the data
// regions.
#include <cstring>
#include <string>

#include "lib/diag.h"
#include "src/core/numbers.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/pax/xheader.h"
#include "src/sparse/sparse.h"
#include "src/write/create.h"

namespace {

// Writes one sparse file as an archive member. The entry point scans the descriptor first, because
// the header needs the finished map and stored size; it then picks a header writer from the
// engine's method table, dumps the regions in map order and pads whatever is still owed. The
// header writers work on the shared tar_stat, and the pax ones lend its name or size fields
// different values while the header is built, then put the real ones back. Each notes the block
// ordinal before it writes anything and hands it to finish_header.
const char SPARSE_NAME_TEMPLATE[] = "%d/ZYNSparseFile.%p/%f";

void store_entry(sparse_entry *e, const sp_array &a) {
  off_to_chars(a.offset, e->offset, sizeof e->offset);
  size_to_chars(static_cast<std::size_t>(a.numbytes), e->numbytes, sizeof e->numbytes);
}

// The index i runs on from the header's own slots into the extension blocks, so map order is kept
// across them. A map that exactly fills the header leaves isextended at 0 and writes no extension
// block.
bool oldzyn_dump_header(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  off_t block_ordinal = current_block_ordinal();
  block *header = start_header(st);
  if (!header) return false;
  header->header.typeflag = SPARSE_TYPE;
  // realsize takes the file's full length, holes included, while the ordinary size field takes the
  // stored size. If either doesn't fit its field, the member fails before finish_header.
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
    // The last extension block may be only partly filled; clearing it keeps stale buffer bytes out
    // of the unused slots.
    std::memset(ext->buffer, 0, BLOCKSIZE);
    for (int j = 0; j < SPARSES_IN_SPARSE_HEADER && i < map.size(); j++, i++)
      store_entry(&ext->sparse_header.sp[j], map[i]);
    ext->sparse_header.isextended = i < map.size();
    set_next_block_after(ext);
  }
  return true;
}

// The header of a pax sparse member holds the stored size; a stored size
// too large for the field goes to a "size" record, which then says what it
// says for every other member: the length of the data in the archive.
block *start_pax_sparse_header(tar_stat *st) {
  off_t real_size = st->stat.st_size;
  st->stat.st_size = st->stored_size;
  block *header = start_header(st);
  // Restored even when no header came back, since st must keep describing the real file.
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
  // Minor version 0, or a deleted map keyword, gives one offset and one numbytes record per
  // region; otherwise the whole map goes into a single record.
  if (xheader_keyword_deleted_p("ZYN.sparse.map") || tar_sparse_minor == 0) {
    for (std::size_t i = 0; i < st->sparse_map.size(); i++) {
      xheader_store("ZYN.sparse.offset", st, &i);
      xheader_store("ZYN.sparse.numbytes", st, &i);
    }
  } else {
    // Stored while st still carries the real name, which is replaced just below.
    xheader_store("ZYN.sparse.name", st, nullptr);
    actual_name = st->file_name;
    st->file_name = xheader_format_name(st, SPARSE_NAME_TEMPLATE, 0);
    renamed = true;
    xheader_string_begin(&st->ext_header);
    char buf[48];
    for (std::size_t i = 0; i < st->sparse_map.size(); i++) {
      // Regions (0, 512) and (4096, 512) become "0,512,4096,512". Two signed 64-bit numbers, two
      // commas and the terminator need at most 43 bytes.
      std::snprintf(buf, sizeof buf, "%s%jd,%jd", i ? "," : "",
                    static_cast<std::intmax_t>(st->sparse_map[i].offset),
                    static_cast<std::intmax_t>(st->sparse_map[i].numbytes));
      xheader_string_add(&st->ext_header, buf);
    }
    if (!xheader_string_end(&st->ext_header, "ZYN.sparse.map")) {
      // This early return bypasses the restore at the end, so the name is put back here.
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
  // The map travels as text ahead of the data, so it must be counted before the header records the
  // size. Raising both totals equally leaves their difference, the data still to come, unchanged.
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

  // Each pass copies a full BLOCKSIZE, so the encoded text must be a whole number of blocks long.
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

}  // namespace

dump_status sparse_dump_file(int fd, tar_stat *st) {
  tar_sparse_file file;
  if (!tar_sparse_init(&file, archive_format, st, nullptr)) return DUMP_STATUS_NOT_IMPLEMENTED;
  file.fd = fd;
  file.seekable = true;
  bool (*dump_header)(tar_sparse_file *) =
      file.optab == &pax_optab ? pax_dump_header : oldzyn_dump_header;

  bool rc = sparse_scan_file(&file);
  if (rc && file.optab->dump_region) {
    // A header that could not be written leaves nothing to complete.
    if (!dump_header(&file)) {
      tar_sparse_done(&file);
      return DUMP_STATUS_FAIL;
    }
    mv_begin(st);
    // Stops at the first region that fails; the padding below then fills out the member.
    for (std::size_t i = 0; rc && i < st->sparse_map.size(); i++)
      rc = file.optab->dump_region(&file, i);
  }
  if (file.missing > 0)
    file_shrank_warning(st->stored_name.c_str(), static_cast<std::uintmax_t>(file.missing));
  // The member always has the length its header announces.
  pad_archive(sparse_bytes_left(&file));
  bool done = tar_sparse_done(&file);
  return done && rc ? DUMP_STATUS_OK : DUMP_STATUS_SHORT;
}
