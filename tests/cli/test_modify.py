"""Changing archives in place: append (-r), update (-u), concatenate (-A)
and --delete. After every operation the archive is read back by Python's
tarfile and by bsdtar, which must see exactly the expected members; kept
members must survive byte for byte."""
import gzip
import io
import os
import resource
import signal
import subprocess
import tarfile
from pathlib import Path

import pytest

from conftest import TAR, clean_env, make_archive, require_tool

FORMATS = ["v7", "oldzyn", "ustar", "posix", "zyn"]
# Formats that store names longer than 100 bytes with any layout.
LONG_FORMATS = ["oldzyn", "posix", "zyn"]
LONG = "long/" + "n" * 150
MTIME = 1_000_000_000


def names_tarfile(path):
    with tarfile.open(path) as tf:
        return [m.name for m in tf]


def names_bsdtar(path):
    bsdtar = require_tool("bsdtar")
    out = subprocess.run([bsdtar, "-tf", str(path)], check=True, capture_output=True).stdout
    return [n.rstrip("/") for n in out.decode().splitlines()]


def check_members(path, expected):
    """Both readers see exactly these members, in this order, with no
    zero blocks in between and a proper end."""
    assert names_tarfile(path) == expected
    assert names_bsdtar(path) == expected
    check_end(path)


def check_end(path):
    data = Path(path).read_bytes()
    assert len(data) % 512 == 0
    with tarfile.open(path) as tf:
        members = list(tf)
        end = tf.offset
    assert all(b == 0 for b in data[end:]), "data after the last member"
    assert len(data) - end >= 1024, "no end-of-archive marker"
    return members


def raw_members(path):
    """{name: bytes from the member's first (extended) header to the end
    of its data blocks}"""
    data = Path(path).read_bytes()
    out = {}
    with tarfile.open(path) as tf:
        for m in tf:
            end = m.offset_data + (m.size + 511) // 512 * 512 if m.isreg() else m.offset_data
            out.setdefault(m.name, []).append(data[m.offset:end])
    return out


def write_files(root, files):
    for name, data in files.items():
        p = Path(root, name)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        os.utime(p, (MTIME, MTIME))


FILES = {"a": b"alpha\n", "b": b"b" * 513, "c": b"", "d": os.urandom(10240 * 2 + 5)}


def file_names(fmt):
    return ["a", "b", "c", "d"] + ([LONG] if fmt in LONG_FORMATS else [])


# ---- append -----------------------------------------------------------------------


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("blocking", ["1", "7", "20"])
def test_append_round_trip(tar, tmp_path, fmt, blocking):
    write_files(tmp_path, {**FILES, LONG: b"long\n"})
    names = file_names(fmt)
    tar.ok("--format", fmt, "-b", blocking, "-cf", "t.tar", *names[:2])
    before = raw_members("t.tar")
    tar.ok("--format", fmt, "-rf", "t.tar", *names[2:])
    check_members("t.tar", names)
    after = raw_members("t.tar")
    for name in names[:2]:
        assert after[name] == before[name]
    with tarfile.open("t.tar") as tf:
        for name in names:
            m = tf.getmember(name)
            if m.isreg():
                assert tf.extractfile(m).read() == {**FILES, LONG: b"long\n"}[name]


def test_append_to_archive_ending_in_zero_blocks_and_to_empty_file(tar, tmp_path):
    write_files(tmp_path, FILES)
    tar.ok("-cf", "t.tar", "a")
    tar.ok("-rf", "t.tar", "b")
    data = Path("t.tar").read_bytes()
    # b's header took the place of the first zero block.
    assert data[1024:1025] == b"b"
    Path("empty.tar").write_bytes(b"")
    tar.ok("-rf", "empty.tar", "a")
    assert Path("empty.tar").read_bytes()[:1] == b"a"
    check_members("empty.tar", ["a"])
    tar.ok("-rf", "new.tar", "c")
    check_members("new.tar", ["c"])


