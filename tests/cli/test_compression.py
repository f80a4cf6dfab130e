"""Compressed archives through the real compression programs: detection by
magic and by suffix, the filter processes for files, pipes and standard
input, and failing or missing filter programs."""
import io
import os
import random
import subprocess
import tarfile

import pytest

from conftest import make_archive, require_tool, run_on_stream, wordy

# program, option, does the program's output start with a magic number the
# archiver knows (raw lzma has none)
COMPRESSORS = [
    ("gzip", "-z", True),
    ("bzip2", "-j", True),
    ("xz", "-J", True),
    ("lzip", "--lzip", True),
    ("lzop", "--lzop", True),
    ("compress", "-Z", True),
    ("zstd", "--zstd", True),
    ("lz4", "--lz4", True),
    ("lzma", "--lzma", False),
]

MEMBERS = [
    ("dir", None, {"type": tarfile.DIRTYPE, "mode": 0o755}),
    ("dir/small", "hello\n", {"mode": 0o644}),
    ("dir/big", bytes(range(256)) * 400, {"mode": 0o600}),
]


def compress_file(program, src, dst):
    require_tool(program)
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        subprocess.run([program, "-c"], stdin=fin, stdout=fout, check=True)


def decompress_bytes(program, data):
    require_tool(program)
    return subprocess.run([program, "-dc"], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout


@pytest.fixture
def plain(tmp_path):
    return make_archive(tmp_path / "plain.tar", [(n, d, dict(a)) for n, d, a in MEMBERS])


@pytest.mark.parametrize("program,option,has_magic", COMPRESSORS)
def test_list_with_and_without_option(tar, plain, program, option, has_magic):
    # Named without a telling suffix, so only the first bytes can tell,
    # except for raw lzma, which is known by its suffix alone.
    name = "archive.tlz" if not has_magic else "archive.bin"
    compress_file(program, plain, name)
    expected = "dir/\ndir/small\ndir/big\n"
    assert tar.ok(option, "-tf", name).stdout == expected
    r = tar.ok("-tf", name)
    assert r.stdout == expected
    assert r.stderr == ""


@pytest.mark.parametrize("program,option,has_magic", COMPRESSORS)
def test_extract_without_option(tar, plain, program, option, has_magic, tmp_path):
    name = "a.tar.lzma" if not has_magic else "a.tar"
    compress_file(program, plain, name)
    (tmp_path / "out").mkdir()
    tar.ok("-xf", os.path.abspath(name), cwd=tmp_path / "out")
    assert (tmp_path / "out/dir/small").read_bytes() == b"hello\n"
    assert (tmp_path / "out/dir/big").read_bytes() == bytes(range(256)) * 400


# Every program of the magic table from a pipe and from a FIFO; raw lzma,
# which has no magic number, only from a FIFO, whose name tells.
STREAM_CASES = [(p, o, m, src) for p, o, m in COMPRESSORS for src in ("pipe", "fifo")
                if m or src == "fifo"]


@pytest.mark.parametrize("program,option,has_magic,source", STREAM_CASES,
                         ids=[f"{c[0]}-{c[3]}" for c in STREAM_CASES])
def test_compressed_stream_without_option(tar, plain, tmp_path, program, option, has_magic,
                                          source):
    # A stream cannot be read twice: the decompressor is started with the
    # bytes already read to recognise it, then gets the rest. Listing,
    # extraction, comparison and --to-command all see the whole archive.
    compress_file(program, plain, "c")
    data = open("c", "rb").read()
    name = "in.bin" if has_magic else "in.tar.lzma"
    expected = tar.ok("-tvf", plain).stdout

    r = run_on_stream(tar, source, data, ["-tvf", "@"], name=name)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected, "")

    out = tmp_path / "out"
    out.mkdir()
    r = run_on_stream(tar, source, data, ["-xf", "@", "-C", out], name=name)
    assert (r.returncode, r.stderr) == (0, "")
    assert (out / "dir/small").read_bytes() == b"hello\n"
    assert (out / "dir/big").read_bytes() == bytes(range(256)) * 400

    st = (out / "dir/small").stat()
    (out / "dir/small").write_bytes(b"HELLO\n")
    os.utime(out / "dir/small", ns=(st.st_atime_ns, st.st_mtime_ns))
    r = run_on_stream(tar, source, data, ["-df", "@", "-C", out], name=name)
    assert r.returncode == 1
    assert r.stdout == "dir/small: Contents differ\n"

    r = run_on_stream(tar, source, data, ["-xf", "@", "--to-command=cat"], name=name)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout_bytes == b"hello\n" + bytes(range(256)) * 400

    # With the option, a feeder child passes the stream to the program.
    r = run_on_stream(tar, source, data, [option, "-tvf", "@"], name=name)
    assert (r.returncode, r.stdout) == (0, expected)


