"""Create with read-ahead workers against create without them.

Every run here is made twice, with workers allowed (TAR_NO_THREADS empty)
and forbidden (TAR_NO_THREADS=1), over the same tree in the same state:
the archive bytes, standard output, standard error and exit status must
be the same. A few tests look at what only a wrong read-ahead would do
(open a FIFO, store data older than its header, move access times).
"""
import os
import random
import re
import socket
import stat
import subprocess
import tarfile
import threading
import time

import pytest

from conftest import TAR, clean_env, ordinary_account, require_tool

USER = "tarparallel"
T0 = 1_600_000_000


def run(args, cwd, threads, env=None, user=None, stdin=None):
    extra = {"TAR_NO_THREADS": "" if threads else "1"}
    if env:
        extra.update(env)
    cmd = [os.fspath(TAR), *map(os.fspath, args)]
    if user:
        cmd = ["setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups", *cmd]
    # exec -a keeps the program name in the messages "tar".
    cmd = ["bash", "-c", 'exec -a tar "$0" "$@"', *cmd]
    proc = subprocess.run(cmd, cwd=cwd, env=clean_env(extra), stdin=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    # --totals shows a rate, which no two runs share.
    err = re.sub(r", [0-9.]+ ?[KMGT]?i?B/s\)", ")", proc.stderr.decode(errors="replace"))
    return proc.returncode, proc.stdout, err


def both_ways(args, cwd, prepare=None, **kw):
    """Run args with and without workers (prepare() before each); insist
    on identical results and return them."""
    results = []
    for threads in (True, False):
        if prepare:
            prepare()
        results.append(run(args, cwd, threads, **kw))
    with_workers, without = results
    assert with_workers[0] == without[0], (with_workers, without)
    assert with_workers[2] == without[2]
    assert with_workers[1] == without[1]
    return without


def make_tree(root, big=True, specials=True):
    """Many small files, empty ones, middle-sized and big ones, a
    sparse-looking file, hard links, symbolic links, a FIFO, a socket and
    nested directories, all with fixed times."""
    rnd = random.Random(7)
    blob = rnd.randbytes(1 << 16)
    root.mkdir()
    for d in range(12):
        sub = root / f"d{d:02}"
        sub.mkdir()
        for f in range(40):
            size = rnd.choice([0, 1, 511, 512, 513, 4096, 16384, 16385, rnd.randint(0, 40000)])
            (sub / f"f{f:02}").write_bytes(blob[:size])
        (sub / "deeper").mkdir()
        (sub / "deeper" / "leaf").write_bytes(blob[:d * 1000])
    (root / "empty-readable").write_bytes(b"")
    (root / "empty-private").write_bytes(b"")
    os.chmod(root / "empty-private", 0o600)
    # Past one job's own buffer and the shared chunks, and past what one
    # file may take of the window.
    (root / "middle").write_bytes(rnd.randbytes(300_000))
    if big:
        (root / "big").write_bytes(rnd.randbytes(3 << 20))
    with open(root / "sparse", "wb") as f:
        f.write(b"head")
        f.seek(5 << 20)
        f.write(b"tail")
    (root / "linked").write_bytes(b"two names\n")
    os.link(root / "linked", root / "d03" / "second-name")
    os.symlink("d00/f01", root / "to-file")
    os.symlink("nowhere", root / "dangling")
    if specials:
        os.mkfifo(root / "fifo")
        s = socket.socket(socket.AF_UNIX)
        s.bind(os.fspath(root / "sock"))
        s.close()
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), (T0, T0), follow_symlinks=False)
    os.utime(root, (T0, T0))
    return root


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path / "tree")


def read_all(root):
    """Read every regular file and symbolic link once, so that the access
    times stop moving (relatime) before the runs we compare."""
    for dirpath, _, filenames in os.walk(root):
        for n in filenames:
            p = os.path.join(dirpath, n)
            mode = os.lstat(p).st_mode
            if stat.S_ISREG(mode):
                with open(p, "rb") as f:
                    f.read()
            elif stat.S_ISLNK(mode):
                os.readlink(p)


@pytest.mark.parametrize("options", [
    [],
    ["-v"],
    ["-vv", "--totals"],
    ["-S"],
    ["-h"],
    ["--format=posix", "--pax-option=exthdr.name=%d/PaxHeaders/%f"],
    ["--format=ustar"],
    ["--format=v7"],
    ["--exclude=f1*", "--exclude=*/deeper"],
    ["--no-recursion"],
    ["--newer-mtime", "@%d" % (T0 + 1)],
    ["--sort=name", "-b", "1"],
    ["--hard-dereference"],
], ids=lambda o: " ".join(o) or "plain")
def test_archive_and_messages_identical(tmp_path, tree, options):
    read_all(tree)
    r = both_ways(["-cf", "-", *options, "tree"], tmp_path)
    # The archive is a real one, with the files' contents.
    (tmp_path / "a.tar").write_bytes(r[1])
    with tarfile.open(tmp_path / "a.tar") as tf:
        if "--no-recursion" not in options and "--newer-mtime" not in options:
            member = tf.getmember("tree/middle")
            assert tf.extractfile(member).read() == (tree / "middle").read_bytes()


