// The sparse engine: the hole scan, the region loops of dumping,
// extracting, skipping and comparing, and the choice of the format's table.
#include "src/sparse/sparse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "src/core/options.h"
#include "src/io/buffer.h"

namespace {

// Large enough that an allocated region is read in few calls, small enough
// to stay in cache; allocated once for the run.
constexpr std::size_t SCAN_CHUNK = 128 * 1024;
const char zero_block[BLOCKSIZE] = {};
// Holes written to a descriptor that cannot seek are taken from here.
const char zero_chunk[64 * 1024] = {};

char *scan_buffer() {
  static std::unique_ptr<char[]> buf(new char[SCAN_CHUNK]);
  return buf.get();
}

off_t round_up_block(off_t n) {
  return (n + static_cast<off_t>(BLOCKSIZE) - 1) / static_cast<off_t>(BLOCKSIZE) *
         static_cast<off_t>(BLOCKSIZE);
}

const sparse_ops *sparse_select_optab(archive_format_t format) {
  switch (format) {
    case FORMAT_OLDZYN:
    case FORMAT_ZYN: return &oldzyn_optab;
    case FORMAT_POSIX: return &pax_optab;
    case FORMAT_STAR: return &star_optab;
    default: return nullptr;
  }
}

}  // namespace

bool tar_sparse_init(tar_sparse_file *file, archive_format_t format, tar_stat *st,
                     const block *header) {
  *file = tar_sparse_file{};
  file->optab = sparse_select_optab(format);
  if (!file->optab) return false;
  file->stat_info = st;
  file->header = header;
  return file->optab->init ? file->optab->init(file) : true;
}

bool tar_sparse_done(tar_sparse_file *file) {
  return file->optab->done ? file->optab->done(file) : true;
}

off_t sparse_bytes_left(const tar_sparse_file *file) {
  off_t left = file->stat_info->stored_size - file->dumped_size;
  return left > 0 ? left : 0;
}

namespace {

bool tar_sparse_scan(tar_sparse_file *file, sparse_scan_state state, const void *block) {
  return file->optab->scan_block ? file->optab->scan_block(file, state, block) : true;
}

bool tar_sparse_decode_header(tar_sparse_file *file) {
  return file->optab->decode_header ? file->optab->decode_header(file) : true;
}

// The region being gathered by the scan.
struct scan_region {
  bool open = false;
  sp_array entry;
};

void scan_close(tar_sparse_file *file, scan_region *r) {
  if (r->open) file->stat_info->sparse_map.push_back(r->entry);
  r->open = false;
}

// Classify the 512-byte pieces of len bytes read at offset.
void scan_pieces(tar_sparse_file *file, scan_region *r, const char *buf, std::size_t len,
                 off_t offset) {
  tar_stat *st = file->stat_info;
  for (std::size_t i = 0; i < len; i += BLOCKSIZE) {
    std::size_t n = len - i < BLOCKSIZE ? len - i : BLOCKSIZE;
    if (std::memcmp(buf + i, zero_block, n) == 0) {
      scan_close(file, r);
      tar_sparse_scan(file, scan_block, nullptr);
      continue;
    }
    if (!r->open) {
      r->open = true;
      r->entry = {offset + static_cast<off_t>(i), 0};
    }
    r->entry.numbytes += static_cast<off_t>(n);
    st->stored_size += static_cast<off_t>(n);
    tar_sparse_scan(file, scan_block, buf + i);
  }
}

// Read [start, end) piece by piece; false when the file ended (or failed)
// before end, *reached then says where.
bool scan_range(tar_sparse_file *file, scan_region *r, off_t start, off_t end,
                off_t *reached) {
  char *buf = scan_buffer();
  off_t pos = start;
  while (pos < end) {
    std::size_t want = end - pos < static_cast<off_t>(SCAN_CHUNK)
                           ? static_cast<std::size_t>(end - pos)
                           : SCAN_CHUNK;
    ssize_t n = full_pread(file->fd, buf, want, pos);
    if (n <= 0) {
      // The map ends here as at the end of the file; an error is said, so
      // that the data after it is not lost without a word.
      if (n < 0) read_diag_details(file->stat_info->stored_name.c_str(), pos, want);
      *reached = pos;
      return false;
    }
    scan_pieces(file, r, buf, static_cast<std::size_t>(n), pos);
    pos += n;
    if (static_cast<std::size_t>(n) < want) {
      *reached = pos;
      return false;
    }
  }
  *reached = pos;
  return true;
}

}  // namespace

