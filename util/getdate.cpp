// Free-form date parsing. The text is scanned item by item; each item is a
// date, a time of day, a zone, a day of the week or a relative offset, and
// they may come in any order. Absolute items fix fields of a calendar date
// that starts as "now"; relative items are added at the end.
#include "util/getdate.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace {

struct name_value {
  const char *name;
  int value;
};

const name_value month_table[] = {
    {"january", 1}, {"february", 2}, {"march", 3},     {"april", 4},
    {"may", 5},     {"june", 6},     {"july", 7},      {"august", 8},
    {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
};

const name_value weekday_table[] = {
    {"sunday", 0}, {"monday", 1}, {"tuesday", 2}, {"wednesday", 3},
    {"thursday", 4}, {"friday", 5}, {"saturday", 6},
};

// Offsets east of UTC in minutes.
const name_value zone_table[] = {
    {"utc", 0},      {"ut", 0},       {"gmt", 0},      {"z", 0},
    {"wet", 0},      {"west", 60},    {"bst", 60},     {"cet", 60},
    {"cest", 120},   {"met", 60},     {"mest", 120},   {"eet", 120},
    {"eest", 180},   {"msk", 180},    {"ist", 330},    {"hkt", 480},
    {"awst", 480},   {"jst", 540},    {"kst", 540},    {"acst", 570},
    {"aest", 600},   {"aedt", 660},   {"nzst", 720},   {"nzdt", 780},
    {"ast", -240},   {"adt", -180},   {"nst", -210},   {"ndt", -150},
    {"est", -300},   {"edt", -240},   {"cst", -360},   {"cdt", -300},
    {"mst", -420},   {"mdt", -360},   {"pst", -480},   {"pdt", -420},
    {"akst", -540},  {"akdt", -480},  {"hst", -600},
};

// "second" is found only in unit_table, so it is read as a unit of time and not as an ordinal.
const name_value ordinal_table[] = {
    {"last", -1}, {"this", 0},    {"next", 1},     {"first", 1},
    {"third", 3}, {"fourth", 4},  {"fifth", 5},    {"sixth", 6},
    {"seventh", 7}, {"eighth", 8}, {"ninth", 9},   {"tenth", 10},
    {"eleventh", 11}, {"twelfth", 12},
};

// The first six values index parser::rel, so their order and that array's size must stay in step.
enum unit_kind { U_YEAR, U_MONTH, U_DAY, U_HOUR, U_MINUTE, U_SECOND, U_NONE };

struct unit_entry {
  const char *name;
  unit_kind kind;
  int multiplier;
};

const unit_entry unit_table[] = {
    {"year", U_YEAR, 1},     {"years", U_YEAR, 1},
    {"month", U_MONTH, 1},   {"months", U_MONTH, 1},
    {"fortnight", U_DAY, 14}, {"fortnights", U_DAY, 14},
    {"week", U_DAY, 7},      {"weeks", U_DAY, 7},
    {"day", U_DAY, 1},       {"days", U_DAY, 1},
    {"hour", U_HOUR, 1},     {"hours", U_HOUR, 1},
    {"minute", U_MINUTE, 1}, {"minutes", U_MINUTE, 1},
    {"min", U_MINUTE, 1},    {"mins", U_MINUTE, 1},
    {"second", U_SECOND, 1}, {"seconds", U_SECOND, 1},
    {"sec", U_SECOND, 1},    {"secs", U_SECOND, 1},
};

// State gathered while scanning. Each have_ flag for a date, time, zone or weekday marks its
// fields as set and makes a second item of that kind fail; relative items may repeat and add up in
// rel.
struct parser {
  const char *p;

  bool have_date = false, have_time = false, have_zone = false, have_day = false;
  long long year = 0;
  int month = 0, day = 0;
  // False after a date without a year, such as "March 1"; get_date then keeps the current year
  // unless a later number supplies one.
  bool year_given = true;
  int hour = 0, minute = 0, second = 0;
  long nsec = 0;
  int zone_minutes = 0;
  int weekday = 0, weekday_ordinal = 0;
  // Relative items.
  long long rel[6] = {0, 0, 0, 0, 0, 0};
  // Kept apart from rel[U_SECOND]; it may be negative or exceed a second, and get_date carries it
  // over at the end.
  long long rel_ns = 0;
  bool have_rel = false;
  std::size_t rel_mark = 0;  // items before "ago" are negated up to here
};

// On overflow the builtins still store the wrapped result, so a caller that gets false must give
// up and not use the value.
bool add_ll(long long &acc, long long v) { return !__builtin_add_overflow(acc, v, &acc); }
bool mul_ll(long long a, long long b, long long &out) { return !__builtin_mul_overflow(a, b, &out); }

void skip_blanks(parser &ps) {
  while (*ps.p && (std::isspace(static_cast<unsigned char>(*ps.p)) || *ps.p == ','))
    ps.p++;
}

// Read decimal digits; false on overflow. Sets len to the digit count.
bool read_digits(const char *&q, long long &value, int &len) {
  // Having no digit at all also gives false. The count includes leading zeros, which lets callers
  // tell the year "24" (2024) from "0024" (24).
  value = 0;
  len = 0;
  while (std::isdigit(static_cast<unsigned char>(*q))) {
    if (!mul_ll(value, 10, value) || !add_ll(value, *q - '0')) return false;
    q++;
    len++;
  }
  return len > 0;
}

// Fractional digits after '.' or ',' as nanoseconds (extra digits dropped).
long read_fraction(const char *&q) {
  // ".25" reads 25 from two digits and is then multiplied by ten seven times, giving 250000000.
  // Digits after the ninth are still stepped over, so the cursor ends behind the fraction.
  long ns = 0;
  int digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*q))) {
    if (digits < 9) {
      ns = ns * 10 + (*q - '0');
      digits++;
    }
    q++;
  }
  while (digits++ < 9) ns *= 10;
  return ns;
}

