"""Multi-volume archives: the volume switch at -L and at a real end of the
medium, continuation members in the own formats and pax, choosing the next
volume (the -f list, info scripts, the operator's replies), labels and the
volume number file."""
import io
import os
import shutil
import stat
import subprocess
import tarfile
from pathlib import Path

import pytest

from conftest import IN_CI, TAR, clean_env

FORMATS = ["zyn", "oldzyn", "posix"]
NAMES = [f"v{i:02d}" for i in range(1, 61)]


def vol_args(names=NAMES):
    out = []
    for n in names:
        out += ["-f", n]
    return out


def volumes(names=NAMES):
    return [Path(n).read_bytes() for n in names if Path(n).exists()]


def blocks(data):
    return [data[i:i + 512] for i in range(0, len(data), 512)]


def is_header(b):
    if len(b) != 512 or b == bytes(512):
        return False
    try:
        stored = int(b[148:156].split(b"\0")[0].strip() or b"0", 8)
    except ValueError:
        return False
    return stored == sum(b[:148]) + 256 + sum(b[156:])


def field(b, off, size):
    return b[off:off + size].split(b"\0")[0]


def number(b, off, size):
    return int(field(b, off, size).strip() or b"0", 8)


def make_files(sizes, stem="f"):
    names = []
    for i, size in enumerate(sizes):
        name = f"{stem}{i}"
        Path("src").mkdir(exist_ok=True)
        Path("src", name).write_bytes(os.urandom(size))
        names.append(f"src/{name}")
    return names


def round_trip(tar, files, *args):
    tar.ok("-c", "-M", *args, *vol_args(), *files)
    out = Path("out")
    out.mkdir()
    tar.ok("-x", "-M", *args, "-C", "out", *vol_args())
    for f in files:
        assert (out / f).read_bytes() == Path(f).read_bytes(), f
    listing = tar.ok("-t", "-M", *args, *vol_args()).stdout.splitlines()
    assert [n for n in listing if not n.startswith("Lab Volume ")] == files
    return volumes()


# ---- Where the split falls ------------------------------------------------

def header_last_on_first_volume(vols, fmt):
    # The second member's header closes volume 1; its data starts volume 2
    # behind a continuation at offset 0.
    last = blocks(vols[0])[-1]
    assert is_header(last) and field(last, 0, 100) == b"src/f1"
    if fmt != "posix":
        first = blocks(vols[1])[0]
        assert first[156:157] == b"M" and field(first, 0, 100) == b"src/f1"
        assert number(first, 369, 12) == 0 and number(first, 124, 12) == 3000


def data_ends_at_volume_end(vols, fmt):
    # Volume 2 starts with an ordinary member: nothing is continued.
    first = blocks(vols[1])[0]
    assert is_header(first) and first[156:157] in (b"0", b"x", b"g")
    if fmt != "posix":
        assert field(first, 0, 100) == b"src/f1"


def one_continuation_block(vols, fmt):
    # Volume 2 holds the continuation header and one block of f0's data.
    b = blocks(vols[1])
    assert b[0][156:157] == b"M" and number(b[0], 124, 12) == 100
    assert number(b[0], 369, 12) == 19 * 512
    assert is_header(b[2]) and field(b[2], 0, 100) == b"src/f1"


def every_volume_continues(vols, fmt):
    # Blocking factor 1, two records per volume: a continuation header and
    # one block of data on every volume after the first.
    offsets = []
    for v in vols[1:-1]:
        b = blocks(v)
        assert len(b) == 2
        if fmt != "posix":
            assert b[0][156:157] == b"M"
            offsets.append(number(b[0], 369, 12))
    if fmt != "posix":
        assert offsets == [512 * i for i in range(1, len(offsets) + 1)]


