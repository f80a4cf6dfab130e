"""Scripted protocol sessions against build/deck: exact reply bytes.

Each session feeds a whole request stream to the server's standard input
and compares everything it wrote to standard output, byte for byte.
"""
import errno
import os
import resource
import subprocess
from pathlib import Path

import pytest

from conftest import TAR, clean_env

BUILD = Path(os.environ.get("TAR_BUILD_DIR", TAR.parent))
DECK = (BUILD / "deck").resolve()
SANITIZED = os.environ.get("TAR_SANITIZED") == "1"
MAX_COUNT = 64 << 20  # the server's ceiling on read and write counts


def deck(stream, cwd, args=(), limit_memory=False, timeout=60):
    if not DECK.exists():
        pytest.fail(f"{DECK} is not built")

    def limit():
        # A request must not make the server allocate what it claims.
        resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))

    proc = subprocess.run(
        ["deck", *args], executable=DECK, input=stream, cwd=cwd,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(),
        timeout=timeout,
        preexec_fn=limit if limit_memory and not SANITIZED else None)
    return proc


def err(code, text=None):
    return b"E%d\n%s\n" % (code, (text or os.strerror(code)).encode())


def opened(name, mode=b"O_RDONLY"):
    return b"O" + name + b"\n" + mode + b"\n"


@pytest.fixture
def work(tmp_path):
    (tmp_path / "f").write_bytes(b"hello\n")
    (tmp_path / "big").write_bytes(bytes(range(256)) * 8)  # 2048 bytes
    return tmp_path


# (requests, expected replies, expected exit status)
SESSIONS = {
    "read to end of file": (
        opened(b"f") + b"R100\nR10240\nC\n", b"A0\nA6\nhello\nA0\nA0\n", 0),
    "read in pieces": (
        opened(b"f") + b"R3\nR3\nR3\n", b"A0\nA3\nhelA3\nlo\nA0\nA0\n", 0),
    "seek with numbers and names": (
        opened(b"big") + b"L10240\n1\nL-512\n2\nR2\nL5\nSEEK_CUR\nL0\nCUR\nL1\nSET\nL-1\nEND\n",
        b"A0\nA10240\nA1536\nA2\n\x00\x01A1543\nA1543\nA1\nA2047\nA0\n", 0),
    "seek direction out of range": (
        opened(b"f") + b"L0\n3\nL0\n9\n",
        b"A0\n" + err(22, "Seek direction out of range") * 2 + b"A0\n", 0),
    "seek direction unknown": (
        opened(b"f") + b"L0\nSEEK_FOO\nL0\n12\nL0\nCURX\n",
        b"A0\n" + err(22, "Invalid seek direction") * 3 + b"A0\n", 0),
    "seek offset not a number": (
        opened(b"f") + b"L12x\nLx\nL\n",
        b"A0\n" + err(22, "Invalid seek offset") * 3 + b"A0\n", 0),
    "seek offset overflow": (
        opened(b"f") + b"L9223372036854775808\nL-9223372036854775809\nL99999999999999999999999\n",
        b"A0\n" + err(22, "Seek offset out of range") * 3 + b"A0\n", 0),
    "seek before the start": (
        opened(b"f") + b"L-1\n0\n", b"A0\n" + err(errno.EINVAL) + b"A0\n", 0),
    "count not a number": (
        b"Rabc\nR12 3\nR\nWx\nIa\n",
        err(22, "Invalid byte count") * 4 + err(22, "Invalid operation code"), 0),
    "count overflow and ceiling": (
        b"R18446744073709551616\nR%d\nR-5\nW-1\n" % (MAX_COUNT + 1),
        err(22, "Byte count out of range") * 4, 0),
    "tape operation count": (
        opened(b"f") + b"I1\nzz\nI1\n99999999999\nI6\n1\n",
        b"A0\n" + err(22, "Invalid byte count") + err(22, "Byte count out of range")
        + err(errno.ENOTTY) + b"A0\n", 0),
    "status": (
        b"S\nSx\n" + opened(b"f") + b"S\n",
        err(errno.EBADF) + err(22, "Unexpected arguments") + b"A0\n"
        + err(errno.ENOTTY) + b"A0\n", 0),
    "no device open": (
        b"R10\nW1\nxL0\n0\nI1\n1\nC\n", err(errno.EBADF) * 5, 0),
    "open a missing file": (
        opened(b"nosuch/f") + b"C\n", err(errno.ENOENT) + err(errno.EBADF), 0),
    "open modes": (
        opened(b"f", b"O_FOO") + opened(b"f", b"O_RDONLY|") + opened(b"f", b"")
        + opened(b"f", b"1 2 3") + opened(b"f", b"99999999999"),
        err(22, "invalid open mode") * 5, 0),
    "a second open replaces the first": (
        opened(b"f") + opened(b"big") + b"R1\n", b"A0\nA0\nA1\n\x00A0\n", 0),
    "garbage command": (b"X\nC\n", err(22, "Garbage command"), 1),
    "lone newline is garbage": (b"\n", err(22, "Garbage command"), 1),
    "close ends the session": (opened(b"f") + b"C\nR1\n", b"A0\nA0\n", 0),
    "end of input inside an open": (b"Of\n", b"", 1),
    "end of input inside a seek": (opened(b"f") + b"L0\n", b"A0\n", 1),
    "end of input inside a tape operation": (opened(b"f") + b"I1\n", b"A0\n", 1),
}