// The map is that of reading the whole file in 512-byte pieces and taking
// the all-zero ones as holes; SEEK_DATA and SEEK_HOLE only spare reading
// the unallocated ranges, which are zeros by definition. Nothing beyond
// the size the header announces is scanned.
bool sparse_scan_file(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  const off_t size = st->stat.st_size;
  const off_t B = static_cast<off_t>(BLOCKSIZE);
  st->sparse_map.clear();
  st->stored_size = 0;
  tar_sparse_scan(file, scan_begin, nullptr);

  scan_region r;
  off_t pos = 0;
  off_t end = size;
  bool use_seek = true;
  while (pos < size) {
    off_t data = pos;
    off_t data_end = size;
    if (use_seek) {
      off_t d = lseek(file->fd, pos, SEEK_DATA);
      if (d < 0 && errno == ENXIO) {
        // A hole up to the end: the region before it ends here, so that
        // the map still closes with the (size, 0) entry.
        scan_close(file, &r);
        break;
      }
      off_t h = d < 0 ? -1 : lseek(file->fd, d, SEEK_HOLE);
      if (h < 0) {
        use_seek = false;  // not supported here: read everything
      } else {
        data = d - d % B;
        if (data < pos) data = pos;
        data_end = h < size ? (h + B - 1) / B * B : size;
        if (data_end > size) data_end = size;
      }
    }
    if (data > pos) scan_close(file, &r);
    off_t reached;
    if (!scan_range(file, &r, data, data_end, &reached)) {
      end = reached;
      break;
    }
    pos = data_end;
  }
  if (!r.open) r = {true, {end, 0}};
  scan_close(file, &r);
  return tar_sparse_scan(file, scan_end, nullptr);
}

namespace {

// Writing zeros up to offset, for output that cannot seek.
bool dump_zeros(tar_sparse_file *file, off_t offset) {
  if (offset < file->offset) {
    errno = EINVAL;
    return false;
  }
  while (file->offset < offset) {
    off_t left = offset - file->offset;
    std::size_t n = left < static_cast<off_t>(sizeof zero_chunk)
                        ? static_cast<std::size_t>(left)
                        : sizeof zero_chunk;
    std::size_t w = full_write(file->fd, zero_chunk, n);
    file->offset += static_cast<off_t>(w);
    if (w != n) return false;
  }
  return true;
}

bool position_output(tar_sparse_file *file, off_t offset) {
  if (file->seekable || dump_zeros(file, offset)) return true;
  // A --to-command command may stop reading whenever it likes.
  if (!to_command_option) seek_diag_details(file->stat_info->stored_name.c_str(), offset);
  return false;
}

// Whether each entry starts at or after the end of the one before it.
// Where one does not, the entry goes back in the file: the offset is
// given in *back.
bool map_in_order(const std::vector<sp_array> &map, off_t *back = nullptr) {
  off_t end = 0;
  for (const sp_array &e : map) {
    if (e.offset < end) {
      if (back) *back = e.offset;
      return false;
    }
    end = e.offset + e.numbytes;
  }
  return true;
}

// The archive ended inside the member: nothing of it is left to skip.
void archive_ended(tar_sparse_file *file) {
  error_msg(0, "Unexpected EOF in archive");
  file->dumped_size = file->stat_info->stored_size;
}

}  // namespace

// ---- Region operations shared by the tables ----------------------------------

