// Extended header records: lengths, value codings, decoding of good and
// malformed records, global headers, sparse maps, --pax-option parsing and
// member-name templates.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/diag.h"
#include "src/core/options.h"
#include "src/core/tar.h"
#include "src/pax/xheader.h"

namespace {

// Clears the program-wide state that option parsing, global headers and failed decodes leave
// behind, since these are globals that would otherwise carry over from one test to the next. A
// test that makes the code set another global has to add it here.
void reset_pax_state() {
  keyword_pattern_list.clear();
  keyword_override_list.clear();
  keyword_global_override_list.clear();
  exthdr_name.clear();
  globexthdr_name.clear();
  exthdr_mtime_option = nullptr;
  globexthdr_mtime_option = nullptr;
  global_header_count = 0;
  // Records saved by xheader_decode_global apply to each later xheader_decode, so without this a
  // global uname from one test would turn up in the members of the next.
  xheader_forget_global();
  volume_label.clear();
  continued_file_name.clear();
  continued_file_size = 0;
  continued_file_offset = 0;
  exit_status = 0;
  // Starts with every warning enabled, so a test that expects empty stderr also proves that no
  // warning was raised.
  warning_option = WARN_ALL;
}

// An accumulator as xheader_read leaves it: a header block, the record text
// and a terminating NUL.
void load_records(xheader *xhdr, const std::string &text) {
  // Tests reload the same accumulator several times; destroying it first keeps old text and old
  // builder state out of the new load.
  xheader_destroy(xhdr);
  xhdr->buffer.assign(BLOCKSIZE, '\0');
  xhdr->buffer += text;
  xhdr->buffer.push_back('\0');
  // The size covers the header block and the text but not the final NUL: for "12 path=abc\n" it is
  // BLOCKSIZE + 12, while the buffer holds BLOCKSIZE + 13 bytes.
  xhdr->size = BLOCKSIZE + text.size();
  xhdr->has_buffer = true;
}

// Decode text as the member's own extended header; returns stderr.
std::string decode_text(tar_stat *st, const std::string &text) {
  // Only the extended header is replaced here; the other fields of st keep what an earlier decode
  // put there. Loops that need empty fields therefore call tar_stat_destroy before each row, while
  // other tests rely on the old values to see what a second decode changes.
  load_records(&st->ext_header, text);
  testing::internal::CaptureStderr();
  xheader_decode(st);
  return testing::internal::GetCapturedStderr();
}

// Builds one record with the production writer, so its length prefix is right without counting by
// hand: record("path", "abc") gives "12 path=abc\n". The value goes in with an explicit size,
// which lets it hold NULs, and the text is read from the builder because the header is never
// finished.
std::string record(const std::string &keyword, const std::string &value) {
  xheader x;
  xheader_print_n(&x, keyword.c_str(), value.data(), value.size());
  return x.builder;
}

// Gives each test a fresh member, st, and default global state. Tests that touch neither use plain
// TEST instead.
class Xheader : public testing::Test {
 protected:
  void SetUp() override {
    reset_pax_state();
    tar_stat_init(&st);
  }
  void TearDown() override {
    tar_stat_destroy(&st);
    // Resetting again after the test leaves default state for the tests that do not use this
    // fixture.
    reset_pax_state();
  }
  tar_stat st;
};

// ---- Record syntax -----------------------------------------------------------

TEST(XheaderRecord, LengthIsFixedPoint) {
  // The length prefix counts its own digits. The base is keyword + value + 3, for the blank, the
  // equal sign and the newline, and the digits are then added until the number agrees with itself.
  // For {1, 995} the base is 999; three digits would give 1002, which needs four, so the answer is
  // 1003.
  struct {
    std::size_t keyword, value, expected;
  } cases[] = {
      {4, 3, 12},    // the "path=abc" example
      {1, 4, 9},     // base 8: one digit suffices
      {1, 5, 11},    // base 9: one digit would make 10, which needs two
      {1, 95, 102},  // base 99: 101 with two digits would be wrong
      {1, 93, 99},   // base 97
      {4, 91, 101},  // base 98 gives 101
      {1, 995, 1003},
      {0, 0, 4},
  };
  for (const auto &c : cases)
    EXPECT_EQ(xheader_record_length(c.keyword, c.value), c.expected)
        << c.keyword << "+" << c.value;
}

TEST(XheaderRecord, PrintedLengthCountsTheWholeRecord) {
  // The range crosses each change in the number of digits. With a two-letter keyword the base is n
  // + 5, so the length jumps from 9 to 11 at n = 4, from 99 to 101 at n = 93 and from 999 to 1001
  // at n = 992.
  for (std::size_t n = 0; n < 1200; n++) {
    std::string value(n, 'v');
    std::string r = record("kw", value);
    // std::stoul stops at the blank, so it reads just the length prefix.
    EXPECT_EQ(std::stoul(r), r.size()) << n;
    EXPECT_EQ(r.back(), '\n');
    EXPECT_EQ(r.substr(r.find(' ') + 1, 3), "kw=");
  }
}

TEST(XheaderRecord, ValuesMayHoldNulsAndNewlines) {
  // The explicit count of 5 is needed because a plain literal would end at the embedded NUL. The
  // record is then 7 + 5 + 3 = 15 bytes plus two digits, 17.
  std::string value("a\0b\nc", 5);
  std::string r = record("comment", value);
  EXPECT_EQ(r, std::string("17 comment=a\0b\nc\n", 17));
}

// A value can be gathered piece by piece when its length is not known beforehand. The length
// prefix can be written only at xheader_string_end, and the record must land after those already
// in the builder without disturbing them.
TEST(XheaderRecord, StringPiecesBecomeOneRecord) {
  xheader x;
  xheader_print(&x, "path", "abc");
  xheader_string_begin(&x);
  xheader_string_add(&x, "1,2");
  xheader_string_add(&x, ",30,4");
  ASSERT_TRUE(xheader_string_end(&x, "ZYN.sparse.map"));
  // The first record is exactly 12 bytes, so the second starts at offset 12. Its length is 14 + 8
  // + 3 = 25 plus two digits, 27.
  std::string second = x.builder.substr(12);
  EXPECT_EQ(x.builder.substr(0, 12), "12 path=abc\n");
  EXPECT_EQ(second, "27 ZYN.sparse.map=1,2,30,4\n");
  EXPECT_EQ(second.size(), 27u);
  xheader_finish(&x);
  // A finished header takes no more records; the false return is how the caller learns that
  // nothing was added.
  EXPECT_FALSE(xheader_string_end(&x, "ZYN.sparse.map"));
  xheader_destroy(&x);
}

// ---- Value codings -----------------------------------------------------------

TEST(XheaderTime, Format) {
  // In a timespec the nanoseconds always count forward from the seconds, so a negative time with a
  // fraction must be converted: {-2, 500000000} is -2 + 0.5 = -1.5. For {-1, 999999999} the whole
  // part becomes 0 and the minus sign must still be printed. Trailing zeros of the fraction are
  // dropped. The INT64_MIN rows catch an overflow when the seconds are negated.
  struct {
    time_t s;
    long ns;
    const char *text;
  } cases[] = {
      {1, 0, "1"},
      {0, 0, "0"},
      {1, 500000000, "1.5"},
      {0, 1, "0.000000001"},
      {-2, 500000000, "-1.5"},
      {-1, 999999999, "-0.000000001"},
      {-1, 0, "-1"},
      {5, 1000000000, "5"},  // out-of-range nanoseconds count as 0
      {5, -3, "5"},
      {1700000000, 123456789, "1700000000.123456789"},
      {INT64_MIN, 0, "-9223372036854775808"},
      {INT64_MIN, 1, "-9223372036854775807.999999999"},
  };
  for (const auto &c : cases) {
    struct timespec t = {c.s, c.ns};
    EXPECT_EQ(xheader_format_time(t), c.text);
  }
}

TEST_F(Xheader, TimeDecoding) {
  // Digits past the ninth are not simply cut off: the result is rounded down, toward earlier
  // times. 1.0000000009 becomes {1, 0}, but -1.0000000001 lies just before -1 and becomes {-2,
  // 999999999}. A point with no digits after it is accepted.
  struct {
    const char *text;
    time_t s;
    long ns;
  } cases[] = {
      {"-1.5", -2, 500000000},
      {"1.0000000009", 1, 0},
      {"-1.0000000001", -2, 999999999},
      {"1.", 1, 0},
      {"0.000000001", 0, 1},
      {"-0.5", -1, 500000000},
      {"9223372036854775807", INT64_MAX, 0},
      {"-9223372036854775808", INT64_MIN, 0},
  };
  for (const auto &c : cases) {
    // A value that no row expects, so a decode that wrote nothing cannot pass.
    st.mtime = {77, 77};
    std::string err = decode_text(&st, record("mtime", c.text));
    EXPECT_EQ(err, "") << c.text;
    EXPECT_EQ(st.mtime.tv_sec, c.s) << c.text;
    EXPECT_EQ(st.mtime.tv_nsec, c.ns) << c.text;
  }
  EXPECT_EQ(exit_status, 0);
}

TEST_F(Xheader, BadTimesLeaveTheFieldAndFail) {
  // Two kinds of failure are told apart: text that is not a number of the expected form, and a
  // proper number that does not fit. -9223372036854775808.5 belongs to the second kind because
  // rounding down would need a second below INT64_MIN.
  struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"", "tar: Malformed extended header: invalid mtime=\n"},
      {"-", "tar: Malformed extended header: invalid mtime=-\n"},
      {"1.2.3", "tar: Malformed extended header: invalid mtime=1.2.3\n"},
      {"+1", "tar: Malformed extended header: invalid mtime=+1\n"},
      {".5", "tar: Malformed extended header: invalid mtime=.5\n"},
      {"12x", "tar: Malformed extended header: invalid mtime=12x\n"},
      {"9223372036854775808",
       "tar: Extended header mtime=9223372036854775808 is out of range "
       "-9223372036854775808..9223372036854775807\n"},
      {"-9223372036854775808.5",
       "tar: Extended header mtime=-9223372036854775808.5 is out of range "
       "-9223372036854775808..9223372036854775807\n"},
      {"99999999999999999999999",
       "tar: Extended header mtime=99999999999999999999999 is out of range "
       "-9223372036854775808..9223372036854775807\n"},
  };
  for (const auto &c : cases) {
    // Cleared for each row, so that the failure status checked below comes from this row and not
    // from an earlier one.
    exit_status = 0;
    st.mtime = {77, 88};
    EXPECT_EQ(decode_text(&st, record("mtime", c.text)), c.message);
    EXPECT_EQ(st.mtime.tv_sec, 77);
    EXPECT_EQ(st.mtime.tv_nsec, 88);
    EXPECT_EQ(exit_status, TAREXIT_FAILURE) << c.text;
  }
}

