// Quoting of names: one routine serves every style; the string-returning
// entry points keep their results in numbered slots.
#include "util/quotearg.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <vector>

// Writes names as quoted text through one byte loop, quote_pass, which quote_buffer runs once or
// twice for a call. Callers either supply the storage (quotearg_buffer, quotearg_string) or go
// through quote_into_slot, which measures, grows the slot if needed and quotes again. The options
// come from the caller, from the shared default_quoting_options, or, for the quote family, from a
// fixed record that changes to the default don't reach. A call that reuses a slot number
// overwrites the earlier text there, so results needed together must use different slots.
const char *const quoting_style_args[] = {
    "literal", "shell", "shell-always", "c", "c-maybe", "escape", "locale", "clocale",
    nullptr};

// Parallel to quoting_style_args: an index found by quoting_style_index selects the value here, so
// both tables must change together and keep the same order. custom_quoting_style has no entry, so
// it can't be picked by name.
const enum quoting_style quoting_style_vals[] = {
    literal_quoting_style, shell_quoting_style, shell_always_quoting_style,
    c_quoting_style,       c_maybe_quoting_style, escape_quoting_style,
    locale_quoting_style,  clocale_quoting_style};

namespace {

// Stands in wherever a caller passes null options. It is read afresh on each call, so a change
// affects the next quoting but not text already in a slot.
quoting_options default_quoting_options;

quoting_options make_quote_options() {
  quoting_options o;
  o.style = locale_quoting_style;
  return o;
}
const quoting_options quote_quoting_options = make_quote_options();

// The set is 256 bits in eight 32-bit words. For ':' (58) this tests word 1, bit 26. c is unsigned
// so that bytes from 128 up give a valid index.
bool char_bit(const quoting_options &o, unsigned char c) {
  return (o.quote_these_too[c / 32] >> (c % 32)) & 1;
}

// Bounded output into the caller's buffer; the length keeps counting past
// the end so the caller learns the size it needs.
struct sink {
  char *buf;
  std::size_t size;
  std::size_t len = 0;
  void put(char c) {
    // Only this store is bounded, so with size 0 buf is never touched while len still measures the
    // whole text.
    if (len < size) buf[len] = c;
    len++;
  }
  void puts(const char *s) {
    for (; *s; s++) put(*s);
  }
};

// Quote arg into out. elide: the "only when needed" styles, processed as
// their always-quoting form without the quotes; returns false when quoting
// turned out to be needed, so the caller redoes the string in full form.
bool quote_pass(sink &out, const char *arg, std::size_t argsize, enum quoting_style style,
                bool elide, const quoting_options &o) {
  bool backslash_escapes = false;
  const char *quote_string = nullptr;
  std::size_t quote_string_len = 0;
  // Read on each pass, so the result follows the locale in force at the time of the call.
  const bool unibyte_locale = MB_CUR_MAX == 1;

  switch (style) {
    case c_quoting_style:
      if (!elide) out.put('"');
      backslash_escapes = true;
      quote_string = "\"";
      quote_string_len = 1;
      break;
    case escape_quoting_style:
      backslash_escapes = true;
      break;
    case locale_quoting_style:
    case clocale_quoting_style:
    case custom_quoting_style: {
      const char *left = style == locale_quoting_style ? "`" : "\"";
      const char *right = style == locale_quoting_style ? "'" : "\"";
      if (style == custom_quoting_style) {
        left = o.left_quote ? o.left_quote : "";
        right = o.right_quote ? o.right_quote : "";
      }
      out.puts(left);
      // An empty right quote leaves quote_string_len at 0, which turns off the search for embedded
      // right quotes below.
      backslash_escapes = true;
      quote_string = right;
      quote_string_len = std::strlen(right);
      break;
    }
    case shell_always_quoting_style:
      if (!elide) out.put('\'');
      // backslash_escapes stays false here: inside shell single quotes a backslash is an ordinary
      // character, so an embedded quote needs the special sequence written in the '\'' case.
      quote_string = "'";
      quote_string_len = 1;
      break;
    // shell and c-maybe don't get here under their own names, because quote_buffer has already
    // mapped them to their always-quoting forms with elide set.
    default:  // literal
      break;
  }

  // SIZE_MAX means stop at the NUL. The multibyte branch may replace it with the real length
  // midway, after which the second test ends the loop at the same place.
  for (std::size_t i = 0; argsize == SIZE_MAX ? arg[i] != '\0' : i < argsize; i++) {
    bool is_right_quote = false;
    bool escape = false;  // write a backslash before c
    // Looks for the closing quote inside the text, which would otherwise seem to end it early.
    // With an explicit argsize the length test comes first, so memcmp does not read past the end.
    if (backslash_escapes && quote_string_len &&
        (argsize == SIZE_MAX ? std::strncmp(arg + i, quote_string, quote_string_len) == 0
                             : i + quote_string_len <= argsize &&
                                   std::memcmp(arg + i, quote_string, quote_string_len) == 0)) {
      if (elide) return false;
      is_right_quote = true;
    }
    unsigned char c = arg[i];
    unsigned char esc = 0;
    bool plain = false;  // skip the extra-set check (multibyte tails)

    switch (c) {
      case '\0':
        if (backslash_escapes) {
          if (elide) return false;
          // A NUL comes out as \0, the final '0' being written at the loop's end. Before a digit
          // it takes the full three: NUL then '1' gives \0001, which reads back as \000 and '1'.
          out.put('\\');
          // "\0" followed by a digit would read as a longer octal escape.
          if (i + 1 < argsize && arg[i + 1] >= '0' && arg[i + 1] <= '9') {
            out.put('0');
            out.put('0');
          }
          c = '0';
        }
        break;
      // Like the shell specials below, a wildcard in the trial pass makes the caller start over
      // with quotes.
      case '?':
        if (style == shell_always_quoting_style && elide) return false;
        break;
      case '\a': esc = 'a'; goto c_escape;
      case '\b': esc = 'b'; goto c_escape;
      case '\f': esc = 'f'; goto c_escape;
      case '\v': esc = 'v'; goto c_escape;
      case '\n': esc = 'n'; goto c_and_shell_escape;
      case '\r': esc = 'r'; goto c_and_shell_escape;
      case '\t': esc = 't'; goto c_and_shell_escape;
      case '\\':
        esc = c;
        // A lone backslash does not make c-maybe add its quotes.
        if (backslash_escapes && elide && quote_string_len) {
          plain = true;
          break;
        }
      // Newline, carriage return, tab and backslash need quotes in the shell style, while \a, \b,
      // \f and \v jump past this test and are copied raw there.
      c_and_shell_escape:
        if (style == shell_always_quoting_style && elide) return false;
      c_escape:
        if (backslash_escapes) {
          c = esc;
          escape = true;
        }
        break;
      case '{':
      case '}':
        // A brace matters only when it is the whole argument: "{" gets quotes, "{a" does not.
        if (!(argsize == SIZE_MAX ? arg[1] == '\0' : argsize == 1)) break;
        [[fallthrough]];
      case '#':
      case '~':
        // '#' and '~' are special only at the start of a word, so "#a" is quoted and "a#b" is left
        // bare.
        if (i != 0) break;
        [[fallthrough]];
      case ' ': case '!': case '"': case '$': case '&': case '(': case ')':
      case '*': case ';': case '<': case '=': case '>': case '[': case '^':
      case '`': case '|':
        if (style == shell_always_quoting_style && elide) return false;
        break;
      case '\'':
        if (style == shell_always_quoting_style) {
          if (elide) return false;
          // Closes the quotes, adds an escaped quote and reopens: these three characters plus the
          // c written at the loop's end turn it's into 'it'\''s'.
          out.put('\'');
          out.put('\\');
          out.put('\'');
        }
        break;
      // These bytes need no quoting of their own, but still reach the extra-set and right-quote
      // test below; that is how ':' gets escaped in the diagnostic form.
      case '%': case '+': case ',': case '-': case '.': case '/': case ':':
      case ']': case '_':
      case '0': case '1': case '2': case '3': case '4': case '5': case '6':
      case '7': case '8': case '9':
      case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G':
      case 'H': case 'I': case 'J': case 'K': case 'L': case 'M': case 'N':
      case 'O': case 'P': case 'Q': case 'R': case 'S': case 'T': case 'U':
      case 'V': case 'W': case 'X': case 'Y': case 'Z':
      case 'a': case 'b': case 'c': case 'd': case 'e': case 'f': case 'g':
      case 'h': case 'i': case 'j': case 'k': case 'l': case 'm': case 'n':
      case 'o': case 'p': case 'q': case 'r': case 's': case 't': case 'u':
      case 'v': case 'w': case 'x': case 'y': case 'z':
        break;
      default: {
        std::size_t m;
        bool printable;
        if (unibyte_locale) {
          m = 1;
          printable = std::isprint(c) != 0;
        } else {
          // Take the longest valid character starting here; an invalid or
          // incomplete sequence is not printable.
          std::mbstate_t state{};
          m = 0;
          printable = true;
          // mbrtowc needs a byte count, so the open-ended length is settled here, once for the
          // pass.
          if (argsize == SIZE_MAX) argsize = std::strlen(arg);
          do {
            wchar_t w;
            std::size_t bytes = std::mbrtowc(&w, arg + i + m, argsize - (i + m), &state);
            if (bytes == 0) break;
            // m is still 0 when the first byte is invalid, so just that byte is escaped below and
            // decoding restarts at the next one.
            if (bytes == static_cast<std::size_t>(-1)) {
              printable = false;
              break;
            }
            if (bytes == static_cast<std::size_t>(-2)) {
              printable = false;
              while (i + m < argsize && arg[i + m]) m++;
              break;
            }
            // Old shells see a shell special in the tail bytes of some
            // multibyte encodings; quote such names.
            if (elide && style == shell_always_quoting_style) {
              for (std::size_t j = 1; j < bytes; j++) {
                switch (arg[i + m + j]) {
                  case '[': case '\\': case '^': case '`': case '|':
                    return false;
                  default:
                    break;
                }
              }
            }
            if (!std::iswprint(static_cast<wint_t>(w))) printable = false;
            m += bytes;
          } while (!std::mbsinit(&state));
        }

        if (1 < m || (backslash_escapes && !printable)) {
          // A multibyte character, or an escaped unprintable byte: every
          // byte of it is written or escaped here.
          std::size_t ilim = i + m;
          for (;;) {
            if (backslash_escapes && !printable) {
              if (elide) return false;
              out.put('\\');
              // Three octal digits, the last left in c for the write that follows: byte 233 gives
              // 3, 5 and 1, so \351.
              out.put(static_cast<char>('0' + (c >> 6)));
              out.put(static_cast<char>('0' + ((c >> 3) & 7)));
              c = static_cast<unsigned char>('0' + (c & 7));
            } else if (is_right_quote) {
              out.put('\\');
              is_right_quote = false;
            }
            // Leaves with the last byte, or last octal digit, still in c; the write at the end of
            // the outer loop puts it out. Writing it here too would double it.
            if (ilim <= i + 1) break;
            out.put(static_cast<char>(c));
            c = arg[++i];
          }
          // Keeps the extra set from being tested against a tail byte or an octal digit, which
          // would put a backslash in the middle of a character or escape.
          plain = true;
        }
        break;
      }
    }

    // Full shell quoting and the literal style ignore the extra set. In the shell trial pass a hit
    // still forces quotes, so with ':' in the set a:b becomes 'a:b'.
    if (!escape && !plain &&
        (((backslash_escapes || elide) && char_bit(o, c)) || is_right_quote))
      escape = true;
    if (escape) {
      if (elide) return false;
      out.put('\\');
    }
    out.put(static_cast<char>(c));
  }

  // An empty word would vanish from a shell command line, so it is redone as ''. c-maybe leaves an
  // empty name empty.
  if (out.len == 0 && style == shell_always_quoting_style && elide) return false;
  if (quote_string && !elide) out.puts(quote_string);
  return true;
}

std::size_t quote_buffer(char *buffer, std::size_t buffersize, const char *arg,
                         std::size_t argsize, const quoting_options &o) {
  enum quoting_style style = o.style;
  bool elide = false;
  if (style == shell_quoting_style) {
    style = shell_always_quoting_style;
    elide = true;
  } else if (style == c_maybe_quoting_style) {
    style = c_quoting_style;
    elide = true;
  }
  sink out{buffer, buffersize};
  if (!quote_pass(out, arg, argsize, style, elide, o)) {
    // The trial pass may have written some bytes already; the second pass overwrites them from the
    // start.
    out.len = 0;
    quote_pass(out, arg, argsize, style, false, o);
  }
  // When the length equals buffersize there is no room for the NUL. Callers must therefore test
  // for len >= size, not only for greater.
  if (out.len < buffersize) buffer[out.len] = '\0';
  return out.len;
}

// Numbered result slots. Each slot owns its storage; the vector holds
// pointers so that growing it never moves a result a caller still holds.
std::vector<std::unique_ptr<std::vector<char>>> slots;

char *quote_into_slot(int n, const char *arg, std::size_t argsize, const quoting_options &o) {
  if (n < 0) std::abort();
  std::size_t idx = static_cast<std::size_t>(n);
  // idx + 1 slots come into being, but the ones below n stay null until used, hence the separate
  // check for storage.
  if (slots.size() <= idx) slots.resize(idx + 1);
  if (!slots[idx]) slots[idx] = std::make_unique<std::vector<char>>(256);
  std::vector<char> &buf = *slots[idx];
  std::size_t len = quote_buffer(buf.data(), buf.size(), arg, argsize, o);
  // The first call gives the exact length, so one resize, with a byte for the NUL, is enough. A
  // result of 255 bytes fits the initial 256; 256 bytes need 257.
  if (len >= buf.size()) {
    buf.resize(len + 1);
    quote_buffer(buf.data(), buf.size(), arg, argsize, o);
  }
  return buf.data();
}

// Starts from a fresh record, so the style-named calls ignore characters added to the default's
// extra set.
quoting_options style_options(enum quoting_style s) {
  quoting_options o;
  o.style = s;
  return o;
}

}  // namespace

