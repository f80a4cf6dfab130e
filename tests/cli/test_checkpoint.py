"""Checkpoints: the count of records read and written in every operation,
each action's exact output, action texts and their errors, and the create
reports for files that change while they are read (an exec action changes
the file at a known record).
"""
import fcntl
import gzip
import os
import pty
import re
import select
import subprocess
import sys
import termios
import time
import tty
from pathlib import Path

import pytest

from conftest import TAR, clean_env, make_archive, read_archive

FATAL = "tar: Error is not recoverable: exiting now"


def totals_records(stderr, what, record_size=512):
    """Records moved, as --totals reports them."""
    m = re.search(rf"^Total bytes {what}: (\d+) ", stderr, re.M)
    assert m, stderr
    assert int(m.group(1)) % record_size == 0
    return int(m.group(1)) // record_size


def checkpoint_lines(stderr):
    return [l for l in stderr.splitlines() if "checkpoint" in l]


@pytest.fixture
def tree(tmp_path):
    """Some files, and an archive of them in 512-byte records."""
    Path("t").mkdir()
    for i, n in enumerate([0, 100, 5000, 70000, 12345]):
        Path(f"t/f{i}").write_bytes(os.urandom(n))
    return tmp_path


def make_plain(tar):
    tar.ok("-b", "1", "-cf", "a.tar", "t")
    Path("a.tar.gz").write_bytes(gzip.compress(Path("a.tar").read_bytes()))


def member_data(archive):
    """The data of the archive's files, in archive order."""
    return b"".join(d for _, d in read_archive(archive).values() if d is not None)


def member_names(archive):
    return list(read_archive(archive))


# ---------------------------------------------------------------- counting

# (arguments, what --totals reports, direction of the messages)
OPERATIONS = {
    "create file": (["-cf", "new.tar", "t"], "written", "Write"),
    "create pipe": (["-cf", "-", "t"], "written", "Write"),
    "create gzip": (["-czf", "new.tar.gz", "t"], "written", "Write"),
    "list no-seek": (["--no-seek", "-tf", "a.tar"], "read", "Read"),
    "list stdin": (["-tf", "-"], "read", "Read"),
    "list gzip detected": (["-tf", "a.tar.gz"], "read", "Read"),
    "list gzip option": (["-tzf", "a.tar.gz"], "read", "Read"),
    "extract": (["-xf", "a.tar", "-C", "out"], "read", "Read"),
    "extract stdout": (["-xOf", "a.tar"], "read", "Read"),
    "extract gzip": (["-xf", "a.tar.gz", "-C", "out"], "read", "Read"),
    "extract command": (["-xf", "a.tar", "--to-command=cat >/dev/null"], "read", "Read"),
    "extract command gzip": (["-xf", "a.tar.gz", "--to-command=cat >/dev/null"], "read",
                             "Read"),
}


@pytest.mark.parametrize("interval", ["1", "7"])
@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_every_record_counts(tar, tree, operation, interval):
    # The default action is echo; checkpoints fall at N, 2N, ... of the
    # records the operation really moved.
    make_plain(tar)
    Path("out").mkdir()
    args, what, direction = OPERATIONS[operation]
    stdin = Path("a.tar").read_bytes() if "-" in args and what == "read" else None
    r = tar("-b", "1", "--totals", f"--checkpoint={interval}", *args, input=stdin,
            timeout=60)
    assert r.returncode == 0, r
    records = totals_records(r.stderr, what)
    n = int(interval)
    assert checkpoint_lines(r.stderr) == [
        f"tar: {direction} checkpoint {k}" for k in range(n, records + 1, n)]


@pytest.mark.parametrize("command", ["head -c 10 >/dev/null", "exec 0<&-; sleep 0.2", "true"])
def test_records_after_a_command_stops_reading_still_count(tar, tmp_path, command):
    # A member far larger than the command's pipe: the command leaves
    # before most of it is read, and the records read past it are
    # checkpoints all the same.
    Path("big").write_bytes(os.urandom(4 << 20))
    Path("small").write_bytes(b"after\n")
    tar.ok("-cf", "a.tar", "big", "small")
    r = tar("--totals", "--checkpoint=1", "--ignore-command-error", "-xf", "a.tar",
            f"--to-command={command}", timeout=60)
    assert r.returncode == 0, r
    records = totals_records(r.stderr, "read", 10240)
    assert records == Path("a.tar").stat().st_size // 10240
    assert checkpoint_lines(r.stderr) == [
        f"tar: Read checkpoint {k}" for k in range(1, records + 1)]