TEST_F(Xheader, NumbersOutOfRangeOrMalformed) {
  // The numeric values are each one past a limit: 4294967296 is 2^32, 9223372036854775808 is 2^63,
  // and 18446744073709551616 is 2^64, which does not even fit the widest unsigned type. The sign
  // in "-1" and the blank in " 5" are things strtoul would accept, so these rows pin down that
  // only digits count.
  struct {
    const char *keyword;
    const char *value;
    const char *message;
  } cases[] = {
      {"uid", "4294967296",
       "tar: Extended header uid=4294967296 is out of range 0..4294967295\n"},
      {"gid", "18446744073709551616",
       "tar: Extended header gid=18446744073709551616 is out of range 0..4294967295\n"},
      {"size", "9223372036854775808",
       "tar: Extended header size=9223372036854775808 is out of range "
       "0..9223372036854775807\n"},
      {"uid", "12a", "tar: Malformed extended header: invalid uid=12a\n"},
      {"uid", "-1", "tar: Malformed extended header: invalid uid=-1\n"},
      {"gid", " 5", "tar: Malformed extended header: invalid gid= 5\n"},
      {"size", "", "tar: Malformed extended header: invalid size=\n"},
  };
  for (const auto &c : cases) {
    exit_status = 0;
    // Three different values, so that a write to the wrong field shows as well as a write to the
    // right one.
    st.stat.st_uid = 11;
    st.stat.st_gid = 12;
    st.stat.st_size = 13;
    EXPECT_EQ(decode_text(&st, record(c.keyword, c.value)), c.message);
    EXPECT_EQ(st.stat.st_uid, 11u);
    EXPECT_EQ(st.stat.st_gid, 12u);
    EXPECT_EQ(st.stat.st_size, 13);
    EXPECT_EQ(exit_status, TAREXIT_FAILURE);
  }
}

