"""Incremental dumps: -g/-G creation, the snapshot file, incremental restore."""
import io
import os
import resource
import signal
import stat
import subprocess
import tarfile
import time
from pathlib import Path

import pytest

from conftest import TAR, clean_env, require_tool


def tree_state(root):
    """{relative path: ('d',) | ('f', bytes) | ('l', target)} of a tree."""
    out = {}
    root = Path(root)
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = Path(dirpath) / n
            rel = str(p.relative_to(root))
            if p.is_symlink():
                out[rel] = ("l", os.readlink(p))
            elif p.is_dir():
                out[rel] = ("d",)
            else:
                out[rel] = ("f", p.read_bytes())
    return out


def listing(tar, archive):
    return tar.ok("-tf", archive).stdout.splitlines()


def tick():
    # File times must move past the snapshot's time stamp.
    time.sleep(0.02)


def test_chain_of_three_dumps_restores_the_last_tree(tar, tmp_path):
    src = tmp_path / "src"
    (src / "keep").mkdir(parents=True)
    (src / "keep" / "same").write_text("unchanged")
    (src / "keep" / "edit").write_text("v1")
    (src / "gone").write_text("deleted later")
    (src / "olddir" / "sub").mkdir(parents=True)
    (src / "olddir" / "sub" / "x").write_text("in renamed dir")
    (src / "becomes_dir").write_text("a file first")
    tar.ok("-cf", "l0.tar", "-g", "snap", "-C", "src", ".")

    tick()
    (src / "keep" / "edit").write_text("v2")
    (src / "gone").unlink()
    (src / "olddir").rename(src / "newdir")
    (src / "becomes_dir").unlink()
    (src / "becomes_dir").mkdir()
    (src / "becomes_dir" / "inside").write_text("now a directory")
    (src / "added").write_text("new file")
    r = tar("-cf", "l1.tar", "-g", "snap", "--warning=rename-directory", "-C", "src", ".")
    assert r.returncode == 0, r
    assert r.stderr == "tar: ./newdir: Directory has been renamed from `./olddir'\n"

    # The level-1 archive holds the directories and only the changed files.
    names = listing(tar, "l1.tar")
    files = [n for n in names if not n.endswith("/")]
    assert sorted(files) == ["./added", "./becomes_dir/inside", "./keep/edit"]

    tick()
    (src / "newdir" / "sub" / "x").unlink()
    (src / "keep" / "same").unlink()
    (src / "keep" / "same").mkdir()
    tar.ok("-cf", "l2.tar", "-g", "snap", "-C", "src", ".")

    out = tmp_path / "out"
    out.mkdir()
    for a in ("l0.tar", "l1.tar", "l2.tar"):
        tar.ok("-xf", a, "-g", "/dev/null", "-C", "out")
    assert tree_state(out) == tree_state(src)


@pytest.mark.parametrize("first, second", [("./src", "src"), ("src", "./src"),
                                           ("src/", "src/../src")])
def test_directory_named_differently_at_the_next_level_is_still_dumped(
        tar, tmp_path, first, second):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "old").write_text("old")
    tar.ok("-cf", "l0.tar", "-g", "snap", first)
    tick()
    (src / "d" / "new").write_text("new")
    tar.ok("-cf", "l1.tar", "-g", "snap", second)
    files = [n for n in listing(tar, "l1.tar") if not n.endswith("/")]
    assert [n.rsplit("/", 2)[-2:] for n in files] == [["d", "new"]]
    _, _, records = parse_snapshot_v2((tmp_path / "snap").read_bytes())
    assert len(records) == 2
    out = tmp_path / "out"
    out.mkdir()
    for a in ("l0.tar", "l1.tar"):
        tar.ok("-xf", a, "-g", "/dev/null", "-C", "out")
    assert tree_state(out / "src") == tree_state(src)


def test_new_directory_where_a_renamed_one_stood_is_dumped_and_the_moved_one_kept(
        tar, tmp_path):
    # a is renamed to b, and a new a/sub takes the old a/sub's place.
    src = tmp_path / "src"
    (src / "a" / "sub").mkdir(parents=True)
    (src / "a" / "sub" / "f").write_text("f")
    tar.ok("-cf", "l0.tar", "-g", "snap", "-C", "src", ".")
    tick()
    (src / "a").rename(src / "b")
    (src / "a" / "sub").mkdir(parents=True)
    (src / "a" / "sub" / "g").write_text("g")
    tar.ok("-cf", "l1.tar", "-g", "snap", "-C", "src", ".")
    files = [n for n in listing(tar, "l1.tar") if not n.endswith("/")]
    assert files == ["./a/sub/g"]
    out = tmp_path / "out"
    out.mkdir()
    for a in ("l0.tar", "l1.tar"):
        tar.ok("-xf", a, "-g", "/dev/null", "-C", "out")
    assert tree_state(out) == tree_state(src)


