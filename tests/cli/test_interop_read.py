"""Listing archives written by other programs: Python's tarfile and bsdtar,
in every format each can write. Python's tarfile, reading the same archive,
is the oracle for names, types, modes, owners, sizes, times and links."""
import io
import os
import stat
import subprocess
import tarfile
import time

import pytest

from conftest import require_tool

MTIME = 1_234_567_890

TYPE_LETTERS = {
    tarfile.REGTYPE: "-", tarfile.AREGTYPE: "-", tarfile.LNKTYPE: "h",
    tarfile.SYMTYPE: "l", tarfile.CHRTYPE: "c", tarfile.BLKTYPE: "b",
    tarfile.DIRTYPE: "d", tarfile.FIFOTYPE: "p", tarfile.CONTTYPE: "C",
    tarfile.GNUTYPE_SPARSE: "-",
}


def perm_string(mode):
    out = ""
    for who, (r, w, x, special, on, off) in enumerate([
            (stat.S_IRUSR, stat.S_IWUSR, stat.S_IXUSR, stat.S_ISUID, "s", "S"),
            (stat.S_IRGRP, stat.S_IWGRP, stat.S_IXGRP, stat.S_ISGID, "s", "S"),
            (stat.S_IROTH, stat.S_IWOTH, stat.S_IXOTH, stat.S_ISVTX, "t", "T")]):
        out += "r" if mode & r else "-"
        out += "w" if mode & w else "-"
        if mode & special:
            out += on if mode & x else off
        else:
            out += "x" if mode & x else "-"
    return out


def raw_names(path):
    """Member names as stored (tarfile strips the slash of directories)."""
    names = []
    with tarfile.open(path) as tf:
        for info in tf:
            name = info.name
            if info.isdir() and not name.endswith("/"):
                # bsdtar and tarfile both store directories with a slash;
                # tarfile's reader removes it.
                name += "/"
            names.append(name)
    return names


def expected_lines(path):
    lines = []
    with tarfile.open(path) as tf:
        members = tf.getmembers()
    for info, name in zip(members, raw_names(path)):
        owner = info.uname or str(info.uid)
        group = info.gname or str(info.gid)
        if info.ischr() or info.isblk():
            size = "%d,%d" % (info.devmajor, info.devminor)
        else:
            size = str(0 if info.islnk() else info.size)
        date = time.strftime("%Y-%m-%d %H:%M", time.gmtime(int(info.mtime)))
        tail = ""
        if info.issym():
            tail = " -> " + info.linkname
        elif info.islnk():
            tail = " link to " + info.linkname
        lines.append((TYPE_LETTERS[info.type] + perm_string(info.mode),
                      owner + "/" + group, size, date, name + tail))
    return lines


def parse_listing(text):
    out = []
    for line in text.splitlines():
        mode, og, size, day, hm, rest = line.split(None, 5)
        out.append((mode, og, size, day + " " + hm, rest))
    return out


def check_listing(tar, path):
    short = tar.ok("-tf", path)
    assert short.stdout.splitlines() == raw_names(path)
    long = tar.ok("-tvf", path)
    assert parse_listing(long.stdout) == expected_lines(path)
    assert long.stderr == ""


# ---- Python's tarfile ------------------------------------------------------------


def tarfile_members(fmt):
    def info(name, **kw):
        i = tarfile.TarInfo(name)
        i.mtime = kw.pop("mtime", MTIME)
        i.uname, i.gname = kw.pop("owner", ("alice", "staff"))
        i.uid, i.gid = kw.pop("ids", (1001, 1002))
        for k, v in kw.items():
            setattr(i, k, v)
        return i

    items = [
        (info("top/", type=tarfile.DIRTYPE, mode=0o755), None),
        (info("top/file.txt", mode=0o644), b"hello\n"),
        (info("top/exec", mode=0o4755), b"#!/bin/sh\n"),
        (info("top/empty", mode=0o600), b""),
        (info("top/link", type=tarfile.SYMTYPE, linkname="file.txt", mode=0o777), None),
        (info("top/hard", type=tarfile.LNKTYPE, linkname="top/file.txt", mode=0o644), None),
        (info("top/fifo", type=tarfile.FIFOTYPE, mode=0o644), None),
        (info("top/tty", type=tarfile.CHRTYPE, devmajor=4, devminor=64, mode=0o620), None),
        (info("top/disk", type=tarfile.BLKTYPE, devmajor=8, devminor=1, mode=0o660), None),
        (info("top/noowner", owner=("", ""), ids=(4321, 8765)), b"x" * 1000),
        (info("top/" + "d" * 90 + "/" + "n" * 60), b"in a deep directory"),
        (info("top/big", mode=0o644), b"z" * 70000),
    ]
    if fmt != tarfile.USTAR_FORMAT:
        items += [
            (info("top/" + "L" * 180), b"long name"),
            (info("top/longlink", type=tarfile.SYMTYPE, linkname="t" * 150), None),
            (info("top/hugeid", owner=("", ""), ids=(3_000_000_000, 2_500_000_000)), b"ids"),
            (info("top/old", mtime=-86400 * 365), b"before 1970"),
        ]
    if fmt == tarfile.PAX_FORMAT:
        items += [(info("top/frac", mtime=MTIME + 0.75), b"fraction")]
    return items