// Everything the writer may put into a record comes back unchanged.
TEST_F(Xheader, StoredValuesDecodeToTheSameFields) {
  tar_stat src;
  tar_stat_init(&src);
  src.file_name = std::string(300, 'd') + "/\xc3\xa9t\xc3\xa9/file name";
  src.link_name = std::string(200, 'l') + "/target";
  src.uname = "a-very-long-user-name-that-does-not-fit-32";
  src.gname = "gr\xc3\xb6up";
  // 4294967295 is the largest id that decoding accepts, and INT64_MAX below is the largest size.
  src.stat.st_uid = 4294967295u;
  src.stat.st_gid = 3000000;
  src.stat.st_size = INT64_MAX;
  src.atime = {-2, 500000000};
  src.ctime = {1700000000, 1};
  // The major and minor numbers travel in two records but share st_rdev, so decoding one must keep
  // the half that the other has set.
  src.stat.st_rdev = makedev(4000000, 3000000);
  // The mtime comes from the third argument of xheader_store and not from the member, which is why
  // src.mtime is never set here. 8589934592 is 2^33, one more than eleven octal digits can hold.
  struct timespec mt = {8589934592, 120000000};
  for (const char *kw : {"path", "linkpath", "uname", "gname", "uid", "gid", "size",
                         "atime", "ctime", "devmajor", "devminor"})
    xheader_store(kw, &src, nullptr);
  xheader_store("mtime", &src, &mt);
  // Finishing moves the text from the builder to the buffer. That buffer has no header block in
  // front, so it can go straight to decode_text, which adds one.
  xheader_finish(&src.ext_header);
  ASSERT_TRUE(src.ext_header.has_buffer);

  EXPECT_EQ(decode_text(&st, src.ext_header.buffer), "");
  // A path record sets both names. They are equal here because the path has no trailing slash.
  EXPECT_EQ(st.stored_name, src.file_name);
  EXPECT_EQ(st.file_name, src.file_name);
  EXPECT_EQ(st.link_name, src.link_name);
  EXPECT_EQ(st.uname, src.uname);
  EXPECT_EQ(st.gname, src.gname);
  EXPECT_EQ(st.stat.st_uid, src.stat.st_uid);
  EXPECT_EQ(st.stat.st_gid, src.stat.st_gid);
  EXPECT_EQ(st.stat.st_size, src.stat.st_size);
  // A size record sets stored_size as well as st_size.
  EXPECT_EQ(st.stored_size, src.stat.st_size);
  EXPECT_EQ(st.atime.tv_sec, -2);
  EXPECT_EQ(st.atime.tv_nsec, 500000000);
  EXPECT_EQ(st.ctime.tv_sec, 1700000000);
  EXPECT_EQ(st.ctime.tv_nsec, 1);
  EXPECT_EQ(st.mtime.tv_sec, mt.tv_sec);
  EXPECT_EQ(st.mtime.tv_nsec, mt.tv_nsec);
  EXPECT_EQ(st.stat.st_rdev, src.stat.st_rdev);
  EXPECT_EQ(exit_status, 0);
  tar_stat_destroy(&src);
}

TEST_F(Xheader, StoreIsIgnoredWhenFinishedDeletedOrUnknown) {
  // The pattern covers atime, so the store of it below must do nothing.
  xheader_set_option("delete=at*");
  st.file_name = "name";
  xheader_store("atime", &st, nullptr);
  // Begins with a known keyword but is longer, so a match on the prefix alone would wrongly take
  // it.
  xheader_store("devmajorx", &st, nullptr);
  xheader_store("comment", &st, nullptr);  // no coder
  // Ignored stores do not even start a builder, so a member with nothing to say gets no empty
  // extended header.
  EXPECT_FALSE(st.ext_header.has_builder);
  xheader_store("path", &st, nullptr);
  xheader_finish(&st.ext_header);
  // Comes after xheader_finish, so it must leave the finished text alone; the buffer below holds
  // the path record only.
  xheader_store("uid", &st, nullptr);
  EXPECT_EQ(st.ext_header.buffer, "13 path=name\n");
}