@pytest.mark.parametrize("child, parent", [("c/a", "c/b"), ("c/b", "c/a")])
def test_directory_moved_out_of_a_renamed_parent_is_restored(tar, tmp_path, child, parent):
    # p/q leaves p for one place, p itself goes to another, whichever of
    # the two is scanned first.
    src = tmp_path / "src"
    (src / "c").mkdir(parents=True)
    (src / "p" / "q").mkdir(parents=True)
    (src / "p" / "q" / "f").write_text("f")
    (src / "p" / "g").write_text("g")
    tar.ok("-cf", "l0.tar", "-g", "snap", "-C", "src", ".")
    tick()
    (src / "p" / "q").rename(src / child)
    (src / "p").rename(src / parent)
    tar.ok("-cf", "l1.tar", "-g", "snap", "-C", "src", ".")
    out = tmp_path / "out"
    out.mkdir()
    for a in ("l0.tar", "l1.tar"):
        tar.ok("-xf", a, "-g", "/dev/null", "-C", "out")
    assert tree_state(out) == tree_state(src)


def test_restore_with_verbose_names_deleted_entries_and_keeps_unchanged(tar, tmp_path):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "f").write_text("f")
    (src / "d" / "kept").write_text("kept")
    tar.ok("-cf", "l0.tar", "-g", "snap", "-C", "src", ".")
    tick()
    (src / "d" / "f").unlink()
    tar.ok("-cf", "l1.tar", "-g", "snap", "-C", "src", ".")
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "l0.tar", "-G", "-C", "out")
    r = tar.ok("-xvf", "l1.tar", "-G", "-C", "out")
    assert "tar: Deleting `./d/f'\n" in r.stdout
    assert sorted(os.listdir(out / "d")) == ["kept"]
    assert (out / "d" / "kept").read_text() == "kept"


def test_swapped_directories_restore_through_a_temporary_directory(tar, tmp_path):
    src = tmp_path / "src"
    for d, f in (("a", "in_a"), ("b", "in_b")):
        (src / d).mkdir(parents=True)
        (src / d / f).write_text(f)
    tar.ok("-cf", "l0.tar", "-g", "snap", "-C", "src", ".")
    tick()
    (src / "a").rename(src / "tmp")
    (src / "b").rename(src / "a")
    (src / "tmp").rename(src / "b")
    tar.ok("-cf", "l1.tar", "-g", "snap", "-C", "src", ".")
    dump = tar.ok("-tvvvf", "l1.tar", "-G").stdout
    assert "X .\n" in dump
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "l0.tar", "-G", "-C", "out")
    tar.ok("-xf", "l1.tar", "-G", "-C", "out")
    assert tree_state(out) == tree_state(src)


def parse_snapshot_v2(data):
    head, rest = data.split(b"\n", 1)
    fields = rest.split(b"\0")
    pos = 0

    def take():
        nonlocal pos
        pos += 1
        return fields[pos - 1]

    stamp = (int(take()), int(take()))
    records = []
    while pos < len(fields) - 1:
        nfs, sec, nsec, dev, ino, name = (take() for _ in range(6))
        entries = []
        while True:
            e = take()
            if e == b"":
                break
            entries.append(e)
        assert take() == b"", "record terminator"
        records.append((int(nfs), int(sec), int(nsec), int(dev), int(ino), name, entries))
    return head, stamp, records