std::string read_word(const char *&q) {
  std::string w;
  while (std::isalpha(static_cast<unsigned char>(*q))) {
    w += static_cast<char>(std::tolower(static_cast<unsigned char>(*q)));
    q++;
  }
  // A dot before a digit is left in place.
  if (*q == '.' && !std::isdigit(static_cast<unsigned char>(q[1]))) q++;  // "Jan."
  return w;
}

// Month and weekday names may be abbreviated to three letters or more.
int lookup_name(const name_value *table, std::size_t n, const std::string &w, bool abbrev) {
  for (std::size_t i = 0; i < n; i++) {
    std::size_t len = std::strlen(table[i].name);
    if (w == table[i].name) return table[i].value;
    // Three letters already tell the months apart, and the weekdays too, so the first match is the
    // only one.
    if (abbrev && w.size() >= 3 && w.size() < len &&
        std::strncmp(table[i].name, w.c_str(), w.size()) == 0)
      return table[i].value;
  }
  return INT_MIN;
}

const unit_entry *lookup_unit(const std::string &w) {
  for (const unit_entry &u : unit_table)
    if (w == u.name) return &u;
  return nullptr;
}

// A unit word following the current position, if any (the cursor moves past it).
const unit_entry *peek_unit(parser &ps) {
  // Works on a copy of the cursor: when the word is no unit, as in "10pm" or "1 March", the caller
  // can still read it another way.
  const char *q = ps.p;
  while (*q == ' ' || *q == '\t') q++;
  if (!std::isalpha(static_cast<unsigned char>(*q))) return nullptr;
  std::string w = read_word(q);
  const unit_entry *u = lookup_unit(w);
  if (u) ps.p = q;
  return u;
}

// Adds n units to the sum for the unit's kind, with weeks and fortnights stored as days: 2
// fortnights add 28 to rel[U_DAY].
bool add_relative(parser &ps, const unit_entry *u, long long n, long frac_ns) {
  long long v;
  if (!mul_ll(n, u->multiplier, v) || !add_ll(ps.rel[u->kind], v)) return false;
  if (frac_ns) {
    // Fractions are meaningful for seconds only.
    if (u->kind != U_SECOND) return false;
    ps.rel_ns += n < 0 ? -frac_ns : frac_ns;
  }
  ps.have_rel = true;
  return true;
}

