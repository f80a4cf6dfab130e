"""Extraction: member types, overwrite policies, backups, metadata, bad input.

Input archives are built with Python's tarfile; results are checked on the
file system.
"""
import os
import pwd
import shutil
import resource
import signal
import stat
import subprocess
import tarfile
import time

import pytest

from conftest import TAR, clean_env, make_archive, raw_header

T0 = 1_000_000_000          # 2001-09-09, a plausible archived time
IS_ROOT = os.geteuid() == 0


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def run_as(uid, gid, args, cwd, input=None, env=None, umask=0o022):
    """Run our tar as another user (the tests run as root)."""
    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
        os.umask(umask)
    proc = subprocess.run(["tar", *[os.fspath(a) for a in args]], executable=TAR,
                          cwd=cwd, input=input, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=clean_env(env),
                          preexec_fn=drop, timeout=120)
    return proc.returncode, proc.stdout.decode(errors="replace"), \
        proc.stderr.decode(errors="replace")


@pytest.fixture
def nobody(tmp_path):
    """A directory owned by an unprivileged user, and that user's ids."""
    if not IS_ROOT:
        pytest.skip("needs root to switch to an ordinary user")
    pw = pwd.getpwnam("nobody")
    d = tmp_path / "userdir"
    d.mkdir()
    os.chown(d, pw.pw_uid, pw.pw_gid)
    os.chmod(tmp_path, 0o755)
    return d, pw.pw_uid, pw.pw_gid


# ---------------------------------------------------------------- member types

def test_every_member_type_is_extracted(tar, tmp_path):
    make_archive("a.tar", [
        ("d", None, {"type": tarfile.DIRTYPE, "mode": 0o750, "mtime": T0 + 1}),
        ("d/f", "hello\n", {"mode": 0o640, "mtime": T0 + 2}),
        ("d/sym", None, {"type": tarfile.SYMTYPE, "linkname": "f"}),
        ("d/hard", None, {"type": tarfile.LNKTYPE, "linkname": "d/f"}),
        ("d/fifo", None, {"type": tarfile.FIFOTYPE, "mode": 0o600, "mtime": T0 + 3}),
        ("big", b"x" * 100_000 + b"end", {"mode": 0o644}),
    ])
    os.mkdir("out")
    tar.ok("-xf", "../a.tar", cwd=tmp_path / "out")
    out = tmp_path / "out"
    assert (out / "d/f").read_text() == "hello\n"
    assert os.readlink(out / "d/sym") == "f"
    assert os.stat(out / "d/hard").st_ino == os.stat(out / "d/f").st_ino
    assert stat.S_ISFIFO(os.lstat(out / "d/fifo").st_mode)
    assert (out / "big").read_bytes() == b"x" * 100_000 + b"end"
    assert os.stat(out / "d/f").st_mtime == T0 + 2
    assert os.stat(out / "d/fifo").st_mtime == T0 + 3
    # The directory's time is set after its contents were written.
    assert os.stat(out / "d").st_mtime == T0 + 1
    # Root preserves the archived modes.
    assert mode_of(out / "d") == 0o750
    assert mode_of(out / "d/f") == 0o640


@pytest.mark.skipif(not IS_ROOT, reason="device nodes need root")
@pytest.mark.parametrize("kind,check", [(tarfile.CHRTYPE, stat.S_ISCHR),
                                        (tarfile.BLKTYPE, stat.S_ISBLK)])
def test_device_nodes_as_root(tar, kind, check):
    make_archive("a.tar", [("dev", None, {"type": kind, "devmajor": 1,
                                           "devminor": 7, "mode": 0o640})])
    tar.ok("-xf", "a.tar")
    st = os.lstat("dev")
    assert check(st.st_mode)
    assert (os.major(st.st_rdev), os.minor(st.st_rdev)) == (1, 7)
    assert stat.S_IMODE(st.st_mode) == 0o640


def test_pax_nanosecond_times(tar):
    make_archive("a.tar", [
        ("f", "x", {"pax_headers": {"mtime": "1234567890.123456789"}}),
        ("d", None, {"type": tarfile.DIRTYPE,
                     "pax_headers": {"mtime": "1234567891.5"}}),
    ], format=tarfile.PAX_FORMAT)
    tar.ok("-xf", "a.tar")
    assert os.stat("f").st_mtime_ns == 1234567890_123456789
    assert os.stat("d").st_mtime_ns == 1234567891_500000000


def test_missing_parents_are_created(tar):
    make_archive("a.tar", [("a/b/c/f", "deep", {"mode": 0o600})])
    r = tar.ok("-xvvf", "a.tar")
    assert open("a/b/c/f").read() == "deep"
    for d in ("a", "a/b", "a/b/c"):
        assert os.path.isdir(d)
    made = [l for l in r.stdout.splitlines() if "Creating directory:" in l]
    assert [l.split()[-1] for l in made] == ["a", "a/b", "a/b/c"]
    assert all(l.startswith("drwxr-xr-x") for l in made)


