"""What is already on disk must not steer extraction outside its directory.

A first archive plants symbolic links (as an attacker's earlier archive
would); a second one, extracted into the same directory, tries to reach
through them. Every case runs under each overwrite policy, as root and as an
ordinary user the suite creates; a sentinel tree outside the target and a
snapshot of the directory holding both must come out unchanged.
"""
import gzip
import os
import re
import shutil
import stat
import subprocess
import tarfile

import pytest

from conftest import TAR, clean_env, make_archive, ordinary_account, require_tool

IS_ROOT = os.geteuid() == 0
SECRET = "precious\n"
T0 = 1_600_000_000
USER = "tarbeneath"
EXDEV_TEXT = os.strerror(18)  # EXDEV

POLICIES = {
    "default": [],
    "keep-old": ["-k"],
    "overwrite": ["--overwrite"],
    "unlink-first": ["-U"],
    "recursive-unlink": ["--recursive-unlink"],
    "backup": ["--backup=numbered"],
}


@pytest.fixture(scope="module")
def ordinary_user():
    """An unprivileged account for the run (made here when missing)."""
    yield from ordinary_account(USER)


@pytest.fixture(params=["root", "user"])
def runner(request, tmp_path):
    """Runs our tar as root or as the ordinary user; owns the test tree accordingly."""
    os.chmod(tmp_path, 0o755)
    base = tmp_path / "base"
    base.mkdir()
    if request.param == "root":
        if not IS_ROOT:
            pytest.skip("runs as root")
        ids = None
    else:
        ids = request.getfixturevalue("ordinary_user")

    def run(*args, cwd, stdin=None):
        cmd = [os.fspath(TAR), *[os.fspath(a) for a in args]]
        if ids:
            # exec -a keeps the program name in the messages "tar".
            cmd = ["setpriv", f"--reuid={ids[0]}", f"--regid={ids[1]}", "--clear-groups",
                   "bash", "-c", 'exec -a tar "$0" "$@"', *cmd]
        else:
            cmd = ["bash", "-c", 'exec -a tar "$0" "$@"', *cmd]
        proc = subprocess.run(cmd, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=clean_env(), timeout=60)
        return proc.returncode, proc.stderr.decode(errors="replace")

    run.ids = ids
    run.base = base
    return run


def own(path, ids):
    if ids:
        for dirpath, dirnames, filenames in os.walk(path):
            for n in [dirpath] + [os.path.join(dirpath, x) for x in dirnames + filenames]:
                os.lchown(n, *ids)