def test_a_file_as_old_as_the_snapshot_time_is_dumped_at_the_next_level(tar, tmp_path):
    # A file changed within the time stamp's own tick may have been read
    # before the change: only files older than the stamp count unchanged.
    src = tmp_path / "src"
    src.mkdir()
    for name in ("older", "same", "newer"):
        (src / name).write_text(name)
    tar.ok("-cf", "l0.tar", "-g", "snap", "-C", "src", ".")
    # The stamp is moved past every status change (-g compares those too),
    # so the modification times alone decide.
    stamp = time.time_ns() + 86400 * 10**9
    snap = (tmp_path / "snap").read_bytes()
    head, rest = snap.split(b"\n", 1)
    rest = rest.split(b"\0", 2)[2]
    (tmp_path / "snap").write_bytes(head + b"\n%d\0%d\0" % divmod(stamp, 10**9) + rest)
    for name, delta in (("older", -1), ("same", 0), ("newer", 1)):
        os.utime(src / name, ns=(stamp + delta, stamp + delta))
    tar.ok("-cf", "l1.tar", "-g", "snap", "-C", "src", ".")
    assert sorted(n for n in listing(tar, "l1.tar") if not n.endswith("/")) == [
        "./newer", "./same"]


def test_snapshot_bytes_follow_the_version_2_layout(tar, tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "file").write_text("x")
    before = time.time()
    tar.ok("-cf", "l0.tar", "-g", "snap", "-C", "src", ".")
    data = (tmp_path / "snap").read_bytes()
    assert data.endswith(b"\0\0")
    head, stamp, records = parse_snapshot_v2(data)
    assert head == b"ZYN tar-1.23-2"
    assert before - 1 <= stamp[0] <= time.time()
    assert 0 <= stamp[1] <= 999999999
    by_name = {r[5]: r for r in records}
    assert set(by_name) == {b".", b"./sub"}
    for name, path, entries in ((b".", src, [b"Yfile", b"Dsub"]), (b"./sub", src / "sub", [])):
        nfs, sec, nsec, dev, ino, _, got = by_name[name]
        st = os.stat(path)
        assert (nfs, sec, nsec, dev, ino) == (0, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9,
                                              st.st_dev, st.st_ino)
        assert got == entries
    # Written again unchanged, the entries flip to 'N' and nothing else moves.
    tar.ok("-cf", "l1.tar", "-g", "snap", "-C", "src", ".")
    _, _, records = parse_snapshot_v2((tmp_path / "snap").read_bytes())
    assert {r[5]: r[6] for r in records}[b"."] == [b"Nfile", b"Dsub"]


def test_deleted_directory_leaves_the_snapshot(tar, tmp_path):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    tar.ok("-cf", "l0.tar", "-g", "snap", "-C", "src", ".")
    (src / "d").rmdir()
    tar.ok("-cf", "l1.tar", "-g", "snap", "-C", "src", ".")
    _, _, records = parse_snapshot_v2((tmp_path / "snap").read_bytes())
    assert [r[5] for r in records] == [b"."]


@pytest.mark.parametrize("command", [
    "touch src/z/new",
    "[ -e marker ] || { chmod 700 src/z && touch marker; }",
])
def test_directory_changed_before_its_member_is_written_gets_its_status_then(
        tar, tmp_path, command):
    # A command run at every record changes the last directory once, after
    # the scan read it and before its member is written: the member carries
    # the status the directory has when it is written, as in any dump.
    src = tmp_path / "src"
    for name in "abcdefghijklmnopqrstuvwxyz":
        (src / name).mkdir(parents=True)
        (src / name / "f").write_text(name)
        os.chmod(src / name, 0o755)
        os.utime(src / name, (946684800, 946684800))
    tar.ok("-b", "1", "--checkpoint=1", f"--checkpoint-action=exec={command}",
           "-cf", "l0.tar", "-g", "snap", "src")
    now = os.stat(src / "z")
    assert now.st_mtime != 946684800 or stat.S_IMODE(now.st_mode) != 0o755
    data = (tmp_path / "l0.tar").read_bytes()
    # Incremental headers keep other times where a reader expects a name
    # prefix, so the header is read here by hand.
    at = data.index(b"src/z/\0")
    assert at % 512 == 0
    mode = int(data[at + 100:at + 108].strip(b"\0 "), 8)
    mtime = int(data[at + 136:at + 148].strip(b"\0 "), 8)
    assert (mtime, mode) == (int(now.st_mtime), stat.S_IMODE(now.st_mode))


def test_level_zero_dumps_everything_and_forgets_old_directories(tar, tmp_path):
    src = tmp_path / "src"
    (src / "old").mkdir(parents=True)
    (src / "f").write_text("f")
    tar.ok("-cf", "l0.tar", "-g", "snap", "-C", "src", ".")
    (src / "old").rmdir()
    (src / "new").mkdir()
    tar.ok("-cf", "again.tar", "-g", "snap", "--level=0", "-C", "src", ".")
    assert "./f" in listing(tar, "again.tar")
    _, _, records = parse_snapshot_v2((tmp_path / "snap").read_bytes())
    assert sorted(r[5] for r in records) == [b".", b"./new"]


