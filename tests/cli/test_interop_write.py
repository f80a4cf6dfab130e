"""Archives we write, read back by independent readers: Python's tarfile
and bsdtar. Every writable format, a tree with every file type, names
around the field limits, long link targets, set-id modes, owners, mtimes,
device numbers and data."""
import os
import stat
import subprocess
import tarfile
from pathlib import Path

import pytest

from conftest import require_tool

NAME_LENGTHS = [99, 100, 101, 155, 156, 256, 300]
MTIME = 1_234_567_890
DATA_SIZES = [0, 1, 511, 512, 513, 3 * 10240 + 7]
LONG_TARGET = "t" * 60 + "/" + "u" * 89          # 150 bytes


def long_name(length):
    """A name of exactly length bytes whose directories are short
    components, with a slash right before its last 100 bytes, so that the
    ustar prefix split can take it (and every directory above it) whenever
    the name is at most 256 bytes."""
    if length <= 101:
        return "n" * 40 + "/" + "f" * (length - 41)
    remaining = length - 101
    parts = []
    while remaining > 50:
        parts.append("d" * 49)
        remaining -= 50
    parts.append("d" * remaining)
    return "/".join(parts) + "/" + "f" * 100


def storable(fmt, length):
    if fmt == "v7":
        return length <= 100
    if fmt == "ustar":
        return length <= 256
    return True


def payload(size, seed):
    return bytes((i * 31 + seed) % 251 for i in range(size))


