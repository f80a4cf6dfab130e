// The file-system helpers of extraction: which names are never removed,
// removal in both modes, creation of missing parents, the newer-file test
// and the order in which pending directory metadata is applied.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "src/core/options.h"
#include "lib/beneath.h"
#include "src/extract/extract.h"
#include "src/incremental/incremental.h"
#include "tests/unit/row_text.h"

namespace {

// refused is true for names that removal must leave alone.
struct DotOrSlashCase {
  const char *name;
  bool refused;
};

class MustBeDotOrSlash : public ::testing::TestWithParam<DotOrSlashCase> {};

// The rows show where the line runs. With a leading slash, dot components are refused only when a
// slash follows them: "/../" is, "/.." is not. Without one, the empty name and plain "." forms are
// refused, but ".." is not.
TEST_P(MustBeDotOrSlash, Classifies) {
  EXPECT_EQ(must_be_dot_or_slash(GetParam().name), GetParam().refused) << GetParam().name;
}

// Test names may hold only letters, digits and underscores and must be unique, so names such as
// "/./" cannot be used directly; the index goes to case_name along with the text.
INSTANTIATE_TEST_SUITE_P(Names, MustBeDotOrSlash,
                         ::testing::Values(DotOrSlashCase{"/", true}, DotOrSlashCase{"///", true},
                                           DotOrSlashCase{"/./", true}, DotOrSlashCase{"/../", true},
                                           DotOrSlashCase{"/.//..//", true},
                                           DotOrSlashCase{"/.", false}, DotOrSlashCase{"/..", false},
                                           DotOrSlashCase{"/a", false}, DotOrSlashCase{".", true},
                                           DotOrSlashCase{"./", true}, DotOrSlashCase{".//", true},
                                           DotOrSlashCase{"././.", true}, DotOrSlashCase{"", true},
                                           DotOrSlashCase{"..", false}, DotOrSlashCase{"./a", false},
                                           DotOrSlashCase{"a", false}, DotOrSlashCase{".a", false}),
                         [](const auto &i) { return case_name(i.index, i.param.name); });

// Each test runs in a fresh directory of its own.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/extract-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Taken before the chdir below, so that TearDown can find its way back.
    ASSERT_EQ(getcwd(old_, sizeof old_), old_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // All tests share one process. State kept by the code under test is reset here, and the
    // options below get fixed values, so that results do not depend on which test ran before or on
    // the caller's umask.
    beneath_reset();
    tar_stat_destroy(&current_stat_info);
    we_are_root = geteuid() == 0;
    newdir_umask = 022;
    current_umask = 022;
    same_owner_option = 0;
    same_permissions_option = 0;
  }
  void TearDown() override {
    // Leaves the directory first, so the test process is not left standing in a removed one.
    ASSERT_EQ(chdir(old_), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The default time lies far in the past, so a file made here looks old unless a test asks
  // otherwise.
  static void touch(const char *name, time_t mtime = 1000000000) {
    int fd = open(name, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(futimens(fd, ts), 0);
    close(fd);
  }
  // lstat looks at the name itself, so a symbolic link counts as existing even when its target is
  // gone.
  static bool exists(const char *name) {
    struct stat st;
    return lstat(name, &st) == 0;
  }
  std::string dir_;
  char old_[4096];
};

TEST_F(InTempDir, SaferRmdirRefusesDotWithErrnoZero) {
  // Starts from a nonzero value, so that the 0 below proves that safer_rmdir cleared it.
  errno = EINVAL;
  EXPECT_EQ(safer_rmdir("."), -1);
  EXPECT_EQ(errno, 0);
  ASSERT_EQ(mkdir("d", 0755), 0);
  EXPECT_EQ(safer_rmdir("d"), 0);
}

// A result of 1 means removed and 0 means not removed, with the reason in errno. An errno of 0
// marks a refusal, as opposed to a failed system call.
TEST_F(InTempDir, RemoveAnyFilePlainAndRecursive) {
  touch("f");
  EXPECT_EQ(remove_any_file("f", REMOVE_PLAIN), 1);
  EXPECT_FALSE(exists("f"));

  errno = 0;
  EXPECT_EQ(remove_any_file("missing", REMOVE_PLAIN), 0);
  EXPECT_EQ(errno, ENOENT);

  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(mkdir("d/e", 0755), 0);
  touch("d/e/f");
  // Plain removal of a directory that is not empty fails and must leave the contents untouched.
  EXPECT_EQ(remove_any_file("d", REMOVE_PLAIN), 0);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(exists("d/e/f"));
  EXPECT_EQ(remove_any_file("d", REMOVE_RECURSIVE), 1);
  EXPECT_FALSE(exists("d"));

  // The working directory itself is refused, and so are its entries.
  touch("keep");
  for (const char *dot : {".", "./", ".//./"}) {
    errno = EINVAL;
    EXPECT_EQ(remove_any_file(dot, REMOVE_RECURSIVE), 0) << dot;
    EXPECT_EQ(errno, 0) << dot;
    EXPECT_TRUE(exists("keep")) << dot;
  }
}

TEST_F(InTempDir, RecursiveRemovalNeverFollowsSymlinks) {
  ASSERT_EQ(mkdir("keep", 0755), 0);
  touch("keep/precious");
  // The link points to a directory with a file in it. Recursive removal has to remove the link
  // itself and not descend through it.
  ASSERT_EQ(symlink("keep", "l"), 0);
  EXPECT_EQ(remove_any_file("l", REMOVE_RECURSIVE), 1);
  EXPECT_FALSE(exists("l"));
  EXPECT_TRUE(exists("keep/precious"));
}

TEST_F(InTempDir, MakeDirectoriesCreatesParentsOnly) {
  // Doubled slashes, "." and ".." must not lead to extra directories. The last component, e, is
  // left for the caller to create.
  std::string name = "a/b//c/./d/../e";
  EXPECT_TRUE(make_directories(name.data()));
  EXPECT_EQ(name, "a/b//c/./d/../e");  // the name is given back intact
  // d is needed although ".." leaves it again, because the path "d/.." can only be resolved when d
  // exists.
  for (const char *d : {"a", "a/b", "a/b/c", "a/b/c/d"}) {
    struct stat st;
    ASSERT_EQ(stat(d, &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
  }
  EXPECT_FALSE(exists("a/b/c/e"));
  // True means that at least one directory was made, not merely that the parents exist.
  EXPECT_FALSE(make_directories(name.data()));  // nothing left to make
  // Each made directory waits for its mode to be put right.
  int pending = 0;
  for (delayed_set_stat *p = delayed_set_stat_head.get(); p; p = p->next.get()) {
    EXPECT_EQ(p->perm_status, PERMS_INTERMEDIATE_DIR);
    pending++;
  }
  EXPECT_EQ(pending, 4);
  // The empty name lies inside none of the pending directories, so every entry is applied and the
  // list ends up empty for the next test.
  apply_nonancestor_delayed_set_stat("", false);
  EXPECT_EQ(delayed_set_stat_head, nullptr);
}

TEST_F(InTempDir, MakeDirectoriesStopsAtAFile) {
  touch("f");
  std::string name = "f/g/h";
  EXPECT_FALSE(make_directories(name.data()));
  EXPECT_FALSE(exists("f/g"));
}

TEST_F(InTempDir, FileNewerCompares) {
  touch("f", 1000);
  current_format = FORMAT_USTAR;
  struct {
    time_t member;
    // Equal times count as newer: a file of time 1000 is newer than a member of 999 or 1000, but
    // not of 1001.
    bool newer;
  } rows[] = {{999, true}, {1000, true}, {1001, false}};
  for (auto &row : rows) {
    current_stat_info.mtime = {row.member, 0};
    EXPECT_EQ(file_newer_p("f", &current_stat_info), row.newer) << row.member;
  }
  ASSERT_EQ(mkdir("d", 0755), 0);
  // A member time of 0 is older than the directory just made, so the false result comes from its
  // type and not from its time.
  current_stat_info.mtime = {0, 0};
  EXPECT_FALSE(file_newer_p("d", &current_stat_info));  // directories never are
  EXPECT_FALSE(file_newer_p("missing", &current_stat_info));
}

TEST_F(InTempDir, PendingDirectoriesWaitForTheirContents) {
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_EQ(mkdir("a/b", 0755), 0);
  ASSERT_EQ(mkdir("c", 0755), 0);
  current_stat_info.mtime = {111, 0};
  delay_set_stat("a", &current_stat_info, 0, PERMS_FROM_ARCHIVE);
  // The same record is reused for the second entry. The first must have kept its own copy of the
  // time, as a still receives 111 at the end.
  current_stat_info.mtime = {222, 0};
  delay_set_stat("a/b", &current_stat_info, 0, PERMS_FROM_ARCHIVE);

  auto mtime = [](const char *n) {
    struct stat st;
    EXPECT_EQ(stat(n, &st), 0);
    return st.st_mtim.tv_sec;
  };
  apply_nonancestor_delayed_set_stat("a/b/x", false);  // inside both
  EXPECT_NE(mtime("a"), 111);
  EXPECT_NE(mtime("a/b"), 222);
  // "a/bc" begins with the text "a/b", but no slash follows it, so b is finished. It is still
  // inside a, which has to wait.
  apply_nonancestor_delayed_set_stat("a/bc", false);  // a sibling of b, not inside
  EXPECT_EQ(mtime("a/b"), 222);
  EXPECT_NE(mtime("a"), 111);
  apply_nonancestor_delayed_set_stat("c", false);
  EXPECT_EQ(mtime("a"), 111);
  EXPECT_EQ(delayed_set_stat_head, nullptr);
}

TEST_F(InTempDir, RenameDirectoryMakesMissingParents) {
  ASSERT_EQ(mkdir("src", 0755), 0);
  std::string from = "src", to = "x/y/dst";
  EXPECT_TRUE(rename_directory(from.data(), to.data()));
  struct stat st;
  EXPECT_EQ(stat("x/y/dst", &st), 0);
  // Settles entries left by the parents x and x/y before the temporary directory goes away.
  apply_nonancestor_delayed_set_stat("", false);
}

}  // namespace
