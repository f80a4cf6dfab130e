"""Faults a backup tool meets in real life: a full disk under extraction and
under the archive being written, files that cannot be read, a compressor
that dies, archives cut short, a file that turns into a directory while it
is archived, and a medium that keeps failing. Each test checks the message,
the exit status and that nothing already on disk was lost.

Two faults are injected by shims that the tests compile and preload: one
swaps a file for a directory at the moment tar opens it (the window between
the walk and the read), the other fails every read of the archive past an
offset with EIO, as a failing medium does.
"""
import contextlib
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

import pytest

from conftest import IN_CI, TAR, become, clean_env, make_archive, require_tool, unused_uid

IS_ROOT = os.geteuid() == 0


def need_root():
    if not IS_ROOT:
        message = "needs root (mounts a tmpfs or changes user)"
        if IN_CI:
            pytest.fail(message)
        pytest.skip(message)


@pytest.fixture
def small_fs(tmp_path):
    """A 1 MiB tmpfs mounted under the test's own directory, unmounted at
    the end whatever happened."""
    with mounted_tmpfs(tmp_path / "fs", "1m") as mount:
        yield mount


@contextlib.contextmanager
def mounted_tmpfs(mount, size):
    need_root()
    mount.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(mount)],
                   check=True, timeout=30)
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=True, timeout=30)


def run(args, cwd, env=None, preexec_fn=None):
    return subprocess.run(["tar", *map(str, args)], executable=TAR, cwd=cwd,
                          env=clean_env(env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=preexec_fn, timeout=120)


def shim(tmp_path, name, source):
    """Compile a preload shim; the sanitizer runtime must then tolerate not
    being the first library."""
    cc = require_tool("cc")
    src = tmp_path / (name + ".c")
    src.write_text(source)
    lib = tmp_path / (name + ".so")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(src), "-ldl"],
                   check=True, timeout=120)
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": str(lib),
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}


# ---- A full disk -------------------------------------------------------------


@pytest.mark.parametrize("threads", [True, False])
@pytest.mark.parametrize("sizes", [(3 << 20,), (600_000, 600_000)], ids=["large", "two-for-workers"])
def test_full_disk_while_extracting(tmp_path, small_fs, sizes, threads):
    # Files up to a megabyte go to the workers; a larger one is written on
    # the main thread.
    bigs = [os.urandom(size) for size in sizes]
    archive = make_archive(tmp_path / "a.tar", [("small", "small\n", {})]
                           + [(f"big{i}", big, {}) for i, big in enumerate(bigs)]
                           + [("after", "after\n", {})])
    (small_fs / "keep").write_text("was here\n")
    r = run(["-xf", archive], small_fs, env={"TAR_NO_THREADS": "" if threads else "1"})
    assert r.returncode == 2, r
    # The disk fills within one write of member data: the write is taken
    # on until the system says why it stops, and the run goes on to the
    # next member, which finds no room.
    last = len(bigs) - 1
    assert r.stderr.decode() == (f"tar: big{last}: Cannot write: No space left on device\n"
                                 "tar: after: Cannot write: No space left on device\n"
                                 "tar: Exiting with failure status due to previous errors\n")
    assert (small_fs / "keep").read_text() == "was here\n"
    assert (small_fs / "small").read_text() == "small\n"
    assert all((small_fs / f"big{i}").read_bytes() == big for i, big in enumerate(bigs[:-1]))
    # What was written of the last is its beginning, not garbage.
    written = (small_fs / f"big{last}").read_bytes()
    assert 0 < len(written) < len(bigs[-1]) and bigs[-1].startswith(written)


def test_full_disk_while_writing_the_archive(tmp_path, small_fs):
    src = tmp_path / "src"
    src.mkdir()
    data = os.urandom(3 << 20)
    (src / "big").write_bytes(data)
    (small_fs / "keep").write_text("was here\n")
    r = run(["-cf", small_fs / "a.tar", "big"], src)
    assert r.returncode == 2, r
    assert r.stderr.decode() == (
        "tar: %s: Cannot write: No space left on device\n"
        "tar: Error is not recoverable: exiting now\n" % (small_fs / "a.tar"))
    assert (small_fs / "keep").read_text() == "was here\n"
    assert (src / "big").read_bytes() == data
    # The archive holds whole records only, the beginning of what was sent.
    size = (small_fs / "a.tar").stat().st_size
    assert size % 10240 == 0 and size > 0