def test_directory_member_after_its_parents_were_made(tar):
    # a/b/. : the parents are made first; the member's own mkdir then meets
    # the directory it just created and takes over its record.
    make_archive("a.tar", [("a/b/.", None, {"type": tarfile.DIRTYPE, "mode": 0o700,
                                             "mtime": T0})])
    r = tar.ok("-xf", "a.tar")
    assert r.stderr == ""
    assert os.stat("a/b").st_mtime == T0
    assert mode_of("a/b") == 0o700


def test_trailing_slash_regular_member_is_a_directory(tar):
    make_archive("a.tar", [("d/", None, {"type": tarfile.REGTYPE, "mode": 0o755}),
                           ("d/f", "x", {})])
    tar.ok("-xf", "a.tar")
    assert os.path.isdir("d") and open("d/f").read() == "x"


def test_unknown_type_is_extracted_as_regular_file(tar):
    make_archive("a.tar", [("odd", "payload", {"type": b"N"}), ("next", "n", {})])
    r = tar("-xf", "a.tar")
    assert r.returncode == 0, r
    assert "tar: odd: Unknown file type `N', extracted as normal file" in r.stderr
    assert open("odd").read() == "payload" and open("next").read() == "n"


def test_contiguous_files_warn_once(tar):
    make_archive("a.tar", [("c1", "one", {"type": tarfile.CONTTYPE}),
                           ("c2", "two", {"type": tarfile.CONTTYPE})])
    r = tar.ok("-xf", "a.tar")
    assert r.stderr.count("Extracting contiguous files as regular files") == 1
    assert open("c1").read() == "one" and open("c2").read() == "two"


def test_strip_components(tar):
    make_archive("a.tar", [("top", None, {"type": tarfile.DIRTYPE}),
                           ("top/sub/f", "x", {}), ("top/g", "y", {})])
    tar.ok("-xf", "a.tar", "--strip-components=1")
    assert sorted(os.listdir(".")) == ["a.tar", "g", "sub"]
    assert open("sub/f").read() == "x"


@pytest.mark.parametrize("opts", [[], ["-U"], ["--recursive-unlink"], ["--overwrite"],
                                  ["--backup"]])
def test_hard_link_to_itself_and_to_same_file_are_quiet(tar, opts):
    # Removing the name first, or moving it aside as a backup, would take
    # away the very file to link to.
    make_archive("a.tar", [("f", "data", {}),
                           ("f", None, {"type": tarfile.LNKTYPE, "linkname": "f"}),
                           ("./f", None, {"type": tarfile.LNKTYPE, "linkname": "f"}),
                           ("g", None, {"type": tarfile.LNKTYPE, "linkname": "f"}),
                           ("g", None, {"type": tarfile.LNKTYPE, "linkname": "f"})])
    r = tar.ok("-xf", "a.tar", *opts)
    assert r.stderr == ""
    assert open("f").read() == "data"
    assert os.stat("f").st_ino == os.stat("g").st_ino


# ---------------------------------------------------------------- metadata

def test_touch_leaves_extraction_time(tar):
    make_archive("a.tar", [("f", "x", {"mtime": T0})])
    before = time.time() - 5
    tar.ok("-xmf", "a.tar")
    assert os.stat("f").st_mtime > before


# A relative target is made at once; an absolute one or one with ".." is
# made at the end in place of a placeholder. Either way the link, not its
# target, gets the archived time.
@pytest.mark.parametrize("target", ["f", "/nonexistent/x", "../f"])
def test_symlink_gets_archived_mtime(tar, target):
    make_archive("a.tar", [
        ("f", "x", {"mtime": T0}),
        ("d/l", None, {"type": tarfile.SYMTYPE, "linkname": target, "mtime": T0 + 77}),
    ])
    tar.ok("-xf", "a.tar")
    assert os.readlink("d/l") == target
    assert os.lstat("d/l").st_mtime == T0 + 77
    assert os.stat("f").st_mtime == T0
    before = time.time() - 5
    shutil.rmtree("d")
    tar.ok("-xmf", "a.tar")
    assert os.lstat("d/l").st_mtime > before


@pytest.mark.parametrize("mtime,message", [
    (0, "tar: f: implausibly old time stamp 1970-01-01 00:00:00"),
    (4_000_000_000, "tar: f: time stamp 2096-10-02 07:06:40 is "),
])
def test_check_time_warnings(tar, mtime, message):
    make_archive("a.tar", [("f", "x", {"mtime": mtime})])
    r = tar.ok("-xf", "a.tar")
    assert message in r.stderr
    r = tar.ok("-xf", "a.tar", "--warning=no-timestamp")
    assert r.stderr == ""


