// A free-form date parser: absolute dates and times, time zones and
// relative items, as people write them on command lines.
//
//   "2024-03-01", "2024-03-01T12:30:15.25Z", "2024-03-01 12:30 +0200",
//   "@1700000000", "March 1, 2024", "1 Mar 2024 10pm", "3/1/2024",
//   "yesterday", "now", "2 days ago", "next friday", "-1 week 3 hours"
#pragma once

#include <ctime>

// Parse text relative to now; on success store the instant and return
// true. Local time (the TZ in effect) is used unless the text names a zone.
bool get_date(struct timespec *result, const char *text, const struct timespec *now);
