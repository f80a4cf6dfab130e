// The ACL codec (archive text to the kernel's attribute value and back) and
// the file-flag names, on what a hostile archive may hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/core/options.h"
#include "src/xattrs/xattrs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Ids only: no user database behind the names, the same result each run.
  numeric_owner_option = true;
  std::string input(reinterpret_cast<const char *>(data), size);
  std::string value, why, text, again;
  if (acl_xattr_from_text(input, &value, &why)) {
    // What was accepted must read back, and that text must give the same
    // value: the codec is its own inverse on everything it makes.
    if (!acl_text_from_xattr(value.data(), value.size(), &text, true)) std::abort();
    if (!acl_xattr_from_text(text, &again, &why) || again != value) std::abort();
  }
  acl_text_from_xattr(input.data(), input.size(), &text);
  unsigned long set, clear;
  std::string unknown;
  fflags_from_text(input, &set, &clear, &unknown);
  if (!unknown.empty() && unknown.size() > input.size()) std::abort();
  std::string names = fflags_to_text(set);
  unsigned long set2, clear2;
  fflags_from_text(names, &set2, &clear2, &unknown);
  if (set2 != set || !unknown.empty()) std::abort();
  return 0;
}
