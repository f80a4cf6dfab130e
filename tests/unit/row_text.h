// Shows a text of a table row on one line, in C notation, so that a
// parametrized test's name and its failure report say which row it is.
#pragma once

#include <cstdio>
#include <string>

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
