"""The faster programs of each compression format: which program runs for
an option, a suffix or detection (and never for -I), the switch that turns
them off, archives every reader accepts, the same bytes whatever the number
of cores, and their failures reported as the plain programs' are."""
import os
import random
import re
import subprocess
import tarfile

import pytest

from conftest import IN_CI, require_tool, wordy

PLAIN = {"TAR_PLAIN_COMPRESSORS": "1"}
FAST = {"TAR_PLAIN_COMPRESSORS": ""}


@pytest.fixture
def tree(tmp_path):
    d = tmp_path / "tree"
    d.mkdir()
    (d / "small").write_bytes(b"hello\n")
    (d / "text").write_bytes(wordy(400_000))
    (d / "noise").write_bytes(random.Random(1).randbytes(100_000))
    return d


def names_in(tf):
    return sorted(m.name for m in tf.getmembers())


EXPECTED_NAMES = ["tree", "tree/noise", "tree/small", "tree/text"]


class Bin:
    """A directory that is the whole search path: wrappers that log their
    name and arguments, then run the real program."""

    def __init__(self, path):
        self.path = path
        self.log = path / "log"
        path.mkdir()
        self.log.write_text("")

    def add(self, name, real=None, body=None):
        real = real or require_tool(name)
        script = self.path / name
        script.write_text(body or f'#!/bin/sh\necho "${{0##*/}} $*" >> {self.log}\n'
                                  f'exec {real} "$@"\n')
        script.chmod(0o755)

    def runs(self):
        lines = self.log.read_text().splitlines()
        self.log.write_text("")
        return [line.strip() for line in lines]

    def env(self, extra):
        return {"PATH": str(self.path), **extra}


# option, suffix for -a, programs on the path, what compresses, what
# decompresses (fast on), and the same with the switch off.
SELECTION = [
    # igzip inflates faster than pigz, and only inflates.
    ("-z", "tgz", ["gzip", "pigz", "igzip"], "pigz -n", "igzip -d -c /dev/stdin", "gzip",
     "gzip -d"),
    ("-z", "taz", ["gzip", "igzip"], "gzip", "igzip -d -c /dev/stdin", "gzip", "gzip -d"),
    ("-z", "tgz", ["gzip", "pigz"], "pigz -n", "pigz -d", "gzip", "gzip -d"),
    ("-z", "tar.gz", ["gzip"], "gzip", "gzip -d", "gzip", "gzip -d"),
    ("-j", "tbz2", ["bzip2", "lbzip2", "pbzip2"], "lbzip2", "lbzip2 -d", "bzip2", "bzip2 -d"),
    # pbzip2 refuses the zero padding of a record-blocked archive: bzip2 reads.
    ("-j", "tar.bz2", ["bzip2", "pbzip2"], "pbzip2", "bzip2 -d", "bzip2", "bzip2 -d"),
    ("-J", "tar.xz", ["xz"], "xz -T0 --memlimit-compress=50% --block-size=8MiB", "xz -T0 -d",
     "xz", "xz -d"),
    ("--lzip", "tar.lz", ["lzip", "plzip"], "plzip -B 8MiB", "plzip -d", "lzip", "lzip -d"),
    # zstd reads with one thread whatever -T says.
    ("--zstd", "tzst", ["zstd"], "zstd -T0", "zstd -d", "zstd", "zstd -d"),
    ("--lz4", "tar.lz4", ["lz4"], "lz4", "lz4 -d", "lz4", "lz4 -d"),
]