def test_version_1_snapshot_is_read_and_replaced_by_version_2(tar, tmp_path):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "old").write_text("old")
    st = os.stat(src / "d")
    stamp = int(time.time()) + 3600  # everything counts as unchanged
    (tmp_path / "snap").write_text(
        f"ZYN tar-1.15-1\n{stamp} 0\n{st.st_mtime_ns // 10**9} 0 {st.st_dev} {st.st_ino} d\n")
    r = tar.ok("-cf", "l1.tar", "-g", "snap", "--warning=new-directory", "-C", "src", "d")
    # The directory is known by name and identity; version 1 keeps no
    # entry lists, so its entries count as new.
    assert r.stderr == ""
    assert listing(tar, "l1.tar") == ["d/", "d/old"]
    _, _, records = parse_snapshot_v2((tmp_path / "snap").read_bytes())
    assert [(r[5], r[6]) for r in records] == [(b"d", [b"Yold"])]


V2 = b"ZYN tar-1.23-2\n" + b"1\0" + b"0\0"


@pytest.mark.parametrize("content, message, status", [
    # The last record ends without its terminating NUL.
    (V2 + b"0\x000\x000\x001\x002\0name\0Yf\0\0", "tar: snap: Missing record terminator", 2),
    # The file ends inside the entries.
    (V2 + b"0\x000\x000\x001\x002\0name\0Yf\0", "tar: snap: Unexpected EOF in snapshot file", 2),
    (V2 + b"0\x000\x000\x001\x002\0name\0Yf\0\0X", "tar: snap: Missing record terminator", 2),
    (V2 + b"0\x000\x000\x00123456789012345678901\x002\0n\0\0\0",
     "tar: Field too long while reading snapshot file", 2),
    (V2 + b"2\x000\x000\x001\x002\0n\0\0\0", "tar: Unexpected field value in snapshot file", 2),
    (V2 + b"0\x000\x001000000000\x001\x002\0n\0\0\0",
     "tar: Unexpected field value in snapshot file", 2),
    (V2 + b"0\x000\0", "tar: snap: Unexpected EOF in snapshot file", 2),
    (b"ZYN tar\n", "tar: Bad incremental file format", 1),
    (b"ZYN tar-1.23-3\n", "tar: Unsupported incremental format version: 3", 1),
    (b"ZYN tar-1.23-1\n12x\nzz 0 1 2 d\n", "tar: snap:2: Invalid time stamp", 2),
    (b"ZYN tar-1.23-1\n1 0\nzz 0 1 2 d\n", "tar: snap:3: Invalid modification time (seconds)", 2),
    (b"ZYN tar-1.23-1\n1 0\n5 0 q 2 d\n", "tar: snap:3: Invalid device number", 2),
    (b"5\n1 q d\n", "tar: snap:2: Invalid inode number", 2),
])
def test_malformed_snapshots_are_reported_and_left_intact(tar, tmp_path, content, message, status):
    (tmp_path / "src").mkdir()
    snap = tmp_path / "snap"
    snap.write_bytes(content)
    r = tar("-cf", "a.tar", "-g", "snap", "-C", "src", ".")
    assert r.returncode == status, r
    assert message in r.stderr.splitlines()[0], r
    if status == 1 or "Unexpected" in message or "Field" in message or "Missing" in message:
        # The run ended before the new snapshot: the old one is untouched.
        assert snap.read_bytes() == content


def test_large_snapshot_file_is_no_count_of_records(tar, tmp_path):
    # A terabyte that is all hole after a bad first field: the size of the
    # file says nothing about how many records it holds.
    (tmp_path / "src").mkdir()
    snap = tmp_path / "snap"
    with open(snap, "wb") as f:
        f.write(b"ZYN tar-1.23-2\nx")
        f.truncate(1 << 40)
    r = tar("-cf", "a.tar", "-g", "snap", "-C", "src", ".")
    assert r.returncode == 2, r
    assert r.stderr.splitlines()[0] == "tar: Unexpected field value in snapshot file", r
    assert snap.stat().st_size == 1 << 40


