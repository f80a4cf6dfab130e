// --pax-option: the delete and override lists, the names and times of the
// extended-header members, and the name templates.
#include <fnmatch.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/diag.h"
#include "lib/safer_name.h"
#include "src/core/options.h"
#include "src/core/tar.h"
#include "src/pax/xheader.h"
#include "util/quotearg.h"

// Turns --pax-option text into settings for the whole run and answers the questions the record
// code asks of them. An argument is cut at its commas, each piece is split into keyword and value,
// and the result lands in one of three lists or in a name or time setting. Checks against xhdr_tab
// come before a list is touched, so protected keywords stay out of them. The two member-name
// functions fill in a default template when none is set, then expand it through
// xheader_format_name.
std::forward_list<keyword_list_entry> keyword_pattern_list;
std::forward_list<keyword_list_entry> keyword_override_list;
std::forward_list<keyword_list_entry> keyword_global_override_list;
std::string exthdr_name;
std::string globexthdr_name;
const char *exthdr_mtime_option;
time_t exthdr_mtime;
const char *globexthdr_mtime_option;
time_t globexthdr_mtime;
std::uintmax_t global_header_count;

namespace {

// The texts of the exthdr.mtime and globexthdr.mtime items, kept for the
// run so the option pointers stay valid.
std::string exthdr_mtime_text;
std::string globexthdr_mtime_text;

// The cast matters because isspace is undefined for negative char values other than EOF.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A decimal number of seconds, optionally signed, with nothing after it.
bool parse_seconds(const std::string &s, time_t *out) {
  const char *p = s.c_str();
  if (!*p) return false;
  errno = 0;
  char *end;
  long long v = std::strtoll(p, &end, 10);
  // Rejects text without digits, trailing characters and values beyond long long; errno was
  // cleared above because strtoll sets it only on failure.
  if (end == p || *end || errno == ERANGE) return false;
  // The round trip through time_t catches values that a narrower time_t would cut.
  if (static_cast<long long>(static_cast<time_t>(v)) != v) return false;
  *out = static_cast<time_t>(v);
  return true;
}

// A bad value is reported and leaves the earlier setting whole. On success *option points into
// *text, so text must outlive every use of the option.
void set_mtime_item(const std::string &value, std::string *text, const char **option,
                    time_t *seconds) {
  time_t t;
  if (!parse_seconds(value, &t)) {
    error_msg(0, "Time stamp is out of allowed range");
    return;
  }
  *text = value;
  *option = text->c_str();
  *seconds = t;
}

void decode_item(std::string item) {
  // Only the first '=' splits the item, so a value may contain more of them.
  std::size_t eq = item.find('=');
  if (eq == std::string::npos)
    usage_error("Keyword %s is unknown or not yet implemented", item.c_str());
  // For "atime:=5", eq is 6 and item[5] is ':', so the keyword ends at 5 and the item applies per
  // member. The eq > 0 test guards an item that starts with '='.
  bool per_member = eq > 0 && item[eq - 1] == ':';
  std::size_t kend = per_member ? eq - 1 : eq;
  while (kend > 0 && is_blank(item[kend - 1])) kend--;
  std::string keyword = item.substr(0, kend);
  std::size_t vstart = eq + 1;
  while (vstart < item.size() && is_blank(item[vstart])) vstart++;
  std::string value = item.substr(vstart);

  if (keyword == "delete") {
    if (xheader_protected_pattern_p(value.c_str()))
      usage_error("Pattern %s cannot be used", quote(value.c_str()));
    keyword_pattern_list.push_front({value, std::string()});
  } else if (keyword == "exthdr.name") {
    exthdr_name = value;
  } else if (keyword == "globexthdr.name") {
    globexthdr_name = value;
  } else if (keyword == "exthdr.mtime") {
    set_mtime_item(value, &exthdr_mtime_text, &exthdr_mtime_option, &exthdr_mtime);
  } else if (keyword == "globexthdr.mtime") {
    set_mtime_item(value, &globexthdr_mtime_text, &globexthdr_mtime_option,
                   &globexthdr_mtime);
  } else {
    if (xheader_protected_keyword_p(keyword.c_str()))
      usage_error("Keyword %s cannot be overridden", keyword.c_str());
    if (per_member)
      keyword_override_list.push_front({keyword, value});
    else
      keyword_global_override_list.push_front({keyword, value});
  }
}

void append_decimal(std::string *out, std::uintmax_t v) { *out += std::to_string(v); }

}  // namespace

