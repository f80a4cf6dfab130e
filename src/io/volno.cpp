// The volume number file of --volno-file: the number of the current volume
// counting earlier runs.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/diag.h"
#include "lib/misc.h"
#include "src/core/options.h"
#include "src/io/volume.h"
#include "util/quotearg.h"

int global_volno = 1;

namespace {

// The file's directory, taken when it is read: -C moves the process
// before the number is written back.
int volno_dir_fd = AT_FDCWD;
std::string volno_base;

void remember_volno_dir() {
  const char *slash = std::strrchr(volno_file_option, '/');
  volno_base = slash ? slash + 1 : volno_file_option;
  int fd = open(dir_part(volno_file_option).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    volno_dir_fd = fd;
  } else {
    volno_base = volno_file_option;
  }
}

}  // namespace

void init_volume_number() {
  remember_volno_dir();
  FILE *file = std::fopen(volno_file_option, "r");
  if (!file) {
    // A missing file means this is the first run: numbering starts at 1.
    if (errno != ENOENT) open_error(volno_file_option);
    return;
  }
  // One decimal number, optionally after blanks; anything else, a negative
  // number or one too large for the counter is not a volume number.
  int c;
  do c = std::getc(file);
  while (c != EOF && std::isspace(c));
  bool negative = c == '-';
  if (c == '-' || c == '+') c = std::getc(file);
  bool digits = false;
  bool overflow = false;
  long long n = 0;
  for (; c != EOF && std::isdigit(c); c = std::getc(file)) {
    digits = true;
    n = n * 10 + (c - '0');
    if (n > INT_MAX) {
      overflow = true;
      n = INT_MAX;
    }
  }
  if (std::ferror(file)) read_error(volno_file_option);
  if (!digits || (negative && n != 0) || overflow)
    fatal_msg(0, "%s: contains invalid volume number", quote(volno_file_option));
  global_volno = static_cast<int>(n);
  if (std::fclose(file) != 0) close_error(volno_file_option);
}

void closeout_volume_number() {
  int fd = openat(volno_dir_fd, volno_base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  0666);
  FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!file) {
    open_error(volno_file_option);
    if (fd >= 0) close(fd);
    return;
  }
  std::fprintf(file, "%d\n", global_volno);
  if (std::fflush(file) != 0 || std::ferror(file)) write_error(volno_file_option);
  if (std::fclose(file) != 0) close_error(volno_file_option);
}
