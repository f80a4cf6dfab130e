// Matching a name against a pattern: the first byte picks the locale (C or
// C.UTF-8) and the matching flags, the rest is the pattern, a newline and
// the name. With bit 64 of that byte, the pattern's first byte is replaced
// by one of the bracket forms below, which fnmatch reads in less usual
// ways, so that the mutations start from them. The unanchored matcher must
// give the answer of the plain rule that tries every start; a difference is
// a finding.
#include <fnmatch.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/core/options.h"
#include "src/names/match.h"

namespace {

const char *const bracket_forms[] = {
    "[[=a=]]", "[[.a.]]", "[a",        "[[:alpha:]", "[a-[:alpha:]]", "[[:ALPHA:]]",
    "[x[=]",   "[[=",     "[]a",       "[!",         "[a-\\]",      "[[.a.]-z]",
    "[[:a:]",  "[b-[=a=]]", "[^",      "[a-",        "[[=*=]",        "[[:punct:]",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return -1;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (text.find('\0') != std::string::npos) return -1;
  std::size_t nl = text.find('\n');
  if (nl == std::string::npos) return -1;
  std::string pattern = text.substr(0, nl);
  std::string name = text.substr(nl + 1);
  unsigned selector = data[0];
  if ((selector & 64) && !pattern.empty()) {
    constexpr unsigned forms = sizeof bracket_forms / sizeof bracket_forms[0];
    pattern = bracket_forms[static_cast<unsigned char>(pattern[0]) % forms] + pattern.substr(1);
  }
  int options = MATCH_WILDCARDS;
  if (selector & 1) options |= MATCH_ANCHORED;
  if (selector & 2) options |= FNM_CASEFOLD;
  if (selector & 4) options |= FNM_LEADING_DIR;
  if (selector & 8) options |= FNM_FILE_NAME;
  if (selector & 16) options &= ~MATCH_WILDCARDS;
  std::setlocale(LC_ALL, (selector & 32) ? "C.UTF-8" : "C");
  if (exclude_fnmatch(pattern.c_str(), name.c_str(), options) !=
      exclude_fnmatch_plain(pattern.c_str(), name.c_str(), options))
    std::abort();
  return 0;
}
