// The sparse map decoders, over plain buffers. The first byte of the input
// chooses the layout of the rest:
//   0  an 'S' member's header block, then its extension blocks, decoded
//      while each announces another, as the member reader walks them;
//   1  the 1.0 text map at the start of a pax member's data, fed to the
//      decoder a block at a time; a complete map must come back the same
//      from its own encoding;
//   2  the records of a pax extended header holding a 0.0 or 0.1 map.
// Every decoded map then goes through the check made before restoring.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/diag.h"
#include "src/core/numbers.h"
#include "src/core/tar.h"
#include "src/pax/xheader.h"
#include "src/read/reader.h"
#include "src/sparse/sparse.h"
#include "tests/fuzz/harness.h"

namespace {

struct sparse_input {
  const char *data;
  std::size_t size;
};

void old_map(const sparse_input *in) {
  std::size_t nblocks = in->size / BLOCKSIZE + 1;
  std::vector<block> blocks(nblocks);
  std::memset(blocks.data(), 0, nblocks * BLOCKSIZE);
  if (in->size) std::memcpy(blocks.data(), in->data, in->size);
  const oldzyn_header &h = blocks[0].oldzyn_header;
  off_t real_size = off_from_header(h.realsize, sizeof h.realsize);
  off_t data_size = off_from_header(blocks[0].header.size, sizeof blocks[0].header.size);
  std::vector<sp_array> map;
  sparse_map_status status =
      sparse_add_header_entries(h.sp, SPARSES_IN_OLDZYN_HEADER, real_size, &map);
  bool extended = h.isextended != 0;
  for (std::size_t i = 1; extended && i < nblocks; i++)
    status = sparse_add_ext_block(blocks[i].sparse_header, real_size, status, &map, &extended);
  if (status != SPARSE_MAP_INVALID) sparse_map_valid(map, real_size, data_size);
}

void text_map(const sparse_input *in) {
  sparse_text_decoder d;
  std::vector<sp_array> map;
  std::size_t used = 0;
  sparse_map_status status = SPARSE_MAP_MORE;
  for (std::size_t pos = 0; pos < in->size && status == SPARSE_MAP_MORE;) {
    std::size_t n = in->size - pos < BLOCKSIZE ? in->size - pos : BLOCKSIZE;
    status = sparse_text_decode(&d, in->data + pos, n, &map, &used);
    pos += n;
  }
  if (status != SPARSE_MAP_OK) return;
  sparse_map_valid(map, INT64_MAX, INT64_MAX);
  std::string text = sparse_text_encode(map);
  sparse_text_decoder again;
  std::vector<sp_array> back;
  if (sparse_text_decode(&again, text.data(), text.size(), &back, &used) != SPARSE_MAP_OK ||
      back.size() != map.size() || text.find_first_not_of('\0', used) != std::string::npos)
    __builtin_trap();
  for (std::size_t i = 0; i < map.size(); i++)
    if (back[i].offset != map[i].offset || back[i].numbytes != map[i].numbytes)
      __builtin_trap();
}

void pax_map(const sparse_input *in) {
  tar_stat st;
  // The layout xheader_read produces: the header block, the data, a NUL.
  st.ext_header.buffer.assign(BLOCKSIZE, '\0');
  st.ext_header.buffer.append(in->data, in->size);
  st.ext_header.buffer.push_back('\0');
  st.ext_header.size = BLOCKSIZE + in->size;
  st.ext_header.has_buffer = true;
  xheader_decode(&st);
  if (!st.sparse_map_bad) sparse_map_valid(st.sparse_map, st.stat.st_size, st.stored_size);
  tar_stat_destroy(&st);
}

void sparse_body(void *p) {
  const sparse_input *in = static_cast<const sparse_input *>(p);
  sparse_input rest{in->data + 1, in->size - 1};
  switch (static_cast<unsigned char>(in->data[0]) % 3) {
    case 0: old_map(&rest); break;
    case 1: text_map(&rest); break;
    default: pax_map(&rest); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  program_name = "tar";
  sparse_input in{reinterpret_cast<const char *>(data), size};
  fuzz_run(sparse_body, &in);
  reset_read_state();
  return 0;
}