TEST_F(Xheader, TrailingSlashOfPathRecord) {
  // stored_name keeps the text as it was in the record, while file_name loses every trailing slash
  // and trailing_slash remembers that there was one.
  decode_text(&st, record("path", "dir/sub//"));
  EXPECT_EQ(st.stored_name, "dir/sub//");
  EXPECT_EQ(st.file_name, "dir/sub");
  EXPECT_TRUE(st.trailing_slash);
  // The same st is decoded again, so this also checks that the flag is cleared and not only ever
  // set.
  decode_text(&st, record("path", "plain"));
  EXPECT_EQ(st.file_name, "plain");
  EXPECT_FALSE(st.trailing_slash);
}

TEST_F(Xheader, DumpdirKeepsEveryByte) {
  // The entries each end in a NUL and an empty entry ends the list, which makes 11 bytes in all.
  const char contents[] = "Ya\0Nbb\0Dc\0";  // and the final NUL of the literal
  tar_stat src;
  tar_stat_init(&src);
  // No length is passed, so the end has to be found from the contents. Stopping at the first NUL
  // would store "Ya" alone.
  xheader_store("ZYN.dumpdir", &src, contents);
  xheader_finish(&src.ext_header);
  decode_text(&st, src.ext_header.buffer);
  EXPECT_TRUE(st.has_dumpdir);
  EXPECT_EQ(st.dumpdir, std::string(contents, sizeof contents));
  tar_stat_destroy(&src);
}

// ---- Malformed records -------------------------------------------------------

TEST_F(Xheader, MalformedRecords) {
  // Each row but the last puts a good record before the bad one, to show that decoding stops at
  // the fault and keeps what it has already applied. In "9 uid:12\n" the length is right and only
  // the equal sign is missing. With length 1 the record ends before its equal sign, and with
  // length 6 "6 uid=" ends in '=' where the newline belongs. "12 path=abc" has 11 bytes, so its
  // length reaches past the data.
  struct {
    std::string text;
    const char *message;
    bool first_applied;  // the leading good record was applied
  } cases[] = {
      {"12 path=abc\nxyz", "tar: Malformed extended header: missing length\n", true},
      {"12 path=abc\n99 uid=1\n", "tar: Extended header length 99 is out of range\n", true},
      {"12 path=abc\n0099 uid=1\n", "tar: Extended header length 0099 is out of range\n",
       true},
      {"12 path=abc\n99999999999999999999999 uid=1\n",
       "tar: Extended header length is out of allowed range\n", true},
      {"12 path=abc\n8_uid=1\n", "tar: Malformed extended header: missing blank after length\n",
       true},
      {"12 path=abc\n2\n", "tar: Malformed extended header: missing blank after length\n",
       true},
      {"12 path=abc\n9 uid:12\n", "tar: Malformed extended header: missing equal sign\n", true},
      {"12 path=abc\n1 uid=3\n", "tar: Malformed extended header: missing equal sign\n", true},
      {"12 path=abc\n8 uid=12", "tar: Malformed extended header: missing newline\n", true},
      {"12 path=abc\n6 uid=\n", "tar: Malformed extended header: missing newline\n", true},
      {"12 path=abc", "tar: Extended header length 12 is out of range\n", false},
  };
  for (const auto &c : cases) {
    // Empties the name left by the row before; otherwise "abc" would still be there and
    // first_applied could not be judged.
    tar_stat_destroy(&st);
    exit_status = 0;
    st.stat.st_uid = 5;
    EXPECT_EQ(decode_text(&st, c.text), c.message) << c.text;
    EXPECT_EQ(st.file_name == "abc", c.first_applied) << c.text;
    EXPECT_EQ(st.stat.st_uid, 5u) << c.text;
    EXPECT_EQ(exit_status, TAREXIT_FAILURE) << c.text;
  }
}

TEST_F(Xheader, DataEndingExactlyOrPaddedDecodesCleanly) {
  std::string text = record("path", "abc") + record("uid", "7");
  // Records may stop exactly where the data ends or be followed by a fill of NULs; neither may be
  // taken for a record with a missing length.
  for (const std::string &t : {text, text + std::string(400, '\0'), text + "  \t\0x"}) {
    exit_status = 0;
    tar_stat_destroy(&st);
    EXPECT_EQ(decode_text(&st, t), "");
    EXPECT_EQ(st.file_name, "abc");
    EXPECT_EQ(st.stat.st_uid, 7u);
    EXPECT_EQ(exit_status, 0);
  }
}

TEST_F(Xheader, UnknownKeywordsWarnOnlyWhenEnabled) {
  // comment and charset are known keywords that set no field, so they pass in silence and only the
  // vendor keyword is named. The uid at the end shows that decoding goes on past all three.
  std::string text = record("VENDOR.private.x", "1") + record("comment", "hi") +
                     record("charset", "ISO-IR 10646 2000 UTF-8") + record("uid", "9");
  EXPECT_EQ(decode_text(&st, text),
            "tar: Ignoring unknown extended header keyword `VENDOR.private.x'\n");
  EXPECT_EQ(st.stat.st_uid, 9u);
  warning_option &= ~WARN_UNKNOWN_KEYWORD;
  EXPECT_EQ(decode_text(&st, text), "");
  // An unknown keyword is a warning and never makes the run fail.
  EXPECT_EQ(exit_status, 0);
}

// ---- Global headers and overrides --------------------------------------------

