// Dumpdir indexing and checking, canonical names, and the version 2
// snapshot reader filling the directory table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/diag.h"
#include "src/core/options.h"
#include "src/incremental/incremental.h"

namespace {

using namespace std::string_literals;

TEST(Dumpdir, IndexesOnlyEntriesAndFindsThemByName) {
  std::string contents = "Dsub\0Nold\0Ynew\0Ra\0Tb\0\0"s;
  // Entries are in name order; rename entries follow and are not indexed.
  std::string sorted = "Nnew\0Dold\0Ysub\0Ra\0Tb\0\0"s;
  // The size is passed along because NULs divide the entries, so no string function could find the
  // end; the s suffix on the literal keeps those NULs.
  auto d = dumpdir_create(sorted.data(), sorted.size());
  // All five entries count towards the total, but only the N, D and Y ones get an index slot.
  EXPECT_EQ(d->total, 5u);
  ASSERT_EQ(d->index.size(), 3u);
  // A letter of 0 marks a name that must not be found: a and b occur only in the rename pair, and
  // the empty entry that closes the list is not a name.
  struct { const char *name; char letter; } cases[] = {
      {"new", 'N'}, {"old", 'D'}, {"sub", 'Y'}, {"a", 0}, {"b", 0}, {"", 0}, {"zzz", 0}};
  for (const auto &c : cases) {
    // The result points at the type letter in front of the name, so the letter can be read
    // straight through it.
    char *p = dumpdir_locate(d.get(), c.name);
    if (c.letter)
      ASSERT_TRUE(p && *p == c.letter) << c.name;
    else
      EXPECT_EQ(p, nullptr) << c.name;
  }
  // The measured size includes the NUL of the closing empty entry: 5 + 5 + 5 + 3 + 3 + 1 = 22
  // bytes.
  EXPECT_EQ(dumpdir_size(d->contents.c_str()), sorted.size());
  EXPECT_EQ(dumpdir_locate(nullptr, "new"), nullptr);
  (void)contents;
}

TEST(Dumpdir, FindsEveryEntryWhateverTheirStoredOrder) {
  // Found by the dumpdir fuzz target: an archive's dumpdir need not be in
  // our order, and an entry the lookup misses is removed by the purge.
  std::string unsorted = "Yb\0Ya\0Nd\0Dc\0Y\xc3\xa9\0\0"s;
  auto d = dumpdir_create(unsorted.data(), unsorted.size());
  EXPECT_EQ(d->contents, unsorted);  // stored as read
  struct { const char *name; char letter; } cases[] = {
      {"a", 'Y'}, {"b", 'Y'}, {"c", 'D'}, {"d", 'N'}, {"\xc3\xa9", 'Y'}};
  for (const auto &c : cases) {
    char *p = dumpdir_locate(d.get(), c.name);
    ASSERT_TRUE(p && *p == c.letter) << c.name;
  }
  EXPECT_EQ(dumpdir_locate(d.get(), "e"), nullptr);
}

TEST(Dumpdir, UnterminatedContentsStopAtTheEndOfTheData) {
  std::string cut = "Ya\0Ybcd"s;  // the last entry lacks its NUL
  auto d = dumpdir_create(cut.data(), cut.size());
  // The tail without its NUL still counts as an entry.
  EXPECT_EQ(d->total, 2u);
  // Two NULs are added, one to end "Ybcd" and one for the empty entry that ends the list, so 7
  // bytes become 9.
  EXPECT_EQ(d->contents, "Ya\0Ybcd\0\0"s);
  EXPECT_NE(dumpdir_locate(d.get(), "bcd"), nullptr);
}

TEST(Dumpdir, CheckAcceptsRenameChainsAndRefusesEscapes) {
  struct { std::string contents; bool ok; } cases[] = {
      {"Ya\0Dd\0\0"s, true},
      {"\0"s, true},
      {"Xd\0Rd/a\0T\0Rd/b\0Td/a\0R\0Td/b\0\0"s, true},
      {"Ra\0Tb\0\0"s, true},
      {"Y..\0\0"s, false},
      {"Y.\0\0"s, false},
      {"Ya/b\0\0"s, false},
      {"D\0\0"s, false},
      // Rename names are made safe as member names are: what is left
      // after the leading "/" or up to the last ".." stays inside...
      {"Ra/../../x\0Tb\0\0"s, true},
      {"R/etc\0Tb\0\0"s, true},
      // ...unless nothing is left.
      {"Ra\0T..\0\0"s, false},
      {"R/\0Tb\0\0"s, false},
      {"X..\0\0"s, false},
      {"Tb\0\0"s, false},
      {"Ra\0\0"s, false},
      {"R\0Tb\0\0"s, false},
      {"Ra\0T\0\0"s, false},
      {"Ya\0"s, false},  // no final empty entry
      {""s, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dumpdir_ok(c.contents.data(), c.contents.size()), c.ok)
        << testing::PrintToString(c.contents);
  // --absolute-names keeps rename names as stored: ".." is refused.
  absolute_names_option = true;
  EXPECT_FALSE(dumpdir_ok("Ra/../../x\0Tb\0\0", 12));
  EXPECT_FALSE(dumpdir_ok("Ra\0T../b\0\0", 10));
  EXPECT_TRUE(dumpdir_ok("R/etc\0Tb\0\0", 10));
  absolute_names_option = false;
  exit_status = 0;
}

// Gives each test an empty directory of its own as the working directory, so relative names can be
// created freely and absolute results predicted from dir.
struct TempCwd : testing::Test {
  std::string dir, saved;
  void SetUp() override {
    char tmpl[] = "/tmp/incremental-XXXXXX";
    // mkdtemp writes the final name over the six X characters, so the template has to be a
    // writable array and not a literal.
    dir = mkdtemp(tmpl);
    char *cwd = getcwd(nullptr, 0);
    // With a null buffer getcwd allocates the result; it is copied into the string before being
    // freed.
    saved = cwd;
    free(cwd);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    char *real = getcwd(nullptr, 0);
    dir = real;  // /tmp may itself be a link
    free(real);
  }
  void TearDown() override {
    // The process goes back to its starting directory before the temporary one is removed.
    ASSERT_EQ(chdir(saved.c_str()), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

TEST_F(TempCwd, NormalizeResolvesDotsLinksAndMissingParts) {
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_EQ(mkdir("a/b", 0755), 0);
  ASSERT_EQ(symlink("a/b", "ln"), 0);
  ASSERT_EQ(symlink("/nonexistent-root-dir/q", "abs"), 0);
  // Links are followed before a later ".." applies: "ln/../b/new/x" goes to a/b, up to a, then
  // down to a/b/new/x, while cutting the text alone would give b/new/x. Parts that do not exist
  // are kept as written, and a link with a missing target is still replaced by that target.
  struct { const char *in; std::string out; } cases[] = {
      {".", dir},
      {"a", dir + "/a"},
      {"./a//b/", dir + "/a/b"},
      {"a/b/..", dir + "/a"},
      {"ln", dir + "/a/b"},
      {"ln/../b/new/x", dir + "/a/b/new/x"},
      {"missing/../a", dir + "/a"},
      {"abs/r", "/nonexistent-root-dir/q/r"},
      {"/", "/"},
      {"..", dir.substr(0, dir.rfind('/')).empty() ? "/" : dir.substr(0, dir.rfind('/'))},
  };
  for (const auto &c : cases) EXPECT_EQ(normalize_filename(c.in), c.out) << c.in;
}

TEST_F(TempCwd, SnapshotVersion2FillsTheTable) {
  // Each field ends in a NUL. A record is the NFS flag, seconds, nanoseconds, device, inode, name,
  // dumpdir entries, an empty entry that ends the dumpdir, and one more NUL that ends the record.
  // The literals are split because "\0" directly followed by a digit such as 5 would be read as
  // one octal escape.
  std::string data =
      "ZYN tar-1.23-2\n"
      "1700000000\0" "5\0"
      "0\0" "1699999999\0" "123\0" "77\0" "4242\0" "some/dir\0" "Nf\0" "Dsub\0" "\0" "\0"
      "1\0" "-5\0" "0\0" "77\0" "4243\0" "other\0" "\0" "\0"s;
  // The stream reads from data's own memory, so the string has to outlive it.
  FILE *fp = fmemopen(data.data(), data.size(), "r");
  ASSERT_NE(fp, nullptr);
  read_snapshot_stream(fp, "snap");
  std::fclose(fp);
  EXPECT_EQ(newer_mtime_option.tv_sec, 1700000000);
  EXPECT_EQ(newer_mtime_option.tv_nsec, 5);
  directory *d = find_directory_meta(77, 4242);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "some/dir");
  // Absolute, and the name the lookups canonicalise to.
  EXPECT_EQ(d->caname, normalize_filename("some/dir"));
  // The last nine characters are exactly "/some/dir", so something absolute stands in front of the
  // name.
  EXPECT_EQ(d->caname.compare(d->caname.size() - 9, 9, "/some/dir"), 0);
  EXPECT_EQ(d->mtime.tv_sec, 1699999999);
  EXPECT_EQ(d->mtime.tv_nsec, 123);
  // Reading a record does not mark the directory as found, and the first field of 0 leaves the NFS
  // flag off.
  EXPECT_FALSE(d->flags & (DIR_NFS | DIR_FOUND));
  // The stored contents stop at the dumpdir's own empty entry; the NUL that ends the record is not
  // part of them.
  EXPECT_EQ(std::string(directory_contents(d), dumpdir_size(directory_contents(d))),
            "Nf\0Dsub\0\0"s);
  EXPECT_EQ(find_directory("some/dir"), d);
  directory *o = find_directory_meta(77, 4243);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->flags & DIR_NFS);
  EXPECT_EQ(o->mtime.tv_sec, -5);
  // An empty dumpdir is a single NUL, so one byte is all that may be compared.
  EXPECT_EQ(std::string(safe_directory_contents(o), 1), "\0"s);
}

TEST_F(TempCwd, ClearingTheTableForgetsEveryRecord) {
  std::string data = "ZYN tar-1.23-2\n" "1\0" "0\0" "0\0" "2\0" "0\0" "91\0" "9\0" "kept\0" "\0" "\0"s;
  auto read = [&] {
    FILE *fp = fmemopen(data.data(), data.size(), "r");
    ASSERT_NE(fp, nullptr);
    read_snapshot_stream(fp, "snap");
    std::fclose(fp);
  };
  read();
  ASSERT_NE(find_directory_meta(91, 9), nullptr);
  clear_directory_table();
  EXPECT_EQ(directory_list_head(), nullptr);
  EXPECT_EQ(find_directory("kept"), nullptr);
  EXPECT_EQ(find_directory_meta(91, 9), nullptr);
  // A second snapshot fills the table afresh: one record, found by both keys.
  read();
  directory *d = directory_list_head();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->next, nullptr);
  EXPECT_EQ(find_directory("kept"), d);
  EXPECT_EQ(find_directory_meta(91, 9), d);
  clear_directory_table();
}

}  // namespace