@pytest.mark.parametrize("opts", [[], ["--delay-directory-restore"]])
def test_directory_times_with_contents_stored_late(tar, opts):
    # Some archivers store a directory's subdirectories after its siblings:
    # the directory still ends with its archived time.
    d = {"type": tarfile.DIRTYPE, "mode": 0o755}
    make_archive("a.tar", [("a", None, {**d, "mtime": T0}),
                           ("a/f", "x", {}),
                           ("b", None, {**d, "mtime": T0 + 5}),
                           ("a/sub", None, {**d, "mtime": T0 + 7}),
                           ("b/g", "y", {}),
                           ("a/sub/h", "late", {})])
    tar.ok("-xf", "a.tar", *opts)
    assert [os.stat(d).st_mtime for d in ("a", "b", "a/sub")] == [T0, T0 + 5, T0 + 7]
    assert open("a/sub/h").read() == "late"


@pytest.mark.parametrize("opts", [[], ["--delay-directory-restore"]])
def test_directory_metadata_under_several_C_directories(tar, opts):
    # Members selected under different -C directories: each directory's
    # pending times and mode are set where it was extracted, even when the
    # run has moved on to another directory (or ended in one).
    d = {"type": tarfile.DIRTYPE, "mode": 0o700}
    make_archive("a.tar", [("a", None, {**d, "mtime": T0}),
                           ("a/sub", None, {**d, "mtime": T0 + 3}),
                           ("a/sub/f", "x", {}),
                           ("b", None, {**d, "mtime": T0 + 5}),
                           ("b/sub", None, {**d, "mtime": T0 + 7}),
                           ("b/sub/g", "y", {})])
    os.mkdir("d1")
    os.mkdir("d2")
    r = tar.ok("-xf", "a.tar", *opts, "-C", "d1", "a", "-C", os.path.abspath("d2"), "b")
    assert r.stderr == ""
    got = [(mode_of(p), os.stat(p).st_mtime)
           for p in ("d1/a", "d1/a/sub", "d2/b", "d2/b/sub")]
    assert got == [(0o700, T0), (0o700, T0 + 3), (0o700, T0 + 5), (0o700, T0 + 7)]


@pytest.mark.parametrize("opts", [[], ["--delay-directory-restore"]])
def test_repeated_directory_member_the_last_one_wins(tar, opts):
    # Appending to an archive stores a directory again; as for files, the
    # later member is the one extracted.
    d = {"type": tarfile.DIRTYPE}
    make_archive("a.tar", [("d", None, {**d, "mode": 0o700, "mtime": T0}),
                           ("d/f", "x", {}),
                           ("d", None, {**d, "mode": 0o751, "mtime": T0 + 5})])
    tar.ok("-xf", "a.tar", *opts)
    assert (mode_of("d"), os.stat("d").st_mtime) == (0o751, T0 + 5)


def test_finished_directory_replaced_by_a_link_placeholder(tar):
    # Once a directory's name holds a link's placeholder, a member stored
    # under the old directory must not bring the directory's metadata back
    # onto the placeholder: the link is still made at the end.
    make_archive("a.tar", [("d", None, {"type": tarfile.DIRTYPE, "mode": 0o755}),
                           ("e", "e", {}),
                           ("d", None, {"type": tarfile.SYMTYPE, "linkname": "/nowhere"}),
                           ("d/x", "x", {})])
    r = tar("-xf", "a.tar")
    assert r.returncode == 2
    assert r.stderr.splitlines()[0] == "tar: d/x: Cannot open: Not a directory", r
    assert os.readlink("d") == "/nowhere"


@pytest.mark.parametrize("later", [
    {"type": tarfile.SYMTYPE, "linkname": "/nowhere"},
    {"type": tarfile.REGTYPE, "mode": 0o640, "mtime": T0 + 9},
])
def test_delayed_directory_metadata_skips_what_replaced_it(tar, later):
    # With the directory's metadata held to the end, a later member of the
    # same name replaces the empty directory; the record must not be put on
    # the replacement.
    make_archive("a.tar", [("e", None, {"type": tarfile.DIRTYPE, "mode": 0o755, "mtime": T0}),
                           ("d", None, {"type": tarfile.DIRTYPE, "mode": 0o700,
                                        "mtime": T0 + 1}),
                           ("d", "new" if later["type"] == tarfile.REGTYPE else None, later)])
    tar.ok("-xf", "a.tar", "--delay-directory-restore")
    if later["type"] == tarfile.SYMTYPE:
        assert os.readlink("d") == later["linkname"]
    else:
        assert (mode_of("d"), os.stat("d").st_mtime) == (0o640, T0 + 9)
    assert (mode_of("e"), os.stat("e").st_mtime) == (0o755, T0)


