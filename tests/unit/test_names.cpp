// The name arguments and their escapes, the -C directory table and the
// directory-joining helper.
#include <gtest/gtest.h>

#include "tests/unit/row_text.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "src/core/options.h"
#include "src/names/names.h"

namespace {

// Tests the replacement of backslash escapes, the queue of name arguments, the directory table,
// path joining and the user and group lookups. Names and directories are queued with name_add_name
// and name_add_dir and read back through name_next_elt, name_next or name_gather. The queue and
// the table outlive a single test, so the NameArgs fixture surrounds each of its tests with
// name_init and name_term, and the directory test calls name_term itself.
struct unquote_case {
  const char *in;
  const char *out;
  bool clean;
};

void PrintTo(const unquote_case &c, std::ostream *os) { *os << c_text(c.in); }

class UnquoteString : public ::testing::TestWithParam<unquote_case> {};

TEST_P(UnquoteString, ReplacesEscapes) {
  std::string buf = GetParam().in;
  // The escapes are replaced in place, so the call needs a writable copy of the literal.
  bool ok = unquote_string(buf.data());
  // Going through c_str() cuts the text at the new NUL. The string object keeps its old size:
  // "a\\nb" has four characters before the call and three after it.
  EXPECT_EQ(std::string(buf.c_str()), GetParam().out) << GetParam().in;
  EXPECT_EQ(ok, GetParam().clean) << GetParam().in;
}

// An octal escape takes at most three digits, so "\\1012" becomes 'A' followed by '2'. An unknown
// escape or a lone final backslash stays as written and turns the result false.
INSTANTIATE_TEST_SUITE_P(
    Table, UnquoteString,
    ::testing::Values(unquote_case{"plain", "plain", true},
                      unquote_case{"a\\nb", "a\nb", true},
                      unquote_case{"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v", true},
                      unquote_case{"\\?", "\177", true},
                      unquote_case{"back\\\\slash", "back\\slash", true},
                      unquote_case{"\\101\\1012", "AA2", true},
                      unquote_case{"\\0x", "", true},  // NUL ends the string
                      unquote_case{"\\7", "\a", true},
                      unquote_case{"\\q", "\\q", false},
                      unquote_case{"end\\", "end\\", false}),
    [](const auto &i) { return case_name(i.index, i.param.in); });

class NameArgs : public ::testing::Test {
 protected:
  void SetUp() override { name_init(); }
  void TearDown() override { name_term(); }
};

TEST_F(NameArgs, ArgumentsComeBackInOrderWithTheirFlags) {
  name_add_name("a///", 0);
  name_add_dir("somewhere");
  name_add_name("b", MATCH_WILDCARDS);
  name_add_name("c", MATCH_WILDCARDS);
  name_add_name("/", 0);

  // Each element is copied, so the checks do not rely on earlier pointers from name_next_elt
  // staying valid.
  struct seen {
    name_arg_kind type;
    std::string name;
    int flags;
  };
  std::vector<seen> got;
  while (const name_arg *a = name_next_elt(false)) got.push_back({a->type, a->name, a->matching_flags});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].name, "a");         // trailing slashes removed
  EXPECT_EQ(got[0].flags, 0);
  EXPECT_EQ(got[1].type, NAME_ARG_CHDIR);
  EXPECT_EQ(got[1].name, "somewhere");
  EXPECT_EQ(got[2].name, "b");
  EXPECT_EQ(got[2].flags, MATCH_WILDCARDS);
  EXPECT_EQ(got[3].flags, MATCH_WILDCARDS);
  EXPECT_EQ(got[4].name, "/");         // the first character stays
  EXPECT_EQ(got[4].flags, 0);
}

TEST_F(NameArgs, NamesMayComeFromTransientStrings) {
  {
    // This string is gone before the name is read back, so the queue has to hold its own copy.
    std::string temp = "transient";
    name_add_name(temp.c_str(), 0);
  }
  EXPECT_STREQ(name_next(false), "transient");
  EXPECT_EQ(name_next(false), nullptr);
}

// With --preserve-order the list is refilled each time a member fails to
// match the current name; once the arguments are used up, refilling again
// for every later member must not make the list grow.
TEST_F(NameArgs, PreservedOrderListStaysSmallAfterTheLastName) {
  bool saved = same_order_option;
  same_order_option = true;
  name_add_dir("sub");
  name_add_name("f", 0);
  name_gather();
  ASSERT_NE(namelist, nullptr);
  EXPECT_EQ(namelist->name, "f");
  // Index 0 is the starting directory, which makes "sub" entry 1.
  EXPECT_EQ(namelist->change_dir, 1);
  // Marks the name as already matched, the state in which the later calls to name_gather are made.
  namelist->found_count = 1;
  for (int member = 0; member < 100; member++) name_gather();
  int entries = 0;
  for (const name_entry *p = namelist; p; p = p->next) entries++;
  EXPECT_LE(entries, 2);
  EXPECT_EQ(namelist->name, "f");
  same_order_option = saved;
}

TEST(ChdirArg, WorkingDirectoryAddsNoEntry) {
  // Starts from an empty table, whatever tests before this one have added.
  name_term();
  // The first call creates entry 0 for the starting directory.
  int first = chdir_arg("a");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(chdir_arg("."), first);
  EXPECT_EQ(chdir_arg("./"), first);
  EXPECT_EQ(chdir_arg(".//.//"), first);
  EXPECT_EQ(chdir_arg("./b"), first + 1);
  // Unlike ".", an empty argument does get an entry of its own.
  EXPECT_EQ(chdir_arg(""), first + 2);
  // The entries now run from 0 to 3 and the count is 3, so the starting directory is not counted.
  EXPECT_EQ(chdir_count(), first + 2);
  name_term();
  EXPECT_EQ(chdir_count(), 0);
}

TEST(NewName, JoinsWithExactlyOneSlash) {
  EXPECT_EQ(new_name("dir", "f"), "dir/f");
  EXPECT_EQ(new_name("dir/", "f"), "dir/f");
  // An empty directory must not add a slash, which would turn the relative name into "/f".
  EXPECT_EQ(new_name("", "f"), "f");
  EXPECT_EQ(new_name("/", "f"), "/f");
}

TEST(IdCaches, KnownAndUnknownIds) {
  std::string name;
  uid_to_uname(0, &name);
  EXPECT_EQ(name, "root");
  // Starts at a value other than root's id, so a lookup that stored nothing would show.
  uid_t uid = 1;
  EXPECT_TRUE(uname_to_uid("root", &uid));
  EXPECT_EQ(uid, 0u);
  uid_to_uname(3999999999u, &name);
  EXPECT_EQ(name, "");
  // Unknown ids and names are asked for twice, so that an answer remembered from the first call is
  // checked as well.
  uid_to_uname(3999999999u, &name);
  EXPECT_EQ(name, "");
  EXPECT_FALSE(uname_to_uid("no-such-user-here", &uid));
  EXPECT_FALSE(uname_to_uid("no-such-user-here", &uid));
  gid_t gid = 1;
  EXPECT_TRUE(gname_to_gid("root", &gid));
  EXPECT_EQ(gid, 0u);
}

}  // namespace
