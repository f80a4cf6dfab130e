// Header number decoding and encoding, text-field copies and the checksum.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/diag.h"
#include "src/core/tar.h"
#include "src/core/numbers.h"
#include "tests/unit/row_text.h"

namespace {

using std::string;

// Runs the diagnostics with a known program name and a clean status, and
// captures what reached standard error.
class Numbers : public ::testing::Test {
 protected:
  // The expected messages begin with "tar: " and the tests compare exit_status with 0 or 2, so
  // both are set before each test. The encoders follow archive_format, which tests change freely;
  // TearDown restores it.
  void SetUp() override {
    program_name = "tar";
    exit_status = 0;
    saved_format = archive_format;
  }
  void TearDown() override { archive_format = saved_format; }
  archive_format_t saved_format;
};


// Capturing starts in the constructor, so the object must be declared before the calls it is to
// observe. GoogleTest allows one capture of standard error at a time: finish() has to be called
// once on each object, and before the next one is created.
struct capture {
  capture() { ::testing::internal::CaptureStderr(); }
  string finish() { return ::testing::internal::GetCapturedStderr(); }
};

// ---- decoding through the typed routines ---------------------------------

enum class kind { uid, gid, mode, off, size, time, uintmax, major, minor };

struct decode_case {
  const char *label;
  kind k;
  string bytes;          // the whole field
  // Because this is signed, -1 also stands for the all-ones result of the 64-bit unsigned types. A
  // failed uid_t is 32 bits wide and appears as 4294967295 instead.
  std::intmax_t value;   // expected result, as a signed number
  const char *message;   // expected stderr, "" for none
  int status;            // expected exit status afterwards
};

std::intmax_t decode(kind k, const string &f) {
  const char *p = f.data();
  std::size_t n = f.size();
  switch (k) {
    case kind::uid: return uid_from_header(p, n);
    case kind::gid: return gid_from_header(p, n);
    case kind::mode: return mode_from_header(p, n, nullptr);
    case kind::off: return off_from_header(p, n);
    case kind::size: return static_cast<std::intmax_t>(size_from_header(p, n));
    case kind::time: return time_from_header(p, n);
    case kind::uintmax: return static_cast<std::intmax_t>(uintmax_from_header(p, n));
    case kind::major: return major_from_header(p, n);
    case kind::minor: return minor_from_header(p, n);
  }
  // Reached only if k holds none of the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return 0;
}

// The length is explicit because building a string from a plain literal would stop at the first
// NUL, and most fields here contain some. It must equal the number of bytes written out:
// "0000644\0" is seven digits and a NUL, so 8.
string s(const char *bytes, std::size_t n) { return string(bytes, n); }

// In the base-256 rows a first byte of 0x80 marks a non-negative number and 0xff a negative one,
// with the most significant byte first. The 0x02 with four bytes after it is 2 * 2**32 =
// 8589934592, and a field of 0xff bytes ending in 0x00 is -256. A field that cannot be decoded
// gives all ones cut to the type, which for a mode is 4095. The literal in the "leading NUL" row
// is split because "\0" directly followed by digits would be read as one longer octal escape.
const decode_case decode_cases[] = {
    {"all NUL is zero", kind::uid, s("\0\0\0\0\0\0\0\0", 8), 0, "", 0},
    {"all blanks", kind::uid, "        ", 4294967295LL,
     "tar: Blanks in header where numeric uid_t value expected\n", 2},
    {"blanks then NUL is not blank-only", kind::gid, s("   \0\0\0\0\0", 8), 0, "", 0},
    {"octal between blanks", kind::mode, s(" 644 \0\0\0", 8), 0644, "", 0},
    {"octal with NUL terminator", kind::mode, s("0000644\0", 8), 0644, "", 0},
    {"leading NUL is skipped", kind::size, s("\0" "0000000017\0", 12), 15, "", 0},
    {"trailing garbage", kind::mode, s("644x\0\0\0\0", 8), 4095,
     "tar: Archive contains `644x' where numeric mode_t value expected\n", 2},
    {"high byte that is not base-256", kind::uid, s("\x81\0\0\0\0\0\0\0", 8), 4294967295LL,
     "tar: Archive contains `\\201' where numeric uid_t value expected\n", 2},
    {"mode keeps twelve bits", kind::mode, s("0107755\0", 8), 07755, "", 0},
    {"full 11-digit size", kind::size, s("77777777777\0", 12), 8589934591LL, "", 0},
    {"base-256 two to the 33", kind::size, s("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12),
     8589934592LL, "", 0},
    {"base-256 minus one", kind::time, string(12, '\xff'), -1, "", 0},
    {"base-256 minus 256", kind::time, string(10, '\xff') + s("\xff\0", 2), -256, "", 0},
    {"base-256 negative for unsigned type", kind::off, string(12, '\xff'), -1,
     "tar: Archive value -1 is out of off_t range 0..9223372036854775807\n", 2},
    {"base-256 beyond 64 bits", kind::size, s("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12), -1,
     "tar: Archive base-256 value is out of size_t range\n", 2},
    {"base-256 uid beyond 32 bits", kind::uid, s("\x80\0\0\x01\0\0\0\0", 8), 4294967295LL,
     "tar: Archive value 4294967296 is out of uid_t range 0..4294967295\n", 2},
    {"base-256 largest time", kind::time, s("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12),
     INT64_MAX, "", 0},
    {"base-256 smallest time", kind::time, s("\xff\xff\xff\xff\x80\0\0\0\0\0\0\0", 12),
     INT64_MIN, "", 0},
    {"device numbers", kind::major, s("0000010\0", 8), 8, "", 0},
    {"minor with blank terminator", kind::minor, s("0000003 ", 8), 3, "", 0},
    {"octal uintmax", kind::uintmax, s("00000001000\0", 12), 512, "", 0},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base next to the one from Numbers.
class Decode : public Numbers, public ::testing::WithParamInterface<decode_case> {};

TEST_P(Decode, ValueMessageAndStatus) {
  const decode_case &c = GetParam();
  capture cap;
  std::intmax_t got = decode(c.k, c.bytes);
  string err = cap.finish();
  EXPECT_EQ(got, c.value);
  EXPECT_EQ(err, c.message);
  EXPECT_EQ(exit_status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Fields, Decode, ::testing::ValuesIn(decode_cases),
                         [](const auto &info) { return case_label(info.param.label); });

// ---- the general decoder: wide fields and its own flags -------------------

TEST_F(Numbers, TwosComplementOctalIsAcceptedWithWarning) {
  // 22 sevens overflow 64 bits; read as two's complement they are -1.
  string f(22, '7');
  capture cap;
  // The lower limit is passed as an unsigned magnitude: INT64_MAX + 1 is 2**63 and stands for a
  // minimum of -2**63.
  std::uintmax_t v = from_header(f.data(), f.size(), "time_t",
                                 static_cast<std::uintmax_t>(INT64_MAX) + 1, INT64_MAX, false,
                                 false);
  EXPECT_EQ(cap.finish(),
            "tar: Archive octal value 7777777777777777777777 is out of time_t range; "
            "assuming two's complement\n");
  EXPECT_EQ(static_cast<std::intmax_t>(v), -1);
  // Assuming two's complement is only a warning, so the exit status stays 0, unlike after the
  // range errors.
  EXPECT_EQ(exit_status, 0);
}

TEST_F(Numbers, TwosComplementRejectedForUnsignedKeepsFirstValue) {
  // Too big for uid_t; its negative reading is not acceptable either, so
  // the range report shows the value as read.
  string f = s("77777777777\0", 12);
  capture cap;
  // Eleven sevens are 2**33 - 1 = 8589934591, above the 32-bit limit. With a lower limit of 0
  // there is no room for a negative reading.
  std::uintmax_t v = from_header(f.data(), f.size(), "uid_t", 0, 4294967295u, false, false);
  EXPECT_EQ(cap.finish(), "tar: Archive value 8589934591 is out of uid_t range 0..4294967295\n");
  EXPECT_EQ(v, UINTMAX_MAX);
  EXPECT_EQ(exit_status, 2);
}

TEST_F(Numbers, OctalOverflowWithSmallFirstDigit) {
  string f(23, '0');
  // A 1 followed by 22 zeros is 8**22 = 2**66, which does not fit in 64 bits. The report quotes
  // the digits as they stand, and no two's complement reading is assumed.
  f[0] = '1';
  capture cap;
  std::uintmax_t v = from_header(f.data(), f.size(), "uintmax_t", 0, UINTMAX_MAX, false, false);
  EXPECT_EQ(cap.finish(),
            "tar: Archive octal value 10000000000000000000000 is out of uintmax_t range\n");
  EXPECT_EQ(v, UINTMAX_MAX);
  EXPECT_EQ(exit_status, 2);
}

TEST_F(Numbers, OutOfRangeShowsNegativeMinimum) {
  string f(22, '7');  // 2**64 - 1
  f[0] = '1';
  capture cap;
  // The value just fits in 64 bits, so it is shown in decimal and not as a string of octal digits.
  // The lower limit, passed as the magnitude 2**63, has to appear with its minus sign.
  from_header(f.data(), f.size(), "time_t", static_cast<std::uintmax_t>(INT64_MAX) + 1,
              INT64_MAX, false, false);
  EXPECT_EQ(cap.finish(),
            "tar: Archive value 18446744073709551615 is out of time_t range "
            "-9223372036854775808..9223372036854775807\n");
}

// The warning about base-64 comes once in a process, and the first decode here has to be the one
// that draws it. A test that runs earlier in the same process must therefore not decode such a
// field with messages turned on.
TEST_F(Numbers, BaseSixtyFourWarnsOnceAndOverflowIsQuoted) {
  // In base-64 'A' is 0 and 'B' is 1, so "+AAAB" is 1. In the same way "-AAAC" below is -2, the
  // sign being the first character.
  string one = s("+AAAB\0\0\0\0\0\0\0", 12);
  capture cap;
  EXPECT_EQ(size_from_header(one.data(), one.size()), 1u);
  EXPECT_EQ(cap.finish(), "tar: Archive contains obsolescent base-64 headers\n");

  capture again;
  string minus = s("-AAAC\0\0\0\0\0\0\0", 12);
  EXPECT_EQ(static_cast<std::intmax_t>(from_header(minus.data(), minus.size(), "time_t",
                                                   static_cast<std::uintmax_t>(INT64_MAX) + 1,
                                                   INT64_MAX, false, false)),
            -2);
  EXPECT_EQ(size_from_header(one.data(), one.size()), 1u);
  EXPECT_EQ(again.finish(), "");

  // Eleven '/' digits of value 63 are 66 one bits, more than a 64-bit number can hold.
  string big(12, '/');
  big[0] = '+';
  capture over;
  EXPECT_EQ(size_from_header(big.data(), big.size()), UINTMAX_MAX);
  EXPECT_EQ(over.finish(),
            "tar: Archive signed base-64 string `+///////////' is out of size_t range\n");
  EXPECT_EQ(exit_status, 2);
}

TEST_F(Numbers, NoTypeOrSilentPrintsNothing) {
  // One field for each kind of failure: all blanks, trailing garbage, base-256 beyond 64 bits, and
  // a readable number above the limit.
  const string fields[] = {"        ", s("644x\0\0\0\0", 8), s("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12),
                           s("77777777777\0", 12)};
  for (const string &f : fields) {
    capture cap;
    // A null type name and the last argument each silence the messages on their own. The caller
    // still learns of the failure from the all-ones result, while exit_status stays untouched.
    EXPECT_EQ(from_header(f.data(), f.size(), nullptr, 0, 4294967295u, false, false),
              UINTMAX_MAX);
    EXPECT_EQ(from_header(f.data(), f.size(), "uid_t", 0, 4294967295u, false, true),
              UINTMAX_MAX);
    EXPECT_EQ(cap.finish(), "") << f;
  }
  EXPECT_EQ(exit_status, 0);
}

TEST_F(Numbers, OctalOnlyRefusesOtherEncodings) {
  string b256 = s("\x80\0\0\0\0\0\0\x01", 8);
  string b64 = s("+AAAB\0\0\0", 8);
  capture cap;
  EXPECT_EQ(from_header(b256.data(), 8, nullptr, 0, INT32_MAX, true, false), UINTMAX_MAX);
  EXPECT_EQ(from_header(b64.data(), 8, nullptr, 0, INT32_MAX, true, false), UINTMAX_MAX);
  // The same bytes decode to 1 once the octal-only argument is false, which shows that the refusal
  // above came from that argument and not from the field.
  EXPECT_EQ(from_header(b256.data(), 8, nullptr, 0, INT32_MAX, false, false), 1u);
  EXPECT_EQ(cap.finish(), "");
}

TEST_F(Numbers, ModeHandsBackHighBits) {
  struct {
    string f;
    mode_t perms;
    unsigned high;
  } rows[] = {
      {s("0100644\0", 8), 0644, 0100000},
      {s("0000644\0", 8), 0644, 0},
      {s("0047777\0", 8), 07777, 040000},
  };
  for (const auto &r : rows) {
    // Preset to a value no row expects, so that a missing store is noticed even where the high
    // bits should be 0.
    unsigned high = 12345;
    EXPECT_EQ(mode_from_header(r.f.data(), r.f.size(), &high), r.perms);
    EXPECT_EQ(high, r.high);
  }
  // An undecodable field is all ones: every permission bit and high bits.
  capture cap;
  unsigned high = 0;
  // All ones are split at bit 12: the low twelve bits become 07777 and the rest, cut to 32 bits,
  // 0xfffff000.
  EXPECT_EQ(mode_from_header("        ", 8, &high), 07777u);
  EXPECT_EQ(high, 0xfffff000u);
  // Ends the capture and drops the message about blanks, which the decoding table already checks.
  cap.finish();
}

// ---- encoding --------------------------------------------------------------

enum class enc { uid, gid, mode, off, size, time, uintmax, major, minor };

struct encode_case {
  const char *label;
  archive_format_t fmt;
  enc k;
  // Signed, so that times before 1970 can be given; encode() casts it to the type of the routine
  // under test.
  std::intmax_t value;
  std::size_t width;
  bool ok;
  string bytes;          // expected field when ok
  const char *message;   // expected stderr
};

bool encode(enc k, std::intmax_t v, char *p, std::size_t n) {
  switch (k) {
    case enc::uid: return uid_to_chars(static_cast<uid_t>(v), p, n);
    case enc::gid: return gid_to_chars(static_cast<gid_t>(v), p, n);
    case enc::mode: return mode_to_chars(static_cast<mode_t>(v), p, n);
    case enc::off: return off_to_chars(static_cast<off_t>(v), p, n);
    case enc::size: return size_to_chars(static_cast<std::size_t>(v), p, n);
    case enc::time: return time_to_chars(static_cast<time_t>(v), p, n);
    case enc::uintmax: return uintmax_to_chars(static_cast<std::uintmax_t>(v), p, n);
    case enc::major: return major_to_chars(static_cast<major_t>(v), p, n);
    case enc::minor: return minor_to_chars(static_cast<minor_t>(v), p, n);
  }
  return false;
}

// Octal leaves one byte for the NUL: a 12-byte field holds up to 8**11 - 1 = 8589934591 and an
// 8-byte field up to 8**7 - 1 = 2097151. One more than that switches the zyn formats to base-256
// and fails in ustar and posix. Base-256 in eight bytes covers -2**56 to 2**56 - 1, so 1 << 60
// fails there too. Modes are cut to twelve bits except in v7 and oldzyn: 0100644 becomes 0644.
const encode_case encode_cases[] = {
    {"octal size", FORMAT_ZYN, enc::size, 100, 12, true, s("00000000144\0", 12), ""},
    {"octal uid", FORMAT_USTAR, enc::uid, 1000, 8, true, s("0001750\0", 8), ""},
    {"largest octal size", FORMAT_USTAR, enc::size, 8589934591LL, 12, true,
     s("77777777777\0", 12), ""},
    {"size two to the 33 in zyn", FORMAT_ZYN, enc::size, 8589934592LL, 12, true,
     s("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), ""},
    {"size two to the 33 in oldzyn", FORMAT_OLDZYN, enc::off, 8589934592LL, 12, true,
     s("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), ""},
    {"size two to the 33 in ustar", FORMAT_USTAR, enc::size, 8589934592LL, 12, false, "",
     "tar: value 8589934592 out of size_t range 0..8589934591\n"},
    {"size two to the 33 in posix", FORMAT_POSIX, enc::off, 8589934592LL, 12, false, "",
     "tar: value 8589934592 out of off_t range 0..8589934591\n"},
    {"time minus one in zyn", FORMAT_ZYN, enc::time, -1, 12, true, string(12, '\xff'), ""},
    {"time minus 256 in zyn", FORMAT_ZYN, enc::time, -256, 12, true,
     string(10, '\xff') + s("\xff\0", 2), ""},
    {"time minus one in ustar", FORMAT_USTAR, enc::time, -1, 12, false, "",
     "tar: value -1 out of time_t range 0..8589934591\n"},
    {"time minus one in v7", FORMAT_V7, enc::time, -1, 12, false, "",
     "tar: value -1 out of time_t range 0..8589934591\n"},
    {"beyond base-256 in an 8-byte field", FORMAT_ZYN, enc::uintmax, 1LL << 60, 8, false, "",
     "tar: value 1152921504606846976 out of uintmax_t range "
     "-72057594037927936..72057594037927935\n"},
    {"beyond octal in an 8-byte field", FORMAT_USTAR, enc::major, 2097152, 8, false, "",
     "tar: value 2097152 out of major_t range 0..2097151\n"},
    {"big minor in zyn", FORMAT_ZYN, enc::minor, 2097152, 8, true,
     s("\x80\0\0\0\0\x20\0\0", 8), ""},
    {"mode of oldzyn keeps the type", FORMAT_OLDZYN, enc::mode, 0100644, 8, true,
     s("0100644\0", 8), ""},
    {"mode of v7 keeps the type", FORMAT_V7, enc::mode, 0100644, 8, true, s("0100644\0", 8), ""},
    {"mode of zyn is permissions", FORMAT_ZYN, enc::mode, 0100644, 8, true, s("0000644\0", 8),
     ""},
    {"mode of ustar is permissions", FORMAT_USTAR, enc::mode, 0104755, 8, true,
     s("0004755\0", 8), ""},
    {"mode of posix is permissions", FORMAT_POSIX, enc::mode, 040755, 8, true, s("0000755\0", 8),
     ""},
    {"gid zero", FORMAT_V7, enc::gid, 0, 8, true, s("0000000\0", 8), ""},
};

class Encode : public Numbers, public ::testing::WithParamInterface<encode_case> {};

TEST_P(Encode, FieldMessageAndResult) {
  const encode_case &c = GetParam();
  archive_format = c.fmt;
  // The filler makes each byte the encoder leaves alone visible, which the failure branch below
  // relies on.
  string buf(c.width, '#');
  capture cap;
  bool ok = encode(c.k, c.value, buf.data(), buf.size());
  string err = cap.finish();
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(err, c.message);
  if (c.ok) {
    EXPECT_EQ(buf, c.bytes);
    EXPECT_EQ(exit_status, 0);
  } else {
    EXPECT_EQ(buf, string(c.width, '#')) << "a failed encoding must leave the field alone";
    EXPECT_EQ(exit_status, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, Encode, ::testing::ValuesIn(encode_cases),
                         [](const auto &info) { return case_label(info.param.label); });

TEST_F(Numbers, RoundTripsThroughEveryEncoding) {
  // 077777777777 is the last value that fits in eleven octal digits and 0100000000000 the first
  // that does not, so both encodings and the step between them are covered.
  const std::intmax_t values[] = {0, 1, 077777777777LL, 0100000000000LL, INT64_MAX, -1,
                                  -8589934592LL, INT64_MIN};
  // Only these two formats appear because, as the table above shows, ustar and v7 refuse negative
  // times.
  for (archive_format_t fmt : {FORMAT_ZYN, FORMAT_OLDZYN}) {
    archive_format = fmt;
    for (std::intmax_t v : values) {
      char buf[12];
      // An assertion, because a failed encoding leaves buf uninitialized and the decoder below
      // would read it.
      ASSERT_TRUE(time_to_chars(static_cast<time_t>(v), buf, sizeof buf)) << v;
      EXPECT_EQ(time_from_header(buf, sizeof buf), v);
    }
  }
}

TEST_F(Numbers, IdSubstituteWhenTheFieldIsTooNarrow) {
  // Only a field far narrower than any header's can trigger it; the
  // substitute is the id of "nobody" (or 4294967294) masked to the range.
  archive_format = FORMAT_ZYN;
  const passwd *pw = getpwnam("nobody");
  std::uintmax_t nobody = pw ? pw->pw_uid : 4294967294u;
  // The two-byte field has the range -256..255, which leaves eight bits for the substitute. The
  // fallback 4294967294, for instance, becomes 254.
  std::uintmax_t sub = nobody & 0xff;
  char buf[2] = {'#', '#'};
  capture cap;
  // A substitution counts as success: the call returns true and the exit status stays 0, although
  // a message is printed.
  ASSERT_TRUE(uid_to_chars(300, buf, sizeof buf));
  EXPECT_EQ(cap.finish(), "tar: value 300 out of uid_t range -256..255; substituting " +
                              std::to_string(sub) + "\n");
  std::uintmax_t back = from_header(buf, sizeof buf, "uid_t", 0, 4294967295u, false, false);
  EXPECT_EQ(back, sub);
  EXPECT_EQ(exit_status, 0);
}

// ---- text fields -----------------------------------------------------------

TEST_F(Numbers, TextCopies) {
  // The '#' filler shows where each routine writes. tar_copy_str puts one NUL after a short string
  // and none when the field is full. In oldzyn, tar_name_copy_str also sets the last byte to NUL:
  // "abcdefgh" becomes "abcde" and a NUL, and "ab" ends up with two NULs and filler between them.
  struct {
    archive_format_t fmt;
    void (*copy)(char *, const char *, std::size_t);
    const char *src;
    string expected;  // 6-byte field pre-filled with '#'
  } rows[] = {
      {FORMAT_ZYN, tar_copy_str, "ab", s("ab\0###", 6)},
      {FORMAT_ZYN, tar_copy_str, "abcdefgh", "abcdef"},
      {FORMAT_OLDZYN, tar_copy_str, "abcdefgh", "abcdef"},
      {FORMAT_ZYN, tar_name_copy_str, "abcdefgh", "abcdef"},
      {FORMAT_USTAR, tar_name_copy_str, "abcdef", "abcdef"},
      {FORMAT_OLDZYN, tar_name_copy_str, "abcdefgh", s("abcde\0", 6)},
      {FORMAT_OLDZYN, tar_name_copy_str, "ab", s("ab\0##\0", 6)},
  };
  for (const auto &r : rows) {
    archive_format = r.fmt;
    string buf(6, '#');
    r.copy(buf.data(), r.src, buf.size());
    EXPECT_EQ(buf, r.expected) << r.src;
  }
  // string_to_chars ends the field with a NUL in all three formats, so at most five of the six
  // bytes carry text.
  for (archive_format_t fmt : {FORMAT_USTAR, FORMAT_ZYN, FORMAT_OLDZYN}) {
    archive_format = fmt;
    string buf(6, '#');
    string_to_chars("abcdefgh", buf.data(), buf.size());
    EXPECT_EQ(buf, s("abcde\0", 6));
    string shortbuf(6, '#');
    string_to_chars("ab", shortbuf.data(), shortbuf.size());
    EXPECT_EQ(shortbuf, s("ab\0##\0", 6));
  }
}

// ---- checksum --------------------------------------------------------------

block blank_block() {
  block b;
  std::memset(&b, 0, sizeof b);
  return b;
}

void set_chksum(block &b, const char *text) {
  // Copies the whole field, embedded NULs included, where strcpy would stop at the first one. The
  // text must therefore supply at least as many bytes as the field has.
  std::memcpy(b.header.chksum, text, sizeof b.header.chksum);
}

TEST_F(Numbers, ChecksumClassifiesBlocks) {
  // The base-256 row holds 0x0161, which is 353 and thus the right sum, so it is the encoding that
  // gets it refused. For the byte 0xe9 the unsigned sum is 233 + 256 = 489 = 0751, and either sum
  // is accepted.
  struct {
    const char *label;
    const char *name;
    const char *chksum;  // 8 bytes
    read_header expected;
  } rows[] = {
      // 'a' is 97, plus 8 blanks counted for the field: 353 = 0541.
      {"six digits NUL blank", "a", "000541\0 ", HDR_SUCCESS},
      {"digits with leading blanks", "a", "   541 \0", HDR_SUCCESS},
      {"seven digits NUL", "a", "0000541\0", HDR_SUCCESS},
      {"off by one", "a", "000542\0 ", HDR_FAILURE},
      {"garbage", "a", "abcdefg\0", HDR_FAILURE},
      {"empty field", "a", "\0\0\0\0\0\0\0\0", HDR_FAILURE},
      {"blank field", "a", "        ", HDR_FAILURE},
      {"base-256 is not allowed", "a", "\x80\0\0\0\0\0\x01\x61", HDR_FAILURE},
      // 0xe9 counts 233 unsigned, -23 signed: 256 - 23 = 233 = 0351.
      {"signed sum is accepted", "\xe9", "000351\0 ", HDR_SUCCESS},
      {"unsigned sum of high byte", "\xe9", "000751\0 ", HDR_SUCCESS},
  };
  for (const auto &r : rows) {
    block b = blank_block();
    std::strcpy(b.header.name, r.name);
    set_chksum(b, r.chksum);
    capture cap;
    EXPECT_EQ(tar_checksum(&b, false), r.expected) << r.label;
    EXPECT_EQ(cap.finish(), "") << r.label;
  }
  // A block of zeros has a result of its own, although an empty checksum field in any other block
  // counts as a failure.
  block zero = blank_block();
  EXPECT_EQ(tar_checksum(&zero, false), HDR_ZERO_BLOCK);
  EXPECT_EQ(exit_status, 0);
}

TEST_F(Numbers, StoredChecksumHasSixDigitsNulAndBlank) {
  archive_format = FORMAT_USTAR;
  block b = blank_block();
  std::strcpy(b.header.name, "a");
  header_checksum_store(&b);
  EXPECT_EQ(string(b.header.chksum, 8), s("000541\0 ", 8));

  // A block full of high bytes: 504 * 255 + 256 = 128776 = 0373410.
  std::memset(&b, 0xff, sizeof b);
  header_checksum_store(&b);
  EXPECT_EQ(string(b.header.chksum, 8), s("373410\0 ", 8));
  // Reads the stored value back, so the writer and the checker must agree that the field itself
  // counts as eight blanks.
  EXPECT_EQ(tar_checksum(&b, false), HDR_SUCCESS);
}

// The sums are taken in wide lanes; every byte value at every position
// must count as one byte would: blocks of pseudo-random bytes are checked
// against both sums written as the recorded value, and against a value
// one off.
TEST_F(Numbers, ChecksumMatchesBytewiseSums) {
  // A fixed seed gives the same blocks on each run, so a failing round can be repeated.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 200; round++) {
    block b;
    for (char &c : b.buffer) {
      seed = seed * 1103515245u + 12345u;
      // Rounds alternate between all byte values and only high bytes.
      c = static_cast<char>(round % 2 ? 0x80 | (seed >> 24) : seed >> 24);
    }
    // The field has to hold blanks before summing, since the checksum counts it as eight blanks
    // whatever it later contains.
    std::memset(b.header.chksum, ' ', sizeof b.header.chksum);
    long unsigned_sum = 0, signed_sum = 0;
    for (char c : b.buffer) {
      unsigned_sum += static_cast<unsigned char>(c);
      signed_sum += static_cast<signed char>(c);
    }
    for (long sum : {unsigned_sum, signed_sum}) {
      char text[32];
      // This skips the signed sum in each high-byte round: 504 bytes of at most -1 plus 256 for
      // the blanks give at most -248.
      if (sum < 0) continue;  // a negative sum cannot be recorded
      std::snprintf(text, sizeof text, "%06lo", sum);
      // Six digits and the NUL; the eighth byte keeps its blank. Six digits are enough, since the
      // largest sum is 504 * 255 + 256 = 128776 = 0373410.
      std::memcpy(b.header.chksum, text, 7);
      EXPECT_EQ(tar_checksum(&b, false), HDR_SUCCESS) << round << " " << sum;
      // One more than either sum can never equal the other, because each high byte makes the two
      // differ by 256. The block must therefore be refused.
      std::snprintf(text, sizeof text, "%06lo", sum + 1);
      std::memcpy(b.header.chksum, text, 7);
      EXPECT_EQ(tar_checksum(&b, false), HDR_FAILURE) << round << " " << sum;
      std::memset(b.header.chksum, ' ', sizeof b.header.chksum);
    }
  }
}

}  // namespace