def test_compressed_stdin_of_a_multi_volume_read_is_refused(tar, plain):
    # Volumes cannot be decompressed one by one: the message stays there.
    compress_file("gzip", plain, "c")
    r = tar("-M", "-tf", "-", input=open("c", "rb").read())
    assert r.returncode == 2
    assert "tar: Archive is compressed. Use -z option\n" in r.stderr


@pytest.mark.parametrize("program,option,has_magic", COMPRESSORS)
def test_create_with_option(tar, program, option, has_magic, tmp_path):
    require_tool(program)
    (tmp_path / "f").write_bytes(b"x" * 30000)
    tar.ok(option, "-cf", "out.bin", "f")
    raw = decompress_bytes(program, open("out.bin", "rb").read())
    assert len(raw) % 10240 == 0
    with tarfile.open(fileobj=io.BytesIO(raw)) as tf:
        assert tf.extractfile("f").read() == b"x" * 30000


@pytest.mark.parametrize("program,option", [("gzip", "-z"), ("zstd", "--zstd")])
@pytest.mark.parametrize("blocking", ["-b1", "-b3", "-b20", "-b128"])
def test_compressed_stream_is_the_plain_archive(tar, program, option, blocking, tmp_path):
    # The compressor gets exactly the bytes of the plain archive, records
    # and the last one's padding included, and every record is a checkpoint.
    require_tool(program)
    os.mkdir("in")
    for i in range(60):
        (tmp_path / "in" / f"f{i}").write_bytes(os.urandom(i * 997 % 20000))
    args = [blocking, "--checkpoint=1", "--checkpoint-action=echo=%u", "--sort=name"]
    plain = tar.ok(*args, "-cf", "plain.tar", "in")
    packed = tar.ok(*args, option, "-cf", "out.bin", "in")
    raw = decompress_bytes(program, open("out.bin", "rb").read())
    assert raw == open("plain.tar", "rb").read()
    records = len(raw) // (int(blocking[2:]) * 512)
    assert packed.stderr == plain.stderr and plain.stderr.count("\n") == records > 1


SUFFIXES = [
    ("gz", "gzip"), ("tgz", "gzip"), ("taz", "gzip"), ("Z", "compress"),
    ("taZ", "compress"), ("bz2", "bzip2"), ("tbz", "bzip2"), ("tbz2", "bzip2"),
    ("tz2", "bzip2"), ("lz", "lzip"), ("lzma", "lzma"), ("tlz", "lzma"),
    ("lzo", "lzop"), ("xz", "xz"), ("zst", "zstd"), ("tzst", "zstd"), ("lz4", "lz4"),
]


@pytest.mark.parametrize("suffix,program", SUFFIXES)
def test_auto_compress_by_every_suffix(tar, suffix, program, tmp_path):
    require_tool(program)
    (tmp_path / "f").write_text("data\n")
    name = f"x.{suffix}"
    tar.ok("-caf", name, "f")
    raw = decompress_bytes(program, open(name, "rb").read())
    with tarfile.open(fileobj=io.BytesIO(raw)) as tf:
        assert tf.extractfile("f").read() == b"data\n"
    # And read back without any option.
    assert tar.ok("-tf", name).stdout == "f\n"


@pytest.mark.parametrize("name,looks_compressed", [
    ("x.TGZ", True), ("x.tar.GZ", True), ("x.gzip", True), ("x.tar.zstd", True),
    ("x.tar.br", True), ("x.tar.Zst", True), ("x.zip", True), ("x.7z", True), ("x.rar", True),
    ("x.cpio", True), ("x.ZIP", True),
    ("x.tar", False), ("noext", False), ("x.tar.", False), ("x.bak", False),
])
def test_auto_compress_without_matching_suffix_is_plain(tar, name, looks_compressed, tmp_path):
    (tmp_path / "f").write_text("data\n")
    r = tar.ok("-caf", name, "f")
    with tarfile.open(name, "r:") as tf:
        assert tf.getnames() == ["f"]
    # A plain archive under a name that promises compression is not made
    # without a word.
    warning = f"tar: {name}: Unknown compression suffix; the archive is not compressed\n"
    assert r.stderr == (warning if looks_compressed else "")


def test_auto_compress_unknown_suffix_keeps_the_option(tar, tmp_path):
    # The option chose a program: the archive is compressed, no warning.
    require_tool("gzip")
    (tmp_path / "f").write_text("data\n")
    r = tar.ok("-zcaf", "x.tar.br", "f")
    assert r.stderr == ""
    assert open("x.tar.br", "rb").read(2) == b"\037\213"


