"""Extraction and archive writing ended by a signal, atomic replacement of
files (--safe-writes) and flushing to the disk (--sync).

The kill points are deterministic: a checkpoint action signals tar itself
(its parent) at a chosen record, while tar waits for that action; or the
archive comes through a pipe that stops inside a member, and the signal is
sent once tar has listed that member. No test waits for time to pass.
"""
import io
import os
import re
import resource
import signal
import stat
import subprocess
import tarfile
import tempfile
from pathlib import Path

import pytest

from conftest import TAR, clean_env, read_output_until, require_tool
from test_faults import openat_wrappers, shim, small_fs  # noqa: F401 (a fixture)

T0 = 1_000_000_000
IS_ROOT = os.geteuid() == 0
TEMPORARY = re.compile(r"\..*\.tar\d+-\d+~")


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run(args, cwd, threads=True, env=None, **kw):
    e = {"TAR_NO_THREADS": "" if threads else "1"}
    e.update(env or {})
    return subprocess.run(["tar", *map(str, args)], executable=TAR, cwd=cwd, env=clean_env(e),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=no_core,
                          timeout=120, **kw)


def build(path, members, blocking=20):
    """members: (name, kind, payload, mode, mtime); kind "f" file, "d"
    directory, "l" hard link (payload: target), "s" symbolic link."""
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT, bufsize=blocking * 512) as tf:
        for name, kind, payload, mode, mtime in members:
            info = tarfile.TarInfo(name)
            info.mode, info.mtime = mode, mtime
            if kind == "f":
                info.size = len(payload)
                tf.addfile(info, io.BytesIO(payload))
                continue
            info.type = {"d": tarfile.DIRTYPE, "l": tarfile.LNKTYPE, "s": tarfile.SYMTYPE}[kind]
            if kind in "ls":
                info.linkname = payload
            tf.addfile(info)
    return path


