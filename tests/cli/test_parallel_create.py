"""Create with read-ahead workers against create without them.

Every run here is made twice, with workers allowed (TAR_NO_THREADS empty)
and forbidden (TAR_NO_THREADS=1), over the same tree in the same state:
the archive bytes, standard output, standard error and exit status must
be the same. A few tests look at what only a wrong read-ahead would do
(open a FIFO, store data older than its header, move access times).
"""
import io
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


def run(args, cwd, threads, env=None, user=None, stdin=None, open_files=None):
    extra = {"TAR_NO_THREADS": "" if threads else "1"}
    if env:
        extra.update(env)
    cmd = [os.fspath(TAR), *map(os.fspath, args)]
    if user:
        cmd = ["setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups", *cmd]
    # exec -a keeps the program name in the messages "tar".
    limit = f"ulimit -n {open_files}; " if open_files else ""
    cmd = ["bash", "-c", limit + 'exec -a tar "$0" "$@"', *cmd]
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
    ["--sort=inode"],
    ["--one-file-system", "--exclude-tag=f05", "--exclude-tag-under=f07"],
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


def listed(archive):
    """Member names of archive (bytes), as this program lists them (Python's
    tarfile misreads the times of incremental headers as a name prefix)."""
    r = subprocess.run([os.fspath(TAR), "-tf", "-"], input=archive, env=clean_env(),
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode().splitlines()


@pytest.mark.parametrize("options", [[], ["-v"], ["-G"], ["--format=posix",
                                     "--pax-option=globexthdr.name=g,exthdr.name=%d/PaxHeaders/%f"]],
                         ids=str)
def test_incremental_levels_identical(tmp_path, tree, options):
    # Level 0, then level 1 after changes, from the same snapshot each way.
    read_all(tree)
    snar, level0 = tmp_path / "s.snar", tmp_path / "level0.snar"

    def fresh():
        snar.unlink(missing_ok=True)

    args = ["-cf", "-", *options, "-g", snar, "tree"]
    r0 = both_ways(args, tmp_path, prepare=fresh)
    assert "tree/d05/f07" in listed(r0[1])
    fresh()
    run(args, tmp_path, False)
    level0.write_bytes(snar.read_bytes())

    for i in range(0, 40, 7):
        p = tree / "d02" / f"f{i:02}"
        p.write_bytes(b"changed %d\n" % i * 300)
        os.utime(p, (T0 + 1000, T0 + 1000))
    (tree / "d04" / "new").write_bytes(b"new file\n" * 2000)
    (tree / "d06" / "f01").unlink()
    os.rename(tree / "d07", tree / "d07-renamed")
    read_all(tree)
    r1 = both_ways(args, tmp_path, prepare=lambda: snar.write_bytes(level0.read_bytes()))
    names = listed(r1[1])
    assert "tree/d02/f07" in names and "tree/d04/new" in names and "tree/d02/f01" not in names


def make_wide_tree(root):
    """More directories than the scan reads ahead at once, nested four
    deep, one directory with more entries than a worker looks at, symbolic
    links to a directory and to nothing, all with fixed times."""
    blob = random.Random(5).randbytes(9000)
    for a in range(40):
        top = root / f"a{a:02}"
        for b in range(a % 4):
            (top / f"b{b}" / "c" / "d").mkdir(parents=True)
            (top / f"b{b}" / "c" / "d" / "leaf").write_bytes(blob[:a * 100 + b])
            (top / f"b{b}" / "file").write_bytes(blob[:b * 50])
        top.mkdir(parents=True, exist_ok=True)
        for f in range(6):
            (top / f"f{f}").write_bytes(blob[:(a * 7 + f * 131) % 9000])
    many = root / "many"
    many.mkdir()
    for f in range(2100):
        (many / f"e{f:04}").write_bytes(b"%d\n" % f)
    (many / "zz-sub").mkdir()
    (many / "zz-sub" / "inside").write_bytes(b"below the busy directory\n")
    os.symlink("../a05", root / "a03" / "to-dir")
    os.symlink("nowhere", root / "a07" / "dangling")
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), (T0, T0), follow_symlinks=False)
    os.utime(root, (T0, T0))
    return root


def snapshot_body(path):
    """The snapshot's directory records: everything after the time stamp
    of the run."""
    return path.read_bytes().split(b"\0", 2)[2]