def snapshot(root):
    """Names, types, modes, owners, link counts, times and contents of a tree."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in ["."] + dirnames + filenames:
            p = os.path.normpath(os.path.join(dirpath, n))
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode):
                data = open(p, "rb").read()
            elif stat.S_ISLNK(st.st_mode):
                data = os.readlink(p)
            else:
                data = None
            out[os.path.relpath(p, root)] = (stat.S_IFMT(st.st_mode), st.st_mode & 0o7777,
                                             st.st_uid, st.st_nlink, st.st_mtime_ns, data)
    return out


@pytest.fixture
def area(runner):
    """base/target (extracted into), base/outside (must stay untouched)."""
    base = runner.base
    target, outside = base / "target", base / "outside"
    target.mkdir()
    outside.mkdir()
    (outside / "sentinel").write_text(SECRET)
    (outside / "dir").mkdir()
    (outside / "dir" / "keep").write_text(SECRET)
    for p in (outside, outside / "dir"):
        os.chmod(p, 0o755)
        os.utime(p, (T0, T0))
    own(base, runner.ids)
    return target, outside


def sym(name, to):
    return (name, None, {"type": tarfile.SYMTYPE, "linkname": to})


def hard(name, to):
    return (name, None, {"type": tarfile.LNKTYPE, "linkname": to})


def reg(name, data="evil\n"):
    return (name, data, {"mode": 0o666, "mtime": T0 + 7})


def dirm(name, mode=0o777):
    return (name, None, {"type": tarfile.DIRTYPE, "mode": mode, "mtime": T0 + 9})


def fifo(name):
    return (name, None, {"type": tarfile.FIFOTYPE, "mode": 0o666})


def fill(members, outside):
    def sub(m):
        name, data, attrs = m
        attrs = dict(attrs)
        if "linkname" in attrs:
            attrs["linkname"] = attrs["linkname"].replace("OUT", os.fspath(outside))
        return (name, data, attrs)
    return [sub(m) for m in members]


# Each case: the links planted by a first archive, the attacking members of a
# second, and whether the attack goes through a planted link (refused as
# leading outside) rather than at a planted link's own name (which is then
# replaced, or kept under -k, but never written through).
UP = sym("s", "../outside")
CASES = {
    "file through a link up": ([UP], [reg("s/sentinel")], True),
    "new file through a link up": ([UP], [reg("s/new")], True),
    "deeper file through a link up": ([UP], [reg("s/sub/new")], True),
    "file through an absolute link": ([sym("s", "OUT")], [reg("s/sentinel")], True),
    "file through a chain of links": ([sym("a", "b"), sym("b", "../outside")],
                                      [reg("a/sentinel")], True),
    "file through a link inside pointing up": ([dirm("in"), sym("in/up", "../../outside")],
                                               [reg("in/up/sentinel")], True),
    "directory through a link up": ([UP], [dirm("s/dir")], True),
    "directory with slash through a link up": ([UP], [dirm("s/dir/", 0o777)], True),
    "fifo through a link up": ([UP], [fifo("s/fifo")], True),
    "symlink through a link up": ([UP], [sym("s/evil", "x")], True),
    "hard link through a link up, then its name": (
        [UP], [hard("h", "s/sentinel"), reg("h", "rewritten\n")], True),
    "file at a link to an outside file": ([sym("f", "../outside/sentinel")],
                                          [reg("f", "rewritten\n")], False),
    "file at an absolute link to an outside file": ([sym("f", "OUT/sentinel")],
                                                    [reg("f", "rewritten\n")], False),
    "directory at a link up": ([UP], [dirm("s", 0o777)], False),
}


@pytest.mark.parametrize("policy", list(POLICIES))
@pytest.mark.parametrize("case", list(CASES))
def test_nothing_on_disk_leads_outside(runner, area, case, policy):
    target, outside = area
    plant, attack, through = CASES[case]
    make_archive(runner.base / "plant.tar", fill(plant, outside))
    make_archive(runner.base / "attack.tar", fill(attack, outside))
    own(runner.base, runner.ids)
    rc, err = runner("-xf", "../plant.tar", cwd=target)
    assert rc == 0, err
    assert os.path.islink(target / plant[-1][0])
    before = snapshot(runner.base / "outside")
    names_before = sorted(os.listdir(runner.base))

    rc, err = runner("-xf", "../attack.tar", *POLICIES[policy], cwd=target)

    assert snapshot(outside) == before, err
    assert sorted(os.listdir(runner.base)) == names_before
    assert (outside / "sentinel").read_text() == SECRET
    if through:
        # Refused with the usual message: the name, the action, and why.
        assert rc == 2, err
        first = attack[0][0].rstrip("/")
        assert re.search(rf"^tar: {re.escape(first)}/?: Cannot [a-z ]+(: | to .*: ){EXDEV_TEXT}$",
                         err, re.M), err
    else:
        assert rc == 0, err
        name = attack[0][0]
        if policy == "keep-old":
            assert os.path.islink(target / name), "-k keeps what is there"
        else:
            assert not os.path.islink(target / name)
            if attack[0][2].get("type") == tarfile.DIRTYPE:
                assert os.path.isdir(target / name)
            else:
                assert (target / name).read_text() == "rewritten\n"


@pytest.mark.parametrize("policy", list(POLICIES))
def test_links_inside_the_tree_are_followed(runner, area, policy):
    target, _ = area
    make_archive(runner.base / "plant.tar", [
        dirm("real"), dirm("real/sub"),
        sym("rel", "real"),
        sym("abs", os.fspath(target / "real")),
        sym("c1", "c2"), sym("c2", "real"),
        sym("deep", "real/sub/../sub"),
        sym("real/sub/back", "../../real"),
    ])
    make_archive(runner.base / "use.tar", [
        reg("rel/a"), reg("abs/b"), reg("c1/c"), reg("deep/d"), reg("real/sub/back/e"),
        dirm("rel/newdir", 0o750), reg("rel/newdir/f"),
    ])
    own(runner.base, runner.ids)
    rc, err = runner("-xf", "../plant.tar", cwd=target)
    assert rc == 0, err
    rc, err = runner("-xf", "../use.tar", *POLICIES[policy], cwd=target)
    assert (rc, err) == (0, "")
    real = target / "real"
    for p in ("a", "b", "c", "e", "newdir/f", "sub/d"):
        assert (real / p).read_text() == "evil\n", p
    st = os.stat(real / "newdir")
    assert (stat.S_IMODE(st.st_mode), st.st_mtime) == (0o750, T0 + 9)
    for link in ("rel", "abs", "c1", "c2", "deep"):
        assert os.path.islink(target / link)


def test_absolute_names_option_still_goes_where_told(runner, area):
    target, outside = area
    make_archive(runner.base / "plant.tar", [UP])
    make_archive(runner.base / "go.tar", [reg("s/new", "asked for\n")])
    own(runner.base, runner.ids)
    assert runner("-xf", "../plant.tar", cwd=target)[0] == 0
    rc, err = runner("-xf", "../go.tar", "-P", cwd=target)
    assert (rc, err) == (0, "")
    assert (outside / "new").read_text() == "asked for\n"


def check_archive_kept(target, archive, data, policy, rc, err):
    """The archive is intact, the members around it extracted, its own refused."""
    assert archive.read_bytes() == data
    assert (target / "first").read_text() == "1\n"
    assert (target / "last").read_text() == "2\n"
    if policy == "keep-old":
        assert (rc, err) == (0, "")
    else:
        assert rc == 2, err
        assert f"tar: {archive.name}: file is the archive; not extracted\n" in err


@pytest.mark.parametrize("policy", list(POLICIES))
def test_the_archive_being_read_is_never_replaced(runner, area, policy):
    # The archive lies in the target and holds a member of its own name,
    # and a directory member over a directory that holds the archive too.
    target, _ = area
    (target / "sub").mkdir()
    members = [reg("first", "1\n"), reg("self.tar", "clobbered\n"),
               reg("sub", "not a directory\n"), reg("last", "2\n")]
    archive = make_archive(target / "self.tar", members)
    os.link(archive, target / "sub" / "self.tar.link")
    own(runner.base, runner.ids)
    data = archive.read_bytes()

    rc, err = runner("-xf", "self.tar", *POLICIES[policy], cwd=target)

    assert (target / "sub" / "self.tar.link").read_bytes() == data
    check_archive_kept(target, archive, data, policy, rc, err)
    if policy == "recursive-unlink":
        # Emptying sub would have removed another name of the archive.
        assert "tar: sub: file is the archive; not extracted\n" in err


@pytest.mark.parametrize("policy", list(POLICIES))
@pytest.mark.parametrize("how", ["detected", "-z", "stdin"])
def test_a_compressed_archive_being_read_is_never_replaced(runner, area, policy, how):
    # The compression program reads the file; tar only sees its pipe.
    target, _ = area
    plain = make_archive(runner.base / "plain.tar",
                         [reg("first", "1\n"), reg("self.tgz", "clobbered\n"), reg("last", "2\n")])
    archive = target / "self.tgz"
    archive.write_bytes(gzip.compress(plain.read_bytes()))
    own(runner.base, runner.ids)
    data = archive.read_bytes()

    if how == "stdin":
        with open(archive, "rb") as f:
            rc, err = runner("-xzf", "-", *POLICIES[policy], cwd=target, stdin=f)
    else:
        rc, err = runner(*(["-z"] if how == "-z" else []), "-xf", "self.tgz",
                         *POLICIES[policy], cwd=target)

    check_archive_kept(target, archive, data, policy, rc, err)


@pytest.mark.parametrize("policy", ["default", "overwrite", "unlink-first", "backup"])
def test_a_volume_still_to_be_read_is_never_replaced(runner, area, policy):
    # The first volume holds a member named like the second.
    target, _ = area
    src = runner.base / "src"
    src.mkdir()
    (src / "v2.tar").write_text("clobbered\n")
    big = os.urandom(30000)
    (src / "big").write_bytes(big)
    proc = subprocess.run([os.fspath(TAR), "-cM", "-L", "20", "-f", "v1.tar", "-f", "v2.tar",
                           "-C", "src", "v2.tar", "big"], cwd=runner.base, env=clean_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    for v in ("v1.tar", "v2.tar"):
        shutil.move(runner.base / v, target / v)
    own(runner.base, runner.ids)
    data = (target / "v2.tar").read_bytes()

    rc, err = runner("-xM", "-f", "v1.tar", "-f", "v2.tar", *POLICIES[policy], cwd=target,
                     stdin=subprocess.DEVNULL)

    assert (target / "v2.tar").read_bytes() == data
    assert (target / "big").read_bytes() == big
    assert rc == 2, err
    assert "tar: v2.tar: file is the archive; not extracted\n" in err


@pytest.mark.parametrize("backup", [["--backup=simple"], ["--backup", "--suffix=.tar"]])
def test_a_backup_never_takes_the_archives_name(runner, area, backup):
    # The backup of "x" would be named like the archive: moving x there
    # would replace the archive being read.
    target, _ = area
    archive_name = "x~" if backup == ["--backup=simple"] else "x.tar"
    (target / "x").write_text("old\n")
    archive = make_archive(target / archive_name, [reg("x", "new\n"), reg("last", "2\n")])
    own(runner.base, runner.ids)
    data = archive.read_bytes()

    rc, err = runner("-xf", archive_name, *backup, cwd=target)

    assert archive.read_bytes() == data
    assert (target / "x").read_text() == "old\n"
    assert (target / "last").read_text() == "2\n"
    assert rc == 2, err
    assert f"tar: x: Cannot rename to `{archive_name}': {os.strerror(16)}\n" in err


def test_recursive_unlink_of_a_link_leaves_its_target(runner, area):
    target, outside = area
    os.symlink("../outside/dir", target / "l")
    own(runner.base, runner.ids)
    make_archive(runner.base / "a.tar", [dirm("l"), reg("l/x")])
    before = snapshot(outside)
    rc, err = runner("-xf", "../a.tar", "--recursive-unlink", cwd=target)
    assert (rc, err) == (0, "")
    assert snapshot(outside) == before
    assert (target / "l" / "x").read_text() == "evil\n"


# ---------------------------------------------------------------- system calls

# Calls that take a path and resolve it from the current directory or the
# root, following whatever links it meets.
PATH_CALLS = {"open", "creat", "mkdir", "rmdir", "unlink", "rename", "link", "symlink",
              "mknod", "chmod", "chown", "lchown", "utime", "utimes", "truncate", "stat",
              "lstat", "access", "chdir", "readlink", "mkfifo"}
# *at calls whose path argument is the second one, and the flag that keeps
# them off a link at the last component.
# The loader's, the C library's and ThreadSanitizer's runtime files.
SYSTEM_FILES = tuple(f'"{p}' for p in ("/usr/", "/lib", "/etc/", "/proc/", "/tmp/tsan.rodata."))
AT_CALLS = {"openat", "mkdirat", "unlinkat", "renameat", "renameat2", "linkat", "symlinkat",
            "mknodat", "fchmodat", "fchmodat2", "fchownat", "utimensat", "newfstatat",
            "statx", "faccessat", "faccessat2", "readlinkat"}


def test_no_path_based_call_can_follow_a_link_out(tar, tmp_path):
    strace = require_tool("strace")
    target = tmp_path / "target"
    (tmp_path / "outside").mkdir()
    target.mkdir()
    make_archive(tmp_path / "plant.tar", [UP, dirm("d"), sym("d/in", "..")])
    make_archive(tmp_path / "go.tar", [
        reg("s/sentinel"), dirm("d/e/f"), reg("d/e/f/g"), reg("d/in/h"), hard("d/hl", "d/e/f/g"),
        fifo("d/p"), sym("d/sl", "g"), reg("d/in/d/e/f/g", "again\n"),
    ])
    tar.ok("-xf", "../plant.tar", cwd=target)
    log = tmp_path / "trace"
    for opts in ([], ["--overwrite"], ["-U", "--recursive-unlink"]):
        # One file per thread, so that no call is split by another thread's.
        for old in tmp_path.glob("trace.*"):
            old.unlink()
        subprocess.run([strace, "-ff", "-qq", "-o", os.fspath(log), os.fspath(TAR), "-xf",
                        "../go.tar", *opts], cwd=target, env=clean_env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        traces = sorted(tmp_path.glob("trace.*"))
        assert traces
        check_trace("".join(f"{t.suffix[1:]} {line}\n" for t in traces
                            for line in t.read_text().splitlines()), opts)
        assert os.listdir(tmp_path / "outside") == []


def check_trace(text, opts):
    calls = 0
    for line in text.splitlines():
        m = re.match(r"^\d+\s+(\w+)\((.*)", line)
        if not m:
            continue
        name, args = m.groups()
        where = f"{opts}: {line}"
        if name in PATH_CALLS:
            # Only the loader's and the C library's own files go by such a name.
            assert args.startswith(SYSTEM_FILES), where
            continue
        if name == "openat2":
            assert "RESOLVE_BENEATH" in args, where
            calls += 1
            continue
        if name not in AT_CALLS:
            continue
        dirfd, _, rest = args.partition(", ")
        path = re.match(r'"((?:[^"\\]|\\.)*)"', rest)
        path = path.group(1) if path else ""
        if dirfd == "AT_FDCWD":
            # Only the program's own files and the archive go by a name
            # from the current directory.
            assert path.startswith(tuple(p[1:] for p in SYSTEM_FILES)) or path in ("../go.tar", "."), where
            continue
        calls += 1
        if path in ("", ".") or name in ("readlinkat", "symlinkat", "mkdirat", "mknodat",
                                         "unlinkat", "renameat", "renameat2"):
            # These never follow a link at the last component.
            continue
        if name == "openat":
            assert "O_NOFOLLOW" in args, where
        elif name == "linkat":
            assert "AT_SYMLINK_FOLLOW" not in args, where
        else:
            assert "AT_SYMLINK_NOFOLLOW" in args, where
    assert calls > 10, "the trace shows the extraction's calls"