def test_umask_and_preserve_permissions(nobody):
    d, uid, gid = nobody
    make_archive(d / "a.tar", [("f", "x", {"mode": 0o777}),
                               ("sd", None, {"type": tarfile.DIRTYPE, "mode": 0o777})])
    os.chown(d / "a.tar", uid, gid)
    rc, _, err = run_as(uid, gid, ["-xf", "a.tar"], d)
    assert rc == 0, err
    assert mode_of(d / "f") == 0o755 and mode_of(d / "sd") == 0o755
    # An ordinary user keeps the files as its own whatever the archive says.
    assert (os.stat(d / "f").st_uid, os.stat(d / "f").st_gid) == (uid, gid)
    os.unlink(d / "f")
    shutil.rmtree(d / "sd")
    rc, _, err = run_as(uid, gid, ["-xpf", "a.tar"], d)
    assert rc == 0, err
    assert mode_of(d / "f") == 0o777 and mode_of(d / "sd") == 0o777


@pytest.mark.skipif(not IS_ROOT, reason="root preserves permissions by default")
@pytest.mark.parametrize("opts,fmode,dmode", [([], 0o777, 0o777),
                                              (["--no-same-permissions"], 0o755, 0o755)])
def test_root_permissions_and_umask(tar, opts, fmode, dmode):
    make_archive("a.tar", [("f", "x", {"mode": 0o777}),
                           ("sd", None, {"type": tarfile.DIRTYPE, "mode": 0o777})])
    old = os.umask(0o022)
    try:
        tar.ok("-xf", "a.tar", *opts)
    finally:
        os.umask(old)
    assert (mode_of("f"), mode_of("sd")) == (fmode, dmode)


def test_read_only_directory_is_filled_by_ordinary_user(nobody):
    d, uid, gid = nobody
    make_archive(d / "a.tar", [("ro", None, {"type": tarfile.DIRTYPE, "mode": 0o555}),
                               ("ro/f", "inside", {"mode": 0o444}),
                               ("zero", None, {"type": tarfile.DIRTYPE, "mode": 0}),
                               ("zero/g", "hidden", {"mode": 0o644}),
                               ("ro/late", "after a sibling", {"mode": 0o644})])
    rc, _, err = run_as(uid, gid, ["-xpf", "a.tar"], d)
    assert rc == 0, err
    assert (d / "ro/f").read_text() == "inside"
    assert (d / "ro/late").read_text() == "after a sibling"
    assert mode_of(d / "ro") == 0o555
    assert mode_of(d / "zero") == 0
    assert (d / "zero/g").read_text() == "hidden"      # root can still look


def test_umask_without_owner_write_still_lets_directories_be_filled(nobody):
    # The umask takes the owner's write and search bits; the directories made
    # get them while they are filled, and end with the umask applied.
    d, uid, gid = nobody
    make_archive(d / "a.tar", [("ro", None, {"type": tarfile.DIRTYPE, "mode": 0o555}),
                               ("ro/f", "inside", {"mode": 0o444}),
                               ("x/y/z", "deep", {"mode": 0o644}),
                               ("x/y", None, {"type": tarfile.DIRTYPE, "mode": 0o751}),
                               ("ro/late", "after a sibling", {"mode": 0o644})])
    rc, _, err = run_as(uid, gid, ["-xf", "a.tar"], d, umask=0o277)
    assert (rc, err) == (0, "")
    assert (d / "ro/f").read_text() == "inside"
    assert (d / "ro/late").read_text() == "after a sibling"
    assert (d / "x/y/z").read_text() == "deep"
    assert [mode_of(d / n) for n in ("ro", "ro/f", "x", "x/y", "x/y/z")] == \
        [0o500, 0o400, 0o500, 0o500, 0o400]


@pytest.mark.skipif(not IS_ROOT, reason="ownership needs root")
@pytest.mark.parametrize("opts,owned", [([], True), (["--no-same-owner"], False),
                                        (["--same-owner"], True)])
def test_ownership_as_root(tar, opts, owned):
    make_archive("a.tar", [("f", "x", {"uid": 4321, "gid": 4322, "uname": "",
                                        "gname": ""}),
                           ("l", None, {"type": tarfile.SYMTYPE, "linkname": "f",
                                        "uid": 4321, "gid": 4322})])
    tar.ok("-xf", "a.tar", *opts)
    st, lst = os.stat("f"), os.lstat("l")
    if owned:
        assert (st.st_uid, st.st_gid) == (4321, 4322)
        assert (lst.st_uid, lst.st_gid) == (4321, 4322)
    else:
        assert (st.st_uid, st.st_gid) == (0, 0)


