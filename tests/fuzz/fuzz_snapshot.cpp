// The snapshot file reader of --listed-incremental: the input is a
// snapshot file in any version (0, 1 or 2, told apart by its first line as
// the reader does), read from a memory stream into the directory table,
// which is emptied again between inputs.
#include <cstdint>
#include <cstdio>

#include "lib/diag.h"
#include "src/incremental/incremental.h"
#include "tests/fuzz/harness.h"

namespace {

void snapshot_body(void *fp) { read_snapshot_stream(static_cast<FILE *>(fp), "snapshot"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // fmemopen refuses an empty buffer; an empty file is read as no records.
  if (size == 0) return 0;
  program_name = "tar";
  // Opened here, so that a run ended inside the reader does not leak it.
  FILE *fp = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
  if (!fp) return 0;
  fuzz_run(snapshot_body, fp);
  std::fclose(fp);
  // The records are looked up as the incremental dump looks them up.
  for (directory *d = directory_list_head(); d; d = d->next) {
    find_directory(d->name.c_str());
    find_directory_meta(d->device_number, d->inode_number);
    if (const char *c = directory_contents(d)) dumpdir_locate(d->dump.get(), c + 1);
  }
  clear_directory_table();
  return 0;
}
