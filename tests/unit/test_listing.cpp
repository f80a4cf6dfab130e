// The time-stamp formatter in both forms, the fraction suffix, and the
// line endings of header kinds that only the printer itself meets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>

#include "src/core/options.h"
#include "src/read/list.h"
#include "src/core/numbers.h"
#include "src/read/reader.h"
#include "tests/unit/row_text.h"

namespace {

// Checks the text that tartime, code_ns_fraction and simple_print_header produce. The time cases
// run from a table with utc_option forced on, so the expected strings do not depend on the local
// time zone. The header cases fill a block and a tar_stat by hand, point stdlis at a memory stream
// and compare the printed line, whole or in part. utc_option, verbose_option and stdlis outlive a
// single test, so the fixture and line_for put back the values they found.
struct time_case {
  time_t sec;
  long nsec;
  bool full;
  const char *expected;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// time_case. A failing case then reads "-2s 500000000ns full".
void PrintTo(const time_case &c, std::ostream *os) {
  *os << static_cast<long long>(c.sec) << "s " << c.nsec << "ns" << (c.full ? " full" : " short");
}

class Tartime : public ::testing::TestWithParam<time_case> {
 protected:
  void SetUp() override {
    saved_utc = utc_option;
    utc_option = true;
  }
  void TearDown() override { utc_option = saved_utc; }
  bool saved_utc = false;
};

TEST_P(Tartime, Formats) {
  const time_case &c = GetParam();
  struct timespec t = {c.sec, c.nsec};
  EXPECT_STREQ(tartime(t, c.full), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Tartime,
    ::testing::Values(time_case{1000000000, 0, false, "2001-09-09 01:46"},
                      time_case{1000000000, 0, true, "2001-09-09 01:46:40"},
                      time_case{1000000000, 500000000, true, "2001-09-09 01:46:40.5"},
                      time_case{1000000000, 123456789, true, "2001-09-09 01:46:40.123456789"},
                      time_case{1000000000, 1000, true, "2001-09-09 01:46:40.000001"},
                      time_case{0, 0, false, "1970-01-01 00:00"},
                      // -1.5 s is stored as -2 s + 0.5 s and shown as -1 s + 0.5 s.
                      time_case{-2, 500000000, true, "1969-12-31 23:59:59.5"},
                      time_case{-86400, 0, false, "1969-12-31 00:00"},
                      // Beyond the calendar: the seconds as a number.
                      time_case{static_cast<time_t>(1) << 60, 0, false, "1152921504606846976"},
                      time_case{static_cast<time_t>(1) << 60, 250000000, true,
                                "1152921504606846976.25"},
                      time_case{-(static_cast<time_t>(1) << 60), 0, true,
                                "-1152921504606846976"}),
    [](const auto &i) { return case_name(i.index, i.param.expected); });

TEST(CodeNsFraction, DropsTrailingZeros) {
  // The longest fraction is a point, nine digits and the NUL, 11 bytes in all.
  char buf[16];
  code_ns_fraction(0, buf);
  EXPECT_STREQ(buf, "");
  code_ns_fraction(100000000, buf);
  EXPECT_STREQ(buf, ".1");
  code_ns_fraction(1, buf);
  EXPECT_STREQ(buf, ".000000001");
  code_ns_fraction(999999999, buf);
  EXPECT_STREQ(buf, ".999999999");
}

// Print one member line of a block with the given type flag into a string.
std::string line_for(char typeflag, int verbosity) {
  block blk;
  std::memset(&blk, 0, sizeof blk);
  // Five letters, two blanks and the literal's own NUL make up the eight bytes.
  std::memcpy(blk.header.magic, "ustar  ", 8);
  blk.header.typeflag = typeflag;
  mode_to_chars(0644, blk.header.mode, sizeof blk.header.mode);
  uid_to_chars(0, blk.header.uid, sizeof blk.header.uid);
  gid_to_chars(0, blk.header.gid, sizeof blk.header.gid);
  // Filled in for each type flag, though it is the 'M' line that is checked for it: it ends in
  // "Continued at byte 1234".
  off_to_chars(1234, blk.oldzyn_header.volume_offset, sizeof blk.oldzyn_header.volume_offset);

  tar_stat st;
  tar_stat_init(&st);
  st.stored_name = "name";
  st.stat.st_mode = 0644;
  st.mtime.tv_sec = 1000000000;

  char *text = nullptr;
  std::size_t size = 0;
  FILE *saved = stdlis;
  int saved_verbose = verbose_option;
  bool saved_utc = utc_option;
  // open_memstream sets text and size reliably only after a flush or close, so the stream is
  // closed before either is read. The buffer then belongs to this function, which copies it into
  // out and frees it.
  stdlis = open_memstream(&text, &size);
  verbose_option = verbosity;
  utc_option = true;
  simple_print_header(&st, &blk, 0);
  std::fclose(stdlis);
  stdlis = saved;
  verbose_option = saved_verbose;
  utc_option = saved_utc;
  std::string out(text, size);
  std::free(text);
  tar_stat_destroy(&st);
  return out;
}

TEST(SimplePrintHeader, LineEndingsOfSpecialHeaders) {
  // The capture covers just the two long-name calls, each of which adds one line to standard
  // error.
  testing::internal::CaptureStderr();
  std::string long_link = line_for('K', 2);
  std::string long_name = line_for('L', 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(long_link, "Lrw-r--r-- 0/0               0 2001-09-09 01:46 name--Long Link--\n");
  EXPECT_EQ(long_name, "Lrw-r--r-- 0/0               0 2001-09-09 01:46 name--Long Name--\n");
  // Both report the stray header.
  EXPECT_EQ(err, "tar: Unexpected long name header\ntar: Unexpected long name header\n");

  std::string cont = line_for('M', 2);
  // For 'M' only the type letter and the ending are compared. At verbosity 1 the line shrinks to
  // the bare name, without the "Continued" ending.
  EXPECT_EQ(cont.substr(0, 1), "M");
  EXPECT_NE(cont.find(" name--Continued at byte 1234--\n"), std::string::npos);
  EXPECT_EQ(line_for('M', 1), "name\n");
}

}  // namespace