bool sparse_dump_region(tar_sparse_file *file, std::size_t i) {
  tar_stat *st = file->stat_info;
  const sp_array entry = st->sparse_map[i];
  off_t offset = entry.offset;
  off_t left = entry.numbytes;
  while (left > 0) {
    mv_size_left(sparse_bytes_left(file));
    block *blk = find_next_block();
    std::size_t bufsize = available_space_after(blk);
    if (static_cast<off_t>(bufsize) > left) {
      bufsize = static_cast<std::size_t>(left);
      std::size_t tail = bufsize % BLOCKSIZE;
      if (tail) std::memset(block_bytes(blk) + bufsize, 0, BLOCKSIZE - tail);
    }
    ssize_t n = full_pread(file->fd, blk->buffer, bufsize, offset);
    if (n < 0) {
      read_diag_details(st->stored_name.c_str(), offset, bufsize);
      return false;
    }
    std::size_t got = static_cast<std::size_t>(n);
    if (got < bufsize) std::memset(block_bytes(blk) + got, 0, bufsize - got);
    set_next_block_after(blk + (bufsize - 1) / BLOCKSIZE);
    file->dumped_size += static_cast<off_t>(bufsize);
    if (got < bufsize) {
      // The file ends before the region the scan found: the member keeps
      // the size its header announced, the rest being zeros.
      file->missing = static_cast<off_t>(bufsize - got) + sparse_bytes_left(file);
      return false;
    }
    offset += n;
    left -= n;
  }
  return true;
}

bool sparse_extract_region(tar_sparse_file *file, std::size_t i) {
  tar_stat *st = file->stat_info;
  const sp_array entry = st->sparse_map[i];
  if (!position_output(file, entry.offset)) return false;
  off_t offset = entry.offset;
  off_t left = entry.numbytes;
  while (left > 0) {
    mv_size_left(sparse_bytes_left(file));
    block *blk = find_next_block();
    if (!blk) {
      archive_ended(file);
      return false;
    }
    std::size_t count = available_space_after(blk);
    if (static_cast<off_t>(count) > left) count = static_cast<std::size_t>(left);
    set_next_block_after(blk + (count - 1) / BLOCKSIZE);
    file->dumped_size += round_up_block(static_cast<off_t>(count));
    errno = 0;
    std::size_t written = file->seekable ? full_pwrite(file->fd, blk->buffer, count, offset)
                                         : full_write(file->fd, blk->buffer, count);
    if (!file->seekable) file->offset += static_cast<off_t>(written);
    if (written != count) {
      if (!to_command_option) write_error_details(st->stored_name.c_str(), written, count);
      return false;
    }
    offset += static_cast<off_t>(count);
    left -= static_cast<off_t>(count);
  }
  return true;
}

// ---- Entry points ------------------------------------------------------------

bool sparse_member_p(const block *header, archive_format_t format, tar_stat *st) {
  tar_sparse_file file;
  if (!tar_sparse_init(&file, format, st, header)) return false;
  return file.optab->sparse_member_p ? file.optab->sparse_member_p(&file) : false;
}

bool sparse_fixup_header(const block *header, archive_format_t format, tar_stat *st) {
  tar_sparse_file file;
  if (!tar_sparse_init(&file, format, st, header)) return false;
  return file.optab->fixup_header ? file.optab->fixup_header(&file) : true;
}

dump_status sparse_extract_begin(tar_sparse_file *file, tar_stat *st, off_t *size_left) {
  *size_left = st->stored_size;
  if (!tar_sparse_init(file, current_format, st, current_header))
    return DUMP_STATUS_NOT_IMPLEMENTED;
  bool rc = tar_sparse_decode_header(file);
  *size_left = sparse_bytes_left(file);
  return rc ? DUMP_STATUS_OK : DUMP_STATUS_SHORT;
}