SPLITS = [
    # (id, sizes, extra args, check, formats)
    ("header-last", [18 * 512, 3000], ["-L", "10"], header_last_on_first_volume, ["zyn", "oldzyn"]),
    ("data-at-end", [19 * 512, 700], ["-L", "10"], data_ends_at_volume_end, FORMATS),
    ("one-block", [19 * 512 + 100, 700], ["-L", "10"], one_continuation_block, ["zyn", "oldzyn"]),
    ("bf1", [9 * 512 + 17], ["-b", "1", "-L", "1"], every_volume_continues, ["zyn", "oldzyn"]),
    ("bf1-pax", [9 * 512 + 17], ["-b", "1", "-L", "3"], None, ["posix"]),
    ("many", [50000, 7000, 0, 512, 10240, 123457], ["-L", "20"], None, FORMATS),
    ("many-labelled", [50000, 7000, 0, 512, 10240, 123457], ["-L", "20", "-V", "Lab"], None,
     FORMATS),
    ("bf3", [30001, 1, 5000], ["-b", "3", "-L", "6"], None, FORMATS),
    # Records holding the ends and starts of several members: the carried
    # bytes belong to any of them.
    ("small-members", [100, 600, 1500, 100, 9000, 50, 700, 2000] * 3,
     ["-L", "10", "-V", "Lab"], None, FORMATS),
    ("bf1-labelled", [3000, 10, 2000], ["-b", "1", "-L", "2", "-V", "Lab"], None,
     ["zyn", "oldzyn"]),
]


@pytest.mark.parametrize("case", [(s, f) for s in SPLITS for f in s[4]],
                         ids=lambda c: f"{c[0][0]}-{c[1]}")
def test_split_round_trips(tar, case):
    (name, sizes, args, check, _), fmt = case
    files = make_files(sizes)
    vols = round_trip(tar, files, "-H", fmt, *args)
    assert len(vols) >= 2
    record = 512 * (int(args[args.index("-b") + 1]) if "-b" in args else 20)
    assert all(len(v) % record == 0 and v for v in vols)
    if check:
        check(vols, fmt)


def test_continuation_header_fields(tar):
    files = make_files([50000])
    tar.ok("-c", "-M", "-L", "10", *vol_args(), *files)
    vols = volumes()
    assert len(vols) == 6
    done = 9728
    for v in vols[1:]:
        h = blocks(v)[0]
        assert h[156:157] == b"M" and field(h, 0, 100) == b"src/f0"
        assert number(h, 369, 12) == done
        assert number(h, 124, 12) == 50000 - done
        assert h[257:265] == bytes(8)  # no magic
        done += 19 * 512


def test_pax_continuation_keywords_and_part_member(tar):
    files = make_files([50000])
    tar.ok("-c", "-H", "posix", "-M", "-L", "10", *vol_args(), *files)
    vols = volumes()
    with tarfile.open(fileobj=io.BytesIO(vols[1]), mode="r|") as tf:
        part = tf.next()
        assert tf.pax_headers["ZYN.volume.filename"] == "src/f0"
        offset = int(tf.pax_headers["ZYN.volume.offset"])
        size = int(tf.pax_headers["ZYN.volume.size"])
    assert offset + size == 50000 and offset > 0
    assert part.name.startswith("src/ZYNFileParts.") and part.name.endswith("/f0.1")
    assert part.size == size and part.mode == 0o644
    assert part.uid == os.getuid()


def test_long_name_is_truncated_in_continuation(tar):
    long = "d" * 60 + "/" + "n" * 60
    os.makedirs(long.rsplit("/", 1)[0])
    Path(long).write_bytes(os.urandom(30000))
    r = tar("-c", "-M", "-L", "10", *vol_args(), long)
    assert r.returncode == 0, r
    assert (f"tar: {long}: file name too long to be stored in a ZYN multivolume header, "
            "truncated\n") in r.stderr
    Path("out").mkdir()
    r = tar("-x", "-M", "-C", "out", *vol_args())
    assert r.returncode == 0, r
    assert f"tar: `{long}' is possibly continued on this volume: header contains truncated name\n" \
        in r.stderr
    assert Path("out", long).read_bytes() == Path(long).read_bytes()


