// The pax record decoder: the input is the data of an extended header,
// decoded as a member's own records (name first, then all of them) and as
// a global header.
#include <cstdint>
#include <string>

#include "src/core/tar.h"
#include "src/pax/xheader.h"
#include "src/read/reader.h"
#include "tests/fuzz/harness.h"

namespace {

struct pax_input {
  const std::uint8_t *data;
  std::size_t size;
};

// The layout xheader_read produces: the header block, the data, a NUL.
void fill(xheader *x, const pax_input *in) {
  x->buffer.assign(BLOCKSIZE, '\0');
  x->buffer.append(reinterpret_cast<const char *>(in->data), in->size);
  x->buffer.push_back('\0');
  x->size = BLOCKSIZE + in->size;
  x->has_buffer = true;
}

void pax_body(void *p) {
  const pax_input *in = static_cast<const pax_input *>(p);
  xheader global;
  fill(&global, in);
  xheader_decode_global(&global);
  tar_stat st;
  fill(&st.ext_header, in);
  xheader_decode_name(&st);
  xheader_decode(&st);
  tar_stat_destroy(&st);
  xheader_destroy(&global);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  pax_input in{data, size};
  fuzz_run(pax_body, &in);
  reset_read_state();
  return 0;
}