def short_archive(path, members, trailing=b""):
    """An archive as another program may leave it: the end-of-archive blocks
    present but the file not a multiple of the record size, optionally with
    a fragment of a block after them."""
    make_archive(path, members)
    data = Path(path).read_bytes().rstrip(b"\0")
    data += b"\0" * (-len(data) % 512) + b"\0" * 1024 + trailing
    Path(path).write_bytes(data)
    return data


@pytest.mark.parametrize("trailing", [b"", b"junk"])
def test_append_after_short_last_record_keeps_every_member(tar, tmp_path, trailing):
    members = [(f"m{i}", f"data {i}\n" * (i * 40), {}) for i in range(30)]
    short_archive("t.tar", members, trailing)
    assert os.path.getsize("t.tar") % 10240 != 0
    before = raw_members("t.tar")
    write_files(tmp_path, FILES)
    tar.ok("-rf", "t.tar", "a", "b")
    check_members("t.tar", [m[0] for m in members] + ["a", "b"])
    after = raw_members("t.tar")
    for name, raw in before.items():
        assert after[name] == raw


def test_append_without_end_marker_and_trailing_fragment(tar, tmp_path):
    make_archive("t.tar", [("p", "ppp", {}), ("q", "qqq", {})])
    data = Path("t.tar").read_bytes().rstrip(b"\0")
    Path("t.tar").write_bytes(data + b"\0" * (-len(data) % 512) + b"xyz")
    write_files(tmp_path, FILES)
    tar.ok("-rf", "t.tar", "a")
    check_members("t.tar", ["p", "q", "a"])


def test_append_keeps_earlier_members_when_the_write_fails(tmp_path):
    """The file size limit stops the append in the middle of a large file:
    the run fails with status 2 and every earlier member stays readable."""
    write_files(tmp_path, FILES)
    subprocess.run([TAR, "-cf", "t.tar", "a", "b"], cwd=tmp_path, check=True, env=clean_env())
    before = raw_members(tmp_path / "t.tar")
    Path(tmp_path, "big").write_bytes(os.urandom(200_000))
    limit = os.path.getsize(tmp_path / "t.tar") + 50_000

    def limit_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    proc = subprocess.run([TAR, "-rf", "t.tar", "big"], cwd=tmp_path, preexec_fn=limit_size,
                          capture_output=True, env=clean_env())
    assert proc.returncode == 2
    assert b"Cannot write" in proc.stderr or b"Error" in proc.stderr
    seen = {}
    with tarfile.open(tmp_path / "t.tar", errorlevel=0) as tf:
        try:
            for m in tf:
                seen[m.name] = m
        except tarfile.ReadError:
            pass
    data = Path(tmp_path, "t.tar").read_bytes()
    for name, (raw,) in before.items():
        m = seen[name]
        assert data[m.offset:m.offset + len(raw)] == raw


# ---- update -----------------------------------------------------------------------


def test_update_twice_adds_nothing_the_second_time(tar, tmp_path):
    write_files(tmp_path, FILES)
    tar.ok("-cf", "t.tar", "a", "b")
    tar.ok("-uf", "t.tar", "a", "b", "c")
    check_members("t.tar", ["a", "b", "c"])
    first = Path("t.tar").read_bytes()
    tar.ok("-uf", "t.tar", "a", "b", "c")
    assert Path("t.tar").read_bytes() == first
    # Newer than every copy: added once more.
    os.utime("b", (MTIME + 10, MTIME + 10))
    tar.ok("-uf", "t.tar", "a", "b", "c")
    check_members("t.tar", ["a", "b", "c", "b"])
    # Older than the newest copy but newer than the first: not added.
    os.utime("b", (MTIME + 5, MTIME + 5))
    tar.ok("-uf", "t.tar", "b")
    check_members("t.tar", ["a", "b", "c", "b"])