dump_status sparse_extract_file(tar_sparse_file *file, int fd, off_t *size_left) {
  tar_stat *st = file->stat_info;
  file->fd = fd;
  // Standard output may be a file that earlier members went to: it is
  // written in sequence, never from its start.
  file->seekable = !to_stdout_option && lseek(fd, 0, SEEK_SET) == 0;
  file->offset = 0;

  // The regions are written in the order stored: one that overlaps an
  // earlier one is written over it. Output that cannot seek cannot go
  // back to such a region: it is refused before anything is written.
  bool rc = true;
  off_t back;
  if (!file->seekable && !map_in_order(st->sparse_map, &back)) {
    errno = ESPIPE;
    seek_diag_details(st->stored_name.c_str(), back);
    rc = false;
  }
  for (std::size_t i = 0; rc && i < st->sparse_map.size(); i++)
    rc = file->optab->extract_region ? file->optab->extract_region(file, i) : false;
  if (rc) {
    // The trailing hole: the file gets its full size without blocks, or
    // the zeros when it cannot seek. A member cut short never gets here,
    // so it does not look complete.
    if (!file->seekable) {
      rc = position_output(file, st->stat.st_size);
    } else {
      struct stat now;
      if (fstat(fd, &now) == 0 && now.st_size < st->stat.st_size &&
          ftruncate(fd, st->stat.st_size) != 0)
        truncate_warn(st->file_name.c_str());
    }
  }
  *size_left = sparse_bytes_left(file);
  bool done = tar_sparse_done(file);
  return done && rc ? DUMP_STATUS_OK : DUMP_STATUS_SHORT;
}

dump_status sparse_skip_file(tar_stat *st, off_t *size_left) {
  tar_sparse_file file;
  *size_left = st->stored_size;
  if (!tar_sparse_init(&file, current_format, st, current_header))
    return DUMP_STATUS_NOT_IMPLEMENTED;
  file.fd = -1;
  bool rc = tar_sparse_decode_header(&file);
  *size_left = sparse_bytes_left(&file);
  bool done = tar_sparse_done(&file);
  return done && rc ? DUMP_STATUS_OK : DUMP_STATUS_SHORT;
}

namespace {

bool check_sparse_region(tar_sparse_file *file, off_t beg, off_t end,
                         sparse_difference_fn report) {
  char *buf = scan_buffer();
  while (beg < end) {
    std::size_t want = end - beg < static_cast<off_t>(SCAN_CHUNK)
                           ? static_cast<std::size_t>(end - beg)
                           : SCAN_CHUNK;
    ssize_t n = full_pread(file->fd, buf, want, beg);
    if (n < 0) {
      read_diag_details(file->stat_info->stored_name.c_str(), beg, want);
      return false;
    }
    if (n == 0) {
      report(file->stat_info, "Size differs");
      return false;
    }
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(BLOCKSIZE)) {
      std::size_t len = n - i < static_cast<ssize_t>(BLOCKSIZE) ? static_cast<std::size_t>(n - i)
                                                                : BLOCKSIZE;
      if (std::memcmp(buf + i, zero_block, len) != 0) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "File fragment at %jd is not a hole",
                      static_cast<std::intmax_t>(beg + i));
        report(file->stat_info, msg);
        return false;
      }
    }
    beg += n;
  }
  return true;
}

// A range of the file that one map entry gives its final bytes.
struct sparse_piece {
  off_t start, end;
};

// Compare the archived data of entry i with the file over the pieces
// vis[0, nvis) (sorted, disjoint, within the entry): the parts of the
// entry that no later entry writes over. All of the entry's data is read
// from the archive whatever is compared.
bool check_data_region(tar_sparse_file *file, std::size_t i, const sparse_piece *vis,
                       std::size_t nvis, sparse_difference_fn report) {
  const sp_array entry = file->stat_info->sparse_map[i];
  const char *name = file->stat_info->stored_name.c_str();
  char *buf = scan_buffer();
  const sparse_piece *vis_end = vis + nvis;
  off_t offset = entry.offset;
  off_t left = entry.numbytes;
  mv_size_left(sparse_bytes_left(file));
  while (left > 0) {
    block *blk = find_next_block();
    if (!blk) {
      archive_ended(file);
      return false;
    }
    std::size_t count = available_space_after(blk);
    if (count > SCAN_CHUNK) count = SCAN_CHUNK;
    if (static_cast<off_t>(count) > left) count = static_cast<std::size_t>(left);
    set_next_block_after(blk + (count - 1) / BLOCKSIZE);
    file->dumped_size += round_up_block(static_cast<off_t>(count));
    mv_size_left(sparse_bytes_left(file));
    const off_t chunk_end = offset + static_cast<off_t>(count);
    while (vis < vis_end && vis->end <= offset) vis++;
    for (const sparse_piece *p = vis; p < vis_end && p->start < chunk_end; p++) {
      off_t from = p->start > offset ? p->start : offset;
      off_t to = p->end < chunk_end ? p->end : chunk_end;
      std::size_t len = static_cast<std::size_t>(to - from);
      ssize_t n = full_pread(file->fd, buf, len, from);
      if (n < 0) {
        read_diag_details(name, from, len);
        return false;
      }
      if (static_cast<std::size_t>(n) != len ||
          std::memcmp(buf, block_bytes(blk) + (from - offset), len) != 0) {
        report(file->stat_info, "Contents differ");
        return false;
      }
    }
    offset = chunk_end;
    left -= static_cast<off_t>(count);
  }
  return true;
}

