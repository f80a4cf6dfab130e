// Comparing directory dumps: which differences in a directory's entry list
// count as changed contents.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "src/compare/compare.h"
#include "tests/unit/row_text.h"

namespace {

// Entries written with '|' for each NUL terminator.
std::string dumpdir(const char *text) {
  std::string s = text;
  for (char &c : s)
    if (c == '|') c = '\0';
  return s;
}

struct dumpdir_case {
  const char *a;
  const char *b;
  bool equal;
};

void PrintTo(const dumpdir_case &c, std::ostream *os) { *os << c.a << " vs " << c.b; }

class DumpdirCmp : public ::testing::TestWithParam<dumpdir_case> {};

TEST_P(DumpdirCmp, SaysWhetherTheListsMatch) {
  std::string a = dumpdir(GetParam().a), b = dumpdir(GetParam().b);
  EXPECT_EQ(dumpdir_cmp(a.data(), a.size(), b.data(), b.size()) == 0, GetParam().equal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DumpdirCmp,
    ::testing::Values(
        dumpdir_case{"||", "||", true},
        dumpdir_case{"Ya|Dsub||", "Ya|Dsub||", true},
        // Dumped or not, a file entry matches either letter.
        dumpdir_case{"Ya|Nb||", "Na|Yb||", true},
        dumpdir_case{"Ya||", "Yb||", false},
        dumpdir_case{"Ya||", "Yab||", false},
        // A subdirectory entry must match letter and name.
        dumpdir_case{"Dsub||", "Ysub||", false},
        dumpdir_case{"Ysub||", "Dsub||", false},
        // One list longer than the other.
        dumpdir_case{"Ya||", "Ya|Yb||", false},
        dumpdir_case{"Ya|Yb||", "Ya||", false},
        // Rename records end the walk: equal when the other ends there too.
        dumpdir_case{"Ya|Rold|Tnew||", "Ya||", true},
        dumpdir_case{"Ya|Xtmp||", "Ya|Yb||", false},
        // An entry of an unknown kind cannot make the lists equal.
        dumpdir_case{"Qa||", "Qa||", false},
        // Lists cut short without their final empty entry still end.
        dumpdir_case{"Ya", "Ya", true},
        dumpdir_case{"Ya|Yb", "Ya|", false}),
    [](const auto &i) {
      return case_name(i.index, std::string(i.param.a) + "_" + i.param.b);
    });

}  // namespace
