// --transform: the first line of the input is the expression argument, the
// rest are names it is applied to as member names, hard link targets and
// symbolic link targets. A bad expression ends the run through usage,
// which comes back here.
#include <cstdint>
#include <string>

#include "src/names/transform.h"
#include "tests/fuzz/harness.h"

namespace {

void transform_body(void *p) {
  const std::string &text = *static_cast<const std::string *>(p);
  std::size_t nl = text.find('\n');
  std::string expr = text.substr(0, nl);
  set_transform_expr(expr.c_str());
  std::size_t pos = nl == std::string::npos ? text.size() : nl + 1;
  int kind = XFORM_MEMBER_NAME;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(pos, end - pos);
    transform_name(&name, kind);
    kind = kind == XFORM_SYMLINK_TARGET ? XFORM_MEMBER_NAME : kind << 1;
    pos = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Names and expressions are NUL-terminated C strings in the program.
  std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('\0') != std::string::npos) return -1;
  // glibc's regcomp copies the tree once per repetition operator, so
  // stacked operators ("a+++...") or bounds ("a{1000}{1000}") cost memory
  // exponential in their number: the C library's cost, for a pattern the
  // user wrote, and no finding about this code.
  std::string expr = text.substr(0, text.find('\n'));
  if (expr.find('{') != std::string::npos) return -1;
  int run = 0;
  for (char c : expr) {
    run = (c == '*' || c == '+' || c == '?') ? run + 1 : 0;
    if (run > 2) return -1;
  }
  fuzz_run(transform_body, &text);
  clear_transforms();
  transform_flags = XFORM_MEMBER_NAME | XFORM_HARDLINK_TARGET | XFORM_SYMLINK_TARGET;
  return 0;
}
