"""Extraction with worker threads gives what one thread gives.

Each case extracts the same archive over the same starting tree twice, once
with the workers allowed (TAR_NO_THREADS empty) and once without, and
compares everything that can be seen: the tree (types, contents, modes,
owners, times, link counts and targets), standard output and standard
error apart, the two through one pipe, and the exit status. The cases are
the ones where the workers must wait for each other or for the main
thread: repeated names, a file and a directory of one name, hard links to
files still being written, names reached through symbolic links, directory
metadata that must wait for the files inside, the overwrite policies,
failures in the middle of the archive and an archive cut short.
"""
import io
import os
import random
import shutil
import stat
import subprocess
import tarfile
import tempfile
from pathlib import Path

import pytest

from conftest import (IN_CI, TAR, become, clean_env, open_fifo_writer, read_output_until,
                      require_tool, unused_uid)
from test_faults import mounted_tmpfs, small_fs  # noqa: F401 (a fixture)

IS_ROOT = os.geteuid() == 0
T0 = 1_000_000_000
# Times at or after this were set by the system, not taken from an
# archive: they differ from run to run.
SYSTEM_TIMES = (T0 + 10**7) * 10**9


def run(args, cwd, threads, combined=False, preexec_fn=None, env=None):
    env = clean_env({"TAR_NO_THREADS": "" if threads else "1", **(env or {})})
    return subprocess.run(["tar", *map(str, args)], executable=TAR, cwd=cwd, env=env,
                          stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT if combined else subprocess.PIPE,
                          preexec_fn=preexec_fn, timeout=300)