def test_tiny_compressed_archive_is_recognised(tar, tmp_path):
    # The whole gzip stream is far shorter than one block.
    make_archive(tmp_path / "e.tar", [("a", "", {})])
    compress_file("gzip", tmp_path / "e.tar", "tiny")
    assert os.path.getsize("tiny") < 512
    assert tar.ok("-tf", "tiny").stdout == "a\n"
    # From standard input the few bytes read are all the decompressor gets.
    r = tar("-tf", "-", input=open("tiny", "rb").read())
    assert (r.returncode, r.stdout, r.stderr) == (0, "a\n", "")


def test_write_to_a_pipe_is_reblocked(tar, tmp_path):
    # /dev/stdout is a pipe here, so the compressor runs as a grandchild and
    # its output is cut into whole records.
    (tmp_path / "f").write_bytes(os.urandom(50000))
    r = tar.ok("-zcf", "/dev/stdout", "f")
    assert len(r.stdout_bytes) % 10240 == 0
    raw = decompress_bytes("gzip", r.stdout_bytes)
    with tarfile.open(fileobj=io.BytesIO(raw)) as tf:
        assert tf.extractfile("f").read() == (tmp_path / "f").read_bytes()


def test_read_from_a_pipe_through_a_feeder(tar, plain):
    # /dev/stdin is a pipe, named as a file: a feeder child reads it and
    # passes it to the decompressor.
    compress_file("bzip2", plain, "c.bz2")
    r = tar.ok("-jtf", "/dev/stdin", input=open("c.bz2", "rb").read())
    assert r.stdout == "dir/\ndir/small\ndir/big\n"


def test_compressed_to_stdout_listing_goes_to_stderr(tar, tmp_path):
    (tmp_path / "f").write_text("data\n")
    r = tar.ok("-zcvf", "-", "f")
    assert r.stderr == "f\n"
    raw = decompress_bytes("gzip", r.stdout_bytes)
    with tarfile.open(fileobj=io.BytesIO(raw)) as tf:
        assert tf.getnames() == ["f"]


def test_filter_that_exits_nonzero(tar, plain):
    r = tar("-I", "false", "-tf", str(plain))
    assert r.returncode == 2
    assert "tar: Child returned status 1\n" in r.stderr


def test_filter_that_does_not_exist(tar, plain, tmp_path):
    r = tar("-I", "no-such-zipper", "-tf", str(plain))
    assert r.returncode == 2
    assert "tar (child): no-such-zipper: Cannot exec: No such file or directory\n" in r.stderr
    assert "tar: Child returned status 2\n" in r.stderr
    (tmp_path / "f").write_text("x")
    r = tar("-I", "no-such-zipper", "-cf", "out.x", "f")
    assert r.returncode == 2
    assert "tar (child): no-such-zipper: Cannot exec" in r.stderr


def test_filter_killed_by_a_signal(tar, plain, tmp_path):
    script = tmp_path / "killer"
    script.write_text("#!/bin/sh\nkill -TERM $$\n")
    script.chmod(0o755)
    r = tar("-I", str(script), "-tf", str(plain))
    assert r.returncode == 2
    assert "tar: Child died with signal 15\n" in r.stderr