def test_newer_than_skips_the_same_files(tmp_path, tree):
    os.utime(tree / "d01" / "f03", (T0 + 100, T0 + 100))
    r = both_ways(["-cvf", "a.tar", "--newer-mtime", "@%d" % (T0 + 50), "tree"], tmp_path)
    assert b"tree/d01/f03\n" in r[1]
    assert b"tree/d01/f04\n" not in r[1]


def test_into_a_file_and_the_archive_inside_the_tree(tmp_path, tree):
    # The archive is written inside the walked tree: it is never read, by
    # the writer or ahead of it. It exists before each run, so that its
    # directory keeps the same time.
    archive = tree / "d05" / "out.tar"
    archives = []

    def prepare():
        if archive.exists():
            archives.append(archive.read_bytes())
        archive.write_bytes(b"")
        os.utime(archive, (T0, T0))
        os.utime(archive.parent, (T0, T0))

    r = both_ways(["-cf", "tree/d05/out.tar", "tree"], tmp_path, prepare=prepare)
    assert "file is the archive; not dumped" in r[2]
    archives.append(archive.read_bytes())
    assert archives[0] == archives[1]
    with tarfile.open(archive) as tf:
        assert "tree/d05/out.tar" not in tf.getnames()
        assert "tree/d05/f00" in tf.getnames()


@pytest.fixture(scope="module")
def ordinary_user():
    yield from ordinary_account(USER)


@pytest.mark.parametrize("options", [[], ["--ignore-failed-read"], ["-v", "--atime-preserve"]],
                         ids=lambda o: " ".join(o) or "plain")
def test_unreadable_files_reported_alike(tmp_path, tree, ordinary_user, options):
    os.chmod(tmp_path, 0o755)
    for dirpath, dirnames, filenames in os.walk(tree):
        for n in [dirpath] + [os.path.join(dirpath, x) for x in dirnames + filenames]:
            os.lchown(n, *ordinary_user)
    os.chmod(tree / "d02" / "f05", 0)
    os.chmod(tree / "middle", 0o200)
    os.chmod(tree / "empty-private", 0)
    os.chmod(tree / "d04" / "deeper", 0)
    os.chmod(tree / "d06", 0o300)  # entries can be opened, not listed
    read_all(tree)
    r = both_ways(["-cf", "-", *options, "tree"], tmp_path, user=ordinary_user)
    if "--ignore-failed-read" in options:
        assert r[0] == 0, r[2]
    else:
        assert r[0] == 2, r[2]
        assert "tree/d02/f05: Cannot open: Permission denied" in r[2]
        assert "tree/middle: Cannot open: Permission denied" in r[2]
        assert "tree/empty-private: Cannot open: Permission denied" in r[2]


def test_fifo_is_never_opened(tmp_path, tree):
    # A writer waiting on the FIFO would be let through by anyone opening
    # it for reading; the archiver stores FIFOs without opening them.
    opened = []
    writer = threading.Thread(target=lambda: opened.append(os.open(tree / "fifo", os.O_WRONLY)))
    writer.start()
    try:
        time.sleep(0.2)  # let it block in open
        for threads in (True, False):
            rc, _, err = run(["-cf", "a.tar", "tree"], tmp_path, threads)
            assert rc == 0, err
            writer.join(0.3)
            assert writer.is_alive(), "the FIFO was opened"
    finally:
        fd = os.open(tree / "fifo", os.O_RDONLY | os.O_NONBLOCK)
        writer.join(60)
        os.close(fd)
        for w in opened:
            os.close(w)


def test_access_times_as_before_reading(tmp_path, tree):
    # Files and directories whose access time lies before their
    # modification get a new one on the first read (relatime). The archive
    # stores, and --atime-preserve=replace restores, the time from before
    # any read, a read ahead of the writer included.
    old = T0 - 1000
    files = [tree / "d00" / f"f{f:02}" for f in range(40)] + [tree / "middle"]
    files += [tree / f"d{d:02}" for d in range(12)] + [tree / "d03" / "deeper"]
    for threads in (True, False):
        for p in files:
            os.utime(p, (old, T0))
        rc, out, err = run(["-cf", "-", "--format=posix", "--atime-preserve=replace", "tree"],
                           tmp_path, threads)
        assert rc == 0, err
        (tmp_path / "a.tar").write_bytes(out)
        with tarfile.open(tmp_path / "a.tar") as tf:
            for p in files:
                member = tf.getmember(os.path.relpath(p, tmp_path))
                assert float(member.pax_headers["atime"]) == old, (threads, p)
        for p in files:
            assert os.stat(p).st_atime == old, (threads, p)