// Years of one or two digits fall in 1969 to 2068: 68 gives 2068 and 69 gives 1969. Longer ones
// are taken literally.
int fix_year(long long y, int len) {
  if (len <= 2) return static_cast<int>(y < 69 ? y + 2000 : y + 1900);
  return static_cast<int>(y);
}

// A ylen of 0 means that no year was written. The day is checked only against 31 here, because the
// year may still be unknown; get_date checks it against the real month length.
bool set_date(parser &ps, long long y, int ylen, long long m, long long d) {
  if (ps.have_date || m < 1 || m > 12 || d < 1 || d > 31) return false;
  if (y > 9999999 || y < -9999999) return false;
  ps.have_date = true;
  ps.year = ylen ? fix_year(y, ylen) : 0;
  ps.year_given = ylen != 0;
  ps.month = static_cast<int>(m);
  ps.day = static_cast<int>(d);
  return true;
}

// Optional "am"/"pm" after a time of day.
bool apply_meridian(parser &ps) {
  // Dots are dropped while collecting, so "p.m." counts as "pm". Any other word is no error: the
  // cursor stays before it for the next item.
  const char *q = ps.p;
  while (*q == ' ' || *q == '\t') q++;
  std::string w;
  const char *r = q;
  while (std::isalpha(static_cast<unsigned char>(*r)) || *r == '.') {
    if (*r != '.') w += static_cast<char>(std::tolower(static_cast<unsigned char>(*r)));
    r++;
  }
  if (w != "am" && w != "pm") return true;
  // The twelve-hour clock has no hour 0 or 13. 12am becomes 0, 12pm stays 12 and 3pm becomes 15.
  if (ps.hour < 1 || ps.hour > 12) return false;
  if (w == "am") ps.hour = ps.hour == 12 ? 0 : ps.hour;
  else ps.hour = ps.hour == 12 ? 12 : ps.hour + 12;
  ps.p = r;
  return true;
}

// "+HH", "+HHMM", "+HH:MM" at the cursor (sign included).
bool read_offset(const char *&q, int &minutes) {
  // The cursor and minutes change only on success, so a caller can try this and fall back. "+0530"
  // splits into 5 and 30 and gives 330; "-3" gives -180.
  if (*q != '+' && *q != '-') return false;
  int sign = *q == '-' ? -1 : 1;
  const char *r = q + 1;
  long long v;
  int len;
  if (!read_digits(r, v, len)) return false;
  long long h, m;
  // With a colon the minutes need exactly two digits; without one, a digit count of three is
  // refused because its split would be unclear.
  if (*r == ':' && len <= 2) {
    r++;
    long long mm;
    int mlen;
    if (!read_digits(r, mm, mlen) || mlen != 2) return false;
    h = v;
    m = mm;
  } else if (len <= 2) {
    h = v;
    m = 0;
  } else if (len == 4) {
    h = v / 100;
    m = v % 100;
  } else {
    return false;
  }
  if (h > 24 || m > 59) return false;
  minutes = static_cast<int>(sign * (h * 60 + m));
  q = r;
  return true;
}

bool set_zone(parser &ps, int minutes) {
  if (ps.have_zone) return false;
  ps.have_zone = true;
  ps.zone_minutes = minutes;
  return true;
}