@pytest.mark.parametrize("option,suffix,programs,fast_c,fast_d,plain_c,plain_d", SELECTION)
@pytest.mark.parametrize("mode", ["fast", "plain"])
def test_which_program_runs(tar, tree, tmp_path, mode, option, suffix, programs,
                            fast_c, fast_d, plain_c, plain_d):
    b = Bin(tmp_path / "bin")
    for p in programs:
        b.add(p)
    env = b.env(FAST if mode == "fast" else PLAIN)
    want_c, want_d = (fast_c, fast_d) if mode == "fast" else (plain_c, plain_d)
    name = f"a.{suffix}"
    # Chosen by option and by -a; read back as found by detection, by option
    # from standard input, and by extraction.
    tar.ok(option, "-cf", name, "-C", tmp_path, "tree", env=env)
    assert b.runs() == [want_c]
    tar.ok("-caf", "b." + suffix, "-C", tmp_path, "tree", env=env)
    assert b.runs() == [want_c]
    for archive in (name, "b." + suffix):
        r = tar.ok("-tf", archive, env=env)
        assert sorted(r.stdout.split()) == ["tree/", "tree/noise", "tree/small", "tree/text"]
        assert b.runs() == [want_d]
    tar.ok(option, "-tf", "-", input=open(name, "rb").read(), env=env)
    assert b.runs() == [want_d]
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", os.path.abspath(name), cwd=out, env=env)
    assert (out / "tree/text").read_bytes() == (tree / "text").read_bytes()
    assert b.runs() == [want_d]


@pytest.mark.parametrize("option,plain,fast,suffix", [
    ("-z", "gzip", "pigz -n", "tgz"), ("-j", "bzip2", "lbzip2", "tbz2"),
    ("--lzip", "lzip", "plzip -B 8MiB", "tar.lz"),
])
def test_use_compress_program_runs_exactly_what_it_names(tar, tree, tmp_path, option, plain, fast,
                                                        suffix):
    b = Bin(tmp_path / "bin")
    b.add(plain)
    b.add(fast.split()[0])
    tar.ok("-I", plain, "-cf", "a", "-C", tmp_path, "tree", env=b.env(FAST))
    assert b.runs() == [plain]
    tar.ok("-I", plain, "-tf", "a", env=b.env(FAST))
    assert b.runs() == [f"{plain} -d"]
    # The same program named twice, by -I and by its option, is still -I's.
    tar.ok("-I", plain, option, "-tf", "a", env=b.env(FAST))
    assert b.runs() == [f"{plain} -d"]
    # A known suffix with -a replaces -I's program: that is a format chosen
    # by suffix, which the faster program serves.
    tar.ok("-I", "cat", "-caf", "x." + suffix, "-C", tmp_path, "tree", env=b.env(FAST))
    assert b.runs() == [fast]


def test_path_search_takes_only_runnable_regular_files(tar, tree, tmp_path):
    first = tmp_path / "first"
    first.mkdir()
    (first / "pigz").mkdir()
    second = tmp_path / "second"
    second.mkdir()
    (second / "pigz").write_text("#!/bin/sh\nexit 99\n")   # not executable
    b = Bin(tmp_path / "bin")
    b.add("gzip")
    b.add("pigz")
    env = {"PATH": f"{first}:{second}:{b.path}", **FAST}
    tar.ok("-zcf", "a.tgz", "-C", tmp_path, "tree", env=env)
    assert b.runs() == ["pigz -n"]


def test_a_fast_program_that_cannot_run_leaves_the_plain_one(tar, tree, tmp_path):
    b = Bin(tmp_path / "bin")
    b.add("gzip")
    # Executable, but no program: exec fails with ENOEXEC.
    b.add("pigz", body="not a program\n")
    tar.ok("-zcf", "a.tgz", "-C", tmp_path, "tree", env=b.env(FAST))
    assert b.runs() == ["gzip"]
    tar.ok("-tf", "a.tgz", env=b.env(FAST))
    assert b.runs() == ["gzip -d"]


# option, suffix, the plain program's test command, can tarfile read it
VALIDITY = [
    ("-z", "tgz", ["gzip", "-t"], True),
    ("-j", "tbz2", ["bzip2", "-t"], True),
    ("-J", "txz", ["xz", "-t"], True),
    ("--lzip", "tar.lz", ["lzip", "-t"], False),
    ("--zstd", "tzst", ["zstd", "-q", "-t"], False),
    ("--lz4", "tar.lz4", ["lz4", "-q", "-t"], False),
]


