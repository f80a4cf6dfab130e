"""--to-command: member data piped to a user command, the TAR_* environment,
how the command's end is reported, and a command that stops reading.

The command is a small recorder: it reads its input and writes what it saw
(the TAR_* variables, the bytes, the archiver's children at that moment)
to a numbered JSON file, so every test checks what the command really got.
"""
import gzip
import hashlib
import json
import os
import pwd
import grp
import shlex
import subprocess
import sys
import tarfile
import time
from pathlib import Path

import pytest

from conftest import TAR, clean_env, make_archive

FATAL_TAIL = "tar: Exiting with failure status due to previous errors\n"

RECORDER = r'''
import hashlib, json, os, sys
out, limit, tar_exe = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = sys.stdin.buffer.read() if limit < 0 else sys.stdin.buffer.read(limit)

def ppid_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])

# The archiver: the nearest ancestor running our binary.
pid, tar_pid = os.getppid(), None
while pid > 1:
    try:
        if os.readlink(f"/proc/{pid}/exe") == tar_exe:
            tar_pid = pid
            break
    except OSError:
        break
    pid = ppid_of(pid)
children = []
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == tar_pid:
            children.append([int(entry), fields[0]])
n = len(os.listdir(out))
with open(os.path.join(out, f"{n:04}.json"), "w") as f:
    json.dump({"env": {k: v for k, v in os.environ.items() if k.startswith("TAR_")},
               "size": len(data), "sha": hashlib.sha256(data).hexdigest(),
               "children": children, "tar_pid": tar_pid}, f)
'''

# Variables the test process itself may carry (TAR_BINARY, say) reach the
# command through inheritance; they are not the archiver's.
INHERITED = {k for k in os.environ if k.startswith("TAR_")}


class Recorder:
    def __init__(self, tmp_path):
        self.dir = tmp_path / "seen"
        self.dir.mkdir()
        self.script = tmp_path / "recorder.py"
        self.script.write_text(RECORDER)

    def command(self, limit=-1):
        return " ".join(shlex.quote(str(w)) for w in
                        (sys.executable, self.script, self.dir, limit, TAR.resolve()))

    def runs(self):
        return [json.loads(p.read_text()) for p in sorted(self.dir.iterdir())]


@pytest.fixture
def rec(tmp_path):
    return Recorder(tmp_path)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def own_env(run):
    return {k: v for k, v in run["env"].items() if k not in INHERITED}


def within_run(value, before, after):
    return before - 1 <= float(value) <= after + 1


# ---------------------------------------------------------------- environment

def name_or_none(lookup, ident):
    try:
        return lookup(ident)[0]
    except KeyError:
        return None


@pytest.mark.parametrize("fmt", ["v7", "oldzyn", "ustar", "posix", "zyn"])
def test_environment_of_a_member_in_each_format(tar, tmp_path, rec, fmt):
    Path("sub").mkdir()
    data = os.urandom(1234)
    Path("sub/file").write_bytes(data)
    os.chmod("sub/file", 0o640)
    os.utime("sub/file", ns=(1_100_000_000_250_000_000, 1_000_000_000_500_000_000))
    tar.ok(f"--format={fmt}", "--owner=1234", "--group=4321", "-b", "4", "-cf", "a.tar",
           "sub/file")
    before = time.time()
    tar.ok("-b", "4", "-xf", "a.tar", "--to-command", rec.command())
    after = time.time()

    [run] = rec.runs()
    env = own_env(run)
    assert run["size"] == 1234 and run["sha"] == sha(data)
    expected = {
        "TAR_VERSION": "1.23", "TAR_ARCHIVE": "a.tar", "TAR_VOLUME": "1",
        "TAR_BLOCKING_FACTOR": "4", "TAR_FORMAT": fmt, "TAR_FILETYPE": "f",
        "TAR_MODE": "0100640", "TAR_FILENAME": "sub/file", "TAR_REALNAME": "sub/file",
        "TAR_SIZE": "1234", "TAR_UID": "1234", "TAR_GID": "4321",
        "TAR_MTIME": "1000000000.5" if fmt == "posix" else "1000000000",
    }
    # Names are stored by every format but v7, when the ids have names here.
    uname = None if fmt == "v7" else name_or_none(pwd.getpwuid, 1234)
    gname = None if fmt == "v7" else name_or_none(grp.getgrgid, 4321)
    if uname:
        expected["TAR_UNAME"] = uname
    if gname:
        expected["TAR_GNAME"] = gname
    if fmt == "posix":
        # The extended header carries the access and change times exactly.
        with tarfile.open("a.tar") as tf:
            pax = tf.getmember("sub/file").pax_headers
        expected["TAR_ATIME"] = pax["atime"].rstrip("0").rstrip(".")
        expected["TAR_CTIME"] = pax["ctime"].rstrip("0").rstrip(".")
    else:
        # Without them both stand for the time of the run.
        assert within_run(env.pop("TAR_ATIME"), before, after), env
        assert within_run(env.pop("TAR_CTIME"), before, after), env
    assert env == expected