@pytest.mark.parametrize("fmt", [tarfile.GNU_FORMAT, tarfile.USTAR_FORMAT, tarfile.PAX_FORMAT],
                         ids=["gnu", "ustar", "pax"])
def test_tarfile_archives(tar, tmp_path, fmt):
    path = tmp_path / "py.tar"
    with tarfile.open(path, "w", format=fmt) as tf:
        for info, data in tarfile_members(fmt):
            if data is not None:
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
            else:
                tf.addfile(info)
    check_listing(tar, path)


@pytest.mark.parametrize("mode", ["w:gz", "w:bz2", "w:xz"])
def test_tarfile_compressed_archives(tar, tmp_path, mode):
    require_tool({"w:gz": "gzip", "w:bz2": "bzip2", "w:xz": "xz"}[mode])
    path = tmp_path / ("py.tar." + mode[2:])
    with tarfile.open(path, mode, format=tarfile.PAX_FORMAT) as tf:
        for info, data in tarfile_members(tarfile.PAX_FORMAT)[:4]:
            if data is not None:
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
            else:
                tf.addfile(info)
    check_listing(tar, path)


def test_tarfile_pax_non_ascii_name(tar, tmp_path):
    path = tmp_path / "u.tar"
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tf:
        info = tarfile.TarInfo("caf\u00e9")
        tf.addfile(info)
    # In the C locale the name cannot be converted: the UTF-8 bytes stay
    # and the listing escapes them.
    assert tar.ok("-tf", path).stdout == "caf\\303\\251\n"


# ---- bsdtar -----------------------------------------------------------------------


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "sub" / ("d" * 80)).mkdir(parents=True)
    (root / "sub" / "file.txt").write_bytes(b"hello\n")
    (root / "sub" / "exec").write_bytes(b"#!/bin/sh\n")
    os.chmod(root / "sub" / "exec", 0o755)
    (root / "sub" / ("d" * 80) / ("n" * 70)).write_bytes(b"deep")
    (root / "sub" / "big").write_bytes(os.urandom(50000))
    os.symlink("file.txt", root / "sub" / "link")
    os.link(root / "sub" / "file.txt", root / "sub" / "hard")
    os.mkfifo(root / "fifo")
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), (MTIME, MTIME), follow_symlinks=False)
    os.utime(root, (MTIME, MTIME))
    return root


@pytest.mark.parametrize("fmt", ["ustar", "pax", "paxr", "gnutar", "v7tar"])
def test_bsdtar_archives(tar, tmp_path, tree, fmt):
    bsdtar = require_tool("bsdtar")
    path = tmp_path / ("b-%s.tar" % fmt)
    if fmt == "v7tar":
        os.unlink(tree / "fifo")    # v7 cannot hold FIFOs
    subprocess.run([bsdtar, "--format", fmt, "--uid", "1001", "--gid", "1002",
                    "--uname", "alice", "--gname", "staff", "-cf", str(path),
                    "-C", str(tree), "."], check=True, capture_output=True)
    check_listing(tar, path)


@pytest.mark.parametrize("fmt", ["pax", "gnutar"])
def test_bsdtar_long_names(tar, tmp_path, fmt):
    bsdtar = require_tool("bsdtar")
    root = tmp_path / "t"
    (root / ("a" * 120)).mkdir(parents=True)
    (root / ("a" * 120) / ("b" * 130)).write_bytes(b"x")
    os.symlink("c" * 200, root / "sl")
    path = tmp_path / "long.tar"
    subprocess.run([bsdtar, "--format", fmt, "-cf", str(path), "-C", str(root), "."],
                   check=True, capture_output=True)
    check_listing(tar, path)


def test_bsdtar_old_style_sparse_member(tar, tmp_path):
    bsdtar = require_tool("bsdtar")
    root = tmp_path / "s"
    root.mkdir()
    with open(root / "holes", "wb") as f:
        f.seek(10 << 20)
        f.write(b"data\n")
    (root / "after").write_bytes(b"tail\n")
    path = tmp_path / "sparse.tar"
    subprocess.run([bsdtar, "--format", "gnutar", "-S", "-cf", str(path), "-C", str(root),
                    "holes", "after"], check=True, capture_output=True)
    check_listing(tar, path)
    assert tar.ok("-tvf", path).stdout.splitlines()[0].split()[2] == str((10 << 20) + 5)
