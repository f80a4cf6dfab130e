// The sparse map codecs that need no archive: header entries of 'S'
// members, the text map of the 1.0 layout, and the checks every decoded map
// must pass before any of it is written to a file.
#include <cstring>

#include "src/core/numbers.h"
#include "src/sparse/sparse.h"

namespace {

constexpr std::uintmax_t MAX_COUNT = UINTMAX_MAX;
constexpr std::uintmax_t MAX_OFFSET = INT64_MAX;
constexpr std::uintmax_t MAX_NUMBYTES = UINTMAX_MAX;

// Digits only, nothing after them, at most max.
bool decimal_value(const char *s, std::size_t len, std::uintmax_t max, std::uintmax_t *out) {
  if (len == 0) return false;
  std::uintmax_t v = 0;
  for (std::size_t i = 0; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned d = static_cast<unsigned>(s[i] - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

void append_decimal(std::string *out, std::uintmax_t v) {
  char buf[24];
  char *p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out->append(p, static_cast<std::size_t>(buf + sizeof buf - p));
  out->push_back('\n');
}

}  // namespace

sparse_map_status sparse_add_header_entries(const sparse_entry *e, std::size_t n,
                                            off_t real_size, std::vector<sp_array> *map) {
  for (std::size_t i = 0; i < n; i++) {
    if (e[i].numbytes[0] == '\0') return SPARSE_MAP_END;
    off_t offset = off_from_header(e[i].offset, sizeof e[i].offset);
    std::uintmax_t numbytes = size_from_header(e[i].numbytes, sizeof e[i].numbytes);
    // Undecodable fields come back as -1 and all bits set: both are
    // refused here with the offset and size checks.
    if (offset < 0 || numbytes > static_cast<std::uintmax_t>(INT64_MAX) || real_size < 0 ||
        static_cast<std::uintmax_t>(offset) > static_cast<std::uintmax_t>(real_size) ||
        numbytes > static_cast<std::uintmax_t>(real_size - offset))
      return SPARSE_MAP_INVALID;
    map->push_back({offset, static_cast<off_t>(numbytes)});
  }
  return SPARSE_MAP_OK;
}

sparse_map_status sparse_add_ext_block(const sparse_ext_header &ext, off_t real_size,
                                       sparse_map_status status, std::vector<sp_array> *map,
                                       bool *more) {
  // After a refused entry the blocks are only consumed, so that the
  // member's data is still found where its header says.
  if (status != SPARSE_MAP_INVALID)
    status = sparse_add_header_entries(ext.sp, SPARSES_IN_SPARSE_HEADER, real_size, map);
  *more = ext.isextended != 0;
  return status;
}

sparse_map_status sparse_text_decode(sparse_text_decoder *d, const char *p, std::size_t n,
                                     std::vector<sp_array> *map, std::size_t *used) {
  std::size_t i = 0;
  // The count comes first; with no entries the map is complete at once.
  auto complete = [&]() { return d->field > 0 && map->size() >= d->count; };
  while (i < n) {
    char c = p[i++];
    if (c != '\n') {
      d->line[d->length++] = c;
      // A line of twenty characters is longer than any number it may hold.
      if (d->length >= 20) return SPARSE_MAP_OVERFLOW;
      continue;
    }
    std::uintmax_t v;
    std::uintmax_t max = d->field == 0 ? MAX_COUNT : d->field == 1 ? MAX_OFFSET : MAX_NUMBYTES;
    if (!decimal_value(d->line, d->length, max, &v)) return SPARSE_MAP_MALFORMED;
    d->length = 0;
    if (d->field == 0) {
      d->count = v;
      d->field = 1;
    } else if (d->field == 1) {
      d->pending_offset = static_cast<off_t>(v);
      d->field = 2;
    } else {
      if (v > static_cast<std::uintmax_t>(INT64_MAX)) return SPARSE_MAP_INVALID;
      map->push_back({d->pending_offset, static_cast<off_t>(v)});
      d->field = 1;
    }
    if (complete()) {
      *used = i;
      return SPARSE_MAP_OK;
    }
  }
  *used = i;
  return SPARSE_MAP_MORE;
}

// The regions' bytes must fit in the member's data, and so must the blocks
// they take: each region starts on a block of its own in the archive. The
// order does not matter: the regions are written in the order stored, a
// later one over an earlier one where they overlap.
bool sparse_map_valid(const std::vector<sp_array> &map, off_t real_size, off_t data_size) {
  if (real_size < 0 || data_size < 0) return false;
  const off_t B = static_cast<off_t>(BLOCKSIZE);
  off_t bytes_left = data_size;
  off_t blocks_left = data_size / B + (data_size % B != 0);
  for (const sp_array &e : map) {
    if (e.offset < 0 || e.numbytes < 0 || e.offset > real_size ||
        e.numbytes > real_size - e.offset)
      return false;
    off_t blocks = e.numbytes / B + (e.numbytes % B != 0);
    if (blocks > blocks_left || e.numbytes > bytes_left) return false;
    blocks_left -= blocks;
    bytes_left -= e.numbytes;
  }
  return true;
}

std::string sparse_text_encode(const std::vector<sp_array> &map) {
  std::string text;
  append_decimal(&text, map.size());
  for (const sp_array &e : map) {
    append_decimal(&text, static_cast<std::uintmax_t>(e.offset));
    append_decimal(&text, static_cast<std::uintmax_t>(e.numbytes));
  }
  std::size_t padded = (text.size() + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE;
  text.resize(padded, '\0');
  return text;
}
