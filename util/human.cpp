/*
 * Divides a byte count by 1024 until a prefix fits, then rounds up and checks whether the rounding
 * has pushed the number past its format.
 */
#include "util/human.h"

#include <cmath>
#include <cstdio>

std::string human_readable(long double bytes) {
  static const char prefixes[] = "KMGTPEZY";
  char buf[64];
  if (!(bytes > 0)) bytes = 0;
  long double whole = ceill(bytes);
  if (whole < 1024) {
    std::snprintf(buf, sizeof buf, "%.0LfB", whole);
    return buf;
  }
  int power = 0;
  long double scaled = bytes;
  while (scaled >= 1024 && power < 8) {
    scaled /= 1024;
    power++;
  }
  // Rounding up may carry into the next digit or the next prefix.
  if (scaled < 10) {
    // 10200 bytes scale to 9.96, whose tenths round to 10.0, so the whole-number format below
    // prints 10KiB.
    long double tenths = ceill(scaled * 10) / 10;
    if (tenths < 10) {
      std::snprintf(buf, sizeof buf, "%.1Lf%ciB", tenths, prefixes[power - 1]);
      return buf;
    }
  }
  long double units = ceill(scaled);
  if (units >= 1024 && power < 8) {
    std::snprintf(buf, sizeof buf, "1.0%ciB", prefixes[power]);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.0Lf%ciB", units, prefixes[power - 1]);
  return buf;
}