def test_update_directory_adds_only_changed_entries(tar, tmp_path):
    write_files(tmp_path, {"dir/x": b"x", "dir/y": b"y"})
    os.utime("dir", (MTIME, MTIME))
    tar.ok("-cf", "t.tar", "dir")
    write_files(tmp_path, {"dir/z": b"z"})
    os.utime("dir/y", (MTIME + 100, MTIME + 100))
    tar.ok("-uf", "t.tar", "dir")
    names = names_tarfile("t.tar")
    assert names[:3] == ["dir", "dir/x", "dir/y"] or sorted(names[:3]) == ["dir", "dir/x", "dir/y"]
    assert sorted(names[3:]) == ["dir/y", "dir/z"]


def test_update_with_long_names_and_directory_option(tar, tmp_path):
    write_files(tmp_path / "src", {LONG: b"long\n", "a": b"a"})
    tar.ok("-cf", "t.tar", "-C", "src", LONG)
    tar.ok("-uf", "t.tar", "-C", "src", LONG, "a")
    check_members("t.tar", [LONG, "a"])


def test_update_and_append_with_files_from(tar, tmp_path):
    write_files(tmp_path, FILES)
    Path("list").write_text("c\nd\n")
    tar.ok("-cf", "t.tar", "a")
    tar.ok("-rf", "t.tar", "-T", "list")
    check_members("t.tar", ["a", "c", "d"])
    tar.ok("-uf", "t.tar", "-T", "list")
    check_members("t.tar", ["a", "c", "d"])


def test_append_pax_global_header_goes_after_old_members(tar, tmp_path):
    write_files(tmp_path, FILES)
    tar.ok("--format=posix", "-cf", "t.tar", "a", "b")
    before = raw_members("t.tar")
    tar.ok("--format=posix", "--pax-option", "comment:=hello", "-rf", "t.tar", "c")
    check_members("t.tar", ["a", "b", "c"])
    after = raw_members("t.tar")
    assert after["a"] == before["a"] and after["b"] == before["b"]
    with tarfile.open("t.tar") as tf:
        assert tf.getmember("c").pax_headers.get("comment") == "hello"


# ---- concatenate ------------------------------------------------------------------


def test_concatenate_three_archives(tar, tmp_path):
    write_files(tmp_path, {**FILES, LONG: b"long\n"})
    tar.ok("-cf", "one.tar", "a")
    tar.ok("--format=posix", "-cf", "two.tar", "b", LONG)
    tar.ok("-b", "1", "--format=oldzyn", "-cf", "three.tar", "c", LONG)
    make_archive("four.tar", [("e", "eee", {})])
    tar.ok("-Af", "one.tar", "two.tar", "three.tar", "four.tar")
    expected = ["a", "b", LONG, "c", LONG, "e"]
    check_members("one.tar", expected)
    r = tar.ok("-tf", "one.tar")
    assert r.stdout.splitlines() == expected


# An archive made by joining archives end to end holds members after its
# first end-of-archive blocks: every one of them is copied, the zero
# blocks between them are not. What follows the last zero blocks without
# being a header is no member and is not copied either.
JOINED = [
    ("two-joined", [["x"], ["y"]], b"", ["x", "y"]),
    ("three-joined-any-blocking", [["x"], ["-b", "1", "y"], ["-b", "3", "z", "d"]], b"",
     ["x", "y", "z", "d"]),
    ("zeros-after-the-end", [["x"], ["y"]], bytes(10240 * 3), ["x", "y"]),
    ("junk-after-the-end", [["x"], ["y"]], b"junk" * 128, ["x", "y"]),
]


@pytest.mark.parametrize("parts,tail,want", [c[1:] for c in JOINED], ids=[c[0] for c in JOINED])
def test_concatenate_copies_every_member_of_a_joined_archive(tar, tmp_path, parts, tail, want):
    write_files(tmp_path, {**FILES, "x": b"x" * 700, "y": b"y\n", "z": b"z" * 10240})
    joined = b""
    for i, args in enumerate(parts):
        tar.ok("-cf", "p%d.tar" % i, *args)
        joined += Path("p%d.tar" % i).read_bytes()
    Path("b.tar").write_bytes(joined + tail)
    tar.ok("-cf", "t.tar", "a")
    tar.ok("-Af", "t.tar", "b.tar")
    check_members("t.tar", ["a", *want])
    assert tar.ok("-tf", "t.tar").stdout.split() == ["a", *want]
    for name in want:
        assert tar.ok("-xOf", "t.tar", name).stdout_bytes == Path(name).read_bytes()


