// The remote tape server's request parser: the input is what a client
// sends (requests, their arguments and the data of write requests),
// answered into /dev/null. The device is a small tape in memory, so that no
// request opens, moves or changes anything real. Its first line is also
// decoded alone as an open mode. This target links the server's library
// only, as the server program does.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "deck/server.h"

namespace {

// The tape: at most this many bytes, then writes find the end of the medium.
constexpr std::size_t TAPE_MAX = 1 << 20;
constexpr int TAPE_FD = 1000;
std::string tape;
std::size_t tape_pos = 0;
bool tape_open = false;

int tape_fd_ok(int fd) {
  if (fd == TAPE_FD && tape_open) return 0;
  errno = EBADF;
  return -1;
}

int fake_open(const char *path, int flags, mode_t) {
  // A name that does not exist, so the error replies are reached too.
  if (std::strcmp(path, "/missing") == 0 || tape_open) {
    errno = tape_open ? EBUSY : ENOENT;
    return -1;
  }
  if (flags & O_TRUNC) tape.clear();
  tape_pos = 0;
  tape_open = true;
  return TAPE_FD;
}

int fake_close(int fd) {
  if (tape_fd_ok(fd) < 0) return -1;
  tape_open = false;
  return 0;
}

ssize_t fake_read(int fd, void *buf, std::size_t count) {
  if (tape_fd_ok(fd) < 0) return -1;
  std::size_t n = tape_pos < tape.size() ? tape.size() - tape_pos : 0;
  if (n > count) n = count;
  // A request for no bytes may come with no buffer, as read(2) allows.
  if (n) std::memcpy(buf, tape.data() + tape_pos, n);
  tape_pos += n;
  return static_cast<ssize_t>(n);
}

ssize_t fake_write(int fd, const void *buf, std::size_t count) {
  if (tape_fd_ok(fd) < 0) return -1;
  if (tape_pos >= TAPE_MAX) {
    errno = ENOSPC;
    return -1;
  }
  std::size_t n = TAPE_MAX - tape_pos < count ? TAPE_MAX - tape_pos : count;
  if (n == 0) return 0;
  if (tape.size() < tape_pos + n) tape.resize(tape_pos + n);
  std::memcpy(&tape[tape_pos], buf, n);
  tape_pos += n;
  return static_cast<ssize_t>(n);
}

off_t fake_lseek(int fd, off_t offset, int whence) {
  if (tape_fd_ok(fd) < 0) return -1;
  off_t base = whence == SEEK_SET ? 0
               : whence == SEEK_CUR ? static_cast<off_t>(tape_pos)
               : whence == SEEK_END ? static_cast<off_t>(tape.size())
                                    : -1;
  if (base < 0 || offset < -base || offset > static_cast<off_t>(TAPE_MAX) - base) {
    errno = EINVAL;
    return -1;
  }
  tape_pos = static_cast<std::size_t>(base + offset);
  return static_cast<off_t>(tape_pos);
}

int fake_ioctl(int fd, unsigned long request, void *arg) {
  if (tape_fd_ok(fd) < 0) return -1;
  if (request == MTIOCGET) {
    mtget *st = static_cast<mtget *>(arg);
    st->mt_fileno = 0;
    st->mt_blkno = static_cast<int>(tape_pos / 512);
    return 0;
  }
  if (request == MTIOCTOP) {
    const mtop *op = static_cast<const mtop *>(arg);
    if (op->mt_op == MTREW) tape_pos = 0;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

const deck_device_ops fake_ops = {fake_open, fake_close, fake_read,
                                  fake_write, fake_lseek, fake_ioctl};

int input_fd = -1;
int null_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (input_fd < 0) {
    input_fd = memfd_create("fuzz-deck", 0);
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (input_fd < 0 || null_fd < 0) return 0;
  }
  if (ftruncate(input_fd, 0) != 0 || lseek(input_fd, 0, SEEK_SET) != 0) return 0;
  if (size && pwrite(input_fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  const char *nl = static_cast<const char *>(std::memchr(data, '\n', size));
  std::string first(reinterpret_cast<const char *>(data),
                    nl ? static_cast<std::size_t>(nl - reinterpret_cast<const char *>(data)) : size);
  int flags;
  decode_open_flag(first.c_str(), &flags);

  tape.clear();
  tape_pos = 0;
  tape_open = false;
  deck_config config;
  config.ops = &fake_ops;
  deck_serve(input_fd, null_fd, config);
  return 0;
}