def test_snapshot_keeps_its_mode_and_a_symlinked_name_stays_a_link(tar, tmp_path):
    (tmp_path / "src").mkdir()
    tar.ok("-cf", "l0.tar", "-g", "real.snap", "-C", "src", ".")
    os.chmod(tmp_path / "real.snap", 0o640)
    os.symlink("real.snap", tmp_path / "link.snap")
    tar.ok("-cf", "l1.tar", "-g", "link.snap", "-C", "src", ".")
    assert os.path.islink(tmp_path / "link.snap")
    assert stat.S_IMODE(os.stat(tmp_path / "real.snap").st_mode) == 0o640
    assert (tmp_path / "real.snap").read_bytes().startswith(b"ZYN tar-1.23-2\n")
    # No temporary file is left beside it.
    assert sorted(p.name for p in tmp_path.iterdir() if "snap" in p.name) == [
        "link.snap", "real.snap"]


def test_dev_null_snapshot_is_written_in_place(tar, tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_text("f")
    tar.ok("-cf", "a.tar", "-g", "/dev/null", "-C", "src", ".")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    assert "./f" in listing(tar, "a.tar")


def test_snapshot_that_cannot_be_written_keeps_the_old_one(tar, tmp_path):
    src = tmp_path / "src"
    for i in range(20):
        (src / f"dir{i:02}").mkdir(parents=True)
    tar.ok("-cf", "l0.tar", "-g", "snap", "-C", "src", ".")
    before = (tmp_path / "snap").read_bytes()
    (src / "more").mkdir()

    def small_files():
        # A file system that is full after 100 bytes.
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    proc = subprocess.run([str(TAR), "-cf", "/dev/null", "-g", "snap", "-C", "src", "."],
                          cwd=tmp_path, env=clean_env(), capture_output=True, text=True,
                          preexec_fn=small_files)
    assert proc.returncode == 2, proc
    assert "snap: Cannot write: File too large" in proc.stderr
    assert (tmp_path / "snap").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir() if "snap" in p.name) == ["snap"]