// A time of day at the cursor: HH:MM[:SS[.frac]] and an optional zone offset.
bool parse_time(parser &ps, long long h) {
  // The caller has read the hour and left the cursor on the ':' after it.
  const char *q = ps.p;  // at ':'
  q++;
  long long m, s = 0;
  int len;
  if (!read_digits(q, m, len) || len > 2) return false;
  long ns = 0;
  if (*q == ':') {
    q++;
    if (!read_digits(q, s, len) || len > 2) return false;
    if ((*q == '.' || *q == ',') && std::isdigit(static_cast<unsigned char>(q[1]))) {
      q++;
      ns = read_fraction(q);
    }
  }
  // Second 60 is let through for leap seconds. Hour 24 is allowed only as 24:00:00 exactly, which
  // the later arithmetic turns into midnight of the next day.
  if (ps.have_time || h > 24 || m > 59 || s > 60 || (h == 24 && (m || s || ns))) return false;
  ps.have_time = true;
  ps.hour = static_cast<int>(h);
  ps.minute = static_cast<int>(m);
  ps.second = static_cast<int>(s);
  ps.nsec = ns;
  ps.p = q;
  // Needs hour and cursor stored first, since it adjusts the one and reads on from the other.
  if (!apply_meridian(ps)) return false;
  // An offset written right after the time, with or without a blank.
  const char *r = ps.p;
  while (*r == ' ' || *r == '\t') r++;
  int off;
  const char *save = r;
  // The word after the number decides. In "10:00 +0200" no unit follows, so the zone is set;
  // before "hours" the cursor goes back to the sign and the main loop reads a relative item.
  if ((*r == '+' || *r == '-') && read_offset(r, off)) {
    // "10:00 -3 hours" is a relative item, not a zone.
    const char *t = r;
    while (*t == ' ' || *t == '\t') t++;
    std::string w;
    const char *u = t;
    w = read_word(u);
    if (!lookup_unit(w)) {
      if (!set_zone(ps, off)) return false;
      ps.p = r;
    } else {
      ps.p = save;
    }
  }
  return true;
}

