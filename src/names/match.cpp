// Matching a name against one pattern, unanchored, without trying the
// pattern against the whole rest of the name after every '/': a name of a
// hundred thousand components would cost ten billion steps that way.
//
// The unanchored rule is: the pattern matches the name from a start s,
// where s is 0 or follows a '/' that is not followed by another '/'. With
// FNM_LEADING_DIR, "matches from s" means it matches name[s, e) for some e
// at a '/' or at the end. Each shortcut below gives exactly that answer
// with few calls of fnmatch, or calls on short pieces of the name:
//
// - Wildcards that cannot cross a '/' (FNM_FILE_NAME): every '/' of the
//   matched piece is matched by a pattern byte '/', so from each start only
//   the next k+1 components can take part (k: the pattern's '/' bytes).
// - A pattern that starts with '*' (crossing '/'): if it matches from s it
//   matches from the first start too, the '*' taking the bytes in between.
// - A pattern without '*': the matched piece has at most one character per
//   pattern byte, so each start needs only that many bytes of the name.
// - A pattern P = A*B where the '*' is the first wildcard (brackets read as
//   fnmatch reads them, see read_bracket): A matches one character per
//   element, so if P matches from s it matches from the first start where
//   A matches; that start is found with short pieces, and P is then tried
//   once from there. A pattern whose '*' bytes are all members of brackets
//   is one without '*'.
//
// One more rule keeps this exact in a multibyte locale: fnmatch matches text
// as characters when the pattern and the rest of the name decode, and byte
// by byte otherwise. The starts before the last component that does not
// decode are matched byte by byte, the others as characters; the shortcuts
// are applied to each group on its own, and a piece cut from the first
// group gets a '/' and an undecodable byte appended so that fnmatch matches
// it byte by byte too (after that '/' nothing can be reached, see above).
#include "src/names/match.h"

#include <fnmatch.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "src/core/options.h"

namespace {

constexpr std::size_t none = static_cast<std::size_t>(-1);

int fnmatch_flags(int options) {
  return options & (FNM_CASEFOLD | FNM_LEADING_DIR | FNM_FILE_NAME);
}

bool match_one(const char *pattern, const char *f, int options) {
  if (options & MATCH_WILDCARDS) return fnmatch(pattern, f, fnmatch_flags(options)) == 0;
  return fnmatch_no_wildcards(pattern, f, options);
}

// The first start after position i: the position after a '/' at i or later
// that is not followed by another '/'; none when there is no such '/'.
std::size_t next_start(const char *f, std::size_t n, std::size_t i) {
  while (i < n) {
    const void *slash = std::memchr(f + i, '/', n - i);
    if (!slash) return none;
    i = static_cast<std::size_t>(static_cast<const char *>(slash) - f);
    if (f[i + 1] != '/') return i + 1;
    i++;
  }
  return none;
}

// The first start at or after position lo.
std::size_t first_start(const char *f, std::size_t n, std::size_t lo) {
  return lo == 0 ? 0 : next_start(f, n, lo - 1);
}

// The position of the first '/' at or after i, or n.
std::size_t slash_at_or_after(const char *f, std::size_t n, std::size_t i) {
  if (i >= n) return n;
  const void *slash = std::memchr(f + i, '/', n - i);
  return slash ? static_cast<std::size_t>(static_cast<const char *>(slash) - f) : n;
}

bool decodes(const char *s) {
  std::mbstate_t state{};
  return std::mbsrtowcs(nullptr, &s, 0, &state) != static_cast<std::size_t>(-1);
}

// One past the start of the last component that does not decode, 0 when
// every component does: the starts below it see undecodable text after
// them. '/' is never part of a multibyte character, so each component is
// decoded on its own.
std::size_t decodable_from(const char *f, std::size_t n) {
  std::size_t from = 0, component = 0;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < n;) {
    if (f[i] == '/') {
      component = ++i;
      state = std::mbstate_t{};
      continue;
    }
    std::size_t r = std::mbrtowc(nullptr, f + i, n - i, &state);
    if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) {
      from = component + 1;
      i = slash_at_or_after(f, n, i);
      continue;
    }
    i += r ? r : 1;
  }
  return from;
}

// How fnmatch reads a bracket expression opening at p[i], as far as it can
// be told from the pattern alone.
struct bracket_read {
  enum kind_t {
    closed,    // ends at `end`, one past its ']'
    unclosed,  // never closed: the '[' stands for itself (or matches
               // nothing), and the pattern goes on after it
    unclear,   // anything else, left to the plain rule
  } kind;
  std::size_t end;
};

