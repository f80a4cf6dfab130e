// The unanchored matcher against the definition it shortcuts: the pattern
// tried on the whole name and on the rest after every '/'. Random names and
// patterns over pieces that exercise every rule (slashes and double
// slashes, wildcards, brackets whose extent is and is not plain, escapes,
// case pairs of one and of several bytes, undecodable bytes), under every
// combination of the matching flags, in a single-byte and a UTF-8 locale.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <clocale>
#include <random>
#include <string>
#include <vector>

#include "src/core/options.h"
#include "src/names/match.h"
#include "tests/unit/row_text.h"

namespace {

const std::vector<std::string> name_pieces = {
    "a", "b", "/", "/", "//", ".", "A", "ab", ".git", "x.o", "*",
    "\xc3\xa9",      // e acute
    "\xc3\x89",      // E acute
    "\xe2\x84\xaa",  // Kelvin sign: folds to a one-byte 'k'
    "k", "\xff", "\xc3", "[", "]", "-", "[a", "=",
};

const std::vector<std::string> pattern_pieces = {
    "a", "b", "*", "*", "**", "?", "/", "/", "[ab]", "[!a]", "[^/]", "[a-c]", "[*]",
    "\\*", "\\a", "\\", ".", "A", "k", ".git", "*/", "/*", ".o",
    "\xc3\xa9", "\xc3\x89", "[\xc3\xa9]", "[", "]", "[[:alpha:]]", "[]a]", "[!]", "\xff",
    // Brackets whose extent takes care: classes, a leading ']', escapes,
    // and forms left to the plain rule.
    "[!]a]", "[^]a]", "[a\\]]", "[[:digit:]a]", "[a-[:alpha:]]", "[[:foo:]]", "[[=a=]]",
    "[[.a.]]", "[\\*]", "[a-]", "[[:upper:]]", "[[:alpha:]",
};

// Brackets that fnmatch reads in less usual ways, put before the first '*'
// of a pattern: equivalence classes and collating symbols (well formed or
// not), a '[' never closed (it stands for itself, or matches nothing when
// it lists '['), classes in odd places, ranges that end in '[' or run to
// the end, a '^' whose meaning depends on the environment.
const std::vector<std::string> bracket_pieces = {
    "[[=a=]]", "[[=A=]b]", "[![=a=]]", "[[=[=]]", "[[=]=]]", "[[=a=]", "[[=", "[[=ab=]]",
    "[[=\xc3\xa9=]]", "[[.a.]]", "[[.a.]-c]", "[[...]]", "[[.].]]", "[[.ab.]]", "[[.a",
    "[[.\xc3\xa9.]]", "[a", "[", "[!", "[^", "[!a", "[[", "[\\[", "[a\\", "[a-", "[-",
    "[^-", "[^]", "[^]a]", "[\xc3\xa9", "[a-[:alpha:]]", "[b-[:alpha:]]", "[!a-[:alpha:]]",
    "[xa-[:alpha:]]", "[a-[=b=]]", "[xa-[=b=]]", "[a-[.b.]]", "[a-\\[:alpha:]]",
    "[[:alpha:]", "[[:ALPHA:]]", "[[:alpha]]", "[[::]]", "[[:foo:]]", "[[:punct:]",
    "[[:alpha:]-z]", "[a[:fuzz:]]", "[a-z", "[Z-a", "[*", "[a*]", "[[=*=]", "[a-*",
    "[*-z", "[]a", "[]-a]", "[\\]]", "[a-\\]]", "[[:", "[[:a",
    // A '*' that is a member, after members whose end takes care.
    "[a-\\]*]", "[[:alpha:]*]", "[[=a=]*]", "[[.a.]*]", "[[:a*:]]", "[[=*=]]", "[a[=*]",
    "[x[=]*]", "[]*]", "[!]*]", "[^]*]", "[\\]*]", "[[:a:\\]*]", "[a-[.*.]]", "[[=a*]",
};

std::string pick(std::mt19937 &rnd, const std::vector<std::string> &pieces, int most) {
  std::string out;
  int count = std::uniform_int_distribution<int>(0, most)(rnd);
  for (int i = 0; i < count; i++)
    out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rnd)];
  return out;
}

class MatchAgreement : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    saved_ = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, GetParam())) GTEST_SKIP() << "no locale " << GetParam();
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }
  std::string saved_;
};