// Tries the readings of a number from the most specific to the least: dates and times with
// separators, then an amount with a unit, a day before a month name, a year still missing, eight
// packed digits and last a bare hour. The order matters, since each later form would also accept
// digits meant for an earlier one.
bool parse_number_item(parser &ps) {
  const char *start = ps.p;
  int sign = 0;
  if (*ps.p == '+' || *ps.p == '-') {
    sign = *ps.p == '-' ? -1 : 1;
    ps.p++;
    while (*ps.p == ' ' || *ps.p == '\t') ps.p++;
  }
  const char *q = ps.p;
  long long n;
  int len;
  if (!read_digits(q, n, len)) return false;

  if (!sign) {
    // ISO date: YYYY-MM-DD.
    if (*q == '-' && std::isdigit(static_cast<unsigned char>(q[1]))) {
      const char *r = q + 1;
      long long m, d;
      int mlen, dlen;
      // Without a second dash and digit the text is no ISO date, and n is tried in the readings
      // further down.
      if (read_digits(r, m, mlen) && *r == '-' && std::isdigit(static_cast<unsigned char>(r[1]))) {
        r++;
        if (!read_digits(r, d, dlen)) return false;
        if (!set_date(ps, n, len, m, d)) return false;
        ps.p = r;
        // "T" between the date and the time.
        if ((*ps.p == 'T' || *ps.p == 't') && std::isdigit(static_cast<unsigned char>(ps.p[1])))
          ps.p++;
        return true;
      }
    }
    // Slashed date: MM/DD[/YY[YY]] or YYYY/MM/DD.
    if (*q == '/') {
      const char *r = q + 1;
      long long b, c = 0;
      int blen, clen = 0;
      if (!read_digits(r, b, blen)) return false;
      if (*r == '/') {
        r++;
        if (!read_digits(r, c, clen)) return false;
      }
      ps.p = r;
      // Three or more digits in front mean the year comes first, and then all three parts are
      // required. Otherwise the order is month, day, year, so "3/1" is March 1.
      if (len >= 3) {
        if (!clen) return false;
        return set_date(ps, n, len, b, c);
      }
      return set_date(ps, c, clen, n, b);
    }
    if (*q == ':') {
      if (len > 2) return false;
      ps.p = q;
      return parse_time(ps, n);
    }
  }

  long frac = 0;
  if ((*q == '.' || *q == ',') && std::isdigit(static_cast<unsigned char>(q[1]))) {
    q++;
    frac = read_fraction(q);
  }
  // The cursor must be past the number before peek_unit looks for the unit behind it.
  ps.p = q;
  if (const unit_entry *u = peek_unit(ps)) return add_relative(ps, u, sign < 0 ? -n : n, frac);
  // A fraction has a meaning only with a unit, so a plain "10.5" fails.
  if (frac) return false;
  if (sign) {
    // A bare signed number after a time of day is its zone offset.
    ps.p = start;
    int off;
    // Reading again from the sign takes in a whole "+02:00", of which only "02" has been read so
    // far. This serves offsets apart from the time, as in "10:00 Monday +0200".
    if (ps.have_time && read_offset(ps.p, off)) return set_zone(ps, off);
    return false;
  }

  // A day of the month before a month name: "1 March 2024".
  {
    const char *r = ps.p;
    while (*r == ' ' || *r == '\t' || *r == '-') r++;
    const char *w0 = r;
    std::string w = read_word(r);
    int mon = lookup_name(month_table, 12, w, true);
    if (mon != INT_MIN && r != w0) {
      ps.p = r;
      while (*ps.p == ' ' || *ps.p == '\t' || *ps.p == '-' || *ps.p == ',') ps.p++;
      const char *y0 = ps.p;
      long long y;
      int ylen;
      // A year follows unless the number is really a time ("1 Mar 10:00").
      if (read_digits(y0, y, ylen) && *y0 != ':') {
        ps.p = y0;
        return set_date(ps, y, ylen, mon, n);
      }
      // The cursor is already at the "10:00", which the main loop reads as the next item.
      return set_date(ps, 0, 0, mon, n);
    }
  }

  // The year after "March 1", also after a time of day ("Mar 2 10:00 2024").
  if (ps.have_date && !ps.year_given && (len == 4 || len == 2 || len == 3)) {
    // "March 1 24" also ends here: the month branch takes only years of three or more digits and
    // leaves the 24 to this step, which makes it 2024.
    ps.year = fix_year(n, len);
    ps.year_given = true;
    return true;
  }
  // 20240131 splits into 2024, 1 and 31.
  if (!ps.have_date && len == 8) return set_date(ps, n / 10000, 4, n / 100 % 100, n % 100);
  if (!ps.have_time && len <= 4) {
    // "10pm", "1030", "10" after a date.
    long long h = len <= 2 ? n : n / 100;
    // "1030" gives 10 and 30, while "10" is the hour alone.
    long long m = len <= 2 ? 0 : n % 100;
    const char *save = ps.p;
    // Stored before the checks because apply_meridian works on ps.hour.
    ps.hour = static_cast<int>(h);
    bool had_meridian;
    {
      const char *r = ps.p;
      while (*r == ' ' || *r == '\t') r++;
      had_meridian = (std::tolower(static_cast<unsigned char>(r[0])) == 'a' ||
                      std::tolower(static_cast<unsigned char>(r[0])) == 'p') &&
                     (std::tolower(static_cast<unsigned char>(r[1])) == 'm' || r[1] == '.');
    }
    // A bare number counts as an hour only when a date came before it or am/pm follows; otherwise
    // nothing shows what it means.
    if (!had_meridian && !ps.have_date) {
      ps.p = save;
      return false;
    }
    if (h > 24 || m > 59) return false;
    ps.have_time = true;
    ps.minute = static_cast<int>(m);
    ps.second = 0;
    ps.nsec = 0;
    return apply_meridian(ps);
  }
  return false;
}

