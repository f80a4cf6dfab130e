// The ACL and file-flag codecs of the attribute layer.
#include <gtest/gtest.h>
#include <linux/fs.h>

#include <string>

#include "src/core/options.h"
#include "src/xattrs/xattrs.h"

namespace {

// Builds the binary form by hand, so that the codec is not checked against itself: a four-byte
// version 2, then eight bytes per entry holding tag, permissions and id, low byte first. Thus {2,
// 4, 70001} becomes 02 00 04 00 71 11 01 00. Only the low byte of tag and permissions is stored,
// enough for the values used here.
std::string kernel_value(std::initializer_list<std::array<unsigned, 3>> entries) {
  std::string v("\x02\0\0\0", 4);
  for (const auto &e : entries) {
    v.push_back(static_cast<char>(e[0]));
    v.push_back(0);
    v.push_back(static_cast<char>(e[1]));
    v.push_back(0);
    for (int i = 0; i < 4; i++) v.push_back(static_cast<char>((e[2] >> (8 * i)) & 0xff));
  }
  return v;
}

// Fills the id field of entries that name no particular user or group, here the tags 1, 4, 0x10
// and 0x20.
constexpr unsigned NONE = 0xffffffffu;

// Each row goes from text to bytes and back. The text returned differs from the input: entries are
// sorted, short tags are spelled out, and the name "x" gives way to its id 70001.
TEST(AclCodec, TextToKernelValueAndBack) {
  numeric_owner_option = true;
  struct {
    const char *text;
    std::string value;
    const char *back;  // what reading the value gives (ids without names)
  } cases[] = {
      // Any order in, sorted by tag and id out; ids serve under
      // --numeric-owner.
      {"user::rw-,group::r--,other::r--,user:x:r--:70001,mask::rw-",
       kernel_value({{1, 6, NONE}, {2, 4, 70001}, {4, 4, NONE}, {0x10, 6, NONE}, {0x20, 4, NONE}}),
       "user::rw-,user:70001:r--:70001,group::r--,mask::rw-,other::r--"},
      // A missing mask is the union of the group class, as setfacl makes it.
      {"u::rwx,g::r-x,o::---,g:y:-w-:70002",
       kernel_value({{1, 7, NONE}, {4, 5, NONE}, {8, 2, 70002}, {0x10, 7, NONE}, {0x20, 0, NONE}}),
       "user::rwx,group::r-x,group:70002:-w-:70002,mask::rwx,other::---"},
  };
  // In the second row the mask comes from group r-x (5) and the named group's -w- (2), giving 7.
  // The owner and other entries do not take part.
  for (const auto &c : cases) {
    std::string value, why, text;
    ASSERT_TRUE(acl_xattr_from_text(c.text, &value, &why)) << c.text << ": " << why;
    EXPECT_EQ(value, c.value) << c.text;
    ASSERT_TRUE(acl_text_from_xattr(value.data(), value.size(), &text));
    EXPECT_EQ(text, c.back);
  }
  numeric_owner_option = false;
}

// Each text has one fault: a required entry missing, a duplicate, a bad permission letter, an
// unknown tag, a qualifier on the mask, an unknown user without an id, an id too large for 32
// bits, an id on the owner entry. A refusal must also give a reason.
TEST(AclCodec, BadTextIsRefused) {
  for (const char *text : {"user::rw-,group::r--", "user::rw-,group::r--,other::r--,user::r--",
                           "user::rwz,group::r--,other::r--", "bogus::rw-",
                           "user::rw-,group::r--,other::r--,mask:x:r--",
                           "user::rw-,group::r--,other::r--,user:zz-no-such-user:r--",
                           "user::rw-,group::r--,other::r--,user:a:r--:99999999999",
                           "user::rw-:5,group::r--,other::r--"}) {
    std::string value, why;
    EXPECT_FALSE(acl_xattr_from_text(text, &value, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}

TEST(AclCodec, TrivialAccessAclIsNoRecord) {
  std::string v = kernel_value({{1, 6, NONE}, {4, 4, NONE}, {0x20, 4, NONE}});
  // Starts non-empty so that the check below proves the call clears the text, rather than leaving
  // it alone.
  std::string text = "x";
  ASSERT_TRUE(acl_text_from_xattr(v.data(), v.size(), &text));
  EXPECT_EQ(text, "");
  // With the last argument true, the three basic entries are written out even though they say no
  // more than the file mode.
  ASSERT_TRUE(acl_text_from_xattr(v.data(), v.size(), &text, true));
  EXPECT_EQ(text, "user::rw-,group::r--,other::r--");
  // These are a header cut short, a last entry missing one byte (27 of 28), and a version other
  // than 2.
  for (std::string bad : {std::string("\x02\0\0", 3), v.substr(0, v.size() - 1),
                          std::string("\x01\0\0\0", 4)}) {
    EXPECT_FALSE(acl_text_from_xattr(bad.data(), bad.size(), &text));
  }
}

TEST(FflagsCodec, NamesBothWays) {
  // The flags are passed with immutable first, yet "sappnd" leads: the output order is the codec's
  // own.
  EXPECT_EQ(fflags_to_text(FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL), "sappnd,schg,nodump");
  EXPECT_EQ(fflags_to_text(0), "");
  // A "no" prefix clears a flag, but "nodump" is itself the name that sets one, so "dump" clears
  // it. Unknown names are collected, joined by commas, and do not stop the names around them from
  // taking effect.
  struct {
    const char *text;
    unsigned long set, clear;
    const char *unknown;
  } cases[] = {
      {"schg", FS_IMMUTABLE_FL, 0, ""},
      {"sappnd, nodump", FS_APPEND_FL | FS_NODUMP_FL, 0, ""},
      {"noschg,dump", 0, FS_IMMUTABLE_FL | FS_NODUMP_FL, ""},
      {"simmutable,bogus,sappend,x", FS_IMMUTABLE_FL | FS_APPEND_FL, 0, "bogus,x"},
  };
  for (const auto &c : cases) {
    // Left uninitialised on purpose of the check: the call must store both masks, including a 0
    // for the one no name touches.
    unsigned long set, clear;
    std::string unknown;
    fflags_from_text(c.text, &set, &clear, &unknown);
    EXPECT_EQ(set, c.set) << c.text;
    EXPECT_EQ(clear, c.clear) << c.text;
    EXPECT_EQ(unknown, c.unknown) << c.text;
  }
}

}  // namespace
