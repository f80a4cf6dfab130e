// Human-readable sizes: autoscaled in powers of 1024 with the binary
// prefixes (KiB, MiB, ... YiB), rounded up, one decimal below 10 when a
// prefix is used, a plain number of bytes ("512B") below 1024.
#pragma once

#include <string>

std::string human_readable(long double bytes);