@pytest.mark.skipif(not IS_ROOT, reason="ownership needs root")
def test_numeric_owner_ignores_names(tar):
    root_name = pwd.getpwuid(0).pw_name
    make_archive("a.tar", [("f", "x", {"uid": 4321, "gid": 4322, "uname": root_name,
                                        "gname": "root"})])
    tar.ok("-xf", "a.tar")
    assert os.stat("f").st_uid == 0          # the name wins
    os.unlink("f")
    tar.ok("-xf", "a.tar", "--numeric-owner")
    assert (os.stat("f").st_uid, os.stat("f").st_gid) == (4321, 4322)


@pytest.mark.skipif(not IS_ROOT, reason="ownership needs root")
def test_setuid_bit_survives_chown(tar):
    make_archive("a.tar", [("suid", "#!/bin/sh\n", {"mode": 0o4755, "uid": 4321,
                                                     "gid": 4322})])
    tar.ok("-xf", "a.tar")
    assert os.stat("suid").st_mode & 0o7777 == 0o4755
    assert os.stat("suid").st_uid == 4321


def test_same_owner_as_ordinary_user_reports_chown(nobody):
    d, uid, gid = nobody
    make_archive(d / "a.tar", [("f", "x", {"uid": 0, "gid": 0})])
    rc, _, err = run_as(uid, gid, ["-xf", "a.tar", "--same-owner"], d)
    assert rc == 2
    assert "tar: f: Cannot change ownership to uid 0, gid 0: Operation not permitted" in err
    assert (d / "f").read_text() == "x"


# ---------------------------------------------------------------- policies

def existing_file(name="f", text="old", mtime=T0):
    """An existing file with a second hard link "peer", which shows whether
    the file was rewritten in place or replaced by a new one."""
    with open(name, "w") as fh:
        fh.write(text)
    os.utime(name, (mtime, mtime))
    os.link(name, "peer")


@pytest.mark.parametrize("opts,member_mtime,expect,in_place,message", [
    ([], T0 + 10, "new", False, ""),
    (["--overwrite"], T0 + 10, "new", True, ""),
    (["-U"], T0 + 10, "new", False, ""),
    (["-k"], T0 + 10, "old", True, ""),
    (["--keep-newer-files"], T0 - 10, "old", True, "tar: Current `f' is newer or same age"),
    (["--keep-newer-files"], T0, "old", True, "tar: Current `f' is newer or same age"),
    (["--keep-newer-files"], T0 + 10, "new", False, ""),
])
def test_overwrite_policy_for_files(tar, opts, member_mtime, expect, in_place, message):
    make_archive("a.tar", [("f", "new", {"mtime": member_mtime})])
    existing_file()
    r = tar("-xf", "a.tar", *opts)
    assert r.returncode == 0, r
    assert open("f").read() == expect
    assert open("peer").read() == (expect if in_place else "old")
    if message:
        assert message in r.stderr
    else:
        assert r.stderr == ""


@pytest.mark.parametrize("member_ns,kept", [(499, True), (500, True), (501, False)])
def test_keep_newer_files_counts_nanoseconds_in_pax(tar, member_ns, kept):
    make_archive("a.tar", [("f", "new", {"pax_headers": {"mtime": f"{T0}.{member_ns:09d}"}})],
                 format=tarfile.PAX_FORMAT)
    with open("f", "w") as fh:
        fh.write("old")
    os.utime("f", ns=(T0 * 10**9 + 500, T0 * 10**9 + 500))
    r = tar.ok("-xf", "a.tar", "--keep-newer-files")
    assert open("f").read() == ("old" if kept else "new")
    assert ("newer or same age" in r.stderr) == kept


def test_no_overwrite_dir_recreates_an_empty_directory(tar):
    make_archive("a.tar", [("d", None, {"type": tarfile.DIRTYPE, "mode": 0o700, "mtime": T0})])
    os.mkdir("d", 0o755)
    tar.ok("-xf", "a.tar", "--no-overwrite-dir")
    assert (mode_of("d"), os.stat("d").st_mtime) == (0o700, T0)


@pytest.mark.parametrize("kind,extra", [
    (tarfile.SYMTYPE, {"linkname": "target"}),
    (tarfile.LNKTYPE, {"linkname": "other"}),
    (tarfile.FIFOTYPE, {}),
    (tarfile.DIRTYPE, {}),
])
def test_keep_old_files_leaves_any_type_alone(tar, kind, extra):
    make_archive("a.tar", [("other", "o", {}), ("f", None, {"type": kind, **extra})])
    existing_file()
    r = tar("-xkf", "a.tar")
    assert (r.returncode, r.stderr) == (0, "")
    assert os.path.isfile("f") and not os.path.islink("f")
    assert open("f").read() == "old"


