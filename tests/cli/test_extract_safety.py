"""Hostile archives: nothing may be created or changed outside the directory
extracted into, unless -P is given.

Each test extracts into tmp/target and keeps a sentinel tree in tmp/outside;
the archives are built with Python's tarfile.
"""
import os
import stat
import tarfile

import pytest

from conftest import make_archive

SECRET = "precious\n"


@pytest.fixture
def area(tmp_path):
    target = tmp_path / "target"
    outside = tmp_path / "outside"
    target.mkdir()
    outside.mkdir()
    (outside / "victim").write_text(SECRET)
    os.chmod(outside, 0o755)
    os.chmod(outside / "victim", 0o644)
    return target, outside


def snapshot(root):
    """Everything observable about a tree: names, types, modes, contents."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            data = open(p, "rb").read() if stat.S_ISREG(st.st_mode) else None
            out[os.path.relpath(p, root)] = (stat.S_IFMT(st.st_mode), st.st_mode & 0o7777,
                                             st.st_nlink, data)
    st = os.stat(root)
    out["."] = (st.st_mode, st.st_mtime_ns)
    return out


def extract(tar, target, members, *opts, fmt=tarfile.GNU_FORMAT):
    archive = target.parent / "evil.tar"
    make_archive(archive, members, format=fmt)
    return tar("-xf", archive, *opts, cwd=target)


def sym(name, to):
    return (name, None, {"type": tarfile.SYMTYPE, "linkname": to})


def hard(name, to):
    return (name, None, {"type": tarfile.LNKTYPE, "linkname": to})


def reg(name, data="evil\n"):
    return (name, data, {"mode": 0o666})


def dirm(name, mode=0o777):
    return (name, None, {"type": tarfile.DIRTYPE, "mode": mode})


# Each case: members (with OUT standing for the outside directory's absolute
# path), extra options, and names that must exist inside the target after.
CASES = {
    "absolute name": ([reg("OUT/new")], [], ["OUT_REL/new"]),
    "dot-dot name": ([reg("../outside/new")], [], ["outside/new"]),
    "dot-dot in the middle": ([reg("a/../../outside/new")], [], ["outside/new"]),
    "absolute symlink then file through it":
        ([sym("l", "OUT"), reg("l/new")], [], []),
    "dot-dot symlink then file through it":
        ([sym("l", "../outside"), reg("l/new")], [], []),
    "symlink then deeper file through it":
        ([sym("l", "OUT"), reg("l/sub/new")], [], []),
    "symlink then directory through it":
        ([sym("l", "OUT"), dirm("l/newdir"), reg("l/newdir/new")], [], []),
    "symlink to a file then the same name as file":
        ([sym("l", "OUT/victim"), reg("l")], [], ["l"]),
    "symlink to a file then the same name with --overwrite":
        ([sym("l", "OUT/victim"), reg("l")], ["--overwrite"], []),
    "relative symlink through a placeholder":
        ([sym("a", "OUT"), sym("b", "a/victim"), reg("b")], ["--overwrite"], []),
    "hard link to absolute target":
        ([hard("h", "OUT/victim"), reg("h", "written through the link\n")], ["--overwrite"], []),
    "hard link to dot-dot target":
        ([hard("h", "../outside/victim"), reg("h", "written\n")], ["--overwrite"], []),
    "hard link to a symlink placeholder, then written":
        ([sym("s", "OUT/victim"), hard("h", "s"), reg("h", "written\n")], ["--overwrite"], []),
    "directory mode through a symlink placeholder":
        ([dirm("d", 0o777), sym("d", "OUT")], ["--delay-directory-restore"], []),
    "recursive unlink of a symlinked directory":
        ([sym("l", "OUT"), reg("l")], ["--recursive-unlink"], ["l"]),
    "symlink member named like a parent":
        ([dirm("x"), sym("x/y", "OUT"), reg("x/y/new"), reg("x/y")], [], ["x/y"]),
    "chain of symlinks ending outside":
        ([sym("a", "b"), sym("b", "OUT"), reg("a/new"), reg("a/victim")], ["--overwrite"], []),
    "directory replaced by an outside symlink":
        ([dirm("d"), sym("d", "OUT"), reg("d/new")], [], []),
    "full directory unlinked and replaced by an upward symlink":
        ([dirm("d"), reg("d/x"), sym("d", "../outside"), dirm("d/newdir"), reg("d/victim")],
         ["--recursive-unlink"], []),
    "the same outside symlink twice":
        ([sym("l", "OUT"), sym("l", "OUT"), reg("l/new")], [], []),
    "dot-dot before stripped components":
        ([reg("x/../../outside/new"), hard("x/h", "x/../../outside/victim")],
         ["--strip-components=1"], ["new"]),
    "names ending in dot-dot":
        ([dirm("../outside/x/..", 0o700), dirm("../outside/.", 0o700), dirm("x/../..", 0o700)],
         [], []),
    "hard link through an outside symlink":
        ([sym("s", "OUT"), hard("h", "s/victim"), reg("h", "written\n")], ["--overwrite"], []),
    "hard link with dot-dot after a real directory":
        ([dirm("a"), hard("h", "a/../../outside/victim"), reg("h", "written\n")],
         ["--overwrite"], []),
}


@pytest.mark.parametrize("case", list(CASES))
def test_hostile_archive_stays_inside(tar, area, case):
    target, outside = area
    members, opts, expect = CASES[case]
    out = str(outside)
    fixed = []
    for name, data, attrs in members:
        attrs = dict(attrs)
        name = name.replace("OUT", out)
        if "linkname" in attrs:
            attrs["linkname"] = attrs["linkname"].replace("OUT", out)
        fixed.append((name, data, attrs))
    before = snapshot(outside)
    r = extract(tar, target, fixed, *opts)
    assert r.returncode in (0, 2), r
    assert "Segmentation" not in r.stderr
    assert snapshot(outside) == before, r
    for name in expect:
        name = name.replace("OUT_REL", out.lstrip("/"))
        assert os.path.lexists(target / name), (name, r)


def test_absolute_names_are_stripped_with_one_warning(tar, area):
    target, outside = area
    r = extract(tar, target, [reg(f"{outside}/a"), reg(f"{outside}/b")])
    assert r.returncode == 0, r
    assert r.stderr == "tar: Removing leading `/' from member names\n"
    rel = str(outside).lstrip("/")
    assert (target / rel / "a").read_text() == "evil\n"


def test_placeholder_becomes_the_link_at_the_end(tar, area):
    target, outside = area
    r = extract(tar, target, [sym("l", str(outside)), sym("up", "../outside/victim"),
                              hard("h", "up"), hard("h2", "up")])
    assert r.returncode == 0, r
    assert os.readlink(target / "l") == str(outside)
    assert os.readlink(target / "up") == "../outside/victim"
    # The two hard links to the placeholder end up as links to the symlink.
    for h in ("h", "h2"):
        assert os.path.islink(target / h)
        assert os.lstat(target / h).st_ino == os.lstat(target / "up").st_ino


def test_member_replacing_a_placeholder_is_left_alone_at_the_end(tar, area):
    # The symlink is deferred behind a placeholder; the file stored later
    # under the same name replaces it, and the end of the run must neither
    # remove the file nor make the link.
    target, outside = area
    r = extract(tar, target, [sym("l", str(outside / "victim")), reg("l", "the new file\n")])
    assert r.returncode == 0, r
    assert not os.path.islink(target / "l")
    assert (target / "l").read_text() == "the new file\n"
    assert (outside / "victim").read_text() == SECRET


def test_write_through_placeholder_reports_not_a_directory(tar, area):
    target, outside = area
    r = extract(tar, target, [sym("l", str(outside)), reg("l/new"), reg("after", "ok")])
    assert r.returncode == 2
    assert "tar: l/new: Cannot open: Not a directory" in r.stderr
    assert (target / "after").read_text() == "ok"
    assert not (outside / "new").exists()


def test_absolute_names_option_writes_where_told(tar, area):
    # The control: with -P the same archive does reach outside, so the tests
    # above would notice an escape.
    target, outside = area
    r = extract(tar, target, [sym("l", str(outside)), reg("l/new")], "-P")
    assert r.returncode == 0, r
    assert (outside / "new").read_text() == "evil\n"


def test_existing_symlink_leading_outside_is_not_followed(tar, area):
    # A link already on disk is followed only while it stays inside: a
    # directory member of its name replaces it, as any file in the way.
    target, outside = area
    os.symlink(outside, target / "ext")
    before = snapshot(outside)
    r = extract(tar, target, [dirm("ext", 0o755), reg("ext/new", "inside now\n")])
    assert r.returncode == 0, r
    assert not os.path.islink(target / "ext")
    assert (target / "ext" / "new").read_text() == "inside now\n"
    assert snapshot(outside) == before


def test_recursive_unlink_removes_the_users_link_not_its_target(tar, area):
    target, outside = area
    os.symlink(outside, target / "l")
    before = snapshot(outside)
    r = extract(tar, target, [reg("l", "replaces the link\n")], "--recursive-unlink")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert (target / "l").read_text() == "replaces the link\n"
    assert snapshot(outside) == before
