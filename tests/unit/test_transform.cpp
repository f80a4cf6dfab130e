// --transform expressions: parsing and application, case conversion, match
// numbers, empty matches, and the kinds of names each expression touches.
#include <gtest/gtest.h>

#include "tests/unit/row_text.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "src/names/transform.h"

namespace {

// One row: the expressions are registered in this order, then a single name of the given kind is
// passed through all of them.
struct xform_case {
  std::vector<const char *> exprs;  // --transform arguments in order
  const char *input;
  int kind;
  const char *expected;
};

void PrintTo(const xform_case &c, std::ostream *os) {
  for (const char *e : c.exprs) *os << c_text(e) << ' ';
  *os << "on " << c_text(c.input)
      << (c.kind == XFORM_MEMBER_NAME       ? " member name"
          : c.kind == XFORM_HARDLINK_TARGET ? " hard link target"
                                            : " symlink target");
}

class Transform : public ::testing::TestWithParam<xform_case> {
 protected:
  // Registered expressions are process-wide and accumulate from call to call, so each row must
  // start with none. Clearing again afterwards keeps them from reaching tests that run later.
  void SetUp() override { clear_transforms(); }
  void TearDown() override { clear_transforms(); }
};

TEST_P(Transform, Applies) {
  const xform_case &c = GetParam();
  // Later expressions work on the result of earlier ones: "s/a/b/" then "s/b/c/" turns "a" into
  // "b" and then "c", just as the single argument joined by a semicolon does.
  for (const char *e : c.exprs) set_transform_expr(e);
  std::string name = c.input;
  // The name is edited in place. The return value is not checked here, so a row where nothing
  // applies simply expects its input back.
  transform_name(&name, c.kind);
  EXPECT_EQ(name, c.expected);
}

// Short forms that keep each table row on one line.
constexpr int M = XFORM_MEMBER_NAME, H = XFORM_HARDLINK_TARGET, S = XFORM_SYMLINK_TARGET;

// A number picks the match to start from: on "aaa", 2 alone gives "aba", and 2g replaces the
// second and all later ones, "abb". An anchored "^" matches once even with g. With "x*" on "abc"
// the empty matches put a dash before each letter and none after the last.
INSTANTIATE_TEST_SUITE_P(
    Table, Transform,
    ::testing::Values(
        xform_case{{"s,^,prefix/,"}, "a/b", M, "prefix/a/b"},
        xform_case{{"s,^,prefix/,g"}, "a/b", M, "prefix/a/b"},
        xform_case{{"s/a/b/g"}, "aaa", M, "bbb"},
        xform_case{{"s/a/b/"}, "aaa", M, "baa"},
        xform_case{{"s/a/b/2"}, "aaa", M, "aba"},
        xform_case{{"s/a/b/2g"}, "aaa", M, "abb"},
        xform_case{{"s/\\(.*\\)/\\U\\1/"}, "abc/def", M, "ABC/DEF"},
        xform_case{{"s/.*/\\u&/"}, "abc", M, "Abc"},
        // \u inside \U: only the first character of the next segment, then
        // upper-casing resumes.
        xform_case{{"s/\\(a*\\)\\(b*\\)/\\U\\1\\u\\2x/"}, "aabb", M, "AABbX"},
        xform_case{{"s/\\(.*\\)-\\(.*\\)/\\L\\1\\E-\\2/"}, "ABC-DEF", M, "abc-DEF"},
        xform_case{{"s/x*/-/g"}, "abc", M, "-a-b-c"},
        xform_case{{"s|a|[&]|g"}, "banana", M, "b[a]n[a]n[a]"},
        xform_case{{"s|a|\\&|"}, "a", M, "&"},
        xform_case{{"s/A/x/i"}, "bab", M, "bxb"},
        xform_case{{"s/(a+)/<\\1>/x"}, "caat", M, "c<aa>t"},
        xform_case{{"s/a/b/;s/b/c/"}, "a", M, "c"},
        xform_case{{"s/a/b/", "s/b/c/"}, "a", M, "c"},
        xform_case{{"s/\\//_/g"}, "a/b/c", M, "a_b_c"},
        xform_case{{"s/z/Q/"}, "abc", M, "abc"},
        // Kinds: flags= sets them (from none) for later expressions, a
        // trailing flag changes them for its own expression only.
        xform_case{{"flags=S;s/a/b/"}, "a", S, "a"},
        xform_case{{"flags=rh;s/a/b/"}, "a", S, "a"},
        xform_case{{"flags=rh;s/a/b/"}, "a", M, "b"},
        xform_case{{"s/a/b/S"}, "a", S, "a"},
        xform_case{{"s/a/b/S", "s/a/c/"}, "a", S, "c"},
        xform_case{{"s/a/b/H"}, "a", H, "a"},
        xform_case{{"s/a/b/R"}, "a", M, "a"},
        xform_case{{"flags=;s/a/b/r"}, "a", M, "b"},
        xform_case{{"flags=;s/a/b/r"}, "a", H, "a"}),
    [](const auto &i) {
      // Rows can share both their first expression and input and differ only in kind, as the two
      // with "flags=rh;s/a/b/" do, so the index is needed to keep the names unique.
      std::string first = i.param.exprs.empty() ? "" : i.param.exprs.front();
      return case_name(i.index, first + " " + i.param.input);
    });

// The callback has to run when no expression is registered, and the call then reports true.
TEST(TransformFp, CallbackRunsEvenWithoutExpressions) {
  clear_transforms();
  std::string name = "x";
  bool r = transform_name_fp(&name, XFORM_MEMBER_NAME,
                             [](int, std::string *n, void *) { *n += "!"; }, nullptr);
  EXPECT_TRUE(r);
  EXPECT_EQ(name, "x!");
  // The callback served that one call and was not kept: with no expressions the plain form reports
  // false and no program is said to exist.
  EXPECT_FALSE(transform_name(&name, XFORM_MEMBER_NAME));
  EXPECT_FALSE(transform_program_p());
}

// Parse errors end the run through usage with status 2.
struct bad_case {
  // The message is used as a regular expression searched for in the child's standard error, so it
  // may be just a part of the output, but any special characters in a new row need escaping.
  const char *expr;
  const char *message;
};

void PrintTo(const bad_case &c, std::ostream *os) { *os << c_text(c.expr); }

class TransformErrors : public ::testing::TestWithParam<bad_case> {};

TEST_P(TransformErrors, EndWithUsage) {
  clear_transforms();
  // The statement runs in a child process, so neither its exit nor an expression it half
  // registered touches this one. The test passes only if the status is exactly 2 and the message
  // matches.
  EXPECT_EXIT(set_transform_expr(GetParam().expr), ::testing::ExitedWithCode(2),
              GetParam().message);
}

// The first three rows have a wrong command letter, no closing delimiter and no delimiter at all.
// The last one refers to group 2 where the pattern has only one.
INSTANTIATE_TEST_SUITE_P(
    Table, TransformErrors,
    ::testing::Values(bad_case{"y/a/b/", "Invalid transform expression"},
                      bad_case{"s/a/b", "Invalid transform expression"},
                      bad_case{"s", "Invalid transform expression"},
                      bad_case{"s/a/b/q", "Unknown flag in transform expression: q"},
                      bad_case{"flags=z", "Unknown transform flag: z"},
                      bad_case{"s/\\(a/b/", "Invalid transform expression: "},
                      bad_case{"s/\\(a\\)/\\2/",
                               "Invalid transform replacement: back reference out of range"}),
    [](const auto &i) { return case_name(i.index, i.param.expr); });

}  // namespace