# ---- Files that cannot be read -----------------------------------------------


@pytest.fixture
def user_tree():
    """A tree under /tmp owned by an ordinary user made up for the test,
    with an unreadable file and an unreadable directory, and the function
    that makes a child process that user. Not root: the current user."""
    top = Path(tempfile.mkdtemp(prefix="tar-faults-", dir="/tmp"))
    os.chmod(top, 0o755)
    (top / "ok").write_text("readable\n")
    (top / "secret").write_text("hidden\n")
    (top / "sdir").mkdir()
    (top / "sdir" / "inside").write_text("inside\n")
    drop = None
    if IS_ROOT:
        uid = unused_uid()
        for p in [top, *top.rglob("*")]:
            os.lchown(p, uid, uid)
        drop = become(uid)
    os.chmod(top / "secret", 0)
    os.chmod(top / "sdir", 0)
    try:
        yield top, drop
    finally:
        os.chmod(top / "sdir", 0o755)
        shutil.rmtree(top)


def test_unreadable_file_and_directory_while_creating(user_tree):
    top, drop = user_tree
    r = run(["-cf", "a.tar", "ok", "secret", "sdir"], top, preexec_fn=drop)
    assert r.returncode == 2, r
    assert r.stderr.decode() == (
        "tar: secret: Cannot open: Permission denied\n"
        "tar: sdir: Cannot open: Permission denied\n"
        "tar: Exiting with failure status due to previous errors\n")
    with tarfile.open(top / "a.tar") as tf:
        assert tf.getnames() == ["ok"]
        assert tf.extractfile("ok").read() == b"readable\n"
    # The files are as they were.
    assert (top / "secret").stat().st_mode & 0o777 == 0
    os.chmod(top / "secret", 0o600)
    assert (top / "secret").read_text() == "hidden\n"


def test_ignore_failed_read_turns_them_into_warnings(user_tree):
    top, drop = user_tree
    r = run(["-cf", "a.tar", "--ignore-failed-read", "ok", "secret", "sdir"], top,
            preexec_fn=drop)
    assert r.returncode == 0, r
    assert r.stderr.decode() == (
        "tar: secret: Warning: Cannot open: Permission denied\n"
        "tar: sdir: Warning: Cannot open: Permission denied\n")


# ---- A compressor that dies --------------------------------------------------


KILLER = """#!/bin/sh
# Take part of the stream, then die as if killed.
if [ "$1" = -d ]; then gzip -dc | head -c 20000; else head -c 100000 >/dev/null; fi
kill -9 $$
"""


@pytest.fixture
def killer(tmp_path):
    require_tool("gzip")
    path = tmp_path / "killer"
    path.write_text(KILLER)
    path.chmod(0o755)
    return path


def test_compressor_killed_while_creating(tmp_path, killer):
    src = tmp_path / "src"
    src.mkdir()
    # Larger than the pipe to the program (1 MiB), so that the archiver is
    # still writing when the program dies.
    (src / "big").write_bytes(os.urandom(4 << 20))
    r = run(["-cf", tmp_path / "a.tar", "--use-compress-program", killer, "big"], src)
    assert r.returncode == 2, r
    err = r.stderr.decode()
    assert err.endswith("tar: Error is not recoverable: exiting now\n"), err
    assert "a.tar: Wrote only " in err or "Cannot write: Broken pipe" in err, err
    assert len((src / "big").read_bytes()) == 4 << 20


