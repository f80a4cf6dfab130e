// Member name sanitising: the safe suffix and its once-per-run prefix
// reports, the ".." component test and the component stripping offsets.
#include <gtest/gtest.h>

#include "tests/unit/row_text.h"

#include <cstring>
#include <cstdio>
#include <ostream>
#include <string>

#include "lib/safer_name.h"

namespace {

// One row of the suffix table. The warning is compared whole, so a row with "" also asserts that
// the call stays silent, and a row that removes a prefix pins the quoting and the word for the
// kind of name.
struct suffix_case {
  const char *name;
  bool link_target;
  bool absolute;
  const char *expected;
  const char *warning;  // the expected standard error, "" for none
};

// GoogleTest finds this by argument-dependent lookup and uses it when it describes a failing row,
// so it must stay in the namespace of the struct. Otherwise the row would be shown as raw bytes.
void PrintTo(const suffix_case &c, std::ostream *os) {
  *os << c_text(c.name) << (c.link_target ? " link target" : " member name")
      << (c.absolute ? " absolute" : "");
}

// Each row starts a fresh run (no prefix reported yet).
const suffix_case suffix_cases[] = {
    {"/etc/passwd", false, false, "etc/passwd",
     "tar: Removing leading `/' from member names\n"},
    {"//etc/x", false, false, "etc/x", "tar: Removing leading `//' from member names\n"},
    {"a/../b", false, false, "b", "tar: Removing leading `a/../' from member names\n"},
    {"a/b/..", false, false, ".", "tar: Removing leading `a/b/..' from member names\n"},
    {"../../x", false, false, "x", "tar: Removing leading `../../' from member names\n"},
    {"a..b/c", false, false, "a..b/c", ""},
    {"x/..y/z", false, false, "x/..y/z", ""},
    {"", false, false, ".", "tar: Substituting `.' for empty member name\n"},
    {"/abs/name", false, true, "/abs/name", ""},
    {"../up", false, true, "../up", ""},
    {"../x", true, false, "x", "tar: Removing leading `../' from hard link targets\n"},
    {"/", true, false, ".", "tar: Removing leading `/' from hard link targets\n"},
    {"", true, false, ".", "tar: Substituting `.' for empty hard link target\n"},
    {"ok/name", true, false, "ok/name", ""},
};

class SaferNameSuffix : public ::testing::TestWithParam<suffix_case> {
 protected:
  // The prefixes already reported outlive a single call. Without this reset a row whose prefix and
  // kind were seen earlier in the process, as under repeated or shuffled runs, would capture no
  // warning and fail.
  void SetUp() override { forget_removed_prefixes(); }
};

TEST_P(SaferNameSuffix, RemovesUnsafePrefix) {
  const suffix_case &c = GetParam();
  // The capture encloses just the call under test, and fetching the text ends it. Both must happen
  // before the checks, since only one capture of standard error may be open at a time.
  testing::internal::CaptureStderr();
  const char *r = safer_name_suffix(c.name, c.link_target, c.absolute);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(r, c.expected);
  EXPECT_EQ(err, c.warning);
  // The result is the name itself or a suffix of it, unless it is ".".
  if (std::strcmp(r, ".") != 0) {
    // These compare addresses, not text: for "/etc/passwd" the result is name + 1. The "." result
    // is left out because it need not lie inside the name, as the empty name shows.
    EXPECT_GE(r, c.name);
    EXPECT_LE(r, c.name + std::strlen(c.name));
  }
}

// GoogleTest needs unique names within a suite, and "" stands in the table twice, so the row's
// index goes into the name beside its text.
INSTANTIATE_TEST_SUITE_P(Table, SaferNameSuffix, ::testing::ValuesIn(suffix_cases),
                         [](const auto &i) { return case_name(i.index, i.param.name); });

// Walks one run through five names. What counts as already reported is the pair of the exact
// prefix and the kind of name, so five removals give three warnings, in the order of first use.
TEST(SaferNameSuffixRun, EachPrefixIsReportedOncePerKind) {
  forget_removed_prefixes();
  EXPECT_FALSE(removed_prefixes_p());
  testing::internal::CaptureStderr();
  EXPECT_STREQ(safer_name_suffix("/etc/passwd", false, false), "etc/passwd");
  // Repeats the prefix `/' for a member name: it is still stripped, but adds no second warning.
  EXPECT_STREQ(safer_name_suffix("/etc/group", false, false), "etc/group");
  EXPECT_STREQ(safer_name_suffix("//two", false, false), "two");
  // The same `/' is reported again here because hard link targets are counted apart from member
  // names.
  EXPECT_STREQ(safer_name_suffix("/link", true, false), "link");
  // `//' was reported for "//two" above, and differs from `/', so this call is silent.
  EXPECT_STREQ(safer_name_suffix("//again", false, false), "again");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "tar: Removing leading `/' from member names\n"
            "tar: Removing leading `//' from member names\n"
            "tar: Removing leading `/' from hard link targets\n");
  EXPECT_TRUE(removed_prefixes_p());
}