def test_records_after_a_command_left_during_the_first_write_still_count(tar, tmp_path):
    # Records of 4 MiB: the first write of the member's data cannot fit the
    # pipe, so the command is gone before it ends and the write comes back
    # short. The rest of the member is still read record by record.
    Path("big").write_bytes(os.urandom(16 << 20))
    Path("small").write_bytes(b"after\n")
    tar.ok("-b", "8192", "-cf", "a.tar", "big", "small")
    r = tar("-b", "8192", "--totals", "--checkpoint=1", "--ignore-command-error", "-xf", "a.tar",
            "--to-command=head -c 10 >/dev/null", timeout=60)
    assert r.returncode == 0, r
    records = totals_records(r.stderr, "read", 8192 * 512)
    assert records == Path("a.tar").stat().st_size // (8192 * 512) == 5
    assert checkpoint_lines(r.stderr) == [
        f"tar: Read checkpoint {k}" for k in range(1, records + 1)]


@pytest.mark.parametrize("operation", [
    ["-rf", "a.tar", "t/f2"],
    ["-uf", "a.tar", "t/f1"],
    ["-Af", "a.tar", "b.tar"],
    ["--delete", "-f", "a.tar", "t/f3"],
    ["--delete", "--no-seek", "-f", "a.tar", "t/f3"],
])
def test_reading_then_writing_counts_both(tar, tree, operation):
    # One count over the records read and then written: every record
    # written is a checkpoint.
    make_plain(tar)
    tar.ok("-b", "1", "-cf", "b.tar", "t/f4")
    os.utime("t/f1", (2_000_000_000, 2_000_000_000))
    r = tar("-b", "1", "--totals", "--checkpoint=1", *operation, timeout=60)
    assert r.returncode == 0, r
    lines = checkpoint_lines(r.stderr)
    numbers = [int(l.rsplit(" ", 1)[1]) for l in lines]
    assert numbers == list(range(1, len(numbers) + 1))
    writes = [l for l in lines if l.startswith("tar: Write checkpoint")]
    assert len(writes) == totals_records(r.stderr, "written") > 0
    assert len(lines) > len(writes)


def test_checkpoints_do_not_change_the_results(tar, tree):
    make_plain(tar)
    tar.ok("-b", "1", "--checkpoint=1", "--checkpoint-action=dot", "-cf", "b.tar", "t")
    assert Path("b.tar").read_bytes() == Path("a.tar").read_bytes()
    r = tar.ok("-b", "1", "--checkpoint=1", "--checkpoint-action=dot", "-xOf", "a.tar")
    assert r.stdout_bytes == member_data("a.tar")


# ---------------------------------------------------------------- actions