def test_remove_files(tmp_path):
    archives = []
    for threads in (True, False):
        work = tmp_path / ("w1" if threads else "w0")
        work.mkdir()
        make_tree(work / "tree", big=False, specials=False)
        rc, out, err = run(["-cf", "-", "--remove-files", "tree"], work, threads)
        assert rc == 0, err
        assert not (work / "tree").exists()
        archives.append((out, err))
    assert archives[0] == archives[1]


GROW_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* After the first read of a file named "grow", give it new contents of
   the same size and a new modification time, as an editor saving it
   would. */
static int done;

static void after_read(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 5) return;
  path[n] = 0;
  if (strcmp(path + n - 5, "/grow") != 0 || __atomic_exchange_n(&done, 1, __ATOMIC_SEQ_CST))
    return;
  int w = open(path, O_WRONLY);
  struct stat st;
  fstat(w, &st);
  char buf[4096];
  memset(buf, 'N', sizeof buf);
  for (off_t off = 0; off < st.st_size; off += sizeof buf)
    pwrite(w, buf, st.st_size - off < (off_t)sizeof buf ? st.st_size - off : (off_t)sizeof buf, off);
  struct timespec t[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  futimens(w, t);
  close(w);
}

ssize_t read(int fd, void *b, size_t n) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = dlsym(RTLD_NEXT, "read");
  ssize_t r = real(fd, b, n);
  if (r > 0) after_read(fd);
  return r;
}

ssize_t pread64(int fd, void *b, size_t n, off_t o) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  if (!real) real = dlsym(RTLD_NEXT, "pread64");
  ssize_t r = real(fd, b, n, o);
  if (r > 0) after_read(fd);
  return r;
}

ssize_t pread(int fd, void *b, size_t n, off_t o) { return pread64(fd, b, n, o); }
"""


@pytest.mark.skipif(os.environ.get("TAR_SANITIZED") == "1",
                    reason="the shim's read must come before the sanitizer's")
@pytest.mark.parametrize("threads", [True, False])
def test_file_rewritten_while_read(tmp_path, threads):
    # Whoever reads the file first sees the old contents and the file is
    # rewritten right after. The member then has either the new contents
    # under the new time, or the old time with a warning (the contents
    # changed while the writer read them); never old contents under the
    # new time without a warning, which a writer trusting a stale
    # read-ahead would store.
    cc = require_tool("cc")
    (tmp_path / "shim.c").write_text(GROW_SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", tmp_path / "shim.so",
                    tmp_path / "shim.c", "-ldl"], check=True)
    tree = make_tree(tmp_path / "tree", big=False)
    old = os.urandom(8000)
    (tree / "d07" / "grow").write_bytes(old)
    os.utime(tree / "d07" / "grow", (T0, T0))
    # The shim rewrites the file from inside the archiver, which a confined
    # create may not do.
    rc, out, err = run(["-cf", "-", "tree"], tmp_path, threads,
                       env={"LD_PRELOAD": os.fspath(tmp_path / "shim.so"), "TAR_CONFINE": "off"})
    (tmp_path / "a.tar").write_bytes(out)
    with tarfile.open(tmp_path / "a.tar") as tf:
        member = tf.getmember("tree/d07/grow")
        data = tf.extractfile(member).read()
    if "tree/d07/grow: file changed as we read it" in err:
        assert rc == 1, err
        assert member.mtime == T0
    else:
        assert rc == 0, err
        assert data == b"N" * len(old) and member.mtime == 1_700_000_000


def test_fatal_write_error_with_jobs_in_flight(tmp_path, tree):
    # The first write of the archive fails: the run ends at once with jobs
    # still queued and running, and must end as the run without workers
    # does.
    r = both_ways(["-cf", "/dev/full", "tree"], tmp_path)
    assert r[0] == 2
    assert r[2] == ("tar: /dev/full: Cannot write: No space left on device\n"
                    "tar: Error is not recoverable: exiting now\n")


def test_reader_of_the_archive_goes_away(tmp_path, tree):
    results = []
    for threads in (True, False):
        extra = {"TAR_NO_THREADS": "" if threads else "1"}
        tar_proc = subprocess.Popen(["tar", "-cf", "-", "tree"], executable=TAR, cwd=tmp_path,
                                    env=clean_env(extra), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        tar_proc.stdout.read(30000)
        tar_proc.stdout.close()
        err = tar_proc.stderr.read().decode()
        results.append((tar_proc.wait(timeout=120), err))
    assert results[0] == results[1]


def test_many_creates_at_once(tmp_path):
    # Several processes, each with its own workers, over trees of their own;
    # each archive is the one made without workers.
    count = 8
    for i in range(count):
        work = tmp_path / f"w{i}"
        work.mkdir()
        make_tree(work / "tree", big=False, specials=False)
    expected = [run(["-cf", "-", "tree"], tmp_path / f"w{i}", False) for i in range(count)]
    got = [None] * count

    def one(i):
        got[i] = run(["-cf", "-", "tree"], tmp_path / f"w{i}", True)

    for _ in range(2):
        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(count):
            assert got[i] == expected[i], i