TEST_F(Xheader, GlobalRecordsApplyToLaterMembersUnderTheirOwn) {
  xheader g;
  // Volume records take effect as soon as the global header is decoded, while uname and gid are
  // saved for the members that follow. The unknown keyword draws no message, neither here nor when
  // the members are decoded.
  load_records(&g, record("uname", "root") + record("gid", "42") +
                       record("ZYN.volume.label", "Vol 1") + record("nosuch", "x"));
  testing::internal::CaptureStderr();
  xheader_decode_global(&g);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(volume_label, "Vol 1");

  // The member's own uname replaces the global one, and the gid it does not mention still comes
  // from the global header.
  EXPECT_EQ(decode_text(&st, record("uname", "alice")), "");
  EXPECT_EQ(st.uname, "alice");
  EXPECT_EQ(st.stat.st_gid, 42u);

  tar_stat other;
  tar_stat_init(&other);
  // This member has no extended header of its own, yet xheader_decode must still be called for it
  // to receive the global records.
  xheader_decode(&other);
  EXPECT_EQ(other.uname, "root");
  tar_stat_destroy(&other);

  // A new global header replaces the saved records.
  load_records(&g, record("gname", "wheel"));
  xheader_decode_global(&g);
  tar_stat third;
  tar_stat_init(&third);
  xheader_decode(&third);
  // The earlier uname is gone and not merged with the new set.
  EXPECT_EQ(third.uname, "");
  EXPECT_EQ(third.gname, "wheel");
  tar_stat_destroy(&third);
  xheader_destroy(&g);
}

// Saved global records act in the order they were written, as a member's
// own do: the last of two records for a keyword wins, and records whose
// meaning depends on the ones before them (a sparse count, then its
// entries) keep working.
TEST_F(Xheader, GlobalRecordsApplyInTheirOrder) {
  xheader g;
  load_records(&g, record("uname", "first") + record("uname", "second") +
                       record("ZYN.sparse.numblocks", "2") + record("ZYN.sparse.offset", "1") +
                       record("ZYN.sparse.numbytes", "2") + record("ZYN.sparse.offset", "5") +
                       record("ZYN.sparse.numbytes", "6"));
  xheader_decode_global(&g);
  // The member has no records of its own, so everything checked below comes from the saved ones.
  // Applied in reverse, they would leave uname at "first" and bring the sparse entries before
  // their count.
  EXPECT_EQ(decode_text(&st, ""), "");
  EXPECT_EQ(st.uname, "second");
  ASSERT_EQ(st.sparse_map.size(), 2u);
  EXPECT_EQ(st.sparse_map[0].offset, 1);
  EXPECT_EQ(st.sparse_map[0].numbytes, 2);
  EXPECT_EQ(st.sparse_map[1].offset, 5);
  EXPECT_EQ(st.sparse_map[1].numbytes, 6);
  EXPECT_EQ(exit_status, 0);
  xheader_destroy(&g);
}

TEST_F(Xheader, VolumeRecords) {
  xheader g;
  // Unlike a member's size, which stops at INT64_MAX, the volume size may use the full unsigned
  // range.
  load_records(&g, record("ZYN.volume.filename", "big/file") +
                       record("ZYN.volume.size", "18446744073709551615") +
                       record("ZYN.volume.offset", "1024"));
  xheader_decode_global(&g);
  EXPECT_EQ(continued_file_name, "big/file");
  EXPECT_EQ(continued_file_size, UINTMAX_MAX);
  EXPECT_EQ(continued_file_offset, 1024u);
  xheader_destroy(&g);
}

TEST_F(Xheader, OverrideOrderOnReading) {
  // "=" comes first and loses to the member; ":=" comes last and wins.
  xheader_set_option("uname=global,gname:=forced");
  EXPECT_EQ(decode_text(&st, record("gname", "own")), "");
  EXPECT_EQ(st.uname, "global");
  EXPECT_EQ(st.gname, "forced");
  EXPECT_EQ(decode_text(&st, record("uname", "own")), "");
  EXPECT_EQ(st.uname, "own");
}

TEST_F(Xheader, DeletedKeywordsAreSkippedWhenRead) {
  // The pattern matches uid and uname but not gid. Deletion holds for reading as well as for
  // storing.
  xheader_set_option("delete=u*");
  st.stat.st_uid = 3;
  EXPECT_EQ(decode_text(&st, record("uid", "9") + record("uname", "x") + record("gid", "8")),
            "");
  EXPECT_EQ(st.stat.st_uid, 3u);
  EXPECT_EQ(st.uname, "");
  EXPECT_EQ(st.stat.st_gid, 8u);
}

TEST_F(Xheader, NameOnlyDecodingIsSilentAndTouchesOnlyTheName) {
  st.stored_name = st.file_name = "short";
  st.stat.st_uid = 1;
  // The invalid uid comes first on purpose: a full decode would report it, whereas this pass must
  // step over it in silence to reach the path. The valid size must not be applied either.
  load_records(&st.ext_header,
               record("uid", "abc") + record("path", "the/real/name/") + record("size", "1"));
  testing::internal::CaptureStderr();
  xheader_decode_name(&st);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(st.file_name, "the/real/name");
  EXPECT_TRUE(st.trailing_slash);
  EXPECT_EQ(st.stat.st_uid, 1u);
  EXPECT_EQ(st.stat.st_size, 0);
  EXPECT_EQ(exit_status, 0);
}

// ---- Sparse maps -------------------------------------------------------------

