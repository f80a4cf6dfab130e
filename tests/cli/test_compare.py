"""Compare (-d) and verify (-W): every kind of difference gives its line on
standard output and exit status 1; trouble reading gives status 2.

Archives are written by our own tar (or built with Python's tarfile for
member kinds it cannot make from a tree), then the tree is changed.
"""
import os
import pwd
import shutil
import subprocess
import tarfile
import time

import pytest

from conftest import TAR, clean_env, make_archive, require_tool
from test_remote import fake_shell, remote_opts  # noqa: F401  (a fixture)

IS_ROOT = os.geteuid() == 0
T0 = 1_000_000_000


def keep_mtime(path, change):
    """Apply change(path) and put the modification time back."""
    st = os.lstat(path)
    change(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)


def rewrite(data):
    def change(path):
        with open(path, "r+b") as f:
            f.write(data)
            f.truncate()
    return change


def replace_by_dir(path):
    os.unlink(path)
    os.mkdir(path)


def break_hard_link(path):
    data = open(path, "rb").read()
    st = os.stat(path)
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, st.st_mode & 0o7777)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def retarget(path):
    os.unlink(path)
    os.symlink("fx", path)


@pytest.fixture
def tree(tmp_path):
    """f (ten bytes), s -> f, and h, a hard link of f."""
    d = tmp_path / "t"
    d.mkdir()
    (d / "f").write_bytes(b"0123456789")
    os.utime(d / "f", (T0, T0))
    os.symlink("f", d / "s")
    os.link(d / "f", d / "h")
    return d


# name archived, change, expected standard output
CHANGES = [
    ("content", ["f"], lambda t: keep_mtime(t / "f", rewrite(b"0123456780")),
     "f: Contents differ\n"),
    ("size", ["f"], lambda t: keep_mtime(t / "f", rewrite(b"01234567890")),
     "f: Size differs\n"),
    ("mode", ["f"], lambda t: os.chmod(t / "f", 0o600), "f: Mode differs\n"),
    ("setuid", ["f"], lambda t: os.chmod(t / "f", 0o4644), "f: Mode differs\n"),
    ("setgid", ["f"], lambda t: os.chmod(t / "f", 0o2644), "f: Mode differs\n"),
    ("sticky", ["f"], lambda t: os.chmod(t / "f", 0o1644), "f: Mode differs\n"),
    ("mtime", ["f"], lambda t: os.utime(t / "f", (T0, T0 + 60)), "f: Mod time differs\n"),
    ("symlink", ["s"], lambda t: retarget(t / "s"), "s: Symlink differs\n"),
    ("file->dir", ["f"], lambda t: replace_by_dir(t / "f"), "f: File type differs\n"),
    ("hard link", ["f", "h"], lambda t: break_hard_link(t / "h"), "h: Not linked to `f'\n"),
]


@pytest.mark.parametrize("case,names,change,expected", CHANGES, ids=[c[0] for c in CHANGES])
def test_each_change_gives_its_line(tar, tree, case, names, change, expected):
    tar.ok("-cf", "a.tar", "-C", tree, *names)
    assert tar.ok("-df", "a.tar", "-C", tree).stdout == ""
    change(tree)
    r = tar("-df", "a.tar", "-C", tree)
    assert (r.returncode, r.stdout, r.stderr) == (1, expected, "")


@pytest.mark.parametrize("kind", ["plain", "sparse"])
def test_atime_preserve_replace_puts_the_access_time_back(tar, tmp_path, kind):
    f = tmp_path / "f"
    with open(f, "wb") as out:
        out.write(b"data" * 1000)
        if kind == "sparse":
            out.truncate(1 << 20)
    os.utime(f, (T0, T0))
    tar.ok("-cSf", "a.tar", "f")
    old = 1_000_000_000_123_456_789

    def compare(*opts):
        os.utime(f, ns=(old, T0 * 10**9))
        tar.ok("-df", "a.tar", *opts)
        return os.stat(f).st_atime_ns

    # Reading the file moves its old access time here...
    assert compare() != old
    # ...unless it is put back.
    assert compare("--atime-preserve=replace") == old
    assert os.stat(f).st_mtime_ns == T0 * 10**9