quoting_options clone_quoting_options(const quoting_options *o) {
  return o ? *o : default_quoting_options;
}

enum quoting_style get_quoting_style(const quoting_options *o) {
  return (o ? o : &default_quoting_options)->style;
}

void set_quoting_style(quoting_options *o, enum quoting_style s) {
  (o ? o : &default_quoting_options)->style = s;
}

int set_char_quoting(quoting_options *o, char c, int i) {
  quoting_options *p = o ? o : &default_quoting_options;
  unsigned char uc = static_cast<unsigned char>(c);
  std::uint32_t &word = p->quote_these_too[uc / 32];
  std::uint32_t bit = std::uint32_t{1} << (uc % 32);
  int old = (word & bit) != 0;
  if (i)
    word |= bit;
  else
    word &= ~bit;
  return old;
}

void set_custom_quoting(quoting_options *o, const char *left_quote, const char *right_quote) {
  // Stores just the two pointers. A null one is treated as an empty string when quoting.
  quoting_options *p = o ? o : &default_quoting_options;
  p->style = custom_quoting_style;
  p->left_quote = left_quote;
  p->right_quote = right_quote;
}

void set_default_quoting_escape() { default_quoting_options.style = escape_quoting_style; }

std::size_t quotearg_buffer(char *buffer, std::size_t buffersize, const char *arg,
                            std::size_t argsize, const quoting_options *o) {
  return quote_buffer(buffer, buffersize, arg, argsize, o ? *o : default_quoting_options);
}