def test_decompressor_killed_while_extracting(tmp_path, killer):
    data = os.urandom(200_000)
    plain = make_archive(tmp_path / "p.tar", [("first", "first\n", {}), ("big", data, {})])
    gz = tmp_path / "a.tgz"
    with open(plain, "rb") as fin, open(gz, "wb") as fout:
        subprocess.run(["gzip", "-c"], stdin=fin, stdout=fout, check=True, timeout=60)
    out = tmp_path / "out"
    out.mkdir()
    (out / "keep").write_text("was here\n")
    r = run(["-xf", gz, "--use-compress-program", killer], out)
    assert r.returncode == 2, r
    err = r.stderr.decode()
    assert err.startswith("tar: Unexpected EOF in archive\n"), err
    assert (out / "keep").read_text() == "was here\n"
    assert (out / "first").read_text() == "first\n"


# ---- Archives cut short ------------------------------------------------------


def test_archive_truncated_at_every_block_boundary(tmp_path):
    members = [("a", "A" * 700, {}), ("dir", None, {"type": tarfile.DIRTYPE}),
               ("dir/b", "B" * 1500, {}), ("c", "", {})]
    full = make_archive(tmp_path / "full.tar", members).read_bytes()
    # Each member's header block and the first block after its data.
    starts, pos = [], 0
    for _, data, _ in members:
        size = len(data) if data else 0
        starts.append((pos // 512, (pos + 512 + size + 511) // 512 * 512 // 512))
        pos += 512 + (size + 511) // 512 * 512
    names = [m[0] + ("/" if m[1] is None else "") for m in members]
    end = pos // 512
    for cut in range(len(full) // 512 + 1):
        path = tmp_path / "cut.tar"
        path.write_bytes(full[:cut * 512])
        for opts in (["-tf"], ["-xf"]):
            out = tmp_path / ("out-%d" % cut)
            out.mkdir(exist_ok=True)
            r = run([*opts, path], out)
            err = r.stderr.decode()
            whole = [n for n, (h, e) in zip(names, starts) if e <= cut]
            begun = [n for n, (h, e) in zip(names, starts) if h < cut]
            case = (cut, opts, r)
            assert r.returncode < 128, case
            if opts == ["-tf"]:
                assert r.stdout.decode().splitlines() == begun, case
            if cut == 0:
                assert r.returncode == 2 and "does not look like a tar archive" in err, case
            elif len(begun) > len(whole):
                # Cut inside a member's data.
                assert r.returncode == 2 and "Unexpected EOF in archive" in err, case
            else:
                # Cut after a member: the end of the file ends the archive
                # (a lone zero block is only a warning).
                assert r.returncode == 0, case
                assert err in ("", "tar: A lone zero block at %d\n" % (end + 1)), case
            if opts == ["-xf"]:
                for n, data, _ in members:
                    if n in whole and data:
                        assert (out / n).read_text() == data, case


# ---- A file replaced by a directory between the walk and the read ------------------


SWAP_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* When tar opens the file named by FAULT_SWAP_NAME for reading, the file
   is first replaced by a directory of the same name. Only the walk (the
   main thread) gets to open it: a read-ahead worker opening it first would
   make the swap itself, at a moment that depends on the scheduler (the
   walk's status could fall between the unlink and the mkdir). A worker
   that cannot open a file leaves it to the walk. */
static int swap_open(const char *sym, int dirfd, const char *path, int flags, mode_t mode) {
  int (*real)(int, const char *, int, ...) =
      (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, sym);
  const char *victim = getenv("FAULT_SWAP_NAME");
  if (victim && strcmp(path, victim) == 0 && !(flags & O_DIRECTORY)) {
    if (syscall(SYS_gettid) != getpid()) {
      errno = EAGAIN;
      return -1;
    }
    unlinkat(dirfd, path, 0);
    mkdirat(dirfd, path, 0755);
  }
  return real(dirfd, path, flags, mode);
}

"""


def openat_wrappers(handler):
    """C text for openat and openat64 (with 64-bit offsets the program calls
    the latter) that hand every call to handler(sym, dirfd, path, flags,
    mode), which makes the real call through sym."""
    return r"""
#define WRAPPED_OPENAT(fn)                                     \
  int fn(int dirfd, const char *path, int flags, ...) {        \
    va_list ap;                                                \
    va_start(ap, flags);                                       \
    mode_t mode = va_arg(ap, int);                             \
    va_end(ap);                                                \
    return HANDLER(#fn, dirfd, path, flags, mode);             \
  }
WRAPPED_OPENAT(openat)
WRAPPED_OPENAT(openat64)
""".replace("HANDLER", handler)


SWAP_SHIM += openat_wrappers("swap_open")


@pytest.mark.parametrize("top_level", [True, False])
def test_file_replaced_by_a_directory_before_it_is_read(tmp_path, top_level):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    for name in ("d/a", "d/z"):
        (src / name).write_text(name + "\n")
    (src / "d" / "f").write_bytes(os.urandom(5000))
    env = shim(tmp_path, "swap", SWAP_SHIM)
    env["FAULT_SWAP_NAME"] = "d/f" if top_level else "f"
    # The shim itself changes the tree from inside the archiver, which a
    # confined create may not do.
    env["TAR_CONFINE"] = "off"
    names = ["d/a", "d/f", "d/z"] if top_level else ["d"]
    r = run(["-cf", tmp_path / "a.tar", *names], src, env=env)
    assert r.returncode == 2, r
    # Walking d, the change inside it is noticed as well.
    changed = "" if top_level else "tar: d: file changed as we read it\n"
    assert r.stderr.decode() == (
        "tar: d/f: Read error at byte 0, while reading 5000 bytes: Is a directory\n"
        + changed + "tar: Exiting with failure status due to previous errors\n")
    assert (src / "d" / "f").is_dir()
    with tarfile.open(tmp_path / "a.tar") as tf:
        # The header went out before the read: the member is kept, its
        # data zeros, and the members after it are whole.
        assert tf.extractfile("d/f").read() == bytes(5000)
        assert tf.extractfile("d/z").read() == b"d/z\n"


# ---- A medium that keeps failing ---------------------------------------------------


EIO_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Every read of a file whose name ends in FAULT_EIO_NAME fails with EIO
   once its offset has reached FAULT_EIO_FROM. */
ssize_t read(int fd, void *buf, size_t count) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  const char *name = getenv("FAULT_EIO_NAME");
  const char *from = getenv("FAULT_EIO_FROM");
  if (name && from) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
      size_t len = strlen(name), tlen = (size_t)n;
      target[n] = 0;
      if (tlen >= len && strcmp(target + tlen - len, name) == 0 &&
          lseek(fd, 0, SEEK_CUR) >= atoll(from)) {
        errno = EIO;
        return -1;
      }
    }
  }
  return real(fd, buf, count);
}
"""


@pytest.mark.parametrize("source,fail_from,errors,last", [
    # The file is read ahead 128 KiB at a time: the second read fails.
    ("file", 131072, 12, "tar: Too many errors, quitting\n"),
    ("stdin", 10240, 12, "tar: Too many errors, quitting\n"),
    ("file", 0, 1, "tar: At beginning of tape, quitting now\n"),
])
def test_repeated_read_errors_end_with_the_give_up_message(tmp_path, source, fail_from,
                                                           errors, last):
    members = [("m%02d" % i, os.urandom(10000), {}) for i in range(40)]
    archive = make_archive(tmp_path / "faulty.tar", members)
    env = shim(tmp_path, "eio", EIO_SHIM)
    env.update(FAULT_EIO_NAME="/faulty.tar", FAULT_EIO_FROM=str(fail_from))
    if source == "file":
        r = run(["-tf", archive], tmp_path, env=env)
        shown = str(archive)
    else:
        with open(archive, "rb") as f:
            r = subprocess.run(["tar", "-tf", "-"], executable=TAR, cwd=tmp_path, stdin=f,
                               env=clean_env(env), capture_output=True, timeout=120)
        shown = "-"
    assert r.returncode == 2, r
    assert r.stderr.decode() == (
        "tar: %s: Cannot read: Input/output error\n" % shown * errors + last
        + "tar: Error is not recoverable: exiting now\n")
    listed = r.stdout.decode().splitlines()
    assert listed == [m[0] for m in members][:len(listed)]