@pytest.mark.skipif(not IS_ROOT, reason="only root can give a file away")
def test_owner_and_group_changed_as_root(tar, tree):
    tar.ok("-cf", "a.tar", "-C", tree, "f")
    os.chown(tree / "f", 4321, 4322)
    r = tar("-df", "a.tar", "-C", tree)
    assert (r.returncode, r.stdout) == (1, "f: Uid differs\nf: Gid differs\n")
    # The ids the archive names are those looked up locally; numeric ones
    # with --numeric-owner.
    r = tar("-df", "a.tar", "--numeric-owner", "-C", tree)
    assert r.stdout == "f: Uid differs\nf: Gid differs\n"


def test_removed_file_is_a_warning_with_status_1(tar, tree):
    tar.ok("-cf", "a.tar", "-C", tree, "f", "s")
    os.unlink(tree / "f")
    r = tar("-df", "a.tar", "-C", tree)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "tar: f: Warning: Cannot stat: No such file or directory\n"


def test_several_differences_in_order_and_contents_still_compared(tar, tree):
    tar.ok("-cf", "a.tar", "-C", tree, "f")
    rewrite(b"0123456780")(tree / "f")
    os.chmod(tree / "f", 0o640)
    os.utime(tree / "f", (T0, T0 + 5))
    r = tar("-df", "a.tar", "-C", tree)
    assert (r.returncode, r.stdout) == (
        1, "f: Mode differs\nf: Mod time differs\nf: Contents differ\n")


def test_large_file_one_byte_near_the_end(tar, tmp_path):
    data = bytearray(os.urandom(300_000))
    (tmp_path / "big").write_bytes(data)
    tar.ok("-cf", "a.tar", "big")
    data[-3] ^= 1
    keep_mtime(tmp_path / "big", rewrite(bytes(data)))
    # Also through a pipe, where records come one at a time.
    for args in (["-df", "a.tar"], ["-df", "-"]):
        r = tar(*args, input=(tmp_path / "a.tar").read_bytes() if "-" in args else None)
        assert (r.returncode, r.stdout, r.stderr) == (1, "big: Contents differ\n", "")


def test_member_followed_by_more_members_after_a_difference(tar, tmp_path):
    # The rest of a differing member is consumed, so the next ones compare.
    (tmp_path / "a").write_bytes(b"x" * 50_000)
    (tmp_path / "b").write_bytes(b"y" * 100)
    tar.ok("-cf", "a.tar", "a", "b")
    keep_mtime(tmp_path / "a", rewrite(b"z" + b"x" * 49_999))
    keep_mtime(tmp_path / "b", rewrite(b"y" * 99 + b"z"))
    r = tar("-df", "a.tar")
    assert (r.returncode, r.stdout) == (1, "a: Contents differ\nb: Contents differ\n")


def test_directories_and_special_files(tar, tmp_path):
    os.mkdir("d", 0o755)
    os.mkfifo("d/p", 0o644)
    tar.ok("-cf", "a.tar", "d")
    assert tar.ok("-df", "a.tar").stdout == ""
    os.chmod("d", 0o700)
    os.chmod("d/p", 0o600)
    r = tar("-df", "a.tar")
    assert (r.returncode, r.stdout) == (1, "d: Mode differs\nd/p: Mode differs\n")
    os.unlink("d/p")
    open("d/p", "w").close()
    os.chmod("d/p", 0o644)
    r = tar("-df", "a.tar", "d/p")
    assert (r.returncode, r.stdout) == (1, "d/p: File type differs\n")


@pytest.mark.skipif(not IS_ROOT, reason="device nodes need root")
def test_device_number_then_mode(tar, tmp_path):
    os.mknod("c", 0o644 | 0o020000, os.makedev(1, 3))
    tar.ok("-cf", "a.tar", "c")
    os.unlink("c")
    os.mknod("c", 0o600 | 0o020000, os.makedev(1, 5))
    # Only the first difference of a special file is reported.
    r = tar("-df", "a.tar")
    assert (r.returncode, r.stdout) == (1, "c: Device number differs\n")


