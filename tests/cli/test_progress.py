"""--progress: one line on standard error, redrawn in place, cleared before
every other message and at the end; standard output and the archive stay
as they are. Standard error is a pseudo-terminal (Python's pty module);
standard output is a pipe the test drains slowly, so a run lasts long enough
for several drawings.
"""
import math
import os
import pty
import re
import select
import signal
import subprocess
import tarfile
import time
from pathlib import Path

import pytest

from conftest import TAR, clean_env, make_archive

MiB = 1024 * 1024
# "1.5MiB / 8.0MiB (18%), 1 file, 0:01 elapsed, 4.2MiB/s, 0:02 left"; total
# and time left only when the total is known, the rate once half a second
# has passed.
FRAME = re.compile(r"^(?P<done>[0-9.]+[KMGT]?i?B)"
                   r"(?: / (?P<total>[0-9.]+[KMGT]?i?B) \((?P<pct>\d+)%\))?"
                   r", (?P<files>\d+) files?, (?P<elapsed>\d+:\d\d(?::\d\d)?) elapsed"
                   r"(?:, (?P<rate>[0-9.]+[KMGT]?i?B)/s(?:, (?P<left>\d+:\d\d(?::\d\d)?) left)?)?$")
# What stays on the terminal at the end: "8.0MiB, 2 files in 0:01, 6.0MiB/s".
SUMMARY = re.compile(r"^(?P<done>[0-9.]+[KMGT]?i?B), (?P<files>\d+) files? in "
                     r"(?P<elapsed>\d+:\d\d(?::\d\d)?)(?:, (?P<rate>[0-9.]+[KMGT]?i?B)/s)?$")


def size_text(size):
    """A size as the line shows it: rounded up to a tenth below ten units."""
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            break
        size /= 1024
    if unit == "B":
        return f"{int(size)}B"
    return f"{math.ceil(size * 10) / 10:.1f}{unit}" if size < 10 else f"{math.ceil(size)}{unit}"


