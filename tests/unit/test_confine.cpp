// The Landlock rights a ruleset handles and grants for each ABI, and the
// places each operation is given: decided without the kernel.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lib/confine.h"
#include "src/core/options.h"
#include "src/io/checkpoint.h"
#include "src/driver/confine.h"

namespace {

using namespace confine_access;

constexpr std::uint64_t kAbi1Rights = WRITE_FILE | REMOVE_DIR | REMOVE_FILE | MAKE_CHAR |
                                      MAKE_DIR | MAKE_REG | MAKE_SOCK | MAKE_FIFO | MAKE_BLOCK |
                                      MAKE_SYM;

struct AbiCase {
  int abi;
  std::uint64_t handled;
};

class ConfineAbi : public ::testing::TestWithParam<AbiCase> {};

TEST_P(ConfineAbi, HandlesWhatTheAbiKnowsAndNeverReading) {
  const AbiCase &c = GetParam();
  EXPECT_EQ(confine_handled(c.abi), c.handled);
  // Every grant stays within what is handled: a right the kernel does not
  // know would make it refuse the rule.
  for (confine_grant g : {CONFINE_TREE, CONFINE_FILES, CONFINE_WRITE})
    EXPECT_EQ(confine_allowed(g, c.abi) & ~c.handled, 0u) << g;
  EXPECT_EQ(confine_allowed(CONFINE_TREE, c.abi), c.handled);
  // A run that opens by name only to read leaves truncation and device
  // ioctls alone, and nothing else.
  EXPECT_EQ(confine_handled(c.abi, true), c.handled & ~(TRUNCATE | IOCTL_DEV));
  // Reading, listing directories and running programs are never handled.
  EXPECT_EQ(confine_handled(c.abi) & ((1ULL << 0) | (1ULL << 2) | (1ULL << 3)), 0u);
  if (c.abi > 0) {
    EXPECT_EQ(confine_allowed(CONFINE_WRITE, c.abi) & ~(WRITE_FILE | TRUNCATE | IOCTL_DEV), 0u);
    EXPECT_NE(confine_allowed(CONFINE_FILES, c.abi) & MAKE_REG, 0u);
    EXPECT_EQ(confine_allowed(CONFINE_FILES, c.abi) & (MAKE_DIR | MAKE_SYM | REFER), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Abis, ConfineAbi,
    ::testing::Values(AbiCase{0, 0}, AbiCase{1, kAbi1Rights}, AbiCase{2, kAbi1Rights | REFER},
                      AbiCase{3, kAbi1Rights | REFER | TRUNCATE},
                      AbiCase{4, kAbi1Rights | REFER | TRUNCATE},
                      AbiCase{5, kAbi1Rights | REFER | TRUNCATE | IOCTL_DEV},
                      AbiCase{11, kAbi1Rights | REFER | TRUNCATE | IOCTL_DEV}),
    [](const ::testing::TestParamInfo<AbiCase> &info) {
      return "abi" + std::to_string(info.param.abi);
    });

// The plan the options give: how many places, or why none.
struct PlanCase {
  const char *label;
  subcommand sub;
  void (*set)();
  std::size_t places;
  const char *refused;  // a prefix of the reason, or null
};

void no_options() {}

class ConfinePlan : public ::testing::TestWithParam<PlanCase> {
 protected:
  // Earlier tests in this binary decode whole command lines: a checkpoint
  // action or a volume-number file they leave would add a place.
  void SetUp() override {
    TearDown();
    checkpoint_action.clear();
    volno_file_option = nullptr;
  }
  void TearDown() override {
    subcommand_option = SUBCOMMAND_NONE;
    to_command_option = nullptr;
    absolute_names_option = false;
    remove_files_option = false;
    listed_incremental_option = nullptr;
    multi_volume_option = false;
    use_compress_program_option = nullptr;
  }
};

TEST_P(ConfinePlan, PlacesFollowTheOperation) {
  const PlanCase &c = GetParam();
  subcommand_option = c.sub;
  c.set();
  confine_plan plan;
  confine_plan_for_options(&plan);
  if (c.refused) {
    EXPECT_EQ(plan.refused.rfind(c.refused, 0), 0u) << plan.refused;
    EXPECT_TRUE(plan.rules.empty());
  } else {
    EXPECT_EQ(plan.refused, "");
    EXPECT_EQ(plan.rules.size(), c.places);
    for (const confine_rule &r : plan.rules) EXPECT_GE(r.fd, 0);
    EXPECT_EQ(plan.needs_refer, c.sub == SUBCOMMAND_EXTRACT);
    EXPECT_EQ(plan.reads_by_name_only, c.sub != SUBCOMMAND_EXTRACT);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, ConfinePlan,
    ::testing::Values(
        PlanCase{"list", SUBCOMMAND_LIST, no_options, 0, nullptr},
        PlanCase{"compare", SUBCOMMAND_DIFF, no_options, 0, nullptr},
        PlanCase{"create", SUBCOMMAND_CREATE, no_options, 0, nullptr},
        PlanCase{"extract", SUBCOMMAND_EXTRACT, no_options, 1, nullptr},
        PlanCase{"snapshot", SUBCOMMAND_CREATE, [] { listed_incremental_option = "/tmp/snap"; },
                 1, nullptr},
        PlanCase{"usual compressor", SUBCOMMAND_CREATE,
                 [] { use_compress_program_option = "/usr/bin/zstd"; }, 0, nullptr},
        PlanCase{"other program", SUBCOMMAND_CREATE,
                 [] { use_compress_program_option = "mycompress"; }, 0, "the compression"},
        PlanCase{"to-command", SUBCOMMAND_EXTRACT, [] { to_command_option = "cat"; }, 0,
                 "--to-command"},
        PlanCase{"absolute names", SUBCOMMAND_EXTRACT, [] { absolute_names_option = true; }, 0,
                 "--absolute-names"},
        PlanCase{"absolute names listed", SUBCOMMAND_LIST, [] { absolute_names_option = true; }, 0,
                 nullptr},
        PlanCase{"remove files", SUBCOMMAND_CREATE, [] { remove_files_option = true; }, 0,
                 "--remove-files"},
        PlanCase{"volumes written", SUBCOMMAND_APPEND, [] { multi_volume_option = true; }, 0,
                 "later volumes"},
        PlanCase{"volumes read", SUBCOMMAND_EXTRACT, [] { multi_volume_option = true; }, 1,
                 nullptr}),
    [](const ::testing::TestParamInfo<PlanCase> &info) {
      std::string n = info.param.label;
      for (char &ch : n)
        if (ch == ' ' || ch == '-') ch = '_';
      return n;
    });

TEST(ConfineApply, ARefusedPlanChangesNothing) {
  confine_plan plan;
  plan.refused = "not this time";
  std::string why;
  EXPECT_EQ(confine_apply(plan, &why), CONFINE_SKIPPED);
  EXPECT_EQ(why, "not this time");
  // The process is still free to write anywhere.
  char tmpl[] = "/tmp/confine-unit-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(tmpl);
}

// In a child, since the restriction cannot be undone: each grant lets the
// writes it names through and refuses the others.
TEST(ConfineApply, TheKernelHoldsTheRunToItsPlaces) {
  if (confine_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  char tmpl[] = "/tmp/confine-unit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string top = tmpl;
  for (const char *d : {"/tree", "/files", "/other"})
    ASSERT_EQ(mkdir((top + d).c_str(), 0755), 0);
  ASSERT_EQ(close(open((top + "/one").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    confine_plan plan;
    plan.needs_refer = true;
    bool ok = confine_add(&plan, (top + "/tree").c_str(), CONFINE_TREE, true) &&
              confine_add(&plan, (top + "/files").c_str(), CONFINE_FILES, true) &&
              confine_add(&plan, (top + "/one").c_str(), CONFINE_WRITE, false);
    std::string why;
    if (!ok || confine_apply(plan, &why) != CONFINE_APPLIED) _exit(10);
    auto creates = [&](const char *name) {
      int fd = open((top + name).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) close(fd);
      return fd >= 0 ? 0 : errno;
    };
    int code = 0;
    if (creates("/tree/a") != 0) code |= 1;
    if (mkdir((top + "/tree/d").c_str(), 0755) != 0) code |= 2;
    if (creates("/files/a") != 0) code |= 4;
    if (creates("/other/a") != EACCES) code |= 8;
    if (mkdir((top + "/files/d").c_str(), 0755) == 0 || errno != EACCES) code |= 16;
    if (creates("/one") != 0) code |= 32;
    if (creates("/two") != EACCES) code |= 64;
    // Reading stays free.
    int rd = open((top + "/other").c_str(), O_RDONLY | O_DIRECTORY);
    if (rd < 0) code |= 128;
    _exit(code);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string rm = "rm -rf " + top;
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

}  // namespace
