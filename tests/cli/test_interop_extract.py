"""Archives written by other programs (bsdtar, Python's tarfile) and by our
own -c extract with the contents and metadata they carry.

The oracle for what an archive holds is Python's tarfile reading it; the
extracted tree is compared with that, member by member.
"""
import decimal
import os
import stat
import subprocess
import tarfile

import pytest

from conftest import require_tool

IS_ROOT = os.geteuid() == 0
NS = 1_000_000_000


def build_tree(root, long_name=True):
    """A small tree with every kind of file and distinct sub-second times."""
    root.mkdir()
    (root / "sub" / "deep").mkdir(parents=True)
    files = {
        "file.txt": (b"hello world\n", 0o644),
        "exec.sh": (b"#!/bin/sh\necho hi\n", 0o755),
        "empty": (b"", 0o600),
        "big.bin": (bytes(range(256)) * 1200 + b"tail", 0o640),
        "sub/deep/x": (b"x" * 513, 0o444),
    }
    if long_name:
        files["sub/" + "n" * 90 + "/" + "long-component-" * 6] = (b"long name\n", 0o644)
    for name, (data, mode) in files.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        os.chmod(p, mode)
    os.symlink("file.txt", root / "link")
    os.symlink("sub/deep/x", root / "deeplink")
    os.link(root / "file.txt", root / "hardlink")
    os.mkfifo(root / "fifo", 0o640)
    os.chmod(root / "sub", 0o750)
    os.chmod(root / "sub" / "deep", 0o700)
    # Times last, deepest first, so that creating entries does not move them.
    paths = sorted((p for p in root.rglob("*")), key=lambda p: -len(p.parts))
    for i, p in enumerate(paths):
        t = 1_300_000_000 * NS + i * 1_000_003_123 + 987_654_321
        os.utime(p, ns=(t, t), follow_symlinks=False)


def archived_mtime_ns(info):
    text = info.pax_headers.get("mtime")
    if text is not None:
        return int(decimal.Decimal(text) * NS)
    return int(info.mtime) * NS


def expected_members(archive):
    """What the archive holds, as tarfile reads it: {name: TarInfo, data}."""
    out = {}
    with tarfile.open(archive) as tf:
        for info in tf:
            data = tf.extractfile(info).read() if info.isreg() else None
            out[info.name.rstrip("/")] = (info, data)
    return out


def check_extracted(out_dir, members):
    inode_of = {}
    for name, (info, data) in members.items():
        p = out_dir / name
        assert os.path.lexists(p), name
        st = os.lstat(p)
        if info.issym():
            assert stat.S_ISLNK(st.st_mode), name
            assert os.readlink(p) == info.linkname, name
            continue
        if info.islnk():
            target_info, data = members[info.linkname.rstrip("/")]
            assert st.st_ino == os.lstat(out_dir / info.linkname).st_ino, name
            info = target_info
        if info.isreg():
            assert stat.S_ISREG(st.st_mode), name
            assert p.read_bytes() == data, name
        elif info.isdir():
            assert stat.S_ISDIR(st.st_mode), name
        elif info.isfifo():
            assert stat.S_ISFIFO(st.st_mode), name
        elif info.ischr() or info.isblk():
            assert (os.major(st.st_rdev), os.minor(st.st_rdev)) == \
                (info.devmajor, info.devminor), name
        assert stat.S_IMODE(st.st_mode) == info.mode & 0o7777, name
        assert st.st_mtime_ns == archived_mtime_ns(info), name
        if IS_ROOT:
            assert (st.st_uid, st.st_gid) == (info.uid, info.gid), name
        inode_of[name] = st.st_ino


BSDTAR_FORMATS = ["ustar", "pax", "paxr", "gnutar", "v7"]
TARFILE_FORMATS = {"ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT,
                   "pax": tarfile.PAX_FORMAT}


def extract_and_check(tar, tmp_path, archive):
    out = tmp_path / "out"
    out.mkdir()
    r = tar("-xf", archive, cwd=out)
    members = expected_members(archive)
    assert r.returncode == 0, r
    check_extracted(out, members)
    return out, members


@pytest.mark.parametrize("fmt", BSDTAR_FORMATS)
def test_bsdtar_archives(tar, tmp_path, fmt):
    bsdtar = require_tool("bsdtar")
    build_tree(tmp_path / "tree")
    archive = tmp_path / f"tree.{fmt}.tar"
    subprocess.run([bsdtar, "-cf", archive, f"--format={fmt}", "tree"], cwd=tmp_path,
                   check=True, stderr=subprocess.PIPE)
    out, members = extract_and_check(tar, tmp_path, archive)
    if fmt == "pax":
        # Nanoseconds survive where the format carries them.
        assert os.lstat(out / "tree/file.txt").st_mtime_ns % NS != 0


@pytest.mark.parametrize("fmt", list(TARFILE_FORMATS))
def test_tarfile_archives(tar, tmp_path, fmt):
    build_tree(tmp_path / "tree")
    archive = tmp_path / f"tree.{fmt}.tar"
    with tarfile.open(archive, "w", format=TARFILE_FORMATS[fmt]) as tf:
        tf.add(tmp_path / "tree", arcname="tree")
    extract_and_check(tar, tmp_path, archive)


@pytest.mark.parametrize("fmt", ["v7", "oldzyn", "ustar", "posix", "zyn"])
def test_round_trip_of_our_own_archives(tar, tmp_path, fmt):
    build_tree(tmp_path / "tree", long_name=fmt != "v7")
    if fmt == "v7":
        os.unlink(tmp_path / "tree/fifo")       # v7 has no type for these
    elif IS_ROOT:
        os.mknod(tmp_path / "tree/chr", 0o620 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(tmp_path / "tree/blk", 0o600 | stat.S_IFBLK, os.makedev(7, 0))
    if IS_ROOT:
        os.chown(tmp_path / "tree/exec.sh", 4321, 4322)
    tar.ok("-cf", "tree.tar", f"--format={fmt}", "tree", cwd=tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "../tree.tar", cwd=out)
    src = tmp_path / "tree"
    for p in sorted(src.rglob("*")):
        rel = p.relative_to(tmp_path)
        q = out / rel
        a, b = os.lstat(p), os.lstat(q)
        assert stat.S_IFMT(a.st_mode) == stat.S_IFMT(b.st_mode), rel
        if stat.S_ISLNK(a.st_mode):
            assert os.readlink(p) == os.readlink(q), rel
            continue
        assert stat.S_IMODE(a.st_mode) == stat.S_IMODE(b.st_mode), rel
        if fmt == "posix":
            assert a.st_mtime_ns == b.st_mtime_ns, rel
        else:
            assert a.st_mtime_ns // NS == b.st_mtime_ns // NS, rel
        if stat.S_ISREG(a.st_mode):
            assert p.read_bytes() == q.read_bytes(), rel
        if stat.S_ISCHR(a.st_mode) or stat.S_ISBLK(a.st_mode):
            assert a.st_rdev == b.st_rdev, rel
        if IS_ROOT:
            assert (a.st_uid, a.st_gid) == (b.st_uid, b.st_gid), rel
    assert os.lstat(out / "tree/hardlink").st_ino == os.lstat(out / "tree/file.txt").st_ino
