// The text of the --progress line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/progress.h"
#include "tests/unit/row_text.h"

namespace {

struct text_case {
  std::uintmax_t done;
  std::uintmax_t total;
  double seconds;
  const char *text;
};

constexpr std::uintmax_t MiB = 1024 * 1024;

class ProgressText : public ::testing::TestWithParam<text_case> {};

TEST_P(ProgressText, Reads) {
  const text_case &c = GetParam();
  EXPECT_EQ(progress_text(c.done, c.total, c.seconds), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressText,
    ::testing::Values(
        // Nothing yet, total not known, no time passed.
        text_case{0, 0, 0.0, "0B"},
        // Too early for a rate.
        text_case{5 * MiB, 10 * MiB, 0.2, "5.0MiB / 10MiB (50%)"},
        text_case{5 * MiB, 10 * MiB, 1.0, "5.0MiB / 10MiB (50%), 5.0MiB/s, 0:01 left"},
        // Writing: no total, so no percentage and no time left.
        text_case{5 * MiB, 0, 2.0, "5.0MiB, 2.5MiB/s"},
        // Hours once the time left reaches one.
        text_case{MiB, 3662 * MiB, 1.0, "1.0MiB / 3.6GiB (0%), 1.0MiB/s, 1:01:01 left"},
        // A total smaller than what is done (the file grew) is not believed.
        text_case{20 * MiB, 10 * MiB, 1.0, "20MiB / 20MiB (100%), 20MiB/s, 0:00 left"}),
    [](const auto &i) { return case_name(i.index, i.param.text); });

}  // namespace
