"""Reproducible archives: --sort orders a directory's entries, --clamp-mtime
limits --mtime to the times later than it, and together with the owner and
pax options two creates of the same tree give the same bytes.
"""
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

import pytest

from conftest import TAR, clean_env

T0 = 1_000_000_000
NAMES = ["b", "a", "Z", "z", "a-b", "a.b", "a0", "sub/y", "sub/x", "sub/deeper/n",
         "sub/deeper/m"]
# Names that need extended headers: those members carry the file's own time
# unless exthdr.mtime gives theirs.
LONG = "sub/" + "L" * 120
PAX_NAMES = ["\u00e9t\u00e9", LONG]

REPRODUCIBLE = ["--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
                "--format=posix",
                "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime"]


def build_tree(root, order, mtime, uid):
    """The same tree, its entries created in the given order."""
    root.mkdir(parents=True)
    for name in order:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(name)
    os.link(root / "a", root / "hard")
    os.symlink("a", root / "sym")
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            os.utime(p, (mtime, mtime), follow_symlinks=False)
            os.lchown(p, uid, uid)
    os.utime(root, (mtime, mtime))


def members(data):
    with tarfile.open(fileobj=io.BytesIO(data)) as tf:
        return [m.name for m in tf.getmembers()]


@pytest.fixture
def other_fs_dir(tmp_path):
    """A directory on another file system when there is one (tmpfs yields
    entries newest first, ext4 in hash order), else beside the test's."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    d = Path(tempfile.mkdtemp(dir=base or tmp_path))
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.mark.parametrize("extra_names,pax_extra", [
    ([], ""),
    (PAX_NAMES, ",exthdr.mtime=0"),
])
def test_same_tree_in_other_orders_gives_identical_bytes(tar, tmp_path, other_fs_dir,
                                                         extra_names, pax_extra):
    names = NAMES + extra_names
    opts = REPRODUCIBLE[:-1] + [REPRODUCIBLE[-1] + pax_extra]
    build_tree(tmp_path / "one" / "tree", names, T0, 0)
    build_tree(other_fs_dir / "tree", list(reversed(names)), T0 + 5000, 65534)
    one = tar.ok("-cf", "-", *opts, "-C", tmp_path / "one", "tree").stdout_bytes
    two = tar.ok("-cf", "-", *opts, "-C", other_fs_dir, "tree").stdout_bytes
    assert one == two
    # Every directory's entries byte by byte: "Z" before "a", "z" before "été".
    expect = ["tree", "tree/Z", "tree/a", "tree/a-b", "tree/a.b", "tree/a0", "tree/b",
              "tree/hard", "tree/sub"]
    expect += [f"tree/{LONG}"] if extra_names else []
    expect += ["tree/sub/deeper", "tree/sub/deeper/m", "tree/sub/deeper/n", "tree/sub/x",
               "tree/sub/y", "tree/sym", "tree/z"]
    expect += ["tree/\u00e9t\u00e9"] if extra_names else []
    assert members(one) == expect
    with tarfile.open(fileobj=io.BytesIO(one)) as tf:
        for m in tf.getmembers():
            assert (m.mtime, m.uid, m.gid) == (0, 0, 0), m.name
            assert set(m.pax_headers) <= {"path"}, m.name
        assert tf.getmember("tree/hard").islnk()
        assert tf.getmember("tree/sym").linkname == "a"
    if not other_fs_dir.is_relative_to(tmp_path):
        # The file systems really yield other orders: without --sort the
        # member order differs.
        plain = [o for o in opts if not o.startswith("--sort")]
        a = tar.ok("-cf", "-", *plain, "-C", tmp_path / "one", "tree").stdout_bytes
        b = tar.ok("-cf", "-", *plain, "-C", other_fs_dir, "tree").stdout_bytes
        assert members(a) != members(b)


def flat_dir(count=40):
    os.mkdir("flat")
    for i in range(count):
        Path(f"flat/f{(i * 7919) % 1000:03d}").write_text("x")
    return os.listdir("flat")


@pytest.mark.parametrize("order", ["none", "inode", "name"])
def test_sort_orders_entries(tar, order):
    system = flat_dir()
    key = {"none": None,
           "inode": lambda n: os.lstat(f"flat/{n}").st_ino,
           "name": lambda n: n.encode()}[order]
    expect = system if key is None else sorted(system, key=key)
    names = members(tar.ok("-cf", "-", f"--sort={order}", "flat").stdout_bytes)
    assert names == ["flat"] + [f"flat/{n}" for n in expect]


@pytest.mark.parametrize("opts,expect", [
    # (archived times of: old, at the date, new)
    (["--mtime=@2000000000"], [2_000_000_000] * 3),
    (["--mtime=@2000000000", "--clamp-mtime"], [T0, 2_000_000_000, 2_000_000_000]),
    (["--clamp-mtime", "--mtime=@2000000000"], [T0, 2_000_000_000, 2_000_000_000]),
    ([], [T0, 2_000_000_000, 2_100_000_000]),
])
@pytest.mark.parametrize("fmt", ["zyn", "posix"])
def test_clamp_mtime_replaces_only_later_times(tar, opts, expect, fmt):
    for name, t in [("old", T0), ("at", 2_000_000_000), ("new", 2_100_000_000)]:
        Path(name).write_text(name)
        os.utime(name, (t, t))
    tar.ok("-cf", "a.tar", f"--format={fmt}", *opts, "old", "at", "new")
    with tarfile.open("a.tar") as tf:
        assert [tf.getmember(n).mtime for n in ("old", "at", "new")] == expect


@pytest.mark.parametrize("args,message", [
    (["--sort=size"], "tar: invalid argument `size' for `--sort'\n"
                      "Valid arguments are:\n  - `none'\n  - `name'\n  - `inode'\n"),
    (["--clamp-mtime"], "tar: --clamp-mtime needs --mtime to say the latest time\n"),
])
def test_bad_reproducibility_options(tar, args, message):
    Path("f").write_text("x")
    r = tar("-cf", "a.tar", *args, "f")
    assert r.returncode == 2
    assert r.stderr.startswith(message)
    assert not Path("a.tar").exists()


def readme_recipe():
    """The reproducible-archive commands of the README, as a shell script
    running our build/tar."""
    text = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    block = text[text.index("Reproducible archives:"):]
    lines = []
    for line in block.splitlines()[1:]:
        if line.startswith("    "):
            lines.append(line[4:])
        elif lines:
            break
    script = "\n".join(lines)
    assert "build/tar " in script and "-cf src.tar src" in script, script
    return script.replace("build/tar ", f"{TAR} ")


def test_readme_recipe_gives_identical_bytes_for_two_copies(tar, tmp_path):
    # Two copies of a tree, made at other times, in other places, with
    # names that need extended headers: the recipe as the README gives it
    # makes the same bytes, and extracting them warns of nothing.
    script = readme_recipe()
    archives = []
    for copy, mtime in (("one", 1_600_000_000), ("two", 1_700_000_000)):
        work = tmp_path / copy
        src = work / "src"
        (src / "sub").mkdir(parents=True)
        (src / "sub" / ("long-" * 30 + "name")).write_text("long\n")
        (src / "caf\u00e9").write_text("accent\n")
        (src / "file").write_text("data\n")
        for p in [*src.rglob("*"), src]:
            os.utime(p, (mtime, mtime))
        # git is not needed: the time comes from the environment.
        r = subprocess.run(["sh", "-c", script.replace("$(git log -1 --format=%ct)",
                                                       "1700000000")],
                           cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=clean_env(), timeout=60)
        assert (r.returncode, r.stderr) == (0, b""), r
        archives.append((work / "src.tar").read_bytes())
    assert archives[0] == archives[1]
    out = tmp_path / "out"
    out.mkdir()
    r = tar("-xf", tmp_path / "one" / "src.tar", "-C", out)
    assert (r.returncode, r.stderr) == (0, "")
    assert (out / "src" / "file").stat().st_mtime == 1_700_000_000