@pytest.mark.parametrize("name", SESSIONS)
def test_session(work, name):
    stream, replies, status = SESSIONS[name]
    r = deck(stream, work)
    assert r.stdout == replies
    assert r.returncode == status, r.stderr


@pytest.mark.parametrize("mode", [b"2|O_CREAT", b"O_RDWR|O_CREAT", b"RDWR | CREAT",
                                  b"%d O_RDWR|O_CREAT" % (os.O_RDWR | os.O_CREAT),
                                  # The names win over a leading number.
                                  b"0 O_RDWR|O_CREAT",
                                  b"%d" % (os.O_RDWR | os.O_CREAT),
                                  b"2 64"])
def test_open_modes_read_and_write(work, mode):
    stream = opened(b"new", mode) + b"W5\nabcdeL0\n0\nR5\nC\n"
    assert deck(stream, work).stdout == b"A0\nA5\nA0\nA5\nabcdeA0\n"
    assert (work / "new").read_bytes() == b"abcde"


def test_open_without_create_and_write_only(work):
    r = deck(opened(b"new", b"O_WRONLY") + opened(b"f", b"O_WRONLY|O_TRUNC")
             + b"W2\nokR1\n", work)
    assert r.stdout == err(errno.ENOENT) + b"A0\nA2\n" + err(errno.EBADF) + b"A0\n"
    assert (work / "f").read_bytes() == b"ok"


def test_write_premature_eof_writes_nothing(work):
    r = deck(opened(b"out", b"O_WRONLY|O_CREAT") + b"W512\n" + b"x" * 100, work)
    assert r.stdout == b"A0\n" + err(5, "Premature eof") + b"A0\n"
    assert r.returncode == 0
    assert (work / "out").read_bytes() == b""


def test_write_beyond_ceiling_is_passed_over(work):
    # The refused data is read past, so the next request is understood.
    data = b"\0" * (MAX_COUNT + 1)
    stream = (opened(b"out", b"O_WRONLY|O_CREAT") + b"W%d\n" % len(data) + data
              + b"W3\nabcC\n")
    r = deck(stream, work, limit_memory=True)
    assert r.stdout == (b"A0\n" + err(22, "Byte count out of range") + b"A3\nA0\n")
    assert (work / "out").read_bytes() == b"abc"