std::string quotearg_string(const char *arg, std::size_t argsize, const quoting_options *o) {
  const quoting_options &opts = o ? *o : default_quoting_options;
  std::string result(64, '\0');
  std::size_t len = quote_buffer(result.data(), result.size(), arg, argsize, opts);
  if (len >= result.size()) {
    result.assign(len + 1, '\0');
    quote_buffer(result.data(), result.size(), arg, argsize, opts);
  }
  // Drops the NUL and the unused tail, so size() is the quoted length.
  result.resize(len);
  return result;
}

char *quotearg_n_options(int n, const char *arg, std::size_t argsize, const quoting_options *o) {
  return quote_into_slot(n, arg, argsize, o ? *o : default_quoting_options);
}

char *quotearg_n(int n, const char *arg) {
  return quote_into_slot(n, arg, SIZE_MAX, default_quoting_options);
}

char *quotearg_n_mem(int n, const char *arg, std::size_t argsize) {
  return quote_into_slot(n, arg, argsize, default_quoting_options);
}

char *quotearg(const char *arg) { return quotearg_n(0, arg); }

char *quotearg_mem(const char *arg, std::size_t argsize) { return quotearg_n_mem(0, arg, argsize); }

char *quotearg_n_style(int n, enum quoting_style s, const char *arg) {
  return quote_into_slot(n, arg, SIZE_MAX, style_options(s));
}