def test_environment_with_names_and_exact_times(tar, tmp_path, rec):
    # Names that mean nothing here are passed as stored, with the stored ids;
    # times keep their fraction, negative ones too.
    with tarfile.open("a.tar", "w", format=tarfile.PAX_FORMAT) as tf:
        info = tarfile.TarInfo("dir/f")
        info.size = 5
        info.mode = 0o4755
        info.uid, info.gid = 2345, 3456
        info.uname, info.gname = "nosuchuser_zz", "nosuchgroup_zz"
        info.pax_headers = {"mtime": "-2.75", "atime": "1.000000001", "ctime": "42.5"}
        import io
        tf.addfile(info, io.BytesIO(b"12345"))
    tar.ok("-xf", "a.tar", "--to-command", rec.command())
    [run] = rec.runs()
    env = own_env(run)
    assert env["TAR_MODE"] == "0104755"
    assert (env["TAR_UNAME"], env["TAR_GNAME"]) == ("nosuchuser_zz", "nosuchgroup_zz")
    assert (env["TAR_UID"], env["TAR_GID"]) == ("2345", "3456")
    assert (env["TAR_MTIME"], env["TAR_ATIME"], env["TAR_CTIME"]) == \
        ("-2.75", "1.000000001", "42.5")
    assert env["TAR_FORMAT"] == "posix" and env["TAR_SIZE"] == "5"


def test_names_as_extracted_and_as_stored(tar, tmp_path, rec):
    # Shell syntax in a member name stays data: it reaches the command only
    # through the environment and is never run.
    evil = "a/$(touch PWNED)`touch PWNED2`;'\"\n*"
    make_archive("a.tar", [(evil, b"x", {}), ("/abs/top/f", b"y", {})])
    tar.ok("-xf", "a.tar", "--strip-components=1", "--to-command", rec.command())
    runs = rec.runs()
    assert [(r["env"]["TAR_FILENAME"], r["env"]["TAR_REALNAME"]) for r in runs] == [
        (evil.split("/", 1)[1], evil), ("top/f", "/abs/top/f")]
    assert not Path("PWNED").exists() and not Path("PWNED2").exists()


def test_stale_variables_are_removed(tar, tmp_path, rec):
    # The member has no owner names: variables the archiver would not set
    # for it must not leak in from its own environment.
    make_archive("a.tar", [("f", b"data", {"uname": "", "gname": ""})])
    stale = {v: "stale" for v in ("TAR_UNAME", "TAR_GNAME", "TAR_MAJOR", "TAR_MINOR",
                                  "TAR_LINKNAME", "TAR_SIZE", "TAR_FILENAME")}
    tar.ok("-xf", "a.tar", "--to-command", rec.command(), env=stale)
    [run] = rec.runs()
    env = run["env"]
    for gone in ("TAR_UNAME", "TAR_GNAME", "TAR_MAJOR", "TAR_MINOR", "TAR_LINKNAME"):
        assert gone not in env, env
    assert env["TAR_SIZE"] == "4" and env["TAR_FILENAME"] == "f"


def test_volume_and_archive_name_from_standard_input(tar, tmp_path, rec):
    make_archive("a.tar", [("f", b"data", {})])
    tar.ok("-xf", "-", "--to-command", rec.command(), input=Path("a.tar").read_bytes())
    [run] = rec.runs()
    assert run["env"]["TAR_ARCHIVE"] == "-" and run["env"]["TAR_VOLUME"] == "1"


# ---------------------------------------------------------------- member types