// Looks the word up in one table after another, with the fixed words first. Ordinals come before
// units and names because they also consume the word after them.
bool parse_word_item(parser &ps) {
  std::string w = read_word(ps.p);
  if (w.empty()) return false;

  if (w == "ago") {
    if (!ps.have_rel) return false;
    // Negates the sums so far, so "2 days 3 hours ago" goes back by both, while items after "ago"
    // count forward again.
    for (long long &r : ps.rel) r = -r;
    ps.rel_ns = -ps.rel_ns;
    return true;
  }
  if (w == "now" || w == "today") {
    // Adds no offset, so the current time of day stays unless another item sets it.
    ps.have_rel = true;
    return true;
  }
  if (w == "yesterday" || w == "tomorrow") {
    ps.rel[U_DAY] += w == "yesterday" ? -1 : 1;
    ps.have_rel = true;
    return true;
  }
  // The separator in "20240131T1030": the date is already read, and the digits after it become the
  // time.
  if (w == "t" && std::isdigit(static_cast<unsigned char>(*ps.p))) return true;

  int v = lookup_name(ordinal_table, sizeof ordinal_table / sizeof *ordinal_table, w, false);
  if (v != INT_MIN) {
    while (*ps.p == ' ' || *ps.p == '\t') ps.p++;
    std::string next = read_word(ps.p);
    // "next week" adds 7 days and "last year" takes one year off.
    if (const unit_entry *u = lookup_unit(next)) return add_relative(ps, u, v, 0);
    int wd = lookup_name(weekday_table, 7, next, true);
    if (wd == INT_MIN || ps.have_day) return false;
    ps.have_day = true;
    ps.weekday = wd;
    // "third monday" stores 3; get_date turns the count into days once the date is known.
    ps.weekday_ordinal = v;
    return true;
  }
  // A unit without a number counts once, so "week ago" is 7 days back.
  if (const unit_entry *u = lookup_unit(w)) return add_relative(ps, u, 1, 0);

  v = lookup_name(month_table, 12, w, true);
  if (v != INT_MIN) {
    // "March 1 [2024]", "March 1, 2024", or "March 2024".
    while (*ps.p == ' ' || *ps.p == '\t' || *ps.p == '-') ps.p++;
    const char *q = ps.p;
    long long d;
    int dlen;
    if (!read_digits(q, d, dlen)) return false;
    // Three or more digits cannot be a day, so "March 2024" means the first of that month.
    if (dlen >= 3) {
      ps.p = q;
      return set_date(ps, d, dlen, v, 1);
    }
    // In "March 10:00" the number belongs to a time, which leaves the month without a day.
    if (*q == ':') return false;
    ps.p = q;
    const char *r = ps.p;
    while (*r == ' ' || *r == '\t' || *r == ',' || *r == '-') r++;
    long long y;
    int ylen;
    const char *r2 = r;
    // In "Mar 2 10:00" the digits belong to a time, and a number of one or two digits could be an
    // hour; both stay for the main loop, with the year open.
    if (read_digits(r2, y, ylen) && *r2 != ':' && ylen >= 3) {
      ps.p = r2;
      return set_date(ps, y, ylen, v, d);
    }
    return set_date(ps, 0, 0, v, d);
  }
  v = lookup_name(weekday_table, 7, w, true);
  if (v == INT_MIN && (w == "tues" || w == "wednes" || w == "thur" || w == "thurs"))
    v = lookup_name(weekday_table, 7, w.substr(0, 3), true);
  if (v != INT_MIN) {
    if (ps.have_day) return false;
    ps.have_day = true;
    ps.weekday = v;
    ps.weekday_ordinal = 0;
    return true;
  }
  v = lookup_name(zone_table, sizeof zone_table / sizeof *zone_table, w, false);
  if (v != INT_MIN) {
    // "UTC+2", "GMT-0130".
    int off = 0;
    const char *q = ps.p;
    // Only a sign directly after the name belongs to it. "UTC+2" gives 120 and "GMT-0130" gives
    // -90.
    if ((*q == '+' || *q == '-') && read_offset(q, off)) {
      ps.p = q;
      return set_zone(ps, v + off);
    }
    // "dst" after a standard-time zone adds an hour.
    const char *r = ps.p;
    while (*r == ' ' || *r == '\t') r++;
    const char *r0 = r;
    // read_word moves r only, so another word after the zone stays unread. "EST dst" gives -300 +
    // 60 = -240.
    if (read_word(r) == "dst") {
      ps.p = r;
      return set_zone(ps, v + 60);
    }
    (void)r0;
    return set_zone(ps, v);
  }
  return false;
}