// The map as scans write it: each hole checked before the region after it.
bool diff_in_order(tar_sparse_file *file, sparse_difference_fn report) {
  const std::vector<sp_array> &map = file->stat_info->sparse_map;
  off_t position = 0;
  for (std::size_t i = 0; i < map.size(); i++) {
    const sparse_piece whole = {map[i].offset, map[i].offset + map[i].numbytes};
    if (!check_sparse_region(file, position, map[i].offset, report) ||
        !check_data_region(file, i, &whole, 1, report))
      return false;
    position = whole.end;
  }
  return true;
}

// A map out of order or with overlaps is restored in the order stored, a
// later entry over an earlier one. Going backwards through the map gives
// each entry the parts of it that no later entry covers (every covered
// range is merged into the next entry that reaches it, so the pieces
// number at most twice the entries); the holes are what no entry covers.
bool diff_any_order(tar_sparse_file *file, sparse_difference_fn report) {
  const std::vector<sp_array> &map = file->stat_info->sparse_map;
  std::map<off_t, off_t> covered;  // start -> end, disjoint
  std::vector<std::pair<std::size_t, sparse_piece>> pieces;
  for (std::size_t i = map.size(); i-- > 0;) {
    const off_t a = map[i].offset;
    const off_t b = a + map[i].numbytes;
    if (a == b) continue;
    auto it = covered.upper_bound(a);
    if (it != covered.begin() && std::prev(it)->second > a) --it;
    off_t pos = a, merged_start = a, merged_end = b;
    while (it != covered.end() && it->first < b) {
      if (it->first > pos) pieces.push_back({i, {pos, it->first}});
      if (it->second > pos) pos = it->second;
      if (it->first < merged_start) merged_start = it->first;
      if (it->second > merged_end) merged_end = it->second;
      it = covered.erase(it);
    }
    if (pos < b) pieces.push_back({i, {pos, b}});
    covered[merged_start] = merged_end;
  }
  off_t position = 0;
  for (const auto &range : covered) {
    if (!check_sparse_region(file, position, range.first, report)) return false;
    if (range.second > position) position = range.second;
  }
  std::sort(pieces.begin(), pieces.end(), [](const auto &x, const auto &y) {
    return x.first != y.first ? x.first < y.first : x.second.start < y.second.start;
  });
  std::vector<sparse_piece> vis;
  std::size_t next = 0;
  for (std::size_t i = 0; i < map.size(); i++) {
    vis.clear();
    for (; next < pieces.size() && pieces[next].first == i; next++)
      vis.push_back(pieces[next].second);
    if (!check_data_region(file, i, vis.data(), vis.size(), report)) return false;
  }
  return true;
}

}  // namespace

bool sparse_diff_file(int fd, tar_stat *st, sparse_difference_fn report, off_t *size_left) {
  tar_sparse_file file;
  *size_left = 0;
  if (!tar_sparse_init(&file, current_format, st, current_header)) return true;
  file.fd = fd;
  file.seekable = true;
  bool rc = tar_sparse_decode_header(&file);
  mv_begin(st);
  if (rc)
    rc = map_in_order(st->sparse_map) ? diff_in_order(&file, report)
                                      : diff_any_order(&file, report);
  *size_left = sparse_bytes_left(&file);
  mv_end();
  tar_sparse_done(&file);
  return rc;
}