def test_huge_claims_take_no_memory(work):
    # Under a 512 MiB address-space limit: counts of many gigabytes are
    # refused, not allocated, and a write of exactly the ceiling works.
    data = b"y" * MAX_COUNT
    # The write of 8 GiB comes last: its missing data is passed over to the
    # end of the input.
    stream = (b"R4294967296\n" + opened(b"out", b"O_RDWR|O_CREAT")
              + b"W%d\n" % MAX_COUNT + data + b"L0\n0\nR%d\nW8589934592\n" % MAX_COUNT)
    r = deck(stream, work, limit_memory=True)
    assert r.returncode == 0, r.stderr
    out_of_range = err(22, "Byte count out of range")
    head = out_of_range + b"A0\nA%d\nA0\nA%d\n" % (MAX_COUNT, MAX_COUNT)
    assert r.stdout[:len(head)] == head
    assert r.stdout[len(head):] == data + out_of_range + b"A0\n"


def test_long_line_gets_an_error_and_the_session_goes_on(work):
    stream = b"R" + b"1" * (8 << 20) + b"\n" + b"O" + b"a" * 100000 + b"\n" + opened(b"f") + b"R2\n"
    r = deck(stream, work, limit_memory=True)
    line_error = err(22, "Request line too long")
    assert r.stdout == line_error * 2 + b"A0\nA2\nheA0\n"


def test_long_line_without_newline(work):
    r = deck(b"W" + b"9" * (1 << 20), work, limit_memory=True)
    assert r.stdout == err(22, "Request line too long")
    assert r.returncode == 0


def test_garbage_streams_do_not_crash(work):
    # Binary noise and truncated requests: every outcome is an error reply
    # or an orderly end, never a signal.
    for stream in [bytes(range(256)) * 4, b"W10\n\xff\xfe", b"O\n\n", b"L\n",
                   b"\0\0\0\n", b"I" + b"-" * 100 + b"\n1\n", b"S" * 20000,
                   b"R0\nW0\nL0\n0\n"]:
        r = deck(stream, work)
        assert r.returncode in (0, 1), (stream[:20], r)
        assert r.stdout == b"" or r.stdout[:1] in b"AE"


def test_debug_output(work):
    r = deck(opened(b"f") + b"R2\nX\n", work, args=["--debug=10", "--debug-file=dbg"])
    assert r.returncode == 1
    text = (work / "dbg").read_text()
    assert text == ("C: Of\nC: O_RDONLY\nS: A0\nC: R2\nS: A2\nC: X\n"
                    "garbage input X\nS: E22\nS: Garbage command\nerror: Garbage command\n")


def test_debug_operand_is_level_one(work):
    r = deck(b"Rx\nL1\n5\n", work, args=["log"])
    assert r.stdout == err(22, "Invalid byte count") + err(22, "Seek direction out of range")
    assert (work / "log").read_text() == (
        "error: Invalid byte count\nerror: Seek direction out of range\n")


def test_debug_level_alone_goes_to_stderr(work):
    r = deck(b"C\n", work, args=["-d", "0x0a"])
    assert b"C: C\n" in r.stderr and b"reached EOF" not in r.stderr


@pytest.mark.parametrize("args,message", [
    (["a", "b"], b"too many arguments"),
    (["--debug-file=nosuch/dir/log"], b"cannot open nosuch/dir/log: No such file or directory"),
    (["--debug=x"], b"invalid debug level"),
    (["--bogus"], b"unrecognized option"),
    (["--allow=nosuch/dir/x"], b"nosuch/dir/x: No such file or directory"),
    (["--size-limit=12Q"], b"invalid size limit"),
    (["--size-limit=-1"], b"invalid size limit"),
    (["--size-limit=99999999999T"], b"invalid size limit"),
])
def test_command_line_errors(work, args, message):
    r = deck(b"", work, args=args)
    assert r.returncode == 1
    assert message in r.stderr