def test_pax_nanoseconds_count_only_in_pax(tar, tmp_path):
    (tmp_path / "f").write_bytes(b"abc")
    os.utime("f", ns=(T0 * 10**9, T0 * 10**9 + 500_000_000))
    tar.ok("--format=posix", "-cf", "p.tar", "f")
    tar.ok("--format=ustar", "-cf", "u.tar", "f")
    os.utime("f", ns=(T0 * 10**9, T0 * 10**9 + 250_000_000))
    r = tar("-df", "p.tar")
    assert (r.returncode, r.stdout) == (1, "f: Mod time differs\n")
    assert tar.ok("-df", "u.tar").stdout == ""


def test_names_patterns_and_verbose(tar, tree):
    tar.ok("-cf", "a.tar", "-C", tree, "f", "s")
    os.chmod(tree / "f", 0o600)
    retarget(tree / "s")
    r = tar("-df", "a.tar", "-C", tree, "s")
    assert (r.returncode, r.stdout) == (1, "s: Symlink differs\n")
    r = tar("-df", "a.tar", "-C", tree, "--wildcards", "[f]")
    assert (r.returncode, r.stdout) == (1, "f: Mode differs\n")
    r = tar("-dvf", "a.tar", "-C", tree)
    assert r.stdout == "f\nf: Mode differs\ns\ns: Symlink differs\n"
    # Names that --strip-components empties are not compared.
    os.makedirs("deep/t")
    tar.ok("-cf", "deep.tar", "-C", "deep", "t")
    assert tar("-df", "deep.tar", "--strip-components=1", "-C", tree).returncode == 0
    r = tar("-df", "a.tar", "-C", tree, "nothere")
    assert r.returncode == 2
    assert "tar: nothere: Not found in archive" in r.stderr


def test_compare_follows_c_directories_of_the_names(tar, tmp_path):
    os.makedirs("one/sub")
    os.makedirs("two/sub")
    (tmp_path / "one/sub/a").write_bytes(b"1")
    (tmp_path / "two/sub/b").write_bytes(b"22")
    tar.ok("-cf", "x.tar", "-C", "one", "sub/a", "-C", "../two", "sub/b")
    r = tar("-df", "x.tar", "-C", "one", "sub/a", "-C", "../two", "sub/b")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    # With -O the differences go to standard error with the listing.
    os.chmod("two/sub/b", 0o600)
    r = tar("-dOf", "x.tar", "-C", "one", "sub/a", "-C", "../two", "sub/b")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "sub/b: Mode differs\n")


def test_unknown_type_compared_as_regular_file(tar, tmp_path):
    (tmp_path / "f").write_bytes(b"data")
    os.utime("f", (T0, T0))
    make_archive("a.tar", [("f", "data", {"type": b"Q", "mode": 0o644, "mtime": T0,
                                          "uid": os.getuid(), "gid": os.getgid()})])
    r = tar("-df", "a.tar")
    assert r.stderr.startswith("tar: f: Unknown file type `Q', diffed as normal file\n")
    assert (r.returncode, r.stdout) == (2, "")


def test_truncated_archive_is_an_error(tar, tmp_path):
    (tmp_path / "f").write_bytes(b"q" * 5000)
    tar.ok("-cf", "a.tar", "f")
    cut = (tmp_path / "a.tar").read_bytes()[:512 + 2048]
    (tmp_path / "cut.tar").write_bytes(cut)
    r = tar("-df", "cut.tar")
    assert r.returncode == 2
    assert "tar: Unexpected EOF in archive" in r.stderr


