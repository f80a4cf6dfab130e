// Writing a header and its data with one system call where the system
// takes them together.
#pragma once

#include <cstddef>

// Write all of head and then all of data (data may be null when data_len
// is 0), resuming after short writes and EINTR; false on an error (errno
// set) or a write of nothing.
bool full_writev(int fd, const void *head, std::size_t head_len, const void *data,
                 std::size_t data_len);