def version(tag, sizes):
    """One version of a small tree: the same names, contents of the sizes
    given, told apart by tag."""
    def body(name, n):
        unit = f"{tag}:{name}:".encode()
        return (unit * (n // len(unit) + 1))[:n]
    files = {"d/a": sizes[0], "d/big": sizes[1], "d/sub/c": sizes[2], "d/e": sizes[3],
             "t": sizes[4]}
    members = [("d", "d", None, 0o755, T0), ("d/a", "f", body("d/a", files["d/a"]), 0o644, T0),
               ("d/sub", "d", None, 0o750, T0 + 1),
               ("d/big", "f", body("d/big", files["d/big"]), 0o640, T0 + 2),
               ("d/sub/c", "f", body("d/sub/c", files["d/sub/c"]), 0o600, T0 + 3),
               ("d/hl", "l", "d/a", 0o644, T0),
               ("d/sym", "s", "a" if tag == "old" else "e", 0o777, T0),
               ("d/e", "f", body("d/e", files["d/e"]), 0o644, T0 + 4),
               ("t", "f", body("t", files["t"]), 0o644, T0 + 5)]
    contents = {name: body(name, n) for name, n in files.items()}
    contents["d/hl"] = contents["d/a"]
    return members, contents


OLD_MEMBERS, OLD = version("old", [300, 9000, 700, 50, 2000])
NEW_MEMBERS, NEW = version("new", [100, 30000, 3000, 600, 1000])
NAMES = {"d", "d/a", "d/big", "d/sub", "d/sub/c", "d/hl", "d/sym", "d/e", "t"}
DIR_MODES = {"d": 0o755, "d/sub": 0o750}


def tree(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            out[os.path.relpath(p, root)] = os.lstat(p)
    return out


def check_tree(root, had_old, safe, caught):
    """Every name is its old or its complete new self (or absent where that
    is allowed); nothing else is left; directories have their own modes."""
    seen = tree(root)
    for name, st in seen.items():
        if name in NAMES:
            continue
        # Only a kill that cannot be caught may leave a temporary behind.
        assert not caught and safe and TEMPORARY.fullmatch(os.path.basename(name)), name
    for name in NAMES - set(DIR_MODES):
        p = root / name
        if name not in seen:
            # Absent: never there, or (without safe writes) the old one was
            # removed to make room and the new one not finished.
            assert not had_old or not safe, name
            continue
        if name == "d/sym":
            assert os.readlink(p) in ("a", "e")
            continue
        data = p.read_bytes()
        allowed = [NEW[name]] + ([OLD[name]] if had_old else [])
        assert data in allowed, (name, len(data))
    if caught:
        for name, mode in DIR_MODES.items():
            if name in seen:
                assert stat.S_IMODE(seen[name].st_mode) == mode, (name, oct(seen[name].st_mode))


def old_tree(root):
    root.mkdir()
    archive = build(root.parent / "old.tar", OLD_MEMBERS)
    r = run(["-xf", archive], root)
    assert r.returncode == 0, r


def kill_points(archive):
    """Checkpoint numbers (one per 512-byte record with -b 1) at every
    member's header and in the middle of every member's data."""
    points = set()
    with tarfile.open(archive) as tf:
        for m in tf.getmembers():
            header = m.offset // 512 + 1
            points.add(header)
            if m.size > 512:
                points.add(m.offset_data // 512 + 1 + m.size // 1024)
    return sorted(points)


# Nothing is promised about a file cut short by SIGKILL without safe writes.
# (Safe writes take hidden names where the file system has no unnamed
# temporaries.)
@pytest.mark.parametrize("sig,safe,tmpfile", [
    (signal.SIGINT, True, True), (signal.SIGINT, False, True), (signal.SIGTERM, True, True),
    (signal.SIGTERM, False, True), (signal.SIGKILL, True, True), (signal.SIGINT, True, False)],
    ids=["INT-safe", "INT-plain", "TERM-safe", "TERM-plain", "KILL-safe", "INT-safe-hidden"])
@pytest.mark.parametrize("threads", [True, False], ids=["threads", "one-thread"])
@pytest.mark.parametrize("had_old", [True, False], ids=["over-old", "fresh"])
def test_kill_at_every_member(tmp_path, sig, safe, tmpfile, threads, had_old):
    env = {} if tmpfile else shim(tmp_path, "notmpfile", PRELOAD_NO_TMPFILE)
    archive = build(tmp_path / "new.tar", NEW_MEMBERS, blocking=1)
    points = kill_points(archive)
    assert len(points) >= 12
    if sig == signal.SIGKILL and had_old:
        # The hardest case gets every record up to the end-of-archive block.
        with tarfile.open(archive) as tf:
            last = tf.getmembers()[-1]
        points = range(1, (last.offset_data + last.size + 511) // 512 + 2)
    for point in points:
        out = tmp_path / f"out{point}"
        if had_old:
            old_tree(out)
        else:
            out.mkdir()
        args = ["-b", "1", "-xf", archive, f"--checkpoint={point}",
                f"--checkpoint-action=exec=kill -{sig.name[3:]} $PPID"]
        if safe:
            args.append("--safe-writes")
        r = run(args, out, threads, env=env)
        assert r.returncode == -sig, (point, r)
        caught = sig != signal.SIGKILL
        if caught:
            assert r.stderr == b"", (point, r)
        check_tree(out, had_old, safe, caught)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
@pytest.mark.parametrize("safe", [True, False], ids=["safe", "plain"])
def test_kill_with_backups(tmp_path, sig, safe):
    # The member cut short had its old file moved to the backup name: it is
    # back under its own name, and only finished members leave backups.
    archive = build(tmp_path / "new.tar", NEW_MEMBERS, blocking=1)
    for point in kill_points(archive):
        out = tmp_path / f"out{point}"
        old_tree(out)
        args = ["-b", "1", "-xf", archive, "--backup=numbered", f"--checkpoint={point}",
                f"--checkpoint-action=exec=kill -{sig.name[3:]} $PPID"]
        r = run(args + (["--safe-writes"] if safe else []), out)
        assert r.returncode == -sig and r.stderr == b"", (point, r)
        seen = tree(out)
        for name in NAMES - set(DIR_MODES):
            assert name in seen, (point, name)
            if name != "d/sym":
                assert (out / name).read_bytes() in (OLD[name], NEW[name]), (point, name)
        for name in set(seen) - NAMES:
            m = re.fullmatch(r"(.*)\.~1~", name)
            assert m and m.group(1) in NAMES, (point, name)
            if m.group(1) != "d/sym":
                # A backup is the old file, and the new one is in place.
                assert (out / name).read_bytes() == OLD[m.group(1)], (point, name)
                assert (out / m.group(1)).read_bytes() == NEW[m.group(1)], (point, name)


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM, signal.SIGINT],
                         ids=lambda s: s.name)
def test_exit_status_seen_by_the_shell(tmp_path, sig):
    archive = build(tmp_path / "new.tar", NEW_MEMBERS, blocking=1)
    out = tmp_path / "out"
    out.mkdir()
    script = (f'ulimit -c 0; "$0" -b 1 -xf {archive} --safe-writes --checkpoint=30 '
              f'--checkpoint-action="exec=kill -{sig.name[3:]} \\$PPID"; echo "status $?"')
    r = subprocess.run(["sh", "-c", script, TAR], cwd=out, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=clean_env(), timeout=120)
    assert r.stdout.decode().split()[-1] == str(128 + sig), r
    check_tree(out, False, True, True)


@pytest.mark.parametrize("sig,safe", [(signal.SIGINT, True), (signal.SIGINT, False),
                                      (signal.SIGKILL, True)], ids=["INT-safe", "INT-plain",
                                                                    "KILL-safe"])
@pytest.mark.parametrize("threads", [True, False], ids=["threads", "one-thread"])
def test_signal_while_the_archive_pipe_is_stalled(tmp_path, sig, safe, threads):
    # The pipe stops in the middle of a large member: tar has written part
    # of it and waits for more, which never comes, when the signal arrives.
    old_dir = tmp_path / "out"
    old_dir.mkdir()
    (old_dir / "big").write_bytes(b"old big\n")
    big = os.urandom(3 << 20)
    members = [("small", "f", b"small\n", 0o644, T0), ("sub", "d", None, 0o751, T0),
               ("sub/f", "f", b"f\n", 0o644, T0), ("big", "f", big, 0o644, T0),
               ("after", "f", b"after\n", 0o644, T0)]
    data = build(tmp_path / "a.tar", members).read_bytes()
    with tarfile.open(tmp_path / "a.tar") as tf:
        cut = tf.getmember("big").offset_data + len(big) // 2
    args = ["-xvf", "-"] + (["--safe-writes"] if safe else [])
    e = clean_env({"TAR_NO_THREADS": "" if threads else "1"})
    proc = subprocess.Popen(["tar", *args], executable=TAR, cwd=old_dir, env=e,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=no_core)
    try:
        proc.stdin.write(data[:cut])
        proc.stdin.flush()
        seen = read_output_until(proc, lambda s: b"big\n" in s, limit=60)
        assert b"big\n" in seen, seen
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == -sig, err
    names = sorted(os.listdir(old_dir))
    if sig == signal.SIGKILL:
        # Nothing could be cleaned up; the old file is still whole.
        assert (old_dir / "big").read_bytes() == b"old big\n"
        assert all(TEMPORARY.fullmatch(n) for n in set(names) - {"big", "small", "sub"}), names
        return
    assert err == b""
    if safe:
        assert names == ["big", "small", "sub"]
        assert (old_dir / "big").read_bytes() == b"old big\n"
    else:
        # The partial file tar created is removed.
        assert names == ["small", "sub"]
    assert stat.S_IMODE((old_dir / "sub").stat().st_mode) == 0o751


@pytest.mark.parametrize("operation", [["-cf", "new.tar"], ["-rf", "old.tar"]],
                         ids=["create", "append"])
@pytest.mark.parametrize("had_snapshot", [True, False], ids=["old-snapshot", "new-snapshot"])
def test_interrupted_archive_is_reported(tmp_path, operation, had_snapshot):
    src = tmp_path / "src"
    src.mkdir()
    for i in range(30):
        (src / f"f{i}").write_bytes(os.urandom(4000))
    snapshot = tmp_path / "snap"
    r = run(["-cf", tmp_path / "old.tar", "-g", snapshot, "-C", src, "."], tmp_path)
    assert r.returncode == 0, r
    before = snapshot.read_bytes()
    if not had_snapshot:
        snapshot.unlink()
    (src / "later").write_text("later\n")
    r = run(["-b", "1", *operation, "-g", snapshot, "--level=0", "--checkpoint=40",
             "--checkpoint-action=exec=kill -INT $PPID", "-C", src, "."], tmp_path)
    assert r.returncode == -signal.SIGINT, r
    assert r.stderr.decode() == "tar: %s: Archive is incomplete\n" % operation[1], r
    if had_snapshot:
        assert snapshot.read_bytes() == before
    else:
        # No snapshot is made for a dump that never ended.
        assert not os.path.lexists(snapshot)


SCAN_SIGNAL_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The first time a directory named SCAN_SIGNAL_AT is opened, tar gets
   SIGINT; every directory opened after that is counted in the file
   descriptor SCAN_SIGNAL_LOG. */
static int signalled;
static long after;

/* Notes the open; with sym, makes it through that name. */
static int counting_open(const char *sym, int dirfd, const char *path, int flags,
                         mode_t mode) {
  if (flags & O_DIRECTORY) {
    const char *at = getenv("SCAN_SIGNAL_AT");
    const char *log = getenv("SCAN_SIGNAL_LOG");
    size_t n = strlen(path), m = at ? strlen(at) : 0;
    if (signalled && log) {
      char text[32];
      int len = snprintf(text, sizeof text, "%20ld\n", ++after);
      pwrite(atoi(log), text, (size_t)len, 0);
    } else if (at && n >= m && strcmp(path + n - m, at) == 0) {
      signalled = 1;
      kill(getpid(), SIGINT);
    }
  }
  if (!sym) return 0;
  int (*real)(int, const char *, int, ...) =
      (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, sym);
  return real(dirfd, path, flags, mode);
}

/* Names opened from the working directory. */
#define COUNTING_OPEN_CWD(fn)                                           \
  int fn(const char *path, int flags, ...) {                            \
    va_list ap;                                                         \
    va_start(ap, flags);                                                \
    mode_t mode = va_arg(ap, int);                                      \
    va_end(ap);                                                         \
    int (*real)(const char *, int, ...) =                               \
        (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #fn);         \
    counting_open(NULL, AT_FDCWD, path, flags, mode);                   \
    return real(path, flags, mode);                                     \
  }
COUNTING_OPEN_CWD(open)
COUNTING_OPEN_CWD(open64)
"""
SCAN_SIGNAL_SHIM += openat_wrappers("counting_open")


@pytest.mark.parametrize("threads", [True, False], ids=["threads", "one-thread"])
def test_signal_during_the_incremental_scan(tmp_path, threads):
    # The scan of every directory comes before the first record: a signal
    # that arrives there ends the run at the next directory, not after the
    # whole tree was read.
    src = tmp_path / "src"
    for i in range(400):
        (src / f"d{i:03}").mkdir(parents=True)
        (src / f"d{i:03}" / "f").write_text("x\n")
    with tempfile.TemporaryFile() as log:
        env = shim(tmp_path, "scan_signal", SCAN_SIGNAL_SHIM)
        env.update({"SCAN_SIGNAL_AT": "d005", "SCAN_SIGNAL_LOG": str(log.fileno()),
                    "TAR_CONFINE": "off"})
        r = run(["-cf", tmp_path / "new.tar", "-g", tmp_path / "snap", "-C", src, "."], tmp_path,
                threads=threads, env=env, pass_fds=(log.fileno(),))
        log.seek(0)
        opened_after = int(log.read() or b"0")
    assert r.returncode == -signal.SIGINT, r
    assert r.stderr.decode() == "tar: %s: Archive is incomplete\n" % (tmp_path / "new.tar"), r
    assert not os.path.lexists(tmp_path / "snap")
    # Workers may have opened the directories planned ahead of the scan;
    # the scan itself opens no more than one.
    assert opened_after < 100, opened_after


@pytest.mark.parametrize("safe", [True, False], ids=["safe", "plain"])
@pytest.mark.parametrize("tmpfile", [True, False], ids=["unnamed", "hidden-name"])
@pytest.mark.parametrize("threads", [True, False], ids=["threads", "one-thread"])
@pytest.mark.parametrize("had_old", [True, False], ids=["over-old", "fresh"])
def test_fatal_end_inside_a_member(tmp_path, safe, tmpfile, threads, had_old):
    # The member goes on in a second volume that never comes: the run ends
    # as a fatal error, in the middle of the file's data.
    (tmp_path / "src").mkdir()
    (tmp_path / "src/big").write_bytes(os.urandom(15000))
    r = run(["-c", "-M", "-L", "10", "-f", "v1", "-f", "v2", "-C", "src", "big"], tmp_path)
    assert r.returncode == 0, r
    out = tmp_path / "out"
    out.mkdir()
    if had_old:
        (out / "big").write_bytes(b"old\n")
    env = {} if tmpfile else shim(tmp_path, "notmpfile", PRELOAD_NO_TMPFILE)
    r = run(["-xM", "-f", "../v1"] + (["--safe-writes"] if safe else []), out, threads, env=env,
            stdin=subprocess.DEVNULL)
    assert r.returncode == 2, r
    assert r.stderr.decode().endswith("tar: EOF where user reply was expected\n"
                                      "tar: Error is not recoverable: exiting now\n"), r
    left = sorted(os.listdir(out))
    if safe and had_old:
        assert left == ["big"] and (out / "big").read_bytes() == b"old\n"
    else:
        # Nothing cut short stays under the name, nor any temporary.
        assert left == [], left


@pytest.mark.parametrize("operation", ["create", "extract"])
def test_signal_at_the_volume_prompt(tmp_path, operation):
    # Ctrl-C while tar waits for the operator to load the next volume.
    (tmp_path / "src").mkdir()
    (tmp_path / "src/big").write_bytes(os.urandom(15000))
    (tmp_path / "out").mkdir()
    if operation == "create":
        args = ["-c", "-M", "-L", "10", "-f", "v1", "-C", "src", "big"]
    else:
        r = run(["-c", "-M", "-L", "10", "-f", "v1", "-f", "v2", "-C", "src", "big"], tmp_path)
        assert r.returncode == 0, r
        args = ["-x", "-M", "-f", "v1", "-C", "out"]
    proc = subprocess.Popen(["tar", *args], executable=TAR, cwd=tmp_path, env=clean_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=no_core)
    try:
        import select
        seen = b""
        while b"hit return: " not in seen:
            ready, _, _ = select.select([proc.stderr], [], [], 60)
            assert ready, seen
            chunk = os.read(proc.stderr.fileno(), 4096)
            assert chunk, seen
            seen += chunk
        # A signal that lands just before the read is noticed by the next
        # one, which cuts the read short.
        while proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                pass
        err = seen + proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()
        proc.stdin.close()
        proc.stdout.close()
        proc.stderr.close()
    assert proc.returncode == -signal.SIGINT, err
    if operation == "create":
        assert err.endswith(b"tar: v1: Archive is incomplete\n"), err
    else:
        assert os.listdir(tmp_path / "out") == [], err


def test_signal_while_verifying_a_complete_archive(tmp_path):
    # The archive is whole once written: a signal during --verify ends the
    # run by it, without calling the archive incomplete.
    src = tmp_path / "src"
    src.mkdir()
    for i in range(10):
        (src / f"f{i}").write_bytes(os.urandom(4000))
    r = run(["-b", "1", "-cf", "whole.tar", "-C", src, "."], tmp_path)
    assert r.returncode == 0, r
    written = (tmp_path / "whole.tar").stat().st_size // 512
    # One checkpoint per record written, then one per record read back.
    r = run(["-b", "1", "-cWf", "new.tar", f"--checkpoint={written + 5}",
             "--checkpoint-action=exec=kill -INT $PPID", "-C", src, "."], tmp_path)
    assert r.returncode == -signal.SIGINT, r
    assert r.stderr == b"", r
    with tarfile.open(tmp_path / "new.tar") as tf:
        assert sorted(m.name for m in tf.getmembers() if m.isfile()) == \
            sorted(f"./f{i}" for i in range(10))


@pytest.mark.parametrize("members", [1, 3000], ids=["at-the-end", "mid-run"])
def test_signal_while_the_listing_reader_is_stalled(tmp_path, members):
    # Standard output is a pipe that is full and never read: tar blocks
    # writing the listing (during the run, or in the last flush) until the
    # signal comes, and then ends by it.
    archive = build(tmp_path / "m.tar", [(f"m{i}", "f", b"x\n", 0o644, T0)
                                         for i in range(members)])
    out = tmp_path / "out"
    out.mkdir()
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    proc = subprocess.Popen(["tar", "-xvf", str(archive)], executable=TAR, cwd=out,
                            env=clean_env({"TAR_NO_THREADS": "1"}), stdout=w,
                            stderr=subprocess.PIPE, preexec_fn=no_core)
    os.close(w)
    try:
        import time
        # Wait (bounded) for the write to standard output to block.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            state = Path(f"/proc/{proc.pid}/syscall").read_text().split()
            if state[:2] == ["1", "0x1"]:
                break
            time.sleep(0.01)
        assert state[:2] == ["1", "0x1"], state
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
        os.close(r)
    assert proc.returncode == -signal.SIGTERM, err
    assert err == b"", err


# ---- The overwrite policies give the same tree with and without ----------


def snapshot_tree(root):
    out = {}
    for name, st in sorted(tree(root).items()):
        entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_nlink,
                 st.st_mtime_ns if st.st_mtime_ns < (T0 + 10**7) * 10**9 else "now"]
        p = root / name
        if stat.S_ISLNK(st.st_mode):
            entry.append(os.readlink(p))
        elif stat.S_ISREG(st.st_mode):
            entry.append(p.read_bytes())
        out[name] = entry
    return out


def obstacles(root):
    """What stands in the way of the new version: the old tree, plus a FIFO,
    a directory and a symbolic link at names of files, and a newer file."""
    old_tree(root)
    (root / "d/e").unlink()
    os.mkfifo(root / "d/e")
    (root / "t").unlink()
    (root / "t").mkdir()
    (root / "d/sub/c").unlink()
    os.symlink("../a", root / "d/sub/c")
    os.utime(root / "d/a", (T0 + 10**6, T0 + 10**6))
    (root / "outside").mkdir()
    os.symlink("/", root / "d/escape")
    # Another name of a file the archive replaces: --overwrite writes
    # through it.
    os.link(root / "d/big", root / "d/big-other")


POLICY_MEMBERS = NEW_MEMBERS + [("d/escape/x", "f", b"must not be written\n", 0o644, T0),
                                ("d/big2", "l", "d/big", 0o644, T0)]

# The program calls openat64 (large-file names): both are replaced. Each
# refusal is noted on a descriptor opened before main, so that a test can
# see that the hidden names were really used.
PRELOAD_NO_TMPFILE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>
static int log_fd = -1;
__attribute__((constructor)) static void open_log(void) {
  const char *name = getenv("NO_TMPFILE_LOG");
  if (name) log_fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}
static int refused(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE) return 0;
  if (log_fd >= 0) write(log_fd, "x", 1);
  errno = EOPNOTSUPP;
  return 1;
}
static int no_tmpfile_open(const char *sym, int dirfd, const char *name, int flags,
                           mode_t mode) {
  if (refused(flags)) return -1;
  int (*real)(int, const char *, int, ...) =
      (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, sym);
  return real(dirfd, name, flags, mode);
}
""" + openat_wrappers("no_tmpfile_open")


@pytest.mark.parametrize("policy", [[], ["--overwrite"], ["-U"], ["--keep-newer-files"],
                                    ["-k"], ["--skip-old-files"], ["--backup=numbered"],
                                    ["--no-overwrite-dir"]],
                         ids=lambda p: p[0] if p else "default")
@pytest.mark.parametrize("tmpfile", [True, False], ids=["unnamed", "hidden-name"])
def test_policies_give_the_same_tree(tmp_path, policy, tmpfile):
    archive = build(tmp_path / "new.tar", POLICY_MEMBERS)
    env = {} if tmpfile else shim(tmp_path, "notmpfile", PRELOAD_NO_TMPFILE)
    log = tmp_path / "no-tmpfile.log"
    results = {}
    for safe in (False, True):
        for threads in (True, False):
            out = tmp_path / f"out-{safe}-{threads}"
            obstacles(out)
            args = ["-xf", archive, *policy] + (["--safe-writes"] if safe else [])
            log.write_bytes(b"")
            r = run(args, out, threads, env={**env, "NO_TMPFILE_LOG": str(log)})
            results[safe, threads] = (r.returncode, r.stderr, snapshot_tree(out))
            # Without unnamed temporaries, the safe writes took hidden names
            # (under -k and --skip-old-files every file is in the way).
            used = bool(log.read_bytes())
            assert used == (safe and not tmpfile and policy not in (["-k"], ["--skip-old-files"])), (
                policy, safe)
    assert results[True, True] == results[False, False]
    assert results[True, False] == results[False, False]
    rc, err, got = results[False, False]
    assert "d/escape/x" not in got and not Path("/x").exists()
    assert not any(TEMPORARY.fullmatch(os.path.basename(n)) for n in got)


@pytest.mark.parametrize("threads", [True, False], ids=["threads", "one-thread"])
def test_safe_writes_overwrite_where_no_new_name_may_be_made(tmp_path, threads):
    # An ordinary user may rewrite a file of theirs in a directory that is
    # not theirs: --overwrite does so in place, with or without safe writes.
    if not IS_ROOT:
        pytest.skip("needs root to change user")
    from conftest import unused_uid
    uid = unused_uid()
    archive = build(tmp_path / "a.tar", [("f", "f", b"new contents\n", 0o644, T0)])
    results = []
    for safe in (False, True):
        out = tmp_path / f"out-{safe}"
        out.mkdir(mode=0o555)
        (out / "f").write_bytes(b"old\n")
        os.chown(out / "f", uid, uid)

        def as_user():
            no_core()
            os.setgid(uid)
            os.setuid(uid)
        # The archive comes on standard input: the test's directories are
        # the test user's own.
        with open(archive, "rb") as stdin:
            r = subprocess.run(["tar", "-xf", "-", "--overwrite"]
                               + (["--safe-writes"] if safe else []), executable=TAR, cwd=out,
                               env=clean_env({"TAR_NO_THREADS": "" if threads else "1"}),
                               stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=as_user, timeout=120)
        results.append((r.returncode, r.stderr, (out / "f").read_bytes(), sorted(os.listdir(out))))
    assert results[0] == (0, b"", b"new contents\n", ["f"]), results
    assert results[1] == results[0]


def test_no_safe_writes_turns_it_off(tmp_path):
    # The old file's inode is kept only when the file is rewritten in place.
    archive = build(tmp_path / "new.tar", NEW_MEMBERS)
    inodes = {}
    for args in (["--safe-writes"], ["--safe-writes", "--no-safe-writes"]):
        out = tmp_path / f"out{len(args)}"
        old_tree(out)
        before = (out / "d/big").stat().st_ino
        r = run(["-xf", archive, "--overwrite", *args], out)
        assert r.returncode == 0, r
        assert (out / "d/big").read_bytes() == NEW["d/big"]
        inodes[len(args)] = (out / "d/big").stat().st_ino == before
    assert inodes == {1: False, 2: True}


def test_full_disk_keeps_the_old_file(tmp_path, small_fs):
    old = os.urandom(200 << 10)
    (small_fs / "f").write_bytes(old)
    archive = build(tmp_path / "a.tar", [("f", "f", os.urandom(2 << 20), 0o644, T0),
                                         ("g", "f", b"g\n", 0o644, T0)])
    for threads in (True, False):
        r = run(["-xf", archive, "--safe-writes"], small_fs, threads)
        assert r.returncode == 2, r
        assert r.stderr.decode().startswith("tar: f: "), r
        assert (small_fs / "f").read_bytes() == old
        assert (small_fs / "g").read_bytes() == b"g\n"
        assert sorted(os.listdir(small_fs)) == ["f", "g"]


# ---- --sync -------------------------------------------------------------------

PRELOAD_SYNC_FAILS = r"""
#define _GNU_SOURCE
#include <errno.h>
int syncfs(int fd) { (void)fd; errno = EIO; return -1; }
int fsync(int fd) { (void)fd; errno = EIO; return -1; }
"""


def test_sync_extraction_and_creation(tmp_path):
    archive = build(tmp_path / "new.tar", NEW_MEMBERS)
    out = tmp_path / "out"
    out.mkdir()
    r = run(["-xf", archive, "--sync", "--safe-writes"], out)
    assert r.returncode == 0 and r.stderr == b"", r
    assert (out / "d/big").read_bytes() == NEW["d/big"]
    for archive_name in ("c.tar", "c.tar.gz"):
        r = run(["-caf", tmp_path / archive_name, "--sync", "d"], out)
        assert r.returncode == 0 and r.stderr == b"", r
        with tarfile.open(tmp_path / archive_name) as tf:
            assert tf.extractfile("d/big").read() == NEW["d/big"]


@pytest.mark.parametrize("operation,message", [
    (["-xf", "new.tar", "-C", "out"], r"tar: [^\n]*out: Cannot syncfs: Input/output error\n"),
    (["-cf", "c.tar", "new.tar"], r"tar: c\.tar: Cannot fsync: Input/output error\n"),
    (["-czf", "c.tgz", "new.tar"], r"tar: c\.tgz: Cannot fsync: Input/output error\n"),
    (["-rf", "new.tar", "out"], r"tar: new\.tar: Cannot fsync: Input/output error\n"),
    (["--delete", "-f", "new.tar", "d/a"], r"tar: new\.tar: Cannot fsync: Input/output error\n"),
], ids=["extract", "create", "create-compressed", "append", "delete"])
def test_sync_failure_is_an_error(tmp_path, operation, message):
    build(tmp_path / "new.tar", NEW_MEMBERS)
    (tmp_path / "out").mkdir()
    env = shim(tmp_path, "syncfails", PRELOAD_SYNC_FAILS)
    r = run([*operation, "--sync"], tmp_path, env=env)
    assert r.returncode == 2, r
    assert re.fullmatch(message + r"tar: Exiting with failure status due to previous errors\n",
                        r.stderr.decode()), r
    build(tmp_path / "new.tar", NEW_MEMBERS)
    ok = run([*operation], tmp_path, env=env)
    assert ok.returncode == 0, ok


# Logs what each fsync and syncfs reaches, through a descriptor opened
# before main (a confined run could open nothing for writing later).
PRELOAD_SYNC_LOG = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
static int log_fd = -1;
__attribute__((constructor)) static void open_log(void) {
  const char *name = getenv("SYNC_LOG");
  if (name) log_fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}
static void note(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 0 && log_fd >= 0) {
    target[n] = '\n';
    write(log_fd, target, n + 1);
  }
}
int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  note(fd);
  return real(fd);
}
int syncfs(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
  note(fd);
  return real(fd);
}
"""


@pytest.mark.parametrize("operation,synced", [
    # After -C the working directory is no longer the archive's.
    (["-cf", "c.tar", "-C", "out", "."], ["c.tar", "."]),
    (["-czf", "c.tgz", "-C", "out", "."], ["c.tgz", "."]),
    # Each volume reaches the disk before the next one is begun.
    (["-cM", "-L", "20", "-f", "v1", "-f", "v2", "-f", "v3", "-C", "out", "."],
     ["v1", ".", "v2", ".", "v3", "."]),
], ids=["create-C", "compressed-C", "multi-volume"])
def test_sync_reaches_the_archive_written(tmp_path, operation, synced):
    out = tmp_path / "out"
    out.mkdir()
    (out / "data").write_bytes(os.urandom(40 << 10))
    log = tmp_path / "sync.log"
    env = shim(tmp_path, "synclog", PRELOAD_SYNC_LOG)
    env["SYNC_LOG"] = str(log)
    r = run([*operation, "--sync"], tmp_path, env=env)
    assert r.returncode == 0 and r.stderr == b"", r
    seen = log.read_text().splitlines()
    expected = [str(tmp_path / n) if n != "." else str(tmp_path) for n in synced]
    assert [p for p in seen if p in expected] == expected, seen


@pytest.mark.parametrize("threads", [True, False], ids=["threads", "one-thread"])
def test_sync_reaches_every_file_system_changed(tmp_path, small_fs, threads):
    # A file system mounted inside the tree gets only a directory, a
    # symbolic link and a hard link; the regular file goes to the root's.
    out = small_fs.parent
    (out / "f").write_bytes(b"f\n")
    archive = build(tmp_path / "m.tar", [("fs/dir", "d", None, 0o755, T0),
                                         ("fs/link", "s", "dir", 0o777, T0),
                                         ("f", "f", b"f\n", 0o644, T0),
                                         ("fs/hard", "l", "fs/link", 0o777, T0)])
    log = tmp_path / "sync.log"
    env = shim(tmp_path, "synclog", PRELOAD_SYNC_LOG)
    env["SYNC_LOG"] = str(log)
    r = run(["-xf", archive, "--sync"], out, threads, env=env)
    assert r.returncode == 0 and r.stderr == b"", r
    seen = log.read_text().splitlines()
    assert str(out) in seen, seen
    assert any(p == str(small_fs) or p.startswith(str(small_fs) + "/") for p in seen), seen


@pytest.mark.parametrize("policy", [[], ["--overwrite"], ["-U"], ["--keep-newer-files"]],
                         ids=lambda p: p[0] if p else "default")
@pytest.mark.parametrize("threads", [True, False], ids=["threads", "one-thread"])
def test_safe_writes_never_replace_the_archive(tmp_path, policy, threads):
    # A member of the archive's own name would be renamed over it.
    members = [("a.tar", "f", b"not the archive\n", 0o644, 4_000_000_000),
               ("b", "f", b"b\n", 0o644, T0)]
    archive = build(tmp_path / "a.tar", members)
    before = archive.read_bytes()
    r = run(["-xf", "a.tar", "--safe-writes", *policy], tmp_path, threads)
    assert r.returncode == 2, r
    assert b"a.tar: file is the archive; not extracted\n" in r.stderr, r
    assert archive.read_bytes() == before
    assert (tmp_path / "b").read_bytes() == b"b\n"


@pytest.mark.parametrize("operation", ["extract-file", "extract-stdin", "create"])
def test_ctrl_c_reaches_every_process_of_the_run(tmp_path, operation):
    # A terminal's Ctrl-C signals the whole process group: tar, its
    # compressor and (reading standard input, writing a FIFO) the child that
    # copies the archive between the compressor and the stream.
    # Only tar cleans up and reports; all end.
    subprocess.run(["gzip", "-k", build(tmp_path / "new.tar", NEW_MEMBERS, blocking=1)],
                   check=True, timeout=60)
    out = tmp_path / "out"
    out.mkdir()
    kill = ["-b", "1", "--checkpoint=25", "--checkpoint-action=exec=kill -INT 0"]
    stdin = subprocess.DEVNULL
    reader = None
    if operation == "extract-file":
        args = ["-xzf", tmp_path / "new.tar.gz", *kill]
    elif operation == "extract-stdin":
        args = ["-xzf", "-", *kill]
        stdin = open(tmp_path / "new.tar.gz", "rb")
    else:
        r = run(["-xf", tmp_path / "new.tar"], out)
        assert r.returncode == 0, r
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        # The reader is not in tar's process group: the signal spares it.
        reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.DEVNULL)
        args = ["-czf", fifo, *kill, "d"]
    try:
        with stdin if stdin != subprocess.DEVNULL else open(os.devnull, "rb") as f:
            r = subprocess.run(["tar", *map(str, args)], executable=TAR, cwd=out,
                               env=clean_env(), stdin=f, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=no_core,
                               start_new_session=True, timeout=120)
    finally:
        if reader:
            reader.kill()
            reader.wait()
    assert r.returncode == -signal.SIGINT, r
    if operation == "create":
        assert r.stderr.decode() == f"tar: {fifo}: Archive is incomplete\n", r
    else:
        assert r.stderr == b"", r
        check_tree(out, False, False, True)


@pytest.mark.parametrize("threads", [True, False], ids=["threads", "one-thread"])
def test_signal_while_the_archive_reader_is_stalled(tmp_path, threads):
    # The reader of a FIFO archive stops reading: tar waits in a write that
    # only the signal ends; it reports the archive incomplete and ends.
    src = tmp_path / "src"
    src.mkdir()
    for i in range(8):
        (src / f"f{i}").write_bytes(os.urandom(256 << 10))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    e = clean_env({"TAR_NO_THREADS": "" if threads else "1"})
    proc = subprocess.Popen(["tar", "-cf", str(fifo), "-C", str(src), "."], executable=TAR,
                            env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=no_core)
    try:
        # Some of the archive has come: tar has it open and is writing.
        import select
        ready, _, _ = select.select([reader], [], [], 60)
        assert ready
        assert len(os.read(reader, 4096)) > 0
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    finally:
        os.close(reader)
        proc.kill()
        proc.wait()
    assert proc.returncode == -signal.SIGTERM, err
    assert err.decode() == f"tar: {fifo}: Archive is incomplete\n"


@pytest.mark.parametrize("args,message", [
    (["-cf", "-", "big"], b"tar: -: Archive is incomplete\n"),
    (["-zcf", "-", "big"], b"tar: -: Archive is incomplete\n"),
    (["-xOf", "a.tar"], b""),
], ids=["create", "create-gzip", "extract-O"])
def test_signal_while_the_data_reader_is_stalled(tmp_path, args, message):
    # Standard output is a pipe whose reader stops after one read: tar fills
    # it (more than the widest pipe holds) and waits in a transfer of member
    # data that only the signal ends, whether it cut the transfer short or
    # failed it.
    if "-xOf" in args and "TSAN_OPTIONS" in os.environ:
        # Seen under ThreadSanitizer only, with splice and with plain
        # writes alike: its runtime keeps the signal from the handler while
        # the write waits, so nothing ends the wait.
        pytest.skip("ThreadSanitizer's runtime holds the signal back here")
    if "-zcf" in args:
        require_tool("gzip")
    (tmp_path / "big").write_bytes(os.urandom(8 << 20))
    subprocess.run(["tar", "-cf", "a.tar", "big"], executable=TAR, cwd=tmp_path, env=clean_env(),
                   check=True, timeout=60)
    proc = subprocess.Popen(["tar", *args], executable=TAR, cwd=tmp_path, env=clean_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=no_core)
    try:
        assert len(proc.stdout.read(4096)) == 4096
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
    err = proc.stderr.read()
    proc.stderr.close()
    assert proc.returncode == -signal.SIGTERM, err
    assert err == message
