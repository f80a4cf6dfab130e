// Resolution beneath the extraction root: links inside are followed, every
// way out is refused, by the openat2 path and by the component walk alike.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lib/beneath.h"

namespace {

// One path to resolve and its outcome. The error is looked at only when expect is null.
struct ResolveCase {
  const char *path;
  const char *expect;  // directory (relative to the root) it must reach, or null
  int error;           // errno expected when expect is null
};

// Runs each test twice, with the parameter saying whether openat2 may be used (true) or the
// component walk must do the work (false). Every test gets a new tree: the root, where the process
// stands, and beside it directories that must not be reached.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/beneath-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ + "/root";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top_ + "/outside").c_str(), 0755), 0);
    // Shares the root's name as a string prefix, so a comparison of absolute link targets that
    // ignores component boundaries would take it for a place inside.
    ASSERT_EQ(mkdir((root_ + "_sibling").c_str(), 0755), 0);
    // From here on the tests name files relative to the root, and id_of depends on that too.
    ASSERT_EQ(chdir(root_.c_str()), 0);
    ASSERT_EQ(mkdir("real", 0755), 0);
    ASSERT_EQ(mkdir("real/sub", 0755), 0);
    ASSERT_EQ(close(open("f", O_WRONLY | O_CREAT, 0644)), 0);
    // The links fall into groups: some stay inside by relative, absolute, dotted or chained
    // targets, some leave the root, and the rest loop, reach a plain file or lead nowhere. "absup"
    // begins with the root's own name and only then climbs out.
    struct {
      const char *name;
      std::string to;
    } links[] = {
        {"rel", "real"},
        {"abs", root_ + "/real"},
        {"absroot", root_},
        {"absdots", root_ + "/./real/../real"},
        {"c1", "c2"},
        {"c2", "real"},
        {"real/sub/back", "../../real"},
        {"up", ".."},
        {"out", "../outside"},
        {"absout", top_ + "/outside"},
        {"trick", root_ + "_sibling"},
        {"absup", root_ + "/../outside"},
        {"l1", "l2"},
        {"l2", "l1"},
        {"tofile", "f"},
        {"dangling", "nowhere"},
    };
    for (auto &l : links) ASSERT_EQ(symlink(l.to.c_str(), l.name), 0) << l.name;
    // The root differs from test to test, so the resolver is reset before its first use here and
    // again in TearDown.
    beneath_reset();
    beneath_use_openat2 = GetParam();
  }
  void TearDown() override {
    beneath_use_openat2 = true;
    beneath_reset();
    // The process must leave the tree before it is removed, or its working directory would no
    // longer exist.
    ASSERT_EQ(chdir("/"), 0);
    std::string cmd = "rm -rf '" + top_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Identifies a file by device and inode, so that two ways of reaching the same directory compare
  // equal. stat follows links, so a link's name gives the identity of its target.
  static std::pair<dev_t, ino_t> id_of(const char *name) {
    struct stat st;
    EXPECT_EQ(stat(name, &st), 0) << name;
    return {st.st_dev, st.st_ino};
  }
  std::string top_, root_;
};