struct dot_dot_case {
  const char *name;
  bool expected;
};

void PrintTo(const dot_dot_case &c, std::ostream *os) { *os << c_text(c.name); }

class ContainsDotDot : public ::testing::TestWithParam<dot_dot_case> {};

// A match must be bounded by a slash or an end of the string on both sides: "a/..b" and "a/b.."
// each fail on one side, and "..." is a component of its own. Repeated slashes, as in "a//../b",
// do not hide the component.
TEST_P(ContainsDotDot, FindsWholeComponentsOnly) {
  EXPECT_EQ(contains_dot_dot(GetParam().name), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, ContainsDotDot,
                         ::testing::Values(dot_dot_case{"..", true}, dot_dot_case{"../x", true},
                                           dot_dot_case{"a/..", true},
                                           dot_dot_case{"a/../b", true},
                                           dot_dot_case{"/..", true},
                                           dot_dot_case{"a//../b", true},
                                           dot_dot_case{"a..b", false},
                                           dot_dot_case{"a/..b", false},
                                           dot_dot_case{"a/b..", false},
                                           dot_dot_case{"...", false},
                                           dot_dot_case{".", false}, dot_dot_case{"", false}),
                         [](const auto &i) { return case_name(i.index, i.param.name); });

// The rest is the text expected after the returned offset. An empty rest and a null one differ:
// "a/" less 1 leaves "", while "a" less 1 has no slash after its only component and is refused.
struct strip_case {
  const char *name;
  std::size_t count;
  const char *rest;  // null: the name has too few components
};

void PrintTo(const strip_case &c, std::ostream *os) {
  *os << c_text(c.name) << " less " << c.count;
}

class StrippedPrefixLen : public ::testing::TestWithParam<strip_case> {};

TEST_P(StrippedPrefixLen, DropsLeadingComponents) {
  const strip_case &c = GetParam();
  // The result is an offset into the name, or -1 when there is nothing left to point at. Leading
  // slashes are not a component and runs of slashes count as one: "//x//y" less 1 gives 5, the
  // place of the "y".
  long len = stripped_prefix_len(c.name, c.count);
  if (!c.rest) {
    EXPECT_EQ(len, -1) << c.name;
  } else {
    // This has to stop the test, since the next line would otherwise form a pointer before the
    // start of the name.
    ASSERT_GE(len, 0) << c.name;
    EXPECT_STREQ(c.name + len, c.rest) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrippedPrefixLen,
    ::testing::Values(strip_case{"a/b/c", 1, "b/c"}, strip_case{"a/b/c", 2, "c"},
                      strip_case{"a/b/c", 3, nullptr}, strip_case{"a//b", 1, "b"},
                      strip_case{"a", 1, nullptr}, strip_case{"a/", 1, ""},
                      strip_case{"/x/y/z", 1, "y/z"}, strip_case{"//x//y", 1, "y"},
                      strip_case{"a/b", 2, nullptr}, strip_case{"a/b/c", 0, "a/b/c"}),
    [](const auto &i) { return case_name(i.index, i.param.name); });

}  // namespace