def continuation_member(path, name, data, offset):
    """An 'M' member holding data from offset on of a longer file."""
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = T0
    info.type = b"M"
    buf = bytearray(info.tobuf(format=tarfile.GNU_FORMAT))
    buf[369:381] = b"%011o\0" % offset
    buf[148:156] = b"        "
    buf[148:156] = b"%06o\0 " % sum(buf[:512])
    pad = (-len(data)) % 512
    with open(path, "wb") as f:
        f.write(bytes(buf) + data + b"\0" * pad + b"\0" * 1024)


def test_continuation_member_compared_from_its_offset(tar, tmp_path):
    whole = bytes(range(256)) * 60          # 15360 bytes
    (tmp_path / "f").write_bytes(whole)
    continuation_member("m.tar", "f", whole[10240:], 10240)
    assert tar.ok("-df", "m.tar").stdout == ""
    continuation_member("bad.tar", "f", whole[10240:-1] + b"\x00", 10240)
    r = tar("-df", "bad.tar")
    assert (r.returncode, r.stdout) == (1, "f: Contents differ\n")
    continuation_member("size.tar", "f", whole[10240:], 512)
    r = tar("-df", "size.tar")
    assert (r.returncode, r.stdout) == (1, "f: Size differs\n")


# ----------------------------------------------------------------- errors

def test_stat_error_is_status_2_and_ignore_failed_read_makes_it_a_warning(tar, tmp_path):
    os.mkdir("x")
    (tmp_path / "x" / "f").write_bytes(b"1")
    tar.ok("-cf", "a.tar", "x/f")
    shutil.rmtree("x")
    open("x", "w").close()        # x/f: Not a directory
    r = tar("-df", "a.tar")
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith("tar: x/f: Cannot stat: Not a directory\n")
    r = tar("-df", "a.tar", "--ignore-failed-read")
    assert r.returncode == 1
    assert r.stderr == "tar: x/f: Warning: Cannot stat: Not a directory\n"


def test_unreadable_file_is_status_2(tar, tmp_path):
    (tmp_path / "f").write_bytes(b"secret")
    tar.ok("-cf", "a.tar", "f")
    os.chmod("f", 0)
    os.chmod(tmp_path, 0o755)
    os.chmod("a.tar", 0o644)
    if IS_ROOT:
        pw = pwd.getpwnam("nobody")
        os.chown("f", 0, 0)

        def drop():
            os.setgroups([])
            os.setgid(pw.pw_gid)
            os.setuid(pw.pw_uid)
        proc = subprocess.run(["tar", "-df", "a.tar"], executable=TAR, cwd=tmp_path,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=clean_env(), preexec_fn=drop, timeout=60)
        rc, out, err = proc.returncode, proc.stdout.decode(), proc.stderr.decode()
    else:
        r = tar("-df", "a.tar")
        rc, out, err = r.returncode, r.stdout, r.stderr
    assert rc == 2
    assert "tar: f: Cannot open: Permission denied\n" in err
    # The owner no longer matches for nobody, but nothing is read.
    assert "Contents differ" not in out


# ----------------------------------------------------------------- verify

def test_verify_of_a_fresh_archive_is_quiet(tar, tree):
    r = tar("-cWf", "a.tar", "-C", tree, "f", "s", "h")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    r = tar("-cvWf", "b.tar", "-C", tree, "f")
    assert (r.returncode, r.stdout) == (0, "f\nVerify f\n")


def test_verify_after_extraction_sees_the_final_directories(tar, tmp_path):
    src = tmp_path / "src"
    os.makedirs(src / "d")
    (src / "d/f").write_bytes(b"x")
    os.symlink("f", src / "d/l")
    os.chmod(src / "d", 0o750)
    os.utime(src / "d", (1_000_000_000, 1_000_000_000))
    tar.ok("-cf", "a.tar", "-C", src, "d")
    os.mkdir("out")
    # Directory modes and times are set once their contents are in; the
    # pass must compare them as they are left, not as they were meanwhile.
    r = tar("-xvWf", "../a.tar", cwd=tmp_path / "out")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == "d/\nd/f\nd/l\nVerify d/\nVerify d/f\nVerify d/l\n"
    st = os.stat(tmp_path / "out/d")
    assert (st.st_mode & 0o7777, st.st_mtime) == (0o750, 1_000_000_000)