# ---- The next volume ----------------------------------------------------------

def test_three_names_four_volumes_prompts_for_the_first(tar):
    files = make_files([35000])
    r = tar("-c", "-M", "-L", "10", "-f", "a", "-f", "b", "-f", "c", *files, input="n d\n")
    assert r.returncode == 0, r
    assert r.stderr.count("Prepare volume") == 1
    assert "\aPrepare volume #4 for `a' and hit return: " in r.stderr
    assert all(Path(n).stat().st_size == 10240 for n in "abcd")
    Path("out").mkdir()
    tar.ok("-x", "-M", "-C", "out", "-f", "a", "-f", "b", "-f", "c", "-f", "d")
    assert Path("out", files[0]).read_bytes() == Path(files[0]).read_bytes()


HELP = (" n name        Give a new file name for the next (and subsequent) volume(s)\n"
        " q             Abort tar\n"
        " y or newline  Continue operation\n"
        " !             Spawn a subshell\n"
        " ?             Print this list\n")


def test_every_prompt_reply(tar, tmp_path):
    files = make_files([25000])
    shell = tmp_path / "shell.sh"
    shell.write_text('#!/bin/sh\necho "$*" >> "%s/shell-ran"\n' % tmp_path)
    shell.chmod(0o755)
    # Volume 2: help, an invalid reply, 'n' without a name, a subshell,
    # then a new name after blanks and a tab. Volume 3: another name.
    replies = "?\nx\nn\n!\nn  \tsecond\nn third\n"
    r = tar("-c", "-M", "-L", "10", "-f", "first", *files, input=replies,
            env={"SHELL": str(shell)})
    assert r.returncode == 0, r
    err = r.stderr
    assert HELP in err
    assert "Invalid input. Type ? for help.\n" in err
    assert "File name not specified. Try again.\n" in err
    assert (tmp_path / "shell-ran").read_text() == "-i\n"
    assert "Prepare volume #2 for `first'" in err and "Prepare volume #3 for `second'" in err
    Path("out").mkdir()
    tar.ok("-x", "-M", "-C", "out", "-f", "first", "-f", "second", "-f", "third")
    assert Path("out", files[0]).read_bytes() == Path(files[0]).read_bytes()


def test_restricted_prompt_has_no_subshell(tar, tmp_path):
    files = make_files([15000])
    r = tar("-c", "-M", "--restrict", "-L", "10", "-f", "a", *files, input="?\n!\nn b\n",
            env={"SHELL": "/bin/false"})
    assert r.returncode == 0, r
    assert " !             Spawn a subshell\n" not in r.stderr
    assert " ?             Print this list\n" in r.stderr
    assert "Invalid input. Type ? for help.\n" in r.stderr


@pytest.mark.parametrize("reply", ["y\n", "Y\n", "\n"])
def test_yes_reopens_the_same_name(tar, reply):
    # The operator has swapped the medium behind the same name: volume 2 is
    # written over volume 1.
    files = make_files([15000])
    r = tar("-c", "-M", "-L", "10", "-f", "a", *files, input=reply)
    assert r.returncode == 0, r
    assert "Prepare volume #2 for `a' and hit return: " in r.stderr
    first = blocks(Path("a").read_bytes())[0]
    assert first[156:157] == b"M" and number(first, 369, 12) == 19 * 512


@pytest.mark.parametrize("op,reply,incomplete", [
    ("-c", "q\n", True), ("-c", "", True), ("-x", "q\n", False), ("-t", "", False),
])
def test_quit_and_end_of_input(tar, op, reply, incomplete):
    files = make_files([15000])
    if op == "-c":
        r = tar("-c", "-M", "-L", "10", "-f", "a", *files, input=reply)
    else:
        tar.ok("-c", "-M", "-L", "10", "-f", "a", "-f", "b", *files)
        os.remove("b")
        Path("out").mkdir()
        r = tar(op, "-M", "-C", "out", "-f", "a", input=reply)
    assert r.returncode == 2
    message = "No new volume; exiting.\n" if reply else "EOF where user reply was expected"
    assert f"tar: {message}" in r.stderr
    assert ("tar: WARNING: Archive is incomplete\n" in r.stderr) == incomplete
    assert r.stderr.endswith("tar: Error is not recoverable: exiting now\n")
    # The volume already written stays a valid start of the archive.
    with tarfile.open("a") as tf:
        assert tf.next().name == files[0]