// C++ division rounds towards zero; dates before 1970 need rounding down, so that -1 second falls
// on day -1 and not on day 0. Meant for positive b.
long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12 may be
// out of range: it is normalised first).
long long days_from_civil(long long y, long long m, long long d) {
  // Month 13 becomes month 1 of the next year, and month 0 becomes month 12 of the year before.
  y += floor_div(m - 1, 12);
  m = (m - 1) - floor_div(m - 1, 12) * 12 + 1;
  // Years are counted from March, which puts the leap day at the end, where it shifts no other
  // month.
  y -= m <= 2;
  long long era = floor_div(y, 400);
  long long yoe = y - era * 400;
  // Days since March 1: April gives (153 * 1 + 2) / 5 = 31 before the day is added.
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 moves day 0 to 1970-01-01: that date has era 4
  // and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same years starting in March.
void civil_from_days(long long z, long long &y, int &m, int &d) {
  z += 719468;
  long long era = floor_div(z, 146097);
  long long doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term is 1 only on the final day of an
  // era and keeps that day in year 399 instead of 400.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

}  // namespace

// Reads all items first, then fixes the calendar date, applies relative years, months, weekday and
// days, converts to seconds and adds the smaller units. *result is written only on success. Text
// without items leaves the fields at those of now.
bool get_date(struct timespec *result, const char *text, const struct timespec *now) {
  parser ps;
  ps.p = text;
  while (*ps.p && std::isspace(static_cast<unsigned char>(*ps.p))) ps.p++;

  // "@SECONDS[.FRACTION]" stands alone.
  if (*ps.p == '@') {
    const char *q = ps.p + 1;
    bool neg = false;
    if (*q == '-' || *q == '+') neg = *q++ == '-';
    long long s;
    int len;
    if (!read_digits(q, s, len)) return false;
    long ns = 0;
    if ((*q == '.' || *q == ',') && std::isdigit(static_cast<unsigned char>(q[1]))) {
      q++;
      ns = read_fraction(q);
    }
    while (*q && std::isspace(static_cast<unsigned char>(*q))) q++;
    if (*q) return false;
    if (neg) {
      s = -s;
      if (ns) {
        // tv_nsec must not be negative, so "@-1.25" becomes -2 seconds plus 750000000 nanoseconds.
        s -= 1;
        ns = 1000000000 - ns;
      }
    }
    if (s < std::numeric_limits<time_t>::min() || s > std::numeric_limits<time_t>::max())
      return false;
    result->tv_sec = static_cast<time_t>(s);
    result->tv_nsec = ns;
    return true;
  }

  // Each item parser either moves the cursor on or returns false, so the loop ends.
  for (;;) {
    skip_blanks(ps);
    if (!*ps.p) break;
    unsigned char c = static_cast<unsigned char>(*ps.p);
    bool ok;
    if (std::isdigit(c) || c == '+' || c == '-') ok = parse_number_item(ps);
    else if (std::isalpha(c)) ok = parse_word_item(ps);
    else ok = false;
    if (!ok) return false;
  }

  // The calendar fields of "now", in the named zone or in local time.
  long long year;
  int month, day, hour, minute, second;
  long nsec = now->tv_nsec;
  long long offset_seconds = 0;
  if (ps.have_zone) {
    // Shifting now by the offset makes plain UTC arithmetic yield the zone's wall clock; the
    // offset is taken off again after the date is settled.
    offset_seconds = static_cast<long long>(ps.zone_minutes) * 60;
    long long t = static_cast<long long>(now->tv_sec) + offset_seconds;
    long long days = floor_div(t, 86400);
    long long secs = t - days * 86400;
    civil_from_days(days, year, month, day);
    hour = static_cast<int>(secs / 3600);
    minute = static_cast<int>(secs / 60 % 60);
    second = static_cast<int>(secs % 60);
  } else {
    struct tm tm;
    time_t t = now->tv_sec;
    if (!localtime_r(&t, &tm)) return false;
    year = tm.tm_year + 1900LL;
    month = tm.tm_mon + 1;
    day = tm.tm_mday;
    hour = tm.tm_hour;
    minute = tm.tm_min;
    second = tm.tm_sec;
  }

  if (ps.have_date) {
    if (ps.year_given) year = ps.year;
    month = ps.month;
    day = ps.day;
  }
  if (ps.have_time) {
    hour = ps.hour;
    minute = ps.minute;
    second = ps.second;
    nsec = ps.nsec;
  } else if (ps.have_date || ps.have_day) {
    // A date or weekday alone means its midnight, while "tomorrow" is only relative and keeps the
    // present time of day.
    hour = minute = second = 0;
    nsec = 0;
  }
  if (ps.have_date) {
    // Reject dates such as February 30 instead of rolling them over.
    long long dn = days_from_civil(year, month, day);
    long long y2;
    int m2, d2;
    civil_from_days(dn, y2, m2, d2);
    // 2023-02-30 comes back as March 2 and fails. When the year was left out, February 29 is
    // tested in the current year.
    if (m2 != month || d2 != day) return false;
  }

  // Relative years and months move the calendar date; days move it too.
  long long m_total;
  // Counting in months from year 0 lets the year and month offsets carry into each other. The day
  // is kept, so 2023-01-31 plus one month becomes February 31, which days_from_civil rolls on to
  // March 3.
  if (!mul_ll(year, 12, m_total) || !add_ll(m_total, month - 1) ||
      !add_ll(m_total, ps.rel[U_MONTH]))
    return false;
  long long ry;
  if (!mul_ll(ps.rel[U_YEAR], 12, ry) || !add_ll(m_total, ry)) return false;
  // Bounds the year to 100 million either way, so the day arithmetic below cannot overflow.
  if (m_total > 12LL * 100000000 || m_total < -12LL * 100000000) return false;
  year = floor_div(m_total, 12);
  month = static_cast<int>(m_total - year * 12 + 1);
  long long days = days_from_civil(year, month, day);

  if (ps.have_day) {
    // Reduces days + 4 to 0..6 with Sunday as 0, for days before 1970 as well.
    long long wday = floor_div(days + 4, 7) * -7 + days + 4;  // 1970-01-01 was a Thursday
    long long delta = (ps.weekday - wday + 7) % 7;
    long long ord = ps.weekday_ordinal;
    // Delta already leads to the first such day on or after the date, so one count is used up
    // unless the date itself is that weekday. From Thursday 1970-01-01, "next monday" is 4 days
    // ahead, "next thursday" 7 ahead and "last monday" 4 - 7 = -3.
    if (ord > 0 && wday != ps.weekday) ord--;
    delta += 7 * ord;
    days += delta;
  }
  if (!add_ll(days, ps.rel[U_DAY])) return false;
  if (days > 4000000000LL || days < -4000000000LL) return false;

  long long t;
  if (ps.have_zone) {
    long long secs = static_cast<long long>(hour) * 3600 + minute * 60 + second;
    // With offset 7200, 02:00 on 1970-01-01 gives 7200 - 7200 = 0.
    if (!mul_ll(days, 86400, t) || !add_ll(t, secs) || !add_ll(t, -offset_seconds)) return false;
  } else {
    long long y;
    int m, d;
    civil_from_days(days, y, m, d);
    if (y - 1900 < INT_MIN || y - 1900 > INT_MAX) return false;
    struct tm tm {};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime find out whether summer time applies on that date. Days were added before this,
    // so "tomorrow" keeps the wall clock time across a change of clocks.
    tm.tm_isdst = -1;
    errno = 0;
    time_t r = mktime(&tm);
    // -1 is also the valid time one second before 1970, so errno, cleared above, tells a failure
    // from that result.
    if (r == static_cast<time_t>(-1) && errno) return false;
    t = r;
  }

  long long hms;
  // Hours and smaller units are added to the finished time, so they count elapsed time even across
  // a change of clocks.
  if (!mul_ll(ps.rel[U_HOUR], 3600, hms) || !add_ll(t, hms)) return false;
  if (!mul_ll(ps.rel[U_MINUTE], 60, hms) || !add_ll(t, hms)) return false;
  if (!add_ll(t, ps.rel[U_SECOND])) return false;
  long long ns = nsec + ps.rel_ns;
  // Rounding down keeps tv_nsec in 0..999999999: from a whole second, "0.5 sec ago" gives
  // -500000000, which carries -1 second and leaves 500000000.
  if (!add_ll(t, floor_div(ns, 1000000000))) return false;
  ns -= floor_div(ns, 1000000000) * 1000000000;
  if (t < std::numeric_limits<time_t>::min() || t > std::numeric_limits<time_t>::max())
    return false;
  result->tv_sec = static_cast<time_t>(t);
  result->tv_nsec = static_cast<long>(ns);
  return true;
}
