/*
 * One left-to-right pass skips whitespace, then copies a word byte by byte, dropping escaping
 * backslashes.
 */
#include "lib/wordsplit.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> split_option_words(const char *text) {
  std::vector<std::string> words;
  const char *p = text;
  for (;;) {
    while (is_space(*p)) p++;
    if (!*p) break;
    std::string word;
    while (*p && !is_space(*p)) {
      // Testing p[1] keeps a final backslash from carrying p past the terminating NUL.
      if (*p == '\\' && p[1]) {
        word += p[1];
        p += 2;
      } else {
        word += *p++;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}