def test_corrupt_compressed_data(tar, plain):
    compress_file("gzip", plain, "c.gz")
    data = bytearray(open("c.gz", "rb").read())
    data[len(data) // 2:] = b"\0" * (len(data) - len(data) // 2)
    open("bad.gz", "wb").write(bytes(data))
    r = tar("-tf", "bad.gz", timeout=30)
    assert r.returncode == 2


def test_append_to_compressed_archive_is_refused(tar, plain, tmp_path):
    compress_file("gzip", plain, "c.tar")
    (tmp_path / "g").write_text("x")
    r = tar("-rf", "c.tar", "g")
    if "This operation is not supported yet" in r.stderr:
        pytest.skip("appending is not built yet")
    assert r.returncode == 2
    assert "tar: Cannot update compressed archives\n" in r.stderr


@pytest.mark.parametrize("program,option,has_magic", COMPRESSORS)
def test_stopping_early_is_quiet(tar, tmp_path, program, option, has_magic):
    # The archiver stops reading after the first member; the program, still
    # writing megabytes, loses its reader and must not be reported.
    plain = make_archive(tmp_path / "p.tar",
                         [("first", "hi\n", {}), ("rest", wordy(1_500_000), {})])
    compress_file(program, plain, "c")
    for args in ((option, "-f", "c"), (option, "-f", "-"), ("-f", "-")):
        if not has_magic and args == ("-f", "-"):
            continue
        r = tar("-t", *args, "first", "--occurrence=1",
                input=open("c", "rb").read() if "-" in args else None, timeout=60)
        assert (r.returncode, r.stdout, r.stderr) == (0, "first\n", ""), args


def test_compress_without_savings_is_success(tar, tmp_path):
    # compress ends with status 2 when its output is no smaller than its
    # input; the output is complete, so the run succeeds and reads back.
    require_tool("compress")
    data = os.urandom(200_000)
    (tmp_path / "random").write_bytes(data)
    for target in ("r.tar.Z", "-"):
        r = tar("-cZf", target, "random")
        assert r.returncode == 0, r
        assert r.stderr == ""
        if target == "-":
            (tmp_path / "s.tar.Z").write_bytes(r.stdout_bytes)
    for name in ("r.tar.Z", "s.tar.Z"):
        os.unlink(tmp_path / "random")
        r = tar("-xZf", name)
        assert r.returncode == 0, r
        assert (tmp_path / "random").read_bytes() == data


@pytest.mark.parametrize("program,option", [("zstd", "--zstd"), ("lz4", "--lz4")])
# The bytes left in the last record after the compressed data.
@pytest.mark.parametrize("room,left", [("wide", 300), ("short", 3), ("exact", 8)])
def test_record_padding_of_zstd_and_lz4_is_a_skippable_frame(tar, tmp_path, program, option,
                                                             room, left):
    # Written to a pipe, the last record is padded; zstd and lz4 refuse
    # zeros after a frame, so the padding must be a frame they pass over.
    # "short": fewer than the 8 bytes of its header are left in the last
    # record (one 512-byte record per block), so the frame runs into one
    # more record; "exact": the header alone fills the record.
    require_tool(program)
    bsdtar = require_tool("bsdtar")
    # Random bytes are stored much as they are: the compressed size
    # follows the file's size nearly byte for byte, so a jump by the
    # difference and then single steps find the wanted size.
    data = random.Random(4).randbytes(60000)
    n = 20000
    for attempt in range(400):
        (tmp_path / "f").write_bytes(data[:n])
        plain = tar.ok("-b1", "--mtime=@0", "-cf", "-", "f").stdout_bytes
        size = len(subprocess.run([program, "-q", "-c"], input=plain, stdout=subprocess.PIPE,
                                  check=True, timeout=60).stdout)
        if -size % 512 == left:
            break
        short_by = (-size % 512 - left) % 512
        n += short_by if short_by > 16 else 1
    else:
        pytest.fail("no data of the wanted compressed size")
    r = tar.ok(option, "-b1", "--mtime=@0", "-cf", "/dev/stdout", "f")
    data = r.stdout_bytes
    assert len(data) == size + left + (512 if room == "short" else 0)
    assert data[size:size + 4] == b"\x50\x2a\x4d\x18"
    assert int.from_bytes(data[size + 4:size + 8], "little") == len(data) - size - 8
    open("padded", "wb").write(data)
    subprocess.run([program, "-q", "-t", "padded"], check=True, timeout=60)
    assert tar.ok("-tf", "padded").stdout == "f\n"
    listed = subprocess.run([bsdtar, "-tf", "padded"], stdout=subprocess.PIPE, check=True,
                            timeout=60).stdout
    assert listed == b"f\n"


@pytest.mark.parametrize("name,operation,status", [
    ("compress", "-cf", 0),
    # The reader's status 2 is an error like any other.
    ("compress", "-tf", 2),
    # Only compress means "no savings" by it.
    ("other", "-cf", 2),
])
def test_status_2_is_success_only_for_compress_writing(tar, tmp_path, name, operation, status):
    real = require_tool("compress")
    program = tmp_path / "bin" / name
    program.parent.mkdir()
    program.write_text(f'#!/bin/sh\n{real} "$@" || exit 1\nexit 2\n')
    program.chmod(0o755)
    (tmp_path / "f").write_bytes(b"data\n" * 100)
    r = tar("-cZf", "a.tar.Z", "f")
    assert r.returncode == 0, r
    archive = "a.tar.Z" if operation == "-tf" else "b.tar.Z"
    r = tar("-I", str(program), operation, archive, *(["f"] if operation == "-cf" else []))
    assert r.returncode == status, r
    if status:
        assert r.stderr.endswith("tar: Child returned status 2\n"
                                 "tar: Error is not recoverable: exiting now\n"), r
    else:
        assert r.stderr == ""
