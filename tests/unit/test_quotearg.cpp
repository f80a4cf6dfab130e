// Quoting styles: every style over a table of awkward names, the diagnostic
// and message entry points, buffer bounds, slots and the style option.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/diag.h"
#include "util/quotearg.h"

namespace {

using namespace std::string_literals;

// Switches the character-type locale for one test and restores it.
class ctype_locale {
 public:
  explicit ctype_locale(const char *name) {
    old_ = std::setlocale(LC_CTYPE, nullptr);
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~ctype_locale() { std::setlocale(LC_CTYPE, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_;
};

// Saves the process-wide default options and puts them back afterwards.
class QuoteDefaults : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = clone_quoting_options(nullptr); }
  void TearDown() override {
    set_quoting_style(nullptr, saved_.style);
    for (int c = 0; c < 256; c++) {
      bool bit = (saved_.quote_these_too[c / 32] >> (c % 32)) & 1;
      set_char_quoting(nullptr, static_cast<char>(c), bit);
    }
  }
  quoting_options saved_;
};

std::string quote_with(enum quoting_style style, const std::string &arg,
                       const std::string &extra = "") {
  quoting_options o;
  o.style = style;
  for (char c : extra) set_char_quoting(&o, c, 1);
  return quotearg_string(arg.data(), arg.size(), &o);
}

// One name, its quoted form in each of the eight styles (table order:
// literal, shell, shell-always, c, c-maybe, escape, locale, clocale).
struct style_case {
  std::string arg;
  std::string expected[QUOTING_STYLE_COUNT];
};

const style_case c_locale_cases[] = {
    {"abc", {"abc", "abc", "'abc'", "\"abc\"", "abc", "abc", "`abc'", "\"abc\""}},
    {"", {"", "''", "''", "\"\"", "", "", "`'", "\"\""}},
    {"a b", {"a b", "'a b'", "'a b'", "\"a b\"", "a b", "a b", "`a b'", "\"a b\""}},
    {"a\nb\tc",
     {"a\nb\tc", "'a\nb\tc'", "'a\nb\tc'", "\"a\\nb\\tc\"", "\"a\\nb\\tc\"", "a\\nb\\tc",
      "`a\\nb\\tc'", "\"a\\nb\\tc\""}},
    {"it's",
     {"it's", "'it'\\''s'", "'it'\\''s'", "\"it's\"", "it's", "it's", "`it\\'s'", "\"it's\""}},
    {"a\"b",
     {"a\"b", "'a\"b'", "'a\"b'", "\"a\\\"b\"", "\"a\\\"b\"", "a\"b", "`a\"b'", "\"a\\\"b\""}},
    // A lone backslash leaves c-maybe unquoted and is written plain there.
    {"a\\b",
     {"a\\b", "'a\\b'", "'a\\b'", "\"a\\\\b\"", "a\\b", "a\\\\b", "`a\\\\b'", "\"a\\\\b\""}},
    // ... but is doubled once something else forces the quotes.
    {"a\\b\n",
     {"a\\b\n", "'a\\b\n'", "'a\\b\n'", "\"a\\\\b\\n\"", "\"a\\\\b\\n\"", "a\\\\b\\n",
      "`a\\\\b\\n'", "\"a\\\\b\\n\""}},
    {"\x1b", {"\x1b", "\x1b", "'\x1b'", "\"\\033\"", "\"\\033\"", "\\033", "`\\033'",
              "\"\\033\""}},
    {"\x7f", {"\x7f", "\x7f", "'\x7f'", "\"\\177\"", "\"\\177\"", "\\177", "`\\177'",
              "\"\\177\""}},
    {"\a\b\f\v\r",
     {"\a\b\f\v\r", "'\a\b\f\v\r'", "'\a\b\f\v\r'", "\"\\a\\b\\f\\v\\r\"",
      "\"\\a\\b\\f\\v\\r\"", "\\a\\b\\f\\v\\r", "`\\a\\b\\f\\v\\r'", "\"\\a\\b\\f\\v\\r\""}},
    {"x?", {"x?", "'x?'", "'x?'", "\"x?\"", "x?", "x?", "`x?'", "\"x?\""}},
    {"?\?=", {"?\?=", "'?\?='", "'?\?='", "\"?\?=\"", "?\?=", "?\?=", "`?\?='", "\"?\?=\""}},
    {"@x", {"@x", "@x", "'@x'", "\"@x\"", "@x", "@x", "`@x'", "\"@x\""}},
    {"a:b,c%d+e-f.g/h]i_j",
     {"a:b,c%d+e-f.g/h]i_j", "a:b,c%d+e-f.g/h]i_j", "'a:b,c%d+e-f.g/h]i_j'",
      "\"a:b,c%d+e-f.g/h]i_j\"", "a:b,c%d+e-f.g/h]i_j", "a:b,c%d+e-f.g/h]i_j",
      "`a:b,c%d+e-f.g/h]i_j'", "\"a:b,c%d+e-f.g/h]i_j\""}},
    {"a`b", {"a`b", "'a`b'", "'a`b'", "\"a`b\"", "a`b", "a`b", "`a`b'", "\"a`b\""}},
    // Bytes of a multibyte character are not printable in the C locale.
    {"\xc3\xa9",
     {"\xc3\xa9", "\xc3\xa9", "'\xc3\xa9'", "\"\\303\\251\"", "\"\\303\\251\"", "\\303\\251",
      "`\\303\\251'", "\"\\303\\251\""}},
    // NUL bytes with an explicit length; a following digit widens the escape.
    {"a\0b"s,
     {"a\0b"s, "a\0b"s, "'a\0b'"s, "\"a\\0b\"", "\"a\\0b\"", "a\\0b", "`a\\0b'", "\"a\\0b\""}},
    {"a\0"
     "1"s,
     {"a\0"
      "1"s,
      "a\0"
      "1"s,
      "'a\0"
      "1'"s,
      "\"a\\0001\"", "\"a\\0001\"", "a\\0001", "`a\\0001'", "\"a\\0001\""}},
};

TEST(QuoteStyles, EveryStyleInTheCLocale) {
  ctype_locale loc("C");
  ASSERT_TRUE(loc.ok());
  for (const style_case &tc : c_locale_cases) {
    for (int s = 0; s < QUOTING_STYLE_COUNT; s++) {
      EXPECT_EQ(quote_with(quoting_style_vals[s], tc.arg), tc.expected[s])
          << "style " << quoting_style_args[s] << ", name " << ::testing::PrintToString(tc.arg);
    }
  }
}

// Shell specials quote a name only in certain positions.
TEST(QuoteStyles, ShellSpecialsByPosition) {
  struct {
    const char *arg, *shell;
  } cases[] = {
      {"#a", "'#a'"}, {"a#", "a#"}, {"~", "'~'"},     {"a~", "a~"},   {"{", "'{'"},
      {"}", "'}'"},   {"{a", "{a"}, {"a}", "a}"},     {"a!", "'a!'"}, {"$x", "'$x'"},
      {"a&b", "'a&b'"}, {"(a)", "'(a)'"}, {"*", "'*'"}, {"a;b", "'a;b'"}, {"<>", "'<>'"},
      {"a=b", "'a=b'"}, {"[a", "'[a'"}, {"a^b", "'a^b'"}, {"a|b", "'a|b'"}, {"a\"", "'a\"'"},
      {"a\\", "'a\\'"}, {"\r", "'\r'"},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(quote_with(shell_quoting_style, tc.arg), tc.shell) << tc.arg;
    // The always-quoting form wraps every one of them.
    EXPECT_EQ(quote_with(shell_always_quoting_style, tc.arg), "'"s + tc.arg + "'") << tc.arg;
  }
}

TEST(QuoteStyles, MultibyteLocale) {
  ctype_locale loc("C.UTF-8");
  if (!loc.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
  struct {
    std::string arg;
    enum quoting_style style;
    std::string expected;
  } cases[] = {
      {"\xc3\xa9", escape_quoting_style, "\xc3\xa9"},
      {"\xc3\xa9", c_maybe_quoting_style, "\xc3\xa9"},
      {"\xc3\xa9", shell_quoting_style, "\xc3\xa9"},
      {"\xc3\xa9", c_quoting_style, "\"\xc3\xa9\""},
      {"caf\xc3\xa9 x", locale_quoting_style, "`caf\xc3\xa9 x'"},
      // Three- and four-byte characters are copied whole.
      {"\xe2\x82\xac\xf0\x9f\x98\x80", escape_quoting_style, "\xe2\x82\xac\xf0\x9f\x98\x80"},
      // Invalid and incomplete sequences are escaped byte by byte.
      {"\xff", escape_quoting_style, "\\377"},
      {"a\xc3", escape_quoting_style, "a\\303"},
      {"\xc3(", escape_quoting_style, "\\303("},
      {"\xe2\x82", escape_quoting_style, "\\342\\202"},
      {"\xff", c_maybe_quoting_style, "\"\\377\""},
      {"\xff", shell_quoting_style, "\xff"},
      {"\xff", literal_quoting_style, "\xff"},
      // A non-printable wide character (U+0085, a C1 control).
      {"\xc2\x85", escape_quoting_style, "\\302\\205"},
      {"\x1b", escape_quoting_style, "\\033"},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(quote_with(tc.style, tc.arg), tc.expected)
        << quoting_style_args[tc.style] << " " << ::testing::PrintToString(tc.arg);
}

TEST(QuoteStyles, ExtraEscapes) {
  ctype_locale loc("C");
  struct {
    enum quoting_style style;
    const char *arg, *extra, *expected;
  } cases[] = {
      {escape_quoting_style, "a:b", ":", "a\\:b"},
      {escape_quoting_style, "a b", " ", "a\\ b"},
      {c_quoting_style, "a:b", ":", "\"a\\:b\""},
      // An extra byte forces c-maybe's quotes, and stays escaped in them.
      {c_maybe_quoting_style, "a:b", ":", "\"a\\:b\""},
      {locale_quoting_style, "a:b", ":", "`a\\:b'"},
      {clocale_quoting_style, "x", "x", "\"\\x\""},
      // Styles without backslash escapes ignore the set, except that it
      // forces the quotes of "shell".
      {literal_quoting_style, "a:b", ":", "a:b"},
      {shell_always_quoting_style, "a:b", ":", "'a:b'"},
      {shell_quoting_style, "a:b", ":", "'a:b'"},
      {shell_quoting_style, "ab", ":", "ab"},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(quote_with(tc.style, tc.arg, tc.extra), tc.expected)
        << quoting_style_args[tc.style] << " " << tc.arg;
}

TEST(QuoteStyles, SetCharQuotingReturnsThePreviousBit) {
  quoting_options o;
  EXPECT_EQ(set_char_quoting(&o, 'x', 1), 0);
  EXPECT_EQ(set_char_quoting(&o, 'x', 1), 1);
  EXPECT_EQ(set_char_quoting(&o, 'x', 0), 1);
  EXPECT_EQ(set_char_quoting(&o, 'x', 0), 0);
  // Bytes above 127 have bits of their own.
  EXPECT_EQ(set_char_quoting(&o, '\xff', 1), 0);
  EXPECT_EQ(set_char_quoting(&o, 'x', 0), 0);
  EXPECT_EQ(set_char_quoting(&o, '\xff', 0), 1);
}

TEST(QuoteBuffer, ReportsTheFullLengthAndStaysInBounds) {
  quoting_options o;
  o.style = c_quoting_style;
  const std::string full = "\"a b\\n\"";  // the quoted form of "a b\n"
  for (std::size_t size = 0; size <= full.size() + 2; size++) {
    std::vector<char> buf(size + 4, '#');
    std::size_t len = quotearg_buffer(buf.data(), size, "a b\n", SIZE_MAX, &o);
    EXPECT_EQ(len, full.size()) << size;
    std::size_t written = std::min(size, full.size());
    EXPECT_EQ(std::string(buf.data(), written), full.substr(0, written)) << size;
    if (size > full.size()) {
      EXPECT_EQ(buf[full.size()], '\0') << size;
    }
    // Nothing past the given size is touched.
    for (std::size_t i = size; i < buf.size(); i++) EXPECT_EQ(buf[i], '#') << size << " " << i;
  }
}

TEST(QuoteBuffer, StringFormGrowsForLongResults) {
  quoting_options o;
  o.style = escape_quoting_style;
  for (std::size_t n : {62, 63, 64, 65, 1000}) {
    std::string name(n, 'a');
    name += '\t';
    EXPECT_EQ(quotearg_string(name.c_str(), SIZE_MAX, &o), std::string(n, 'a') + "\\t") << n;
  }
}

TEST(QuoteBuffer, ExplicitLengthStopsEarly) {
  quoting_options o;
  o.style = escape_quoting_style;
  char buf[32];
  EXPECT_EQ(quotearg_buffer(buf, sizeof buf, "ab\ncd", 3, &o), 4u);
  EXPECT_STREQ(buf, "ab\\n");
}

TEST_F(QuoteDefaults, EntryPointsFollowTheirOptions) {
  set_default_quoting_escape();
  EXPECT_STREQ(quotearg("a:b\n"), "a:b\\n");
  EXPECT_STREQ(quotearg_colon("a:b\n"), "a\\:b\\n");
  EXPECT_STREQ(quotearg_char("a-b", '-'), "a\\-b");
  EXPECT_STREQ(quote("it's"), "`it\\'s'");
  EXPECT_STREQ(quotearg_style(shell_quoting_style, "a b"), "'a b'");
  EXPECT_STREQ(quotearg_n_style_mem(2, c_quoting_style, "a\0b", 3), "\"a\\0b\"");
  EXPECT_STREQ(quote_mem("a\0b", 3), "`a\\0b'");

  // The user's choices reach quotearg and quotearg_colon but not quote.
  set_quoting_style(nullptr, c_quoting_style);
  set_char_quoting(nullptr, '*', 1);
  EXPECT_STREQ(quotearg("a*:"), "\"a\\*:\"");
  EXPECT_STREQ(quotearg_colon("a*:"), "\"a\\*\\:\"");
  EXPECT_STREQ(quote("a*:"), "`a*:'");
  EXPECT_STREQ(quote_n(1, "a*:"), "`a*:'");

  // Literal: byte for byte, the extra set has no effect.
  set_quoting_style(nullptr, literal_quoting_style);
  EXPECT_STREQ(quotearg("a*\nb"), "a*\nb");
  EXPECT_STREQ(quotearg_colon("a:b"), "a:b");

  // The colon of quotearg_colon goes into a copy, never the defaults.
  set_quoting_style(nullptr, escape_quoting_style);
  quotearg_colon("x");
  EXPECT_STREQ(quotearg("a:b"), "a:b");
  EXPECT_EQ(set_char_quoting(nullptr, ':', 0), 0);
  EXPECT_STREQ(quotearg_colon("a:b"), "a\\:b");

  quoting_options copy = clone_quoting_options(nullptr);
  EXPECT_EQ(copy.style, escape_quoting_style);
  EXPECT_EQ(get_quoting_style(nullptr), escape_quoting_style);
}

TEST_F(QuoteDefaults, CutFormQuotesABoundedPrefix) {
  set_default_quoting_escape();
  std::string huge(1 << 20, '\x1b');
  std::string huge_shown;
  for (int i = 0; i < 8; i++) huge_shown += "\\033";
  huge_shown += "...";
  struct {
    std::string text;
    std::size_t limit;
    std::string shown;
  } cases[] = {
      {"a:b\n", 10, "a:b\\n"},                   // shorter than the limit: whole
      {"abcd", 4, "abcd"},                     // exactly the limit: whole, no mark
      {"abcde", 4, "abcd..."},                 // one byte over: cut and marked
      {"\x1b\x1b\x1b", 2, "\\033\\033..."},  // the cut counts input bytes
      {huge, 8, huge_shown},                   // a megabyte shows as 8 bytes
  };
  for (auto &c : cases)
    EXPECT_EQ(quotearg_n_cut(3, c.text.c_str(), c.limit), c.shown) << c.text.size();
  // The mark goes into the slot's own storage: another slot is untouched.
  const char *other = quotearg_n(2, "keep");
  quotearg_n_cut(3, "0123456789", 3);
  EXPECT_STREQ(other, "keep");
  EXPECT_STREQ(quotearg_n_cut(3, "0123456789", 3), "012...");
}

TEST(QuoteSlots, SlotsHoldTheirResultsIndependently) {
  const char *a = quote_n(0, "first");
  const char *b = quote_n(1, "second");
  // A high slot forces the table to grow; earlier results must survive.
  const char *c = quote_n(40, "third");
  EXPECT_STREQ(a, "`first'");
  EXPECT_STREQ(b, "`second'");
  EXPECT_STREQ(c, "`third'");
  // A result longer than the slot's storage is still complete.
  std::string longname(5000, 'x');
  longname += '\n';
  std::string expected = "`" + std::string(5000, 'x') + "\\n'";
  EXPECT_EQ(quote_n(1, longname.c_str()), expected);
  EXPECT_STREQ(a, "`first'");
  EXPECT_STREQ(quote_n(0, "again"), "`again'");
  quotearg_free();
  EXPECT_STREQ(quote_n(3, "after free"), "`after free'");
}

TEST(QuoteStyleNames, ListInTableOrder) {
  std::string text = "head\n";
  tar_list_quoting_styles(text, "  ");
  EXPECT_EQ(text,
            "head\n  literal\n  shell\n  shell-always\n  c\n  c-maybe\n  escape\n  locale\n"
            "  clocale\n");
}

TEST_F(QuoteDefaults, SetStyleByExactName) {
  const char *names[] = {"literal", "shell", "shell-always", "c",
                         "c-maybe", "escape", "locale", "clocale"};
  for (int i = 0; i < QUOTING_STYLE_COUNT; i++) {
    tar_set_quoting_style(names[i]);
    EXPECT_EQ(get_quoting_style(nullptr), quoting_style_vals[i]) << names[i];
  }
}

// Runs fn in a child with stderr captured; returns the text and the status.
std::pair<std::string, int> run_child(void (*fn)(const char *), const char *arg) {
  int fd[2];
  if (pipe(fd) != 0) return {"pipe failed", -1};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 2);
    close(fd[0]);
    close(fd[1]);
    fn(arg);
    _exit(99);
  }
  close(fd[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(QuoteStyleNames, UnknownOrAbbreviatedNameIsFatal) {
  struct {
    const char *argv0, *name, *expected;
  } cases[] = {
      {"tar", "esc",
       "tar: Unknown quoting style `esc'. Try `tar --quoting-style=help' to get a list.\n"
       "tar: Error is not recoverable: exiting now\n"},
      {"/usr/local/bin/tar", "bogus",
       "/usr/local/bin/tar: Unknown quoting style `bogus'. Try `tar --quoting-style=help' to "
       "get a list.\n/usr/local/bin/tar: Error is not recoverable: exiting now\n"},
      {"tar", "",
       "tar: Unknown quoting style `'. Try `tar --quoting-style=help' to get a list.\n"
       "tar: Error is not recoverable: exiting now\n"},
  };
  for (const auto &tc : cases) {
    const char *saved = program_name;
    program_name = tc.argv0;
    auto [text, status] = run_child(tar_set_quoting_style, tc.name);
    program_name = saved;
    EXPECT_EQ(text, tc.expected);
    EXPECT_EQ(status, 2);
  }
}

}  // namespace