def test_verify_follows_each_c_directory(tar, tmp_path):
    # The same relative names in two directories, with different contents:
    # each member must be compared where it was read from.
    for d, text in (("one", b"first"), ("two", b"second, longer")):
        os.makedirs(f"{d}/sub")
        (tmp_path / d / "sub" / "f").write_bytes(text)
    os.makedirs("one/only")
    r = tar("-cWf", "a.tar", "-C", "one", "sub", "only", "-C", "../two", "sub/f")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    # After verifying, the run is back where writing left it.
    assert tar("-cWf", "b.tar", "-C", "one", "sub", "-C", "../two", "sub").returncode == 0


def test_verify_after_append_and_listing(tar, tmp_path):
    os.makedirs("one/sub")
    os.makedirs("two/sub")
    (tmp_path / "one/sub/a").write_bytes(b"1")
    (tmp_path / "two/sub/b").write_bytes(b"22")
    tar.ok("-cf", "r.tar", "one/sub")
    # The members already there were written from where the run starts,
    # the appended ones from the -C directory.
    r = tar("-rWf", "r.tar", "-C", "two", "sub")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert [m for m in tarfile.open("r.tar").getnames()] == [
        "one/sub", "one/sub/a", "sub", "sub/b"]
    # Reading with --verify reads the archive from its first record: the
    # listing, then the pass over the same members.
    r = tar("-tWf", "r.tar", "-C", "two", "sub")
    assert r.stdout.startswith("sub/\nsub/b\n")


def test_verify_over_a_longer_existing_file(tar, tree, tmp_path):
    (tmp_path / "a.tar").write_bytes(b"\xff" * 100_000)
    r = tar("-cWf", "a.tar", "-C", tree, "f")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_verify_refuses_standard_output(tar, tree):
    r = tar("-cWf", "-", "-C", tree, "f")
    assert r.returncode == 2
    assert "tar: Cannot verify stdin/stdout archive" in r.stderr


def corrupt_headers(tree, archive):
    """Damage the first header and the data block after it."""
    with open(archive, "r+b") as f:
        f.seek(148)
        f.write(b"9999999")
        f.seek(512)
        f.write(b"\xff" * 512)


def change_file(tree, archive):
    keep_mtime(tree / "f", rewrite(b"0123456780"))


# what happens between writing and verifying, status, output, diagnostics
WINDOW = [
    ("file changed", change_file, 1, "f: Contents differ\n", ""),
    ("archive damaged", corrupt_headers, 2, "",
     "tar: VERIFY FAILURE: 2 invalid headers detected\n"),
]