TEST_F(Xheader, SparseMapRecord) {
  // numblocks is a limit on the entries accepted, and it counts as 0 when no such record came
  // first. Pairs completed before a fault are kept: "1,2,3" leaves {1, 2} and drops the lone 3,
  // and "1,2,3,4,5,6" with a limit of 2 leaves two pairs and reports the rest as excess. The range
  // in a message depends on which half of the pair failed.
  struct {
    std::string map;
    std::string numblocks;  // empty: no numblocks record
    std::vector<std::pair<off_t, off_t>> entries;
    const char *message;
  } cases[] = {
      {"0,10,100,5", "2", {{0, 10}, {100, 5}}, ""},
      {"1,2,3", "5", {{1, 2}},
       "tar: Malformed extended header: invalid ZYN.sparse.map: odd number of values\n"},
      {"1,2,3,4,5,6", "2", {{1, 2}, {3, 4}},
       "tar: Malformed extended header: excess ZYN.sparse.map=1,2,3,4,5,6\n"},
      {"1,2;3,4", "2", {{1, 2}},
       "tar: Malformed extended header: invalid ZYN.sparse.map: unexpected delimiter ;\n"},
      {"1,,2", "2", {}, "tar: Malformed extended header: invalid ZYN.sparse.map=1,,2\n"},
      {"9223372036854775808,1", "2", {},
       "tar: Extended header ZYN.sparse.map=9223372036854775808,1 is out of range "
       "0..9223372036854775807\n"},
      {"1,18446744073709551616", "2", {},
       "tar: Extended header ZYN.sparse.map=1,18446744073709551616 is out of range "
       "0..18446744073709551615\n"},
      {"1,2", "", {}, "tar: Malformed extended header: excess ZYN.sparse.map=1,2\n"},
  };
  for (const auto &c : cases) {
    tar_stat_destroy(&st);
    exit_status = 0;
    std::string text;
    // Has to come before the map, since the limit must be known when the pairs are read.
    if (!c.numblocks.empty()) text += record("ZYN.sparse.numblocks", c.numblocks);
    text += record("ZYN.sparse.map", c.map);
    EXPECT_EQ(decode_text(&st, text), c.message) << c.map;
    ASSERT_EQ(st.sparse_map.size(), c.entries.size()) << c.map;
    for (std::size_t i = 0; i < c.entries.size(); i++) {
      EXPECT_EQ(st.sparse_map[i].offset, c.entries[i].first);
      EXPECT_EQ(st.sparse_map[i].numbytes, c.entries[i].second);
    }
    // A row with an empty message is the good one and must leave the status at 0.
    EXPECT_EQ(exit_status, *c.message ? TAREXIT_FAILURE : 0) << c.map;
  }
}

TEST_F(Xheader, SeparateSparseEntriesRoundTrip) {
  tar_stat src;
  tar_stat_init(&src);
  // The last entry has no bytes and sits at the file size, so it marks where the file ends. It
  // must survive the round trip although it holds no data.
  src.sparse_map = {{0, 512}, {1048576, 4096}, {2097152, 0}};
  src.stat.st_size = 2097152;
  src.sparse_version_major = 0;
  src.sparse_version_minor = 0;
  xheader_store("ZYN.sparse.size", &src, nullptr);
  xheader_store("ZYN.sparse.numblocks", &src, nullptr);
  for (std::size_t i = 0; i < src.sparse_map.size(); i++) {
    // The index of the entry is passed by address as the third argument. The offset goes first and
    // the byte count second, because the reader builds each entry from the two in turn.
    xheader_store("ZYN.sparse.offset", &src, &i);
    xheader_store("ZYN.sparse.numbytes", &src, &i);
  }
  xheader_finish(&src.ext_header);
  EXPECT_EQ(decode_text(&st, src.ext_header.buffer), "");
  ASSERT_EQ(st.sparse_map.size(), 3u);
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(st.sparse_map[i].offset, src.sparse_map[i].offset);
    EXPECT_EQ(st.sparse_map[i].numbytes, src.sparse_map[i].numbytes);
  }
  EXPECT_EQ(st.stat.st_size, 2097152);

  // One entry more than announced.
  tar_stat_destroy(&st);
  std::string text = record("ZYN.sparse.numblocks", "1") + record("ZYN.sparse.offset", "0") +
                     record("ZYN.sparse.numbytes", "1") + record("ZYN.sparse.offset", "5");
  EXPECT_EQ(decode_text(&st, text),
            "tar: Malformed extended header: excess ZYN.sparse.offset=5\n");
  EXPECT_EQ(st.sparse_map.size(), 1u);
  tar_stat_destroy(&src);
}

// The count comes from the archive, so it may serve only as a limit. Reserving room for 2^64 - 1
// entries would fail before a single one was read.
TEST_F(Xheader, HugeSparseCountAllocatesNothingUpFront) {
  EXPECT_EQ(decode_text(&st, record("ZYN.sparse.numblocks", "18446744073709551615")), "");
  EXPECT_TRUE(st.sparse_map.empty());
  EXPECT_LT(st.sparse_map.capacity(), 1024u);
}

// ---- --pax-option --------------------------------------------------------------

TEST_F(Xheader, OptionItems) {
  // Items are split at commas and an empty item is skipped. Blanks around the keyword and before
  // the value are dropped, so "delete =ctime" is still a delete and " hello" is stored as "hello".
  // The second call adds to what the first one set.
  xheader_set_option("delete=atime,,delete =ctime,comment:= hello,uname=root");
  xheader_set_option("exthdr.name=%d/%f.hdr,globexthdr.name=G.%n");
  EXPECT_TRUE(xheader_keyword_deleted_p("atime"));
  EXPECT_TRUE(xheader_keyword_deleted_p("ctime"));
  EXPECT_FALSE(xheader_keyword_deleted_p("mtime"));
  EXPECT_TRUE(xheader_keyword_override_p("comment"));
  // Only ":=" makes a keyword overridden for each member; the plain "=" of uname goes to the
  // global list instead.
  EXPECT_FALSE(xheader_keyword_override_p("uname"));
  // Must stop the test when it fails, since front() on an empty list is undefined.
  ASSERT_FALSE(keyword_override_list.empty());
  EXPECT_EQ(keyword_override_list.front().value, "hello");
  EXPECT_EQ(keyword_global_override_list.front().pattern, "uname");
  EXPECT_EQ(keyword_global_override_list.front().value, "root");
  EXPECT_EQ(exthdr_name, "%d/%f.hdr");
  EXPECT_EQ(globexthdr_name, "G.%n");
  EXPECT_EQ(exit_status, 0);
}