TEST_P(Beneath, ResolvesInsideAndRefusesEveryWayOut) {
  // A path is judged at every step and not by where it ends: "up/root" would come back to the
  // root, yet fails with EXDEV. In "real/sub/back/sub/back" the link is followed twice, each time
  // from real/sub to real, and never leaves.
  const ResolveCase cases[] = {
      {"", ".", 0},
      {"real", "real", 0},
      {"real/sub", "real/sub", 0},
      {"./real//sub/", "real/sub", 0},
      {"rel", "real", 0},
      {"rel/sub", "real/sub", 0},
      {"abs", "real", 0},
      {"abs/sub", "real/sub", 0},
      {"absroot/real", "real", 0},
      {"absdots", "real", 0},
      {"c1/sub", "real/sub", 0},
      {"real/sub/back/sub/back", "real", 0},
      {"real/..", ".", 0},
      {"real/sub/../..", ".", 0},
      {"..", nullptr, EXDEV},
      {"real/../..", nullptr, EXDEV},
      {"up", nullptr, EXDEV},
      {"up/root", nullptr, EXDEV},
      {"out", nullptr, EXDEV},
      {"out/anything", nullptr, EXDEV},
      {"absout", nullptr, EXDEV},
      {"trick", nullptr, EXDEV},
      {"absup", nullptr, EXDEV},
      {"l1", nullptr, ELOOP},
      {"f", nullptr, ENOTDIR},
      {"tofile", nullptr, ENOTDIR},
      {"dangling", nullptr, ENOENT},
      {"missing", nullptr, ENOENT},
      {"missing/x", nullptr, ENOENT},
  };
  int root = beneath_root_fd();
  ASSERT_GE(root, 0);
  for (const ResolveCase &c : cases) {
    // Cleared so that a value left by an earlier case cannot pass for this one's error.
    errno = 0;
    int fd = beneath_resolve(root, root_, c.path);
    if (c.expect) {
      ASSERT_GE(fd, 0) << c.path << ": " << strerror(errno);
      struct stat st;
      ASSERT_EQ(fstat(fd, &st), 0);
      EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), id_of(c.expect)) << c.path;
      close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.error) << c.path << ": " << strerror(errno);
      if (fd >= 0) close(fd);
    }
  }
}

// Calls the walk directly with an empty root name. "abs" points inside and resolves in the test
// above, but without the name to compare with it must be refused.
TEST_P(Beneath, AbsoluteLinksCountAsOutsideWhenTheRootsNameIsUnknown) {
  int fd = beneath_walk(beneath_root_fd(), "", "abs");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EXDEV);
}

#if defined __x86_64__ && defined SYS_openat2
// Container profiles that predate openat2 deny it with EPERM rather than
// ENOSYS: resolution must still work, by the walk, with the same answers.
TEST_P(Beneath, OpenatTwoDeniedWithEpermFallsBackOnTheWalk) {
  // A seccomp filter cannot be taken off again, so it is installed in a child and the verdict
  // comes back as the exit status.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);  // a hang must end the child, and fail the test
    // The architecture is checked first because system call numbers differ between architectures;
    // a foreign one is allowed through. Then openat2 falls through to the EPERM return, and any
    // other number jumps over it to the final allow.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                              filter};
    // Without no_new_privs an unprivileged process may not install a filter. Status 3 tells a
    // failed setup from a wrong answer, which gives 1.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      _exit(3);
    int in = beneath_resolve(beneath_root_fd(), root_, "rel/sub");
    int out = beneath_resolve(beneath_root_fd(), root_, "out");
    // Must be EXDEV from the walk; EPERM here would mean that the filter's denial had been passed
    // on as the answer.
    int e = errno;
    _exit(in >= 0 && out < 0 && e == EXDEV ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by the alarm did not exit normally and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST_P(Beneath, ParentsAreTakenAfreshAfterARename) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  beneath_parent p;
  ASSERT_TRUE(beneath_parent_of("d/x", &p));
  EXPECT_STREQ(p.base, "x");
  struct stat st;
  ASSERT_EQ(fstat(p.fd, &st), 0);
  EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), id_of("d"));

  // Another directory resolved since: the one of d is no longer the last.
  ASSERT_EQ(mkdir("other", 0755), 0);
  beneath_parent o;
  ASSERT_TRUE(beneath_parent_of("other/x", &o));

  // The directory moves away and another takes its name: the next member
  // of that name goes into the new one.
  ASSERT_EQ(beneath_rename("d", "old"), 0);
  ASSERT_EQ(mkdir("d", 0755), 0);
  beneath_parent q;
  ASSERT_TRUE(beneath_parent_of("d/y", &q));
  ASSERT_EQ(fstat(q.fd, &st), 0);
  EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), id_of("d"));
  // The first holder keeps its descriptor, now of the moved directory.
  ASSERT_EQ(fstat(p.fd, &st), 0);
  EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), id_of("old"));

  beneath_parent r;
  EXPECT_FALSE(beneath_parent_of("out/z", &r));
  EXPECT_EQ(errno, EXDEV);

  // Reached through a link: removing the link and putting another in its
  // place leads the next member to the new target.
  ASSERT_EQ(mkdir("e", 0755), 0);
  ASSERT_EQ(symlink("real", "via"), 0);
  beneath_parent s;
  ASSERT_TRUE(beneath_parent_of("via/x", &s));
  ASSERT_TRUE(beneath_parent_of("other/y", &o));
  ASSERT_EQ(beneath_unlink("via"), 0);
  ASSERT_EQ(beneath_symlink("e", "via"), 0);
  beneath_parent t;
  ASSERT_TRUE(beneath_parent_of("via/y", &t));
  ASSERT_EQ(fstat(t.fd, &st), 0);
  EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), id_of("e"));
}

