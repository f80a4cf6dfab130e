// The size a creation is expected to reach, for the --progress line's
// percentage and time left: a walk of the names given (one fstatat per
// entry, nothing read) on threads of its own, overlapped with the dump.
#pragma once

#include <cstddef>

// Start the walk over the names and -C directories still to come, with
// stat instead of lstat under -h. When it ends before the dump it
// publishes its estimate with progress_set_estimate (headers, data
// rounded to blocks, the end-of-archive blocks, records whole); it never
// holds the dump up, and gives up past a few million entries.
void precount_start(bool dereference, std::size_t record_bytes);
// The dump is done: a walk still running stops without publishing.
void precount_stop();
