// The splitting of TAR_OPTIONS into words.
#include <cstdint>
#include <string>

#include "lib/wordsplit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  split_option_words(text.c_str());
  return 0;
}