def test_wrong_volumes_are_refused_and_asked_again(tar, tmp_path):
    files = make_files([45000])
    tar.ok("-c", "-M", "-L", "10", "-f", "a1", "-f", "a2", "-f", "a3", "-f", "a4", "-f", "a5",
           *files)
    other = make_files([45000], stem="g")
    Path("other").mkdir()
    tar.ok("-c", "-M", "-L", "10", *vol_args([f"other/b{i}" for i in range(1, 6)]), *other)
    # No header: its type flag is no volume header either.
    Path("junk").write_bytes(b"\1" * 10240)
    # Offered in this order: a1, a3 (out of sequence), junk (no archive),
    # a2, then at the prompt other/b3 (another archive), then the right ones.
    r = tar("-x", "-M", "-O", "-f", "a1", "-f", "a3", "-f", "junk", "-f", "a2",
            input="n other/b2\nn a3\nn a4\nn a5\n")
    assert r.returncode == 0, r
    err = r.stderr
    total, left = 45000, 45000 - 9728
    assert f"tar: This volume is out of sequence ({total} - {left} != {9728 + 9728})\n" in err
    assert "tar: `src/f0' is not continued on this volume\n" in err
    assert err.count("Prepare volume #3") == 2
    assert r.stdout_bytes == Path("src/f0").read_bytes()


def patched_header(b, patches):
    h = bytearray(b[:512])
    for off, data in patches:
        h[off:off + len(data)] = data
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h) + b[512:]


@pytest.mark.parametrize("delta", [512, -512, 1])
def test_continuation_of_the_wrong_size_is_refused(tar, delta):
    files = make_files([45000])
    tar.ok("-c", "-M", "-L", "10", *vol_args(["a1", "a2", "a3", "a4", "a5"]), *files)
    a2 = Path("a2").read_bytes()
    assert a2[156:157] == b"M"
    size, offset = number(a2, 124, 12), number(a2, 369, 12)
    assert size + offset == 45000
    # The continuation names the right member at the right offset, but
    # its size and offset do not add up to the member's.
    Path("bad2").write_bytes(patched_header(a2, [(124, b"%011o\0" % (size + delta))]))
    r = tar("-x", "-M", "-O", *vol_args(["a1", "bad2", "a2", "a3", "a4", "a5"]))
    assert r.returncode == 0, r
    assert ("tar: `src/f0' is the wrong size (45000 != %d + %d)\n" % (size + delta, offset)
            in r.stderr), r
    assert r.stdout_bytes == Path("src/f0").read_bytes()


def test_info_script_names_volumes_and_sees_the_environment(tar, tmp_path):
    files = make_files([40000])
    script = tmp_path / "next.sh"
    script.write_text(
        "#!/bin/sh\n"
        'echo "$TAR_VOLUME $TAR_ARCHIVE $TAR_SUBCOMMAND $TAR_FORMAT $TAR_BLOCKING_FACTOR '
        '$TAR_VERSION $(cat vno)" >> log\n'
        'echo "vol$TAR_VOLUME" >&$TAR_FD\n')
    script.chmod(0o755)
    tar.ok("-c", "-M", "-L", "10", "-F", str(script), "--volno-file", "vno", "-f", "vol1", *files)
    log = Path("log").read_text().splitlines()
    assert log == [f"{n} vol{n - 1} -c zyn 20 1.23 {n - 1}" for n in range(2, 6)]
    assert Path("vno").read_text() == "5\n"
    Path("out").mkdir()
    tar.ok("-x", "-M", "--info-script", str(script), "-C", "out", "-f", "vol1")
    assert Path("out", files[0]).read_bytes() == Path(files[0]).read_bytes()