# Restricted sessions: (options, requests, replies). work/srv is allowed
# where --allow names it; work/srv/out leads back to work.
RESTRICTED = {
    # A device still open when the input ends is closed with a reply.
    "inside": (["--allow=srv"], opened(b"srv/g") + b"R10\n", b"A0\nA6\ninsideA0\n"),
    "outside": (["--allow=srv"], opened(b"f"), err(errno.EACCES)),
    "dot-dot": (["--allow=srv"], opened(b"srv/../f"), err(errno.EACCES)),
    "link out": (["--allow=srv"], opened(b"srv/out/f"), err(errno.EACCES)),
    "create inside": (["--allow=srv"], opened(b"srv/new", b"O_WRONLY|O_CREAT") + b"W2\nok",
                      b"A0\nA2\nA0\n"),
    "create through a link": (["--allow=srv"], opened(b"srv/out/new", b"O_WRONLY|O_CREAT"),
                              err(errno.EACCES)),
    "a file allowed": (["--allow=f"], opened(b"f") + opened(b"srv/g"),
                       b"A0\n" + err(errno.EACCES)),
    "read-only": (["--read-only"], opened(b"f") + opened(b"f", b"O_RDWR")
                  + opened(b"f", b"O_RDONLY|O_TRUNC") + b"I5\n1\n",
                  b"A0\n" + err(errno.EACCES) * 3),
    "size limit": (["--size-limit=4"], opened(b"new", b"O_WRONLY|O_CREAT") + b"W6\nabcdefW2\nxy",
                   b"A0\n" + err(errno.EFBIG) + err(errno.EFBIG) + b"A0\n"),
}


@pytest.mark.parametrize("name", RESTRICTED)
def test_restricted_session(work, name):
    args, stream, replies = RESTRICTED[name]
    (work / "srv").mkdir()
    (work / "srv" / "g").write_bytes(b"inside")
    (work / "srv" / "out").symlink_to("..")
    r = deck(stream, work, args=[*args, "--debug-file=dbg"])
    assert r.stdout == replies
    assert r.returncode == 0, r.stderr
    log = (work / "dbg").read_text()
    # Every refusal is logged, and only refusals.
    assert log.count("refused") == replies.count(err(errno.EACCES)), log
    assert not (work / "new").exists() or name == "size limit"
    assert (work / "f").read_bytes() == b"hello\n"
    if name == "size limit":
        # What fits went out before the limit stopped the write.
        assert (work / "new").read_bytes() == b"abcd"


def test_help_and_version(work):
    r = deck(b"", work, args=["--help"])
    assert r.returncode == 0
    assert b"Manipulate a tape drive, accepting commands from a remote process" in r.stdout
    assert b"--debug-file=FILE" in r.stdout
    r = deck(b"", work, args=["--usage"])
    assert r.returncode == 0 and b"[--debug=NUMBER]" in r.stdout
    r = deck(b"", work, args=["--version"])
    assert r.returncode == 0
    assert r.stdout.splitlines()[0] == b"deck (ZYN tar) 1.23"


def test_reads_without_splicing(work):
    # Large reads move from a file to the reply by splicing; a device that
    # cannot be spliced from (a proc file) and an output that cannot be
    # spliced to (a file open for appending) give the same replies.
    data = os.urandom(100_000)
    (work / "large").write_bytes(data)
    request = opened(b"large") + b"R70000\nR70000\nR70000\n"
    expected = b"A0\nA70000\n" + data[:70000] + b"A30000\n" + data[70000:] + b"A0\nA0\n"
    assert deck(request, work).stdout == expected
    out = work / "replies"
    with open(out, "ab") as stdout:
        subprocess.run(["deck"], executable=DECK, input=request,
                       cwd=work, stdout=stdout, env=clean_env(), timeout=60, check=True)
    assert out.read_bytes() == expected
    r = deck(opened(b"/proc/self/cmdline") + b"R65536\nR65536\n", work)
    assert r.stdout == b"A0\nA5\ndeck\0A0\nA0\n"