@pytest.mark.parametrize("options", [
    [],
    ["-h"],
    ["--exclude=*/b1", "--exclude=e01*"],
    ["--one-file-system"],
    ["--no-recursion"],
    ["--exclude-tag-under=f3"],
    ["-v", "--format=posix", "--pax-option=globexthdr.name=g,exthdr.name=%d/PaxHeaders/%f"],
], ids=lambda o: " ".join(o) or "plain")
def test_incremental_scan_identical(tmp_path, options):
    # The scan of many directories, each level: archive, messages, exit
    # status and the snapshot's records the same with and without workers,
    # -C naming the tree's parent.
    tree = make_wide_tree(tmp_path / "wide")
    read_all(tree)
    work = tmp_path / "elsewhere"
    work.mkdir()
    snar, level0 = tmp_path / "s.snar", tmp_path / "level0.snar"
    args = ["-cf", "-", *options, "-g", snar, "-C", tmp_path, "wide"]

    def both_levels(prepare):
        results, snapshots = [], []
        for threads in (True, False):
            prepare()
            results.append(run(args, work, threads))
            snapshots.append(snapshot_body(snar))
        assert results[0] == results[1], results[0][2]
        assert snapshots[0] == snapshots[1]
        return results[1]

    r0 = both_levels(lambda: snar.unlink(missing_ok=True))
    names = listed(r0[1])
    if "--no-recursion" not in options and "--exclude-tag-under=f3" not in options:
        assert "wide/many/zz-sub/inside" in names and "wide/a39/b2/c/d/leaf" in names
    level0.write_bytes(snar.read_bytes())

    # Files changed in some directories (their status after the snapshot's
    # time, their times before their access times, which therefore stay),
    # one gone, one directory renamed, one removed, one new.
    for p in [tree / "a02" / "f1", tree / "a13" / "b0" / "c" / "d" / "leaf",
              tree / "many" / "e2077", tree / "many" / "zz-sub" / "inside"]:
        p.write_bytes(b"changed\n")
        os.utime(p, (T0 + 1000, T0 + 1000))
    (tree / "a09" / "f4").unlink()
    os.rename(tree / "a21", tree / "a21-moved")
    (tree / "a30" / "b1" / "c" / "d" / "leaf").unlink()
    (tree / "a30" / "b1" / "c" / "d").rmdir()
    (tree / "a31" / "new").mkdir()
    (tree / "a31" / "new" / "file").write_bytes(b"new\n")
    read_all(tree)
    r1 = both_levels(lambda: snar.write_bytes(level0.read_bytes()))
    names = listed(r1[1])
    if "--no-recursion" not in options and "--exclude-tag-under=f3" not in options:
        assert "wide/many/e2077" in names and "wide/a31/new/file" in names
        assert "wide/a09/f3" not in names


def test_incremental_scan_across_directory_changes(tmp_path):
    # -G with a -C before each name: the scan of each tree starts from its
    # own working directory, with and without workers.
    for side in ("one", "two"):
        make_wide_tree(tmp_path / side / "wide")
        read_all(tmp_path / side)
    r = both_ways(["-cf", "-", "-G", "-C", "one", "wide", "-C", "../two", "wide"], tmp_path)
    names = listed(r[1])
    assert names.count("wide/many/zz-sub/inside") == 2, names[:5]


def test_incremental_scan_unreadable_directories(tmp_path, ordinary_user):
    # Directories the scan cannot open or cannot list are reported alike.
    tree = make_wide_tree(tmp_path / "wide")
    os.chmod(tmp_path, 0o755)
    for dirpath, dirnames, filenames in os.walk(tree):
        for n in [dirpath] + [os.path.join(dirpath, x) for x in dirnames + filenames]:
            os.lchown(n, *ordinary_user)
    os.chmod(tree / "a11", 0)
    os.chmod(tree / "a14" / "b1", 0o300)  # entries can be opened, not listed
    os.chmod(tree / "a22" / "b0" / "c", 0o600)  # listed, entries not looked at
    read_all(tree)
    results = [run(["-cf", "-", "-g", "/dev/null", "wide"], tmp_path, threads, user=ordinary_user)
               for threads in (True, False)]
    assert results[0] == results[1], results[0][2]
    assert results[0][0] == 2, results[0][2]
    assert "wide/a11: Cannot savedir: Permission denied" in results[0][2]
    assert "wide/a11: Cannot open: Permission denied" in results[0][2]