@pytest.mark.parametrize("body", ["exit 3", "kill -9 $$"])
def test_failing_info_script_is_fatal(tar, tmp_path, body):
    files = make_files([25000])
    script = tmp_path / "s.sh"
    script.write_text(f"#!/bin/sh\n{body}\n")
    script.chmod(0o755)
    r = tar("-c", "-M", "-L", "10", f"--new-volume-script={script}", "-f", "a", *files)
    assert r.returncode == 2
    assert f"tar: `{script}' command failed\n" in r.stderr
    with tarfile.open("a") as tf:
        assert tf.next().name == files[0]


def test_info_script_gets_names_from_outside_only_through_the_environment(tar, tmp_path):
    files = make_files([15000])
    name = "a;touch PWNED;'$(touch PWNED2)"
    script = tmp_path / "s.sh"
    script.write_text('#!/bin/sh\nprintf "%s\\n" "$TAR_ARCHIVE" > seen\necho b >&$TAR_FD\n')
    script.chmod(0o755)
    tar.ok("-c", "-M", "-L", "10", "-F", str(script), "-f", name, *files)
    assert Path("seen").read_text() == name + "\n"
    assert not Path("PWNED").exists() and not Path("PWNED2").exists()


def test_volno_file_counts_across_runs(tar):
    files = make_files([25000])
    Path("vno").write_text("7\n")
    r = tar("-c", "-M", "-L", "10", "--volno-file", "vno", "-f", "a", *files, input="n b\nn c\n")
    assert r.returncode == 0, r
    assert "Prepare volume #8 for `a'" in r.stderr and "Prepare volume #9 for `b'" in r.stderr
    assert Path("vno").read_text() == "9\n"


# ---- Labels -------------------------------------------------------------------

@pytest.mark.parametrize("fmt", FORMATS)
def test_labels_on_every_volume(tar, fmt):
    files = make_files([25000])
    tar.ok("-c", "-H", fmt, "-M", "-L", "10", "-V", "Daily", *vol_args(), *files)
    vols = volumes()
    assert len(vols) >= 3
    for n, v in enumerate(vols, 1):
        if fmt == "posix":

            with tarfile.open(fileobj=io.BytesIO(v), mode="r|") as tf:
                tf.next()
                assert tf.pax_headers["ZYN.volume.label"] == f"Daily Volume {n}"
        else:
            h = blocks(v)[0]
            assert h[156:157] == b"V" and field(h, 0, 100) == f"Daily Volume {n}".encode()
            if n > 1:
                assert blocks(v)[1][156:157] == b"M"
    r = tar.ok("-tv", "-M", *vol_args())
    assert r.stdout.splitlines()[0].endswith(" Daily Volume 1--Volume Header--")


def test_plain_label_without_multi_volume(tar):
    files = make_files([100])
    tar.ok("-c", "-V", "Just this", "-f", "a.tar", *files)
    assert field(blocks(Path("a.tar").read_bytes())[0], 0, 100) == b"Just this"


@pytest.mark.parametrize("pattern,multi,ok", [
    ("Daily*", True, True), ("Dail?", True, True), ("Dail?", False, False),
    ("Daily Volume 1", False, True), ("Weekly", True, False),
])
def test_label_matching(tar, pattern, multi, ok):
    files = make_files([100])
    tar.ok("-c", "-M", "-V", "Daily", "-f", "a.tar", *files)
    Path("out").mkdir()
    for op in ("-t", "-x"):
        r = tar(op, *(["-M"] if multi else []), "-V", pattern, "-C", "out", "-f", "a.tar")
        if ok:
            assert r.returncode == 0, r
        else:
            assert r.returncode == 2
            assert f"tar: Volume `Daily Volume 1' does not match `{pattern}'\n" in r.stderr