@pytest.mark.parametrize("kind,extra", [
    (tarfile.SYMTYPE, {"linkname": "target"}),
    (tarfile.LNKTYPE, {"linkname": "other"}),
    (tarfile.FIFOTYPE, {}),
    (tarfile.DIRTYPE, {}),
    (tarfile.REGTYPE, {}),
])
def test_default_replaces_file_in_the_way(tar, kind, extra):
    make_archive("a.tar", [("other", "o", {}), ("f", None if kind != tarfile.REGTYPE
                                                  else "new", {"type": kind, **extra})])
    existing_file()
    tar.ok("-xf", "a.tar")
    st = os.lstat("f")
    checks = {tarfile.SYMTYPE: stat.S_ISLNK, tarfile.LNKTYPE: stat.S_ISREG,
              tarfile.FIFOTYPE: stat.S_ISFIFO, tarfile.DIRTYPE: stat.S_ISDIR,
              tarfile.REGTYPE: stat.S_ISREG}
    assert checks[kind](st.st_mode)
    if kind == tarfile.LNKTYPE:
        assert st.st_ino == os.stat("other").st_ino


@pytest.mark.parametrize("opts,expect_mode,expect_mtime", [
    ([], 0o700, T0),
    (["--overwrite-dir"], 0o700, T0),
    (["--no-overwrite-dir"], 0o751, T0 - 100),
])
def test_existing_directory_metadata(tar, opts, expect_mode, expect_mtime):
    make_archive("a.tar", [("d", None, {"type": tarfile.DIRTYPE, "mode": 0o700,
                                         "mtime": T0})])
    os.mkdir("d")
    open("d/keep", "w").close()
    os.chmod("d", 0o751)
    os.utime("d", (T0 - 100, T0 - 100))
    r = tar("-xf", "a.tar", *opts)
    assert (r.returncode, r.stderr) == (0, "")
    assert os.path.exists("d/keep")
    assert mode_of("d") == expect_mode
    assert os.stat("d").st_mtime == expect_mtime


def test_unlink_first_on_nonempty_directory(tar):
    make_archive("a.tar", [("d", "now a file", {})])
    os.makedirs("d/sub")
    open("d/sub/x", "w").close()
    r = tar("-xUf", "a.tar")
    assert r.returncode == 2
    assert "tar: d: Cannot unlink: Directory not empty" in r.stderr
    assert os.path.exists("d/sub/x")
    r = tar("-xf", "a.tar", "--recursive-unlink")
    assert (r.returncode, r.stderr) == (0, "")
    assert open("d").read() == "now a file"


@pytest.mark.parametrize("opt", ["-U", "--recursive-unlink"])
@pytest.mark.parametrize("dot", [".", "./"])
def test_unlink_first_member_dot_is_quiet(tar, opt, dot):
    # The directory extracted into can never be removed, so nothing of what
    # the user already keeps there is removed for it either.
    make_archive("a.tar", [(dot, None, {"type": tarfile.DIRTYPE}), ("./f", "x", {})])
    os.makedirs("mine/sub")
    open("mine/sub/keep", "w").close()
    r = tar("-xf", "a.tar", opt)
    assert (r.returncode, r.stderr) == (0, "")
    assert open("f").read() == "x"
    assert os.path.exists("mine/sub/keep") and os.path.exists("a.tar")


def test_file_where_directory_with_contents_stands(tar):
    make_archive("a.tar", [("d", "file", {})])
    os.mkdir("d")
    open("d/x", "w").close()
    r = tar("-xf", "a.tar")
    assert r.returncode == 2
    assert "tar: d: Cannot open: File exists" in r.stderr
    assert os.path.exists("d/x")


# ---------------------------------------------------------------- backups

@pytest.mark.parametrize("opts,env,existing,backup", [
    (["--backup"], {}, [], "f~"),
    (["--backup=simple"], {}, [], "f~"),
    (["--backup=numbered"], {}, [], "f.~1~"),
    (["--backup=numbered"], {}, ["f.~9~"], "f.~10~"),
    (["--backup=existing"], {}, [], "f~"),
    (["--backup=existing"], {}, ["f.~2~"], "f.~3~"),
    (["--backup", "--suffix=.bak"], {}, [], "f.bak"),
    (["--backup"], {"SIMPLE_BACKUP_SUFFIX": ".old"}, [], "f.old"),
    (["--backup"], {"VERSION_CONTROL": "numbered"}, [], "f.~1~"),
    (["--backup"], {"VERSION_CONTROL": "t"}, [], "f.~1~"),
])
def test_backups(tar, opts, env, existing, backup):
    make_archive("a.tar", [("f", "new", {})])
    existing_file()
    for name in existing:
        open(name, "w").close()
    r = tar("-xvf", "a.tar", *opts, env=env)
    assert r.returncode == 0, r
    assert open("f").read() == "new"
    assert open(backup).read() == "old"
    assert f"Renaming `f' to `{backup}'" in r.stdout


