// The text of the --progress line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "lib/progress.h"
#include "tests/unit/row_text.h"

namespace {

struct text_case {
  std::uintmax_t done;
  std::uintmax_t total;
  double seconds;
  std::uintmax_t files;
  const char *text;
};

constexpr std::uintmax_t MiB = 1024 * 1024;

class ProgressText : public ::testing::TestWithParam<text_case> {};

TEST_P(ProgressText, Reads) {
  const text_case &c = GetParam();
  EXPECT_EQ(progress_text(c.done, c.total, c.seconds, c.files), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressText,
    ::testing::Values(
        // Nothing yet, total not known, no time passed.
        text_case{0, 0, 0.0, 0, "0B, 0 files, 0:00 elapsed"},
        // Too early for a rate.
        text_case{5 * MiB, 10 * MiB, 0.2, 1, "5.0MiB / 10MiB (50%), 1 file, 0:00 elapsed"},
        text_case{5 * MiB, 10 * MiB, 1.0, 7,
                  "5.0MiB / 10MiB (50%), 7 files, 0:01 elapsed, 5.0MiB/s, 0:01 left"},
        // Writing without an estimate: no percentage and no time left.
        text_case{5 * MiB, 0, 2.0, 2, "5.0MiB, 2 files, 0:02 elapsed, 2.5MiB/s"},
        // Hours once the time reaches one.
        text_case{MiB, 3662 * MiB, 1.0, 1,
                  "1.0MiB / 3.6GiB (0%), 1 file, 0:01 elapsed, 1.0MiB/s, 1:01:01 left"},
        text_case{3662 * MiB, 0, 3662.0, 5, "3.6GiB, 5 files, 1:01:02 elapsed, 1.0MiB/s"},
        // A total smaller than what is done (the file grew, an estimate
        // fell short) is not believed.
        text_case{20 * MiB, 10 * MiB, 1.0, 3,
                  "20MiB / 20MiB (100%), 3 files, 0:01 elapsed, 20MiB/s, 0:00 left"}),
    [](const auto &i) { return case_name(i.index, i.param.text); });

// What the line puts on standard error while f runs.
template <typename F>
std::string drawn(F f) {
  int p[2];
  if (pipe(p) != 0) return "no pipe";
  int saved = dup(STDERR_FILENO);
  dup2(p[1], STDERR_FILENO);
  close(p[1]);
  f();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  return out;
}

TEST(ProgressLine, AShorterLineBlanksTheRestOfTheLongerOne) {
  // Nothing done yet: the texts carry no rate, whatever the time taken.
  std::string out = drawn([] {
    progress_begin(true);
    progress_update(0, 10 * MiB);
    // Past the redrawing interval of a tenth of a second.
    struct timespec pause = {0, 150'000'000};
    nanosleep(&pause, nullptr);
    progress_update(0, 0);
    progress_end();
  });
  EXPECT_EQ(out, "\r0B / 10MiB (0%), 0 files, 0:00 elapsed"
                 "\r0B, 0 files, 0:00 elapsed             "
                 "\r                         \r");
}

struct summary_case {
  std::uintmax_t done;
  double seconds;
  std::uintmax_t files;
  const char *text;
};

class ProgressSummary : public ::testing::TestWithParam<summary_case> {};

TEST_P(ProgressSummary, Reads) {
  const summary_case &c = GetParam();
  EXPECT_EQ(progress_summary(c.done, c.seconds, c.files), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressSummary,
    ::testing::Values(summary_case{8 * MiB, 2.0, 2, "8.0MiB, 2 files in 0:02, 4.0MiB/s"},
                      summary_case{10240, 0.1, 1, "10KiB, 1 file in 0:00"},
                      summary_case{0, 0.0, 0, "0B, 0 files in 0:00"}),
    [](const auto &i) { return case_name(i.index, i.param.text); });

}  // namespace
