"""--remove-files: archived files go once their members are safely written."""
import os
import tarfile
from pathlib import Path

import pytest


def make_tree(root):
    (root / "d" / "sub").mkdir(parents=True)
    (root / "d" / "a").write_text("a")
    (root / "d" / "sub" / "b").write_bytes(os.urandom(30000))
    os.symlink("a", root / "d" / "link")
    os.mkfifo(root / "d" / "fifo")
    return root


def members(path):
    with tarfile.open(path) as tf:
        return {m.name: m for m in tf}


@pytest.mark.parametrize("extra", [[], ["-g", "snap"], ["-G"], ["-b", "1"]])
def test_tree_is_removed_after_it_is_archived(tar, tmp_path, extra):
    make_tree(tmp_path)
    data = (tmp_path / "d" / "sub" / "b").read_bytes()
    tar.ok("-cf", "a.tar", "--remove-files", *extra, "d")
    assert not (tmp_path / "d").exists()
    # Our own listing: Python's tarfile takes the access and change times
    # that incremental headers carry for a name prefix.
    names = set(tar.ok("-tf", "a.tar").stdout.splitlines())
    assert {"d", "d/a", "d/sub", "d/sub/b", "d/link", "d/fifo"} <= {n.rstrip("/") for n in names}
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "a.tar", "-C", "out")
    assert (out / "d" / "sub" / "b").read_bytes() == data


@pytest.mark.parametrize("where,args", [
    ("", ["d"]),
    ("sub", ["-C", "sub", "d"]),
    ("sub", ["-C", "link", "./d/"]),
], ids=["plain", "directory-option", "through-a-link"])
def test_excluded_file_keeps_its_directory(tar, tmp_path, where, args):
    d = tmp_path / where / "d"
    d.mkdir(parents=True)
    if where:
        os.symlink(where, tmp_path / "link")
    (d / "in").write_text("x")
    (d / "out.o").write_text("x")
    r = tar("-cf", "a.tar", "--remove-files", "--exclude=*.o", *args)
    assert r.returncode == 2, r
    # The directory is named as queued: absolute, whatever -C said.
    shown = os.path.join(os.path.realpath(tmp_path), where, "d").replace("//", "/")
    assert r.stderr == ("tar: %s: Cannot rmdir: Directory not empty\n"
                        "tar: Exiting with failure status due to previous errors\n" % shown), r
    assert sorted(os.listdir(d)) == ["out.o"]


def test_symlink_is_removed_and_its_target_kept(tar, tmp_path):
    (tmp_path / "target").write_text("t")
    os.symlink("target", tmp_path / "link")
    tar.ok("-cf", "a.tar", "--remove-files", "link")
    assert not os.path.lexists(tmp_path / "link")
    assert (tmp_path / "target").read_text() == "t"


def test_relative_names_under_c_are_removed_where_they_were_read(tar, tmp_path):
    for d in ("x", "y"):
        (tmp_path / d).mkdir()
        (tmp_path / d / "f").write_text(d)
    tar.ok("-cf", "a.tar", "--remove-files", "-C", "x", "f", "-C", "../y", "f")
    assert os.listdir(tmp_path / "x") == [] and os.listdir(tmp_path / "y") == []


def test_hard_links_are_all_removed_and_stored_as_links(tar, tmp_path):
    (tmp_path / "one").write_text("shared")
    os.link(tmp_path / "one", tmp_path / "two")
    tar.ok("-cf", "a.tar", "--remove-files", "one", "two")
    assert not (tmp_path / "one").exists() and not (tmp_path / "two").exists()
    m = members(tmp_path / "a.tar")
    assert m["one"].isfile() and m["two"].islnk() and m["two"].linkname == "one"


def test_the_archive_itself_is_never_removed(tar, tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "f").write_text("f")
    r = tar("-cf", "d/a.tar", "--remove-files", "d")
    assert (tmp_path / "d" / "a.tar").exists()
    assert not (tmp_path / "d" / "f").exists()
    assert "file is the archive; not dumped" in r.stderr


def test_nothing_is_removed_when_the_archive_write_fails(tar, tmp_path):
    make_tree(tmp_path)
    r = tar("-cf", "/dev/full", "--remove-files", "d")
    assert r.returncode == 2, r
    assert (tmp_path / "d" / "a").exists() and (tmp_path / "d" / "sub" / "b").exists()


def test_nothing_is_removed_when_the_compressor_fails(tar, tmp_path):
    make_tree(tmp_path)
    r = tar("-cf", "a.tar", "-I", "false", "--remove-files", "d")
    assert r.returncode == 2, r
    assert (tmp_path / "d" / "a").exists()


def test_a_member_that_fails_keeps_its_file(tar, tmp_path):
    (tmp_path / "ok").write_text("ok")
    os.symlink("x" * 101, tmp_path / "longlink")
    # ustar cannot hold a link target of 101 bytes: no member, no removal.
    r = tar("-cf", "a.tar", "--format=ustar", "--remove-files", "ok", "longlink")
    assert r.returncode == 2, r
    assert "link name is too long" in r.stderr
    assert os.path.islink(tmp_path / "longlink")
    assert not (tmp_path / "ok").exists()


def test_many_files_in_a_long_run_are_all_removed(tar, tmp_path):
    d = tmp_path / "many"
    d.mkdir()
    for i in range(300):
        (d / f"f{i}").write_bytes(b"x" * 1000)
    tar.ok("-cf", "a.tar", "--remove-files", "-g", "snap", "many")
    assert not d.exists()
    names = tar.ok("-tf", "a.tar").stdout.splitlines()
    assert sorted(names) == sorted(["many/"] + [f"many/f{i}" for i in range(300)])


@pytest.mark.parametrize("op", ["-r", "-u"])
def test_append_and_update_remove_what_they_added(tar, tmp_path, op):
    (tmp_path / "old").write_text("old")
    tar.ok("-cf", "a.tar", "old")
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "new").write_text("new")
    (tmp_path / "single").write_text("single")
    tar.ok(op, "-f", "a.tar", "--remove-files", "d", "single")
    assert not (tmp_path / "d").exists() and not (tmp_path / "single").exists()
    # The file stored before stays: only what this run added goes.
    assert (tmp_path / "old").exists()
    assert tar.ok("-tf", "a.tar").stdout.splitlines() == ["old", "d/", "d/new", "single"]


def test_update_keeps_a_file_it_did_not_add(tar, tmp_path):
    (tmp_path / "f").write_text("f")
    tar.ok("-cf", "a.tar", "f")
    # Unchanged since: not added again, so not removed either.
    tar.ok("-uf", "a.tar", "--remove-files", "f")
    assert (tmp_path / "f").exists()