def snapshot(root):
    """Everything a user can see of the tree under root (not root itself)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                     st.st_nlink]
            if stat.S_ISLNK(st.st_mode):
                entry.append(os.readlink(p))
            else:
                entry.append(st.st_mtime_ns if st.st_mtime_ns < SYSTEM_TIMES else "now")
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    entry.append(f.read())
            out[os.path.relpath(p, root)] = entry
    return out


def member(name, data=None, **attrs):
    return (name, data, attrs)


def build(path, members):
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tf:
        for name, data, attrs in members:
            attrs = dict(attrs)
            info = tarfile.TarInfo(name)
            info.mtime = attrs.pop("mtime", T0)
            info.mode = attrs.pop("mode", 0o644 if data is not None else 0o755)
            for k, v in attrs.items():
                setattr(info, k, v)
            if data is not None:
                data = data.encode() if isinstance(data, str) else data
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
            else:
                tf.addfile(info)
    return path


def many(prefix, count, dirs=4, seed=0):
    """count small files in dirs directories (the directories first)."""
    out = [member(f"{prefix}d{d}", type=tarfile.DIRTYPE, mtime=T0 + d) for d in range(dirs)]
    for i in range(count):
        body = (f"{prefix}{i} " * (i % 97 + seed)).encode()
        out.append(member(f"{prefix}d{i % dirs}/f{i}", body, mtime=T0 + i, mode=0o600 | (i % 8)))
    return out


def compare(tmp_path, members, args=(), before=None, user=None, cut=None, env=None):
    """Extract members (an archive built from them, cut after cut bytes)
    with and without workers over the tree before() makes; assert that
    everything matches and return the run with workers."""
    data = build(tmp_path / "a.tar", members).read_bytes()[:cut]
    results = {}
    for threads in (True, False):
        for combined in (False, True):
            # An ordinary user reaches nothing under the test's own directory.
            top = Path(tempfile.mkdtemp(dir="/tmp" if user else tmp_path))
            os.chmod(top, 0o755)
            archive = top / "a.tar"
            archive.write_bytes(data)
            out = top / "out"
            out.mkdir()
            if before:
                before(out)
            if user:
                for p in [top, *top.rglob("*")]:
                    os.lchown(p, user, user)
            r = run(["-xf", archive, *args], out, threads, combined,
                    preexec_fn=become(user) if user else None, env=env)
            results[threads, combined] = (r.returncode, r.stdout, r.stderr, snapshot(out))
            shutil.rmtree(top)
    for combined in (False, True):
        assert results[True, combined] == results[False, combined], combined
    return results[True, False]


def need_root():
    if not IS_ROOT:
        if IN_CI:
            pytest.fail("needs root (changes user, mounts a tmpfs)")
        pytest.skip("needs root (changes user, mounts a tmpfs)")


def test_many_small_files(tmp_path):
    rc, out, err, tree = compare(tmp_path, many("", 600, dirs=12))
    assert rc == 0 and err == b""
    assert len([k for k in tree if "/f" in k]) == 600
    assert tree["d3/f3"][-1] == b"3 " * 3
    assert tree["d3/f3"][1] == 0o603


def test_repeated_names_later_wins(tmp_path):
    members = many("", 50, dirs=2)
    for round in range(3):
        members.append(member("d0/same", f"round {round}\n" * (round + 1), mtime=T0 + round))
        members += many("", 20, dirs=2, seed=round + 1)[2:]
    rc, out, err, tree = compare(tmp_path, members)
    assert rc == 0, err
    assert tree["d0/same"][-1] == b"round 2\n" * 3


@pytest.mark.parametrize("members,status", [
    # A file, then a directory of its name with a file inside.
    ([member("x", "file\n"), member("x", type=tarfile.DIRTYPE), member("x/y", "in\n")], 0),
    # A file, then a file below its name: the file is in the way.
    ([member("x", "file\n"), member("x/y", "in\n"), member("z", "z\n")], 2),
    # A directory with files, then a file of its name: it is not empty.
    ([member("d", type=tarfile.DIRTYPE), member("d/a", "a\n"), member("d/b", "b\n"),
      member("d", "now a file\n"), member("e", "e\n")], 2),
    # An empty directory, then a file of its name: it goes.
    ([member("d", type=tarfile.DIRTYPE), member("f", "f\n"), member("d", "now a file\n")], 0),
], ids=["file-then-dir", "file-then-below", "dir-then-file", "empty-dir-then-file"])
def test_file_and_directory_of_one_name(tmp_path, members, status):
    rc, out, err, tree = compare(tmp_path, many("p", 40) + members + many("q", 40))
    assert rc == status, err


@pytest.mark.parametrize("members,args", [
    # The directory's metadata falls due at the file of its name, which
    # then removes it.
    ([member("d/", type=tarfile.DIRTYPE, uid=4321), member("d", "file\n")], ["-U"]),
    ([member("d/", type=tarfile.DIRTYPE, uid=4321), member("d", "file\n")],
     ["--recursive-unlink"]),
    # A symbolic link of the name of a directory below the last one.
    ([member("d/", type=tarfile.DIRTYPE), member("d/f/", type=tarfile.DIRTYPE, uid=4321),
      member("d/f", type=tarfile.SYMTYPE, linkname="elsewhere")], []),
    ([member("d/", type=tarfile.DIRTYPE), member("d/f/", type=tarfile.DIRTYPE, uid=4321),
      member("d/f", type=tarfile.SYMTYPE, linkname="elsewhere")], ["--recursive-unlink"]),
    # The same directory by another spelling, then a directory inside it.
    ([member("./d/", type=tarfile.DIRTYPE), member("d/e", type=tarfile.DIRTYPE)], []),
], ids=["U", "recursive-unlink", "symlink", "symlink-recursive-unlink", "spelt-otherwise"])
def test_directory_replaced_after_its_metadata_fell_due(tmp_path, members, args):
    rc, out, err, tree = compare(tmp_path, many("p", 30, dirs=2) + members, ["-p", *args])
    assert rc == 0 and err == b"", err


# Holds a worker's opening of a file named "slow" until the main thread
# either waits for a job (a condition variable) or removes something:
# whichever comes first shows whether the main thread waited for that
# file before touching what is above it.
HOLD_SLOW_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t moved = PTHREAD_COND_INITIALIZER;
static int main_moved;

static int on_main_thread(void) { return syscall(SYS_gettid) == getpid(); }

static void main_thread_moves(void) {
  if (!on_main_thread()) return;
  pthread_mutex_lock(&lock);
  main_moved = 1;
  pthread_cond_broadcast(&moved);
  pthread_mutex_unlock(&lock);
}

typedef int (*cond_wait_fn)(pthread_cond_t *, pthread_mutex_t *);
int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) {
  static cond_wait_fn real;
  if (!real) real = (cond_wait_fn)dlvsym(RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2");
  main_thread_moves();
  return real(c, m);
}

typedef int (*unlinkat_fn)(int, const char *, int);
int unlinkat(int d, const char *p, int f) {
  static unlinkat_fn real;
  if (!real) real = (unlinkat_fn)dlsym(RTLD_NEXT, "unlinkat");
  main_thread_moves();
  return real(d, p, f);
}

typedef int (*openat_fn)(int, const char *, int, ...);
int openat64(int d, const char *p, int f, ...) {
  static openat_fn real;
  if (!real) real = (openat_fn)dlsym(RTLD_NEXT, "openat64");
  va_list ap;
  va_start(ap, f);
  int mode = va_arg(ap, int);
  va_end(ap);
  if (!on_main_thread() && strcmp(p, "slow") == 0) {
    struct timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 60;
    pthread_mutex_lock(&lock);
    while (!main_moved && pthread_cond_timedwait(&moved, &lock, &limit) == 0) {
    }
    pthread_mutex_unlock(&lock);
  }
  return real(d, p, f, mode);
}
"""


