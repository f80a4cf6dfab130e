// Parsing and applying --transform expressions.
#include "src/names/transform.h"

#include <regex.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/diag.h"
#include "src/core/options.h"

// Parses sed-style replacement expressions and runs names through them in the order given.
// parse_transform_expr splits an expression at its delimiters, compiles the pattern and cuts the
// replacement into segments, from which single_transform later builds the new name.
// transform_name_fp chains the expressions that apply to the requested kind, each working on the
// result of the one before. Texts arrive through set_transform_expr or are fetched on first use by
// ensure_parsed, and set_called keeps the second way from running after the first. transform_flags
// is parser state: the default kinds for the expressions that follow.
int transform_flags = XFORM_MEMBER_NAME | XFORM_HARDLINK_TARGET | XFORM_SYMLINK_TARGET;

namespace {

// The two _next controls change the first character of one segment and then give way; ctl_upcase
// and ctl_locase stay in force until another control replaces them.
enum case_ctl { ctl_stop, ctl_upcase_next, ctl_locase_next, ctl_upcase, ctl_locase };

struct replace_segm {
  // Says which of the fields below counts. It has no default, so code that builds a segment must
  // set it.
  enum { literal, backref, case_control } type;
  std::string text;        // literal
  std::size_t ref = 0;     // backref
  case_ctl ctl = ctl_stop; // case_control
};

struct transform {
  bool global = false;
  // XFORM_ bits taken from transform_flags at parse time and then altered by the expression's own
  // flags, so a later flags= does not reach back.
  int kinds = 0;
  // 0 when no number was given; otherwise the matches before this one are kept unchanged.
  unsigned long match_number = 0;
  regex_t regex;
  // Set after regcomp succeeds, so the destructor does not pass an uncompiled regex to regfree.
  bool compiled = false;
  std::vector<replace_segm> repl;

  transform() = default;
  // The regex owns memory that regfree releases, and a copy would release it twice; the list
  // therefore holds pointers.
  transform(const transform &) = delete;
  transform &operator=(const transform &) = delete;
  ~transform() {
    if (compiled) regfree(&regex);
  }
};

std::vector<std::unique_ptr<transform>> transforms;
bool set_called = false;               // option decoding hands us the texts
std::size_t lazily_parsed = 0;         // else: transform_expressions parsed so far

// Adds (lower case) or removes (upper case) a kind; false for other letters.
bool parse_xform_flag(int *flags, char c) {
  switch (c) {
    case 'r': *flags |= XFORM_MEMBER_NAME; return true;
    case 'R': *flags &= ~XFORM_MEMBER_NAME; return true;
    case 'h': *flags |= XFORM_HARDLINK_TARGET; return true;
    case 'H': *flags &= ~XFORM_HARDLINK_TARGET; return true;
    case 's': *flags |= XFORM_SYMLINK_TARGET; return true;
    case 'S': *flags &= ~XFORM_SYMLINK_TARGET; return true;
    default: return false;
  }
}

void add_literal(transform *tf, const char *beg, const char *end) {
  // An empty range adds nothing, so the parser can store the text before an escape without
  // checking whether there is some.
  if (end > beg) {
    replace_segm s;
    s.type = replace_segm::literal;
    s.text.assign(beg, end);
    tf->repl.push_back(std::move(s));
  }
}

void add_char(transform *tf, char c) { add_literal(tf, &c, &c + 1); }

void add_backref(transform *tf, std::size_t ref) {
  replace_segm s;
  s.type = replace_segm::backref;
  s.ref = ref;
  tf->repl.push_back(std::move(s));
}

void add_case_ctl(transform *tf, case_ctl ctl) {
  replace_segm s;
  s.type = replace_segm::case_control;
  s.ctl = ctl;
  tf->repl.push_back(std::move(s));
}

// Parse one expression starting at expr; returns where the next begins.
const char *parse_transform_expr(const char *expr) {
  if (std::strncmp(expr, "flags=", 6) == 0) {
    // A flags= part builds no expression. It starts from no kinds at all, so in "flags=r;s/a/b/"
    // the replacement applies to member names alone.
    transform_flags = 0;
    for (expr += 6; *expr; expr++) {
      if (*expr == ';') {
        expr++;
        break;
      }
      if (!parse_xform_flag(&transform_flags, *expr))
        usage_error("Unknown transform flag: %c", *expr);
    }
    return expr;
  }

  if (expr[0] != 's' || !expr[1]) usage_error("Invalid transform expression");
  char delim = expr[1];

  std::size_t i, j;
  // i and j end on the second and third delimiter, and a backslash takes the next character with
  // it, so an escaped delimiter ends nothing. In "s/a/b/g" they are 3 and 5, which puts the
  // pattern at offset 2, the replacement at 4 and the flags at 6.
  for (i = 2; expr[i] && expr[i] != delim; i++)
    if (expr[i] == '\\' && expr[i + 1]) i++;
  if (expr[i] != delim) usage_error("Invalid transform expression");
  for (j = i + 1; expr[j] && expr[j] != delim; j++)
    if (expr[j] == '\\' && expr[j + 1]) j++;
  if (expr[j] != delim) usage_error("Invalid transform expression");

  auto tf = std::make_unique<transform>();
  tf->kinds = transform_flags;
  int cflags = 0;
  const char *p;
  for (p = expr + j + 1; *p && *p != ';'; p++) {
    switch (*p) {
      case 'g': tf->global = true; break;
      case 'i': cflags |= REG_ICASE; break;
      case 'x': cflags |= REG_EXTENDED; break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        char *end;
        tf->match_number = std::strtoul(p, &end, 0);
        // strtoul stops after the number; one step back lets the loop's p++ land on the next flag.
        p = end - 1;
        break;
      }
      default:
        if (!parse_xform_flag(&tf->kinds, *p))
          usage_error("Unknown flag in transform expression: %c", *p);
        break;
    }
  }
  // Step over the separator, or the next call from parse_all would begin at ';' and reject it.
  if (*p == ';') p++;

