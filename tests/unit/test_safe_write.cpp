// Safe writes: a temporary takes the final name only when it may, and
// leaves nothing behind either way; with an unnamed temporary and with a
// hidden name.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "src/extract/safe_write.h"

namespace {

struct CommitCase {
  const char *label;
  bool hidden;         // the temporary has a hidden name (else unnamed)
  bool old_at_open;    // a file stands at the name when the temporary is made
  bool old_at_commit;  // one stands there when it is committed
  bool replace;        // the policy lets it go
  bool committed;      // expected
};

class SafeWriteDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/safe-write-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dirfd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd_, 0);
  }
  void TearDown() override {
    close(dirfd_);
    std::system(("rm -rf " + dir_).c_str());
  }
  void put(const char *name, const std::string &text) {
    int fd = openat(dirfd_, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  std::string get(const char *name) {
    int fd = openat(dirfd_, name, O_RDONLY);
    if (fd < 0) return "<absent>";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // The fallback's state: a hidden name made by the caller.
  void open_hidden(safe_output *out, bool replace, bool exists) {
    out->dirfd = dirfd_;
    out->base = "f";
    out->temp = ".f.hidden~";
    out->replace = replace;
    out->exists = exists;
    out->fd = openat(dirfd_, out->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    closedir(d);
    return out;
  }
  std::string dir_;
  int dirfd_ = -1;
};

class SafeWriteCommit : public SafeWriteDir, public ::testing::WithParamInterface<CommitCase> {};

TEST_P(SafeWriteCommit, TakesTheNameOnlyWhenItMay) {
  const CommitCase &c = GetParam();
  if (c.old_at_open) put("f", "old");
  safe_output out;
  if (c.hidden) {
    open_hidden(&out, c.replace, c.old_at_open);
  } else {
    ASSERT_GE(safe_write_open(dirfd_, "f", 0644, c.replace, c.old_at_open, &out), 0);
  }
  ASSERT_GE(out.fd, 0);
  ASSERT_EQ(write(out.fd, "new", 3), 3);
  if (c.old_at_commit && !c.old_at_open) put("f", "old");
  // Until the commit the name keeps what it had.
  EXPECT_EQ(get("f"), c.old_at_commit ? "old" : "<absent>");
  int status = safe_write_commit(&out);
  int e = errno;
  close(out.fd);
  EXPECT_EQ(status == 0, c.committed);
  if (!c.committed) {
    EXPECT_EQ(e, EEXIST);
  }
  EXPECT_EQ(get("f"), c.committed ? "new" : "old");
  EXPECT_EQ(names(), std::set<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeWriteCommit,
    ::testing::Values(
        CommitCase{"UnnamedToAFreeName", false, false, false, false, true},
        CommitCase{"UnnamedOverAnOldFile", false, true, true, true, true},
        CommitCase{"UnnamedNameTakenMeanwhileMayGo", false, false, true, true, true},
        CommitCase{"UnnamedNameTakenMeanwhileStays", false, false, true, false, false},
        CommitCase{"HiddenToAFreeName", true, false, false, false, true},
        CommitCase{"HiddenOverAnOldFile", true, true, true, true, true},
        CommitCase{"HiddenNameTakenMeanwhileStays", true, false, true, false, false}),
    [](const ::testing::TestParamInfo<CommitCase> &info) { return info.param.label; });

TEST_F(SafeWriteDir, DiscardLeavesTheOldFileAndNoTemporary) {
  put("f", "old");
  for (bool hidden : {false, true}) {
    safe_output out;
    if (hidden) {
      open_hidden(&out, true, true);
    } else {
      ASSERT_GE(safe_write_open(dirfd_, "f", 0644, true, true, &out), 0);
    }
    ASSERT_GE(out.fd, 0);
    ASSERT_EQ(write(out.fd, "partial", 7), 7);
    safe_write_discard(&out);
    close(out.fd);
    EXPECT_EQ(get("f"), "old") << hidden;
    EXPECT_EQ(names(), std::set<std::string>{"f"}) << hidden;
  }
}

}  // namespace