@pytest.mark.skipif(os.environ.get("TAR_SANITIZED") == "1",
                    reason="the shim's calls must come before the sanitizer's")
@pytest.mark.parametrize("args", [["--recursive-unlink"], ["--recursive-unlink", "-v"]])
def test_member_named_like_a_parent_of_a_file_in_flight_waits(tmp_path, args):
    # A directory member whose name is above a file a worker is still
    # writing: under --recursive-unlink it empties the directory, which
    # must come after the file is written, as on one thread (which leaves
    # the directory empty), not before (the file, redone, would stay).
    cc = require_tool("cc")
    (tmp_path / "shim.c").write_text(HOLD_SLOW_SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", tmp_path / "shim.so",
                    tmp_path / "shim.c", "-ldl", "-lpthread"], check=True, timeout=60)
    members = [member("a/slow", "written by a worker\n"), member("a/", type=tarfile.DIRTYPE)]
    env = {"LD_PRELOAD": os.fspath(tmp_path / "shim.so")}
    rc, out, err, tree = compare(tmp_path, members, args, before=lambda out: (out / "a").mkdir(),
                                 env=env)
    assert rc == 0, err
    assert "a/slow" not in tree


def test_hard_links_to_files_being_written(tmp_path):
    members = many("", 100, dirs=3)
    for i in range(20):
        members.append(member(f"d{i % 3}/t{i}", f"target {i}\n" * 50))
        members.append(member(f"d{(i + 1) % 3}/l{i}", type=tarfile.LNKTYPE,
                              linkname=f"d{i % 3}/t{i}"))
    rc, out, err, tree = compare(tmp_path, members)
    assert rc == 0, err
    assert tree["d1/l0"][4] == 2 and tree["d1/l0"][-1] == b"target 0\n" * 50


def test_names_through_symbolic_links(tmp_path):
    # dir/f and link/f are one file: the later member must win, even when
    # the earlier one has far more to write.
    members = [member("dir", type=tarfile.DIRTYPE),
               member("link", type=tarfile.SYMTYPE, linkname="dir")]
    for i in range(60):
        members.append(member(f"dir/f{i}", os.urandom(200000)))
        members.append(member(f"link/f{i}", f"by link {i}\n"))
    rc, out, err, tree = compare(tmp_path, members)
    assert rc == 0, err
    assert all(tree[f"dir/f{i}"][-1] == b"by link %d\n" % i for i in range(60))