char *quotearg_n_style_mem(int n, enum quoting_style s, const char *arg, std::size_t argsize) {
  return quote_into_slot(n, arg, argsize, style_options(s));
}

char *quotearg_style(enum quoting_style s, const char *arg) { return quotearg_n_style(0, s, arg); }

char *quotearg_style_mem(enum quoting_style s, const char *arg, std::size_t argsize) {
  return quotearg_n_style_mem(0, s, arg, argsize);
}

char *quotearg_char_mem(const char *arg, std::size_t argsize, char ch) {
  // Works on a copy, so the extra character lasts for this call only and the default stays as it
  // was.
  quoting_options o = default_quoting_options;
  set_char_quoting(&o, ch, 1);
  return quote_into_slot(0, arg, argsize, o);
}

char *quotearg_char(const char *arg, char ch) { return quotearg_char_mem(arg, SIZE_MAX, ch); }

char *quotearg_colon(const char *arg) { return quotearg_char(arg, ':'); }

char *quotearg_colon_mem(const char *arg, std::size_t argsize) {
  return quotearg_char_mem(arg, argsize, ':');
}

char *quotearg_n_colon(int n, const char *arg) {
  quoting_options o = default_quoting_options;
  set_char_quoting(&o, ':', 1);
  return quote_into_slot(n, arg, SIZE_MAX, o);
}