def test_concatenate_of_a_truncated_archive_zero_pads_its_last_block(tar, tmp_path):
    write_files(tmp_path, {"a": b"alpha\n", "x": b"x" * 2000})
    tar.ok("-cf", "t.tar", "a")
    # Whatever stands after the end-of-archive blocks in the last record
    # is where the cut member's last block goes: it must not show through.
    data = bytearray(Path("t.tar").read_bytes())
    data[4 * 512:] = b"\xff" * (len(data) - 4 * 512)
    Path("t.tar").write_bytes(bytes(data))
    tar.ok("-cf", "x.tar", "x")
    Path("cut.tar").write_bytes(Path("x.tar").read_bytes()[:512 + 1800])
    r = tar("-Af", "t.tar", "cut.tar")
    assert (r.returncode, r.stderr.splitlines()[0]) == (
        2, "tar: cut.tar: Unexpected EOF in archive"), r
    check_members("t.tar", ["a", "x"])
    with tarfile.open("t.tar") as tf:
        assert tf.extractfile("x").read() == b"x" * 1800 + bytes(200)


def test_concatenate_with_directory_and_files_from(tar, tmp_path):
    write_files(tmp_path, FILES)
    tar.ok("-cf", "t.tar", "a")
    os.mkdir("sub")
    tar.ok("-cf", "sub/o.tar", "b")
    tar.ok("-Af", "t.tar", "-C", "sub", "o.tar")
    Path("list").write_text("sub/o.tar\n")
    tar.ok("-Af", "t.tar", "-T", "list")
    check_members("t.tar", ["a", "b", "b"])


def test_concatenate_archive_onto_itself_is_refused(tar, tmp_path):
    write_files(tmp_path, FILES)
    tar.ok("-cf", "t.tar", "a")
    r = tar("-Af", "t.tar", "t.tar", timeout=20)
    assert "file is the archive; not dumped" in r.stderr
    check_members("t.tar", ["a"])


# ---- delete -----------------------------------------------------------------------


def delete_cases():
    # which members to delete, by index into the archive's members
    return {"first": [0], "middle": [2], "last": [-1], "every": None}


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("which", list(delete_cases()))
@pytest.mark.parametrize("blocking", ["1", "20"])
def test_delete_round_trip(tar, tmp_path, fmt, which, blocking):
    write_files(tmp_path, {**FILES, LONG: b"long\n"})
    names = file_names(fmt)
    tar.ok("--format", fmt, "-b", blocking, "-cf", "t.tar", *names)
    before = raw_members("t.tar")
    picked = delete_cases()[which]
    doomed = names if picked is None else [names[i] for i in picked]
    tar.ok("--delete", "-f", "t.tar", *doomed)
    kept = [n for n in names if n not in doomed]
    if kept:
        check_members("t.tar", kept)
    else:
        data = Path("t.tar").read_bytes()
        assert len(data) == 10240 and not any(data)
        assert names_bsdtar("t.tar") == []
    after = raw_members("t.tar")
    for name in kept:
        assert after[name] == before[name]
    # The same from standard input to standard output.
    tar.ok("--format", fmt, "-b", blocking, "-cf", "s.tar", *names)
    before = raw_members("s.tar")
    r = tar.ok("--delete", "-f", "-", *doomed, input=Path("s.tar").read_bytes())
    Path("out.tar").write_bytes(r.stdout_bytes)
    if kept:
        check_members("out.tar", kept)
        assert raw_members("out.tar") == {n: before[n] for n in kept}