def test_directory_metadata_waits_for_its_files(tmp_path):
    # Read-only directories, their times and modes set only once they are
    # filled; an ordinary user needs them writable until then.
    need_root()
    members = []
    for d in range(6):
        members.append(member(f"ro{d}", type=tarfile.DIRTYPE, mode=0o555, mtime=T0 + d))
        members += [member(f"ro{d}/f{i}", "x" * i, mtime=T0 + i) for i in range(40)]
        members.append(member(f"ro{d}/sub", type=tarfile.DIRTYPE, mode=0o500))
        members.append(member(f"ro{d}/sub/g", "g\n"))
    uid = unused_uid()
    for args in ([], ["-p"], ["--delay-directory-restore"]):
        rc, out, err, tree = compare(tmp_path, members, args, user=uid)
        assert rc == 0, (args, err)
        assert tree["ro3"][1] == 0o555 and tree["ro3"][5] == (T0 + 3) * 10**9


def test_directory_metadata_waits_for_files_done_again(tmp_path):
    # Each directory's metadata falls due at the next directory, while its
    # files may still be in flight; the first file of each meets a link in
    # its way, so its job fails and is done again on the main thread when
    # it retires, after which the directory's time must still be the
    # archived one.
    members = []
    for d in range(60):
        members.append(member(f"d{d:02}", type=tarfile.DIRTYPE, mtime=T0 + d))
        members += [member(f"d{d:02}/f{i}", f"{d} {i}\n" * 50, mtime=T0 + i) for i in range(6)]
    members.append(member("last", "end\n"))

    def links_in_the_way(out):
        for d in range(60):
            (out / f"d{d:02}").mkdir()
            os.symlink("elsewhere", out / f"d{d:02}" / "f0")

    rc, out, err, tree = compare(tmp_path, members, before=links_in_the_way)
    assert rc == 0 and err == b"", err
    for d in range(60):
        assert tree[f"d{d:02}"][5] == (T0 + d) * 10**9, d
        assert tree[f"d{d:02}/f0"][0] == stat.S_IFREG, d


def existing_tree(out):
    """What stands before the extraction: older and newer files, a link
    and a directory where the archive has files, a file where it has a
    directory."""
    for d in range(4):
        (out / f"d{d}").mkdir()
    for i in range(0, 200, 3):
        p = out / f"d{i % 4}" / f"f{i}"
        p.write_text(f"old {i}\n")
        os.utime(p, ns=((T0 + i + (-50 if i % 2 else 50)) * 10**9,) * 2)
    os.symlink("../elsewhere", out / "d1" / "f1")
    (out / "d2" / "f2").mkdir()
    (out / "d3" / "f7").mkdir()
    (out / "d3" / "f7" / "inside").write_text("keep\n")
    (out / "later").write_text("a file where a directory comes\n")
    for d in range(4):
        os.utime(out / f"d{d}", ns=(T0 * 10**9,) * 2)


@pytest.mark.parametrize("policy", [[], ["--overwrite"], ["-k"], ["--skip-old-files"],
                                    ["--keep-newer-files"], ["-U"], ["--overwrite-dir"],
                                    ["--no-overwrite-dir"], ["-v"], ["-k", "-vv"],
                                    ["--keep-newer-files", "-v"], ["-U", "-v"]])
def test_overwrite_policies_over_an_existing_tree(tmp_path, policy):
    members = many("", 200) + [member("later", type=tarfile.DIRTYPE), member("later/x", "x\n")]
    compare(tmp_path, members, policy, before=existing_tree)


@pytest.mark.parametrize("args", [[], ["-v"], ["-vv"]])
def test_unwritable_parent_in_the_middle(tmp_path, args):
    # An ordinary user, and a directory of the tree it may not write to:
    # the files meant for it fail between the others.
    need_root()

    def before(out):
        (out / "locked").mkdir()
        (out / "locked" / "old").write_text("old\n")
        os.chmod(out / "locked", 0o555)

    members = (many("a", 100) + [member(f"locked/f{i}", f"{i}\n") for i in range(10)]
               + many("b", 100))
    rc, out, err, tree = compare(tmp_path, members, args, before=before, user=unused_uid())
    assert rc == 2
    assert err.count(b"Cannot open: Permission denied") == 10, err
    assert tree["bd3/f99"][-1] == b"b99 " * 2