def test_only_regular_members_reach_the_command(tar, tmp_path, rec):
    members = [
        ("d", None, {"type": tarfile.DIRTYPE}),
        ("d/reg", b"regular", {"type": tarfile.REGTYPE}),
        ("d/areg", b"old regular", {"type": tarfile.AREGTYPE}),
        ("d/cont", b"contiguous", {"type": tarfile.CONTTYPE}),
        ("d/sym", None, {"type": tarfile.SYMTYPE, "linkname": "reg"}),
        ("d/hard", None, {"type": tarfile.LNKTYPE, "linkname": "d/reg"}),
        ("d/fifo", None, {"type": tarfile.FIFOTYPE}),
        ("d/chr", None, {"type": tarfile.CHRTYPE, "devmajor": 1, "devminor": 3}),
        ("d/blk", None, {"type": tarfile.BLKTYPE, "devmajor": 7, "devminor": 0}),
        ("d/empty", b"", {}),
    ]
    make_archive("a.tar", members)
    Path("out").mkdir()
    r = tar.ok("-xf", "../a.tar", "--to-command", rec.command(), cwd="out")
    runs = rec.runs()
    assert [(x["env"]["TAR_FILENAME"], x["env"]["TAR_FILETYPE"], x["size"]) for x in runs] == [
        ("d/reg", "f", 7), ("d/areg", "f", 11), ("d/cont", "f", 10), ("d/empty", "f", 0)]
    for x in runs:
        assert x["env"]["TAR_SIZE"] == str(x["size"])
    # The other members make nothing on disk, and no file is written.
    assert list(Path("out").iterdir()) == []
    assert r.stdout == ""


def test_verbose_listing_with_a_command(tar, tmp_path, rec):
    make_archive("a.tar", [("a", b"1", {}), ("b", b"22", {})])
    r = tar.ok("-xvf", "a.tar", "--to-command", rec.command())
    assert r.stdout == "a\nb\n"
    assert [x["size"] for x in rec.runs()] == [1, 2]


# ---------------------------------------------------------------- how it ends

@pytest.mark.parametrize("command,ignore,status,message", [
    ("false", False, 2, "Child returned status 1"),
    ("cat >/dev/null; exit 3", False, 2, "Child returned status 3"),
    ("no_such_command_zz", False, 2, "Child returned status 127"),
    ("false", True, 0, None),
    ("exit 9", True, 0, None),
    ("kill -TERM $$", False, 0, "Child terminated on signal 15"),
    ("kill -KILL $$", True, 0, "Child terminated on signal 9"),
])
def test_how_the_command_ended(tar, tmp_path, command, ignore, status, message):
    make_archive("a.tar", [("a", b"x" * 5000, {}), ("b", b"y" * 70000, {})])
    args = ["--ignore-command-error"] if ignore else []
    # The command notes its process id: the message names it.
    r = tar("-xf", "a.tar", *args, f"--to-command=echo $$ >> pids; {command}", timeout=60)
    assert r.returncode == status, r
    pids = Path("pids").read_text().split()
    assert len(pids) == 2
    lines = r.stderr.splitlines(keepends=True)
    ours = [l for l in lines if not l.startswith(("sh:", "/bin/sh:"))]
    if message is None:
        assert ours == [], r
    else:
        expected = [f"tar: {pid}: {message}\n" for pid in pids]
        if status == 2:
            expected.append(FATAL_TAIL)
        assert ours == expected, r


def test_no_ignore_command_error_restores_the_error(tar, tmp_path):
    make_archive("a.tar", [("a", b"x", {})])
    r = tar("-xf", "a.tar", "--ignore-command-error", "--no-ignore-command-error",
            "--to-command=exit 4", timeout=60)
    assert r.returncode == 2 and "Child returned status 4" in r.stderr, r


def archive_sources(tmp_path, tar_path):
    """The same archive read as a seekable file, without seeking, from a
    pipe and through a decompressor."""
    data = tar_path.read_bytes()
    gz = tmp_path / "a.tar.gz"
    gz.write_bytes(gzip.compress(data))
    return {
        "file": (["-f", tar_path.name], None),
        "no-seek": (["--no-seek", "-f", tar_path.name], None),
        "small-records": (["-b", "1", "-f", tar_path.name], None),
        "stdin": (["-f", "-"], data),
        "gzip": (["-f", gz.name], None),
    }


@pytest.mark.parametrize("source", ["file", "no-seek", "small-records", "stdin", "gzip"])
@pytest.mark.parametrize("reader", [
    "true",                       # reads nothing
    "head -c 100 >/dev/null",     # stops early
    "exec 0<&-; sleep 0.2",       # closes its input, then lingers
])
def test_command_that_stops_reading(tar, tmp_path, rec, source, reader):
    # Members larger than a pipe holds: the archiver's writes fail once the
    # command is gone, and the archive must still be read in step.
    big = os.urandom(3 * 1024 * 1024 + 123)
    tail = os.urandom(70001)
    make_archive("a.tar", [("big", big, {}), ("mid", b"m" * 600, {}), ("tail", tail, {})])
    args, stdin = archive_sources(tmp_path, tmp_path / "a.tar")[source]
    command = f'if [ "$TAR_FILENAME" = big ]; then {reader}; else {rec.command()}; fi'
    r = tar("-x", *args, "--to-command", command, input=stdin, timeout=60)
    assert r.returncode == 0 and r.stderr == "", r
    assert [(x["env"]["TAR_FILENAME"], x["sha"]) for x in rec.runs()] == [
        ("mid", sha(b"m" * 600)), ("tail", sha(tail))]


