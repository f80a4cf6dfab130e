// Directories are kept open where a descriptor can be had, else by their
// absolute name; only a change of directory adds a note.
#include "src/io/verify_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/diag.h"
#include "src/io/buffer.h"

namespace {

// A working directory the writer was in, from the archive block ordinal on.
struct written_from {
  off_t ordinal = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;          // a descriptor on it, or -1 when only the name is kept
  std::string name;     // its absolute name when no descriptor could be kept
};

std::vector<written_from> write_dirs;
std::size_t entered = SIZE_MAX;   // index of the note the pass is in
int start_fd = -1;                // where the pass began
std::string start_name;

// A descriptor on the current directory, or -1 with its absolute name in
// *name (left empty when even that is unknown).
int save_current_directory(std::string *name) {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (char *cwd = getcwd(nullptr, 0)) {
    *name = cwd;
    std::free(cwd);
  }
  return -1;
}

void return_to(int fd, const std::string &name) {
  if (fd >= 0) {
    if (fchdir(fd) != 0) fatal_msg(errno, "Cannot change working directory");
  } else if (!name.empty()) {
    if (chdir(name.c_str()) != 0) chdir_fatal(name.c_str());
  }
}

}  // namespace

namespace {

void note_directory(off_t ordinal) {
  struct stat st;
  if (stat(".", &st) != 0) return;
  if (!write_dirs.empty() && write_dirs.back().dev == st.st_dev && write_dirs.back().ino == st.st_ino)
    return;
  written_from w;
  w.ordinal = ordinal;
  w.dev = st.st_dev;
  w.ino = st.st_ino;
  w.fd = save_current_directory(&w.name);
  write_dirs.push_back(std::move(w));
}

}  // namespace

void note_start_directory() { note_directory(0); }
void note_write_directory() { note_directory(current_block_ordinal()); }

void begin_write_directories() {
  entered = SIZE_MAX;
  start_name.clear();
  start_fd = write_dirs.empty() ? -1 : save_current_directory(&start_name);
}

void enter_write_directory(off_t ordinal) {
  if (write_dirs.empty() || write_dirs[0].ordinal > ordinal) return;
  std::size_t i = entered == SIZE_MAX ? 0 : entered;
  while (i + 1 < write_dirs.size() && write_dirs[i + 1].ordinal <= ordinal) i++;
  if (i == entered) return;
  entered = i;
  return_to(write_dirs[i].fd, write_dirs[i].name);
}

void end_write_directories() {
  if (entered != SIZE_MAX) return_to(start_fd, start_name);
  if (start_fd >= 0) close(start_fd);
  start_fd = -1;
  for (written_from &w : write_dirs)
    if (w.fd >= 0) close(w.fd);
  write_dirs.clear();
  entered = SIZE_MAX;
}
