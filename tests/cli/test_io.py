"""The record buffer and archive opening seen from the command line: record
sizes, short reads, empty and truncated archives, standard input and
output, the null device, remote names and the --totals report."""
import io
import os
import re
import signal
import subprocess
import tarfile
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import TAR, clean_env, make_archive, read_archive, require_tool

TOTAL_RE = r"Total bytes {}: {} \({}, (\?|[0-9.]+[KMGTPEZY]?i?B)/s\)\n"


def test_empty_archive_file(tar):
    open("empty.tar", "wb").close()
    r = tar("-tf", "empty.tar")
    assert r.returncode == 2
    assert r.stdout == ""
    assert "tar: This does not look like a tar archive\n" in r.stderr


def test_empty_standard_input(tar):
    r = tar("-tf", "-", input=b"")
    assert r.returncode == 2
    assert "tar: This does not look like a tar archive\n" in r.stderr


@pytest.mark.parametrize("args,record", [
    ((), 10240), (("-b", "1"), 512), (("-b", "4"), 2048),
    (("--record-size=4096",), 4096), (("-b", "64"), 32768),
])
def test_created_archive_is_whole_records(tar, tmp_path, args, record):
    (tmp_path / "f").write_bytes(os.urandom(7000))
    tar.ok(*args, "-cf", "a.tar", "f")
    size = os.path.getsize("a.tar")
    assert size % record == 0
    # The shortest whole number of records holding header, data and the
    # two end blocks.
    assert size == -(-(512 + 7168 + 1024) // record) * record
    assert read_archive("a.tar")["f"][1] == (tmp_path / "f").read_bytes()


def feed_fifo(path, data, piece, pause=0.002):
    def run():
        try:
            with open(path, "wb", buffering=0) as f:
                for i in range(0, len(data), piece):
                    f.write(data[i:i + piece])
                    time.sleep(pause)
        except BrokenPipeError:
            pass  # the reader gave up, as it must on unaligned data
    t = threading.Thread(target=run)
    t.start()
    return t


@pytest.fixture
def member_archive(tmp_path):
    members = [(f"m{i}", os.urandom(3000 + i * 700), {}) for i in range(12)]
    path = make_archive(tmp_path / "src.tar", members)
    return path, [m[0] for m in members]


@pytest.mark.parametrize("args", [("-B",), ("-B", "-b", "4"), ("-B", "--record-size=1024")])
def test_short_reads_from_a_pipe_are_completed_with_B(tar, tmp_path, member_archive, args):
    src, names = member_archive
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    t = feed_fifo(fifo, src.read_bytes(), 700)
    r = tar(*args, "-tf", str(fifo), timeout=60)
    t.join()
    assert r.returncode == 0, r
    assert r.stdout.split() == names


def test_unaligned_pipe_reads_without_B_are_fatal(tar, tmp_path, member_archive):
    src, _ = member_archive
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # The first record is always completed (the archive's first bytes are
    # probed); after it, pieces that end inside a block cannot be records.
    t = feed_fifo(fifo, src.read_bytes(), 700, pause=0.02)
    r = tar("-tf", str(fifo), timeout=60)
    t.join()
    assert r.returncode == 2
    assert re.search(r"tar: Unaligned block \([0-9]+ bytes?\) in archive\n", r.stderr)


def test_stdin_completes_short_reads_without_B(tar, tmp_path, member_archive):
    src, names = member_archive
    proc = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import sys,time\nd=open(sys.argv[1],'rb').read()\n"
         "for i in range(0,len(d),700):\n"
         " sys.stdout.buffer.write(d[i:i+700]); sys.stdout.flush(); time.sleep(0.001)",
         str(src)], stdout=subprocess.PIPE)
    try:
        r = subprocess.run([str(tar.binary), "-tf", "-"], stdin=proc.stdout,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    finally:
        # A reader that fails must not leave the writer blocked for ever.
        proc.stdout.close()
        proc.wait(timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == names


def test_trailing_fragment_is_dropped(tar, tmp_path):
    path = make_archive(tmp_path / "a.tar", [("f", "data", {})])
    with open(path, "ab") as f:
        f.write(b"\x01" * 100)
    r = tar.ok("-tf", str(path))
    assert r.stdout == "f\n"


@pytest.mark.parametrize("seek", [[], ["--seek"], ["--no-seek"]])
def test_truncated_archive_is_noticed(tar, tmp_path, seek):
    # The member claims 200 KiB; the file ends after 30 KiB: seeking over
    # the data must not hide that.
    path = make_archive(tmp_path / "big.tar", [("big", os.urandom(200 * 1024), {})])
    with open(path, "r+b") as f:
        f.truncate(30 * 1024)
    r = tar("-tf", str(path), *seek)
    assert r.returncode == 2
    assert "tar: Unexpected EOF in archive\n" in r.stderr


def test_archive_is_a_directory(tar, tmp_path):
    (tmp_path / "d").mkdir()
    r = tar("-tf", "d")
    assert r.returncode == 2
    assert "tar: d: Cannot read: Is a directory\n" in r.stderr
    assert "tar: At beginning of tape, quitting now\n" in r.stderr


def test_missing_archive(tar):
    r = tar("-tf", "nothere.tar")
    assert r.returncode == 2
    assert "tar: nothere.tar: Cannot open: No such file or directory\n" in r.stderr


# args, the stream that is a terminal, what the run says
TERMINAL_CASES = [
    (["-t"], "stdin", "read"),
    (["-x"], "stdin", "read"),
    (["-tvf", "-"], "stdin", "read"),
    (["-d"], "stdin", "read"),
    (["-c", "f"], "stdout", "write"),
    (["-cz", "f"], "stdout", "write"),
    (["-cj", "f"], "stdout", "write"),
    (["--delete", "-f", "-", "f"], "stdout", "write"),
    (["--delete", "-f", "-", "f"], "stdin", "read"),
]


@pytest.mark.parametrize("args,terminal,what", TERMINAL_CASES,
                         ids=[" ".join(c[0]) + " " + c[1] for c in TERMINAL_CASES])
def test_archive_on_a_terminal_is_refused(tar, tmp_path, args, terminal, what):
    # With no -f the archive is standard input or output: a terminal there
    # means the -f was forgotten. The run says so at once instead of
    # waiting for typed bytes or writing binary data to the screen, and
    # the same way every time (a compressor never starts).
    import pty
    (tmp_path / "f").write_text("data\n")
    tar.ok("-cf", "a.tar", "f")
    message = {"read": "tar: Refusing to read the archive from a terminal (missing -f option?)\n",
               "write": "tar: Refusing to write the archive to a terminal (missing -f option?)\n"}
    for attempt in range(3):
        master, slave = pty.openpty()
        try:
            with open("a.tar", "rb") as archive:
                proc = subprocess.run(
                    ["tar", *args], executable=TAR, cwd=tmp_path, env=clean_env(),
                    stdin=slave if terminal == "stdin" else archive,
                    stdout=slave if terminal == "stdout" else subprocess.PIPE,
                    stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(slave)
            os.close(master)
        assert proc.returncode == 2
        assert proc.stderr.decode() == message[what] + "tar: Error is not recoverable: exiting now\n"
    assert (tmp_path / "a.tar").stat().st_size == 10240


def test_stdout_archive_moves_listing_to_stderr(tar, tmp_path):
    (tmp_path / "f").write_text("x\n")
    r = tar.ok("-cvf", "-", "f")
    assert r.stderr == "f\n"
    assert len(r.stdout_bytes) == 10240
    with tarfile.open(fileobj=io.BytesIO(r.stdout_bytes)) as tf:
        assert tf.getnames() == ["f"]
    # And back in through standard input.
    r = tar.ok("-tvf", "-", input=r.stdout_bytes)
    assert r.stdout.endswith(" f\n")


def test_null_device_writes_nothing_but_counts(tar, tmp_path):
    (tmp_path / "f").write_bytes(b"z" * 20000)
    r = tar.ok("--totals", "-cf", "/dev/null", "f")
    assert re.fullmatch(TOTAL_RE.format("written", 30720, r"30KiB"), r.stderr)


def test_totals_lines(tar, tmp_path):
    (tmp_path / "f").write_text("x")
    r = tar.ok("--totals", "-cf", "a.tar", "f")
    assert re.fullmatch(TOTAL_RE.format("written", 10240, "10KiB"), r.stderr)
    r = tar.ok("--totals", "-tf", "a.tar")
    assert r.stdout == "f\n"
    assert re.fullmatch(TOTAL_RE.format("read", 10240, "10KiB"), r.stderr)
    r = tar.ok("--totals", "-b", "1", "-cf", "b.tar", "f")
    assert re.fullmatch(TOTAL_RE.format("written", 2048, "2.0KiB"), r.stderr)


def test_remote_name_is_never_a_local_file(tar, tmp_path):
    # The name goes to the remote client, whose remote shell cannot run here.
    (tmp_path / "f").write_text("x")
    shell = f"--rsh-command={tmp_path}/nosuch"
    r = tar("-cf", "localhost:arch.tar", shell, "f")
    assert r.returncode == 2
    # The colon is escaped when the name leads a diagnostic.
    assert "tar: localhost\\:arch.tar: Cannot open: Input/output error\n" in r.stderr
    assert not (tmp_path / "localhost:arch.tar").exists()
    r = tar("-tf", "localhost:arch.tar", shell)
    assert r.returncode == 2


@pytest.mark.parametrize("name", ["h:x.tar", "./a:b.tar"])
def test_local_names_with_colons(tar, tmp_path, name):
    (tmp_path / "f").write_text("x")
    args = ["--force-local"] if not name.startswith("./") else []
    tar.ok(*args, "-cf", name, "f")
    assert (tmp_path / name).exists()
    assert tar.ok(*args, "-tf", name).stdout == "f\n"


def test_archive_is_not_archived_into_itself(tar, tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "d/f").write_text("x")
    r = tar("-cf", "d/self.tar", "d")
    names = read_archive(tmp_path / "d/self.tar")
    assert "d/self.tar" not in names
    assert "d/f" in names


@pytest.mark.parametrize("args", [(), ("-z",)])
def test_backup_of_an_archive_being_overwritten(tar, tmp_path, args):
    (tmp_path / "old").write_text("1")
    (tmp_path / "new").write_text("2")
    tar.ok("-cf", "a.tar", "old")
    tar.ok("--backup", *args, "-cf", "a.tar", "new")
    assert tar.ok("-tf", "a.tar~").stdout == "old\n"
    assert tar.ok("-tf", "a.tar").stdout == "new\n"
    tar.ok("--backup=numbered", *args, "-cf", "a.tar", "old")
    assert tar.ok("-tf", "a.tar.~1~").stdout == "new\n"
    assert tar.ok("-tf", "a.tar").stdout == "old\n"


def test_write_error_is_fatal_after_the_totals(tar, tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    (tmp_path / "f").write_text("x")
    r = tar("--totals", "-cf", "/dev/full", "f")
    assert r.returncode == 2
    assert r.stderr.startswith("Total bytes written: 0 (0B, ?/s)\n"
                               "tar: /dev/full: Cannot write: No space left on device\n")
    # Through a compressor, the reblocking child meets the error and the
    # archiver reports how the child ended.
    r = tar("-z", "-cf", "/dev/full", "f")
    assert r.returncode == 2
    assert "tar (child): /dev/full: Cannot write: No space left on device\n" in r.stderr
    assert "tar: Child returned status 2\n" in r.stderr


# Member sizes whose archives end on both sides of record boundaries and
# of the larger boundaries at which records are written in batches.
BOUNDARY_SIZES = [0, 1, 10240 - 1536, 10240 - 1024, 10240, 163840 - 1536,
                  163840 - 1024, 163840 - 512, 163840, 163841, 2 * 163840 + 5000]


@pytest.mark.parametrize("args", [(), ("-b", "1"), ("-b", "7"), ("-b", "64")])
def test_regular_file_archive_has_the_bytes_sent_to_a_pipe(tar, tmp_path, args):
    # Written to a pipe the archive goes out one record per write: the file
    # must hold the very same bytes, of the same length.
    data = os.urandom(max(BOUNDARY_SIZES))
    for i, size in enumerate(BOUNDARY_SIZES):
        (tmp_path / f"f{i}").write_bytes(data[:size])
    names = [f"f{i}" for i in range(len(BOUNDARY_SIZES))]
    record = 512 * int(args[1]) if args else 10240
    for members in [[n] for n in names] + [names]:
        tar.ok(*args, "-cf", "a.tar", *members)
        piped = tar.ok(*args, "-cf", "-", *members).stdout_bytes
        got = (tmp_path / "a.tar").read_bytes()
        assert got == piped, members
        assert len(got) % record == 0
    content = read_archive("a.tar")
    assert [content[n][1] for n in names] == [data[:s] for s in BOUNDARY_SIZES]
    # Standard output that is a regular file is written like one.
    from conftest import clean_env
    with open(tmp_path / "out.tar", "wb") as out:
        r = subprocess.run(["tar", *args, "-cf", "-", *names], executable=tar.binary,
                           cwd=tar.cwd, stdout=out, stderr=subprocess.PIPE, env=clean_env())
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out.tar").read_bytes() == piped


def run_with_file_limit(tar, limit, *args):
    """Run with files limited to limit bytes; writes past it fail with EFBIG."""
    import resource
    import signal
    from conftest import clean_env

    def limit_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return subprocess.run(["tar", *args], executable=tar.binary, cwd=tar.cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=clean_env(), preexec_fn=limit_size, timeout=60)


@pytest.mark.parametrize("limit,message", [
    (3 * 10240 + 1000, "tar: a.tar: Wrote only 1000 of 10240 bytes\n"),
    (5 * 10240, "tar: a.tar: Cannot write: File too large\n"),
    (17 * 10240 + 512, "tar: a.tar: Wrote only 512 of 10240 bytes\n"),
])
def test_write_error_reports_the_record_that_failed(tar, tmp_path, limit, message):
    (tmp_path / "f").write_bytes(os.urandom(40 * 10240))
    tar.ok("-cf", "full.tar", "f")
    r = run_with_file_limit(tar, limit, "--totals", "-cf", "a.tar", "f")
    assert r.returncode == 2
    done = limit // 10240 * 10240
    assert re.fullmatch(rf"Total bytes written: {done} \([^)]*\)\n"
                        + re.escape(message + "tar: Error is not recoverable: exiting now\n"),
                        r.stderr.decode()), r.stderr
    # Everything written before the failure is the start of the archive.
    got = (tmp_path / "a.tar").read_bytes()
    assert len(got) == limit
    assert got == (tmp_path / "full.tar").read_bytes()[:limit]


def test_fatal_error_keeps_the_complete_records(tar, tmp_path):
    # The change of directory fails after the first member: the records
    # already complete are in the file, exactly as a pipe receives them.
    size = 3000000
    (tmp_path / "f").write_bytes(os.urandom(size))
    r = tar("-cf", "a.tar", "f", "-C", "missing", "g")
    assert r.returncode == 2
    assert r.stderr.endswith("tar: Error is not recoverable: exiting now\n")
    piped = tar("-cf", "-", "f", "-C", "missing", "g")
    assert piped.returncode == 2
    got = (tmp_path / "a.tar").read_bytes()
    assert got == piped.stdout_bytes
    blocks = 1 + -(-size // 512)
    assert len(got) == (blocks - 1) // 20 * 10240
    tar.ok("-cf", "full.tar", "f")
    assert got == (tmp_path / "full.tar").read_bytes()[:len(got)]


@pytest.mark.parametrize("blocking", ["1", "7", "20", "64"])
def test_member_data_spanning_many_records_reads_back_whole(tar, tmp_path, blocking):
    # Member data is handed to the extractor as far as the records read so
    # far reach; every byte, and the member after it, must come back in order.
    big = os.urandom(1_300_001)
    make_archive(tmp_path / "a.tar", [("big", big, {}), ("small", b"tail\n", {}),
                                      ("big2", big[::-1], {})])
    r = tar.ok("-b", blocking, "-xOf", "a.tar")
    assert r.stdout_bytes == big + b"tail\n" + big[::-1]
    r = tar.ok("-b", blocking, "-xOf", "a.tar", "big2")
    assert r.stdout_bytes == big[::-1]


# A checkpoint that never falls due changes nothing.
def test_checkpoint_that_never_falls_due_changes_nothing(tar, tmp_path):
    (tmp_path / "f").write_bytes(os.urandom(7000))
    tar.ok("-b", "1", "--checkpoint=100", "--checkpoint-action=dot", "-cf", "a.tar", "f")
    r = tar("-b", "1", "--checkpoint=100", "-tf", "a.tar")
    assert r.returncode == 0 and r.stdout == "f\n" and r.stderr == "", r


# ---- Regressions of faults found by fuzzing and by hand ------------------------


def pax_member(name, records, data=b""):
    """A pax 'x' header carrying records, then the member itself."""
    text = b""
    for key, value in records:
        body = b" %s=%s\n" % (key, value)
        n = len(body) + 1
        while len(b"%d" % n) + len(body) != n:
            n += 1
        text += b"%d" % n + body
    x = tarfile.TarInfo("PaxHeaders/" + name)
    x.type = tarfile.XHDTYPE
    x.size = len(text)
    hdr = tarfile.TarInfo(name)
    hdr.size = len(data)
    pad = lambda b: b + b"\0" * (-len(b) % 512)
    return (x.tobuf(tarfile.USTAR_FORMAT) + pad(text) + hdr.tobuf(tarfile.USTAR_FORMAT)
            + pad(data))


def base256_size(name, size):
    """A ustar header whose size field is base-256."""
    hdr = bytearray(tarfile.TarInfo(name).tobuf(tarfile.USTAR_FORMAT))
    hdr[124:136] = b"\x80" + size.to_bytes(11, "big")
    hdr[148:156] = b" " * 8
    hdr[148:156] = b"%06o\0 " % sum(hdr)
    return bytes(hdr)


@pytest.mark.parametrize("huge", [
    pax_member("huge", [(b"size", b"9223372036854775807")]),
    base256_size("huge", (1 << 63) - 1),
    base256_size("huge", (1 << 63) - 512),
], ids=["pax size", "base-256 largest", "base-256 near largest"])
@pytest.mark.parametrize("seek", [[], ["--no-seek"]])
def test_member_size_near_the_largest_offset(tar, tmp_path, huge, seek):
    # After more than one record of other members, so that skipping the
    # huge member seeks from an offset past zero.
    first = tarfile.TarInfo("first")
    first.size = 30000
    data = first.tobuf(tarfile.USTAR_FORMAT) + b"x" * 30000 + b"\0" * (-30000 % 512)
    (tmp_path / "a.tar").write_bytes(data + huge + b"\0" * 4096)
    r = tar("-tf", "a.tar", *seek)
    assert r.returncode == 2, r
    assert r.stdout == "first\nhuge\n"
    assert r.stderr == ("tar: Unexpected EOF in archive\n"
                        "tar: Error is not recoverable: exiting now\n")


def max_rss_kib(args, cwd):
    """Peak resident memory of one run of our tar, in KiB."""
    code = ("import resource,subprocess,sys;"
            "subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,check=True,timeout=120);"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run(["/usr/bin/python3", "-c", code, str(TAR), *args], cwd=cwd,
                         stdout=subprocess.PIPE, env=clean_env(), check=True)
    return int(out.stdout)


def test_huge_blocking_factor_costs_only_what_is_read(tar, tmp_path):
    # A 10 KiB archive read with a 2 GiB record: the record buffer is not
    # filled up front, which would cost all of it. (The sanitizers' shadow
    # of the buffer alone is an eighth of it.)
    (tmp_path / "f").write_bytes(b"x" * 5000)
    tar.ok("-cf", "a.tar", "f")
    assert max_rss_kib(["-b", "4194303", "-tf", "a.tar"], tmp_path) < 512 * 1024


def big_listing_archive(tmp_path):
    # The listing is larger than a pipe holds.
    path = tmp_path / "big.tar"
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tf:
        for i in range(3000):
            tf.addfile(tarfile.TarInfo("member-%05d-%s" % (i, "n" * 60)))
    return path


@pytest.mark.parametrize("args", [["-tf", "big.tar"], ["-tvf", "big.tar"],
                                  ["-cf", "-", "big.tar"], ["-xOf", "big2.tar"]])
def test_reader_of_standard_output_gone(tar, tmp_path, args):
    # As `tar ... | head -1`: the run ends at once, silently, killed by
    # SIGPIPE, instead of reporting a write error.
    big_listing_archive(tmp_path)
    with tarfile.open(tmp_path / "big2.tar", "w") as tf:
        info = tarfile.TarInfo("data")
        info.size = 1 << 20
        tf.addfile(info, io.BytesIO(os.urandom(1 << 20)))
    proc = subprocess.Popen(["tar", *args], executable=TAR, cwd=tmp_path, env=clean_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert len(proc.stdout.read(512)) == 512
    proc.stdout.close()
    err = proc.stderr.read()
    proc.wait(timeout=60)
    assert proc.returncode == -signal.SIGPIPE
    assert err == b""


@pytest.mark.parametrize("names", [["big.tar", "noise"], ["tiny"]], ids=["large", "tiny"])
def test_pipe_to_a_compressor_keeps_its_error_report(tar, tmp_path, names):
    # Standard output's reader goes away, but tar writes to gzip, whose
    # death closes that pipe: that is a write error, reported as such.
    # When the compressor took all of tar's output before it died (always
    # so for a tiny archive), its death by SIGPIPE is the report.
    # The reader is gone before gzip writes anything: gzip cannot finish
    # its output first, however the processes are scheduled.
    require_tool("gzip")
    big_listing_archive(tmp_path)
    (tmp_path / "noise").write_bytes(os.urandom(1 << 20))
    (tmp_path / "tiny").write_bytes(b"x")
    proc = subprocess.Popen(["tar", "-czf", "-", *names], executable=TAR,
                            cwd=tmp_path, env=clean_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()
    err = proc.stderr.read().decode()
    proc.wait(timeout=60)
    assert proc.returncode == 2, err
    assert re.match(r"tar: (-: Wrote only \d+ of 10240 bytes|-: Cannot write: Broken pipe"
                    r"|Child died with signal 13)\n", err), err
    assert err.endswith("tar: Error is not recoverable: exiting now\n"), err


# ---- Member data spliced between files and pipes ------------------------------
#
# Into and out of a pipe, the whole records of a large member move by the
# kernel (splice) instead of through the record buffer. A preloaded shim
# wraps splice: it counts the bytes moved (so a test knows the path was
# taken), refuses every call as a file system without splice does, cuts
# every transfer short, or makes the file end early (for splice and read
# alike, as a file cut short does).

SPLICE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long long moved;
static int ended = -1;  // the file made to end early

ssize_t read(int fd, void *buf, size_t len) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = dlsym(RTLD_NEXT, "read");
  return fd == ended ? 0 : real(fd, buf, len);
}

int close(int fd) {
  static int (*real)(int);
  if (!real) real = dlsym(RTLD_NEXT, "close");
  if (fd == ended) ended = -1;
  return real(fd);
}

ssize_t splice(int in, loff_t *in_off, int out, loff_t *out_off, size_t len,
               unsigned flags) {
  static ssize_t (*real)(int, loff_t *, int, loff_t *, size_t, unsigned);
  if (!real) real = dlsym(RTLD_NEXT, "splice");
  const char *mode = getenv("SPLICE_SHIM_MODE");
  mode = mode ? mode : "count";
  if (!strcmp(mode, "refuse")) {
    errno = EINVAL;
    return -1;
  }
  if (!strcmp(mode, "short") && len > 4097) len = 4097;
  if (!strncmp(mode, "end=", 4)) {
    long long limit = atoll(mode + 4);
    if (moved >= limit) {
      ended = in;
      return 0;
    }
    if ((long long)len > limit - moved) len = (size_t)(limit - moved);
  }
  ssize_t n = real(in, in_off, out, out_off, len, flags);
  if (n > 0) {
    moved += n;
    // Into a descriptor inherited from the test: tar may confine itself
    // to places where no log could be opened.
    const char *log = getenv("SPLICE_SHIM_FD");
    if (log) {
      char text[32];
      int len = snprintf(text, sizeof text, "%20lld\n", moved);
      pwrite(atoi(log), text, (size_t)len, 0);
    }
  }
  return n;
}
"""


@pytest.fixture(scope="module")
def splice_shim(tmp_path_factory):
    cc = require_tool("cc")
    where = tmp_path_factory.mktemp("shim")
    (where / "splice_shim.c").write_text(SPLICE_SHIM)
    lib = where / "splice_shim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(where / "splice_shim.c"),
                    "-ldl"], check=True, timeout=120)
    return lib


def run_shimmed(tar, shim, args, mode, to_file=None, input=None):
    """tar with the splice shim; standard output is a pipe, or the regular
    file to_file. Returns (status, stdout bytes, stderr text, bytes the
    shim saw spliced)."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    out = open(to_file, "wb") if to_file else None
    with tempfile.TemporaryFile() as log:
        env = clean_env({"LD_PRELOAD": str(shim), "SPLICE_SHIM_MODE": mode,
                         "SPLICE_SHIM_FD": str(log.fileno()),
                         "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"})
        try:
            r = subprocess.run(["tar", *args], executable=TAR, cwd=tar.cwd, env=env, input=input,
                               stdout=out or subprocess.PIPE, stderr=subprocess.PIPE,
                               pass_fds=(log.fileno(),), timeout=120)
        finally:
            if out:
                out.close()
        log.seek(0)
        spliced = int(log.read() or b"0")
    data = Path(to_file).read_bytes() if to_file else r.stdout
    return r.returncode, data, r.stderr.decode(), spliced


def without_rates(stderr):
    # The rate in the --totals line depends on the clock; nothing else may.
    return re.sub(r", [^,]*/s\)\n", ")\n", stderr)


# Sizes around record boundaries, and members of several rounds of records.
SPLICE_SIZES = [0, 1, 9728, 9729, 20480, 20480 * 3 + 1, 163840 + 512, 1 << 20,
                (3 << 20) + 4321]


def splice_tree(tmp_path):
    data = os.urandom(max(SPLICE_SIZES))
    names = []
    for i, size in enumerate(SPLICE_SIZES):
        (tmp_path / f"m{i}").write_bytes(data[:size])
        names.append(f"m{i}")
    return names, [data[:s] for s in SPLICE_SIZES]


SPLICE_MODES = ["count", "refuse", "short"]
# Under ThreadSanitizer (whose runtime holds back signals that arrive
# during calls it does not intercept) tar copies by read and write instead.
KERNEL_SPLICES = "TSAN_OPTIONS" not in os.environ


def splices_expected(mode):
    return mode != "refuse" and KERNEL_SPLICES
SPLICE_BLOCKING = [["-b", "1"], ["-b", "7"], [], ["-b", "64"]]


@pytest.mark.parametrize("mode", SPLICE_MODES)
@pytest.mark.parametrize("blocking", SPLICE_BLOCKING, ids=["b1", "b7", "b20", "b64"])
@pytest.mark.parametrize("interval", ["1", "7"])
def test_member_data_to_a_pipe_is_what_the_buffer_gives(tar, tmp_path, splice_shim, mode,
                                                        blocking, interval):
    names, contents = splice_tree(tmp_path)
    record = 512 * int(blocking[1]) if blocking else 10240
    opts = [*blocking, f"--checkpoint={interval}", "--checkpoint-action=echo", "--totals"]
    # Created: into a pipe against into a regular file, which is never spliced.
    piped = run_shimmed(tar, splice_shim, [*opts, "-cf", "-", *names], mode)
    filed = run_shimmed(tar, splice_shim, [*opts, "-cf", "-", *names], mode,
                        to_file=tmp_path / "a.tar")
    assert piped[0] == 0 and filed[0] == 0, (piped[2], filed[2])
    assert piped[1] == filed[1]
    assert without_rates(piped[2]) == without_rates(filed[2])
    assert (piped[3] > 0) == splices_expected(mode), piped[3]
    assert filed[3] == 0
    records = len(filed[1]) // record
    assert piped[2].count("Write checkpoint") == records // int(interval)
    content = read_archive(tmp_path / "a.tar")
    assert [content[n][1] for n in names] == contents
    # Extracted with -O: to a pipe against to a regular file.
    piped = run_shimmed(tar, splice_shim, [*opts, "-xOf", "a.tar"], mode)
    filed = run_shimmed(tar, splice_shim, [*opts, "-xOf", "a.tar"], mode,
                        to_file=tmp_path / "out")
    assert piped[0] == 0 and filed[0] == 0, (piped[2], filed[2])
    assert piped[1] == filed[1] == b"".join(contents)
    assert without_rates(piped[2]) == without_rates(filed[2])
    assert (piped[3] > 0) == splices_expected(mode), piped[3]
    assert filed[3] == 0
    assert piped[2].count("Read checkpoint") == records // int(interval)


@pytest.mark.parametrize("mode", SPLICE_MODES)
@pytest.mark.parametrize("program", ["gzip", "zstd"])
def test_compressor_pipe_gets_the_archive_the_buffer_writes(tar, tmp_path, splice_shim, mode,
                                                            program):
    require_tool(program)
    names, contents = splice_tree(tmp_path)
    opts = ["--checkpoint=3", "--checkpoint-action=echo", "--totals"]
    plain = run_shimmed(tar, splice_shim, [*opts, "-cf", "a.tar", *names], mode)
    packed = run_shimmed(tar, splice_shim, [*opts, f"--use-compress-program={program}",
                                            "-cf", "a.tar.c", *names], mode)
    assert plain[0] == 0 and packed[0] == 0, (plain[2], packed[2])
    assert without_rates(plain[2]) == without_rates(packed[2])
    assert (packed[3] > 0) == splices_expected(mode) and plain[3] == 0
    unpacked = subprocess.run([program, "-dc", "a.tar.c"], cwd=tmp_path, stdout=subprocess.PIPE,
                              check=True, timeout=120).stdout
    assert unpacked == (tmp_path / "a.tar").read_bytes()
    # Read back through the decompressor, -O to a pipe.
    r = run_shimmed(tar, splice_shim, [f"--use-compress-program={program}", "-xOf", "a.tar.c"],
                    mode)
    assert r[0] == 0 and r[1] == b"".join(contents), r[2]


@pytest.mark.skipif(not KERNEL_SPLICES, reason="this build copies by read and write only")
@pytest.mark.parametrize("limit", [0, 10240, 10240 * 3 + 777, 500_000])
@pytest.mark.parametrize("blocking", [[], ["-b", "7"]], ids=["b20", "b7"])
def test_file_ending_while_spliced_is_padded(tar, tmp_path, splice_shim, limit, blocking):
    # The shim ends the file after limit bytes spliced. The rest of the
    # member is zeros, the shortfall reported, the archive still whole.
    data = os.urandom(1 << 20)
    (tmp_path / "f").write_bytes(data)
    (tmp_path / "g").write_bytes(b"after\n")
    record = 512 * int(blocking[1]) if blocking else 10240
    r = run_shimmed(tar, splice_shim, [*blocking, "-cf", "-", "f", "g"], f"end={limit}")
    (tmp_path / "a.tar").write_bytes(r[1])
    # The first record holds the header and what fits of the data after it.
    head = record - 512
    kept = head + limit
    assert r[0] == 1, r[2]
    assert r[2] == f"tar: f: File shrank by {len(data) - kept} bytes; padding with zeros\n"
    assert len(r[1]) % record == 0
    content = read_archive(tmp_path / "a.tar")
    assert content["f"][1] == data[:kept] + bytes(len(data) - kept)
    assert content["g"][1] == b"after\n"


STATUS_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

/* At every status that shows the size STATUS_SHIM_SIZE, the bytes still
   waiting in the pipe on standard output; the largest seen is logged. */
static long long most = -1;

static void note(int ok, off_t size) {
  const char *want = getenv("STATUS_SHIM_SIZE");
  const char *log = getenv("STATUS_SHIM_FD");
  if (ok != 0 || !want || !log || size != atoll(want)) return;
  int queued = 0;
  if (ioctl(1, FIONREAD, &queued) != 0) queued = -2;
  if (queued > most) most = queued;
  char text[32];
  int len = snprintf(text, sizeof text, "%20lld\n", most);
  pwrite(atoi(log), text, (size_t)len, 0);
}

#define STATUS_BY_FD(fn, type)                                        \
  int fn(int fd, type *st) {                                          \
    static int (*real)(int, type *);                                  \
    if (!real) real = (int (*)(int, type *))dlsym(RTLD_NEXT, #fn);    \
    int r = real(fd, st);                                             \
    note(r, st->st_size);                                             \
    return r;                                                         \
  }
#define STATUS_AT(fn, type)                                                         \
  int fn(int dirfd, const char *path, type *st, int flags) {                        \
    static int (*real)(int, const char *, type *, int);                             \
    if (!real) real = (int (*)(int, const char *, type *, int))dlsym(RTLD_NEXT, #fn); \
    int r = real(dirfd, path, st, flags);                                           \
    note(r, st->st_size);                                                           \
    return r;                                                                       \
  }
STATUS_BY_FD(fstat, struct stat)
STATUS_BY_FD(fstat64, struct stat64)
STATUS_AT(fstatat, struct stat)
STATUS_AT(fstatat64, struct stat64)

int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *st) {
  static int (*real)(int, const char *, int, unsigned, struct statx *);
  if (!real) real = (int (*)(int, const char *, int, unsigned, struct statx *))dlsym(RTLD_NEXT, "statx");
  int r = real(dirfd, path, flags, mask, st);
  note(r, (off_t)st->stx_size);
  return r;
}
"""


@pytest.mark.skipif(not KERNEL_SPLICES, reason="this build copies by read and write only")
def test_status_after_spliced_data_comes_once_the_reader_took_it(tar, tmp_path, splice_shim):
    # Spliced into the pipe, the file's pages are referenced, not copied,
    # until the reader takes them. The status that tells the file did not
    # change while it was read must come after that: a change made before
    # the reader took the pages would otherwise reach the archive with no
    # warning. The reader here waits a second before it takes anything.
    cc = require_tool("cc")
    status_lib = tmp_path / "status_shim.so"
    (tmp_path / "status_shim.c").write_text(STATUS_SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(status_lib),
                    str(tmp_path / "status_shim.c"), "-ldl"], check=True, timeout=120)
    size = 600_000  # a few records, all of them fitting in the pipe
    data = os.urandom(size)
    (tmp_path / "f").write_bytes(data)
    asan = os.environ.get("ASAN_OPTIONS", "")
    with tempfile.TemporaryFile() as spliced_log, tempfile.TemporaryFile() as status_log:
        env = clean_env({"LD_PRELOAD": f"{splice_shim}:{status_lib}",
                         "SPLICE_SHIM_MODE": "count", "SPLICE_SHIM_FD": str(spliced_log.fileno()),
                         "STATUS_SHIM_SIZE": str(size), "STATUS_SHIM_FD": str(status_log.fileno()),
                         "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"})
        p = subprocess.Popen(["tar", "-cf", "-", "f"], executable=TAR, cwd=tmp_path, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             pass_fds=(spliced_log.fileno(), status_log.fileno()))
        try:
            time.sleep(1)
            out, err = p.communicate(timeout=120)
        finally:
            p.kill()
            p.wait()
        spliced_log.seek(0)
        spliced = int(spliced_log.read() or b"0")
        status_log.seek(0)
        queued = int(status_log.read() or b"-1")
    assert p.returncode == 0, err
    # One thread streams the file itself; the workers may hold it instead.
    if os.environ.get("TAR_NO_THREADS") == "1":
        assert spliced > 0
    assert queued == 0
    (tmp_path / "a.tar").write_bytes(out)
    assert read_archive(tmp_path / "a.tar")["f"][1] == data