// Both matchers on 20000 generated (pattern, name) pairs under every
// combination of the matching flags; both answers must occur in at least
// one case in `share`, so that the cases are not all of one kind.
template <typename Make>
void agree_on_generated_cases(unsigned seed, int share, Make make) {
  const int bits[] = {MATCH_WILDCARDS, MATCH_ANCHORED, FNM_CASEFOLD, FNM_LEADING_DIR,
                      FNM_FILE_NAME};
  std::mt19937 rnd(seed);
  int matched = 0, checked = 0;
  for (int round = 0; round < 20000; round++) {
    std::string pattern, name;
    make(rnd, round, pattern, name);
    for (int combo = 0; combo < 32; combo++) {
      int options = 0;
      for (int b = 0; b < 5; b++)
        if (combo & (1 << b)) options |= bits[b];
      bool expected = exclude_fnmatch_plain(pattern.c_str(), name.c_str(), options);
      ASSERT_EQ(exclude_fnmatch(pattern.c_str(), name.c_str(), options), expected)
          << "pattern " << c_text(pattern.c_str()) << " name " << c_text(name.c_str())
          << " options " << std::hex << options;
      matched += expected;
      checked++;
    }
  }
  EXPECT_GT(matched, checked / share);
  EXPECT_LT(matched, checked - checked / share);
}

TEST_P(MatchAgreement, WithTheDefinitionOnRandomNamesAndPatterns) {
  agree_on_generated_cases(20270103, 20, [](std::mt19937 &rnd, int, std::string &pattern,
                                            std::string &name) {
    name = pick(rnd, name_pieces, 9);
    pattern = pick(rnd, pattern_pieces, 5);
    if (pattern.empty()) pattern.push_back('*');
  });
}

// The brackets above before a '*' (and sometimes after it), names often
// holding the bytes they name.
TEST_P(MatchAgreement, WithUnusualBracketsBeforeTheFirstStar) {
  agree_on_generated_cases(20270104, 50, [](std::mt19937 &rnd, int round,
                                            std::string &pattern, std::string &name) {
    // Names longer than the pattern: a match from a later start is not
    // seen in a piece cut for an earlier one.
    name = pick(rnd, name_pieces, 30);
    pattern = pick(rnd, pattern_pieces, 1) + pick(rnd, bracket_pieces, 1) +
              pick(rnd, pattern_pieces, 1) + "*" + pick(rnd, pattern_pieces, 2);
    if (round % 3 == 0) pattern += pick(rnd, bracket_pieces, 1);
  });
}

INSTANTIATE_TEST_SUITE_P(Locales, MatchAgreement, ::testing::Values("C", "C.UTF-8"));

// Names built to reach the shortcuts' edges: long names of many components,
// a match only in the last components or only in the first, undecodable
// bytes before and after the match.
TEST_P(MatchAgreement, OnLongNamesAtTheEdges) {
  std::string many;
  for (int i = 0; i < 300; i++) many += "a/";
  const std::string names[] = {
      many + "b",           many + ".git",         ".git/" + many + "x",
      many + "\xff/b",      "\xff/" + many + "b",  many + "x.o",
      many + "B/c",         "b/" + many,           many + "\xc3\xa9/\xff",
      many + "[a/b",        many + "[a/[a/x",      "[a/" + many + "b",
      // Matches longer in bytes than the pattern: characters of two and
      // three bytes, and a Kelvin sign that folds to 'k'.
      "\xc3\xa9\xc3\xa9/\xc3\xa9/\xc3\xa9/x", "\xe2\x84\xaa/\xe2\x84\xaa/x",
  };
  const char *patterns[] = {"*/.git", "*/b*", "a*/b", "*.o", "b", "?", "a/a", "[ab]*/b",
                            "*a*b", "a*/\xc3\xa9", ".git", "[!a]*", "a/*/b", "????", "k/k",
                            "[[:alpha:]]*/b", "[]a]*/b", "[[:upper:]]*/b", "[[=a=]]*/b",
                            "[[.a.]]*/x", "[a*/b", "[[:alpha:]*/b", "[a-[:alpha:]]*/b",
                            "[[:ALPHA:]]*/b", "[[=a=][.b.]]?*/x", "[[=A=]]*/B", "[A*/B"};
  for (const std::string &name : names)
    for (const char *pattern : patterns)
      for (int options : {MATCH_WILDCARDS, MATCH_WILDCARDS | FNM_LEADING_DIR,
                          MATCH_WILDCARDS | FNM_FILE_NAME | FNM_LEADING_DIR,
                          MATCH_WILDCARDS | FNM_FILE_NAME, MATCH_WILDCARDS | FNM_CASEFOLD,
                          MATCH_WILDCARDS | FNM_CASEFOLD | FNM_LEADING_DIR})
        ASSERT_EQ(exclude_fnmatch(pattern, name.c_str(), options),
                  exclude_fnmatch_plain(pattern, name.c_str(), options))
            << pattern << " " << c_text(name.c_str()) << " " << std::hex << options;
}

}  // namespace
