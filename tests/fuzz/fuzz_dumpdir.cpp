// Dumpdir decoding: the input is the data of a directory member of an
// incremental archive, checked as restore checks it before any rename or
// removal, listed as -tvvv --incremental lists it, and indexed for the
// lookups of the purge.
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/diag.h"
#include "src/core/options.h"
#include "src/incremental/incremental.h"
#include "tests/fuzz/harness.h"

namespace {

struct dumpdir_input {
  const char *data;
  std::size_t size;
};

void dumpdir_body(void *p) {
  const dumpdir_input *in = static_cast<const dumpdir_input *>(p);
  dumpdir_ok(in->data, in->size);
  list_dumpdir(in->data, in->size);
  auto dump = dumpdir_create(in->data, in->size);
  // Every indexed name is found again, and so is its letter.
  for (const char *name : dump->index) {
    const char *letter = dumpdir_locate(dump.get(), name);
    if (!letter || std::strcmp(letter + 1, name) != 0) __builtin_trap();
  }
  dumpdir_locate(dump.get(), "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  program_name = "tar";
  stdlis = fuzz_null_stream();
  // Its own copy, so that reading past the input is caught.
  std::string copy(reinterpret_cast<const char *>(data), size);
  dumpdir_input in{copy.data(), size};
  fuzz_run(dumpdir_body, &in);
  return 0;
}