@pytest.mark.parametrize("source", ["file", "no-seek", "small-records", "stdin", "gzip"])
def test_every_byte_reaches_the_command(tar, tmp_path, rec, source):
    sizes = [0, 1, 511, 512, 10240, 10241, 65536 * 3 + 7, 2 * 1024 * 1024 + 5]
    datas = [os.urandom(n) for n in sizes]
    make_archive("a.tar", [(f"f{i}", d, {}) for i, d in enumerate(datas)])
    args, stdin = archive_sources(tmp_path, tmp_path / "a.tar")[source]
    tar.ok("-x", *args, "--to-command", rec.command(), input=stdin, timeout=60)
    runs = rec.runs()
    assert [(x["size"], x["sha"]) for x in runs] == [(len(d), sha(d)) for d in datas]
    assert [x["env"]["TAR_SIZE"] for x in runs] == [str(n) for n in sizes]


def test_member_cut_short_by_the_end_of_the_archive(tar, tmp_path, rec):
    # The command gets the bytes that are there and then the end of its
    # input; the archiver reports the truncation.
    data = os.urandom(300000)
    make_archive("a.tar", [("f", data, {})])
    whole = Path("a.tar").read_bytes()
    Path("cut.tar").write_bytes(whole[:512 + 100 * 1024])
    r = tar("-xf", "cut.tar", "--to-command", rec.command(), timeout=60)
    assert r.returncode == 2, r
    assert "tar: Unexpected EOF in archive\n" in r.stderr
    [run] = rec.runs()
    assert run["sha"] == sha(data[:100 * 1024])


def test_no_children_are_left_behind(tar, tmp_path, rec):
    # While each command runs, the archiver's only child is that command:
    # every earlier one has been waited for, including those that failed.
    make_archive("a.tar", [(f"f{i}", os.urandom(i * 3000), {}) for i in range(6)])
    command = f'case "$TAR_FILENAME" in f1|f3) exit 1;; esac; {rec.command()}'
    r = tar("-xf", "a.tar", "--to-command", command, timeout=60)
    assert r.returncode == 2
    runs = rec.runs()
    assert len(runs) == 4
    for x in runs:
        assert x["tar_pid"] is not None
        assert len(x["children"]) == 1, x["children"]
        assert x["children"][0][1] != "Z"


@pytest.mark.parametrize("fmt", [["--format=zyn"], ["--format=oldzyn"],
                                 ["--format=posix"], ["--format=posix", "--sparse-version=0.1"]])
@pytest.mark.parametrize("reader", [None, "head -c 10 >/dev/null"])
def test_sparse_member_reaches_the_command_whole(tar, tmp_path, rec, fmt, reader):
    # The holes arrive as zeros; a command that stops reading early is no
    # error, and the next member is still read in step.
    with open("sp", "wb") as f:
        f.seek(1 << 20)
        f.write(b"data" * 1000)
        f.seek(3 << 20)
        f.write(b"end")
    whole = Path("sp").read_bytes()
    Path("after").write_bytes(b"after" * 100)
    tar.ok("-cSf", "a.tar", *fmt, "sp", "after")
    command = rec.command() if reader is None else \
        f'if [ "$TAR_REALNAME" = sp ]; then {reader}; else {rec.command()}; fi'
    r = tar("-xf", "a.tar", "--to-command", command, timeout=60)
    assert r.returncode == 0 and r.stderr == "", r
    expected = [("after", sha(b"after" * 100), "500")]
    if reader is None:
        expected.insert(0, ("sp", sha(whole), str(len(whole))))
    assert [(x["env"]["TAR_REALNAME"], x["sha"], x["env"]["TAR_SIZE"]) for x in rec.runs()] \
        == expected