// The members are read as fnmatch reads them when it looks for a match:
// plain bytes, escapes (a backslash and one byte), ranges, character
// classes ("[:" letters ":]"), equivalence classes "[=c=]" and collating
// symbols "[.c.]" of one ASCII character; a ']' right after "[" or "[!"
// is a member. After a member has matched, fnmatch skips the rest with a
// simpler reading; the members are kept to the forms where both readings
// find the same ']', so that the expression always takes one character or
// fails. Forms that end the match on their own (a trailing backslash, a
// range to the end of the pattern, "[." not closed) and forms read
// differently in a multibyte locale are unclear. A ']' right after "[^"
// ends the expression only when POSIXLY_CORRECT is set: unclear too.
//
// An unclosed '[' reads the members up to the end of the whole pattern, so
// the pattern before a '*' behaves as it does in the whole pattern only
// when that '*' starts a member here: with `cut` given, an unclosed
// bracket in which no member starts at `cut` is unclear.
bracket_read read_bracket(const char *p, std::size_t i, std::size_t cut) {
  std::size_t j = i + 1;
  bool caret = p[j] == '^';
  if (p[j] == '!' || caret) j++;
  const std::size_t first = j;
  if (caret && (p[j] == ']' || p[j] == '-')) return {bracket_read::unclear, 0};
  bool at_cut = false;
  for (;;) {
    at_cut = at_cut || j == cut;
    unsigned char c = p[j];
    if (c == '\0')
      return {cut == none || at_cut ? bracket_read::unclosed : bracket_read::unclear, 0};
    if (c == ']' && j != first) return {bracket_read::closed, j + 1};
    const std::size_t member = j;
    bool may_start_range = true;
    if (c == '\\') {
      if (!p[j + 1]) return {bracket_read::unclear, 0};
      j += 2;
    } else if (c == '[' && p[j + 1] == ':') {
      std::size_t k = j + 2;
      while (p[k] >= 'a' && p[k] < 'z' && k - j < 20) k++;
      if (k - j >= 20) return {bracket_read::unclear, 0};
      if (p[k] == ':' && p[k + 1] == ']') {
        j = k + 2;   // a class (an unknown name matches nothing)
        may_start_range = false;
      } else {
        j++;         // not a class: the '[' is a plain member
      }
    } else if (c == '[' && (p[j + 1] == '=' || p[j + 1] == '.')) {
      unsigned char x = p[j + 2];
      if (x >= 0x80) return {bracket_read::unclear, 0};
      if (x != '\0' && p[j + 3] == p[j + 1] && p[j + 4] == ']') {
        may_start_range = p[j + 1] == '.';
        j += 5;
      } else if (p[j + 1] == '=') {
        j++;         // not an equivalence class: a plain '['
      } else {
        return {bracket_read::unclear, 0};
      }
    } else {
      j++;
    }
    if (may_start_range && p[j] == '-' && p[j + 1] != ']') {
      bool escaped = p[j + 1] == '\\';
      std::size_t k = j + 1 + escaped;
      if (p[k] == '\0') return {bracket_read::unclear, 0};
      // A range that ends in '[' reads a collating symbol after it as its
      // end, and the skipping reads a class or an equivalence class that
      // starts at an unescaped '[': the same reading only when no member
      // comes before the range.
      if (p[k] == '[' &&
          (p[k + 1] == '.' ||
           (!escaped && (p[k + 1] == ':' || p[k + 1] == '=') && member != first)))
        return {bracket_read::unclear, 0};
      j = k + 1;
    }
  }
}

constexpr std::size_t no_star = none - 1;

// The position of the first '*' of the pattern that is a wildcard (not
// escaped, not a member of a bracket expression), no_star when there is
// none, none when that cannot be told. Before that '*' every element takes
// exactly one character or fails.
std::size_t first_wildcard_star(const char *p, std::size_t cut) {
  for (std::size_t i = 0;;) {
    switch (p[i]) {
      case '\0': return no_star;
      case '*': return i;
      case '\\':
        if (!p[i + 1]) return no_star;
        i += 2;
        break;
      case '[': {
        bracket_read b = read_bracket(p, i, cut);
        if (b.kind == bracket_read::unclear) return none;
        i = b.kind == bracket_read::closed ? b.end : i + 1;
        break;
      }
      default: i++;
    }
  }
}

// The unanchored rule for a wildcard pattern.
class unanchored_match {
 public:
  unanchored_match(const char *pattern, const char *f, int flags)
      : p_(pattern), f_(f), n_(std::strlen(f)), flags_(flags) {
    // Groups of starts: [0, split_) byte by byte, [split_, n] as text.
    if (MB_CUR_MAX > 1 && decodes(pattern)) {
      split_ = decodable_from(f, n_);
      cut_bytewise_ = true;
    } else {
      split_ = n_ + 1;   // one group
      cut_bytewise_ = false;
    }
  }

  bool run() {
    if (flags_ & FNM_FILE_NAME) return within_components();
    if (p_[0] == '*') return leading_star();
    std::size_t plen = std::strlen(p_);
    if (!std::strchr(p_, '*')) return star_free(plen);
    std::size_t star = first_wildcard_star(p_, none);
    if (star == no_star) return star_free(plen);
    // Read again with the '*' found: an unclosed '[' before it must read
    // the pattern before it as the whole pattern does.
    if (star != none && first_wildcard_star(p_, star) == star) return first_prefix_match(star);
    return exclude_fnmatch_plain(p_, f_, flags_ | MATCH_WILDCARDS);
  }

