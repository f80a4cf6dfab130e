// The header reader and the member loop: the input is an archive, listed
// verbosely as `tar -tvv --block-number` would. The archive lives in a
// memory file (memfd) opened through its /proc name, so the real opening,
// compression detection, read-ahead and seeking code all run on it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/diag.h"
#include "src/read/list.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/read/reader.h"
#include "tests/fuzz/harness.h"

namespace {

int memory_fd = -1;
std::string memory_name;

// Inputs a decompressor would be started for: running children per input
// would measure the compressors, not the reader.
bool looks_compressed(const std::uint8_t *data, std::size_t size) {
  static const char *const magics[] = {"\037\235", "\037\213", "BZh", "LZIP",
                                       "\377LZMA",  "\211LZO",  "\3757zXZ"};
  for (const char *m : magics) {
    std::size_t n = std::strlen(m);
    if (size >= n && std::memcmp(data, m, n) == 0) return true;
  }
  return false;
}

void list_body(void *) { read_and(list_archive); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (looks_compressed(data, size)) return -1;
  if (memory_fd < 0) {
    memory_fd = memfd_create("fuzz-archive", 0);
    if (memory_fd < 0) return 0;
    memory_name = "/proc/self/fd/" + std::to_string(memory_fd);
  }
  if (ftruncate(memory_fd, 0) != 0) return 0;
  if (size && pwrite(memory_fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  program_name = "tar";
  stdlis = fuzz_null_stream();
  subcommand_option = SUBCOMMAND_LIST;
  archive_name_array.assign(1, memory_name);
  archive_name_cursor = 0;
  block_number_option = true;
  // Options chosen by the input's length in blocks, so that one corpus
  // reaches them all: seeking over member data or reading it, directory
  // dumps shown (-tvvv --incremental) or the plain verbose line, and
  // reading past zero blocks.
  std::size_t choice = size / 512;
  seek_option = choice & 1;
  incremental_option = (choice & 2) != 0;
  verbose_option = incremental_option ? 3 : 2;
  ignore_zeros_option = (choice & 4) != 0;
  reset_read_state();
  fuzz_run(list_body, nullptr);
  reset_read_state();
  return 0;
}