TEST_P(Beneath, TheGenerationMovesWhenADirectoryGoesOrMoves) {
  ASSERT_EQ(mkdir("g", 0755), 0);
  ASSERT_EQ(mkdir("g/sub", 0755), 0);
  ASSERT_EQ(close(open("g/file", O_WRONLY | O_CREAT, 0644)), 0);
  beneath_parent p;
  ASSERT_TRUE(beneath_parent_of("g/sub/x", &p));
  struct stat st;
  // The status of a directory by its whole name, cached or not.
  ASSERT_EQ(beneath_dir_status("g/sub", &st), 0);
  EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), id_of("g/sub"));
  ASSERT_EQ(beneath_dir_status("g", &st), 0);
  EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), id_of("g"));

  unsigned long g0 = beneath_generation();
  // Removing a file changes where no name without links leads.
  ASSERT_EQ(beneath_unlink("g/file"), 0);
  EXPECT_EQ(beneath_generation(), g0);
  ASSERT_EQ(beneath_rename("g/sub", "g/moved"), 0);
  unsigned long g1 = beneath_generation();
  EXPECT_NE(g1, g0);
  ASSERT_EQ(beneath_rmdir("g/moved"), 0);
  unsigned long g2 = beneath_generation();
  EXPECT_NE(g2, g1);
  beneath_forget();
  EXPECT_NE(beneath_generation(), g2);
  EXPECT_NE(beneath_dir_status("g/sub", &st), 0);
}

// The tree holds a link to a directory outside with a file in it. Removal must delete the link
// without descending through it.
TEST_P(Beneath, RecursiveRemovalRemovesLinksNotWhatTheyReach) {
  ASSERT_EQ(mkdir("t", 0755), 0);
  ASSERT_EQ(mkdir("t/u", 0755), 0);
  ASSERT_EQ(symlink((top_ + "/outside").c_str(), "t/u/l"), 0);
  ASSERT_EQ(close(open((top_ + "/outside/keep").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  // Without the recursive flag a directory with contents is refused and stays, ready for the
  // second call.
  EXPECT_EQ(beneath_remove_at(beneath_root_fd(), "t", false), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(beneath_remove_at(beneath_root_fd(), "t", true), 0);
  struct stat st;
  // lstat shows that the name itself is gone, and the stat after it that the file behind the link
  // survived.
  EXPECT_NE(lstat("t", &st), 0);
  EXPECT_EQ(stat((top_ + "/outside/keep").c_str(), &st), 0);
  // A link to a directory given as the name itself goes as the link.
  EXPECT_EQ(beneath_remove_at(beneath_root_fd(), "rel", true), 0);
  // "rel" pointed to "real", whose contents must still be there.
  EXPECT_EQ(stat("real/sub", &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Resolution, Beneath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           // Names the two runs, so that a failure report shows which way of
                           // resolving was in use.
                           return i.param ? std::string("Openat2") : std::string("Walk");
                         });

}  // namespace