  std::string pattern(expr + 2, i - 2);
  int rc = regcomp(&tf->regex, pattern.c_str(), cflags);
  if (rc != 0) {
    char errbuf[512];
    regerror(rc, &tf->regex, errbuf, sizeof errbuf);
    usage_error("Invalid transform expression: %s", errbuf);
  }
  tf->compiled = true;
  // An anchored pattern can match only once.
  if (!pattern.empty() && (pattern.front() == '^' || pattern.back() == '$')) tf->global = false;

  std::string repl(expr + i + 1, j - i - 1);
  const char *cur = repl.c_str();
  // Start of the plain text not yet stored. An escape or '&' stores that text first, and beg then
  // moves past it.
  const char *beg = cur;
  while (*cur) {
    if (*cur == '\\') {
      add_literal(tf.get(), beg, cur);
      char c = *++cur;
      switch (c) {
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
          char *end;
          // Takes as many digits as follow, so "\12" is group 12 and not group 1 with a "2". The
          // check against re_nsub lets single_transform index matches without a test of its own.
          std::size_t n = std::strtoul(cur, &end, 10);
          if (n > tf->regex.re_nsub)
            usage_error("Invalid transform replacement: back reference out of range");
          add_backref(tf.get(), n);
          cur = end;
          break;
        }
        case '\\': add_char(tf.get(), '\\'); cur++; break;
        case 'a': add_char(tf.get(), '\a'); cur++; break;
        case 'b': add_char(tf.get(), '\b'); cur++; break;
        case 'f': add_char(tf.get(), '\f'); cur++; break;
        case 'n': add_char(tf.get(), '\n'); cur++; break;
        case 'r': add_char(tf.get(), '\r'); cur++; break;
        case 't': add_char(tf.get(), '\t'); cur++; break;
        case 'v': add_char(tf.get(), '\v'); cur++; break;
        case '&': add_char(tf.get(), '&'); cur++; break;
        case 'L': add_case_ctl(tf.get(), ctl_locase); cur++; break;
        case 'l': add_case_ctl(tf.get(), ctl_locase_next); cur++; break;
        case 'U': add_case_ctl(tf.get(), ctl_upcase); cur++; break;
        case 'u': add_case_ctl(tf.get(), ctl_upcase_next); cur++; break;
        case 'E': add_case_ctl(tf.get(), ctl_stop); cur++; break;
        // cur stays on the terminator here, which ends the loop.
        case '\0': add_char(tf.get(), '\\'); break;  // a lone final backslash
        default: {
          char both[2] = {'\\', c};
          add_literal(tf.get(), both, both + 2);
          cur++;
          break;
        }
      }
      beg = cur;
    } else if (*cur == '&') {
      add_literal(tf.get(), beg, cur);
      // Group 0 is the whole match, so '&' and "\0" mean the same.
      add_backref(tf.get(), 0);
      beg = ++cur;
    } else {
      cur++;
    }
  }
  add_literal(tf.get(), beg, cur);
  transforms.push_back(std::move(tf));
  return p;
}

void parse_all(const char *arg) {
  while (*arg) arg = parse_transform_expr(arg);
}

// Without option decoding handing the texts over, parse the recorded ones
// on first use.
void ensure_parsed() {
  if (set_called) return;
  // The counter keeps its place between calls, so texts recorded later are picked up without
  // parsing the earlier ones twice.
  while (lazily_parsed < transform_expressions.size())
    parse_all(transform_expressions[lazily_parsed++].c_str());
}

void run_case_conv(case_ctl ctl, const char *ptr, std::size_t size, std::string *out) {
  std::size_t start = out->size();
  out->append(ptr, size);
  // An empty segment has no first character for the _next controls to change.
  if (size == 0) return;
  char *p = out->data() + start;
  switch (ctl) {
    case ctl_upcase_next: p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))); break;
    case ctl_locase_next: p[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0]))); break;
    case ctl_upcase:
      for (std::size_t k = 0; k < size; k++)
        p[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[k])));
      break;
    case ctl_locase:
      for (std::size_t k = 0; k < size; k++)
        p[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[k])));
      break;
    case ctl_stop: break;
  }
}