def test_failed_backup_skips_the_member(tar):
    make_archive("a.tar", [("f", "new", {}), ("g", "next", {})])
    existing_file()
    os.makedirs("f~/full")            # the backup name cannot be taken
    r = tar("-xf", "a.tar", "--backup")
    assert r.returncode == 2
    assert "tar: f: Cannot rename to `f~': Is a directory" in r.stderr
    assert "tar: f: Was unable to backup this file: Is a directory" in r.stderr
    assert open("f").read() == "old" and open("g").read() == "next"


def test_backup_restored_when_extraction_fails(tar):
    # A symlink member that cannot be made (empty target) gives the backup back.
    make_archive("a.tar", [("f", None, {"type": tarfile.SYMTYPE, "linkname": ""})])
    existing_file()
    r = tar("-xvf", "a.tar", "--backup")
    assert r.returncode == 2
    assert open("f").read() == "old" and not os.path.exists("f~")
    assert "Renaming `f~' back to `f'" in r.stdout


# ---------------------------------------------------------------- outputs

def test_to_stdout(tar):
    make_archive("a.tar", [("d", None, {"type": tarfile.DIRTYPE}),
                           ("d/one", "1\n", {}),
                           ("l", None, {"type": tarfile.SYMTYPE, "linkname": "d/one"}),
                           ("two", "2\n", {})])
    r = tar.ok("-xOvf", "a.tar")
    assert r.stdout == "1\n2\n"
    assert r.stderr.split() == ["d/", "d/one", "l", "two"]
    assert sorted(os.listdir(".")) == ["a.tar"]


@pytest.mark.parametrize("out", [["-O"], ["--to-command=cat >/dev/null"]])
def test_unlink_first_leaves_disk_alone_when_data_goes_elsewhere(tar, out):
    # -U clears the way for a file about to be created; with -O or
    # --to-command nothing is created, so the file on disk must survive.
    make_archive("a.tar", [("f", "archived\n", {})])
    with open("f", "w") as fh:
        fh.write("on disk\n")
    tar.ok("-xUf", "a.tar", *out)
    assert open("f").read() == "on disk\n"


def test_interactive_confirmation(tar):
    make_archive("a.tar", [("yes", "y", {}), ("no", "n", {})])
    r = tar("-xwf", "a.tar", input="y\nn\n")
    assert r.returncode == 0, r
    assert os.path.exists("yes") and not os.path.exists("no")
    assert "extract `yes'?" in r.stdout + r.stderr


# ---------------------------------------------------------------- bad input

def test_truncated_archive_keeps_what_was_extracted(tar):
    make_archive("full.tar", [("first", "complete", {}),
                              ("second", b"z" * 5000, {})])
    data = open("full.tar", "rb").read()
    open("cut.tar", "wb").write(data[:512 * 2 + 512 + 1024])   # second is cut short
    r = tar("-xf", "cut.tar")
    assert r.returncode == 2
    assert r.stderr.count("tar: Unexpected EOF in archive") == 1, r
    assert open("first").read() == "complete"
    assert open("second", "rb").read() == b"z" * 1024
    assert os.stat("second").st_mtime == T0      # it still got its metadata


def test_unwritable_target(nobody):
    d, uid, gid = nobody
    make_archive(d / "a.tar", [("locked/f", "x", {}), ("ok", "fine", {})])
    os.mkdir(d / "locked")
    rc, _, err = run_as(uid, gid, ["-xf", "a.tar"], d)
    assert rc == 2
    assert "tar: locked/f: Cannot open: Permission denied" in err
    assert (d / "ok").read_text() == "fine"      # the archive stayed in step


def test_write_failure_during_a_file(tar):
    # A file size limit makes writes fail as a full disk would.
    make_archive("a.tar", [("big", b"b" * 200_000, {}), ("after", "fine", {})])

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
    proc = subprocess.run(["tar", "-xf", "a.tar"], executable=TAR, env=clean_env(),
                          stderr=subprocess.PIPE, preexec_fn=limit, timeout=60)
    err = proc.stderr.decode()
    assert proc.returncode == 2
    assert "tar: big: Cannot write: File too large\n" in err
    assert open("after").read() == "fine"
    assert os.path.getsize("big") <= 64 * 1024
    assert os.stat("big").st_mtime == T0