def run(args, cwd, tty=True, drain_rate=None, timeout=60, signal_after=None, env=None,
        stdin=None):
    """Run our tar with stderr on a pty (or a pipe); stdout is read at about
    drain_rate bytes a second; signal_after=(signo, n) sends signo once n
    bytes of stdout have come. Returns (status, stdout, stderr bytes, seconds)."""
    if tty:
        master, slave = pty.openpty()
    else:
        master, slave = os.pipe()
    start = time.monotonic()
    source = open(stdin, "rb") if stdin else subprocess.DEVNULL
    proc = subprocess.Popen(["tar", *map(os.fspath, args)], executable=TAR, cwd=cwd,
                            stdin=source, stdout=subprocess.PIPE, stderr=slave,
                            env=clean_env(env))
    if stdin:
        source.close()
    os.close(slave)
    out, err = bytearray(), bytearray()
    open_fds = {proc.stdout.fileno(), master}
    chunk = 256 * 1024
    try:
        while open_fds:
            if time.monotonic() - start > timeout:
                raise AssertionError("tar did not finish in time")
            ready, _, _ = select.select(list(open_fds), [], [], 1.0)
            for fd in ready:
                try:
                    data = os.read(fd, chunk if fd != master else 65536)
                except OSError:  # the pty reports EIO once the child is gone
                    data = b""
                if not data:
                    open_fds.discard(fd)
                elif fd == master:
                    err += data
                else:
                    out += data
                    if signal_after and len(out) >= signal_after[1]:
                        proc.send_signal(signal_after[0])
                        signal_after = None
                    if drain_rate:
                        time.sleep(len(data) / drain_rate)
        status = proc.wait(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        proc.stdout.close()
    return status, bytes(out), bytes(err), time.monotonic() - start


def screen(data):
    """What a terminal shows after data: carriage return goes back to the
    start of the line, characters overwrite, newline starts the next one."""
    lines, col = [[]], 0
    for ch in data.decode("utf-8", "replace"):
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append([])
            col = 0
        else:
            line = lines[-1]
            line.extend(" " * (col - len(line) + 1) if col >= len(line) else "")
            line[col] = ch
            col += 1
    text = ["".join(l).rstrip() for l in lines]
    while text and not text[-1]:
        text.pop()
    return text


def frames(data):
    """The progress texts drawn, in order."""
    texts = [t.strip() for t in re.split(rb"[\r\n]", data) if t.strip()]
    found = []
    for t in texts:
        m = FRAME.match(t.decode())
        if m:
            found.append(m)
    return found


@pytest.fixture
def big_archive(tmp_path):
    data = os.urandom(8 * MiB)
    make_archive(tmp_path / "a.tar", [("big", data, {}), ("/abs", "tail", {})])
    return data


def test_progress_line_with_known_total(tmp_path, big_archive):
    status, out, err, seconds = run(["--progress", "-xvOf", "a.tar"], tmp_path,
                                    drain_rate=6 * MiB)
    assert status == 0, err
    assert out == big_archive + b"tail"
    # Every message line is clean: the line was erased before each of them,
    # and at the end it gave way to the summary.
    shown = screen(err)
    assert shown[:-1] == ["big", "tar: Removing leading `/' from member names", "/abs"]
    size = os.path.getsize(tmp_path / "a.tar")
    summary = SUMMARY.match(shown[-1])
    assert summary and summary["done"] == size_text(size) and summary["files"] == "2", shown
    drawn = frames(err)
    assert len(drawn) >= 3, err
    assert len(drawn) <= 10 * seconds + 2, (len(drawn), seconds)
    # Sizes are rounded up to a tenth.
    assert {m["total"] for m in drawn} == {size_text(size)}
    pcts = [int(m["pct"]) for m in drawn]
    assert pcts == sorted(pcts) and pcts[-1] > pcts[0] and pcts[-1] <= 100
    assert any(m["rate"] and m["left"] for m in drawn), err
    # The first member is being extracted all along.
    assert {m["files"] for m in drawn} <= {"0", "1"}


def test_totals_on_a_signal_erase_the_line(tmp_path, big_archive):
    status, out, err, _ = run(["--progress", "--totals=SIGUSR1", "-xOf", "a.tar"], tmp_path,
                              drain_rate=6 * MiB, signal_after=(signal.SIGUSR1, 4 * MiB))
    assert status == 0, err
    assert out == big_archive + b"tail"
    shown = screen(err)
    assert len(shown) == 3, shown
    assert re.fullmatch(r"Total bytes read: \d+ \(\S+, \S+/s\)", shown[0]), shown
    assert shown[1] == "tar: Removing leading `/' from member names"
    assert SUMMARY.match(shown[2]), shown
    # The line was drawn before the signal came.
    assert frames(err[:err.index(b"Total bytes")])


def test_progress_while_creating_leaves_the_archive_alone(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    # Long enough (some 3 seconds) for the walk, which yields to the dump,
    # to end first even on a loaded machine.
    for i in range(4):
        (src / f"f{i}").write_bytes(os.urandom(4 * MiB))
    # The estimate is counted on threads of its own: on here even in the
    # run of the suites with the pools off.
    status, out, err, _ = run(["--progress", "-cf", "-", "src"], tmp_path, drain_rate=6 * MiB,
                              env={"TAR_NO_THREADS": ""})
    assert status == 0, err
    plain = subprocess.run(["tar", "-cf", "-", "src"], executable=TAR, cwd=tmp_path,
                           stdout=subprocess.PIPE, env=clean_env(), timeout=60, check=True)
    assert out == plain.stdout
    shown = screen(err)
    assert len(shown) == 1 and SUMMARY.match(shown[0]), shown
    assert SUMMARY.match(shown[0])["files"] == "5"
    drawn = frames(err)
    assert len(drawn) >= 3, err
    assert any(m["rate"] for m in drawn), err
    # The walk that estimates the size ends long before the dump: the
    # total is the archive's own size (plain names, whole records), with a
    # percentage that only grows and the time left.
    with_total = [m for m in drawn if m["total"]]
    assert with_total, err
    assert {m["total"] for m in with_total} == {size_text(len(out))}
    pcts = [int(m["pct"]) for m in with_total]
    assert pcts == sorted(pcts) and pcts[-1] <= 100
    assert any(m["left"] for m in with_total), err
    files = [int(m["files"]) for m in drawn]
    assert files == sorted(files) and files[-1] <= 5


@pytest.mark.parametrize("env", [{"TAR_NO_THREADS": "1"}, {"TAR_NO_THREADS": ""}],
                         ids=["one thread", "-T -"])
def test_no_estimate_without_threads_or_from_standard_input(tmp_path, env):
    src = tmp_path / "src"
    src.mkdir()
    for i in range(4):
        (src / f"f{i}").write_bytes(os.urandom(2 * MiB))
    (tmp_path / "names").write_text("src\n")
    args = (["--progress", "-cf", "-", "src"] if env["TAR_NO_THREADS"]
            else ["--progress", "-cf", "-", "-T", "-"])
    status, out, err, _ = run(args, tmp_path, drain_rate=6 * MiB, env=env,
                              stdin=tmp_path / "names")
    assert status == 0, err
    drawn = frames(err)
    assert len(drawn) >= 3, err
    assert all(m["total"] is None and m["left"] is None for m in drawn)


@pytest.mark.parametrize("program", ["gzip", "xz"])
def test_compressed_archive_file_shows_how_much_was_read(tmp_path, big_archive, program):
    # The percentage counts the compressed bytes the program has read of
    # the file against its size.
    name = f"a.tar.{'gz' if program == 'gzip' else 'xz'}"
    with open(tmp_path / "a.tar", "rb") as fin, open(tmp_path / name, "wb") as fout:
        subprocess.run([program, "-1", "-c"], stdin=fin, stdout=fout, check=True, timeout=120)
    status, out, err, _ = run(["--progress", "-xOf", name], tmp_path, drain_rate=6 * MiB)
    assert status == 0, err
    assert out == big_archive + b"tail"
    drawn = frames(err)
    assert len(drawn) >= 3, err
    size = os.path.getsize(tmp_path / name)
    assert {m["total"] for m in drawn} == {size_text(size)}
    pcts = [int(m["pct"]) for m in drawn]
    assert pcts == sorted(pcts) and pcts[-1] > pcts[0], pcts


@pytest.mark.parametrize("opts,tty,shown", [
    (["--progress"], True, True),
    (["--progress=always"], False, True),
    (["--progress"], False, False),
    (["--progress=never"], True, False),
    ([], True, False),
])
def test_when_the_line_is_shown(tmp_path, big_archive, opts, tty, shown):
    status, out, err, _ = run([*opts, "-xOf", "a.tar"], tmp_path, tty=tty)
    assert status == 0, err
    assert out == big_archive + b"tail"
    message = b"tar: Removing leading `/' from member names"
    if shown:
        assert frames(err), err
        assert b"\r" in err
        lines = screen(err)
        # A terminal keeps a summary of the run.
        if tty:
            assert lines[0] == message.decode() and SUMMARY.match(lines[1]) and len(lines) == 2
        else:
            assert lines == [message.decode()]
    else:
        assert err.replace(b"\r\n", b"\n") == message + b"\n"


def test_bad_progress_argument(tar):
    r = tar("--progress=sometimes", "-tf", "a.tar")
    assert r.returncode == 2
    assert r.stderr.startswith("tar: invalid argument `sometimes' for `--progress'\n"
                               "Valid arguments are:\n  - `auto'\n  - `always'\n  - `never'\n")