@pytest.mark.parametrize("case,change,rc,out,err", WINDOW, ids=[w[0] for w in WINDOW])
def test_verify_sees_what_changed_after_writing(tar, tree, tmp_path, case, change, rc, out, err):
    # The pass starts with fsync: hold it back while something changes.
    strace = require_tool("strace")
    archive = tmp_path / "a.tar"
    proc = subprocess.Popen(
        [strace, "-qq", "-o", "/dev/null", "-e", "trace=fsync",
         "-e", "inject=fsync:delay_enter=4000000", TAR, "-cWf", archive, "-C", tree, "f"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if archive.exists() and archive.stat().st_size == 10240:
            break
        time.sleep(0.02)
    change(tree, archive)
    stdout, stderr = proc.communicate(timeout=60)
    assert (proc.returncode, stdout.decode()) == (rc, out), stderr
    # strace starts the program by its path, which the messages begin with.
    assert stderr.decode().replace(f"{TAR}:", "tar:").startswith(err)


def test_changed_sparse_member_never_compares_equal(tar, tmp_path):
    # An old-style sparse member: one 512-byte data region in a 10 MiB file.
    # Whichever engine compares it, a changed region must not pass.
    region = 4_999_680
    with open("sp", "wb") as f:
        f.truncate(10 * 1024 * 1024)
        f.seek(region)
        f.write(b"x" * 512)
    info = tarfile.TarInfo("sp")
    info.size = 512
    info.mtime = T0
    info.type = b"S"
    buf = bytearray(info.tobuf(format=tarfile.GNU_FORMAT))
    buf[386:398] = b"%011o\0" % region
    buf[398:410] = b"%011o\0" % 512
    buf[483:495] = b"%011o\0" % (10 * 1024 * 1024)
    buf[148:156] = b"        "
    buf[148:156] = b"%06o\0 " % sum(buf[:512])
    (tmp_path / "s.tar").write_bytes(bytes(buf) + b"y" * 512 + b"\0" * 1024)
    os.utime("sp", (T0, T0))
    r = tar("-df", "s.tar")
    assert r.returncode in (1, 2), r
    assert "Mod time differs" not in r.stdout


def poke(offset, data):
    def change(path):
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(data)
    return change


SPARSE_CHANGES = [
    ("unchanged", lambda p: None, 0, ""),
    ("data region", poke(5_000_000, b"DATA"), 1, "sp: Contents differ\n"),
    ("hole written", poke(1000, b"x"), 1, "sp: File fragment at 512 is not a hole\n"),
]


@pytest.mark.parametrize("fmt", ["zyn", "posix"])
@pytest.mark.parametrize("case,change,rc,out", SPARSE_CHANGES, ids=[c[0] for c in SPARSE_CHANGES])
def test_sparse_member_regions_and_holes(tar, tmp_path, fmt, case, change, rc, out):
    with open("sp", "wb") as f:
        f.truncate(10 * 1024 * 1024)
        f.seek(5_000_000)
        f.write(b"data")
    os.utime("sp", (T0, T0))
    tar.ok(f"--format={fmt}", "-Scf", "s.tar", "sp")
    keep_mtime(tmp_path / "sp", change)
    r = tar("-df", "s.tar")
    assert (r.returncode, r.stdout, r.stderr) == (rc, out, "")


def test_dumpdir_compared_with_the_directory(tar, tmp_path):
    os.makedirs("d/sub")
    (tmp_path / "d/a").write_bytes(b"1")
    (tmp_path / "d/sub/b").write_bytes(b"2")
    tar.ok("-g", "snap", "-cf", "i.tar", "d")
    r = tar("-g", "snap", "-df", "i.tar")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    # A new entry changes the directory's contents, not its mode.
    (tmp_path / "d/new").write_bytes(b"3")
    r = tar("-G", "-df", "i.tar")
    assert (r.returncode, r.stdout, r.stderr) == (1, "d: Contents differ\n", "")


def test_compare_leaves_the_snapshot_alone(tar, tmp_path):
    os.makedirs("d")
    (tmp_path / "d/a").write_bytes(b"1")
    tar.ok("-g", "snap", "-cf", "i.tar", "d")
    before = (tmp_path / "snap").read_bytes()
    (tmp_path / "d/new").write_bytes(b"3")
    r = tar("-g", "snap", "-df", "i.tar")
    assert (r.returncode, r.stdout) == (1, "d: Contents differ\n")
    assert (tmp_path / "snap").read_bytes() == before
    # A snapshot that is not there is an empty one, and none is made.
    r = tar("-g", "none", "-df", "i.tar")
    assert (r.returncode, r.stdout, r.stderr) == (1, "d: Contents differ\n", "")
    assert not (tmp_path / "none").exists()


def test_verify_through_the_remote_server(tar, tree, tmp_path, fake_shell):
    # The pass rewinds with the server's seek, the tape request failing.
    archive = f"localhost:{tmp_path}/r.tar"
    r = tar("-cvWf", archive, *remote_opts(fake_shell), "-C", tree, "f")
    assert (r.returncode, r.stdout, r.stderr) == (0, "f\nVerify f\n", "")
    keep_mtime(tree / "f", rewrite(b"0123456780"))
    r = tar("-df", archive, *remote_opts(fake_shell), "-C", tree)
    assert (r.returncode, r.stdout) == (1, "f: Contents differ\n")