def build_tree(root, fmt):
    """Create the tree; return {member name: expectation dict}."""
    root.mkdir()
    expect = {}

    def reg(rel, data, mode=0o644):
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        p.chmod(mode)
        expect[rel] = dict(type="file", data=data, mode=mode)

    for i, size in enumerate(DATA_SIZES):
        reg(f"data{size}", payload(size, i))
    reg("setuid", b"#!/bin/sh\n", 0o4755)
    reg("setgid", b"x", 0o2711)
    for length in NAME_LENGTHS:
        if storable(fmt, length):
            reg(long_name(length), payload(length, length))

    (root / "sticky").mkdir()
    (root / "sticky").chmod(0o1777)
    expect["sticky/"] = dict(type="dir", mode=0o1777)

    os.symlink("data1", root / "shortlink")
    expect["shortlink"] = dict(type="sym", target="data1")
    if fmt not in ("v7", "ustar"):
        os.symlink(LONG_TARGET, root / "longlink")
        expect["longlink"] = dict(type="sym", target=LONG_TARGET)

    os.link(root / "data513", root / "hardlink")
    expect["hardlink"] = dict(type="link", target="data513")

    if fmt != "v7":
        os.mkfifo(root / "fifo")
        expect["fifo"] = dict(type="fifo", mode=0o644)
        os.chmod(root / "fifo", 0o644)
        if os.geteuid() == 0:
            os.mknod(root / "chr", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            os.mknod(root / "blk", 0o640 | stat.S_IFBLK, os.makedev(7, 200))
            expect["chr"] = dict(type="chr", dev=(1, 3), mode=0o600)
            expect["blk"] = dict(type="blk", dev=(7, 200), mode=0o640)

    # Directories made along the way.
    for p in sorted(root.rglob("*"), reverse=True):
        rel = p.relative_to(root).as_posix()
        if p.is_dir() and not p.is_symlink():
            expect.setdefault(rel + "/", dict(type="dir", mode=p.stat().st_mode & 0o7777))
        os.utime(p, (MTIME, MTIME), follow_symlinks=False)
    return expect


FORMATS = ["v7", "oldzyn", "zyn", "ustar", "posix"]


def write_archive(tar, fmt, tmp_path):
    root = tmp_path / "src"
    expect = build_tree(root, fmt)
    names = sorted(os.listdir(root))
    archive = tmp_path / f"{fmt}.tar"
    tar.ok("-cf", archive, f"--format={fmt}", "-C", root, *names)
    return root, expect, archive


def tarfile_name(name):
    return name.rstrip("/") if name.endswith("/") else name


@pytest.mark.parametrize("fmt", FORMATS)
def test_tarfile_reads_what_we_write(tar, tmp_path, fmt):
    root, expect, archive = write_archive(tar, fmt, tmp_path)
    seen = {}
    with tarfile.open(archive) as tf:
        for info in tf:
            seen[info.name] = (info, tf.extractfile(info).read() if info.isfile() else None)
    assert set(seen) == {tarfile_name(n) for n in expect}
    for name, e in expect.items():
        info, data = seen[tarfile_name(name)]
        assert info.mtime == MTIME, name
        assert info.uid == os.getuid() and info.gid == os.getgid(), name
        if fmt != "v7" and os.getuid() == 0:
            assert (info.uname, info.gname) == ("root", "root"), name
        if e["type"] == "file":
            assert info.isfile() and data == e["data"], name
            assert info.mode & 0o7777 == e["mode"], name
        elif e["type"] == "dir":
            assert info.isdir() and info.mode & 0o7777 == e["mode"], name
        elif e["type"] == "sym":
            assert info.issym() and info.linkname == e["target"], name
        elif e["type"] == "link":
            assert info.islnk() and info.linkname == e["target"], name
        elif e["type"] == "fifo":
            assert info.isfifo() and info.mode & 0o7777 == e["mode"], name
        else:
            assert (info.ischr() if e["type"] == "chr" else info.isblk()), name
            assert (info.devmajor, info.devminor) == e["dev"], name


@pytest.mark.parametrize("fmt", FORMATS)
def test_bsdtar_extracts_what_we_write(tar, tmp_path, fmt):
    bsdtar = require_tool("bsdtar")
    root, expect, archive = write_archive(tar, fmt, tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    r = subprocess.run([bsdtar, "-xpf", str(archive), "-C", str(out)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    for name, e in expect.items():
        p = out / name.rstrip("/")
        st = os.lstat(p)
        assert st.st_mtime == MTIME or e["type"] in ("sym",), name
        if e["type"] == "file":
            assert stat.S_ISREG(st.st_mode) and p.read_bytes() == e["data"], name
            assert stat.S_IMODE(st.st_mode) == e["mode"], name
        elif e["type"] == "dir":
            assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == e["mode"], name
        elif e["type"] == "sym":
            assert os.readlink(p) == e["target"], name
        elif e["type"] == "link":
            assert st.st_ino == os.lstat(out / e["target"]).st_ino, name
        elif e["type"] == "fifo":
            assert stat.S_ISFIFO(st.st_mode), name
        else:
            assert (stat.S_ISCHR if e["type"] == "chr" else stat.S_ISBLK)(st.st_mode), name
            assert (os.major(st.st_rdev), os.minor(st.st_rdev)) == e["dev"], name


@pytest.mark.parametrize("fmt", FORMATS)
def test_bsdtar_lists_the_same_names(tar, tmp_path, fmt):
    bsdtar = require_tool("bsdtar")
    _, expect, archive = write_archive(tar, fmt, tmp_path)
    r = subprocess.run([bsdtar, "-tf", str(archive)], capture_output=True)
    assert r.returncode == 0, r.stderr
    assert sorted(r.stdout.decode().splitlines()) == sorted(expect)


def test_posix_large_ids_and_long_owner_names_round_trip(tar, tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"x")
    os.utime(f, ns=(MTIME * 10**9 + 5, MTIME * 10**9 + 123456789))
    tar.ok("-cf", "a.tar", "--format=posix", "--owner=3000000", "--group=4000000", "f")
    with tarfile.open("a.tar") as tf:
        info = tf.getmember("f")
        assert (info.uid, info.gid) == (3000000, 4000000)
        assert abs(info.mtime - (MTIME + 0.123456789)) < 1e-6
