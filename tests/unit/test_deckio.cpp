// The remote client against scripted servers: the connection limit and
// the requests it writes for seeks and tape operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/deckio.h"

namespace {

class DeckClientTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/deckio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // A remote shell that runs the given server script, whatever the host.
  std::string shell(const std::string &server) {
    std::string path = dir + "/rsh";
    std::ofstream(path) << "#!/bin/sh\n" << server;
    chmod(path.c_str(), 0755);
    return path;
  }

  std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir;
};

TEST_F(DeckClientTest, AFifthConnectionIsRefused) {
  // Each server answers the open and the close.
  std::string rsh = shell("read a; read b; echo A0; read c; echo A0\n");
  int fds[4];
  for (int &fd : fds) {
    fd = deck_open__("localhost:file", O_RDONLY, REMOTE_FD_BIAS, rsh.c_str());
    ASSERT_GE(fd, REMOTE_FD_BIAS);
  }
  EXPECT_EQ(fds[3] - fds[0], 3);
  errno = 0;
  EXPECT_EQ(deck_open__("localhost:file", O_RDONLY, REMOTE_FD_BIAS, rsh.c_str()), -1);
  EXPECT_EQ(errno, EMFILE);
  // A closed slot is free again.
  EXPECT_EQ(deckclose(fds[1]), 0);
  int again = deck_open__("localhost:file", O_RDONLY, REMOTE_FD_BIAS, rsh.c_str());
  EXPECT_EQ(again, fds[1]);
  for (int fd : {fds[0], again, fds[2], fds[3]}) EXPECT_EQ(deckclose(fd), 0);
}

TEST_F(DeckClientTest, NewlineInTheNameIsRefused) {
  std::string rsh = shell("exit 1\n");
  errno = 0;
  EXPECT_EQ(deck_open__("localhost:a\nb", O_RDONLY, REMOTE_FD_BIAS, rsh.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DeckClientTest, SeekAndTapeRequests) {
  std::string log = dir + "/requests";
  std::string rsh = shell("tee " + log +
                          " | { read o; read m; echo A0; read l; read w; echo A1536;"
                          " read i; read n; echo A0; read l; read w; echo ' A-1';"
                          " read c; echo A0; }\n");
  int fd = deck_open__("localhost:/dev/nst0", O_RDWR | O_CREAT, REMOTE_FD_BIAS, rsh.c_str());
  ASSERT_GE(fd, REMOTE_FD_BIAS);
  EXPECT_EQ(decklseek(fd, -512, SEEK_END), 1536);
  struct mtop op = {MTBSR, -3};
  EXPECT_EQ(deckioctl(fd, MTIOCTOP, &op), 0);
  struct mtget st;
  errno = 0;
  EXPECT_EQ(deckioctl(fd, MTIOCGET, &st), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // A negative offset in a reply is no offset: the connection is dropped.
  errno = 0;
  EXPECT_EQ(decklseek(fd, 10, SEEK_CUR), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(deckclose(fd), -1);
  EXPECT_EQ(errno, EBADF);
  char expected[128];
  std::snprintf(expected, sizeof expected,
                "O/dev/nst0\n%d O_RDWR|O_CREAT\nL-512\n2\nI%d\n-3\nL10\n1\n",
                O_RDWR | O_CREAT, MTBSR);
  EXPECT_EQ(read_file(log), expected);
}

}  // namespace
