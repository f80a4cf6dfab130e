// Splitting TAR_OPTIONS into words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/wordsplit.h"
#include "tests/unit/row_text.h"

namespace {

// The words are expected in order. An empty list means that blank text yields no words, not one
// empty word.
struct split_case {
  const char *text;
  std::vector<std::string> words;
};

class SplitWords : public ::testing::TestWithParam<split_case> {};

TEST_P(SplitWords, Splits) {
  EXPECT_EQ(split_option_words(GetParam().text), GetParam().words) << GetParam().text;
}

// A backslash makes the next character literal, even a blank, and is itself dropped, but one at
// the very end is kept. Quotes are ordinary characters, so 'a b' splits in two. C escaping doubles
// each backslash here.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitWords,
    ::testing::Values(
        split_case{"", {}},
        split_case{" \t\n\v\f\r ", {}},
        split_case{"-v", {"-v"}},
        split_case{"-v --exclude=a\\ b", {"-v", "--exclude=a b"}},
        split_case{"  -v\t\n-f  x  ", {"-v", "-f", "x"}},
        split_case{"a\\\\b", {"a\\b"}},
        split_case{"a\\\\ b", {"a\\", "b"}},
        split_case{"a\\", {"a\\"}},
        split_case{"\\", {"\\"}},
        split_case{"\\x\\y", {"xy"}},
        split_case{"'a b' \"c d\"", {"'a", "b'", "\"c", "d\""}},
        split_case{"a\\\tb", {"a\tb"}}),
    [](const auto &i) { return case_name(i.index, i.param.text); });

}  // namespace