TEST_F(Xheader, PerMemberOverridesEndEveryHeader) {
  xheader_set_option("comment:=hello");
  st.file_name = std::string(120, 'n');
  xheader_store("path", &st, nullptr);
  xheader_store("comment", &st, nullptr);  // overridden: not stored from the member
  // xheader_finish appends the ":=" records after the member's own, so the override is the last
  // record of its keyword and wins when the header is read.
  xheader_finish(&st.ext_header);
  std::string expected = record("path", st.file_name) + record("comment", "hello");
  EXPECT_EQ(st.ext_header.buffer, expected);
}

TEST_F(Xheader, MtimeItems) {
  xheader_set_option("exthdr.mtime=1234,globexthdr.mtime=-5");
  ASSERT_NE(exthdr_mtime_option, nullptr);
  EXPECT_EQ(exthdr_mtime, 1234);
  EXPECT_EQ(globexthdr_mtime, -5);
  testing::internal::CaptureStderr();
  // A time that cannot be parsed must leave both the number and its text as they were, so the two
  // stay in step.
  xheader_set_option("exthdr.mtime=12a");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tar: Time stamp is out of allowed range\n");
  EXPECT_EQ(exit_status, TAREXIT_FAILURE);
  EXPECT_EQ(exthdr_mtime, 1234);
  EXPECT_STREQ(exthdr_mtime_option, "1234");
}

TEST_F(Xheader, ProtectedKeywords) {
  // A pattern is refused when it would match a protected keyword, even if it names none, as "*"
  // does. The sparse keywords are not protected, so a pattern naming one of them exactly is
  // allowed.
  EXPECT_TRUE(xheader_protected_pattern_p("ZYN.*"));
  EXPECT_TRUE(xheader_protected_pattern_p("*"));
  EXPECT_FALSE(xheader_protected_pattern_p("ZYN.sparse.map"));
  EXPECT_FALSE(xheader_protected_pattern_p("atime"));
  EXPECT_TRUE(xheader_protected_keyword_p("ZYN.dumpdir"));
  EXPECT_TRUE(xheader_protected_keyword_p("ZYN.volume.label"));
  EXPECT_FALSE(xheader_protected_keyword_p("ZYN.sparse.map"));
  EXPECT_FALSE(xheader_protected_keyword_p("path"));
}

using XheaderDeathTest = Xheader;

TEST_F(XheaderDeathTest, BadItemsEndTheRunWithStatus2) {
  // EXPECT_EXIT runs each call in a child process, which keeps the test program alive when the
  // parser exits. The message is a regular expression matched against stderr, hence the escaped
  // dot and star in the pattern row. Both "=" and ":=" are refused for protected keywords.
  struct {
    const char *arg;
    const char *message;
  } cases[] = {
      {"foo", "Keyword foo is unknown or not yet implemented"},
      {"delete=ZYN.*", "Pattern `ZYN\\.\\*' cannot be used"},
      {"ZYN.dumpdir:=x", "Keyword ZYN.dumpdir cannot be overridden"},
      {"ZYN.volume.size=1", "Keyword ZYN.volume.size cannot be overridden"},
  };
  for (const auto &c : cases)
    EXPECT_EXIT(xheader_set_option(c.arg), testing::ExitedWithCode(2), c.message) << c.arg;
}

// ---- Member names ------------------------------------------------------------

TEST_F(Xheader, NameTemplates) {
  std::string pid = std::to_string(getpid());
  // %d is the directory part, or "." when there is none, and %f is the last component; trailing
  // and doubled slashes do not count, so "a/b/" gives a and b. An unknown %q and a lone % at the
  // end stay as written. A leading "/" or "../" is removed from the result, so the header's own
  // name stays relative.
  struct {
    const char *stored;
    const char *tmpl;
    std::string expected;
  } cases[] = {
      {"dir/sub/file", "%d/%f.hdr", "dir/sub/file.hdr"},
      {"file", "%d/%f.hdr", "./file.hdr"},
      {"a/b/", "%d|%f", "a|b"},
      {"a/b/", "%d/%f", "a/b"},
      {"a//b", "[%d][%f]", "[a][b]"},
      {"dir/file", "%d/PaxHeaders.%p/%f", "dir/PaxHeaders." + pid + "/file"},
      {"x", "100%% %q %n%", "100% %q 0%"},
      {"/abs/file", "%d/%f", "abs/file"},
      {"../up/file", "%d/%f", "up/file"},
  };
  for (const auto &c : cases) {
    tar_stat s;
    tar_stat_init(&s);
    s.stored_name = c.stored;
    // Only the name is checked here; whatever is printed about a removed prefix is captured and
    // dropped.
    testing::internal::CaptureStderr();
    EXPECT_EQ(xheader_format_name(&s, c.tmpl, 0), c.expected) << c.stored << " " << c.tmpl;
    testing::internal::GetCapturedStderr();
    tar_stat_destroy(&s);
  }
  // With no member, %d and %f are both empty, not ".", and %n shows the number passed in.
  EXPECT_EQ(xheader_format_name(nullptr, "[%d][%f].%n", 7), "[][].7");
}

