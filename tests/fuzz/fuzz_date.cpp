// The date parser of --newer, --mtime and the pax time options.
#include <cstdint>
#include <ctime>
#include <string>

#include "util/getdate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  struct timespec now = {1700000000, 123456789};
  struct timespec result;
  get_date(&result, text.c_str(), &now);
  return 0;
}