def test_star_member_has_no_format_name(tar, tmp_path, rec):
    # A star header (ustar with access and change times in the prefix
    # field's place): the format has no name of its own here, the times
    # come from the header.
    make_archive("u.tar", [("f", b"star data", {})], format=tarfile.USTAR_FORMAT)
    raw = bytearray(Path("u.tar").read_bytes())
    raw[345:476] = bytes(131)
    raw[476:488] = b"%011o " % 1000
    raw[488:500] = b"%011o " % 2000
    raw[148:156] = b" " * 8
    raw[148:156] = b"%06o\0 " % sum(raw[:512])
    Path("star.tar").write_bytes(raw)
    tar.ok("-xf", "star.tar", "--to-command", rec.command())
    [run] = rec.runs()
    env = run["env"]
    assert env["TAR_FORMAT"] == "unknown?"
    assert (env["TAR_ATIME"], env["TAR_CTIME"]) == ("1000", "2000")
    assert run["sha"] == sha(b"star data")


# ---------------------------------------------------------------- how commands start

# Records how it was started, then does the job its name says: the shell
# notes the ignored signals (Python ignores SIGPIPE for itself), Python
# what each descriptor is (the shell's own pipes would be in the way).
PROBE = r'''#!/bin/sh
grep '^SigIgn:' /proc/$$/status > "$PROBE_DIR/${0##*/}.$$"
exec "$PROBE_PYTHON" "$PROBE_DIR/../probe.py" "$0" "$@"
'''
PROBE_PY = r'''
import os, sys
kind = os.path.basename(sys.argv[1])
fds = {}
for fd in os.listdir("/proc/self/fd"):
    if fd == os.environ.get("TAR_FD"):
        continue  # the volume script's own pipe for the next name
    try:
        fds[fd] = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        pass  # the listing's own descriptor, closed by now
with open(os.path.join(os.environ["PROBE_DIR"], f"{kind}.{os.getpid()}"), "a") as f:
    f.writelines(f"{fd} {what}\n" for fd, what in sorted(fds.items()))
if kind == "command":
    os.execvp("cat", ["cat"])
if kind == "compress":
    os.execvp("gzip", ["gzip", *sys.argv[2:]])
'''
SIGPIPE_BIT = 1 << (13 - 1)


def probe_runs(tmp_path, tar_args):
    """Run tar with the probe under each name, and what each run saw:
    (kind, SIGPIPE ignored, {descriptor: what it is})."""
    seen = tmp_path / "seen"
    seen.mkdir()
    probe = tmp_path / "probe.sh"
    probe.write_text(PROBE)
    probe.chmod(0o755)
    (tmp_path / "probe.py").write_text(PROBE_PY)
    for kind in ("command", "checkpoint", "volume", "compress"):
        (tmp_path / kind).symlink_to(probe)
    r = subprocess.run(["tar", *tar_args], executable=TAR, cwd=tmp_path,
                       env=clean_env({"PROBE_DIR": str(seen), "PROBE_PYTHON": sys.executable}),
                       stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert r.returncode == 0, r
    runs = []
    for p in sorted(seen.iterdir()):
        lines = p.read_text().splitlines()
        mask = int(lines[0].split()[1], 16)
        fds = dict(l.split(" ", 1) for l in lines[1:])
        runs.append((p.name.split(".")[0], bool(mask & SIGPIPE_BIT), fds))
    return runs


@pytest.mark.parametrize("kinds,args", [
    # A member piped to a command, with checkpoint commands run while its
    # data goes to it.
    ({"command", "checkpoint"},
     ["-xf", "a.tar", "-b", "1", "--checkpoint=100", "--checkpoint-action=exec=./checkpoint",
      "--to-command=./command"]),
    ({"volume"}, ["-cf", "v.tar", "-M", "-L", "100", "-F", "./volume", "big"]),
    ({"compress"}, ["-cf", "c.tar.gz", "-I", "./compress", "big"]),
], ids=["member-command-and-checkpoint", "volume-script", "compressor"])
def test_user_commands_start_as_a_shell_would_start_them(tmp_path, kinds, args):
    # The archiver ignores SIGPIPE for itself; a user's command (a
    # pipeline, say) gets the usual disposition. And the pipe that carries
    # a member to its command is no other command's: one that held it
    # open would keep the member's command from ever seeing its end.
    (tmp_path / "big").write_bytes(os.urandom(300_000))
    make_archive(tmp_path / "a.tar", [("big", os.urandom(300_000), {})])
    runs = probe_runs(tmp_path, args)
    assert {kind for kind, _, _ in runs} == kinds
    for kind, ignored, fds in runs:
        assert not ignored, kind
        pipes = {fd: what for fd, what in fds.items() if what.startswith("pipe:")}
        assert set(pipes) <= {"0", "1", "2"}, (kind, pipes)