def test_multivolume_and_long_name_members_are_refused(tar):
    make_archive("a.tar", [("cont", "x", {"type": b"M"}), ("next", "n", {})])
    r = tar("-xf", "a.tar")
    assert r.returncode == 2
    assert "tar: cont: Cannot extract -- file is continued from another volume" in r.stderr
    assert open("next").read() == "n"


def test_fatal_error_still_applies_pending_directory_metadata(tar):
    # The run dies skipping a cut-off member that was not asked for; the
    # directory extracted before it still gets its archived time and mode.
    make_archive("full.tar", [("d", None, {"type": tarfile.DIRTYPE, "mode": 0o701,
                                            "mtime": T0}),
                              ("d/f", "in d", {}),
                              ("skipped", b"s" * 20_000, {})])
    data = open("full.tar", "rb").read()
    open("cut.tar", "wb").write(data[:512 * 5 + 4096])
    r = tar("-xf", "cut.tar", "d", "d/f")
    assert r.returncode == 2
    assert "tar: Unexpected EOF in archive" in r.stderr
    assert "Error is not recoverable: exiting now" in r.stderr
    assert open("d/f").read() == "in d"
    assert os.stat("d").st_mtime == T0
    assert mode_of("d") == 0o701


@pytest.mark.skipif(not IS_ROOT, reason="only root can look inside afterwards")
def test_directory_with_mode_zero_then_its_contents(tar):
    make_archive("a.tar", [("z", None, {"type": tarfile.DIRTYPE, "mode": 0, "mtime": T0}),
                           ("z/sub/f", "kept", {"mode": 0o600})])
    r = tar("-xf", "a.tar")
    assert (r.returncode, r.stderr) == (0, "")
    assert open("z/sub/f").read() == "kept"
    assert mode_of("z") == 0
    assert os.stat("z").st_mtime == T0


@pytest.mark.parametrize("kind,extra", [
    (tarfile.FIFOTYPE, {}),
    pytest.param(tarfile.CHRTYPE, {"devmajor": 1, "devminor": 3},
                 marks=pytest.mark.skipif(not IS_ROOT, reason="device nodes need root")),
])
def test_overwrite_replaces_special_file_instead_of_writing_into_it(tar, kind, extra):
    # A FIFO would block the open for good; a device would receive the data.
    make_archive("a.tar", [("p", None, {"type": kind, **extra}), ("p", "data\n", {})])
    r = tar("-xf", "a.tar", "--overwrite", timeout=20)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert stat.S_ISREG(os.lstat("p").st_mode)
    assert open("p").read() == "data\n"


def test_sparse_member_never_gives_a_wrong_file(tar):
    # An old-style sparse member with one map extension block. Either its
    # holes are restored, or it is refused and stepped over, map blocks
    # included; never is the packed data written as the file.
    ext = bytearray(512)
    ext[0:24] = b"%011o\0" % 8192 + b"%011o\0" % 512
    sparse = raw_header("holes", b"S", 1024, [
        (386, b"%011o\0" % 0 + b"%011o\0" % 512),   # first region
        (482, b"\1"),                                 # more map follows
        (483, b"%011o\0" % 8704),                     # real size
    ])
    after = raw_header("after", b"0", 5)
    data = (sparse + bytes(ext) + b"a" * 1024 + after + b"fine\n".ljust(512, b"\0")
            + bytes(1024))
    open("s.tar", "wb").write(data)
    r = tar("-xf", "s.tar")
    assert open("after").read() == "fine\n"
    if os.path.exists("holes"):
        assert r.returncode == 0, r
        assert open("holes", "rb").read() == b"a" * 512 + bytes(7680) + b"a" * 512
    else:
        assert r.returncode == 2
        assert "tar: holes: Cannot extract sparse file" in r.stderr


@pytest.mark.parametrize("member,message", [
    (("h", None, {"type": tarfile.LNKTYPE, "linkname": "missing"}),
     "tar: h: Cannot hard link to `missing': No such file or directory"),
    (("s", None, {"type": tarfile.SYMTYPE, "linkname": ""}),
     "tar: s: Cannot create symlink to `': No such file or directory"),
    (("f/x", "data", {}), "tar: f/x: Cannot open: Not a directory"),
    (("f/d", None, {"type": tarfile.DIRTYPE}), "tar: f/d: Cannot mkdir: Not a directory"),
    (("f/p", None, {"type": tarfile.FIFOTYPE}), "tar: f/p: Cannot mkfifo: Not a directory"),
])
def test_creation_failures_are_reported_and_the_run_goes_on(tar, member, message):
    make_archive("a.tar", [("f", "a plain file", {}), member, ("last", "ok", {})])
    r = tar("-xf", "a.tar")
    assert r.returncode == 2
    assert message in r.stderr.splitlines(), r
    assert open("last").read() == "ok"