char *quotearg_n_cut(int n, const char *arg, std::size_t limit) {
  const quoting_options &o = default_quoting_options;
  // Looks at one byte more than the limit, enough to tell "fits" from "longer" without scanning
  // the rest. With limit 3, "abcdef" gives 4 and is cut to abc... in the literal style.
  std::size_t len = strnlen(arg, limit + 1);
  if (len <= limit) return quote_into_slot(n, arg, len, o);
  quote_into_slot(n, arg, limit, o);
  std::vector<char> &buf = *slots[static_cast<std::size_t>(n)];
  // strlen finds the true end because the bytes quoted hold no NUL: strnlen has just passed over
  // them. The dots therefore land after any closing quote.
  std::size_t end = std::strlen(buf.data());
  // Room for three dots and the NUL; max keeps the slot from shrinking. The resize may move the
  // storage, so data() is fetched again afterwards.
  buf.resize(std::max(buf.size(), end + 4));
  std::memcpy(buf.data() + end, "...", 4);
  return buf.data();
}

const char *quote_n_mem(int n, const char *arg, std::size_t argsize) {
  return quote_into_slot(n, arg, argsize, quote_quoting_options);
}

const char *quote_mem(const char *arg, std::size_t argsize) { return quote_n_mem(0, arg, argsize); }

const char *quote_n(int n, const char *arg) { return quote_n_mem(n, arg, SIZE_MAX); }

const char *quote(const char *arg) { return quote_n(0, arg); }

void quotearg_free() {
  // Every pointer handed out from a slot dangles after this.
  slots.clear();
  slots.shrink_to_fit();
}

int quoting_style_index(const char *name) {
  for (int i = 0; quoting_style_args[i]; i++)
    if (std::strcmp(quoting_style_args[i], name) == 0) return i;
  return -1;
}

void tar_list_quoting_styles(std::string &text, const char *prefix) {
  for (int i = 0; quoting_style_args[i]; i++) {
    text += prefix;
    text += quoting_style_args[i];
    text += '\n';
  }
}