 private:
  // fnmatch on name[s, e) as it would match the rest of the name there.
  bool piece(const char *pattern, std::size_t s, std::size_t e) {
    if (e >= n_) return fnmatch(pattern, f_ + s, flags_) == 0;
    scratch_.assign(f_ + s, e - s);
    if (cut_bytewise_ && s < split_) scratch_ += "/\xff";
    return fnmatch(pattern, scratch_.c_str(), flags_) == 0;
  }

  template <typename Fn>
  bool each_start(std::size_t lo, std::size_t hi, Fn fn) {
    for (std::size_t s = first_start(f_, n_, lo); s != none && s < hi;
         s = next_start(f_, n_, s))
      if (fn(s)) return true;
    return false;
  }

  // Each group's starts in turn: fn(s, hi) returns true to stop (a match),
  // or the group is left when each_start finds nothing.
  template <typename Fn>
  bool each_group(Fn fn) {
    if (split_ > 0 && fn(0, split_ < n_ + 1 ? split_ : n_ + 1)) return true;
    return split_ <= n_ && fn(split_, n_ + 1);
  }

  bool within_components() {
    std::size_t k = 0;
    for (const char *q = p_; *q; q++) k += *q == '/';
    return each_group([&](std::size_t lo, std::size_t hi) {
      return each_start(lo, hi, [&](std::size_t s) {
        // The end of the (k+1)-th component from s.
        std::size_t e = s;
        for (std::size_t i = 0; i <= k && e < n_; i++) e = slash_at_or_after(f_, n_, i ? e + 1 : e);
        if (!(flags_ & FNM_LEADING_DIR) && e < n_) return false;   // more '/' than the pattern has
        return piece(p_, s, e);
      });
    });
  }

  bool leading_star() {
    return each_group([&](std::size_t lo, std::size_t hi) {
      std::size_t s = first_start(f_, n_, lo);
      return s != none && s < hi && piece(p_, s, n_);
    });
  }

  // The end of a piece from s that holds every match of a star-free
  // pattern (or prefix) of plen bytes, cut at a '/' or the end.
  std::size_t reach(std::size_t s, std::size_t plen) {
    std::size_t most = plen * MB_CUR_MAX;
    return most >= n_ - s ? n_ : slash_at_or_after(f_, n_, s + most);
  }

  bool star_free(std::size_t plen) {
    return each_group([&](std::size_t lo, std::size_t hi) {
      return each_start(lo, hi, [&](std::size_t s) {
        std::size_t e = reach(s, plen);
        if (!(flags_ & FNM_LEADING_DIR) && e < n_) return false;   // too far from the end
        return piece(p_, s, e);
      });
    });
  }

  bool first_prefix_match(std::size_t prefix) {
    std::string head(p_, prefix);
    head += '*';
    return each_group([&](std::size_t lo, std::size_t hi) {
      std::size_t first = none;
      each_start(lo, hi, [&](std::size_t s) {
        if (!piece(head.c_str(), s, reach(s, prefix))) return false;
        first = s;
        return true;
      });
      return first != none && piece(p_, first, n_);
    });
  }

  const char *p_;
  const char *f_;
  std::size_t n_;
  int flags_;
  std::size_t split_;
  bool cut_bytewise_;
  std::string scratch_;
};

}  // namespace

bool fnmatch_no_wildcards(const char *pattern, const char *f, int options) {
  if (!(options & FNM_LEADING_DIR))
    return (options & FNM_CASEFOLD) ? strcasecmp(pattern, f) == 0
                                    : std::strcmp(pattern, f) == 0;
  std::size_t patlen = std::strlen(pattern);
  if (!(options & FNM_CASEFOLD))
    return std::strncmp(pattern, f, patlen) == 0 && (f[patlen] == '\0' || f[patlen] == '/');
  // Only a leading part as long as the pattern can be equal to it.
  for (std::size_t i = 0; i <= patlen; i++) {
    if (f[i] == '/' || f[i] == '\0') {
      if (i == patlen) return strncasecmp(pattern, f, i) == 0;
      if (f[i] == '\0') return false;
    }
  }
  return false;
}

bool exclude_fnmatch_plain(const char *pattern, const char *f, int options) {
  if (match_one(pattern, f, options)) return true;
  if (!(options & MATCH_ANCHORED))
    for (const char *p = f; *p; p++)
      if (*p == '/' && p[1] != '/' && match_one(pattern, p + 1, options)) return true;
  return false;
}

bool exclude_fnmatch(const char *pattern, const char *f, int options) {
  // Literal names cost the pattern's length at each start; an anchored
  // pattern is tried once.
  if (!(options & MATCH_WILDCARDS) || (options & MATCH_ANCHORED))
    return exclude_fnmatch_plain(pattern, f, options);
  return unanchored_match(pattern, f, fnmatch_flags(options)).run();
}