def test_killed_dump_leaves_the_previous_snapshot_byte_identical(tar, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    tar.ok("-cf", "l0.tar", "-g", "snap", "-C", "src", ".")
    tick()
    (src / "big").write_bytes(os.urandom(1 << 20))
    before = (tmp_path / "snap").read_bytes()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for extra in ([], ["--level=0"]):
        proc = subprocess.Popen([str(TAR), "-cf", str(fifo), "-g", "snap", *extra, "-C", "src", "."],
                                cwd=tmp_path, env=clean_env(), stderr=subprocess.PIPE)
        # A reader that never reads: the dump blocks once the pipe is full.
        reader = os.open(fifo, os.O_RDONLY)
        time.sleep(0.3)
        assert proc.poll() is None
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        os.close(reader)
        assert (tmp_path / "snap").read_bytes() == before


def hostile_archive(path, dumpdirs, fmt=tarfile.GNU_FORMAT):
    """Directory members ('D') whose data is the given dumpdir bytes."""
    with tarfile.open(path, "w", format=fmt) as tf:
        for name, contents in dumpdirs:
            info = tarfile.TarInfo(name)
            info.type = b"D"
            info.mode = 0o755
            info.mtime = 1_000_000_000
            info.size = len(contents)
            tf.addfile(info, io.BytesIO(contents))


def test_hostile_dumpdir_through_a_symlink_removes_nothing_outside(tar, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_text("keep me")
    root = tmp_path / "root"
    root.mkdir()
    os.symlink(outside, root / "link")
    (root / "victim").mkdir()
    (root / "victim" / "stays").write_text("stays")
    hostile_archive(tmp_path / "h.tar", [("link/", b"\0"), ("link/sub/", b"\0")])
    tar("-xf", "h.tar", "-G", "-C", "root")
    assert (outside / "precious").read_text() == "keep me"
    assert (root / "victim" / "stays").read_text() == "stays"


@pytest.mark.parametrize("contents, message", [
    (b"Y../escape\0\0", "tar: Malformed dumpdir: bad name `../escape' in 'Y'"),
    (b"Nsub/name\0\0", "tar: Malformed dumpdir: bad name `sub/name' in 'N'"),
    (b"Tfirst\0\0", "tar: Malformed dumpdir: 'T' not preceeded by 'R'"),
    (b"Ra\0Yb\0\0", "tar: Malformed dumpdir: expected 'T' but found 0131"),
    (b"Ra\0", "tar: Malformed dumpdir: expected 'T' but found end of data"),
    (b"R\0Tb\0\0", "tar: Malformed dumpdir: empty name in 'R'"),
    (b"Xd\0Xe\0\0", "tar: Malformed dumpdir: 'X' duplicated"),
    (b"Ykeep", "tar: Malformed dumpdir: missing terminator"),
    pytest.param(b"Y" + b"n" * ((1 << 20) + 1) + b"\0\0",
                 "tar: Malformed dumpdir: name of 1048577 bytes exceeds the limit of 1 MiB",
                 id="name-over-1-MiB"),
])
def test_malformed_dumpdirs_purge_nothing(tar, tmp_path, contents, message):
    root = tmp_path / "root"
    (root / "d").mkdir(parents=True)
    (root / "d" / "keep").write_text("k")
    (root / "d" / "other").write_text("o")
    (root / "moved").mkdir()
    hostile_archive(tmp_path / "h.tar", [("d/", contents)])
    r = tar("-xf", "h.tar", "-G", "-C", "root")
    assert r.returncode == 2, r
    assert message in r.stderr, r
    assert sorted(os.listdir(root / "d")) == ["keep", "other"]
    assert (root / "moved").is_dir()


# Rename entries are made safe as member names are, and say so; only a
# name that is still unsafe after that (with --absolute-names, which keeps
# it as stored) is refused.
RENAMES = [
    ("dot-dot", b"R../../old\0Tnew\0\0", [],
     ["tar: Removing leading `../../' from member names"], True),
    ("absolute-target", b"Rold\0T/new\0\0", [],
     ["tar: Removing leading `/' from member names"], True),
    ("both", b"R/../old\0T../new\0\0", [],
     ["tar: Removing leading `/../' from member names",
      "tar: Removing leading `../' from member names"], True),
    ("still-unsafe", b"Rold\0T../new\0\0", ["-P"],
     ["tar: Malformed dumpdir: bad name `../new' in 'T'",
      "tar: Exiting with failure status due to previous errors"], False),
]


@pytest.mark.parametrize("contents,opts,messages,renamed", [c[1:] for c in RENAMES],
                         ids=[c[0] for c in RENAMES])
def test_rename_names_are_made_safe_like_member_names(tar, tmp_path, contents, opts, messages,
                                                      renamed):
    # What a name would reach if it were used as stored.
    (tmp_path / "old").mkdir()
    (tmp_path / "old" / "outside").write_text("o")
    root = tmp_path / "a" / "root"
    (root / "old").mkdir(parents=True)
    (root / "old" / "inside").write_text("i")
    (root / "d").mkdir()
    hostile_archive(tmp_path / "h.tar", [("d/", contents)])
    r = tar("-xf", tmp_path / "h.tar", "-G", *opts, "-C", root)
    assert r.returncode == (0 if renamed else 2), r
    assert r.stderr.splitlines() == messages
    assert (tmp_path / "old" / "outside").read_text() == "o"
    assert not (tmp_path / "new").exists() and not (tmp_path / "a" / "new").exists()
    kept = root / ("new" if renamed else "old")
    assert (kept / "inside").read_text() == "i"
    assert not (root / ("old" if renamed else "new")).exists()


def test_rename_of_something_that_is_no_directory_is_refused(tar, tmp_path):
    root = tmp_path / "root"
    (root / "d").mkdir(parents=True)
    (root / "d" / "unlisted").write_text("u")
    (root / "file").write_text("not a directory")
    os.symlink("d", root / "link")
    for source in ("file", "link"):
        hostile_archive(tmp_path / "h.tar", [("d/", b"R%s\0Tmoved\0\0" % source.encode())])
        r = tar("-xf", tmp_path / "h.tar", "-G", "-C", root)
        assert r.returncode == 2, r
        assert ("tar: Cannot rename `%s' to `moved': Not a directory\n" % source) in r.stderr
        assert not os.path.lexists(root / "moved")
        assert (root / "file").read_text() == "not a directory"
        assert os.readlink(root / "link") == "d"
        # A failed rename stops the purge of the directory.
        assert os.listdir(root / "d") == ["unlisted"]


@pytest.mark.parametrize("opts", [[], ["-k"], ["--overwrite"]])
def test_purge_replaces_what_has_the_other_kind_than_listed(tar, tmp_path, opts):
    # sub is listed as a directory but is a file here, and f the other way
    # round: both go, whatever the overwrite policy, and the archive's
    # directory and file take their places.
    root = tmp_path / "root"
    (root / "d" / "f").mkdir(parents=True)
    (root / "d" / "f" / "inner").write_text("i")
    (root / "d" / "sub").write_text("a file")
    (root / "d" / "right").mkdir()
    with tarfile.open(tmp_path / "h.tar", "w", format=tarfile.GNU_FORMAT) as tf:
        for name, contents in (("d/", b"Dsub\0Yf\0Dright\0\0"), ("d/sub/", b"\0")):
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.size = b"D", 0o755, len(contents)
            tf.addfile(info, io.BytesIO(contents))
        info = tarfile.TarInfo("d/f")
        info.size = 3
        tf.addfile(info, io.BytesIO(b"new"))
    r = tar("-xf", tmp_path / "h.tar", "-G", *opts, "-C", root)
    assert r.returncode == 0, r
    assert (root / "d" / "sub").is_dir()
    assert (root / "d" / "f").read_bytes() == b"new"
    assert (root / "d" / "right").is_dir()


def test_x_never_used_is_only_a_warning(tar, tmp_path):
    root = tmp_path / "root"
    (root / "d").mkdir(parents=True)
    (root / "d" / "gone").write_text("g")
    hostile_archive(tmp_path / "h.tar", [("d/", b"X.\0\0")])
    r = tar("-xf", "h.tar", "-G", "-C", "root")
    assert r.returncode == 0, r
    assert r.stderr == "tar: Malformed dumpdir: 'X' never used\n"
    assert os.listdir(root / "d") == []


@pytest.mark.parametrize("contents", [
    b"Yb\0Ya\0Nc\0\0",
    # Sorted by signed bytes, as another writer may sort: the non-ASCII
    # name comes first.
    "Y\u00e9t\u00e9\0Nzebra\0Yalpha\0\0".encode(),
])
def test_purge_keeps_every_entry_of_a_dumpdir_in_any_order(tar, tmp_path, contents):
    # Found by the dumpdir fuzz target: the lookup of the purge assumed
    # the entries in our own order, and removed listed entries it missed.
    names = [e[1:].decode() for e in contents.split(b"\0") if e]
    root = tmp_path / "root"
    (root / "d").mkdir(parents=True)
    for n in names + ["unlisted"]:
        (root / "d" / n).write_text(n)
    hostile_archive(tmp_path / "h.tar", [("d/", contents)])
    r = tar("-xf", "h.tar", "-G", "-C", "root")
    assert r.returncode == 0, r
    assert sorted(os.listdir(root / "d")) == sorted(names)


def test_purge_never_removes_the_extraction_directory_or_the_archive(tar, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "junk").write_text("j")
    hostile_archive(root / "h.tar", [("./", b"\0"), ("", b"\0")])
    tar("-xf", "h.tar", "-G", "-C", ".", cwd=root)
    assert root.is_dir()
    assert not (root / "junk").exists()
    assert (root / "h.tar").exists()


def test_dumpdir_claiming_more_data_than_the_archive_holds(tar, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    hostile_archive(tmp_path / "h.tar", [("d/", b"Yx\0\0")])
    data = bytearray((tmp_path / "h.tar").read_bytes())
    # Size field of the first header: claim 8 GiB.
    data[124:136] = b"%011o\0" % (8 << 30)
    chk = sum(data[:148]) + 8 * 32 + sum(data[156:512])
    data[148:156] = b"%06o\0 " % chk
    (tmp_path / "h.tar").write_bytes(bytes(data[:1024]))
    r = tar("-xf", "h.tar", "-G", "-C", "root")
    assert r.returncode in (1, 2), r
    assert "Unexpected EOF in archive" in r.stderr


def test_pax_dumpdir_keyword_is_written_and_read(tar, tmp_path):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "f").write_text("f")
    tar.ok("-cf", "p0.tar", "--format=posix", "-g", "snap", "-C", "src", ".")
    with tarfile.open(tmp_path / "p0.tar") as tf:
        dirs = {m.name: m.pax_headers.get("ZYN.dumpdir") for m in tf if m.isdir()}
    assert dirs["./d"] == "Yf\0\0"
    tick()
    (src / "d" / "f").unlink()
    tar.ok("-cf", "p1.tar", "--format=posix", "-g", "snap", "-C", "src", ".")
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "p0.tar", "-G", "-C", "out")
    tar.ok("-xf", "p1.tar", "-G", "-C", "out")
    assert tree_state(out) == tree_state(src)


@pytest.mark.parametrize("fmt", ["zyn", "posix"])
def test_other_readers_see_our_dumpdir_members_as_directories(tar, tmp_path, fmt):
    bsdtar = require_tool("bsdtar")
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "f").write_text("f")
    tar.ok("-cf", "g.tar", f"--format={fmt}", "-g", "snap", "-C", "src", ".")
    r = subprocess.run([bsdtar, "-tvf", "g.tar"], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r
    lines = r.stdout.splitlines()
    assert any(l.startswith("d") and l.endswith("./d/") for l in lines), lines
    assert any(l.endswith("./d/f") for l in lines), lines


def test_exclusions_inside_incremental_dumps(tar, tmp_path):
    src = tmp_path / "src"
    (src / "tagged").mkdir(parents=True)
    (src / "tagged" / "TAG").write_text("")
    (src / "tagged" / "hidden").write_text("h")
    (src / "skip.o").write_text("o")
    (src / "keep.c").write_text("c")
    tar.ok("-cf", "a.tar", "-g", "snap", "--exclude=*.o", "--exclude-tag-under=TAG",
           "-C", "src", ".")
    names = listing(tar, "a.tar")
    assert "./keep.c" in names and "./skip.o" not in names
    assert "./tagged/" in names and "./tagged/hidden" not in names
    dump = tar.ok("-tvvvf", "a.tar", "-G").stdout
    assert "N skip.o\n" in dump and "N hidden\n" in dump


def test_no_recursion_marks_subdirectories_not_dumped(tar, tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "f").write_text("f")
    (src / "top").write_text("t")
    tar.ok("-cf", "a.tar", "-g", "snap", "--no-recursion", "-C", "src", ".")
    assert listing(tar, "a.tar") == ["./", "./top"]


def test_old_style_incremental_dumps_everything_with_dumpdirs(tar, tmp_path):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "f").write_text("f")
    tar.ok("-cf", "a.tar", "-G", "-C", "src", ".")
    dump = tar.ok("-tvvvf", "a.tar", "-G").stdout
    assert "D d\n" in dump and "Y f\n" in dump


