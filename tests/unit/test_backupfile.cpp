// Backup names and version-control keywords.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "util/backupfile.h"
#include "tests/unit/row_text.h"

namespace {

// Checks how version-control keywords map to backup types, and which backup name a file gets for
// each type. The keyword half is a table with one test per row. The naming half works in a fresh
// temporary directory per test, because numbered names depend on the files already there. Those
// tests also change the global simple_backup_suffix, which the fixture saves before and restores
// after each one.
struct lookup_case {
  const char *name;
  int status;
  backup_type type;
};

class BackupLookup : public ::testing::TestWithParam<lookup_case> {};

TEST_P(BackupLookup, Matches) {
  backup_type t = no_backups;
  const lookup_case &c = GetParam();
  EXPECT_EQ(backup_type_lookup(c.name, &t), c.status) << c.name;
  // The type is compared only on success, so the type in a failing row is just a filler.
  if (c.status == 0) {
    EXPECT_EQ(t, c.type) << c.name;
  }
}

// Unique prefixes count as the whole word: "nu" can only be numbered and "ne" only never. "n" fits
// several keywords and gives -2, while "x" and the overlong "nonee" fit none and give -1.
INSTANTIATE_TEST_SUITE_P(
    Table, BackupLookup,
    ::testing::Values(lookup_case{"none", 0, no_backups}, lookup_case{"off", 0, no_backups},
                      lookup_case{"simple", 0, simple_backups},
                      lookup_case{"never", 0, simple_backups},
                      lookup_case{"existing", 0, numbered_existing_backups},
                      lookup_case{"nil", 0, numbered_existing_backups},
                      lookup_case{"numbered", 0, numbered_backups},
                      lookup_case{"t", 0, numbered_backups},
                      lookup_case{"nu", 0, numbered_backups},
                      lookup_case{"ne", 0, simple_backups},
                      lookup_case{"s", 0, simple_backups},
                      lookup_case{"n", -2, no_backups}, lookup_case{"x", -1, no_backups},
                      lookup_case{"nonee", -1, no_backups}),
    [](const auto &i) { return case_name(i.index, i.param.name); });

class BackupNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/backupXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_suffix_ = simple_backup_suffix;
  }
  void TearDown() override {
    // Restored before the removal is asserted, so a failed cleanup cannot pass a changed suffix on
    // to later tests.
    simple_backup_suffix = saved_suffix_;
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void touch(const char *name) {
    int fd = open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::string path(const char *name) { return dir_ + "/" + name; }

  std::string dir_;
  std::string saved_suffix_;
};

TEST_F(BackupNames, SimpleUsesSuffix) {
  EXPECT_EQ(find_backup_file_name(path("f").c_str(), simple_backups), path("f~"));
  simple_backup_suffix = ".bak";
  EXPECT_EQ(find_backup_file_name(path("f").c_str(), simple_backups), path("f.bak"));
  EXPECT_EQ(find_backup_file_name(path("f").c_str(), no_backups), "");
}

// An empty suffix would name the file itself, and one with a slash another
// directory: both give the default instead.
TEST_F(BackupNames, UnusableSuffixFallsBackToTilde) {
  for (const char *suffix : {"", "/x", ".d/x"}) {
    simple_backup_suffix = suffix;
    EXPECT_EQ(find_backup_file_name(path("f").c_str(), simple_backups), path("f~")) << suffix;
    // With no numbered backup present, this type also takes the simple name and meets the same
    // suffix check.
    EXPECT_EQ(find_backup_file_name(path("f").c_str(), numbered_existing_backups), path("f~"))
        << suffix;
  }
}

TEST_F(BackupNames, NumberedTakesNextAfterHighest) {
  // Only 1 and 3 count, hence 4. Counting the leading zero, the other file's backup or the
  // trailing "z" would give 8, 10 or 6.
  for (const char *n : {"f", "f.~1~", "f.~3~", "f.~x~", "f.~07~", "ff.~9~", "f.~5~z"}) touch(n);
  EXPECT_EQ(find_backup_file_name(path("f").c_str(), numbered_backups), path("f.~4~"));
  EXPECT_EQ(find_backup_file_name(path("f").c_str(), numbered_existing_backups), path("f.~4~"));
}

TEST_F(BackupNames, ExistingFallsBackToSimple) {
  touch("g");
  touch("g.~x~");
  EXPECT_EQ(find_backup_file_name(path("g").c_str(), numbered_existing_backups), path("g~"));
  EXPECT_EQ(find_backup_file_name(path("g").c_str(), numbered_backups), path("g.~1~"));
}

// A backup name longer than a directory entry can be falls back to the
// file's own last component (or one byte less than the limit) and "~".
TEST_F(BackupNames, OverlongNamesAreCutBack) {
  // The limit is 255 bytes: 251 + 4 just fits, 253 + 4 does not and becomes 253 + 1, and 255 is
  // first cut to 254 to make room for "~".
  const std::string b251(251, 'a'), b253(253, 'b'), b255(255, 'c'), b250(250, 'd');
  EXPECT_EQ(find_backup_file_name(path(b251.c_str()).c_str(), numbered_backups),
            path((b251 + ".~1~").c_str()));
  EXPECT_EQ(find_backup_file_name(path(b253.c_str()).c_str(), numbered_backups),
            path((b253 + "~").c_str()));
  EXPECT_EQ(find_backup_file_name(path(b255.c_str()).c_str(), simple_backups),
            path((std::string(254, 'c') + "~").c_str()));
  simple_backup_suffix = ".a-rather-long-suffix";
  EXPECT_EQ(find_backup_file_name(path(b250.c_str()).c_str(), simple_backups),
            path((b250 + "~").c_str()));
  EXPECT_EQ(find_backup_file_name(path("short").c_str(), simple_backups),
            path("short.a-rather-long-suffix"));
}

}  // namespace
