// chmod's symbolic modes compiled and applied.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include "util/modechange.h"
#include "tests/unit/row_text.h"

namespace {

// Compiles mode strings with mode_compile and applies the resulting list to a starting mode with
// mode_adjust. Each case carries a directory flag and a umask because the result can depend on
// both. Strings that do not parse must fail and leave the list empty, and a last test looks at the
// set of touched bits that mode_adjust can hand back.
struct mode_case {
  const char *text;
  mode_t old_mode;
  bool dir;
  mode_t umask_value;
  mode_t expected;
};

class ModeAdjust : public ::testing::TestWithParam<mode_case> {};

TEST_P(ModeAdjust, Applies) {
  const mode_case &c = GetParam();
  std::vector<mode_change> changes;
  // An assertion rather than an expectation: without a compiled list the adjusted mode below would
  // mean nothing.
  ASSERT_TRUE(mode_compile(c.text, changes)) << c.text;
  EXPECT_EQ(mode_adjust(c.old_mode, c.dir, c.umask_value, changes, nullptr), c.expected)
      << c.text << " on " << std::oct << c.old_mode;
}

// Clauses and operators apply from left to right. "ug+w-x" on 0755 first gives 0775, then 0665.
// "=r" under umask 027 gives 0444 without the bits of 027, which is 0440.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeAdjust,
    ::testing::Values(
        mode_case{"u+x", 0644, false, 022, 0744},
        mode_case{"go-w", 0666, false, 0, 0644},
        mode_case{"a=r", 0777, false, 0, 0444},
        mode_case{"=r", 0777, false, 027, 0440},      // no "who": the umask masks it
        mode_case{"+w", 0444, false, 022, 0644},
        mode_case{"u=rwx,g=rx,o=", 0, false, 0, 0750},
        mode_case{"a+X", 0644, false, 0, 0644},       // no x anywhere: X adds nothing
        mode_case{"a+X", 0744, false, 0, 0755},
        mode_case{"a+X", 0600, true, 0, 0711},        // directories always get it
        mode_case{"g=u", 0740, false, 0, 0770},
        mode_case{"o=g", 0750, false, 0, 0755},
        mode_case{"u+s,g+s", 0755, false, 0, 06755},
        mode_case{"+t", 0755, true, 0, 01755},
        mode_case{"u=rw,u+x,go-rwx", 0777, false, 0, 0700},
        mode_case{"ug+w-x", 0755, false, 0, 0665},
        mode_case{"0644", 0777, false, 077, 0644},
        mode_case{"755", 0, false, 0, 0755},
        mode_case{"4755", 0644, false, 0, 04755},
        mode_case{"644", 02755, true, 0, 02644},       // short octal keeps a directory's set-gid
        mode_case{"a-s", 06755, true, 0, 0755}),
    [](const auto &i) { return case_name(i.index, i.param.text); });

class ModeCompileRejects : public ::testing::TestWithParam<const char *> {};

TEST_P(ModeCompileRejects, Fails) {
  std::vector<mode_change> changes;
  EXPECT_FALSE(mode_compile(GetParam(), changes)) << GetParam();
  // Matters for input such as "u+r,", where a valid clause comes before the error: that clause
  // must not stay in the list.
  EXPECT_TRUE(changes.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ModeCompileRejects,
                         ::testing::Values("", "u", "u+q", "x+r", "u+r,", ",u+r", "8", "0x7",
                                           "77777", "u+r g+w", "a=rwx extra", "u+rq"),
                         [](const auto &i) { return case_name(i.index, i.param); });

TEST(ModeAdjust, ReportsTouchedBits) {
  std::vector<mode_change> changes;
  ASSERT_TRUE(mode_compile("u+x,g-w", changes));
  mode_t bits = 0;
  mode_adjust(0644, false, 0, changes, &bits);
  // The set holds the bits the clauses name, not those that changed: 0644 has no group write bit
  // to remove, yet S_IWGRP is reported.
  EXPECT_EQ(bits, mode_t(S_IXUSR | S_IWGRP));
}

}  // namespace
