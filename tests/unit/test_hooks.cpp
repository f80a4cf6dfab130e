// The volume-change script through its own interface (the multi-volume
// switch that will call it is not built yet), and the checkpoint message
// expansion.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "src/core/options.h"
#include "src/io/checkpoint.h"
#include "src/io/hooks.h"

namespace {

// Reads NAME=value lines into a map. A file that cannot be opened gives an empty map, lines
// without '=' are skipped, and for a repeated name the last line wins.
std::map<std::string, std::string> read_env_file(const std::string &path) {
  std::map<std::string, std::string> env;
  FILE *fp = std::fopen(path.c_str(), "r");
  if (!fp) return env;
  char line[4096];
  while (std::fgets(line, sizeof line, fp)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // The split is at the first '=', so a value may contain further ones.
    std::size_t eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  std::fclose(fp);
  return env;
}

// Saves the global options that the script call depends on and restores them afterwards, so tests
// in other suites see them unchanged.
class InfoScript : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/infoXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    saved_script = info_script_option;
    saved_sub = subcommand_option;
    saved_bf = blocking_factor;
    saved_fmt = archive_format;
    saved_cur = current_format;
    subcommand_option = SUBCOMMAND_CREATE;
    blocking_factor = 7;
    archive_format = FORMAT_USTAR;
    // Differs from archive_format on purpose of the check: the script is expected to see "ustar",
    // which is the value of archive_format.
    current_format = FORMAT_DEFAULT;
  }
  void TearDown() override {
    info_script_option = saved_script;
    subcommand_option = saved_sub;
    blocking_factor = saved_bf;
    archive_format = saved_fmt;
    current_format = saved_cur;
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The option is a bare pointer, so the script is first copied into a member that lives as long
  // as the test. A pointer into a temporary string could dangle before the script is started.
  int run(const std::string &script, std::string *name, int volume) {
    text = script;
    info_script_option = text.c_str();
    return sys_exec_info_script(name, volume);
  }
  std::string dir, text;
  const char *saved_script;
  subcommand saved_sub;
  int saved_bf;
  archive_format_t saved_fmt, saved_cur;
};

// The script dumps its own environment to a file, which is then compared with the values from
// SetUp and the volume number passed in.
TEST_F(InfoScript, TheEnvironmentDescribesTheVolumeWanted) {
  std::string name = "first.tar";
  std::string envfile = dir + "/env";
  EXPECT_EQ(run("env | grep '^TAR_' > " + envfile, &name, 3), 0);
  EXPECT_EQ(name, "first.tar");  // nothing written to TAR_FD: unchanged
  // Not const, because reading a map with [] inserts a missing name with an empty value. The names
  // that must be absent are therefore tested with count.
  auto env = read_env_file(envfile);
  EXPECT_EQ(env["TAR_VERSION"], "1.23");
  EXPECT_EQ(env["TAR_ARCHIVE"], "first.tar");
  EXPECT_EQ(env["TAR_VOLUME"], "3");
  EXPECT_EQ(env["TAR_BLOCKING_FACTOR"], "7");
  EXPECT_EQ(env["TAR_SUBCOMMAND"], "-c");
  EXPECT_EQ(env["TAR_FORMAT"], "ustar");
  ASSERT_FALSE(env["TAR_FD"].empty());
  // The descriptor is the script's to write on, and only that.
  EXPECT_EQ(env.count("TAR_CHECKPOINT"), 0u);
  EXPECT_EQ(env.count("TAR_FILENAME"), 0u);
}

// The name changes only when the script exits with 0 and its first line is not empty. The status
// is the exit code of the script, or -1 when a signal killed it, as the kill row shows.
TEST_F(InfoScript, TheFirstLineWrittenNamesTheNextVolume) {
  struct {
    const char *script;
    int status;
    const char *name;
  } cases[] = {
      {"echo second.tar >&$TAR_FD", 0, "second.tar"},
      {"printf 'no newline' >&$TAR_FD", 0, "no newline"},
      {"printf 'one\\ntwo\\n' >&$TAR_FD", 0, "one"},
      {"printf '\\n' >&$TAR_FD", 0, "first.tar"},        // an empty line keeps it
      {"echo other >&$TAR_FD; exit 2", 2, "first.tar"},  // only a success renames
      {"exit 5", 5, "first.tar"},
      {"echo x >&$TAR_FD; kill -TERM $$", -1, "first.tar"},
  };
  for (const auto &c : cases) {
    // Made anew for each row, so that a rename in one row cannot pass for a kept name in the next.
    std::string name = "first.tar";
    EXPECT_EQ(run(c.script, &name, 2), c.status) << c.script;
    EXPECT_EQ(name, c.name) << c.script;
  }
}

TEST_F(InfoScript, TheScriptKeepsTheStandardStreams) {
  // It may talk to the operator: its output goes where the archiver's does.
  std::string out = dir + "/out";
  std::string name = "v";
  // exec sends the script's own standard output to a file for the rest of its run. "talking" must
  // land there while "next" travels through TAR_FD, so the two channels cannot be confused.
  std::string script = "exec >" + out + "; echo talking; echo next >&$TAR_FD";
  EXPECT_EQ(run(script, &name, 1), 0);
  EXPECT_EQ(name, "next");
  FILE *fp = std::fopen(out.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char buf[64] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, fp), nullptr);
  std::fclose(fp);
  EXPECT_STREQ(buf, "talking\n");
}

// %s becomes "write" or "read" according to the flag and %u the number. Other sequences stay as
// they are, including a lone % at the end, and "%%" is not shortened: in "%%s" the s is not
// expanded. The last case uses the largest 32-bit unsigned value, which a signed conversion would
// print as -1.
TEST(CheckpointString, Expansion) {
  EXPECT_EQ(expand_checkpoint_string("%s-%u", true, 12), "write-12");
  EXPECT_EQ(expand_checkpoint_string("%s-%u", false, 0), "read-0");
  EXPECT_EQ(expand_checkpoint_string("%%s %d %", true, 1), "%%s %d %");
  EXPECT_EQ(expand_checkpoint_string("", true, 1), "");
  EXPECT_EQ(expand_checkpoint_string("%u%u", true, 4294967295u), "42949672954294967295");
}

}  // namespace