def test_delete_member_in_short_last_record_keeps_the_rest(tar, tmp_path):
    members = [(f"m{i}", f"data {i}\n" * (i * 30), {}) for i in range(40)]
    short_archive("t.tar", members)
    before = raw_members("t.tar")
    tar.ok("--delete", "-f", "t.tar", "m38")
    kept = [m[0] for m in members if m[0] != "m38"]
    check_members("t.tar", kept)
    after = raw_members("t.tar")
    for name in kept:
        assert after[name] == before[name]


def test_delete_with_extended_headers_filling_a_block(tar, tmp_path):
    # A pax record set of exactly 512 bytes ends on a block boundary.
    value = "v" * (512 - len(" comment=\n") - 3)
    members = [("a", "a", {}), ("b", "b", {"pax_headers": {"comment": value}}),
               ("c", "c" * 600, {"pax_headers": {"comment": "short"}})]
    make_archive("t.tar", members, format=tarfile.PAX_FORMAT)
    before = raw_members("t.tar")
    tar.ok("--delete", "-f", "t.tar", "a")
    check_members("t.tar", ["b", "c"])
    after = raw_members("t.tar")
    assert after["b"] == before["b"] and after["c"] == before["c"]
    with tarfile.open("t.tar") as tf:
        assert tf.getmember("b").pax_headers["comment"] == value


def test_delete_global_header_and_members_after_it_kept(tar, tmp_path):
    with tarfile.open("t.tar", "w", format=tarfile.PAX_FORMAT,
                      pax_headers={"comment": "global"}) as tf:
        for n in "xyz":
            info = tarfile.TarInfo(n)
            info.size = 1
            tf.addfile(info, io.BytesIO(n.encode()))
    tar.ok("--delete", "-f", "t.tar", "x")
    check_members("t.tar", ["y", "z"])
    with tarfile.open("t.tar") as tf:
        assert tf.pax_headers.get("comment") == "global"


def test_delete_occurrence(tar, tmp_path):
    write_files(tmp_path, FILES)
    tar.ok("-cf", "t.tar", "a", "b", "a", "c", "a")
    raws = raw_members("t.tar")["a"]
    tar.ok("--delete", "--occurrence=2", "-f", "t.tar", "a")
    check_members("t.tar", ["a", "b", "c", "a"])
    assert raw_members("t.tar")["a"] == [raws[0], raws[2]]


def test_delete_patterns_and_directories(tar, tmp_path):
    write_files(tmp_path, {"dir/x": b"x", "dir/y": b"y", "a.log": b"1", "b.log": b"2", "k": b"k"})
    tar.ok("-cf", "t.tar", "dir", "a.log", "b.log", "k")
    tar.ok("--delete", "--wildcards", "-f", "t.tar", "*.log", "dir")
    check_members("t.tar", ["k"])


def test_delete_not_found(tar, tmp_path):
    write_files(tmp_path, FILES)
    tar.ok("-cf", "t.tar", "a", "b")
    before = Path("t.tar").read_bytes()
    r = tar("--delete", "-f", "t.tar", "zz", "b")
    assert r.returncode == 2
    assert "tar: zz: Not found in archive" in r.stderr
    check_members("t.tar", ["a"])
    assert Path("t.tar").read_bytes()[:1024] == before[:1024]
    after = Path("t.tar").read_bytes()
    r = tar("--delete", "-f", "t.tar", "zz")
    assert r.returncode == 2
    assert Path("t.tar").read_bytes() == after


@pytest.mark.parametrize("size", [1, 3, 200])
def test_delete_from_stdin_without_match_passes_everything(tar, tmp_path, size):
    members = [(f"m{i}", "x" * (i * 100), {}) for i in range(size)]
    make_archive("t.tar", members)
    data = Path("t.tar").read_bytes()
    r = tar("--delete", "-f", "-", "nothing", input=data)
    assert r.returncode == 2
    assert "nothing: Not found in archive" in r.stderr
    assert r.stdout_bytes == data


def test_delete_damaged_block(tar, tmp_path):
    write_files(tmp_path, FILES)
    tar.ok("-cf", "t.tar", "a", "b", "c")
    data = bytearray(Path("t.tar").read_bytes())
    data[1024:1536] = b"\x01" * 512  # b's header
    Path("t.tar").write_bytes(bytes(data))
    r = tar("--delete", "-f", "t.tar", "a")
    assert r.returncode == 2
    assert "Deleting non-header from archive" in r.stderr
    assert names_tarfile("t.tar") == ["c"]