@pytest.mark.parametrize("option,suffix,check,by_tarfile", VALIDITY)
@pytest.mark.parametrize("mode", ["fast", "plain"])
def test_archives_every_reader_accepts(tar, tree, tmp_path, mode, option, suffix, check,
                                       by_tarfile):
    bsdtar = require_tool("bsdtar")
    require_tool(check[0])
    name = tmp_path / f"a.{suffix}"
    tar.ok(option, "-cf", name, "-C", tmp_path, "tree", env=FAST if mode == "fast" else PLAIN)
    subprocess.run([*check, str(name)], check=True, timeout=120)
    listed = subprocess.run([bsdtar, "-tf", str(name)], check=True, timeout=120,
                            stdout=subprocess.PIPE, text=True).stdout.split()
    assert sorted(listed) == ["tree/", "tree/noise", "tree/small", "tree/text"]
    if by_tarfile:
        with tarfile.open(name) as tf:
            assert names_in(tf) == EXPECTED_NAMES
            assert tf.extractfile("tree/text").read() == (tree / "text").read_bytes()
    # Written by the plain program, read through the faster one, and the
    # other way round.
    other = PLAIN if mode == "fast" else FAST
    r = tar.ok("-xOf", name, "tree/text", env=other)
    assert r.stdout_bytes == (tree / "text").read_bytes()


@pytest.fixture(scope="module")
def big_tree(tmp_path_factory):
    # Larger than the blocks every program cuts (xz's 24 MiB at the default
    # level, plzip's 16 MiB members), so that threads have blocks to share;
    # mostly zeros, so that one core compresses it in a second or two.
    d = tmp_path_factory.mktemp("big") / "tree"
    d.mkdir()
    rnd = random.Random(2)
    (d / "blocks").write_bytes(b"".join(rnd.randbytes(8192) + bytes(1_000_000 - 8192)
                                        for _ in range(30)))
    (d / "text").write_bytes(wordy(2_000_000, seed=11))
    return d


@pytest.mark.parametrize("option", ["-z", "-j", "-J", "--lzip", "--zstd"])
def test_same_bytes_on_one_core_and_on_all(tar, big_tree, tmp_path, option):
    taskset = require_tool("taskset")
    if len(os.sched_getaffinity(0)) < 2:
        message = "needs more than one core"
        if IN_CI:
            pytest.fail(message)
        pytest.skip(message)
    cmd = [str(tar.binary), option, "-cf", "-", "-C", str(big_tree.parent), "--mtime=@0",
           "--owner=0", "--group=0", "tree"]
    env = {"PATH": os.environ["PATH"], "LC_ALL": "C", **FAST}
    one = subprocess.run([taskset, "-c", "0", *cmd], stdout=subprocess.PIPE, env=env,
                         check=True, timeout=600).stdout
    every = subprocess.run(cmd, stdout=subprocess.PIPE, env=env, check=True,
                           timeout=600).stdout
    assert one == every
    if option == "-z":
        # No time in the gzip header: pigz stamps a piped input unless -n.
        assert every[4:8] == bytes(4)
    # Twice the same from run to run as well: no time stamps.
    again = subprocess.run(cmd, stdout=subprocess.PIPE, env=env, check=True,
                           timeout=600).stdout
    assert again == every


def compressed_with(program_args, src, dst):
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        subprocess.run(program_args, stdin=fin, stdout=fout, check=True, timeout=120)


