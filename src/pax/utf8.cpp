// Conversion of extended-header strings between the locale's character set
// and UTF-8, the character set of pax records.
#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "src/pax/xheader.h"

namespace {

// One descriptor per direction, opened on first use and kept; a direction
// that failed to open fails every conversion.
struct converter {
  bool tried = false;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
};
converter to_utf8_conv;
converter from_utf8_conv;

iconv_t get_descriptor(bool to_utf) {
  converter &c = to_utf ? to_utf8_conv : from_utf8_conv;
  if (!c.tried) {
    c.tried = true;
    const char *charset = nl_langinfo(CODESET);
    if (!charset || !*charset) charset = "ANSI_X3.4-1968";
    c.cd = to_utf ? iconv_open("UTF-8", charset) : iconv_open(charset, "UTF-8");
  }
  return c.cd;
}

}  // namespace

bool string_ascii_p(const char *s) {
  for (; *s; s++)
    if (static_cast<unsigned char>(*s) & 0x80) return false;
  return true;
}

bool utf8_convert(bool to_utf, const char *input, std::string *output) {
  // Plain ASCII is the same in every charset we meet; skip iconv.
  if (string_ascii_p(input)) {
    output->assign(input);
    return true;
  }
  iconv_t cd = get_descriptor(to_utf);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::size_t inlen = std::strlen(input) + 1;
  // The output starts at the input's size and doubles while iconv runs out
  // of room, so memory follows the converted text rather than the largest
  // expansion any character set could need.
  std::vector<char> buf(inlen + 16);
  char *ib = const_cast<char *>(input);
  std::size_t ileft = inlen;
  std::size_t done = 0;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  for (;;) {
    char *ob = buf.data() + done;
    std::size_t oleft = buf.size() - done;
    std::size_t r = iconv(cd, &ib, &ileft, &ob, &oleft);
    done = static_cast<std::size_t>(ob - buf.data());
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno != E2BIG) return false;
    buf.resize(buf.size() * 2);
  }
  output->assign(buf.data());
  return true;
}