@pytest.mark.parametrize("fmt", FORMATS)
def test_unlabelled_archive_does_not_match(tar, fmt):
    files = make_files([100])
    tar.ok("-c", "-H", fmt, "-f", "a.tar", *files)
    r = tar("-t", "-V", "x", "-f", "a.tar")
    assert r.returncode == 2
    assert "tar: Archive not labeled to match `x'\n" in r.stderr


def test_pax_label_matched(tar):
    files = make_files([100])
    tar.ok("-c", "-H", "posix", "-V", "Tape 7", "-f", "a.tar", *files)
    assert tar.ok("-t", "-V", "Tape ?", "-f", "a.tar").stdout == "Tape 7\n" + files[0] + "\n"
    r = tar("-t", "-V", "Tape 8", "-f", "a.tar")
    assert "tar: Volume `Tape 7' does not match `Tape 8'\n" in r.stderr


@pytest.mark.parametrize("args,message", [
    (["-c", "-M", "-z"], "Cannot use multi-volume compressed archives"),
    (["-c", "-M", "--verify"], "Cannot verify multi-volume archives"),
    (["-c", "-M", "-V", "x" * 82], "Volume label is too long (limit is 81 bytes)"),
    (["-c", "-V", "x" * 100], "Volume label is too long (limit is 99 bytes)"),
    (["-c", "-M", "-H", "ustar"], "ZYN features wanted on incompatible archive format"),
    (["-c", "-L", "5"], "Volume length cannot be less than record size"),
])
def test_refusals(tar, args, message):
    Path("f").write_text("x")
    r = tar(*args, "-f", "a.tar", "f")
    assert r.returncode == 2
    assert message in r.stderr


# ---- A real end of medium -----------------------------------------------------

def test_end_of_medium_on_a_small_filesystem(tar, tmp_path):
    if os.geteuid() != 0:
        if IN_CI:
            pytest.fail("mounting a tmpfs needs root")
        pytest.skip("mounting a tmpfs needs root")
    small = tmp_path / "small"
    small.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(small)],
                       capture_output=True, timeout=30)
    if r.returncode != 0:
        message = f"cannot mount a tmpfs: {r.stderr.decode()}"
        if IN_CI:
            pytest.fail(message)
        pytest.skip(message)
    try:
        files = make_files([1500 * 1024 + 77, 300 * 1024])
        # Each volume fills the file system; the operator moves it away.
        script = tmp_path / "move.sh"
        script.write_text(
            "#!/bin/sh\n"
            f'mv "{small}/vol" "{tmp_path}/vol$(( TAR_VOLUME - 1 ))"\n')
        script.chmod(0o755)
        r = tar("-c", "-M", "-F", str(script), "-f", str(small / "vol"), *files)
        assert r.returncode == 0, r
        shutil.move(small / "vol", tmp_path / "vol_last")
        names = sorted(p.name for p in tmp_path.glob("vol[0-9]*"))
        names = sorted(names, key=lambda n: int(n[3:])) + ["vol_last"]
        assert len(names) >= 2
        sizes = [os.path.getsize(tmp_path / n) for n in names]
        assert all(s % 10240 == 0 for s in sizes)
        assert max(sizes) <= 1024 * 1024
        Path("out").mkdir()
        tar.ok("-x", "-M", "-C", "out", *vol_args(names))
        for f in files:
            assert Path("out", f).read_bytes() == Path(f).read_bytes()
    finally:
        subprocess.run(["umount", str(small)], timeout=30)


# ---- Appending ------------------------------------------------------------------