def test_delete_from_archive_with_bad_first_block(tar, tmp_path):
    write_files(tmp_path, FILES)
    tar.ok("-cf", "t.tar", "a", "b")
    data = bytearray(Path("t.tar").read_bytes())
    data[0:512] = b"\x01" * 512
    Path("t.tar").write_bytes(bytes(data))
    r = tar("--delete", "-f", "t.tar", "b")
    assert r.returncode == 2
    assert "This does not look like a tar archive" in r.stderr
    assert "Skipping to next header" in r.stderr


# ---- refusals ---------------------------------------------------------------------


OPS = [["-r"], ["-u"], ["-A"], ["--delete"]]


@pytest.mark.parametrize("op", OPS + [["-r", "-W"], ["-u", "-W"], ["--delete", "-W"]])
@pytest.mark.parametrize("payload", [b"x", b"", None])
def test_compressed_archives_are_refused(tar, tmp_path, op, payload):
    """Also a compressed archive shorter than one block, and with --verify,
    which opens the archive another way."""
    write_files(tmp_path, FILES)
    if payload is None:
        tar.ok("-cf", "plain.tar", "a")
        payload = Path("plain.tar").read_bytes()
    packed = gzip.compress(payload)
    Path("z.tar").write_bytes(packed)
    Path("other.tar").write_bytes(b"")
    r = tar(*op, "-f", "z.tar", "other.tar" if op == ["-A"] else "a")
    assert r.returncode == 2
    assert "Cannot update compressed archives" in r.stderr
    assert Path("z.tar").read_bytes() == packed


def test_delete_compressed_stdin_refused(tar, tmp_path):
    packed = gzip.compress(b"x" * 100)
    r = tar("--delete", "-f", "-", "a", input=packed)
    assert r.returncode == 2
    assert "Cannot update compressed archives" in r.stderr
    assert r.stdout_bytes == b""


@pytest.mark.parametrize("op", [["-r"], ["-u"], ["-A"]])
def test_standard_input_refused(tar, op):
    r = tar(*op, "-f", "-", "a")
    assert r.returncode != 0
    assert "Options `-Aru' are incompatible with `-f -'" in r.stderr


@pytest.mark.parametrize("fmt", ["posix", "oldzyn", "ustar"])
def test_delete_rewrites_only_from_the_first_deleted_member(tar, tmp_path, fmt):
    """Nothing before the deleted member is written, and the data of the
    members before it is passed by seeking, not read."""
    strace = require_tool("strace")
    write_files(tmp_path, {"big": os.urandom(1 << 20), "a": b"a" * 700, "b": b"b" * 100})
    tar.ok("--format", fmt, "-cf", "t.tar", "big", "a", "b")
    with tarfile.open("t.tar") as tf:
        offset = tf.getmember("a").offset
    trace = tmp_path / "trace"
    subprocess.run([strace, "-o", str(trace), "-e", "trace=openat,read,write,lseek",
                    TAR, "--delete", "-f", "t.tar", "a"],
                   cwd=tmp_path, check=True, env=clean_env(), capture_output=True)
    fd = None
    position = 0
    first_write = None
    read_bytes = 0
    for line in trace.read_text().splitlines():
        if fd is None:
            if 'openat(' in line and '"t.tar"' in line:
                fd = line.rsplit("= ", 1)[1].split()[0]
            continue
        if line.startswith(f"lseek({fd}, "):
            position = int(line.rsplit("= ", 1)[1].split()[0])
        elif line.startswith(f"read({fd}, "):
            n = int(line.rsplit("= ", 1)[1].split()[0])
            read_bytes += n
            position += n
        elif line.startswith(f"write({fd}, ") and first_write is None:
            first_write = position
    assert first_write == offset
    assert read_bytes < 200_000
    check_members("t.tar", ["big", "b"])