def test_deep_tree_beyond_the_descriptors_kept_open(tmp_path):
    # Directories nested deeper than the walk keeps descriptors for are
    # reached by their full names; the jobs handed out for their first
    # files while they were still open must not outlive that.
    root = tmp_path / "tree"
    d = root
    for level in range(40):
        d = d / f"level{level:02}"
        d.mkdir(parents=True)
        for f in range(6):
            (d / f"f{f}").write_bytes(bytes([level]) * (f * 700))
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), (T0, T0))
    r = both_ways(["-cf", "-", "tree"], tmp_path, open_files=64)
    assert r[0] == 0, r[2]
    with tarfile.open(fileobj=io.BytesIO(r[1])) as tf:
        assert len(tf.getnames()) == 1 + 40 * 7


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


# New contents of the same size and a new modification time, as an editor
# saving the file would: two calls (the writes set the time to now).
CHANGE_C = r"""
/* A directory gets a new entry; a file new contents and a new time. */
static void change(const char *path) {
  int dir = open(path, O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    close(openat(dir, "added", O_WRONLY | O_CREAT, 0644));
    close(dir);
    return;
  }
  int w = open(path, O_WRONLY);
  off_t size = lseek(w, 0, SEEK_END);
  char buf[4096];
  memset(buf, 'N', sizeof buf);
  for (off_t off = 0; off < size; off += sizeof buf)
    pwrite(w, buf, size - off < (off_t)sizeof buf ? size - off : (off_t)sizeof buf, off);
  struct timespec t[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  futimens(w, t);
  close(w);
}
"""

GROW_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
""" + CHANGE_C + r"""
/* After the first read of a file named "grow", give it new contents of
   the same size and a new modification time, as an editor saving it
   would. The rewrite takes two calls (the writes set the time to now, the
   second call sets the new time); no status call of the program sees the
   state between them: each waits while a rewrite is under way. */
static int done;
static pthread_mutex_t rewriting = PTHREAD_MUTEX_INITIALIZER;

static void after_read(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 5) return;
  path[n] = 0;
  if (strcmp(path + n - 5, "/grow") != 0 || __atomic_exchange_n(&done, 1, __ATOMIC_SEQ_CST))
    return;
  pthread_mutex_lock(&rewriting);
  change(path);
  pthread_mutex_unlock(&rewriting);
}

