// Shows a text of a table row on one line, in C notation, so that a
// parametrized test's name and its failure report say which row it is.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

inline std::string c_text(const char *s) {
  if (!s) return "null";
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    if (*p == '\\' || *p == '"') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < ' ' || *p >= 0177) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", *p);
      out += buf;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

// text reduced to the characters a test name may hold.
inline std::string case_label(std::string_view text) {
  std::string name;
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// A parametrized case's name: its number (which keeps names unique) and
// the start of the text that tells it apart (an input, a command, a name),
// so that test lists and ctest say which row it is instead of printing its
// bytes.
inline std::string case_name(std::size_t index, std::string_view text) {
  constexpr std::size_t MAX_TEXT = 48;
  std::string name = std::to_string(index);
  if (!text.empty()) name += '_' + case_label(text.substr(0, MAX_TEXT));
  return name;
}
