"""When listing lines reach their stream. Lines are buffered, yet their order
against diagnostics and child processes sharing the output is what a flush
after every line would give; a terminal gets every line at once, and a
line never waits long for slow input.
"""
import os
import re
import pty
import subprocess
import threading
import time

import pytest

from conftest import TAR, clean_env, make_archive, open_fifo_writer, read_output_until, require_tool

def run_merged(args, cwd):
    """Run our tar with stdout and stderr on one pipe; returns (status, text)."""
    proc = subprocess.run(["tar", *args], executable=TAR, cwd=cwd, env=clean_env(),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60)
    return proc.returncode, proc.stdout.decode()


def three_members(tmp_path):
    return make_archive(tmp_path / "a.tar", [("a", b"1\n", {}), ("b", b"2\n", {}),
                                             ("c", b"3\n", {})])


def test_diagnostic_comes_after_the_lines_listed_before_it(tmp_path):
    # A bad header between b and c: the message about it belongs between
    # their lines, on one pipe as on a terminal.
    good = make_archive(tmp_path / "g.tar", [("a", b"1", {}), ("b", b"2", {})]).read_bytes()
    tail = make_archive(tmp_path / "t.tar", [("c", b"3", {})]).read_bytes()
    # a, b: header and data block each; then garbage where a header belongs.
    (tmp_path / "bad.tar").write_bytes(good[:4 * 512] + b"\x01" * 512 + tail)
    for flags in ("-tf", "-tvf"):
        status, out = run_merged([flags, "bad.tar"], tmp_path)
        lines = out.splitlines()
        names = [line.rsplit(" ", 1)[-1] for line in lines]
        skip = "tar: Skipping to next header"
        assert skip in lines, out
        i = lines.index(skip)
        assert names[:i] == ["a", "b"], out
        assert names[i + 1] == "c", out
        assert status == 2


@pytest.mark.parametrize("options, per_member", [
    # The command runs once the member's line is out.
    (["--to-command=echo child $TAR_FILENAME"], lambda m: [m, f"child {m}"]),
    # One block per record: a checkpoint before reading each member's
    # header and one before its data block.
    (["--checkpoint=1", "--checkpoint-action=exec=echo checkpoint"],
     lambda m: ["checkpoint", m, "checkpoint"]),
], ids=["to-command", "checkpoint-exec"])
def test_child_output_never_overtakes_earlier_lines(tmp_path, options, per_member):
    three_members(tmp_path)
    status, out = run_merged(["-b", "1", "-xvf", "a.tar", *options], tmp_path)
    assert status == 0, out
    expected = [line for m in ("a", "b", "c") for line in per_member(m)]
    assert out.splitlines()[:len(expected)] == expected, out


@pytest.mark.parametrize("feed", ["stall", "trickle"])
@pytest.mark.parametrize("args", [["-tf"], ["-xvf"], ["--index-file=/dev/stdout", "-tvf"]],
                         ids=["list", "extract", "index-file"])
def test_line_reaches_a_pipe_while_input_is_slow(tmp_path, args, feed):
    # Records of two blocks: the first holds the first member whole. The
    # rest either comes only once the first line was seen (the input
    # stalls, tar waits in a read), or a record every 30 ms, so that no
    # read waits long but the input lasts about a second.
    data = make_archive(tmp_path / "src.tar", [("first", b"x" * 100, {}),
                                               ("second", b"y" * 30 * 1024, {})]).read_bytes()
    first, rest = data[:1024], data[1024:]
    assert rest.startswith(b"second")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "out").mkdir()
    proc = subprocess.Popen(["tar", "-b", "2", *args, str(fifo), "-C", "out"], executable=TAR,
                            cwd=tmp_path, env=clean_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writer = None
    try:
        fd = open_fifo_writer(fifo, proc)
        os.write(fd, first)
        start = time.monotonic()
        if feed == "trickle":
            def trickle():
                try:
                    for i in range(0, len(rest), 1024):
                        time.sleep(0.03)
                        os.write(fd, rest[i:i + 1024])
                except BrokenPipeError:
                    pass  # tar stops reading after the end-of-archive blocks
                os.close(fd)
            writer = threading.Thread(target=trickle)
            writer.start()
        seen = read_output_until(proc, lambda seen: seen.endswith(b"\n"))
        waited = time.monotonic() - start
        assert seen.split(b"\n")[0].endswith(b" first") or seen.startswith(b"first\n"), seen
        # The line may wait about a tenth of a second, far less than the
        # input takes.
        assert waited < 0.6, waited
        if writer:
            assert writer.is_alive()
            writer.join(timeout=60)
        else:
            os.write(fd, rest)
            os.close(fd)
        out, err = proc.communicate(timeout=60)
    finally:
        if writer:
            writer.join(timeout=60)
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=60)
    assert proc.returncode == 0, err
    names = [line.rsplit(" ", 1)[-1] for line in (seen + out).decode().splitlines()]
    assert names == ["first", "second"]


def count_listing_writes(args, cwd, stdout):
    """Run our tar under strace; returns the number of writes to any
    descriptor but stderr (the listing goes to stdout or the index file)."""
    strace = require_tool("strace")
    log = cwd / "strace.log"
    subprocess.run([strace, "-e", "trace=write,open,openat,close", "-o", str(log), "--",
                    str(TAR), *args],
                   cwd=cwd, env=clean_env(), stdin=subprocess.DEVNULL, stdout=stdout,
                   stderr=subprocess.DEVNULL, timeout=60, check=True)
    # A sanitizer runtime keeps files of its own (ThreadSanitizer's
    # /tmp/tsan.rodata.PID); what it writes there is not the listing.
    runtime_fds = set()
    count = 0
    for line in log.read_text().splitlines():
        call, _, rest = line.partition("(")
        fd = re.match(r"\d*", rest).group(0)
        result = re.search(r"= (-?\d+)", line.rsplit(")", 1)[-1])
        if call in ("open", "openat"):
            if "tsan." in line and result and result.group(1) != "-1":
                runtime_fds.add(result.group(1))
        elif call == "close":
            runtime_fds.discard(fd)
        elif call == "write" and fd != "2" and fd not in runtime_fds:
            count += 1
    return count


@pytest.mark.parametrize("flags", ["-tf", "-tvf"])
@pytest.mark.parametrize("stream", [[], ["--index-file=/dev/stdout"]],
                         ids=["stdout", "index-file"])
def test_terminal_gets_each_line_pipe_gets_them_together(tmp_path, flags, stream):
    members = [(f"m{i:03}", b"", {}) for i in range(200)]
    make_archive(tmp_path / "m.tar", members)
    master, slave = pty.openpty()
    try:
        # Reading the terminal keeps it from filling up.
        with open(tmp_path / "pty.out", "wb") as sink:
            proc = subprocess.Popen(["cat"], stdin=master, stdout=sink)
            on_tty = count_listing_writes([*stream, flags, "m.tar"], tmp_path, slave)
            os.close(slave)
            slave = None
            proc.wait(timeout=60)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    assert on_tty == len(members)
    on_pipe = count_listing_writes([*stream, flags, "m.tar"], tmp_path, subprocess.PIPE)
    # 200 short lines fit in a few buffers.
    assert on_pipe <= 5, on_pipe