def test_listed_incremental_refuses_c_inside_the_file_list(tar, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    r = tar("-cf", "x.tar", "-g", "snap", "a", "-C", "b", ".")
    assert r.returncode == 2
    assert "tar: Using -C option inside file list is not allowed with --listed-incremental" in r.stderr
    r = tar("-cf", "x.tar", "-g", "snap", "-C", "a", ".", "-C", "../b", ".")
    assert r.returncode == 2
    assert "tar: Only one -C option is allowed with --listed-incremental" in r.stderr


def test_interactive_no_keeps_the_entry(tar, tmp_path):
    root = tmp_path / "root"
    (root / "d").mkdir(parents=True)
    (root / "d" / "f").write_text("f")
    hostile_archive(tmp_path / "h.tar", [("d/", b"\0")])
    tar("-xwf", "h.tar", "-G", "-C", "root", input="n\n" * 4)
    assert (root / "d" / "f").exists()


@pytest.mark.parametrize("option, renamed", [([], True), (["--no-check-device"], False)])
def test_changed_device_number_counts_as_a_rename_unless_told_otherwise(
        tar, tmp_path, option, renamed):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "old").write_text("old")
    st = os.stat(src / "d")
    stamp = int(time.time()) + 3600  # nothing changed since
    (tmp_path / "snap").write_bytes(
        b"ZYN tar-1.23-2\n%d\x000\x00" % stamp +
        b"0\x00%d\x000\x00%d\x00%d\x00d\x00Yold\x00\x00\x00" % (
            st.st_mtime_ns // 10**9, st.st_dev + 1, st.st_ino))
    r = tar.ok("-cf", "a.tar", "-g", "snap", "--warning=rename-directory", *option,
               "-C", "src", "d")
    if renamed:
        assert r.stderr == "tar: d: Directory has been renamed\n"
        assert listing(tar, "a.tar") == ["d/", "d/old"]
    else:
        assert r.stderr == ""
        assert listing(tar, "a.tar") == ["d/"]