def test_full_disk(tmp_path, small_fs):
    # All in one directory, so that the files take the space in archive
    # order (see the architecture notes on files of several directories).
    members = [member(f"f{i:03}", os.urandom(20000 + i)) for i in range(80)]
    archive = build(tmp_path / "a.tar", members)
    seen = {}
    for threads in (True, False):
        for combined in (False, True):
            for p in small_fs.iterdir():
                p.unlink()
            r = run(["-xf", archive], small_fs, threads, combined)
            seen[threads, combined] = (r.returncode, r.stdout, r.stderr, snapshot(small_fs))
    assert seen[True, False] == seen[False, False]
    assert seen[True, True] == seen[False, True]
    rc, out, err, tree = seen[True, False]
    assert rc == 2 and b"No space left on device" in err, err


@pytest.mark.parametrize("where,args", [(0.3, []), (0.9, []), (1.0, []), (0.5, ["-v"])])
def test_archive_cut_short(tmp_path, where, args):
    # Cut inside the data of a member, or (1.0) after the last data block.
    members = many("", 300, dirs=5) + [member(f"d{i % 5}/big{i}", os.urandom(5000 + i))
                                       for i in range(20)] + many("z", 10)
    with tarfile.open(build(tmp_path / "whole.tar", members)) as tf:
        infos = [i for i in tf.getmembers() if i.size > 3000]
    info = infos[min(int(len(infos) * where), len(infos) - 1)]
    cut = info.offset_data + (info.size // 2 if where < 1 else info.size)
    rc, out, err, tree = compare(tmp_path, members, args, cut=cut)
    if where < 1:
        assert rc == 2 and b"Unexpected EOF in archive" in err, err
        # What the whole blocks before the cut held of it.
        with tarfile.open(tmp_path / "whole.tar") as tf:
            whole = tf.extractfile(info.name).read()
        assert tree[info.name][-1] == whole[:(info.size // 2) // 512 * 512]


@pytest.mark.parametrize("args", [["--strip-components=1"],
                                  ["--transform=s,/f[0-9]*$,/same,"],
                                  ["--transform=s,^d[0-9],one,"]])
def test_renamed_members_meet(tmp_path, args):
    members = [member("top", type=tarfile.DIRTYPE)]
    members += [(f"top/{n}", d, a) for n, d, a in many("", 120, dirs=3)]
    members += many("", 120, dirs=3, seed=5)
    compare(tmp_path, members, args)


def test_many_extractions_at_once(tmp_path):
    """Several runs side by side, each with many files, as a stress for the
    thread sanitizer build too."""
    archives = []
    for k in range(4):
        archives.append(build(tmp_path / f"a{k}.tar", many(f"k{k}", 1500, dirs=15, seed=k)))
    procs = []
    for k, a in enumerate(archives):
        out = tmp_path / f"out{k}"
        out.mkdir()
        procs.append((out, a, subprocess.Popen(
            ["tar", "-xf", str(a)], executable=TAR, cwd=out,
            env=clean_env({"TAR_NO_THREADS": ""}), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)))
    for out, a, p in procs:
        stdout, stderr = p.communicate(timeout=300)
        assert p.returncode == 0 and stdout == b"" and stderr == b"", stderr
        with tarfile.open(a) as tf:
            for info in tf:
                path = out / info.name
                if info.isfile():
                    assert path.read_bytes() == tf.extractfile(info).read(), info.name
                    assert path.stat().st_mtime == info.mtime, info.name


def test_verbose_lines_reach_a_pipe_while_input_stalls(tmp_path):
    # Files still being written hold the listing back; a read that waits
    # lets it go, as on one thread.
    import time
    members = many("", 30, dirs=3)
    archive = build(tmp_path / "a.tar", members + [member("last", "z\n")]).read_bytes()
    with tarfile.open(tmp_path / "a.tar") as tf:
        cut = tf.getmember("last").offset
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "out").mkdir()
    proc = subprocess.Popen(["tar", "-b", "1", "-xvf", str(fifo), "-C", "out"], executable=TAR,
                            cwd=tmp_path, env=clean_env({"TAR_NO_THREADS": ""}),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        fd = open_fifo_writer(fifo, proc)
        os.write(fd, archive[:cut])
        start = time.monotonic()
        seen = read_output_until(proc, lambda seen: seen.count(b"\n") >= len(members))
        assert seen.count(b"\n") == len(members), seen
        assert time.monotonic() - start < 1
        os.write(fd, archive[cut:])
        os.close(fd)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=60)
    assert proc.returncode == 0 and err == b"", err
    assert [n.rstrip("/") for n in (seen + out).decode().splitlines()] == \
        [m[0] for m in members] + ["last"]


def test_change_directory_with_files_of_directories_in_turn(tmp_path):
    # Each file's directory was finished by the member before it and is
    # opened again for it: that must happen beneath -C, not beside it.
    members = [member(f"d{d}", type=tarfile.DIRTYPE, mtime=T0 + d) for d in range(3)]
    members += [member(f"d{i % 3}/f{i}", f"{i}\n") for i in range(60)]
    rc, out, err, tree = compare(tmp_path, members, ["-C", "sub"],
                                 before=lambda out: (out / "sub").mkdir())
    assert (rc, err) == (0, b"")
    assert tree["sub/d2"][5] == (T0 + 2) * 10**9


# The differential run: random small archives over random small trees,
# each extracted with and without the workers under one of ten overwrite
# policies; tree, messages and status must agree. Seeded, so a divergence
# shows on every run and its seed names the archive.
DIFF_POLICIES = [[], ["--overwrite"], ["-k"], ["--skip-old-files"], ["--keep-newer-files"],
                 ["--unlink-first"], ["--recursive-unlink"], ["--overwrite-dir"],
                 ["--no-overwrite-dir"], ["--keep-directory-symlink"]]
DIFF_NAMES = ["d", "d/f", "d/f/g", "d/e", "e", "e/f", "f"]


def random_name(rng):
    name = rng.choice(DIFF_NAMES)
    r = rng.random()
    if r < 0.05:
        name = "../" + name
    elif r < 0.1:
        name = name.replace("/", "/../", 1) if "/" in name else "d/../" + name
    elif r < 0.15:
        name = "./" + name
    return name


def random_members(rng):
    out, seen = [], []
    for _ in range(rng.randrange(2, 12)):
        name = random_name(rng)
        mtime = T0 + rng.choice([-10**6, 0, 5, 10**6])
        kind = rng.random()
        if kind < 0.3:
            out.append(member(name + rng.choice(["", "/"]), type=tarfile.DIRTYPE, mtime=mtime,
                              mode=rng.choice([0o755, 0o700, 0o555, 0o1777])))
        elif kind < 0.65:
            out.append(member(name, rng.randbytes(rng.choice([0, 10, 600, 5000])), mtime=mtime,
                              mode=rng.choice([0o644, 0o600, 0o755, 0o4755])))
        elif kind < 0.85:
            target = rng.choice(DIFF_NAMES + ["../out", "/tmp", "missing"])
            out.append(member(name, type=tarfile.SYMTYPE, linkname=target, mtime=mtime))
        elif seen:
            out.append(member(name, type=tarfile.LNKTYPE, linkname=rng.choice(seen)))
        seen.append(name)
    return out


def random_tree(rng):
    """What stands before the run: a few of the names, as directories or files."""
    return [(name, rng.random() < 0.5) for name in rng.sample(DIFF_NAMES, rng.randrange(0, 4))]


def make_tree(out, tree):
    for name, is_dir in tree:
        p = out / name
        if not p.parent.is_dir() or os.path.lexists(p):
            continue
        if is_dir:
            p.mkdir()
        else:
            p.write_bytes(b"old %s\n" % name.encode())
        os.utime(p, ns=(T0 * 10**9, T0 * 10**9))


@pytest.mark.parametrize("first", range(0, 300, 50))
def test_random_archives_with_and_without_workers(tmp_path, first):
    # On a tmpfs, whose inode numbers are never handed out twice: a
    # directory removed and made again is never taken for the one recorded
    # by the luck of a reused number.
    with mounted_tmpfs(tmp_path / "fs", "64m") as fs:
        compare_random_archives(fs, range(first, first + 50))


def compare_random_archives(root, seeds):
    for seed in seeds:
        rng = random.Random(seed)
        members = random_members(rng)
        args = rng.choice(DIFF_POLICIES) + (["-p"] if rng.random() < 0.5 else [])
        tree = random_tree(rng)
        seen = {}
        for threads in (True, False):
            top = Path(tempfile.mkdtemp(dir=root))
            out = top / "out"
            out.mkdir()
            make_tree(out, tree)
            archive = build(top / "a.tar", members)
            r = run(["-xf", archive, *args], out, threads)
            seen[threads] = (r.returncode, r.stdout, r.stderr, snapshot(out))
            shutil.rmtree(top)
        assert seen[True] == seen[False], (seed, args, members)


def linked(prefix, dirs, kind, files=30):
    """dirs directories of files, each with a link of kind among its files:
    "symlink" (to a file of the directory), "hardlink" (to the file just
    written, and one to a file of the directory before), "fifo"."""
    out = []
    for d in range(dirs):
        out.append(member(f"{prefix}d{d}", type=tarfile.DIRTYPE, mtime=T0 + d))
        for i in range(files):
            out.append(member(f"{prefix}d{d}/f{i}", f"{prefix}{d}.{i} " * (i * 7 % 50),
                              mtime=T0 + i))
            if i == files // 2:
                if kind == "symlink":
                    out.append(member(f"{prefix}d{d}/link", type=tarfile.SYMTYPE,
                                      linkname=f"f{i - 3}"))
                elif kind == "hardlink":
                    out.append(member(f"{prefix}d{d}/link", type=tarfile.LNKTYPE,
                                      linkname=f"{prefix}d{d}/f{i}"))
                    out.append(member(f"{prefix}d{d}/far", type=tarfile.LNKTYPE,
                                      linkname=f"{prefix}d{d - 1}/f0" if d else
                                      f"{prefix}d0/f1"))
                elif kind == "fifo":
                    out.append(member(f"{prefix}d{d}/fifo", type=tarfile.FIFOTYPE, mode=0o640))
    return out


def reopened(prefix, dirs):
    """Directories whose files come only after other members (as archivers
    that walk a directory before its subdirectories' files write them):
    their metadata falls due, and then a member inside needs them again."""
    out = [member(f"{prefix}top", type=tarfile.DIRTYPE)]
    for d in range(dirs):
        out.append(member(f"{prefix}top/s{d}", type=tarfile.DIRTYPE, mode=0o750, mtime=T0 + d))
        out += [member(f"{prefix}top/f{d}.{i}", f"{d} {i}\n" * i) for i in range(8)]
    for d in range(dirs):
        out += [member(f"{prefix}top/s{d}/g{i}", f"g {d} {i}\n" * (i + 1)) for i in range(10)]
    return out


def case_members(name):
    if name == "symlink in every directory":
        return linked("", 12, "symlink")
    if name == "hard link in every directory":
        return linked("", 12, "hardlink")
    if name == "fifo in every directory":
        return linked("", 12, "fifo")
    if name == "links of every kind mixed":
        return (linked("a", 6, "symlink") + linked("b", 6, "hardlink") + linked("c", 4, "fifo")
                + [member("a" + "long" * 40, "long name\n"),
                   member("bd0/" + "x" * 150, type=tarfile.LNKTYPE, linkname="bd0/f3"),
                   member("ad1/empty", ""),
                   member("ad1/out", type=tarfile.SYMTYPE, linkname="../bd0/f2"),
                   member("ad1/outlink", type=tarfile.LNKTYPE, linkname="ad1/out"),
                   member("ad1/dots", type=tarfile.LNKTYPE, linkname="ad1/../bd0/f4")]
                + linked("e", 3, "hardlink"))
    if name == "target replaced after its link":
        out = linked("", 4, "hardlink")
        for d in range(4):
            out.append(member(f"d{d}/f15", f"replaced {d}\n"))
            out.append(member(f"d{d}/again", type=tarfile.LNKTYPE, linkname=f"d{d}/f15"))
        return out + many("z", 40)
    if name == "links through a symbolic link":
        out = linked("", 3, "hardlink") + [member("via", type=tarfile.SYMTYPE, linkname="d1")]
        for i in range(10):
            out.append(member(f"via/h{i}", type=tarfile.LNKTYPE, linkname=f"d0/f{i}"))
            out.append(member(f"d2/t{i}", type=tarfile.LNKTYPE, linkname=f"via/f{i + 5}"))
            out.append(member(f"via/fifo{i}", type=tarfile.FIFOTYPE))
            out.append(member(f"d1/f{i + 10}", f"through {i}\n"))
            out.append(member(f"via/s{i}", type=tarfile.SYMTYPE, linkname=f"f{i}"))
        return out
    if name == "a link where a directory is being filled":
        return (many("", 60, dirs=3) + [member("d1", type=tarfile.SYMTYPE, linkname="d0"),
                                        member("d2", type=tarfile.FIFOTYPE),
                                        member("d0/f0", type=tarfile.LNKTYPE, linkname="d0/f3")]
                + many("z", 30))
    if name == "directories reopened":
        return reopened("", 6) + linked("x", 3, "hardlink")
    raise AssertionError(name)


LINK_CASES = ["symlink in every directory", "hard link in every directory",
              "fifo in every directory", "links of every kind mixed",
              "target replaced after its link", "links through a symbolic link",
              "a link where a directory is being filled", "directories reopened"]


def existing_links(out):
    """Files in the way of the links and of their targets."""
    for d in range(12):
        (out / f"d{d}").mkdir()
        (out / f"d{d}" / "link").write_text("in the way of a link\n")
        (out / f"d{d}" / "f15").write_text("in the way of a target\n")
        (out / f"d{d}" / "f0").write_text("in the way of a far target\n")


@pytest.mark.parametrize("before", [None, existing_links], ids=["empty", "over files"])
@pytest.mark.parametrize("args", [[], ["-v"], ["--overwrite"], ["-k"]], ids=str)
@pytest.mark.parametrize("name", LINK_CASES)
def test_links_and_other_kinds(tmp_path, name, args, before):
    rc, out, err, tree = compare(tmp_path, case_members(name), args, before=before)
    if name == "hard link in every directory" and not before:
        assert rc == 0, err
        # The link is the file just written, not a file standing before.
        assert tree["d5/link"][4] == 2 and tree["d5/link"][-1] == tree["d5/f15"][-1]
        assert tree["d5/far"][-1] == tree["d4/f0"][-1] and tree["d4/f0"][4] == 2
    if name == "target replaced after its link" and args not in (["-k"], ["--overwrite"]):
        # (--overwrite writes the new data into the linked file itself.)
        assert tree["d2/link"][-1] != b"replaced 2\n" and tree["d2/again"][-1] == b"replaced 2\n"


def test_reopened_directories_report_in_order(tmp_path):
    # An ordinary user keeping owners: every change of owner fails, the
    # directories' ones among the files', in archive order.
    need_root()
    members = [(n, d, dict(a, uid=0, gid=0)) for n, d, a in reopened("", 8)]
    rc, out, err, tree = compare(tmp_path, members, ["--same-owner", "-v"], user=unused_uid())
    # Each member's once, a reopened directory's once more.
    assert rc == 2 and err.count(b"Cannot change ownership") == len(members) + 8, err
    assert tree["top/s3"][1] == 0o750 and tree["top/s3"][5] == (T0 + 3) * 10**9