def test_dot_goes_to_the_listing_stream(tar, tree):
    make_plain(tar)
    Path("out").mkdir()
    r = tar.ok("-b", "1", "--totals", "--checkpoint-action=dot", "-xf", "a.tar", "-C", "out")
    records = totals_records(r.stderr, "read")
    # Without an interval a dot every 10 records, on standard output.
    assert r.stdout == "." * (records // 10)
    # With the data on standard output the listing stream is standard error.
    r = tar.ok("-b", "1", "--checkpoint=.4", "-xOf", "a.tar")
    assert r.stderr == "." * (records // 4)
    assert r.stdout_bytes == member_data("a.tar")
    r = tar.ok("-b", "1", "--checkpoint=.", "--index-file=idx", "-tf", "a.tar", "--no-seek")
    assert r.stdout == ""
    names = Path("idx").read_text().replace(".", "")
    assert names.split() == [n + "/" if Path(n).is_dir() else n for n in member_names("a.tar")]
    assert Path("idx").read_text().count(".") == records // 10


@pytest.mark.parametrize("text,write_msg,read_msg", [
    ("echo=%u records %s", "{n} records write", "{n} records read"),
    ("echo=%s|%u|%%|%x|%", "write|{n}|%%|%x|%", "read|{n}|%%|%x|%"),
    ("echo=no specifiers", "no specifiers", "no specifiers"),
    ("echo=%%u", "%%u", "%%u"),
    ('echo="quoted\\ttab"', "quoted\ttab", "quoted\ttab"),
    ("echo='single'", "single", "single"),
    ("echo=\"mixed'", "\"mixed'", "\"mixed'"),
    ("echo=\\101\\q\\\\", "A\\q\\", "A\\q\\"),
    ("echo", "Write checkpoint {n}", "Read checkpoint {n}"),
])
def test_echo_texts(tar, tree, text, write_msg, read_msg):
    r = tar.ok("-b", "1", "--totals", "--checkpoint=2", f"--checkpoint-action={text}",
               "-cf", "a.tar", "t")
    records = totals_records(r.stderr, "written")
    lines = [l for l in r.stderr.splitlines() if not l.startswith("Total")]
    assert lines == [f"tar: {write_msg.format(n=n)}" for n in range(2, records + 1, 2)]
    r = tar.ok("-b", "1", "--totals", "--no-seek", "--checkpoint=3",
               f"--checkpoint-action={text}", "-tf", "a.tar")
    records = totals_records(r.stderr, "read")
    lines = [l for l in r.stderr.splitlines() if not l.startswith("Total")]
    assert lines == [f"tar: {read_msg.format(n=n)}" for n in range(3, records + 1, 3)]


def test_several_actions_run_in_order(tar, tree):
    make_plain(tar)
    r = tar.ok("-b", "1", "--totals", "--checkpoint=3", "--checkpoint-action=echo=A",
               "--checkpoint-action=dot", "--checkpoint-action=echo=B%u",
               "--checkpoint-action=exec=echo C$TAR_CHECKPOINT >&2", "-xOf", "a.tar")
    records = totals_records(r.stderr, "read")
    body = r.stderr[:r.stderr.index("Total")]
    assert body == "".join(f"tar: A\n.tar: B{n}\nC{n}\n" for n in range(3, records + 1, 3))


def test_sleep(tar, tree):
    make_archive("one.tar", [("f", b"x", {})])
    start = time.monotonic()
    tar.ok("--checkpoint=1", "--checkpoint-action=sleep=1", "-tf", "one.tar")
    assert time.monotonic() - start >= 1.0
    start = time.monotonic()
    tar.ok("--checkpoint=1", "--checkpoint-action=sleep=0", "-tf", "one.tar")
    assert time.monotonic() - start < 1.0


def run_on_terminal(args, cwd):
    """Run our tar with a new pseudo-terminal as its controlling terminal;
    returns (exit status, what reached the terminal)."""
    master, slave = pty.openpty()
    tty.setraw(slave)

    def take_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(["tar", *args], executable=TAR, cwd=cwd, env=clean_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=take_terminal,
                            pass_fds=(slave,))
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal is closed once the run ends
                break
            if not chunk:
                break
            seen += chunk
        elif proc.poll() is not None:
            break
    status = proc.wait(timeout=60)
    os.close(master)
    return status, seen


def test_ttyout_and_bell_write_to_the_terminal(tar, tree):
    make_plain(tar)
    r = tar.ok("-b", "1", "--totals", "--no-seek", "-tf", "a.tar")
    records = totals_records(r.stderr, "read")
    status, seen = run_on_terminal(
        ["-b", "1", "--no-seek", "--checkpoint=4", "--checkpoint-action=ttyout=%u %s\\r",
         "--checkpoint-action=bell", "-tf", "a.tar"], tree)
    assert status == 0
    assert seen == b"".join(b"%d read\r\a" % n for n in range(4, records + 1, 4))


def test_ttyout_and_bell_without_a_terminal(tar, tree):
    make_plain(tar)
    proc = subprocess.run(["tar", "--checkpoint=1", "--checkpoint-action=ttyout=x",
                           "--checkpoint-action=bell", "-tf", "a.tar"], executable=TAR,
                          cwd=tree, env=clean_env(), capture_output=True,
                          start_new_session=True, timeout=60)
    assert proc.returncode == 0 and proc.stderr == b"", proc
    assert len(proc.stdout.decode().split()) == 6


# ---------------------------------------------------------------- exec

# The actions run where the archiver is, which -C moves.
def exec_env(where):
    return f"env | grep '^TAR_' | sort > {where}/env.$TAR_CHECKPOINT"


@pytest.mark.parametrize("operation,subcommand,fmt", [
    (["--format=ustar", "-cf", "new.tar", "t"], "-c", "ustar"),
    (["--format=posix", "-cf", "new.tar", "t"], "-c", "posix"),
    (["-xf", "a.tar", "-C", "out"], "-x", "zyn"),
    (["--no-seek", "-tf", "a.tar"], "-t", "zyn"),
    (["-tf", "a.tar.gz"], "-t", "zyn"),
])
def test_exec_environment(tar, tree, operation, subcommand, fmt):
    make_plain(tar)
    Path("out").mkdir()
    r = tar.ok("-b", "1", "--totals", "--checkpoint=5", f"--checkpoint-action=exec={exec_env(tree)}",
               *operation)
    records = totals_records(r.stderr, "written" if subcommand == "-c" else "read")
    archive = operation[operation.index("-cf") + 1] if "-cf" in operation else operation[-1]
    if "-C" in operation:
        archive = "a.tar"
    inherited = {k for k in os.environ if k.startswith("TAR_")}
    numbers = list(range(5, records + 1, 5))
    assert sorted(int(p.name.split(".")[1]) for p in Path(".").glob("env.*")) == numbers
    for n in numbers:
        env = dict(l.split("=", 1) for l in Path(f"env.{n}").read_text().splitlines())
        env = {k: v for k, v in env.items() if k not in inherited}
        assert env == {"TAR_VERSION": "1.23", "TAR_ARCHIVE": archive, "TAR_CHECKPOINT": str(n),
                       "TAR_BLOCKING_FACTOR": "1", "TAR_SUBCOMMAND": subcommand,
                       "TAR_FORMAT": fmt}


@pytest.mark.parametrize("command", [
    "exit 3", "no_such_command_zz", "kill -KILL $$", "cat",
])
def test_exec_failures_are_ignored(tar, tree, command):
    make_plain(tar)
    r = tar("-b", "1", "--checkpoint=2", f"--checkpoint-action=exec={command}",
            "-cf", "new.tar", "t", input=b"", timeout=60)
    assert r.returncode == 0, r
    assert [l for l in r.stderr.splitlines() if l.startswith("tar")] == []
    assert Path("new.tar").read_bytes() == Path("a.tar").read_bytes()


@pytest.mark.parametrize("operation", [
    ["-cf", "-", "t"], ["-czf", "-", "t"], ["-tf", "-"], ["-tzf", "-"], ["-xOf", "a.tar"],
])
def test_exec_leaves_the_data_on_the_standard_streams_alone(tar, tree, operation):
    # A command that reads its input and writes output, run while the
    # archive or member data travel on standard input or output, takes
    # nothing from them and adds nothing to them.
    make_plain(tar)
    stdin = Path("a.tar.gz" if "-tzf" in operation else "a.tar").read_bytes()
    reference = tar.ok("-b", "1", "--totals", *operation, input=stdin)
    what = "written" if operation[0] in ("-cf", "-czf") else "read"
    records = totals_records(reference.stderr, what)
    r = tar("-b", "1", "--totals", "--checkpoint=3",
            "--checkpoint-action=exec=head -c 600 >/dev/null; echo hi", *operation,
            input=stdin, timeout=60)
    assert r.returncode == 0, r
    # The command's lines are counted where they may be: standard output
    # that carries archive or member data is compared whole instead (the
    # data, random bytes, may hold "hi" lines of its own).
    command_lines = r.stderr.splitlines()
    if "-czf" in operation:
        assert gzip.decompress(r.stdout_bytes) == gzip.decompress(reference.stdout_bytes)
    elif what == "read" and "-xOf" not in operation:
        # Standard output is only the listing here, which the command shares.
        listing = [l for l in r.stdout.splitlines() if l != "hi"]
        assert listing == reference.stdout.splitlines()
        command_lines += r.stdout.splitlines()
    else:
        assert r.stdout_bytes == reference.stdout_bytes
    assert command_lines.count("hi") == records // 3
    assert totals_records(r.stderr, what) == records


def test_exec_names_reach_no_shell(tar, tmp_path):
    # The archive name reaches the command through the environment only.
    name = "a$(touch PWNED);b.tar"
    Path("f").write_bytes(b"x")
    tar.ok("--checkpoint=1", "--checkpoint-action=exec=printf %s \"$TAR_ARCHIVE\" > seen",
           "-cf", name, "f")
    assert Path("seen").read_text() == name
    assert not Path("PWNED").exists()


# ---------------------------------------------------------------- option errors

@pytest.mark.parametrize("action,message", [
    ("beep", "tar: beep: unknown checkpoint action"),
    ("dot=", "tar: dot=: unknown checkpoint action"),
    ("exec", "tar: exec: unknown checkpoint action"),
    ("Echo", "tar: Echo: unknown checkpoint action"),
    ("sleep=1x", "tar: sleep=1x: not a valid timeout"),
    ("sleep=-1", "tar: sleep=-1: not a valid timeout"),
    ("sleep= 1", "tar: sleep= 1: not a valid timeout"),
    ("sleep=99999999999", "tar: sleep=99999999999: not a valid timeout"),
])
def test_bad_actions_end_the_run_before_any_work(tar, tmp_path, action, message):
    Path("f").write_bytes(b"x")
    r = tar("--checkpoint-action=dot", f"--checkpoint-action={action}", "-cf", "a.tar", "f")
    assert r.returncode == 2
    assert r.stderr.splitlines() == [message, FATAL]
    assert not Path("a.tar").exists()


# ---------------------------------------------------------------- files changing

# A file written in 512-byte records: the exec action runs at a record in
# the middle of its data. Into a regular file the records go out in
# batches, so there the file is larger than a batch.
def make_victim(blocks=40):
    data = os.urandom(blocks * 512)
    Path("victim").write_bytes(data)
    return data


SHRINK = ["-b", "1", "--checkpoint=3", "--checkpoint-action=exec=truncate -s 0 victim"]


@pytest.mark.parametrize("target,blocks", [("-", 40), ("a.tar", 4096)])
def test_file_shrinking_while_read_is_padded(tar, tmp_path, target, blocks):
    data = make_victim(blocks)
    r = tar(*SHRINK, "-cf", target, "victim", timeout=60)
    if target == "-":
        Path("a.tar").write_bytes(r.stdout_bytes)
    assert r.returncode == 1, r
    m = re.fullmatch(r"tar: victim: File shrank by (\d+) bytes; padding with zeros\n",
                     r.stderr)
    assert m, r
    missing = int(m.group(1))
    kept = len(data) - missing
    assert 0 < kept < len(data) and kept % 512 == 0
    info, stored = read_archive("a.tar")["victim"]
    assert info.size == len(data) and stored == data[:kept] + bytes(missing)


def test_file_shrinking_with_ignore_failed_read(tar, tmp_path):
    # The report stays; the status does not rise.
    make_victim()
    r = tar(*SHRINK, "--ignore-failed-read", "-cf", "-", "victim", timeout=60)
    assert r.returncode == 0, r
    assert re.fullmatch(r"tar: victim: File shrank by \d+ bytes; padding with zeros\n",
                        r.stderr), r


@pytest.mark.parametrize("change", [
    "chmod 600 victim",                # the change time moves
    "echo more >> victim",             # it grows
])
def test_file_changed_while_read(tar, tmp_path, change):
    data = make_victim()
    r = tar("-b", "1", "--checkpoint=3", f"--checkpoint-action=exec={change}",
            "-cf", "a.tar", "victim", timeout=60)
    assert r.returncode == 1, r
    assert r.stderr == "tar: victim: file changed as we read it\n"
    info, stored = read_archive("a.tar")["victim"]
    assert info.size == len(data) and stored == data
    make_victim()
    r = tar("-b", "1", "--checkpoint=3", f"--checkpoint-action=exec={change}",
            "--warning=no-file-changed", "-cf", "b.tar", "victim", timeout=60)
    assert r.returncode == 1 and r.stderr == "", r


def test_file_unchanged_gives_no_report(tar, tmp_path):
    make_victim()
    r = tar("-b", "1", "--checkpoint=3", "--checkpoint-action=exec=cat victim >/dev/null",
            "-cf", "a.tar", "victim", timeout=60)
    assert r.returncode == 0 and r.stderr == "", r
