// The directory-entry reader: the kind of each name stays beside it in
// every order.
#include "util/savedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

unsigned char kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  return DT_REG;
}

std::vector<std::string> split(const std::string &names) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size(); i += out.back().size() + 1)
    out.emplace_back(names.c_str() + i);
  return out;
}

TEST(SavedirTest, TypesFollowTheirNamesInEveryOrder) {
  char tmpl[] = "/tmp/savedir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Kinds mixed so that no order of names matches an order of kinds.
  std::map<std::string, mode_t> made;
  for (int i = 0; i < 40; i++) {
    std::string name = dir + "/e" + std::to_string(i * 7919 % 101);
    switch (i % 4) {
      case 0:
        ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
        break;
      case 1:
        ASSERT_EQ(symlink("nowhere", name.c_str()), 0);
        break;
      case 2:
        ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
        break;
      default:
        close(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    }
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    made[name.substr(dir.size() + 1)] = st.st_mode;
  }
  for (dir_order order : {DIR_ORDER_NONE, DIR_ORDER_NAME, DIR_ORDER_INODE}) {
    SCOPED_TRACE(order);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string names, types, plain;
    ASSERT_TRUE(read_dir_entries(fd, &names, order, &types));
    ASSERT_TRUE(read_dir_entries(fd, &plain, order));
    close(fd);
    EXPECT_EQ(names, plain);  // the same names, in the same order
    std::vector<std::string> list = split(names);
    ASSERT_EQ(list.size(), made.size());
    ASSERT_EQ(types.size(), list.size());
    for (std::size_t i = 0; i < list.size(); i++) {
      unsigned char t = static_cast<unsigned char>(types[i]);
      // A file system may keep no kinds; this one (the test's) does.
      EXPECT_EQ(t, kind_of(made.at(list[i]))) << list[i];
    }
  }
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
