// The symbolic mode parser of --mode, then applying what it compiled.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/modechange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<mode_change> changes;
  if (!mode_compile(text.c_str(), changes)) return 0;
  mode_t bits;
  mode_adjust(0644, false, 022, changes, &bits);
  mode_adjust(S_IFDIR | 0755, true, 0, changes, nullptr);
  return 0;
}