void xheader_set_option(const char *string) {
  const char *p = string;
  for (;;) {
    const char *comma = std::strchr(p, ',');
    std::size_t n = comma ? static_cast<std::size_t>(comma - p) : std::strlen(p);
    // Empty pieces, as in "a=1,,b=2", are skipped. A comma always ends an item, so a value cannot
    // contain one.
    if (n > 0) decode_item(std::string(p, n));
    if (!comma) break;
    p = comma + 1;
  }
}

bool xheader_keyword_deleted_p(const char *keyword) {
  for (const keyword_list_entry &kp : keyword_pattern_list)
    if (fnmatch(kp.pattern.c_str(), keyword, 0) == 0) return true;
  return false;
}

bool xheader_keyword_override_p(const char *keyword) {
  for (const keyword_list_entry &kp : keyword_override_list)
    if (kp.pattern == keyword) return true;
  return false;
}

// Runs the user's pattern against each protected keyword, so a wildcard such as "*" is refused if
// it would cover even one.
bool xheader_protected_pattern_p(const char *pattern) {
  for (const keyword_handler *p = xhdr_tab; p->keyword; p++)
    if ((p->flags & XHDR_PROTECTED) && fnmatch(pattern, p->keyword, 0) == 0) return true;
  return false;
}

bool xheader_protected_keyword_p(const char *keyword) {
  for (const keyword_handler *p = xhdr_tab; p->keyword; p++)
    if ((p->flags & XHDR_PROTECTED) && std::strcmp(p->keyword, keyword) == 0) return true;
  return false;
}

// With a null st, dir and base stay empty and %d and %f expand to nothing.
std::string xheader_format_name(const tar_stat *st, const char *fmt, std::uintmax_t n) {
  std::string dir;
  std::string base;
  if (st) {
    const std::string &name = st->stored_name;
    // The last component starts after the last slash that is followed by
    // something other than slashes; its trailing slashes belong to it.
    std::size_t end = name.size();
    while (end > 0 && name[end - 1] == '/') end--;
    // For "a/b//", end is 3 and the slash found is at 1, giving base "b//" and dir "a". A name
    // without such a slash gets dir ".", and "/x" gets "/".
    std::size_t slash = name.rfind('/', end == 0 ? 0 : end - 1);
    if (end == 0 || slash == std::string::npos) {
      base = name;
      dir.assign(1, '.');
    } else {
      base = name.substr(slash + 1);
      std::size_t dend = slash;
      while (dend > 0 && name[dend - 1] == '/') dend--;
      dir = dend == 0 ? std::string("/") : name.substr(0, dend);
    }
    std::string safe = safer_name_suffix(dir.c_str(), false, absolute_names_option);
    dir.swap(safe);
  }

  std::string out;
  for (const char *p = fmt; *p; p++) {
    // A lone '%' at the end of the template is copied as it stands.
    if (*p != '%' || !p[1]) {
      out.push_back(*p);
      continue;
    }
    switch (p[1]) {
      case '%':
        out.push_back('%');
        break;
      case 'd':
        out += dir;
        break;
      case 'f':
        out += base;
        break;
      case 'p':
        append_decimal(&out, static_cast<std::uintmax_t>(getpid()));
        break;
      case 'n':
        append_decimal(&out, n);
        break;
      default:
        // An unknown directive keeps both characters, so "%z" stays "%z".
        out.push_back(p[0]);
        out.push_back(p[1]);
        break;
    }
    p++;
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Trailing slashes, including those carried in by base, are gone here; a result of slashes alone
  // becomes empty.
  return out;
}

std::string xheader_xhdr_name(const tar_stat *st) {
  if (exthdr_name.empty()) exthdr_name = "%d/PaxHeaders.%p/%f";
  // The number is fixed at 0, so %n in this template always gives "0".
  return xheader_format_name(st, exthdr_name.c_str(), 0);
}

std::string xheader_ghdr_name() {
  // TMPDIR is consulted only while no template is set; the built one is then kept for later calls.
  if (globexthdr_name.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    if (!tmp) tmp = "/tmp";
    globexthdr_name = std::string(tmp) + "/GlobalHead.%p.%n";
  }
  // The count is read but not advanced here, so repeated calls give the same number until it
  // changes; a count of 0 yields 1.
  return xheader_format_name(nullptr, globexthdr_name.c_str(), global_header_count + 1);
}