TEST_F(Xheader, DefaultHeaderNames) {
  std::string pid = std::to_string(getpid());
  st.stored_name = "top/file";
  EXPECT_EQ(xheader_xhdr_name(&st), "top/PaxHeaders." + pid + "/file");

  const char *old = getenv("TMPDIR");
  // Copied before setenv, because changing the variable may invalidate the string that getenv
  // returned.
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/var/tmp", 1);
  // The number is one more than the count of global headers so far: a count of 0 gives ".1" and
  // the increment below gives ".2".
  EXPECT_EQ(xheader_ghdr_name(), "/var/tmp/GlobalHead." + pid + ".1");
  global_header_count++;
  EXPECT_EQ(xheader_ghdr_name(), "/var/tmp/GlobalHead." + pid + ".2");
  // An empty template asks for the default, so clearing it makes the next call work the name out
  // again from the changed environment.
  globexthdr_name.clear();
  unsetenv("TMPDIR");
  EXPECT_EQ(xheader_ghdr_name(), "/tmp/GlobalHead." + pid + ".2");
  // When TMPDIR was not set before, it stays unset, as unsetenv left it.
  if (old) setenv("TMPDIR", saved.c_str(), 1);
}

TEST(XheaderCharset, AsciiTest) {
  EXPECT_TRUE(string_ascii_p("plain/name"));
  // The last letter is two bytes above 127 in UTF-8; one such byte is enough to make the answer
  // false.
  EXPECT_FALSE(string_ascii_p("caf\xc3\xa9"));
  EXPECT_TRUE(string_ascii_p(""));
}

}  // namespace

// ---- Attributes, ACLs and file flags ---------------------------------------------

TEST_F(Xheader, AttributeRecordsRoundTripInBothForms) {
  tar_stat out;
  // Six bytes with NULs, a byte above 127, a newline and an equal sign, each of which would trip a
  // reader that treats the value as text. They encode to "AP8KQQA9", with no padding because six
  // is a multiple of three.
  std::string binary("\0\xff\nA\0=", 6);
  out.meta.set().xattrs = {{"user.plain", "hello"}, {"user.bin", binary}, {"user.a=b c", binary}};
  out.meta.set().acl_access = "user::rw-,user:bob:r--:1001,group::r--,mask::r--,other::r--";
  out.meta.set().fflags = "schg,nodump";
  xheader_store_meta(&out);
  // The header is not finished, so the records are still in the builder. The reference stays good
  // because out is not changed again.
  const std::string &text = out.ext_header.builder;
  // Names a keyword cannot hold go only in the encoded form.
  EXPECT_NE(text.find("SCHILY.xattr.user.plain=hello\n"), std::string::npos);
  // The name holds "=" and a blank. The first equal sign ends a keyword, so the raw form would be
  // read back as attribute "user.a"; the encoded form writes the two characters as %3D and %20.
  EXPECT_NE(text.find("LIBARCHIVE.xattr.user.a%3Db%20c=AP8KQQA9\n"), std::string::npos);
  EXPECT_EQ(text.find("SCHILY.xattr.user.a"), std::string::npos);
  tar_stat in;
  EXPECT_EQ(decode_text(&in, text), "");
  // Three and not more: an attribute written in both forms must come back once, and in its
  // original order.
  ASSERT_EQ(in.meta.get().xattrs.size(), 3u);
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(in.meta.get().xattrs[i].name, out.meta.get().xattrs[i].name);
    EXPECT_EQ(in.meta.get().xattrs[i].value, out.meta.get().xattrs[i].value);
  }
  EXPECT_EQ(in.meta.get().acl_access, out.meta.get().acl_access);
  EXPECT_EQ(in.meta.get().fflags, "schg,nodump");
  EXPECT_EQ(exit_status, 0);
}

TEST_F(Xheader, BothFormsOfOneAttributeGiveOneAttribute) {
  // As the other archiver writes them: encoded form first, then raw.
  std::string text = record("LIBARCHIVE.xattr.user.foo", "YmFy") +
                     record("SCHILY.xattr.user.foo", "bar") +
                     record("LIBARCHIVE.xattr.user.x", "eA==");
  EXPECT_EQ(decode_text(&st, text), "");
  // "YmFy" is base64 for "bar", so the first two records describe the same attribute and are
  // merged. The third has only the encoded form, which must be enough by itself: "eA==" gives "x".
  ASSERT_EQ(st.meta.get().xattrs.size(), 2u);
  EXPECT_EQ(st.meta.get().xattrs[0].name, "user.foo");
  EXPECT_EQ(st.meta.get().xattrs[0].value, "bar");
  EXPECT_EQ(st.meta.get().xattrs[1].value, "x");
}

// Dropped without a message here: the warning names the member when it
// is extracted, which the header does not know yet.
TEST_F(Xheader, MalformedAttributeRecordsAreDropped) {
  // The first three names fail for different reasons: an escape cut short, no name at all, and an
  // escape that would put a NUL inside the name. In the last row the name is good and '!' is
  // outside the base64 alphabet.
  struct {
    const char *keyword, *value, *why;
  } cases[] = {
      {"LIBARCHIVE.xattr.user.%4", "eA", "the name is not URL-encoded"},
      {"LIBARCHIVE.xattr.", "eA", "the name is not URL-encoded"},
      {"LIBARCHIVE.xattr.user.%00x", "eA", "the name is not URL-encoded"},
      {"SCHILY.xattr.", "eA", "no attribute name"},
      {"LIBARCHIVE.xattr.user.x", "e!A", "the value is not base64"},
  };
  for (const auto &c : cases) {
    exit_status = 0;
    tar_stat_destroy(&st);
    EXPECT_EQ(decode_text(&st, record(c.keyword, c.value)), "") << c.keyword;
    EXPECT_TRUE(st.meta.get().xattrs.empty()) << c.keyword;
    EXPECT_EQ(exit_status, 0) << c.keyword;
    // The reason is kept with the member for later use. The check has to stop the test when it
    // fails, because the first element is read next.
    ASSERT_EQ(st.meta.get().bad_xattrs.size(), 1u) << c.keyword;
    const std::string &text = st.meta.get().bad_xattrs[0];
    EXPECT_NE(text.find(std::string("`") + c.keyword + "'"), std::string::npos) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
  }
}
