// The remote server's --allow: names beneath an allowed directory are
// opened beneath it, by openat2 and by the component walk alike; nothing
// else is opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "deck/allow.h"

namespace {

// One row of the table: the expected outcome of a single open, which holds for both resolvers
// unless walk_refuses_links is set.
struct OpenCase {
  const char *name;  // relative to the test's top directory
  int flags;
  int error;  // 0: opened
  // Set for ".." as well: "/srv/sub/../a" has no link in it, yet the walk refuses it.
  bool walk_refuses_links;  // the walk refuses every link (openat2 follows those inside)
};

// The parameter picks the resolver, true for openat2 and false for the component walk, so each
// TEST_P body runs once with each.
class DeckAllow : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/deck-allow-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    // Parents come before children, since mkdir creates one level at a time.
    for (const char *d : {"/srv", "/srv/sub", "/outside"})
      ASSERT_EQ(mkdir((top_ + d).c_str(), 0755), 0);
    // A failed open hands -1 to close, which fails too, so one assertion covers both calls.
    for (const char *f : {"/srv/a", "/srv/sub/b", "/outside/s", "/single"})
      ASSERT_EQ(close(open((top_ + f).c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    // Two links that lead out of srv, one relative and one absolute, then one that stays inside,
    // then a device link that is itself allowed by name.
    ASSERT_EQ(symlink("../outside", (top_ + "/srv/out").c_str()), 0);
    ASSERT_EQ(symlink((top_ + "/outside/s").c_str(), (top_ + "/srv/abs").c_str()), 0);
    ASSERT_EQ(symlink("sub", (top_ + "/srv/in").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (top_ + "/tape").c_str()), 0);
    deck_use_openat2 = GetParam();
  }
  void TearDown() override {
    // The switch is global to the process, so it must not stay at false for tests that run later.
    deck_use_openat2 = true;
    std::string rm = "rm -rf " + top_;
    ASSERT_EQ(std::system(rm.c_str()), 0);
  }
  std::string top_;
};

// Names are appended to top_, so "/" means the top directory itself, the parent of what is
// allowed. "/srvx/a" shares only leading text with "/srv" and does not exist, yet expects EACCES;
// "/srv/missing/x" lies beneath an allowed directory and so gets ENOENT.
const OpenCase kCases[] = {
    {"/srv/a", O_RDONLY, 0, false},
    {"/srv/sub/b", O_RDWR, 0, false},
    {"/srv/new.tar", O_WRONLY | O_CREAT, 0, false},
    {"/srv/sub/../a", O_RDONLY, 0, true},
    {"/srv/./sub//b", O_RDONLY, 0, false},
    {"/srv/in/b", O_RDONLY, 0, true},
    {"/srv/missing/x", O_RDONLY, ENOENT, false},
    {"/srv/../outside/s", O_RDONLY, EACCES, false},
    {"/srv/sub/../../outside/s", O_RDONLY, EACCES, false},
    {"/srv/out/s", O_RDONLY, EACCES, false},
    {"/srv/out/new", O_WRONLY | O_CREAT, EACCES, false},
    {"/srv/abs", O_RDONLY, EACCES, false},
    {"/srvx/a", O_RDONLY, EACCES, false},
    {"/outside/s", O_RDONLY, EACCES, false},
    {"/single", O_RDWR, 0, false},
    {"/single/", O_RDONLY, 0, false},  // the same name once cleaned
    {"/tape", O_WRONLY, 0, false},     // a device named through a link
    {"/", O_RDONLY, EACCES, false},
};

TEST_P(DeckAllow, OpensOnlyWhatIsAllowed) {
  deck_policy policy;
  ASSERT_TRUE(deck_policy_allow(&policy, (top_ + "/srv").c_str()));
  ASSERT_TRUE(deck_policy_allow(&policy, (top_ + "/single").c_str()));
  ASSERT_TRUE(deck_policy_allow(&policy, (top_ + "/tape").c_str()));
  for (const OpenCase &c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a reason left by an earlier refusal cannot satisfy the check
    // below.
    const char *why = nullptr;
    int fd = deck_policy_open(policy, (top_ + c.name).c_str(), c.flags, 0644, &why);
    // Saved at once, before the assertions and close can overwrite errno.
    int e = errno;
    // "/srv/in/b" has error 0 and the flag set: 0 is expected with openat2, EACCES with the walk.
    int expect = c.error == 0 && c.walk_refuses_links && !GetParam() ? EACCES : c.error;
    if (expect == 0) {
      EXPECT_GE(fd, 0) << std::strerror(e);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(e, expect);
      if (expect == EACCES) {
        EXPECT_NE(why, nullptr);
      }
    }
    if (fd >= 0) close(fd);
  }
  // The "/srv/out/new" case asks for O_CREAT through a link leading outside, so the refusal must
  // also have left no file there.
  struct stat st;
  EXPECT_NE(lstat((top_ + "/outside/new").c_str(), &st), 0);
}

TEST_P(DeckAllow, AReplacedDeviceLinkIsRefused) {
  deck_policy policy;
  // Allowed while the link still points to /dev/null; the swap has to come after this for the test
  // to mean anything.
  ASSERT_TRUE(deck_policy_allow(&policy, (top_ + "/tape").c_str()));
  ASSERT_EQ(unlink((top_ + "/tape").c_str()), 0);
  ASSERT_EQ(symlink((top_ + "/outside/s").c_str(), (top_ + "/tape").c_str()), 0);
  const char *why = nullptr;
  EXPECT_EQ(deck_policy_open(policy, (top_ + "/tape").c_str(), O_WRONLY | O_TRUNC, 0644, &why),
            -1);
  EXPECT_EQ(errno, EACCES);
  struct stat st;
  ASSERT_EQ(stat((top_ + "/outside/s").c_str(), &st), 0);
}

TEST_P(DeckAllow, ReadOnlyRefusesEveryWritingOpen) {
  deck_policy policy;
  policy.read_only = true;
  ASSERT_TRUE(deck_policy_allow(&policy, (top_ + "/srv").c_str()));
  const char *why = nullptr;
  // The last three have read-only access mode but can still create, truncate or append, so
  // checking the access mode alone would let them through.
  for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_CREAT, O_RDONLY | O_TRUNC, O_RDONLY | O_APPEND}) {
    // Reset so that EACCES from the previous round cannot pass for this one.
    errno = 0;
    EXPECT_EQ(deck_policy_open(policy, (top_ + "/srv/a").c_str(), flags, 0644, &why), -1);
    EXPECT_EQ(errno, EACCES);
  }
  int fd = deck_policy_open(policy, (top_ + "/srv/a").c_str(), O_RDONLY, 0, &why);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

INSTANTIATE_TEST_SUITE_P(DeckResolution, DeckAllow, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "openat2" : "walk";
                         });

TEST(DeckCleanName, AbsoluteWithoutDotsOrRepeatedSlashes) {
  EXPECT_EQ(deck_clean_name("/a//b/./c/"), "/a/b/c");
  // ".." is kept, because dropping "a/.." as text would name another file if "a" were a link.
  EXPECT_EQ(deck_clean_name("/a/../b"), "/a/../b");
  EXPECT_EQ(deck_clean_name("/"), "/");
  EXPECT_EQ(deck_clean_name("//"), "/");
  char *cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  EXPECT_EQ(deck_clean_name("x/./y"), std::string(cwd) + "/x/y");
  std::free(cwd);
}

}  // namespace