#define AFTER_ANY_REWRITE(type, name, params, args)          \
  int name params {                                          \
    static type real;                                        \
    if (!real) real = (type)dlsym(RTLD_NEXT, #name);         \
    pthread_mutex_lock(&rewriting);                          \
    pthread_mutex_unlock(&rewriting);                        \
    return real args;                                        \
  }
typedef int (*fstat_fn)(int, struct stat64 *);
typedef int (*fstatat_fn)(int, const char *, struct stat64 *, int);
typedef int (*stat_fn)(const char *, struct stat64 *);
AFTER_ANY_REWRITE(fstat_fn, fstat64, (int fd, struct stat64 *st), (fd, st))
AFTER_ANY_REWRITE(fstatat_fn, fstatat64, (int d, const char *p, struct stat64 *st, int f),
                  (d, p, st, f))
AFTER_ANY_REWRITE(stat_fn, stat64, (const char *p, struct stat64 *st), (p, st))
AFTER_ANY_REWRITE(stat_fn, lstat64, (const char *p, struct stat64 *st), (p, st))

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


# Puts the workers first. The walk's status of the name in WAIT_AT (a
# symbolic link, which gets no job, sorted before the files) waits until a
# worker has taken its own status of the descriptor of every file named in
# WORKER_FIRST (comma-separated), which it does after reading the file, or
# after deciding not to (without workers nothing waits). A walk that looks
# at one of those files before a worker did, or workers that never come to
# them all, are reported on standard error, which fails the test. A file
# named in CHANGE is given new contents and a new time right after that
# status of the worker, before the walk's.
WORKER_FIRST_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t seen_changed = PTHREAD_COND_INITIALIZER;
static char seen[4096];  /* ",name," for each name a worker has looked at */

static const char *base(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static int listed(const char *var, const char *name) {
  const char *list = getenv(var);
  if (!list) return 0;
  size_t n = strlen(name);
  for (const char *p = list; (p = strstr(p, name)); p++)
    if ((p == list || p[-1] == ',') && (p[n] == ',' || p[n] == 0)) return 1;
  return 0;
}

static int on_main_thread(void) { return syscall(SYS_gettid) == getpid(); }

static int all_seen(void) {
  const char *list = getenv("WORKER_FIRST");
  char mark[PATH_MAX + 2];
  for (const char *p = list; p && *p;) {
    size_t n = strcspn(p, ",");
    snprintf(mark, sizeof mark, ",%.*s,", (int)n, p);
    if (!strstr(seen, mark)) return 0;
    p += n + (p[n] == ',');
  }
  return 1;
}

static void complain(const char *what, const char *name) {
  char line[PATH_MAX + 100];
  int n = snprintf(line, sizeof line, "shim: %s %s\n", what, name);
  write(2, line, n);
}
""" + CHANGE_C + r"""
typedef int (*fstat_fn)(int, struct stat64 *);
typedef int (*fstatat_fn)(int, const char *, struct stat64 *, int);

int fstat64(int fd, struct stat64 *st) {
  static fstat_fn real;
  if (!real) real = (fstat_fn)dlsym(RTLD_NEXT, "fstat64");
  int r = real(fd, st);
  char link[64], path[PATH_MAX], mark[PATH_MAX + 2];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (r != 0 || on_main_thread() || n < 0) return r;
  path[n] = 0;
  const char *name = base(path);
  if (!listed("WORKER_FIRST", name)) return r;
  snprintf(mark, sizeof mark, ",%s,", name);
  pthread_mutex_lock(&lock);
  if (!strstr(seen, mark)) {
    if (listed("CHANGE", name)) change(path);
    if (strlen(seen) + strlen(mark) < sizeof seen) strcat(seen, mark);
    pthread_cond_broadcast(&seen_changed);
  }
  pthread_mutex_unlock(&lock);
  return r;
}

int fstatat64(int d, const char *p, struct stat64 *st, int f) {
  static fstatat_fn real;
  if (!real) real = (fstatat_fn)dlsym(RTLD_NEXT, "fstatat64");
  const char *no_threads = getenv("TAR_NO_THREADS");
  const char *wait_at = getenv("WAIT_AT");
  if (on_main_thread() && !(no_threads && *no_threads)) {
    char mark[PATH_MAX + 2];
    snprintf(mark, sizeof mark, ",%s,", base(p));
    pthread_mutex_lock(&lock);
    if (wait_at && strcmp(base(p), wait_at) == 0) {
      /* Only a lost order waits that long. */
      struct timespec limit;
      clock_gettime(CLOCK_REALTIME, &limit);
      limit.tv_sec += 30;
      while (!all_seen() && pthread_cond_timedwait(&seen_changed, &lock, &limit) == 0) {
      }
      if (!all_seen()) complain("no worker looked at all of", getenv("WORKER_FIRST"));
    } else if (listed("WORKER_FIRST", base(p)) && !strstr(seen, mark)) {
      complain("the walk looked before any worker at", base(p));
    }
    pthread_mutex_unlock(&lock);
  }
  return real(d, p, st, f);
}

/* With EVERY_FILE_RECENT set, the coarse clock reads 0: every file then
   looks changed after it, as a file changed in the very moment a worker
   reads it does. */
typedef int (*clock_fn)(clockid_t, struct timespec *);

int clock_gettime(clockid_t id, struct timespec *ts) {
  static clock_fn real;
  if (!real) real = (clock_fn)dlsym(RTLD_NEXT, "clock_gettime");
  if (id == CLOCK_REALTIME_COARSE && getenv("EVERY_FILE_RECENT")) {
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
    return 0;
  }
  return real(id, ts);
}
"""


def worker_first_shim(tmp_path):
    cc = require_tool("cc")
    (tmp_path / "shim.c").write_text(WORKER_FIRST_SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", tmp_path / "shim.so",
                    tmp_path / "shim.c", "-ldl", "-lpthread"], check=True)
    return os.fspath(tmp_path / "shim.so")


def changed_after_the_worker(tmp_path, tree, where, name, recent):
    """Create tree with workers; the file or directory where/name changes
    right after a worker looked at it, which the walk waits for at a link
    sorted first in where. recent: everything looks changed in the moment
    the worker looked."""
    os.symlink(name, where / "0-wait")
    # The shim changes the file from inside the archiver, which a confined
    # create may not do.
    env = {"LD_PRELOAD": worker_first_shim(tmp_path), "WAIT_AT": "0-wait", "WORKER_FIRST": name,
           "CHANGE": name, "TAR_CONFINE": "off"}
    if recent:
        env["EVERY_FILE_RECENT"] = "1"
    return run(["--sort=name", "-cf", "-", tree.name], tree.parent, True, env=env)


@pytest.mark.skipif(os.environ.get("TAR_SANITIZED") == "1",
                    reason="the shim's status calls must come before the sanitizer's")
@pytest.mark.parametrize("recent", [False, True], ids=["settled", "changed-lately"])
def test_file_changed_between_the_workers_read_and_the_walks_status(tmp_path, recent):
    # The worker read the file whole and found it unchanged; then it
    # changes before the walk reaches it. The member must be one state of
    # the file, data and status together: what the worker read with the
    # status it read it under, or the new contents with the new time;
    # never the stale data under the new status, nor the new data under
    # the old one. "changed-lately": the file looks changed in the moment
    # the worker read it, so its status after that read is no status from
    # before it.
    tree = make_tree(tmp_path / "tree", big=False)
    old = os.urandom(8000)
    (tree / "d07" / "grow").write_bytes(old)
    os.utime(tree / "d07" / "grow", (T0, T0))
    rc, out, err = changed_after_the_worker(tmp_path, tree, tree / "d07", "grow", recent)
    assert rc == 0 and err == "tar: tree/sock: socket ignored\n", err
    with tarfile.open(fileobj=io.BytesIO(out)) as tf:
        member = tf.getmember("tree/d07/grow")
        data = tf.extractfile(member).read()
    assert (data, member.mtime) in ((old, T0), (b"N" * len(old), 1_700_000_000))


@pytest.mark.skipif(os.environ.get("TAR_SANITIZED") == "1",
                    reason="the shim's status calls must come before the sanitizer's")
@pytest.mark.parametrize("recent", [False, True], ids=["settled", "changed-lately"])
def test_directory_changed_between_the_workers_listing_and_the_walk(tmp_path, recent):
    # A worker lists a directory ahead of the walk; then an entry is added
    # before the walk gets there. The walk must store one state of the
    # directory: the listing without the new entry and a warning that the
    # directory changed, or the new entry and no warning; never the old
    # listing under the new status without a warning.
    tree = make_tree(tmp_path / "tree", big=False)
    rc, out, err = changed_after_the_worker(tmp_path, tree, tree, "d07", recent)
    with tarfile.open(fileobj=io.BytesIO(out)) as tf:
        names = tf.getnames()
    assert "tree/d07/f00" in names
    changed = "tar: tree/d07: file changed as we read it\n"
    if "tree/d07/added" in names:
        assert rc == 0 and err == "tar: tree/sock: socket ignored\n", err
    else:
        assert rc == 1 and err == changed + "tar: tree/sock: socket ignored\n", err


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


@pytest.mark.skipif(os.environ.get("TAR_SANITIZED") == "1",
                    reason="the shim's status calls must come before the sanitizer's")
def test_small_sparse_files_stay_sparse(tmp_path):
    # Files of up to a megabyte are read whole by the workers, except
    # sparse-looking ones under -S: the writer must still find their holes.
    # The workers come first to each of them: the walk waits for them at a
    # link sorted before the files.
    root = tmp_path / "tree"
    root.mkdir()
    layouts = {"head": [(0, 4096)], "tail": [((1 << 20) - 4096, 4096)],
               "middle": [(300_000, 10_000)], "holes-only": [], "two": [(0, 512), (700_000, 512)]}
    for name, regions in layouts.items():
        with open(root / name, "wb") as f:
            for offset, size in regions:
                f.seek(offset)
                f.write(os.urandom(size))
            f.truncate(1 << 20)
        os.utime(root / name, (T0, T0))
    os.symlink("head", root / "0-wait")
    r = both_ways(["--sort=name", "-cSf", "-", "tree"], tmp_path,
                  env={"LD_PRELOAD": worker_first_shim(tmp_path), "WAIT_AT": "0-wait",
                       "WORKER_FIRST": ",".join(layouts)})
    assert r[0] == 0, r[2]
    with tarfile.open(fileobj=io.BytesIO(r[1])) as tf:
        for name in layouts:
            member = tf.getmember(f"tree/{name}")
            assert member.issparse(), name
            assert tf.extractfile(member).read() == (root / name).read_bytes(), name