// One output buffer reused for every name.
std::string output;
std::vector<regmatch_t> matches;

// Leaves the result in output, which is cleared first, so the input must not be that same string.
// An empty name skips the loop and stays empty whatever the pattern.
void single_transform(const transform *tf, const std::string &in) {
  output.clear();
  // One slot for the whole match and one for each group.
  matches.resize(tf->regex.re_nsub + 1);
  case_ctl save_ctl = ctl_stop, cur_ctl = ctl_stop;
  // Used after a segment is written: a one-shot control is spent and the one set aside returns.
  // With "\U\l&-x" and the match "AB" the output is "aB" and then "-X".
  auto reset = [&] {
    if (cur_ctl == ctl_upcase_next || cur_ctl == ctl_locase_next) {
      cur_ctl = save_ctl;
      save_ctl = ctl_stop;
    }
  };

  const char *input = in.c_str();
  unsigned long nmatches = 0;
  while (*input) {
    std::size_t disp;
    // Each search sees the remaining text as a new string, so '^' matches at every restart.
    // Clearing global for such patterns keeps "s/^a//g" from taking both letters off "aab"; the
    // result is "ab".
    if (regexec(&tf->regex, input, matches.size(), matches.data(), 0) == 0) {
      disp = static_cast<std::size_t>(matches[0].rm_eo);
      output.append(input, static_cast<std::size_t>(matches[0].rm_so));
      nmatches++;
      // "s/a/b/2" turns "aaa" into "aba": the first match is copied, the second replaced and the
      // rest appended. With g as well, the third is replaced too and the result is "abb".
      if (tf->match_number && nmatches < tf->match_number) {
        output.append(input + matches[0].rm_so, disp - static_cast<std::size_t>(matches[0].rm_so));
      } else {
        for (const replace_segm &segm : tf->repl) {
          switch (segm.type) {
            case replace_segm::literal:
              run_case_conv(cur_ctl, segm.text.data(), segm.text.size(), &output);
              reset();
              break;
            case replace_segm::backref: {
              const regmatch_t &m = matches[segm.ref];
              // A group that took no part in the match has offsets of -1. It writes nothing and
              // leaves a pending one-shot control for the next segment.
              if (m.rm_so != -1 && m.rm_eo != -1) {
                run_case_conv(cur_ctl, input + m.rm_so, static_cast<std::size_t>(m.rm_eo - m.rm_so),
                              &output);
                reset();
              }
              break;
            }
            case replace_segm::case_control:
              if (segm.ctl == ctl_upcase_next || segm.ctl == ctl_locase_next) {
                if (save_ctl != ctl_upcase_next && save_ctl != ctl_locase_next) save_ctl = cur_ctl;
              }
              cur_ctl = segm.ctl;
              break;
          }
        }
      }
      // An empty match where the search started: keep that character and
      // search on after it, so the scan always advances.
      if (disp == 0) {
        output += *input;
        disp = 1;
      }
      input += disp;
      if (!tf->global && !(tf->match_number && nmatches < tf->match_number)) {
        output.append(input);
        break;
      }
    } else {
      output.append(input);
      break;
    }
  }
}

}  // namespace

void transform_parse_recorded() { ensure_parsed(); }

void set_transform_expr(const char *arg) {
  // From here on the recorded texts are not consulted, so a caller of this function has to hand
  // over each expression itself.
  set_called = true;
  parse_all(arg);
}

bool transform_program_p() {
  // Without this, recorded texts not yet parsed would be reported as no transforms.
  ensure_parsed();
  return !transforms.empty();
}

// The result tells whether an expression of this kind ran, even if its pattern did not match. With
// a callback it is true in any case, and the callback gets the name after the expressions have
// been applied.
bool transform_name_fp(std::string *name, int kind, transform_callback fun, void *data) {
  ensure_parsed();
  bool applied = false;
  std::string cur;
  for (const auto &tf : transforms) {
    if (!(tf->kinds & kind)) continue;
    single_transform(tf.get(), applied ? cur : *name);
    // Takes the result out before the next round clears output, and leaves the old string's memory
    // there for reuse.
    cur.swap(output);
    applied = true;
  }
  if (applied) *name = std::move(cur);
  if (fun) {
    fun(kind, name, data);
    return true;
  }
  return applied;
}

bool transform_name(std::string *name, int kind) {
  return transform_name_fp(name, kind, nullptr, nullptr);
}

void clear_transforms() {
  transforms.clear();
  transform_flags = XFORM_MEMBER_NAME | XFORM_HARDLINK_TARGET | XFORM_SYMLINK_TARGET;
  // Keeps ensure_parsed from bringing the recorded expressions back on the next use.
  set_called = true;
}