@pytest.mark.parametrize("option,suffix,program", [
    ("-z", "tgz", "gzip"), ("-j", "tbz2", "bzip2"), ("-J", "txz", "xz"),
    ("--lzip", "tar.lz", "lzip"), ("--zstd", "tzst", "zstd"), ("--lz4", "tar.lz4", "lz4"),
])
def test_failures_are_reported_alike(tar, tree, tmp_path, option, suffix, program):
    require_tool(program)
    own_lines = {}
    for mode, env in (("fast", FAST), ("plain", PLAIN)):
        name = f"{mode}.{suffix}"
        tar.ok(option, "-cf", name, "-C", tmp_path, "tree", env=env)
        # Cut data: the program stops early, the archiver's end is fatal.
        # (Data damaged in the middle may make the archiver stop at what
        # looks like its end, and a program that then dies writing to a
        # reader gone is rightly not reported.)
        data = open(name, "rb").read()
        open("cut." + suffix, "wb").write(data[:len(data) // 2])
        r = tar("-tf", "cut." + suffix, env=env, timeout=60)
        assert r.returncode == 2, r
        assert r.stderr.endswith("tar: Error is not recoverable: exiting now\n"), r
        # The archiver's own lines; a program's exit status is its own
        # (bzip2 says 2 where lbzip2 says 1).
        lines = [re.sub(r"status \d+$", "status N", line)
                 for line in r.stderr.splitlines() if line.startswith("tar")]
        # Missing input: the archiver's own open error, in the filter child.
        r = tar(option, "-tf", "missing." + suffix, env=env, timeout=60)
        assert r.returncode == 2
        assert (f"tar (child): missing.{suffix}: Cannot open: No such file or directory\n"
                in r.stderr), r
        own_lines[mode] = lines + r.stderr.splitlines()
    assert own_lines["fast"] == own_lines["plain"]


def damaged_checksum(option, data):
    """The stream with its last checksum wrong and the data intact: gzip's
    and lzip's CRC32 (8 and 20 bytes before the end of a member), the
    combined CRC at the very end of a bzip2 stream (bit-aligned: the byte
    before the last is all CRC), the CRC32 of xz's stream footer."""
    at = {"-z": -8, "--lzip": -20, "-j": -2, "-J": -12}[option]
    out = bytearray(data)
    out[at] ^= 0x10
    return bytes(out)


# option, plain program, faster reader, how it runs
READERS = [
    ("-z", "gzip", "igzip", "igzip -d -c /dev/stdin"),
    ("-z", "gzip", "pigz", "pigz -d"),
    ("-j", "bzip2", "lbzip2", "lbzip2 -d"),
    ("-J", "xz", "xz", "xz -T0 -d"),
    ("--lzip", "lzip", "plzip", "plzip -d"),
]


@pytest.mark.parametrize("option,plain,fast,runs", READERS)
def test_fast_readers_take_what_the_plain_ones_take(tar, tree, tmp_path, option, plain, fast,
                                                   runs):
    b = Bin(tmp_path / "bin")
    b.add(plain)
    if fast != plain:
        b.add(fast)
    listing = ["tree/", "tree/noise", "tree/small", "tree/text"]
    whole = tar.ok("-cf", "-", "-C", tmp_path, "tree").stdout_bytes

    def compressed(data):
        return subprocess.run([require_tool(plain), "-c"], input=data, stdout=subprocess.PIPE,
                              check=True, timeout=60).stdout

    # Written to a pipe, the archive is reblocked: zeros pad its last record.
    padded = tar.ok(option, "-cf", "/dev/stdout", "-C", tmp_path, "tree",
                    env=PLAIN).stdout_bytes
    assert len(padded) % 10240 == 0 and padded.endswith(bytes(8))
    # Two streams one after the other (cut in the middle of a block), then
    # zeros: what concatenating compressed archives or a tape gives.
    cut = len(whole) // 2 + 100
    joined = compressed(whole[:cut]) + compressed(whole[cut:])
    joined += bytes(-len(joined) % 10240 + 10240)
    for name, data in (("padded", padded), ("joined", joined)):
        open(name, "wb").write(data)
        r = tar.ok("-tf", name, env=b.env(FAST))
        assert sorted(r.stdout.split()) == listing, name
        assert b.runs() == [runs]
        # From standard input, through the feeding process.
        r = tar.ok(option, "-tf", "-", input=data, env=b.env(FAST))
        assert sorted(r.stdout.split()) == listing, name
        assert b.runs() == [runs]

    # A wrong checksum: the fast program fails as the plain one does, and
    # the archiver says so in the same words and with the same status (a
    # program's own exit status is its own: bzip2 says 2, lbzip2 1).
    open("bad", "wb").write(damaged_checksum(option, compressed(whole)))
    told = {}
    for mode in ("fast", "plain"):
        r = tar("-tf", "bad", env=b.env(FAST if mode == "fast" else PLAIN), timeout=60)
        assert r.returncode == 2, r
        told[mode] = [re.sub(r"status [1-9]\d*$", "status N", line)
                      for line in r.stderr.splitlines() if line.startswith("tar")]
    assert b.runs() == [runs, f"{plain} -d"]
    assert told["fast"] == told["plain"]
    assert told["fast"][-2:] == ["tar: Child returned status N",
                                 "tar: Error is not recoverable: exiting now"]


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_wrong_option_message_names_the_input(tar, tree, tmp_path, source):
    # igzip reading an unnamed standard input calls it "(null)" in its
    # messages; it is told the name it reads.
    require_tool("igzip")
    tar.ok("-cf", "plain.tar", "-C", tmp_path, "tree")
    args = ["-f", "plain.tar"] if source == "file" else ["-f", "-"]
    data = open("plain.tar", "rb").read() if source == "stdin" else None
    r = tar("-z", "-t", *args, input=data, env=FAST, timeout=60)
    assert r.returncode == 2
    program_lines = [line for line in r.stderr.splitlines() if not line.startswith("tar")]
    assert program_lines and all(line.startswith("igzip: ") for line in program_lines), r
    assert "(null)" not in r.stderr
    assert "/dev/stdin" in program_lines[0]


@pytest.mark.parametrize("fast", ["igzip", "pigz", "lbzip2", "plzip"])
def test_a_killed_fast_program_is_reported(tar, tree, tmp_path, fast):
    option = {"igzip": "-z", "pigz": "-z", "lbzip2": "-j", "plzip": "--lzip"}[fast]
    tar.ok(option, "-cf", "a", "-C", tmp_path, "tree", env=PLAIN)
    b = Bin(tmp_path / "bin")
    b.add(fast, body="#!/bin/sh\nkill -TERM $$\n")
    r = tar(option, "-tf", "a", env=b.env(FAST))
    assert r.returncode == 2
    assert "tar: Child died with signal 15\n" in r.stderr


@pytest.mark.parametrize("option,program", [
    ("-z", "pigz"), ("-j", "lbzip2"), ("-J", "xz"), ("--lzip", "plzip"), ("--zstd", "zstd"),
])
def test_stopping_early_with_a_fast_program_is_quiet(tar, tmp_path, option, program):
    require_tool(program)
    d = tmp_path / "t"
    d.mkdir()
    (d / "first").write_text("hi\n")
    (d / "rest").write_bytes(wordy(3_000_000, seed=5))
    tar.ok(option, "-cf", "c", "-C", d, "first", "rest", env=FAST)
    for args in (("-f", "c"), ("-f", "-")):
        r = tar(option, "-t", *args, "first", "--occurrence=1", env=FAST,
                input=open("c", "rb").read() if args[1] == "-" else None, timeout=60)
        assert (r.returncode, r.stdout, r.stderr) == (0, "first\n", ""), args


def test_help_names_the_options_and_the_switch(tar):
    out = tar.ok("--help").stdout
    assert "      --zstd                 filter the archive through zstd\n" in out
    assert "      --lz4                  filter the archive through lz4\n" in out
    assert "  TAR_PLAIN_COMPRESSORS      environment variable: when set and not empty" in out
    usage = tar.ok("--usage").stdout
    assert "[--zstd]" in usage and "[--lz4]" in usage
    assert "TAR_PLAIN_COMPRESSORS" not in usage