@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("length", ["10", "20"])
def test_append_to_a_set_continues_on_new_volumes(tar, fmt, length):
    # With -L 20 the last volume has room left: the appended members fill
    # it up to the length before the next volume starts.
    first = make_files([25000, 300])
    tar.ok("-c", "-H", fmt, "-M", "-L", length, *vol_args(), *first)
    before = len(volumes())
    later = make_files([15000, 40], stem="g")
    tar.ok("-r", "-H", fmt, "-M", "-L", length, *vol_args(), *later)
    vols = volumes()
    assert len(vols) > before
    assert all(len(v) <= int(length) * 1024 for v in vols)
    Path("out").mkdir()
    tar.ok("-x", "-M", "-C", "out", *vol_args())
    for f in first + later:
        assert (Path("out") / f).read_bytes() == Path(f).read_bytes(), f


def test_pax_volume_with_a_label_starting_with_a_new_member(tar):
    # A labelled pax volume whose first member is a new one (nothing was
    # interrupted) keeps that member after its global header. The sizes
    # step the end of the first member across the end of volume 1.
    seen = False
    for blocks_of_data in range(8, 20):
        for p in (Path("src"), Path("out")):
            shutil.rmtree(p, ignore_errors=True)
        for n in NAMES:
            Path(n).unlink(missing_ok=True)
        files = make_files([blocks_of_data * 512, 700])
        vols = round_trip(tar, files, "-H", "posix", "-L", "10", "-V", "Lab")
        if len(vols) < 2:
            continue
        b = blocks(vols[1])
        # The global header with the label (one block of records), then
        # the member itself.
        if b[0][156:157] == b"g" and is_header(b[2]) and b[2][156:157] == b"0":
            assert field(b[2], 0, 100) == b"src/f1"
            seen = True
    assert seen


def test_prompt_reads_the_terminal_when_the_archive_is_standard_input(tar, tmp_path):
    import pty
    import select
    import signal
    import time
    files = make_files([15000])
    tar.ok("-c", "-M", "-L", "10", "-f", "a", "-f", "b", *files)
    os.mkdir("out")
    archive = os.open("a", os.O_RDONLY)
    pid, master = pty.fork()
    if pid == 0:  # the child has the terminal as its controlling terminal
        os.dup2(archive, 0)
        os.chdir(tmp_path)
        os.execve(str(TAR), ["tar", "-x", "-M", "-f", "-", "-C", "out"], clean_env())
    os.close(archive)
    seen = b""
    deadline = time.monotonic() + 60
    answered = False
    status = None
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                seen += chunk
                if not answered and b"hit return: " in seen:
                    os.write(master, b"n b\n")
                    answered = True
        done, status = os.waitpid(pid, 0 if time.monotonic() < deadline else os.WNOHANG)
        if done == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail(f"tar did not finish: {seen!r}")
    finally:
        os.close(master)
    assert answered, seen
    assert b"Prepare volume #2 for `-' and hit return: " in seen
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, seen
    assert Path("out", files[0]).read_bytes() == Path(files[0]).read_bytes()


# ---- Comparing --------------------------------------------------------------------

@pytest.mark.parametrize("fmt", FORMATS)
def test_compare_across_volumes(tar, fmt):
    files = make_files([50000, 7000])
    tar.ok("-c", "-H", fmt, "-M", "-L", "10", "-V", "Lab", *vol_args(), *files)
    assert len(volumes()) >= 5
    tar.ok("-d", "-M", *vol_args())
    tar.ok("-d", "-M", "-V", "Lab*", *vol_args())
    r = tar("-d", "-M", "-V", "Nope", *vol_args())
    assert r.returncode == 2
    assert "tar: Volume `Lab Volume 1' does not match `Nope'\n" in r.stderr
    # One byte changed on the data of volume 3: found there.
    data = bytearray(Path(files[0]).read_bytes())
    data[30000] ^= 1
    st = os.stat(files[0])
    Path(files[0]).write_bytes(bytes(data))
    os.utime(files[0], ns=(st.st_atime_ns, st.st_mtime_ns))
    r = tar("-d", "-M", *vol_args())
    assert r.returncode == 1, r
    assert r.stdout == f"{files[0]}: Contents differ\n"