@pytest.mark.parametrize("blocking", ["1", "2", "3"])
def test_delete_ends_with_two_zero_blocks_at_any_blocking(tar, tmp_path, blocking):
    write_files(tmp_path, FILES)
    tar.ok("-b", blocking, "-cf", "t.tar", "a", "b", "c")
    r = tar.ok("-b", blocking, "--delete", "-f", "-", "b", input=Path("t.tar").read_bytes())
    Path("out.tar").write_bytes(r.stdout_bytes)
    assert len(r.stdout_bytes) % (int(blocking) * 512) == 0
    check_members("out.tar", ["a", "c"])
    tar.ok("-b", blocking, "--delete", "-f", "t.tar", "c")
    check_members("t.tar", ["a", "b"])


def test_delete_totals(tar, tmp_path):
    write_files(tmp_path, FILES)
    tar.ok("-cf", "t.tar", "a", "d", "c")
    r = tar.ok("--totals", "--delete", "-f", "t.tar", "d")
    # d's header and 41 data blocks are gone.
    assert "Total bytes deleted: 21504\n" in r.stderr
    check_members("t.tar", ["a", "c"])


def test_delete_failing_part_way_leaves_every_kept_member_recoverable(tar, tmp_path):
    """A write that fails in the middle of the rewrite ends the run with
    status 2; reading with zero and bad blocks skipped still finds every
    member that was to be kept, each with its data (members here are moved
    by more than their own length, so none is overwritten by its copy)."""
    strace = require_tool("strace")
    files = {"gone": os.urandom(3 << 20)}
    files.update({f"k{i:02}": os.urandom(100_000 + i) for i in range(40)})
    write_files(tmp_path, files)
    tar.ok("-cf", "t.tar", *files)
    # The first write of kept blocks succeeds, the second fails.
    proc = subprocess.run([strace, "-o", "/dev/null", "-e", "trace=write",
                           "-e", "inject=write:error=EIO:when=2",
                           TAR, "--delete", "-f", "t.tar", "gone"],
                          cwd=tmp_path, capture_output=True, env=clean_env())
    assert proc.returncode == 2, proc.stderr
    assert b"Cannot write" in proc.stderr
    found = {}
    with tarfile.open(tmp_path / "t.tar", ignore_zeros=True) as tf:
        for m in tf:
            if m.isreg():
                found.setdefault(m.name, set()).add(tf.extractfile(m).read())
    for name, data in files.items():
        if name != "gone":
            assert data in found.get(name, set()), name


@pytest.mark.parametrize("fmt", FORMATS)
def test_update_twice_with_subsecond_mtimes(tar, tmp_path, fmt):
    """Only pax headers keep fractions of a second: in the other formats a
    file's fraction must not make it look newer than its copy."""
    write_files(tmp_path, FILES)
    ns = MTIME * 10**9 + 987_654_321
    os.utime("a", ns=(ns, ns))
    tar.ok("--format", fmt, "-cf", "t.tar", "a")
    first = Path("t.tar").read_bytes()
    tar.ok("--format", fmt, "-uf", "t.tar", "a")
    assert Path("t.tar").read_bytes() == first
    os.utime("a", ns=(ns + 1000, ns + 1000))
    tar.ok("--format", fmt, "-uf", "t.tar", "a")
    assert names_tarfile("t.tar") == (["a", "a"] if fmt == "posix" else ["a"])


def star_archive(path):
    """A one-member archive in the star format (read only)."""
    info = tarfile.TarInfo("s")
    info.size = 2
    b = bytearray(info.tobuf(format=tarfile.USTAR_FORMAT))
    b[345:500] = bytes(155)
    b[476:487] = b"0" * 11
    b[487] = 0x20
    b[488:499] = b"0" * 11
    b[499] = 0x20
    b[148:156] = b" " * 8
    b[148:156] = b"%06o\0 " % sum(b)
    Path(path).write_bytes(bytes(b) + b"hi" + bytes(510) + bytes(9216))


