// What decoding records for the subsystems that build on it: exclusion
// patterns with the flags in force at their place, tags, transformations,
// checkpoint actions and the numeric settings.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/core/options.h"
#include "src/driver/driver.h"
#include "src/io/checkpoint.h"

namespace {

// Decodes one long command line and checks the global settings it leaves behind. A temporary file
// supplies the patterns for -X, the word list is turned into an argv, and decode_options runs once
// before the expectations read the globals. Because matching switches sit between the exclusions,
// the expected flags show that each pattern keeps those in force where it stood.
TEST(OptionSettings, RecordsInCommandLineOrder) {
  char tmpl[] = "/tmp/patsXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // Blanks at the end of a line are dropped, leading ones are kept and empty lines are skipped, so
  // this text yields just "foo" and " bar".
  const char patterns[] = "foo  \n\n bar\t\r\n";
  ASSERT_EQ(write(fd, patterns, sizeof patterns - 1), ssize_t(sizeof patterns - 1));
  close(fd);

  std::vector<std::string> words = {
      "tar", "-t", "-f", "x.tar", "--exclude=a", "--anchored", "--exclude=b", "--no-anchored",
      "--no-wildcards", "--exclude=c", "--wildcards", "--no-recursion", "--ignore-case",
      "--no-wildcards-match-slash", "--exclude=d", "--recursion", "-X", tmpl, "--exclude-vcs",
      "--exclude-backups", "--exclude-tag=T1", "--exclude-caches-all", "--transform=s/a/b/",
      "--xform=s/c/d/", "--checkpoint=.20", "--checkpoint-action=bell", "-b", "4", "-L", "10",
      "--sparse-version=2.3", "--owner=0", "--mode=go-w", "--strip-components=3"};
  std::vector<char *> argv;
  // The pointers refer to the strings' own storage, so words must not change before decoding is
  // done.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  unsetenv("TAR_OPTIONS");
  // The driver starts every run with no archive names; earlier tests in this
  // binary may have left some.
  archive_name_array.clear();
  checkpoint_action.clear();
  decode_options(static_cast<int>(argv.size() - 1), argv.data());
  unlink(tmpl);

  const int W = MATCH_WILDCARDS, A = MATCH_ANCHORED, R = FNM_LEADING_DIR;
  // --no-recursion precedes d, so d lacks R; --recursion comes back before -X, so both file
  // patterns have it.
  const int later = W | FNM_CASEFOLD | FNM_FILE_NAME;
  std::vector<std::pair<std::string, int>> expected = {
      {"a", W | R}, {"b", W | A | R}, {"c", R}, {"d", later}, {"foo", later | R},
      {" bar", later | R}};
  // The built-in version control names carry no flags, even though --wildcards, --ignore-case and
  // --recursion are in force when --exclude-vcs is read.
  for (const char *vcs : {"CVS", ".cvsignore", "RCS", "SCCS", ".svn", ".git", ".gitignore",
                          ".arch-ids", "{arch}", "=RELEASE-ID", "=meta-update", "=update",
                          ".bzr", ".bzrignore", ".bzrtags", ".hg", ".hgignore", ".hgtags",
                          "_darcs"})
    expected.push_back({vcs, 0});
  for (const char *b : {".#*", "*~", "#*#"}) expected.push_back({b, W});
  ASSERT_EQ(exclude_options.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(exclude_options[i].pattern, expected[i].first) << i;
    EXPECT_EQ(exclude_options[i].flags, expected[i].second) << expected[i].first;
  }

  ASSERT_EQ(exclusion_tag_options.size(), 2u);
  EXPECT_EQ(exclusion_tag_options[0].name, "T1");
  EXPECT_EQ(exclusion_tag_options[0].kind, 1);
  EXPECT_FALSE(exclusion_tag_options[0].cachedir);
  EXPECT_EQ(exclusion_tag_options[1].name, "CACHEDIR.TAG");
  EXPECT_EQ(exclusion_tag_options[1].kind, 3);
  EXPECT_TRUE(exclusion_tag_options[1].cachedir);

  EXPECT_EQ(transform_expressions, (std::vector<std::string>{"s/a/b/", "s/c/d/"}));
  ASSERT_EQ(checkpoint_action.size(), 2u);
  // The dot in --checkpoint=.20 adds the first action and 20 remains as the interval; bell follows
  // from its own option.
  EXPECT_EQ(checkpoint_action[0].opcode, cop_dot);
  EXPECT_EQ(checkpoint_action[1].opcode, cop_bell);
  EXPECT_EQ(checkpoint_option, 20u);

  EXPECT_EQ(blocking_factor, 4);
  // Four blocks of 512 bytes make 2048. The -L argument counts units of 1024 bytes, so 10 becomes
  // 10240, and it also turns on multi-volume mode.
  EXPECT_EQ(record_size, 2048u);
  EXPECT_EQ(tape_length_option, 10240);
  EXPECT_TRUE(multi_volume_option);
  EXPECT_TRUE(sparse_option);
  EXPECT_EQ(tar_sparse_major, 2);
  EXPECT_EQ(tar_sparse_minor, 3);
  EXPECT_EQ(owner_option, 0u);
  EXPECT_EQ(group_option, static_cast<gid_t>(-1));
  ASSERT_TRUE(mode_option_given);
  // go-w clears 022 from 0666, which leaves 0644.
  EXPECT_EQ(mode_adjust(0666, false, initial_umask, mode_option, nullptr), mode_t(0644));
  EXPECT_EQ(strip_name_components, 3u);
  EXPECT_EQ(subcommand_option, SUBCOMMAND_LIST);
  EXPECT_EQ(verbose_option, 1);
  EXPECT_EQ(archive_format, FORMAT_ZYN);
  EXPECT_FALSE(warn_regex_usage);
  EXPECT_EQ(archive_name_array, (std::vector<std::string>{"x.tar"}));
  EXPECT_EQ(stdlis, stdout);
}

}  // namespace
