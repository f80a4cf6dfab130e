// The member descriptor's life cycle, time comparison, format names and
// the recognition of a header's format.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/core/tar.h"
#include "src/core/numbers.h"

namespace {

// Gives a non-default value to the fields that expect_zeroed checks, except has_builder. A new
// field has to be added to both functions, or a reset that forgets it goes unnoticed.
void fill(tar_stat &st) {
  st.stored_name = "dir/file/";
  st.file_name = "dir/file";
  st.trailing_slash = true;
  st.link_name = "target";
  st.uname = "user";
  st.gname = "group";
  st.stat.st_size = 1234;
  st.stat.st_mode = 0644;
  st.mtime = {5, 6};
  st.stored_size = 99;
  st.sparse = true;
  st.sparse_map.push_back({0, 10});
  st.ext_header.has_buffer = true;
  st.ext_header.buffer.assign(2000, 'x');
  st.ext_header.size = 2000;
  st.dumpdir_member = true;
  st.data_consumed = true;
  // The explicit length of 7 is needed because the text holds NULs; built from the bare literal,
  // the string would end after "Ya".
  st.dumpdir = std::string("Ya\0Nb\0\0", 7);
  st.has_dumpdir = true;
}

void expect_zeroed(const tar_stat &st) {
  EXPECT_TRUE(st.stored_name.empty());
  EXPECT_TRUE(st.file_name.empty());
  EXPECT_FALSE(st.trailing_slash);
  EXPECT_TRUE(st.link_name.empty());
  EXPECT_TRUE(st.uname.empty());
  EXPECT_TRUE(st.gname.empty());
  EXPECT_EQ(st.stat.st_size, 0);
  EXPECT_EQ(st.stat.st_mode, 0u);
  EXPECT_EQ(st.mtime.tv_sec, 0);
  EXPECT_EQ(st.mtime.tv_nsec, 0);
  EXPECT_EQ(st.stored_size, 0);
  EXPECT_FALSE(st.sparse);
  EXPECT_TRUE(st.sparse_map.empty());
  EXPECT_FALSE(st.ext_header.has_buffer);
  EXPECT_FALSE(st.ext_header.has_builder);
  EXPECT_TRUE(st.ext_header.buffer.empty());
  EXPECT_EQ(st.ext_header.size, 0u);
  EXPECT_FALSE(st.dumpdir_member);
  EXPECT_FALSE(st.data_consumed);
  EXPECT_TRUE(st.dumpdir.empty());
  EXPECT_FALSE(st.has_dumpdir);
}

// The record is filled before its first init, so init has to clear old contents and can't rely on
// getting a fresh record.
TEST(TarStat, InitZeroesAFilledRecord) {
  tar_stat st;
  fill(st);
  tar_stat_init(&st);
  expect_zeroed(st);
}

// The second destroy gets a record that is already zeroed. It must leave it the same, which lets
// callers destroy a record and go on using it.
TEST(TarStat, DestroyTwiceLeavesZeroedRecord) {
  tar_stat st;
  tar_stat_init(&st);
  fill(st);
  tar_stat_destroy(&st);
  expect_zeroed(st);
  tar_stat_destroy(&st);
  expect_zeroed(st);
}

TEST(TarStat, DestroyOnlyInitialised) {
  tar_stat st;
  tar_stat_init(&st);
  tar_stat_destroy(&st);
  expect_zeroed(st);
}

TEST(TarStat, TimespecComparison) {
  // Without posix only the seconds count, so {10,5} and {10,9} compare equal; with posix the
  // nanoseconds break the tie and give -1. When the seconds differ they decide alone, as in
  // {9,999999999} against {10,0}.
  struct {
    timespec a, b;
    int plain;  // every format but posix
    int posix;
  } rows[] = {
      {{10, 5}, {10, 9}, 0, -1},
      {{10, 9}, {10, 5}, 0, 1},
      {{9, 999999999}, {10, 0}, -1, -1},
      {{11, 0}, {10, 999999999}, 1, 1},
      {{-1, 0}, {0, 0}, -1, -1},
      {{7, 3}, {7, 3}, 0, 0},
  };
  // current_format is a global that the comparison depends on, so it is saved here and restored
  // after the loop.
  archive_format_t saved = current_format;
  for (const auto &r : rows) {
    for (archive_format_t fmt : {FORMAT_DEFAULT, FORMAT_V7, FORMAT_OLDZYN, FORMAT_USTAR,
                                 FORMAT_STAR, FORMAT_ZYN}) {
      current_format = fmt;
      // Only the sign of the result is checked: (c > 0) - (c < 0) turns any positive value into 1
      // and any negative one into -1.
      int c = tar_timespec_cmp(r.a, r.b);
      EXPECT_EQ((c > 0) - (c < 0), r.plain) << "format " << fmt;
    }
    current_format = FORMAT_POSIX;
    int c = tar_timespec_cmp(r.a, r.b);
    EXPECT_EQ((c > 0) - (c < 0), r.posix);
  }
  current_format = saved;
}

TEST(TarStat, FormatNames) {
  // FORMAT_DEFAULT and FORMAT_STAR have no name of their own and share the fallback text.
  struct {
    archive_format_t fmt;
    const char *name;
  } rows[] = {
      {FORMAT_DEFAULT, "unknown?"}, {FORMAT_V7, "v7"},       {FORMAT_OLDZYN, "oldzyn"},
      {FORMAT_USTAR, "ustar"},      {FORMAT_POSIX, "posix"}, {FORMAT_STAR, "unknown?"},
      {FORMAT_ZYN, "zyn"},
  };
  for (const auto &r : rows) EXPECT_STREQ(archive_format_string(r.fmt), r.name);
}

// Header blocks built byte by byte at the documented offsets.
struct header_spec {
  const char *label;
  // Copied as exactly eight bytes, so a NUL in the literal counts as part of the magic.
  const char *magic8;  // bytes 257..264
  const char *mode;    // 8 bytes at 100
  bool star_times;     // star layout around bytes 475..499
  // Used only when star_times is set.
  char byte487;
  bool extended;
  archive_format_t expected;
};

// The block starts out as zeros, so whatever a row does not set reads as NUL. The label, extended
// and expected members do not influence the bytes.
block make_header(const header_spec &h) {
  block b;
  std::memset(&b, 0, sizeof b);
  std::memcpy(b.buffer + 0, "name", 4);
  std::memcpy(b.buffer + 100, h.mode, 8);
  std::memcpy(b.buffer + 257, h.magic8, 8);
  // The two times fill 476..486 and 488..498, which leaves 487 and 499 as the bytes behind them.
  // Byte 487 is the one a row can spoil.
  if (h.star_times) {
    b.buffer[475] = '\0';
    std::memcpy(b.buffer + 476, "00000000001", 11);
    b.buffer[487] = h.byte487;
    std::memcpy(b.buffer + 488, "00000000002", 11);
    b.buffer[499] = ' ';
  }
  return b;
}

TEST(TarStat, DetectHeaderFormat) {
  // With the own magic the mode decides: 0100644 has bits above the permissions and means
  // FORMAT_OLDZYN, 0000644 means FORMAT_ZYN. The literal "ustar\0" "00" is split because "\000" in
  // one piece would be a single octal escape, giving one NUL and no digits.
  const header_spec rows[] = {
      {"own magic with type bits", "ustar  \0", "0100644\0", false, 0, false, FORMAT_OLDZYN},
      {"own magic with permissions", "ustar  \0", "0000644\0", false, 0, false, FORMAT_ZYN},
      {"own magic, undecodable mode", "ustar  \0", "        ", false, 0, false, FORMAT_OLDZYN},
      {"ustar", "ustar\0" "00", "0000644\0", false, 0, false, FORMAT_USTAR},
      {"ustar with extended header", "ustar\0" "00", "0000644\0", false, 0, true, FORMAT_POSIX},
      {"star times", "ustar\0" "00", "0000644\0", true, ' ', false, FORMAT_STAR},
      {"star needs blank at 487", "ustar\0" "00", "0000644\0", true, 'x', false, FORMAT_USTAR},
      {"star wins over extended", "ustar\0" "00", "0000644\0", true, ' ', true, FORMAT_STAR},
      {"no magic", "\0\0\0\0\0\0\0\0", "0000644\0", false, 0, false, FORMAT_V7},
      {"own magic without its NUL", "ustar   ", "0000644\0", false, 0, false, FORMAT_V7},
  };
  for (const auto &r : rows) {
    block b = make_header(r);
    EXPECT_EQ(detect_header_format(&b, r.extended), r.expected) << r.label;
  }
}

TEST(TarStat, DetectUsesTheGivenHighBits) {
  // The mode field holds plain permissions, yet the first call below reports FORMAT_OLDZYN: high
  // bits passed as the third argument take the place of those in the header.
  block b = make_header({"", "ustar  \0", "0000644\0", false, 0, false, FORMAT_ZYN});
  EXPECT_EQ(detect_header_format(&b, false, 0100000), FORMAT_OLDZYN);
  EXPECT_EQ(detect_header_format(&b, false, 0), FORMAT_ZYN);
}

}  // namespace