@pytest.mark.parametrize("op", ["-r", "-u"])
def test_star_archive_cannot_take_new_members(tar, tmp_path, op):
    star_archive("star.tar")
    assert "-rw-r--r-- 0/0" in tar.ok("-tvf", "star.tar").stdout
    before = Path("star.tar").read_bytes()
    write_files(tmp_path, FILES)
    r = tar(op, "-f", "star.tar", "a")
    assert r.returncode == 2
    assert "tar: Cannot update star archives" in r.stderr
    assert Path("star.tar").read_bytes() == before
    # Concatenation writes no headers of its own.
    tar.ok("-cf", "o.tar", "a")
    tar.ok("-Af", "star.tar", "o.tar")
    check_members("star.tar", ["s", "a"])


@pytest.mark.parametrize("op", [["-r", "a"], ["-u", "a"]])
def test_append_to_archive_with_bad_first_block(tar, tmp_path, op):
    write_files(tmp_path, FILES)
    tar.ok("-cf", "t.tar", "b", "c")
    data = bytearray(Path("t.tar").read_bytes())
    data[0:512] = b"\x01" * 512
    Path("t.tar").write_bytes(bytes(data))
    r = tar(*op[:1], "-f", "t.tar", *op[1:])
    assert r.returncode == 2
    assert "This does not look like a tar archive" in r.stderr
    assert "Skipping to next header" in r.stderr
    # The scan went on past the bad block: the new member follows c.
    with tarfile.open("t.tar", ignore_zeros=True) as tf:
        assert [m.name for m in tf] == ["c", "a"]


@pytest.mark.parametrize("sizes, doomed, records", [
    # kept blocks fill all but one block of the record: a second record of zeros
    ([("a", 512), ("x", 16 * 512), ("z", 10)], "z", 2),
    # the deleted member's data ends exactly at a record boundary
    ([("x", 19 * 512), ("a", 5)], "x", 1),
    ([("a", 5), ("x", 17 * 512), ("b", 5)], "x", 1),
])
def test_delete_record_boundaries(tar, tmp_path, sizes, doomed, records):
    write_files(tmp_path, {n: os.urandom(s) for n, s in sizes})
    tar.ok("-cf", "t.tar", *[n for n, _ in sizes])
    before = raw_members("t.tar")
    tar.ok("--delete", "-f", "t.tar", doomed)
    kept = [n for n, _ in sizes if n != doomed]
    check_members("t.tar", kept)
    assert os.path.getsize("t.tar") == records * 10240
    assert raw_members("t.tar") == {n: before[n] for n in kept}


@pytest.mark.parametrize("fmt", LONG_FORMATS)
@pytest.mark.parametrize("given", ["dir", "dir/"])
def test_delete_matches_a_directory_with_a_long_name(tar, tmp_path, fmt, given):
    # The directory's stored name ends in a slash and needs a long-name
    # header (or record) of its own, and so does the file in it.
    long_dir = "d" * 120
    write_files(tmp_path, {"other": b"o", long_dir + "/f": b"f", "last": b"l"})
    tar.ok("--format=" + fmt, "-cf", "t.tar", "other", long_dir, "last")
    tar.ok("--delete", "-f", "t.tar", long_dir + given[3:])
    check_members("t.tar", ["other", "last"])


def test_delete_keeps_long_link_members(tar, tmp_path):
    write_files(tmp_path, FILES)
    target = "t" * 60 + "/" + "u" * 89
    os.symlink(target, "link")
    os.symlink(target, LONG.replace("long/", "l"))
    tar.ok("--format=oldzyn", "-cf", "t.tar", "a", "link", LONG.replace("long/", "l"), "b")
    before = raw_members("t.tar")
    tar.ok("--delete", "-f", "t.tar", "link")
    kept = ["a", LONG.replace("long/", "l"), "b"]
    check_members("t.tar", kept)
    assert raw_members("t.tar") == {n: before[n] for n in kept}
    with tarfile.open("t.tar") as tf:
        assert tf.getmember(kept[1]).linkname == target
